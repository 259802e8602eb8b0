/*
 * Turns the visual flag word, night and the scene's counts into the ordered list of passes a frame
 * runs. planFramePasses first derives the shared switches and the values stored in the plan, then
 * appends each pass whose condition holds. The add calls follow the order of EFramePass, and that
 * order is the order of the frame. sunShadowsOn supplies the sun shadow decision, runs tells
 * whether a pass made the list, and framePassName gives its printable name.
 */
#include "scene3d/FramePassPlan.h"

#include <algorithm>

namespace
{
// Indexed by the value of EFramePass, so a pass inserted in the middle of the enum needs its name
// at the same position. With a name too few, the array would end in a null pointer.
constexpr std::array<const char*, size_t(EFramePass::Count)> kPassNames = {
    "cloud instances", "water simulation", "gather buildings", "gather bridges", "gather tile objects",
    "gather forest tiles", "generate trees", "build grass", "update effects", "update tracks", "trees",
    "imposters and bridges", "buildings", "terrain", "objects", "grass", "light imposters", "stars", "moon",
    "water surface", "depth reduction", "classification", "shadow partitions", "object shadow casters", "particles",
    "effect fields", "light culling", "local shadows", "volumetric clouds", "cloud layers", "volumetric lights",
    "scattering", "sun shadow maps", "lidar depth maps", "lighting", "precipitation", "particle draw",
    "temporal resolve", "depth of field", "bloom", "screen effect", "post-processing", "depth copy", "tracks",
    "symbol volumes", "symbol areas and lines", "symbol graphics", "lidar overlays"};
} // namespace

const char* framePassName(EFramePass pass)
{
    // Count and values beyond it give "?"; a negative value becomes a huge index in the unsigned
    // cast and fails the same test.
    const auto i = size_t(pass);
    return i < kPassNames.size() ? kPassNames[i] : "?";
}

bool sunShadowsOn(quint32 visualFlags, bool night)
{
    return !(visualFlags & FrameModeBits::kSunShadowsOff) && (visualFlags & FrameModeBits::kPresentationMask) != 1 &&
           !night;
}

bool SFramePassPlan::runs(EFramePass pass) const
{
    return std::find(passes.begin(), passes.end(), pass) != passes.end();
}

SFramePassPlan planFramePasses(const SFramePassInputs& in)
{
    using namespace FrameModeBits;
    const quint32 f = in.visualFlags;
    const auto on = [f](quint32 offBit) { return (f & offBit) == 0; };
    const quint32 presentation = f & kPresentationMask;
    // Overlays need all three low bits set: 0x7 turns them on, and 0x10007 turns them off again
    // through bit 16.
    const bool overlays = presentation == 7 && on(kOverlaysOff);
    const bool clouds = on(kCloudsOff);
    const bool effects = on(kEffectsOff);
    const bool objects = on(kObjectsOff);
    const bool water = on(kWaterOff) && in.waterVisible;

    SFramePassPlan plan;
    plan.sunShadows = sunShadowsOn(f, in.night);
    // Leaves night out, unlike sunShadows: at night with no flags set, sunShadows and
    // globalShadowsOff are both false.
    plan.globalShadowsOff = !on(kSunShadowsOff) || presentation == 1;
    plan.localShadowOff = !on(kLocalShadowsOff);
    plan.lightCount = on(kLightsHidden) ? std::max(0, in.lightCount) : 0;

    auto& p = plan.passes;
    const auto add = [&p](bool when, EFramePass pass) {
        if (when)
            p.push_back(pass);
    };

    add(clouds, EFramePass::CloudInstances);

    add(water, EFramePass::WaterSimulation);
    add(on(kBuildingsOff), EFramePass::GatherBuildings);
    add(on(kBridgesOff), EFramePass::GatherBridges);
    add(objects, EFramePass::GatherTileObjects);
    add(on(kForestGatheringOff), EFramePass::GatherForestTiles);
    add(on(kTreeGenerationOff), EFramePass::GenerateTrees);
    add(on(kGrassOff), EFramePass::BuildGrass);
    add(effects, EFramePass::UpdateEffects);
    add(overlays, EFramePass::UpdateTracks);

    add(on(kTreeGenerationOff), EFramePass::Trees);
    add(true, EFramePass::ImpostersAndBridges);
    add(on(kBuildingsOff), EFramePass::Buildings);
    add(on(kTerrainOff) && in.visibleTiles > 0, EFramePass::Terrain);
    add(objects, EFramePass::Objects);
    add(on(kGrassOff), EFramePass::Grass);
    // Tests the scene's own count rather than plan.lightCount: 3 lights with kLightsHidden set
    // give a plan count of 0, yet this pass is listed.
    add(in.lightCount > 0, EFramePass::LightImposters);
    add(true, EFramePass::Stars);
    add(true, EFramePass::Moon);
    add(water, EFramePass::WaterSurface);

    add(true, EFramePass::DepthReduction);
    add(true, EFramePass::Classification);

    add(plan.sunShadows, EFramePass::ShadowPartitions);
    // Not tied to plan.sunShadows, so the casters are listed at night as well.
    add(objects, EFramePass::ObjectShadowCasters);
    add(true, EFramePass::Particles);
    add(in.hasEffectFields, EFramePass::EffectFields);
    add(plan.lightCount > 0, EFramePass::LightCulling);
    add(!plan.localShadowOff, EFramePass::LocalShadows);

    add(clouds && in.cloudLayerCount > 0, EFramePass::VolumetricClouds);
    add(clouds, EFramePass::CloudLayers);
    add(in.lightCount > 0 && on(kVolumetricLightsOff), EFramePass::VolumetricLights);
    add(true, EFramePass::Scattering);

    add(plan.sunShadows, EFramePass::SunShadowMaps);
    // Lidar depth maps follow the overlay switch alone: a sensor keeps scanning when sun shadows are off.
    add(overlays && in.lidarExists, EFramePass::LidarDepthMaps);

    add(true, EFramePass::Lighting);
    add(clouds && in.cloudCount > 0, EFramePass::Precipitation);
    add(true, EFramePass::ParticleDraw);

    add(true, EFramePass::TemporalResolve);
    add(in.depthOfField, EFramePass::DepthOfField);
    add(on(kBloomOff) && presentation != 1, EFramePass::Bloom);
    add(in.screenEffect > 0.0f, EFramePass::ScreenEffect);
    add(true, EFramePass::PostProcessing);
    // Depends on the presentation value alone, so 0x10007 still copies the depth although the
    // overlay passes below are left out.
    add(presentation == 7, EFramePass::DepthCopy);

    add(overlays && in.trackManagerReady, EFramePass::Tracks);
    add(overlays && in.trackManagerReady && in.hasSymbolVolumes, EFramePass::SymbolVolumes);
    add(overlays && in.trackManagerReady, EFramePass::SymbolAreasAndLines);
    add(overlays, EFramePass::SymbolGraphics);
    add(overlays && in.lidarExists, EFramePass::LidarOverlays);
    return plan;
}
