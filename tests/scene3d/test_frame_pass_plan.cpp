// The frame's pass plan: the visual-mode bits, night and the scene's contents switch passes on and off, and the
// passes keep the frame's order.
#include "scene3d/FramePassPlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using P = EFramePass;

namespace
{
// A scene with something of everything, so each switch has a pass to turn off.
SFramePassInputs fullScene(quint32 flags = 0, bool night = false)
{
    SFramePassInputs in;
    in.visualFlags = flags;
    in.night = night;
    in.waterVisible = true;
    in.visibleTiles = 4;
    in.cloudCount = 2;
    in.cloudLayerCount = 1;
    in.lightCount = 3;
    in.hasObjects = true;
    in.hasEffectFields = true;
    in.trackManagerReady = true;
    in.hasSymbolVolumes = true;
    in.lidarExists = true;
    in.depthOfField = true;
    in.screenEffect = 0.5f;
    return in;
}

std::string names(const std::vector<P>& passes)
{
    std::string s;
    for (P p : passes)
        s += std::string(framePassName(p)) + ", ";
    return s;
}
} // namespace

TEST(FramePassPlan, PresentationBits)
{
    const std::vector<P> overlayPasses = {P::UpdateTracks,  P::LidarDepthMaps,     P::Tracks,        P::SymbolVolumes,
                                          P::SymbolAreasAndLines, P::SymbolGraphics, P::LidarOverlays};
    struct Case
    {
        quint32 flags;
        bool sunShadows, bloom, depthCopy, overlays;
    };
    const Case cases[] = {
        {0x0, true, true, false, false},       // all bits clear: shadows and bloom, nothing of the overlays
        {0x1, false, false, false, false},     // bits 0-2 = 1: no sun shadows, no bloom
        {0x7, true, true, true, true},         // 7: depth copy, tracks, lidar and overlays
        {0x10007, true, true, true, false},    // 7 with bit 16: the depth copy only
        {0x3, true, true, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.flags);
        const SFramePassPlan plan = planFramePasses(fullScene(c.flags));
        EXPECT_EQ(plan.sunShadows, c.sunShadows);
        EXPECT_EQ(plan.runs(P::ShadowPartitions), c.sunShadows);
        EXPECT_EQ(plan.runs(P::SunShadowMaps), c.sunShadows);
        EXPECT_EQ(plan.runs(P::Bloom), c.bloom);
        EXPECT_EQ(plan.runs(P::DepthCopy), c.depthCopy);
        for (P p : overlayPasses)
            EXPECT_EQ(plan.runs(p), c.overlays) << framePassName(p);
        // The object shadow pass always runs; it is told when sun shadows are off.
        EXPECT_TRUE(plan.runs(P::ObjectShadowCasters));
        EXPECT_EQ(plan.globalShadowsOff, (c.flags & 7) == 1);
    }
}

TEST(FramePassPlan, SunShadowsNeedBit7ClearPresentationNotOneAndDay)
{
    for (quint32 presentation = 0; presentation < 8; ++presentation)
        for (quint32 bit7 : {0u, 0x80u})
            for (bool night : {false, true})
            {
                const quint32 flags = presentation | bit7;
                const bool expected = bit7 == 0 && presentation != 1 && !night;
                EXPECT_EQ(sunShadowsOn(flags, night), expected) << flags << " " << night;
                EXPECT_EQ(planFramePasses(fullScene(flags, night)).sunShadows, expected);
            }
    // Bit 7 keeps the object shadow pass but tells it so; night alone does not.
    EXPECT_TRUE(planFramePasses(fullScene(0x80)).globalShadowsOff);
    EXPECT_FALSE(planFramePasses(fullScene(0, true)).globalShadowsOff);
}

TEST(FramePassPlan, EachFeatureBitTurnsOffItsPasses)
{
    const SFramePassPlan all = planFramePasses(fullScene());
    struct Case
    {
        quint32 bit;
        std::vector<P> off;
    };
    const Case cases[] = {
        {0x100, {P::LocalShadows}},
        {0x400, {P::CloudInstances, P::VolumetricClouds, P::CloudLayers, P::Precipitation}},
        {0x1000, {P::UpdateEffects}},
        {0x2000, {P::LightCulling}},
        {0x4000, {P::VolumetricLights}},
        {0x8000, {P::GatherTileObjects, P::Objects, P::ObjectShadowCasters}},
        {0x20000, {P::Terrain}},
        {0x100000, {P::WaterSimulation, P::WaterSurface}},
        {0x200000, {P::GatherBuildings, P::Buildings}},
        {0x400000, {P::GatherBridges}},
        {0x800000, {P::GenerateTrees, P::Trees}},
        {0x1000000, {P::GatherForestTiles}},
        {0x2000000, {P::BuildGrass, P::Grass}},
        {0x8000000, {P::Bloom}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.bit);
        const SFramePassPlan plan = planFramePasses(fullScene(c.bit));
        std::vector<P> expected;
        for (P p : all.passes)
            if (std::find(c.off.begin(), c.off.end(), p) == c.off.end())
                expected.push_back(p);
        EXPECT_EQ(names(plan.passes), names(expected));
    }
    // Hidden lights: culling sees no lights, while the imposters and volumetric lights still have them.
    const SFramePassPlan hidden = planFramePasses(fullScene(0x2000));
    EXPECT_EQ(hidden.lightCount, 0);
    EXPECT_EQ(all.lightCount, 3);
    EXPECT_TRUE(hidden.runs(P::LightImposters));
    EXPECT_TRUE(planFramePasses(fullScene(0x100)).localShadowOff);
}

TEST(FramePassPlan, ContentsSwitchPasses)
{
    SFramePassInputs in = fullScene();
    in.cloudCount = 0;
    in.cloudLayerCount = 0;
    in.lightCount = 0;
    in.waterVisible = false;
    in.visibleTiles = 0;
    in.hasEffectFields = false;
    in.depthOfField = false;
    in.screenEffect = 0.0f;
    const SFramePassPlan plan = planFramePasses(in);
    for (P p : {P::Precipitation, P::VolumetricClouds, P::LightImposters, P::LightCulling, P::VolumetricLights,
                P::WaterSimulation, P::WaterSurface, P::Terrain, P::EffectFields, P::DepthOfField, P::ScreenEffect})
        EXPECT_FALSE(plan.runs(p)) << framePassName(p);
    // A cloud list without layers still runs the cloud layer renderer.
    in.cloudCount = 1;
    EXPECT_TRUE(planFramePasses(in).runs(P::CloudLayers));
    EXPECT_TRUE(planFramePasses(in).runs(P::Precipitation));
    EXPECT_FALSE(planFramePasses(in).runs(P::VolumetricClouds));

    // Symbol volumes need the track manager and a volume; lidar needs a sensor.
    SFramePassInputs overlays = fullScene(7);
    overlays.hasSymbolVolumes = false;
    overlays.lidarExists = false;
    const SFramePassPlan o = planFramePasses(overlays);
    EXPECT_TRUE(o.runs(P::Tracks));
    EXPECT_FALSE(o.runs(P::SymbolVolumes));
    EXPECT_FALSE(o.runs(P::LidarDepthMaps));
    EXPECT_FALSE(o.runs(P::LidarOverlays));
    overlays.trackManagerReady = false;
    EXPECT_FALSE(planFramePasses(overlays).runs(P::Tracks));
    EXPECT_TRUE(planFramePasses(overlays).runs(P::SymbolGraphics));
}

TEST(FramePassPlan, LidarScansWithSunShadowsOff)
{
    // Sensors keep scanning at night and with bit 7 set.
    EXPECT_TRUE(planFramePasses(fullScene(0x7 | 0x80)).runs(P::LidarDepthMaps));
    EXPECT_TRUE(planFramePasses(fullScene(0x7, true)).runs(P::LidarDepthMaps));
}

TEST(FramePassPlan, PassesKeepTheFrameOrder)
{
    const SFramePassPlan plan = planFramePasses(fullScene(7));
    ASSERT_EQ(plan.passes.size(), size_t(P::Count)) << names(plan.passes);
    for (size_t i = 0; i < plan.passes.size(); ++i)
        EXPECT_EQ(size_t(plan.passes[i]), i);
    for (size_t i = 0; i < size_t(P::Count); ++i)
        EXPECT_STRNE(framePassName(P(i)), "?");
}
