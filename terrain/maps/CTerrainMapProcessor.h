#pragma once

#include "terrain/maps/CSurfaceTypeTables.h"
#include "terrain/maps/CTerrainMapArrays.h"
#include "terrain/maps/CTerrainMapPrograms.h"
#include "terrain/maps/ISurfaceContentPasses.h"
#include "terrain/maps/STerrainMapIndices.h"
#include "terrain/maps/SurfaceData.h"

#include "app/GLObject.h"

#include <QHash>
#include <QImage>

#include <array>
#include <functional>
#include <memory>
#include <set>
#include <vector>

class IContextProvider;
class IViewer;
struct GlobalVisualSettings;
struct CachedTile_2;
struct PreparedTileData;
struct SGLBuffer;
struct SHeightQuery;
struct STile3D_2;

// Generates the surface maps of every terrain tile on the GPU and keeps them in eleven texture arrays, one layer per
// tile-cache slot: colour, normal, surface mask, surface data, material, raster, light, water height, height grid
// and coordinate grid (and a bump array that is never filled). The arrays hold storage for the slots used so far
// and grow as tiles take higher slots (see reserveLayers). It owns the scratch targets, framebuffers, vertex
// layouts and programs of the map passes, the mask textures, the shared type tables and the buffer of GPU height
// queries.
//
// All GL work runs on the GUI thread in the view's context: initialize() once, processTile() or continueTile() for
// each finished tile, bindMaps() before each pass that samples terrain, the height queries from the scene's object
// processing, releaseGL() at clean-up. Where initialize() runs with a program preparation installed (app/CProgramPreparation.h),
// the programs go to its workers, which link, set up and (when asked) warm them up with one draw or dispatch with
// stand-ins of the targets and inputs of its pass; they come with the preparation's collect(). The programs every
// tile uses go at set-up; those of passes only some tiles have (roads, markings, grass fields, forests, the building
// map) are asked for when a tile first needs them (tileProgramsReady, called by the scene's tile hand-over, which
// keeps the tile pending until they have come), so a program no tile uses is never built. Without a preparation the
// programs are built in place (those of the material library with their first use). processTile(), continueTile() and the destructor make the view's context current
// themselves; the other operations run inside a caller that did. The tile's surface data reaches the GPU on the
// resource thread (uploadTileSurfaceData) and its type descriptions through updateTileCache() here.
//
// The passes whose content other renderers draw (light maps, building map, splatting, compression, the normal
// resolve, forest generation) are reached through ISurfaceContentPasses; the vector passes run the programs of the
// program table (CTerrainMapPrograms), and a program that does not build is reported once and its pass skipped.
// The arrays are a CTerrainMapArrays; the stepped tile is in CTerrainMapProcessorTiles.cpp, the passes drawn with the
// processor's own programs and the tile's heights in CTerrainMapProcessorPasses.cpp.
class CTerrainMapProcessor : public STerrainMapIndices
{
public:
    // One program's sources (see CTerrainMapPrograms).
    using SShaderObject = CTerrainMapPrograms::SShaderObject;
    using SProgramSources = CTerrainMapPrograms::SProgramSources;
    static SProgramSources defaultSources(int program) { return CTerrainMapPrograms::defaultSources(program); }

    struct SParameters
    {
        // Depth of the map arrays: one layer per tile-cache slot (the product's cache has 2000 slots).
        int layerCount = 2000;
        // Layers the arrays get storage for at initialize(). They grow by doubling (keeping their layers) up to
        // layerCount as tiles take higher slots, so that the start neither allocates nor clears every layer.
        int initialLayers = 32;
        // Total GPU memory in KiB, asked once by initialize(); 0 (no answer) counts as the low tier. The default asks
        // the context (GLExtensions' queryTotalGpuMemoryKb); tests inject figures.
        std::function<qint64()> gpuMemoryKiB;
        // Sources of programs that differ from the defaults (by EProgram), for tests and experiments.
        QHash<int, SProgramSources> programSources;
        // With a program preparation installed that asks for warm-ups: each program drawn once on its worker with
        // stand-ins of its pass's formats and state before it is handed over. Off by default: on llvmpipe the first
        // tile's frame took as long with them (the variants its passes compile depend on textures made later),
        // and the start took longer.
        bool warmUpPrograms = false;
        // Rows of the tile's 256 x 256 splatting drawn in one step (the longest step by far on a software
        // rasteriser); 256 splats a tile in one step.
        int splattingRowsPerStep = 32;
    };

    explicit CTerrainMapProcessor(const GlobalVisualSettings* settings);
    CTerrainMapProcessor(const GlobalVisualSettings* settings, SParameters parameters);
    ~CTerrainMapProcessor();
    CTerrainMapProcessor(const CTerrainMapProcessor&) = delete;
    CTerrainMapProcessor& operator=(const CTerrainMapProcessor&) = delete;

    // GL set-up in the view's context, once. Keeps the view for making its context current later.
    void initialize(IContextProvider* view);
    bool isInitialized() const { return m_initialized; }
    // Deletes every GL object initialize() and the passes made.
    void releaseGL();

    // Binds the eleven arrays to units 0-10 and, when the water table holds records, its used part at uniform 12.
    void bindMaps();

    // Takes a prepared tile's type descriptions into the tables (GUI thread, from the scene's tile-cache update).
    void updateTileCache(PreparedTileData* prepared);

    // The work of one finished tile, in steps: the map arrays grown (one array a step) where they lack a layer the
    // tile uses, its images and tile block, the light, region and building masks, the
    // mask, material and colour passes, the splatting (a band of rows a step, see splattingRowsPerStep), the
    // compression and copies into its layers, the tree generation and its heights (the passes a tile has no work
    // for are left out). Each step gives back the
    // framebuffers, viewport and sRGB switch the frame had bound, and keeps the state its passes set for the next
    // step, so that a tile made in steps with frames drawn in between gets the layers it gets made in one go.
    enum ETileStep
    {
        StepArrays, // one map array grown a step, when the arrays lack a layer the tile uses
        StepUploads,
        StepPasses,
        StepMasks,
        StepMaterials,
        StepColour,
        StepSplatting,
        StepStore,
        StepForest,
        StepHeights,
        StepCount
    };
    // The whole work of a tile at once (a tile in progress is left). The caller has seen the tile's upload fence
    // pass. forest, objects and buildings are the scene's renderers, handed to the content passes.
    void processTile(const STile3D_2& tile, PreparedTileData* data, CForestRenderer* forest = nullptr,
                     CObjectRenderer* objects = nullptr, CBuildingRenderer* buildings = nullptr);
    // Runs the tile's next steps: one, then another while more() answers true. The first call for a tile starts it
    // (leaving the tile in progress, if another: one tile is in progress at a time, the scratch targets hold its
    // passes' results); later calls with the same tile and data go on where the last stopped. True once the tile's
    // last step ran, or when it has nothing to make (no data, no cache entry, no layer); false while steps remain,
    // the tile's maps and heights incomplete meanwhile.
    bool continueTile(const STile3D_2& tile, PreparedTileData* data, const std::function<bool()>& more,
                      CForestRenderer* forest = nullptr, CObjectRenderer* objects = nullptr,
                      CBuildingRenderer* buildings = nullptr);
    // The step the last call ran last (StepCount before any), and a step's name, for diagnostics.
    ETileStep lastStep() const { return m_lastStep; }
    static const char* stepName(ETileStep step);
    // Whether this tile (cache entry and prepared data) has steps done and steps left.
    bool isTileInProgress(const STile3D_2& tile, const PreparedTileData* data) const;
    // The cache entry of the tile in progress, null when none is.
    const CachedTile_2* tileInProgress() const;
    // Leaves the tile in progress: its next call starts it again. For a tile that left the pending queue, whose
    // cache entry was taken by another tile, or whose prepared data may go.
    void abandonTile();
    // The tile's coordinate and height grids from its own relief or its parent's grid.
    void computeTileHeights(const STile3D_2& tile, PreparedTileData* data);

    // GPU height query of a point in the tile (the query's x, y in unit face coordinates): takes the smallest free
    // result slot when the query has none (returns without work when none is free), dispatches and fences.
    void dispatchHeightQuery(SHeightQuery& query, const STile3D_2& tile);
    // False while the query's fence has not passed (or it has none); otherwise reads height (metres) and the road
    // flag, deletes the fence, gives the slot back and returns true.
    bool readHeightQuery(SHeightQuery& query);
    // Drops a query in flight (its object went away): deletes its fence and gives its slot back.
    void cancelHeightQuery(SHeightQuery& query);
    // Free result slots, smallest first; a caller may give a slot back by inserting it.
    std::set<int>& freeResultSlots() { return m_freeSlots; }
    static constexpr int kQuerySlots = 1024;

    // The passes drawn by other renderers; not owned, may be null.
    void setContentPasses(ISurfaceContentPasses* passes) { m_content = passes; }
    // Plain-colour mode (visual-mode bit 28) for the colour passes of the next tiles: roads, road borders and
    // grass fields paint their materials' last-level albedo with a flat normal.
    void setPlainColour(bool on) { m_plainColour = on; }
    bool plainColour() const { return m_plainColour; }
    // The fence test of the height queries: true when the fence has passed. Tests hold fences back with it.
    void setFencePoll(std::function<bool(void*)> poll) { m_fencePoll = std::move(poll); }

    // Quality switches of the memory tier (set by initialize()).
    bool normalMapSwitch() const { return m_normalMapSwitch; }
    bool forestBumpSwitch() const { return m_forestBumpSwitch; }
    bool surfaceDataSwitch() const { return m_surfaceDataSwitch; }
    int gpuMemoryGiB() const { return m_memoryGiB; }
    int layerCount() const { return m_parameters.layerCount; }
    // A smaller depth for the arrays (never a larger one), before initialize(): the scene's tile cache uses fewer
    // slots on the low GPU-memory tier.
    void limitLayerCount(int count);
    // Bytes one layer takes in all arrays that the switches of a memory tier create.
    static qint64 layerBytes(bool normalMaps, bool surfaceData, bool forestBump)
    {
        return CTerrainMapArrays::layerBytes(normalMaps, surfaceData, forestBump);
    }
    // Layers the arrays have storage for now (at most layerCount). Growing replaces the arrays, so their names
    // change: take them from map() or bindMaps() at each use, never keep them across tiles.
    int allocatedLayers() const { return m_maps.allocatedLayers(); }
    // Gives the arrays storage for at least the first count layers (capped at layerCount), in a caller that made
    // the view's context current. Layers that exist keep their content; new layers of the arrays that start
    // cleared read 0. The passes call it for the slots a tile uses.
    void reserveLayers(int count);

    GLuint map(int unit) const { return m_maps[size_t(unit)].id(); }
    // A program of the table; one built on first use is built here (the processor's context must be current). A
    // program asked of the program preparation is 0 until it has come; one to be asked for with a tile's first need
    // is asked for here when used before (and is 0 too).
    GLuint program(int program) const;
    // Without a program preparation: built with its first use (linking the material library takes seconds on a
    // software rasteriser).
    static bool isBuiltOnFirstUse(int program) { return CTerrainMapPrograms::isBuiltOnFirstUse(program); }
    // With a program preparation: asked of it when a tile first needs it (the others go at set-up; the splatting
    // too, which every tile uses).
    static bool isAskedOnFirstUse(int program) { return CTerrainMapPrograms::isAskedOnFirstUse(program); }
    // Every program asked of the program preparation has come (linked, or empty after a failure that was logged);
    // true when none was asked for.
    bool programsReady() const { return !m_programs.anyComing(); }
    int awaitedProgramCount() const;
    // A program asked of the program preparation that has not come yet.
    bool isProgramComing(int program) const { return m_programs.isComing(program); }
    // The programs asked for on first use that the passes of this tile use (bit p: program p), from the same work
    // flags processTile() draws by; data as for processTile().
    quint32 tilePrograms(const STile3D_2& tile, PreparedTileData* data) const;
    // Whether the tile may be processed now: every program its passes use has come (or failed, logged), the content
    // passes' compression and resolve programs too (ISurfaceContentPasses::programsReady). Asks the program
    // preparation for its own programs of the tile not asked for yet, ahead of the set-up's programs still queued. A
    // tile processed before would have passes skipped.
    bool tileProgramsReady(const STile3D_2& tile, PreparedTileData* data);
    GLuint splattingProgram() const { return program(SplattingProgram); }

    // The flags and extra layers of a shared material record (SurfaceContent.h, constantGroundMaterial), for the
    // splatting's choice of program; the scene reads them from the resource tables. Unset: no ground counts as
    // constant, and every tile is splatted by the program with the material library.
    struct SMaterialFlags
    {
        quint32 flags = 0;
        qint32 extraLayers = 0;
    };
    void setMaterialFlagsSource(std::function<SMaterialFlags(int slot)> source) { m_materialFlags = std::move(source); }
    // Every material a tile's splatting may sample now (the ground materials of the tables' regions, the water
    // bodies' bottoms) is a constant one. False without a material source.
    bool groundMaterialsConstant() const;
    // The splatting program (EProgram) of a tile splatted now: SplattingConstantProgram where the ground is
    // constant, unless that program failed; SplattingProgram otherwise.
    int splattingProgramFor(bool constantGround) const;
    // The splatting programs that have come, without asking for any.
    std::vector<GLuint> splattingPrograms() const;
    GLuint tileBlockBuffer() const { return m_tileBlock.id(); }
    GLuint queryBuffer() const { return m_queryBuffer.id(); }
    CSurfaceTypeTables& tables() { return m_tables; }
    // Region key -> (forest index, field index), for the forest renderer.
    const QHash<quint16, QPair<quint16, quint16>>& regionHash() const { return m_tables.regionHash(); }
    IViewer* viewer() const { return m_viewer; }
    // The last tile block written.
    const surfacemap::STileBlock& lastTileBlock() const { return m_lastTileBlock; }

    // Scratch targets, for the content passes.
    struct STargets
    {
        GLuint mask = 0;         // RGBA8 256
        GLuint material = 0;     // RGBA8UI 256
        GLuint waterClass = 0;   // RG8UI 256
        GLuint waterHeight = 0;  // RG32F 256, 3 levels
        GLuint depthStencil = 0; // DEPTH24_STENCIL8 256
        GLuint buildingMask = 0; // R8 256
        GLuint region = 0;       // R8UI 256
        GLuint light = 0;        // RGBA16F 256
        GLuint height = 0;       // R32F 85
        GLuint splatColour = 0;  // SRGB8_ALPHA8 384
        GLuint splatNormal = 0;  // RG16F 384 (normal-map switch)
        GLuint splatData = 0;    // RGBA8 384 (surface-data switch)
        GLuint maskFramebuffer = 0;
        GLuint materialFramebuffer = 0;
        GLuint lightFramebuffer = 0;
        GLuint regionFramebuffer = 0;
        GLuint buildingMaskFramebuffer = 0;
        GLuint buildingMapFramebuffer = 0;
        GLuint buildingMapHeight = 0; // 2D, storage given by the building-map pass
        GLuint buildingMapColour = 0; // two-layer array, the same
        GLuint blitFramebuffer = 0;
        GLuint msFramebuffer = 0; // multisampled material framebuffer (first colour work)
        GLuint msNormal = 0;      // its colour 1 texture, GL_RGBA16F
        GLuint msSurfaceData = 0; // its colour 2 texture, GL_RGBA8
        int msSamples = 0;
        GLuint layouts[surfacemap::VertexLayoutCount] = {};
        GLuint emptyLayout = 0;
        GLuint buildingMapLayout = 0;
    };
    const STargets& targets() const { return m_targets; }
    // The mask textures loaded from the resources (0 when a resource is missing).
    enum EMaskTexture
    {
        DecalsField,
        RoadCoverMask,
        RoadSideMask,
        MarkingEdgeMask,
        MarkingEdgeNormal,
        MaskTextureCount
    };
    GLuint maskTexture(int which) const { return m_maskTextures[size_t(which)].id(); }
    // The edge mask made for a road or marking edge whose image is not among the resources.
    static QImage edgeMaskImage(int width, int height, quint32 seed);

    // Slot state word bits written by the passes.
    enum EStateBit : quint32
    {
        MapsRendered = 1u << 4,
        MaskFilled = 1u << 5,
        HasLightMap = 1u << 6,
        HasBumpMap = 1u << 7,
        HasWaterHeight = 1u << 8,
    };

private:
    void queryMemoryTier();
    void createArrays();
    void reserveTileLayers(const STile3D_2& tile);
    // The depth the arrays grow to for the tile (reserveLayers' doubling); allocatedLayers() when they need not grow.
    int tileArrayLayers(const STile3D_2& tile) const;
    void createTargets();
    void createLayouts();
    void buildPrograms();
    void loadMaskTextures();
    void ensureMultisampledFramebuffer();
    bool useProgram(int program);
    // Asks for the program (its slot's first ask builds or queues it) and says where it is.
    CPreparedProgramSlots::EState askForProgram(int program);
    void setVectorUniforms(int program, bool withRasterSize, float rasterSize);
    struct STileWork;
    ETileStep stepAfter(ETileStep step) const;
    // False when the step could not run yet (its program is on its way): it runs again with the next call.
    bool runTileStep(const STile3D_2& tile, PreparedTileData* data);
    void uploadTileImages(const STile3D_2& tile, PreparedTileData* data);
    void beginTileMaps(const STile3D_2& tile);
    void renderPassStep(const STile3D_2& tile, ETileStep step);
    bool renderSplattingStep();
    void storeTileMaps(const STile3D_2& tile);
    void generateForest();
    void renderMaskPasses(const surfacemap::SWorkFlags& flags, PreparedTileData* data, int level, int layer);
    void renderMaterialPasses(const surfacemap::SWorkFlags& flags, PreparedTileData* data, int level);
    void renderColourPasses(const STile3D_2& tile, const surfacemap::SWorkFlags& flags, PreparedTileData* data,
                            int level, bool ancestorData);
    void drawType(int type, PreparedTileData* data);
    void drawFullScreen();
    void attachVertexBuffer(GLuint buffer);
    void uploadOptionalMask(GLTexture& texture, SGLBuffer& buffer);

    const GlobalVisualSettings* m_settings;
    SParameters m_parameters;
    IContextProvider* m_view = nullptr;
    IViewer* m_viewer = nullptr;
    bool m_initialized = false;

    bool m_normalMapSwitch = true;
    bool m_forestBumpSwitch = false;
    bool m_surfaceDataSwitch = true;
    int m_memoryGiB = 0;

    CTerrainMapArrays m_maps;
    GLBuffer m_tileBlock;
    GLBuffer m_queryBuffer;
    GLBuffer m_noFieldMaterials; // one field material record without materials
    bool m_vegetationInputs = false;
    const float* m_queryResults = nullptr;
    std::set<int> m_freeSlots;
    std::function<bool(void*)> m_fencePoll;

    GLTexture m_maskTarget, m_materialTarget, m_waterClassTarget, m_waterHeightTarget, m_depthStencilTarget;
    GLTexture m_buildingMaskTarget, m_regionTarget, m_lightTarget, m_heightTarget;
    GLTexture m_splatColour, m_splatNormal, m_splatData;
    GLTexture m_buildingMapHeight, m_buildingMapColour;
    GLTexture m_msNormal, m_msSurfaceData;
    GLRenderbuffer m_msColour, m_msDepth;
    GLFramebuffer m_materialFb, m_blitFb[4], m_maskFb, m_lightFb, m_buildingMaskFb, m_regionFb, m_buildingMapFb, m_msFb;
    std::array<GLVertexArray, surfacemap::VertexLayoutCount> m_layouts;
    GLVertexArray m_emptyLayout, m_buildingMapLayout;
    // One slot per program (EProgram), open from the set-up to releaseGL().
    CTerrainMapPrograms m_programs;
    std::array<bool, ProgramCount> m_skipReported{};
    std::array<GLTexture, MaskTextureCount> m_maskTextures;
    STargets m_targets;

    CSurfaceTypeTables m_tables;
    ISurfaceContentPasses* m_content = nullptr;
    bool m_plainColour = false;
    std::function<SMaterialFlags(int)> m_materialFlags;
    CForestRenderer* m_forest = nullptr;
    CObjectRenderer* m_objects = nullptr;
    CBuildingRenderer* m_buildings = nullptr;
    surfacemap::STileBlock m_lastTileBlock;
    surfacemap::SDataSource m_currentSource;
    SSurfacePassContext m_context;
    std::unique_ptr<STileWork> m_work; // the tile in progress
    ETileStep m_lastStep = StepCount;
};
