#pragma once

#include <QtGlobal>

#include <array>
#include <vector>

// The passes of one 3D frame in their order, and which of them run.
//
// The plan is computed on the CPU from the visual-mode flag word, night and what the scene holds this frame; the frame
// then runs the listed passes through named pass functions. Keeping the decision apart from the GL calls lets the
// conditions be checked as a table, and lets a renderer attach to the frame by adding its pass here.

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
    // compute and culling
    WaterSimulation,
    GatherBuildings,
    GatherBridges,
    GatherTileObjects,
    GatherForestTiles,
    GenerateTrees,
    BuildGrass,
    UpdateEffects,
    UpdateTracks,
    // G-buffer
    Trees,
    ImpostersAndBridges,
    Buildings,
    Terrain,
    Objects,
    Grass,
    LightImposters,
    Stars,
    Moon,
    WaterSurface,
    // depth analysis
    DepthReduction,
    Classification,
    // shadows, lights and effect fields
    ShadowPartitions,
    ObjectShadowCasters,
    Particles,
    EffectFields,
    LightCulling,
    LocalShadows,
    // clouds and scattering
    VolumetricClouds,
    CloudLayers,
    VolumetricLights,
    Scattering,
    // sun shadow maps
    SunShadowMaps,
    LidarDepthMaps,
    // lighting and transparent effects
    Lighting,
    Precipitation,
    ParticleDraw,
    // resolve and post-processing
    TemporalResolve,
    DepthOfField,
    Bloom,
    ScreenEffect,
    PostProcessing,
    DepthCopy,
    // 3D overlays
    Tracks,
    SymbolVolumes,
    SymbolAreasAndLines,
    SymbolGraphics,
    LidarOverlays,
    Count
};

const char* framePassName(EFramePass pass);

// What the scene holds this frame, as far as the plan depends on it.
struct SFramePassInputs
{
    quint32 visualFlags = 0;
    bool night = false;
    bool waterVisible = false;     // a visible tile carries water
    int visibleTiles = 0;
    int cloudCount = 0;            // entries of the cloud list
    int cloudLayerCount = 0;       // volumetric cloud layers this frame
    int lightCount = 0;            // the object renderer's lights
    bool hasObjects = false;
    bool hasEffectFields = false;
    bool trackManagerReady = false;
    bool hasSymbolVolumes = false;
    bool hasSpecialCloud = false;  // scattering reads the special cloud's targets
    bool lidarExists = false;
    bool depthOfField = false;
    float screenEffect = 0.0f;
};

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

