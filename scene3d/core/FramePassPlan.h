#pragma once

#include <QtGlobal>

#include <array>
#include <vector>

// The passes of one 3D frame in their order, and which of them run.
//
// Every pass has one rule: the inputs it reads, the inputs it fills for the passes after it, and the condition on
// the inputs under which it runs. The plan of a frame follows from those rules and the frame's inputs alone, so the
// conditions can be checked as a table; the frame runs the same rules through CFramePassRunner, which calls the
// scene's function of each pass whose condition holds and reports what it ran.

// Visual-mode flag bits the frame reads. A set bit switches its pass off unless noted.
namespace FrameModeBits
{
constexpr quint32 kPresentationMask = 0x7;    // bits 0-2: 1 = no sun shadows and no bloom; 7 = overlays (below)
constexpr quint32 kSunShadowsOff = 0x80;      // bit 7
constexpr quint32 kLocalShadowsOff = 0x100;   // bit 8
constexpr quint32 kCloudsOff = 0x400;         // bit 10
constexpr quint32 kEffectsOff = 0x1000;       // bit 12
constexpr quint32 kLightsHidden = 0x2000;     // bit 13: light culling runs with no lights
constexpr quint32 kVolumetricLightsOff = 0x4000;
constexpr quint32 kObjectsOff = 0x8000;
constexpr quint32 kOverlaysOff = 0x10000;     // bit 16: with bits 0-2 = 7, no tracks, lidar or 3D overlays
constexpr quint32 kTerrainOff = 0x20000;
constexpr quint32 kWireframe = 0x40000;
constexpr quint32 kWaterOff = 0x100000;
constexpr quint32 kBuildingsOff = 0x200000;
constexpr quint32 kBridgesOff = 0x400000;
constexpr quint32 kTreeGenerationOff = 0x800000;
constexpr quint32 kForestGatheringOff = 0x1000000;
constexpr quint32 kGrassOff = 0x2000000;
constexpr quint32 kBloomOff = 0x8000000;
} // namespace FrameModeBits

enum class EFramePass
{
    // preparation
    CloudInstances,
    CameraBlock,
    TileBlock,
    ObjectPreparation,
    Preexposure,
    // compute and culling
    WaterSimulation,
    UpdateTracks,
    BuildGrass,
    GatherForestTiles,
    GenerateTrees,
    GatherBuildings,
    GatherBridges,
    GatherObjects,
    // G-buffer
    GBufferTarget,
    Bridges,
    Buildings,
    ForestImposters,
    Trees,
    Terrain,
    Grass,
    Objects,
    ObjectEffects,
    PowerLines,
    LightImposters,
    Stars,
    Moon,
    WaterTarget,
    WaterSurface,
    // depth analysis
    DepthReduction,
    Classification,
    // sun shadows, lights and effects
    ShadowPartitions,
    TerrainShadows,
    BuildingShadows,
    ForestShadows,
    ObjectShadowCasters,
    ShadowResolve,
    ShadowClear,
    LightCulling,
    SmokeAndParticles,
    ParticleFields,
    LocalShadows,
    // clouds and scattering
    VolumetricClouds,
    CloudLayers,
    VolumetricLights,
    Scattering,
    LidarDepthMaps,
    // lighting and transparent effects
    Lighting,
    Precipitation,
    Afterburners,
    // resolve and post-processing
    TemporalResolve,
    DepthOfField,
    Bloom,
    ScreenEffect,
    DepthCopy,
    PostProcessing,
    SwapHistory,
    // 3D overlays
    Tracks,
    SymbolVolumes,
    SymbolAreasAndLines,
    SymbolGraphics,
    LidarOverlays,
    Count
};

const char* framePassName(EFramePass pass);

// What the passes read. The frame fills some before its passes run; the others are filled by the pass that makes
// them (the rule's "fills"), or count as empty when that pass does not run.
enum class EFrameInput
{
    VisualMode,     // the visual-mode flag word
    CloudList,      // entries of the cloud list
    SpecialCloud,   // a cloud of the layer type exists
    ScreenValue,    // the host's screen value (signal noise above 0)
    DepthOfField,   // depth of field switched on
    TrackManager,   // the track manager holds its programs
    SymbolVolumes,  // symbol volume figures exist
    Lidar,          // a lidar sensor exists
    CloudLayers,    // cloud point records of this frame (CloudInstances)
    Night,          // sun more than 6 degrees below the horizon (CameraBlock)
    VisibleTiles,   // visible tiles with a tile record (TileBlock)
    FurtherTiles,   // further tiles of the selection (TileBlock)
    WaterVisible,   // a visible tile carries water (TileBlock)
    Objects,        // host objects prepared this frame (ObjectPreparation)
    ObjectRecords,  // object records culled and drawn this frame (GatherObjects)
    LightCount,     // light records of this frame (GatherObjects)
    PowerLineNodes, // power-line nodes of the visible tiles' static objects (GatherObjects)
    Afterburners,   // afterburner records of this frame (ObjectEffects)
    Emitters,       // particle emitter slots simulated this frame (SmokeAndParticles)
    Count
};

const char* frameInputName(EFrameInput input);

constexpr quint64 frameInputBit(EFrameInput input)
{
    return quint64(1) << unsigned(input);
}

// What the scene holds this frame, as far as the passes depend on it.
struct SFramePassInputs
{
    quint32 visualFlags = 0;
    bool night = false;
    bool waterVisible = false;     // a visible tile carries water
    int visibleTiles = 0;
    int furtherTiles = 0;
    int cloudCount = 0;            // entries of the cloud list
    int cloudLayerCount = 0;       // volumetric cloud layers this frame
    int preparedObjects = 0;       // host objects prepared this frame
    bool hasObjects = false;       // object records this frame
    int lightCount = 0;            // the object renderer's lights
    int powerLineNodes = 0;        // cable spans of the tiles' power lines this frame
    int afterburners = 0;
    int emitterCount = 0;          // particle emitters simulated this frame
    bool trackManagerReady = false;
    bool hasSymbolVolumes = false;
    bool hasSpecialCloud = false;  // scattering reads the special cloud's targets
    bool lidarExists = false;
    bool depthOfField = false;
    float screenEffect = 0.0f;

    // The inputs set so far (frameInputBit); the runner checks a pass's inputs against it.
    quint64 filled = 0;
    void fill(EFrameInput input) { filled |= frameInputBit(input); }
    bool isFilled(EFrameInput input) const { return (filled & frameInputBit(input)) != 0; }
    // Marks every input set: for inputs built as a whole, as the plan's tests and tools do.
    void fillAll() { filled = frameInputBit(EFrameInput::Count) - 1; }
};

// One pass: the inputs it reads, those it fills, and when it runs.
struct SFramePassRule
{
    EFramePass pass;
    quint64 reads;
    quint64 fills;
    bool (*runs)(const SFramePassInputs& in);
};

// The rules of every pass in frame order (entry i is pass i).
const std::array<SFramePassRule, size_t(EFramePass::Count)>& framePassRules();

struct SFramePassPlan
{
    std::vector<EFramePass> passes; // in the order they run
    bool sunShadows = false;
    bool globalShadowsOff = false;  // handed to the object shadow casters
    bool localShadowOff = false;
    int lightCount = 0;             // lights the culling pass sees (0 when lights are hidden)

    bool runs(EFramePass pass) const;
};

SFramePassPlan planFramePasses(const SFramePassInputs& in);

// Sun shadows run when bit 7 is clear, bits 0-2 are not 1 and the sun is up.
bool sunShadowsOn(quint32 visualFlags, bool night);
// The lights the light culling and lighting see: none when the visual mode hides them.
int culledLightCount(const SFramePassInputs& in);
