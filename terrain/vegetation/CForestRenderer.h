#pragma once
// The vegetation renderer of the 3D scene: the GPU buffers and shared lookup data of the forest, tree and grass
// passes (planting patches, the sample-mask table, the imposter views, the Wang-tile mosaic), the trunk and leaf
// geometry of the generated species, and the image services that turn a species into imposter texture arrays and a
// forest type into its canopy atlas.
//
// Bindless handles come from the substitute layer where the context lacks the extension (docs/bindless-substitute.md),
// so the renderer works on llvmpipe. Sizes depend on the GPU memory tier; the settings let tests lower them.
#include "app/CPersistentBuffer.h"
#include "app/CPreparedProgramSlots.h"
#include "app/CResourceBuffer.h"
#include "app/CTripleBuffer.h"
#include "app/GLObject.h"
#include "terrain/vegetation/CTreeGenerator.h"
#include "terrain/vegetation/ForestGpuRecords.h"
#include "terrain/vegetation/ForestTiles.h"
#include "terrain/vegetation/SVegetationType.h"
#include "terrain/vegetation/VegetationRecords.h"

#include <QHash>
#include <QPair>
#include <QSet>
#include <QVector2D>
#include <QVector>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class IContextProvider;
struct PreparedTileData;
struct STile3D_2;

namespace forest
{
// A buffer mapped once for its lifetime with the number of its elements in use (binding ranges cover those).
struct SMappedBuffer
{
    CPersistentBuffer storage;
    int capacity = 0; // elements
    int elementSize = 0;
    int count = 0; // elements in use

    bool create(int elements, int size);
    void release();
    GLuint name() const { return storage.buffer; }
    template <typename T>
    T* data() const
    {
        return storage.data<T>();
    }
};

// Offsets and counts of one species in the trunk and leaf geometry buffers, and its bounds (metres).
struct STreeSpecies
{
    MeshBlock mesh;
    float boundingSphereRadius = 0.0f;
    float horRadius = 0.0f;
    float vertRadius = 0.0f;
};

// What one imposter capture draws: a species with its trunk and branch materials (indices of the material table).
struct STreeResourceRef
{
    int species = -1;
    int trunkMaterial = 0;
    int branchMaterial = 0;
    bool autumn = false;
};

// A texture with its bindless handle.
struct SForestTexture
{
    GLuint texture = 0;
    std::uint64_t handle = 0;
};

// The textures of one capture, in this order: colour (BC3 sRGB), normal (RGB8_SNORM), the per-view bounding boxes
// (1-D, 145 texels RGBA8), front depth (BC5), back depth (BC5). The arrays have 145 layers, one per view.
enum EImposterTexture
{
    ImposterColor = 0,
    ImposterNormal = 1,
    ImposterBoundingBox = 2,
    ImposterDepthFront = 3,
    ImposterDepthBack = 4,
    ImposterTextureCount = 5
};
using STreeImposters = std::array<SForestTexture, ImposterTextureCount>;

// The canopy atlas of a forest type: colour (SRGB8_ALPHA8) and the canopy normal's x and y (RG16F), full mip chains.
struct SForestTextures
{
    SForestTexture colour;
    SForestTexture normal;
};

class CForestRenderer
{
public:
    static constexpr int kForestBaseLevel = 18;
    static constexpr int kForestMinLevel = 13;
    static constexpr int kImposterMixLevel = 18;
    static constexpr int kMinShadowLevel = 15;
    static constexpr int kMaxVectorDataLevel = 18;
    static constexpr int kGrassBaseLevel = 24;
    static constexpr int kMinGrassLevel = 20;
    static constexpr int kMaxTreeCount = 8192;
    static constexpr int kVertexHandleLayerSize = 64;
    static constexpr int kOrderedNoiseSize = 16;
    static constexpr int kNumTexVertical = 9;
    static constexpr int kNumTexHorizontal = 4;
    static constexpr int kTableEntries = 256;
    static constexpr int kImposterMaterials = 768;
    static constexpr int kTileListEntries = 512;
    static constexpr int kGrassEntries = 1024;
    static constexpr int kGeometryBufferBytes = 0xC00000; // 12 MiB: 65536 records of 192 bytes
    static constexpr int kGeometryRecords = kGeometryBufferBytes / 192;
    static constexpr int kCaptureSamples = 16;
    static constexpr int kAtlasSamples = 8;
    static constexpr float kAtlasPixelScale = 1.0f / 76.351494f;

    // Binding points of the passes.
    static constexpr int kForestTypesBinding = 14;   // storage
    static constexpr int kTreeResourcesBinding = 15; // uniform
    static constexpr int kImposterMaterialsBinding = 16; // uniform
    static constexpr int kPatchBinding = 16;         // storage (uvBuffer)
    static constexpr int kMeshBinding = 20;          // storage
    static constexpr int kGrassKindsBinding = 24;    // storage
    static constexpr int kTrunkBinding = 29;         // storage
    static constexpr int kLeafBinding = 30;          // storage
    static constexpr int kImposterViewBinding = 11;  // uniform
    static constexpr int kCaptureBoxBinding = 28;    // storage, per-view bounding boxes of a capture
    static constexpr int kSampleMaskUnit = 20;
    static constexpr int kCompressSourceUnit = 21;

    struct SSettings
    {
        // GPU memory in KiB that chooses the size tier; negative: ask the context (no NVX query: the low tier).
        long long gpuMemoryKiB = -1;
        // Sizes that replace the tier's when positive (tests lower them; the product leaves them at 0).
        int imposterTextureSize = 0;
        int forestTextureSize = 0;
    };

    CForestRenderer();
    explicit CForestRenderer(const SSettings& settings);
    ~CForestRenderer();
    CForestRenderer(const CForestRenderer&) = delete;
    CForestRenderer& operator=(const CForestRenderer&) = delete;

    // GL set-up in the view's context: extensions, size tier, buffers, tables, programs. False when a required
    // extension is missing (nothing is created then) or the context has no GL functions.
    bool initialize(IContextProvider* view);
    // Deletes every GL object; does nothing when initialize never ran (or ran short).
    void releaseGL();
    bool isInitialized() const { return m_initialized; }

    // The two 12 MiB trunk and leaf geometry buffers (called by initialize).
    void createGeometryBuffers();
    // Bind the trunk (storage 29) and leaf (storage 30) geometry over the records in use; nothing when none are.
    void bindTrunkGeometry();
    void bindLeafGeometry();

    int imposterTextureSize() const { return m_imposterTextureSize; }
    int forestTextureSize() const { return m_forestTextureSize; }
    long long gpuMemoryGiB() const { return m_gpuMemoryGiB; }
    // Samples of the capture and atlas targets after clamping to the context's limits.
    int captureSamples() const { return m_captureSamples; }
    int atlasSamples() const { return m_atlasSamples; }

    // Appends the trunk and leaf records of a generated species to the geometry buffers and returns its species
    // index; -1 (logged) when the records do not fit in the buffers or the species table.
    int addSpeciesGeometry(const CTreeGenerator& generator);
    const std::vector<STreeSpecies>& species() const { return m_species; }

    // Writes one record of the tables the passes read and widens the range in use to it; false (logged) for an
    // index outside the table.
    bool setForestType(int index, const ForestBlock& block);
    bool setTreeResource(int index, const TreeResourceBlock& block);
    bool setImposterMaterial(int index, const TreeImposterMaterialBlock& block);

    // Renders the species from the 145 imposter views into new texture arrays (compressed on the GPU). The caller
    // keeps the textures (releaseImposters gives them back). The material table must be bound at uniform 9.
    // All textures 0 (logged) when the renderer is not initialised, the species is unknown or a program is missing.
    STreeImposters captureTreeImposters(const STreeResourceRef& resource);
    static void releaseImposters(STreeImposters& textures);
    // Renders the canopy atlas of a forest type from the top views of its resources' imposters (the tree resource
    // and imposter material records its entries name must be set). Both textures 0 when nothing can be drawn.
    SForestTextures createForestTextures(const SVegetationType& type);
    static void releaseForestTextures(SForestTextures& textures);

    // Lookup data and objects (0 before initialize).
    GLuint sampleMaskTexture() const { return m_sampleMask.id(); }
    GLuint mosaicTexture() const { return m_mosaic.id(); }
    GLuint imposterViewBuffer() const { return m_imposterViews.id(); }
    GLuint patchBuffer(int which) const { return m_patches[which & 1].id(); }
    GLuint trunkGeometryBuffer() const { return m_trunkGeometry.name(); }
    GLuint leafGeometryBuffer() const { return m_leafGeometry.name(); }
    const SMappedBuffer& forestTypes() const { return m_forestTypes; }
    const SMappedBuffer& treeResources() const { return m_treeResources; }
    const SMappedBuffer& imposterMaterials() const { return m_imposterMaterials; }
    const SMappedBuffer& meshes() const { return m_meshes; }
    const SMappedBuffer& trunkGeometry() const { return m_trunkGeometry; }
    const SMappedBuffer& leafGeometry() const { return m_leafGeometry; }
    // Every GL buffer the renderer holds (for tests: each must exist after initialize and be gone after releaseGL).
    std::vector<GLuint> bufferNames() const;

    enum EProgram
    {
        ProgramTreeCapture, // treeSingle
        ProgramCompressColor,
        ProgramCompressTwoChannel,
        ProgramForestAtlas, // treeTexForest
        ProgramCount
    };
    static const char* programName(EProgram program);
    // The capture, compression and canopy-atlas programs: built with the first capture or atlas (or this call), so
    // that a scene without trees never links them; 0 when missing.
    GLuint program(EProgram program);
    // Some program is on its way from the program preparation (the forest's passes and its imposter work wait).
    bool programsComing() const;

    CTreeGenerator& generator() { return m_generator; }

    // ---- Tile cache (ForestTileCache.cpp): the vegetation descriptions of prepared tiles into the tables ----
    // GUI thread, view context current. Ids index 256-entry tables: larger ids are refused (one log line per
    // tile). A description sent again under the same id replaces the earlier one; the same bytes again change
    // nothing (no new geometry, captures or textures).
    void updateTileCache(const PreparedTileData* data);
    bool addTreeSpecies(int id, const QByteArray& description);
    // A tree resource's imposters are captured at once, or, with imposter work deferred, queued: the resource's
    // records are written when its last capture is done (until then it draws nothing), and the canopy atlases of
    // the forest types that name it are drawn again once after that.
    bool addTreeResource(int index, const QByteArray& description);

    // ---- Imposter work: captures (145 views each) and canopy atlases. By default done when a description
    // arrives; deferred (the scene's choice), it is queued and done a slice at a time by continueImposterWork, so
    // no frame carries more than its budget of it.
    void setImposterWorkDeferred(bool on) { m_deferImposterWork = on; }
    bool imposterWorkDeferred() const { return m_deferImposterWork; }
    // Runs queued imposter work for about budgetMs: views of the current capture (at least one), its finishing
    // stage, or one canopy atlas. Returns true while work is left.
    bool continueImposterWork(double budgetMs);
    // Runs every queued piece of imposter work now.
    void finishImposterWork();
    // Captures queued or in progress, and forest types whose canopy atlas waits to be drawn.
    int pendingImposterCaptures() const { return int(m_captureJobs.size()); }
    int pendingCanopyAtlases() const { return m_staleAtlases.size(); }
    bool addGrassKind(int index, const QByteArray& description);
    bool addVegetationType(int id, const QByteArray& description);

    // The vegetation type described under the id, null when none is.
    const SVegetationType* vegetationType(int id) const;
    // The species id a tree resource draws (-1 when the index is not described).
    int speciesOfResource(int index) const;
    // Imposter materials in use by live captures (freed slots are reused before the table grows).
    int imposterMaterialsInUse() const;
    // The displacement textures of the species' trunks that hold a bend.
    int displacementTextureCount() const;
    const SMappedBuffer& fieldTextures() const { return m_fieldTextures; }
    const SMappedBuffer& grassKinds() const { return m_grassKinds; }
    // The handle sets, made resident before the draws that sample them (and bound on the substitute).
    void makeTreeHandlesResident();       // tree-resource materials, imposter captures, trunk displacement maps
    void makeGrassHandlesResident();      // grass kind materials
    void makeVegetationHandlesResident(); // forest-type canopy atlases and field-type textures
    QSet<quint64> treeHandles() const;
    QSet<quint64> grassHandles() const;
    QSet<quint64> vegetationHandles() const;

    // The surface-map processor's region hash (region key -> forest index, field index), set before tiles' forests
    // are generated; read by the wild-forest generation and grass. Null: no regions.
    void setRegionHash(const QHash<quint16, QPair<quint16, quint16>>* hash) { m_regionHash = hash; }
    const QHash<quint16, QPair<quint16, quint16>>* regionHash() const { return m_regionHash; }
    // The scene's current triple-buffer slot (0..2), set before the frame's passes.
    void setFrameSlot(int slot) { m_frameSlot = ((slot % 3) + 3) % 3; }
    // The start of every frame: no tile lists, near trees or grass until this frame's passes make them.
    void resetFrameCounts()
    {
        m_tileListCounts.fill(0);
        m_nearTreeTiles = 0;
        m_nearTreeDrawBound = 0;
        m_grassCommandCount = 0;
    }
    int frameSlot() const { return m_frameSlot; }
    // ---- Tree instances per tile and the frame's tile lists and near trees (ForestTiles.cpp)
    static constexpr int kTreeTileBinding = 9;       // storage: tile commands while the counter pass writes them
    static constexpr int kTileCounterBinding = 18;   // uniform: a tile's counter buffer
    static constexpr int kNearTreeBinding = 18;      // storage: near-tree instances
    static constexpr int kNearTrunkBinding = 9;      // storage: near-tree trunk commands
    static constexpr int kNearLeafBinding = 10;      // storage: near-tree leaf commands
    static constexpr int kTileListBinding = 19;      // storage: a tile list when drawing
    static constexpr int kInstanceImageUnit = 31;    // a tile's instance image in the near-tree pass
    static constexpr int kTileListCapacity = kTileListEntries - 1; // 511 tiles a list
    static constexpr int kNearTreesPerTile = 64;
    static constexpr double kEarthRadiusMetres = 6371000.0;

    // The tile's trees from its maps (0: the map is absent) and the record's density map: instance image, counter,
    // maxima and fence. Does nothing for a tile without a density map or outside levels 13 to 18. GUI thread, view
    // context current.
    void generateTileForest(STileForest& tile, const SForestTileSource& source, GLuint buildingMask, GLuint surfaceMask,
                            GLuint materialMap, GLuint regionMap);

    // Fills the three tile lists with their draw commands from the visible tiles.
    void gatherTiles(const std::vector<SForestTileEntry>& visibleTiles);
    // The near trees of the visible level-18 tiles; nothing in plain-colour mode or without forest types.
    void generateTrees(const std::vector<SForestTileEntry>& visibleTiles, bool winterMode = false,
                       bool plainColour = false);
    // The fence test of the forest passes: true when the fence has passed (never waits). Tests hold fences back.
    void setFencePoll(std::function<bool(GLsync)> poll) { m_fencePoll = std::move(poll); }

    int tileListCount(int list) const { return m_tileListCounts[size_t(list)]; }
    GLuint tileListBuffer(int list) const { return m_tileLists[size_t(list)].buffers[m_frameSlot]; }
    const TreeTileIndex* tileListEntries(int list) const { return m_tileLists[size_t(list)].data(m_frameSlot); }
    GLuint tileCommandBuffer(int list) const { return m_tileCommands[size_t(list)].buffer; }
    int nearTreeTileCount() const { return m_nearTreeTiles; }
    int nearTreeDrawBound() const { return m_nearTreeDrawBound; }
    GLuint nearTreeBuffer() const { return m_nearTrees.buffer; }
    GLuint nearTreeCounterBuffer() const { return m_nearTreeCounter.buffer; }
    GLuint nearTrunkCommandBuffer() const { return m_trunkCommands.buffer; }
    GLuint nearLeafCommandBuffer() const { return m_leafCommands.buffer; }

    enum ETileProgram
    {
        ProgramTreeTile,          // treeTile.csh
        ProgramTreeTileCounter,   // treeTileBufferCounter.csh
        ProgramNearTrees,         // tree.csh
        TileProgramCount
    };
    // Built with the first tile that has forest (or this call); 0 when missing.
    GLuint tileProgram(ETileProgram program);

    // ---------------------------------------------------------------- tree and imposter draws (ForestDraw.cpp)
    enum EDrawProgram
    {
        ProgramImposterTriple,
        ProgramImposterPointSprite,
        ProgramImposterShadowBest, // the triple list's shadows (BEST_LOD)
        ProgramImposterShadow,     // the shadow list's
        ProgramTreeLeaves,
        ProgramTreeTrunks,
        DrawProgramCount
    };
    static const char* drawProgramName(EDrawProgram program);
    // Built with the first draw of trees or imposters (or this call); 0 when missing.
    GLuint drawProgram(EDrawProgram program);
    // Active samplers of a stage (CShaderProgramBuilder::Stage) of a draw program after its link in place (0 for one
    // that came from the program preparation).
    int drawProgramSamplers(EDrawProgram program, int stage) const;

    // Scene-wide switches the draws read: winter, autumn and plain-colour mode.
    void setSeasonModes(bool winterMode, bool autumnMode, bool plainColor);

    // The wind of the particle emitters that trees and grass sway in (":/particleWind.glsl"): the particle-field
    // lists of the deferred renderer (the per-tile count texture and the index list), the particle system's field
    // records and the uniforms the draws set at locations 21 (emitters a tile lists), 22 (log2 of the tile size)
    // and 23 (the emitter count). With no emitters the draws see no field.
    struct SWindEmitters
    {
        int maxEmittersPerTile = 1024;
        int tileSizeOffset[2] = {5, 5};
        int emitterCount = 0;
        GLuint fieldTiles = 0;   // R32UI, one texel per 32 x 32 screen tile: the emitters listed
        GLuint fieldIndices = 0; // the lists, maxEmittersPerTile entries a tile
        GLuint fields = 0;       // two vec4 per emitter slot (centre and radius, wind)
        GLintptr fieldsOffset = 0;
        GLsizeiptr fieldsBytes = 0;
    };
    static constexpr int kWindTilesUnit = 157;
    static constexpr int kWindIndicesBinding = 26;
    static constexpr int kWindFieldsBinding = 27;
    void setWindEmitters(const SWindEmitters& wind) { m_windEmitters = wind; }
    const SWindEmitters& windEmitters() const { return m_windEmitters; }

    // The G-buffer and sun-shadow draws of the frame. They read the camera block (uniform 0), the frame's tile
    // records (storage 3) and the terrain maps (units 0, 2 and 4) bound by the scene; the trees also read the
    // material table (uniform 9); renderShadows draws into the shadow target bound by the caller (cascade
    // projections at uniform 5, split ranges at uniform 6). Each returns at once when its lists are empty.
    void renderImposters(int viewportWidth, int viewportHeight);
    void renderTrees(int viewportWidth, int viewportHeight, float timeStampPreviousFrameMs, const QVector2D& windVector,
                     float windSpeed);
    void renderShadows();

    // Test access to the frame's lists: the entries of the current slot, the list counts and the near-tree draw
    // bound (the culling passes set them).
    TreeTileIndex* tileListEntries(int list) { return m_tileLists[size_t(list)].data(m_frameSlot); }
    void setTileListCount(int list, int count);
    void setNearTreeDrawBound(int bound);
    // ---- Grass (ForestGrass.cpp) ----
    // A visible tile of grass level: its index in the frame's tile records, its level and its vegetation lists (those
    // of its level-18 ancestor).
    struct SGrassTile
    {
        int visibleIndex = 0;
        int level = 0;
        const STileVegetationLists* lists = nullptr;
    };
    // The grass commands of a frame into commands/entries (capacity slots each): per tile of level 20 or deeper and
    // per grass kind of each of its field types (the region keys with 0 appended through the region hash, and the
    // field-type ids) one command (plants, patches, plant offset, kind) and one entry (tile index, field type).
    // Forest types and undescribed types give none. Each command is checked against the capacity: the first that
    // does not fit logs "Oh no! The grass buffer is too small" (overflow set) and ends the build. Returns the count.
    int buildGrassCommands(const std::vector<SGrassTile>& tiles, IndirectDrawArrays* commands, GrassInstance* entries,
                           int capacity, bool* overflow) const;
    // Patches a grass tile of a level is drawn with: (2^(24 - L))^2 up to level 24, else 1.
    static int grassPatches(int level);
    // Plants of a share of a patch: round(share x 64 / 100), halves up.
    static int grassPlants(int sharePercent);
    // Once a frame before the G-buffer: the commands of the visible tiles (the frame's tile records, in order) into
    // the current slot of the grass buffers.
    void buildGrass(const QVector<STile3D_2>& visibleTiles);
    // In the G-buffer pass (terrain maps, camera block, tile records and global settings bound): one multi-draw of
    // the frame's grass; nothing when no command was built.
    void renderGrass();
    int grassCommandCount() const { return m_grassCommandCount; }
    // What the grass pass reads of the frame: winter mode, wind (local east/north direction, speed in m/s).
    void setGrassFrame(bool winter, const QVector2D& windVector, float windSpeed);
    // Whether the tiles carry normal maps (the surface maps' high tier): the blades are lit with the ground's.
    void setGroundNormalMaps(bool on) { m_groundNormalMaps = on; }
    // Built with the first grass draw (or this call); 0 when missing.
    GLuint grassProgram();
    // Programs of every kind linked so far.
    int builtProgramCount() const;
    const CTripleBuffer<IndirectDrawArrays, kGrassEntries>& grassCommands() const { return m_grassCommands; }
    const CTripleBuffer<GrassInstance, kGrassEntries>& grassInstances() const { return m_grassInstances; }

private:
    struct STileCacheState;
    // A capture in progress (ForestImposters.cpp) and a queued capture of a tree resource (ForestTileCache.cpp).
    struct SCapture;
    struct SCaptureJob;
    std::unique_ptr<SCapture> beginCapture(const STreeResourceRef& resource);
    // Draws up to count further views; returns how many it drew.
    int captureViews(SCapture& capture, int count);
    // Compresses and finishes a capture whose views are all drawn and hands its textures over (all 0 when it
    // failed or is unfinished; its textures are then released).
    STreeImposters finishCapture(SCapture& capture);
    void cancelCapture(SCapture& capture);
    // Imposter work of the tile cache: cancelling a resource's captures, finishing a resource, the atlases waiting.
    void cancelResourceCaptures(int index);
    void completeResource(int index);
    void drawCanopyAtlas(int id);
    std::vector<std::unique_ptr<SCaptureJob>> m_captureJobs;
    QSet<int> m_staleAtlases;
    bool m_deferImposterWork = false;

    // Binds the particle wind's inputs and sets its uniforms on a program about to draw.
    void bindWindEmitters(GLuint program);
    void releaseTileCache();
    bool storeSpeciesGeometry(int id);
    void createBuffers();
    void uploadPatches();
    void createSampleMaskTable();
    void createImposterViews();
    void initForestTexturePrograms();
    // One program of a group: its slot, and how it is built, its constants (set on the context that links it) and
    // the line that reports it missing.
    struct SGroupProgram
    {
        int slot;
        CPreparedProgramSlots::SRequest request;
    };
    std::vector<SGroupProgram> atlasPrograms();
    std::vector<SGroupProgram> capturePrograms();
    bool createCaptureResources();
    void drawTreeSpecies(const STreeSpecies& species);
    GLuint compressLayers(GLuint source, GLenum viewFormat, GLuint program, GLuint target, int layers);
    std::vector<SGroupProgram> drawGroupPrograms();
    void bindDrawTables(bool geometry);
    void drawTileList(EDrawProgram program, int list, int count, const std::function<void(GLuint)>& setUniforms);

    SSettings m_settings;
    IContextProvider* m_view = nullptr; // may be null in tests that own the context
    bool m_initialized = false;
    long long m_gpuMemoryGiB = 0;
    int m_imposterTextureSize = 128;
    int m_forestTextureSize = 1024;
    int m_captureSamples = kCaptureSamples;
    int m_atlasSamples = kAtlasSamples;


    SMappedBuffer m_forestTypes;
    SMappedBuffer m_treeResources;
    SMappedBuffer m_imposterMaterials;
    SMappedBuffer m_meshes;
    SMappedBuffer m_fieldTextures;
    SMappedBuffer m_grassKinds;
    SMappedBuffer m_trunkGeometry;
    SMappedBuffer m_leafGeometry;
    std::array<CTripleBuffer<TreeTileIndex, kTileListEntries>, 3> m_tileLists;
    std::array<CResourceBuffer<IndirectDrawArrays>, 3> m_tileCommands;
    CResourceBuffer<IndirectDrawArrays> m_trunkCommands;
    CResourceBuffer<IndirectDrawArrays> m_leafCommands;
    CResourceBuffer<TreePointBlock> m_nearTrees;
    CResourceBuffer<std::uint32_t> m_nearTreeCounter;
    CResourceBuffer<std::uint32_t> m_secondCounter;
    CTripleBuffer<GrassInstance, kGrassEntries> m_grassInstances;
    CTripleBuffer<IndirectDrawArrays, kGrassEntries> m_grassCommands;
    std::array<GLBuffer, 2> m_patches;
    GLBuffer m_imposterViews;
    GLTexture m_sampleMask;
    GLTexture m_mosaic;

    // Capture resources, made on the first capture.
    bool m_captureReady = false;
    GLTexture m_captureNormal;
    GLTexture m_captureColour;
    GLTexture m_captureDepthPair;
    GLTexture m_captureDepth;
    GLFramebuffer m_captureFbo;
    GLFramebuffer m_resolveFbo;
    GLTexture m_compressTarget;
    GLFramebuffer m_compressFbo;
    GLVertexArray m_emptyVertexArray;

    std::vector<STreeSpecies> m_species;
    CTreeGenerator m_generator;

    std::unique_ptr<STileCacheState> m_cache;
    int m_grassCommandCount = 0;
    bool m_grassOverflowLogged = false;
    bool m_winterMode = false; // winter mode, for the grass and the tree draws
    QVector2D m_windVector;
    float m_windSpeed = 0.0f;
    const QHash<quint16, QPair<quint16, quint16>>* m_regionHash = nullptr;
    int m_frameSlot = 0;

    // Tree instances per tile and the frame's lists (ForestTiles.cpp).
    std::vector<SGroupProgram> tileGroupPrograms();
    std::vector<SGroupProgram> grassPrograms();
    // Each group of programs is asked for once, on its first use while the renderer is initialised: of the program
    // preparation installed at initialize() when there was one (its programs are 0 until they came), else built here.
    enum EProgramGroup
    {
        GroupCapture,
        GroupAtlas,
        GroupDraw,
        GroupGrass,
        GroupTile,
        ProgramGroupCount
    };
    void ensureProgramGroup(EProgramGroup group);
    static std::vector<int> slotsOfGroup(EProgramGroup group);
    // Some program of the group is on its way from the preparation.
    bool groupComing(EProgramGroup group) const;
    // The slots of every program of the renderer: capture and atlas, tile, draw, grass.
    static constexpr int slotOf(EProgram p) { return int(p); }
    static constexpr int slotOf(ETileProgram p) { return ProgramCount + int(p); }
    static constexpr int slotOf(EDrawProgram p) { return ProgramCount + TileProgramCount + int(p); }
    static constexpr int kGrassSlot = ProgramCount + TileProgramCount + DrawProgramCount;
    CPreparedProgramSlots m_programSlots{kGrassSlot + 1};
    void releaseTileResources();
    bool fencePassed(GLsync fence);
    std::function<bool(GLsync)> m_fencePoll;
    std::array<int, ForestTileListCount> m_tileListCounts{};
    int m_nearTreeTiles = 0;
    int m_nearTreeDrawBound = 0;
    // Tree and imposter draws.
    bool m_autumnMode = false;
    bool m_groundNormalMaps = false;
    SWindEmitters m_windEmitters;
    bool m_plainColor = false;
};

// Samples a multisampled target gets: the request clamped to the context's limit (at least 1).
int clampSamples(int requested, int contextMaximum);
} // namespace forest
