/*
 * Decides which passes a frame runs by testing a fixed table of rules against one set of inputs.
 * Each rule ties a pass to two masks of inputs and to a condition; in table order, the passes that
 * bring an input up to date stand before those whose conditions test it. The plan lists the passes
 * that apply in that same order and adds a few shadow and light settings made from the same
 * helpers, so that conditions and settings agree. Nothing is drawn here and no state is kept
 * between calls.
 */
#include "scene3d/core/FramePassPlan.h"

#include <algorithm>

namespace
{
// Indexed by the pass's enum value, so a new pass needs its name at the same position. Too many
// names would not compile, but too few would leave null pointers at the end.
constexpr std::array<const char*, size_t(EFramePass::Count)> kPassNames = {
    "cloud instances", "camera block", "tile block", "object preparation", "pre-exposure", "water simulation",
    "update tracks", "build grass", "gather forest tiles", "generate trees", "gather buildings", "gather bridges",
    "gather objects", "g-buffer target", "bridges", "buildings", "forest imposters", "trees", "terrain", "grass",
    "objects", "object effects", "power lines", "light imposters", "stars", "moon", "water target", "water surface",
    "depth reduction", "classification", "shadow partitions", "terrain shadows", "building shadows",
    "forest shadows", "object shadow casters", "shadow resolve", "shadow clear", "light culling",
    "smoke and particles", "particle fields", "local shadows", "volumetric clouds", "cloud layers",
    "volumetric lights", "scattering", "lidar depth maps", "lighting", "precipitation", "afterburners",
    "temporal resolve", "depth of field", "bloom", "screen effect", "depth copy", "post-processing", "swap history",
    "tracks", "symbol volumes", "symbol areas and lines", "symbol graphics", "lidar overlays"};

// Indexed by the input's enum value, with the same need for matching order as the pass names.
constexpr std::array<const char*, size_t(EFrameInput::Count)> kInputNames = {
    "visual mode", "cloud list",     "special cloud", "screen value", "depth of field", "track manager",
    "symbol volumes", "lidar",       "cloud layers",  "night",        "visible tiles",  "further tiles",
    "water visible", "objects",      "object records", "light count", "power-line nodes", "afterburners",
    "emitters"};

using I = EFrameInput;
using P = EFramePass;
using In = SFramePassInputs;
namespace B = FrameModeBits;

// Joins the single bits of the listed inputs into one mask; an empty list gives 0. Being
// constexpr, it can also build masks at compile time.
constexpr quint64 bits(std::initializer_list<EFrameInput> inputs)
{
    quint64 b = 0;
    for (EFrameInput i : inputs)
        b |= frameInputBit(i);
    return b;
}

constexpr quint64 kMode = frameInputBit(I::VisualMode);

// The flag word holds switches that turn things off, so a word of 0 leaves everything on that is
// tested this way.
bool on(const In& in, quint32 offBit)
{
    return (in.visualFlags & offBit) == 0;
}
// A small number held in the flag word, to be compared as a whole: 7 allows the overlays and the
// depth copy, while 1 rules out bloom and sun shadows.
quint32 presentation(const In& in)
{
    return in.visualFlags & B::kPresentationMask;
}
bool overlays(const In& in)
{
    return presentation(in) == 7 && on(in, B::kOverlaysOff);
}
// Goes through the public function, so that the rules and callers outside the table get the same
// answer for the same flags and night state.
bool sun(const In& in)
{
    return sunShadowsOn(in.visualFlags, in.night);
}
bool objectsOn(const In& in)
{
    return on(in, B::kObjectsOff);
}
bool water(const In& in)
{
    return on(in, B::kWaterOff) && in.waterVisible;
}
// True in exactly the cases where culledLightCount() is above 0, so light imposters and light
// culling run in the same frames. Change the two together.
bool lightsShown(const In& in)
{
    return objectsOn(in) && in.lightCount > 0 && on(in, B::kLightsHidden);
}
// For passes without a condition. They still need a table entry, because the order check expects
// one for each pass.
bool always(const In&)
{
    return true;
}

// sun() depends on the flags and on night, so each rule that calls it, even negated, carries both
// bits. Night is brought up to date by the camera block pass, well before the first shadow pass.
const quint64 kSun = kMode | frameInputBit(I::Night);

// clang-format off
const std::array<SFramePassRule, size_t(EFramePass::Count)> kRules = {{
    // preparation
    {P::CloudInstances, kMode, bits({I::CloudLayers}), [](const In& in) { return on(in, B::kCloudsOff); }},
    {P::CameraBlock, kMode | bits({I::CloudLayers}), bits({I::Night}), always},
    {P::TileBlock, 0, bits({I::VisibleTiles, I::FurtherTiles, I::WaterVisible}), always},
    {P::ObjectPreparation, kMode, bits({I::Objects}), always},
    {P::Preexposure, 0, 0, always},
    // compute and culling
    {P::WaterSimulation, kMode | bits({I::WaterVisible}), 0, water},
    {P::UpdateTracks, kMode, 0, overlays},
    {P::BuildGrass, kMode | bits({I::VisibleTiles}), 0, [](const In& in) { return on(in, B::kGrassOff); }},
    {P::GatherForestTiles, kMode | bits({I::VisibleTiles}), 0,
     [](const In& in) { return on(in, B::kForestGatheringOff); }},
    {P::GenerateTrees, kMode | bits({I::VisibleTiles}), 0, [](const In& in) { return on(in, B::kTreeGenerationOff); }},
    {P::GatherBuildings, kMode | bits({I::VisibleTiles}), 0, [](const In& in) { return on(in, B::kBuildingsOff); }},
    {P::GatherBridges, kMode | bits({I::VisibleTiles}), 0, [](const In& in) { return on(in, B::kBridgesOff); }},
    {P::GatherObjects, kMode | bits({I::Objects, I::VisibleTiles}),
     bits({I::ObjectRecords, I::LightCount, I::PowerLineNodes}), objectsOn},
    // G-buffer
    {P::GBufferTarget, 0, 0, always},
    {P::Bridges, kMode, 0, [](const In& in) { return on(in, B::kBridgesOff); }},
    {P::Buildings, kMode, 0, [](const In& in) { return on(in, B::kBuildingsOff); }},
    {P::ForestImposters, kMode, 0, [](const In& in) { return on(in, B::kForestGatheringOff); }},
    {P::Trees, kMode, 0, [](const In& in) { return on(in, B::kTreeGenerationOff); }},
    {P::Terrain, kMode | bits({I::VisibleTiles}), 0,
     [](const In& in) { return on(in, B::kTerrainOff) && in.visibleTiles > 0; }},
    {P::Grass, kMode, 0, [](const In& in) { return on(in, B::kGrassOff); }},
    {P::Objects, kMode | bits({I::ObjectRecords}), 0, [](const In& in) { return objectsOn(in) && in.hasObjects; }},
    {P::ObjectEffects, kMode | bits({I::Objects}), bits({I::Afterburners}),
     [](const In& in) { return objectsOn(in) && in.preparedObjects > 0; }},
    // The cables come with the tiles' static objects, with or without host objects.
    {P::PowerLines, kMode | bits({I::PowerLineNodes}), 0,
     [](const In& in) { return objectsOn(in) && in.powerLineNodes > 0; }},
    {P::LightImposters, kMode | bits({I::LightCount}), 0, lightsShown},
    {P::Stars, 0, 0, always},
    {P::Moon, 0, 0, always},
    {P::WaterTarget, 0, 0, always},
    {P::WaterSurface, kMode | bits({I::WaterVisible, I::VisibleTiles}), 0,
     [](const In& in) { return water(in) && in.visibleTiles > 0; }},
    // depth analysis
    {P::DepthReduction, 0, 0, always},
    {P::Classification, 0, 0, always},
    // sun shadows, lights and effects
    {P::ShadowPartitions, kSun, 0, sun},
    {P::TerrainShadows, kSun | bits({I::VisibleTiles, I::FurtherTiles}), 0,
     [](const In& in) { return sun(in) && on(in, B::kTerrainOff) && in.visibleTiles + in.furtherTiles > 0; }},
    {P::BuildingShadows, kSun, 0, [](const In& in) { return sun(in) && on(in, B::kBuildingsOff); }},
    {P::ForestShadows, kSun, 0, [](const In& in) { return sun(in) && on(in, B::kForestGatheringOff); }},
    {P::ObjectShadowCasters, kSun | bits({I::ObjectRecords}), 0,
     [](const In& in) { return sun(in) && objectsOn(in) && in.hasObjects; }},
    {P::ShadowResolve, kSun, 0, sun},
    {P::ShadowClear, kSun, 0, [](const In& in) { return !sun(in); }},
    {P::LightCulling, kMode | bits({I::LightCount}), 0, [](const In& in) { return culledLightCount(in) > 0; }},
    {P::SmokeAndParticles, kMode, bits({I::Emitters}),
     [](const In& in) { return objectsOn(in) && on(in, B::kEffectsOff); }},
    {P::ParticleFields, kMode | bits({I::Emitters}), 0,
     [](const In& in) { return objectsOn(in) && on(in, B::kEffectsOff) && in.emitterCount > 0; }},
    {P::LocalShadows, kMode | bits({I::ObjectRecords, I::LightCount}), 0,
     [](const In& in) {
         // Local shadows need something to cast them and a light to cast them from, so with either
         // missing the pass is left out. Both values come from gathering the objects, which stands
         // earlier in the table.
         return objectsOn(in) && on(in, B::kLocalShadowsOff) && in.hasObjects && in.lightCount > 0;
     }},
    // clouds and scattering
    {P::VolumetricClouds, kMode | bits({I::CloudLayers}), 0,
     [](const In& in) { return on(in, B::kCloudsOff) && in.cloudLayerCount > 0; }},
    {P::CloudLayers, kMode | bits({I::CloudList}), 0,
     [](const In& in) { return on(in, B::kCloudsOff) && in.cloudCount > 0; }},
    {P::VolumetricLights, kMode | bits({I::LightCount}), 0,
     [](const In& in) { return lightsShown(in) && on(in, B::kVolumetricLightsOff); }},
    {P::Scattering, 0, 0, always},
    {P::LidarDepthMaps, kMode | bits({I::Lidar}), 0, [](const In& in) { return overlays(in) && in.lidarExists; }},
    // lighting and transparent effects
    {P::Lighting, 0, 0, always},
    {P::Precipitation, kMode | bits({I::CloudList}), 0,
     [](const In& in) { return on(in, B::kCloudsOff) && in.cloudCount > 0; }},
    {P::Afterburners, kMode | bits({I::Afterburners}), 0,
     [](const In& in) { return objectsOn(in) && in.afterburners > 0; }},
    // resolve and post-processing
    {P::TemporalResolve, 0, 0, always},
    {P::DepthOfField, bits({I::DepthOfField}), 0, [](const In& in) { return in.depthOfField; }},
    {P::Bloom, kMode, 0, [](const In& in) { return on(in, B::kBloomOff) && presentation(in) != 1; }},
    {P::ScreenEffect, bits({I::ScreenValue}), 0, [](const In& in) { return in.screenEffect > 0.0f; }},
    {P::DepthCopy, kMode, 0, [](const In& in) { return presentation(in) == 7; }},
    {P::PostProcessing, 0, 0, always},
    {P::SwapHistory, 0, 0, always},
    // 3D overlays
    {P::Tracks, kMode | bits({I::TrackManager}), 0, [](const In& in) { return overlays(in) && in.trackManagerReady; }},
    {P::SymbolVolumes, kMode | bits({I::TrackManager, I::SymbolVolumes}), 0,
     [](const In& in) { return overlays(in) && in.trackManagerReady && in.hasSymbolVolumes; }},
    {P::SymbolAreasAndLines, kMode | bits({I::TrackManager}), 0,
     [](const In& in) { return overlays(in) && in.trackManagerReady; }},
    {P::SymbolGraphics, kMode, 0, overlays},
    {P::LidarOverlays, kMode | bits({I::Lidar}), 0, [](const In& in) { return overlays(in) && in.lidarExists; }},
}};
// clang-format on

bool rulesInOrder()
{
    // Entry i must describe pass i. If one rule were left out, the later ones would move up and
    // the array would end in a zeroed entry, whose pass value 0 does not match its position, so
    // the check fails.
    for (size_t i = 0; i < kRules.size(); ++i)
        if (size_t(kRules[i].pass) != i)
            return false;
    return true;
}
} // namespace

const char* framePassName(EFramePass pass)
{
    // The enum's end marker and values outside the range give "?" instead of reading past the
    // array; a negative value turns into a very large index and is caught by the same test.
    const auto i = size_t(pass);
    return i < kPassNames.size() ? kPassNames[i] : "?";
}

const char* frameInputName(EFrameInput input)
{
    const auto i = size_t(input);
    return i < kInputNames.size() ? kInputNames[i] : "?";
}

const std::array<SFramePassRule, size_t(EFramePass::Count)>& framePassRules()
{
    // The static makes the check run once, at the first call. The assertion drops out of builds
    // without assertions, and Q_UNUSED then keeps the variable from raising a warning.
    static const bool ordered = rulesInOrder();
    Q_ASSERT(ordered);
    Q_UNUSED(ordered);
    return kRules;
}

// All three conditions must hold: the off bit clear, a presentation other than 1, and daylight. It
// takes plain values, so it can be asked without a full set of pass inputs.
bool sunShadowsOn(quint32 visualFlags, bool night)
{
    return !(visualFlags & FrameModeBits::kSunShadowsOff) && (visualFlags & FrameModeBits::kPresentationMask) != 1 &&
           !night;
}

// Gives 0 when objects are switched off or lights hidden, whatever the count says, and turns a
// negative count into 0. With 12 lights and both shown it returns 12.
int culledLightCount(const SFramePassInputs& in)
{
    return objectsOn(in) && on(in, B::kLightsHidden) ? std::max(0, in.lightCount) : 0;
}

// Searches the list from the front, so a pass that was not planned costs a full walk over it.
bool SFramePassPlan::runs(EFramePass pass) const
{
    return std::find(passes.begin(), passes.end(), pass) != passes.end();
}

// Every rule is tested against the same inputs, so a count that a pass changes later in the frame
// does not alter a plan already made. With flags 0 by day, sun shadows are planned and the shadow
// clear is not; the overlay passes are absent because the presentation is not 7.
SFramePassPlan planFramePasses(const SFramePassInputs& in)
{
    SFramePassPlan plan;
    plan.sunShadows = sun(in);
    // Not the opposite of sunShadows: at night with the off bit clear and a presentation other
    // than 1, both are false, and the shadow clear pass runs in place of the shadow passes.
    plan.globalShadowsOff = !on(in, B::kSunShadowsOff) || presentation(in) == 1;
    // Follows the switch alone. The local shadow pass can still be missing from the plan while
    // this is false, for example in a frame without lights.
    plan.localShadowOff = !on(in, B::kLocalShadowsOff);
    plan.lightCount = culledLightCount(in);
    // Passes are appended in table order, which is also their enum order, so the list can be
    // carried out from front to back.
    for (const SFramePassRule& rule : framePassRules())
        if (rule.runs(in))
            plan.passes.push_back(rule.pass);
    return plan;
}
