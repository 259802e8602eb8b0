// Buildings and bridges of the terrain tiles: the type tables the tiles describe (CBuildingTypeTables), the tiles'
// lists handed to their cache slots, the footprints uploaded for the building map, and per frame the gathering of the
// visible tiles' lists, the compute pass that culls and fades footprints and writes the indirect commands, and the
// draws of walls, roofs, bridge decks and supports into the G-buffer and of walls and pitched roofs into the sun's
// shadow cascades. All geometry is made on the GPU from the footprints and bridge axes. The programs (names, sources,
// slots and pass readiness) are in CBuildingRendererPrograms.cpp.
//
// Life cycle: constructed with the scene (no GL work); initialize() in the view's context; releaseGL() from the
// scene's GL clean-up. Everything but buildTileGeometry/uploadTile runs on the GUI thread.
#pragma once

#include "app/CPersistentBuffer.h"
#include "app/CPreparedProgramSlots.h"
#include "app/GLObject.h"
#include "terrain/buildings/BuildingRecords.h"
#include "terrain/buildings/CBuildingTypeTables.h"

#include <QVector>

#include <array>

class IViewer;
struct SGLExtensionTable;
struct PreparedTileData;
struct STile3D_2;

class CBuildingRenderer
{
public:
    enum EProgram
    {
        WallProgram,
        RoofProgram,
        FlatRoofProgram,
        BridgeRoadProgram,
        BridgeSupportProgram,
        WallShadowProgram,
        RoofShadowProgram,
        IndirectCommandProgram,
        WallCubeProgram,       // walls, roofs and bridges into a lidar sensor's depth cube map
        RoofCubeProgram,
        FlatRoofCubeProgram,
        BridgeRoadCubeProgram,
        BridgeSupportCubeProgram,
        ProgramCount
    };
    static const char* programName(EProgram program);

    // Sizes of the per-frame buffers; the product keeps the defaults, tests lower them.
    struct SParameters
    {
        buildings::SGatherCapacities capacities;
        // Build each program with its first use (the first frame that draws buildings, their shadows, bridges or a
        // lidar sensor's cube map), so that a scene without them never compiles them; false: all in initialize.
        bool programsOnFirstUse = true;
    };

    CBuildingRenderer();
    explicit CBuildingRenderer(const SParameters& parameters);
    ~CBuildingRenderer();
    CBuildingRenderer(const CBuildingRenderer&) = delete;
    CBuildingRenderer& operator=(const CBuildingRenderer&) = delete;

    // Needs bindless textures (or their substitute) and indirect parameters; false (nothing kept) without them.
    bool initialize(IViewer* viewer);
    void releaseGL();
    bool isInitialized() const { return m_viewer != nullptr; }
    GLuint program(EProgram p) const { return m_programs.program(p); }
    // Builds every program not yet built (initialize does it unless they are built on first use).
    void ensurePrograms();
    // Builds the program on its first call (a failure is logged once); its name, or 0 without it. Where a program
    // preparation was installed at initialize(), the first call asks it for the program instead, and the name is 0
    // until the program has come (the preparation's collect()).
    GLuint ensureProgram(EProgram p);
    // Programs linked so far.
    int builtProgramCount() const;

    // The programs of a pass, for the pass's readiness.
    enum EPassPrograms
    {
        GeometryPrograms, // the command pass, roofs and walls
        BridgePrograms,
        ShadowPrograms,   // the command pass, roof and wall shadows
        CubePrograms,     // a lidar sensor's cube maps
    };
    // Asks for the programs the pass needs for what this frame gathered (gatherBuildings, gatherBridges) and says
    // whether the pass can draw: false while one of them is on its way from the program preparation.
    bool passProgramsReady(EPassPrograms pass);
    // Some program of the pass is on its way from the program preparation.
    bool passProgramsComing(EPassPrograms pass) const;

    // Type descriptions of a prepared tile into the two type tables (GUI thread).
    void updateTileCache(const PreparedTileData* data);
    // Resource thread: the tile's checked lists into its cache slot (levels 18 and below) and its box raised to the
    // top of its highest building.
    static void buildTileGeometry(STile3D_2& tile, const PreparedTileData* data);
    // Resource thread: the footprints of the building map into buffers of the prepared tile.
    static void uploadTile(PreparedTileData* data);
    // The tile's square in unit coordinates of its face: x / 2^l, y / 2^l, 1 / 2^l, 1 / 2^l.
    static std::array<double, 4> tileUnitRect(const STile3D_2& tile);

    // Per frame: the scene's triple-buffer slot, then the gathers and draws.
    void setFrameSlot(int slot) { m_slot = slot; }
    // The start of every frame: no buildings or bridges until this frame's gathers find them.
    void resetFrameCounts()
    {
        m_gather = buildings::SBuildingGather();
        m_bridgeGather = buildings::SBridgeGather();
    }
    void gatherBuildings(const QVector<STile3D_2>& visible, float renderWidth, float renderHeight);
    void gatherBridges(const QVector<STile3D_2>& visible);
    void renderBridges();
    void renderBuildings(float width, float height, bool winterMode = false, bool plainColor = false);
    // The material of the snow on roofs in winter mode: a slot of the shared material table, or -1 for plain white.
    void setSnowMaterial(int material) { m_snowMaterial = material; }
    int snowMaterial() const { return m_snowMaterial; }
    void renderShadows(int width, int height);
    // The frame's walls, roofs and (with bridges) bridge decks and supports into the six faces of the depth cube map
    // bound as the
    // layered depth attachment (the lidar pass's state: standard depth, LESS): omniView takes eye space (Earth
    // radii) into the sensor's frame (metres), omniProjection is the sensor's perspective, range the metres of
    // depth 1. The same gathered lists and commands as the G-buffer draws; no culling of faces.
    void renderCubeDepth(const float omniView[16], const float omniProjection[16], float range, bool buildings,
                         bool bridges);

    bool hasBuildings() const { return m_gather.records > 0; }
    bool hasBridges() const { return !m_bridgeGather.records.isEmpty(); }
    const buildings::SBuildingGather& lastBuildingGather() const { return m_gather; }
    const buildings::SBridgeGather& lastBridgeGather() const { return m_bridgeGather; }
    int buildingTypeCount() const { return m_typeTables.buildingTypeCount(); }
    int bridgeTypeCount() const { return m_typeTables.bridgeTypeCount(); }
    const buildings::SBuildingSettings* buildingTypes() const { return m_typeTables.buildingTypes(); }
    GLuint buildingTypeBuffer() const { return m_typeTables.buildingTypeBuffer(); }
    void makeBuildingHandlesResident() const;

    // Counters the compute pass wrote: wall commands, polygon-roof commands, quad roofs (reads back; tests).
    std::array<quint32, 3> readCounters() const;

    // How a program is put together (what ensureProgram links; benchmarks link it on their own).
    CShaderProgramBuilder programBuilder(EProgram p) const;

private:
    // The constants of a program, on the context that linked it.
    static void setUpProgram(GLuint program);
    bool createBuffers();
    void createTextures();
    void bindCommon();
    void drawQuadRoofs();
    void drawPolygonRoofs(SGLExtensionTable* ext);
    void drawWalls(SGLExtensionTable* ext);
    void bindBridgeInputs();
    void gatherLog(bool limited);

    SParameters m_parameters;
    IViewer* m_viewer = nullptr;
    CPreparedProgramSlots m_programs{ProgramCount};
    // This frame's commands were written (not while the command program is missing or on its way: the draws then
    // wait rather than read an earlier frame's commands).
    bool m_commandsWritten = false;
    int m_slot = 0;

    CBuildingTypeTables m_typeTables;
    int m_snowMaterial = -1;

    // Per-frame buffers, one persistently mapped copy per frame in flight.
    struct SSlot
    {
        CPersistentBuffer records, vertices, indices;
        CPersistentBuffer bridgeVertices, bridgeRecords, bridgeCommands;
    };
    std::array<SSlot, 3> m_slots;
    GLBuffer m_offsets, m_wallCommands, m_matrices, m_quadInstances, m_polygonCommands, m_counters, m_quadCommand;

    GLVertexArray m_wallLayout, m_polygonLayout, m_quadLayout;
    GLTexture m_decals, m_roofDecals, m_windowNoise;

    buildings::SBuildingGather m_gather;
    buildings::SBridgeGather m_bridgeGather;
    bool m_gatherLimited = false;
};
