// The frame's pass plan: the visual-mode bits, night and the scene's contents switch passes on and off, and the
// passes keep the frame's order.
#include "scene3d/core/FramePassPlan.h"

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
    in.preparedObjects = 2;
    in.lightCount = 3;
    in.powerLineNodes = 4;
    in.hasObjects = true;
    in.afterburners = 1;
    in.emitterCount = 5;
    in.furtherTiles = 6;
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
    const std::vector<P> sunPasses = {P::ShadowPartitions, P::TerrainShadows, P::BuildingShadows,
                                      P::ForestShadows,    P::ObjectShadowCasters, P::ShadowResolve};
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
        for (P p : sunPasses)
            EXPECT_EQ(plan.runs(p), c.sunShadows) << framePassName(p);
        // Without sun shadows the cascades are cleared, so that no earlier frame's shadows are looked up.
        EXPECT_EQ(plan.runs(P::ShadowClear), !c.sunShadows);
        EXPECT_EQ(plan.runs(P::Bloom), c.bloom);
        EXPECT_EQ(plan.runs(P::DepthCopy), c.depthCopy);
        for (P p : overlayPasses)
            EXPECT_EQ(plan.runs(p), c.overlays) << framePassName(p);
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
    // Bit 7 tells the object passes that sun shadows are off; night alone does not.
    EXPECT_TRUE(planFramePasses(fullScene(0x80)).globalShadowsOff);
    EXPECT_FALSE(planFramePasses(fullScene(0, true)).globalShadowsOff);
    // The local shadows of spot lights do not need the sun.
    EXPECT_TRUE(planFramePasses(fullScene(0x80, true)).runs(P::LocalShadows));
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
        {0x1000, {P::SmokeAndParticles, P::ParticleFields}},
        {0x2000, {P::LightImposters, P::LightCulling, P::VolumetricLights}},
        {0x4000, {P::VolumetricLights}},
        // Objects off: no records, draws, shadows or effects of objects; they are still prepared (labels mode).
        {0x8000,
         {P::GatherObjects, P::Objects, P::ObjectEffects, P::PowerLines, P::LightImposters, P::ObjectShadowCasters,
          P::LightCulling, P::SmokeAndParticles, P::ParticleFields, P::LocalShadows, P::VolumetricLights,
          P::Afterburners}},
        {0x20000, {P::Terrain, P::TerrainShadows}},
        {0x100000, {P::WaterSimulation, P::WaterSurface}},
        {0x200000, {P::GatherBuildings, P::Buildings, P::BuildingShadows}},
        {0x400000, {P::GatherBridges, P::Bridges}},
        {0x800000, {P::GenerateTrees, P::Trees}},
        {0x1000000, {P::GatherForestTiles, P::ForestImposters, P::ForestShadows}},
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
    // Hidden lights: the culling and lighting see no lights.
    const SFramePassPlan hidden = planFramePasses(fullScene(0x2000));
    EXPECT_EQ(hidden.lightCount, 0);
    EXPECT_EQ(all.lightCount, 3);
    EXPECT_EQ(planFramePasses(fullScene(0x8000)).lightCount, 0);
    EXPECT_TRUE(planFramePasses(fullScene(0x100)).localShadowOff);
    // Object preparation runs in every mode.
    for (quint32 bit = 1; bit != 0; bit <<= 1)
        EXPECT_TRUE(planFramePasses(fullScene(bit)).runs(P::ObjectPreparation)) << bit;
}

TEST(FramePassPlan, ContentsSwitchPasses)
{
    SFramePassInputs in = fullScene();
    in.cloudCount = 0;
    in.cloudLayerCount = 0;
    in.lightCount = 0;
    in.waterVisible = false;
    in.visibleTiles = 0;
    in.furtherTiles = 0;
    in.emitterCount = 0;
    in.preparedObjects = 0;
    in.hasObjects = false;
    in.powerLineNodes = 0;
    in.afterburners = 0;
    in.depthOfField = false;
    in.screenEffect = 0.0f;
    const SFramePassPlan plan = planFramePasses(in);
    for (P p : {P::Precipitation, P::CloudLayers, P::VolumetricClouds, P::LightImposters, P::LightCulling,
                P::VolumetricLights, P::LocalShadows, P::WaterSimulation, P::WaterSurface, P::Terrain,
                P::TerrainShadows, P::ParticleFields, P::Objects, P::ObjectEffects, P::PowerLines,
                P::ObjectShadowCasters,
                P::Afterburners, P::DepthOfField, P::ScreenEffect})
        EXPECT_FALSE(plan.runs(p)) << framePassName(p);
    // The tiles' power lines are drawn without any host object, and not with the objects hidden.
    in.powerLineNodes = 2;
    EXPECT_TRUE(planFramePasses(in).runs(P::PowerLines));
    EXPECT_FALSE(planFramePasses(in).runs(P::ObjectEffects));
    in.visualFlags = FrameModeBits::kObjectsOff;
    EXPECT_FALSE(planFramePasses(in).runs(P::PowerLines));
    in.visualFlags = 0;
    in.powerLineNodes = 0;
    // Further tiles alone still cast terrain shadows.
    in.furtherTiles = 3;
    EXPECT_TRUE(planFramePasses(in).runs(P::TerrainShadows));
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
    // With everything on, every pass runs but the clearing of the cascades in place of the sun shadows.
    const SFramePassPlan plan = planFramePasses(fullScene(7));
    ASSERT_EQ(plan.passes.size(), size_t(P::Count) - 1) << names(plan.passes);
    EXPECT_FALSE(plan.runs(P::ShadowClear));
    for (size_t i = 1; i < plan.passes.size(); ++i)
        EXPECT_LT(size_t(plan.passes[i - 1]), size_t(plan.passes[i]));
    for (size_t i = 0; i < size_t(P::Count); ++i) {
        EXPECT_STRNE(framePassName(P(i)), "?");
        EXPECT_EQ(size_t(framePassRules()[i].pass), i);
    }
    for (size_t i = 0; i < size_t(EFrameInput::Count); ++i)
        EXPECT_STRNE(frameInputName(EFrameInput(i)), "?");
}

// Each input a pass reads is filled before it: by the frame up front, or by a pass earlier in the frame; and no
// input is filled by two passes.
TEST(FramePassPlan, EveryInputIsFilledBeforeItIsRead)
{
    const quint64 upFront = frameInputBit(EFrameInput::VisualMode) | frameInputBit(EFrameInput::CloudList)
                            | frameInputBit(EFrameInput::SpecialCloud) | frameInputBit(EFrameInput::ScreenValue)
                            | frameInputBit(EFrameInput::DepthOfField) | frameInputBit(EFrameInput::TrackManager)
                            | frameInputBit(EFrameInput::SymbolVolumes) | frameInputBit(EFrameInput::Lidar);
    quint64 filled = upFront;
    for (const SFramePassRule& rule : framePassRules()) {
        EXPECT_EQ(rule.reads & ~filled, 0u) << framePassName(rule.pass);
        EXPECT_EQ(rule.fills & filled, 0u) << framePassName(rule.pass);
        filled |= rule.fills;
    }
    EXPECT_EQ(filled, frameInputBit(EFrameInput::Count) - 1);
}
