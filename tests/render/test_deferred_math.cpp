// Fixed layouts and formulas of the deferred pipeline, on the CPU: render sizes, pixel records and their regions,
// tile light records, the resolve filter, cascade splits, the ordered float encoding and the tone curves.

#include "render/deferred/CDeferredRenderer.h"
#include "render/deferred/DeferredMath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

using namespace deferred;

TEST(DeferredSizes, RoundedToTilesAndCapped)
{
    struct Case
    {
        QSize viewport, rounded, render, half, tiles;
    };
    const Case cases[] = {
        {{1000, 700}, {1024, 704}, {1024, 704}, {512, 352}, {32, 22}},
        {{2560, 1440}, {2560, 1440}, {1920, 1056}, {960, 528}, {60, 33}},
        {{2000, 1100}, {2016, 1120}, {1920, 1056}, {960, 528}, {60, 33}},
        {{1920, 1080}, {1920, 1088}, {1920, 1056}, {960, 528}, {60, 33}}, // 1080 is not a multiple of 32
        {{64, 64}, {64, 64}, {64, 64}, {32, 32}, {2, 2}},
        {{65, 1}, {96, 32}, {96, 32}, {48, 16}, {3, 1}},
        {{0, 0}, {32, 32}, {32, 32}, {16, 16}, {1, 1}}, // a minimised window still gets valid targets
        {{-5, 40}, {32, 64}, {32, 64}, {16, 32}, {1, 2}},
    };
    for (const Case& c : cases) {
        const SRenderSizes s = renderSizesFor(c.viewport);
        EXPECT_EQ(s.rounded, c.rounded) << c.viewport.width() << "x" << c.viewport.height();
        EXPECT_EQ(s.render, c.render) << c.viewport.width() << "x" << c.viewport.height();
        EXPECT_EQ(s.half, c.half) << c.viewport.width() << "x" << c.viewport.height();
        EXPECT_EQ(s.tiles, c.tiles) << c.viewport.width() << "x" << c.viewport.height();
    }
    // A lowered limit is a parameter; it is kept to whole tiles.
    EXPECT_EQ(renderSizesFor({400, 300}, {320, 250}).render, QSize(320, 224));
}

TEST(DeferredPixelRecords, BitLayoutAndRegions)
{
    // bits 0-3 mask, 4-17 x, 18-31 y, written out by hand
    EXPECT_EQ(packPixelRecord(0xA, 0x123, 0x2AB), 0x0AAC123Au);
    EXPECT_EQ(packPixelRecord(0xF, 16383, 16383), 0xFFFFFFFFu);
    EXPECT_EQ(packPixelRecord(0x1, 0, 0), 0x00000001u);
    EXPECT_EQ(packPixelRecord(0x0, 1, 0), 0x00000010u);
    EXPECT_EQ(packPixelRecord(0x0, 0, 1), 0x00040000u);
    EXPECT_EQ(packPixelRecord(0x1F, 0, 0), 0x0000000Fu); // a mask never spills into x
    const uint32_t r = packPixelRecord(0x6, 1919, 1055);
    EXPECT_EQ(pixelRecordMask(r), 0x6u);
    EXPECT_EQ(pixelRecordX(r), 1919u);
    EXPECT_EQ(pixelRecordY(r), 1055u);

    const uint32_t n = 64 * 64;
    EXPECT_EQ(pixelRecordIndex(ObjectPixels, 0, n), 0u);
    EXPECT_EQ(pixelRecordIndex(ObjectPixels, 7, n), 7u);
    EXPECT_EQ(pixelRecordIndex(WaterObjectPixels, 0, n), 4 * n - 1);
    EXPECT_EQ(pixelRecordIndex(WaterObjectPixels, 7, n), 4 * n - 8);
    EXPECT_EQ(pixelRecordIndex(SkyPixels, 0, n), 4 * n);
    EXPECT_EQ(pixelRecordIndex(WaterSkyPixels, 0, n), 5 * n - 1);
    EXPECT_EQ(pixelRecordIndex(WaterSkyPixels, n - 1, n), 4 * n); // a full water-sky frame meets the sky region

    EXPECT_EQ(indirectDispatchOffset(ObjectPixels), 0);
    EXPECT_EQ(indirectDispatchOffset(WaterObjectPixels), 12);
    EXPECT_EQ(indirectDispatchOffset(SkyPixels), 24);
    EXPECT_EQ(indirectDispatchOffset(WaterSkyPixels), 36);
    EXPECT_EQ(pixelClassGroups(0), 0u);
    EXPECT_EQ(pixelClassGroups(1), 1u);
    EXPECT_EQ(pixelClassGroups(128), 1u);
    EXPECT_EQ(pixelClassGroups(129), 2u);
}

TEST(DeferredLightTiles, AllKeptLightsStayAddressable)
{
    // 1024 kept lights: a 9-bit count would read 0 here
    const uint32_t lastOffset = 1979u * 1024u; // the last tile of a full 1920 x 1056 frame
    const uint32_t rec = packLightTileRecord(lastOffset, 1024);
    EXPECT_EQ(lightTileCount(rec), 1024u);
    EXPECT_EQ(lightTileOffset(rec), lastOffset);
    EXPECT_EQ(packLightTileRecord(3, 511), (3u << 11) | 511u);
    EXPECT_EQ(lightsPerTileFor(1980), 1024);
    EXPECT_EQ(lightsPerTileFor(2048), 1024);
    EXPECT_EQ(lightsPerTileFor(4096), 512); // a raised size limit keeps offsets in their bits
    EXPECT_EQ(lightsPerTileFor(0), 1024);
}

TEST(DeferredResolve, FilterKeepsAll36PairsCentred)
{
    EXPECT_FLOAT_EQ(cubicBSpline(0.0f), 4.0f / 6.0f);
    EXPECT_FLOAT_EQ(cubicBSpline(1.0f), 1.0f / 6.0f);
    EXPECT_FLOAT_EQ(cubicBSpline(-1.0f), 1.0f / 6.0f);
    EXPECT_FLOAT_EQ(cubicBSpline(2.0f), 0.0f);
    EXPECT_FLOAT_EQ(cubicBSpline(2.5f), 0.0f); // the bare cubic (2 - x)^3 / 6 turns negative here

    const std::vector<QPointF> positions = {{0.375, 0.125}, {0.875, 0.375}, {0.125, 0.625}, {0.625, 0.875}};
    const std::vector<SResolveTap> taps = resolveFilterTaps(positions);
    ASSERT_EQ(taps.size(), 36u);
    double sum = 0.0, cx = 0.0, cy = 0.0;
    for (const SResolveTap& t : taps) {
        sum += t.weight;
        cx += t.weight * (t.dx + positions[t.sample].x() - 0.5);
        cy += t.weight * (t.dy + positions[t.sample].y() - 0.5);
        if (t.dx == 0 && t.dy == 0) {
            EXPECT_NEAR(t.weight, 0.376022, 1e-6);
        }
    }
    EXPECT_NEAR(sum, 4.905308, 1e-5);
    // The filter is centred on the pixel; the first 32 pairs alone would pull it towards (-1, -1).
    EXPECT_NEAR(cx / sum, 0.0, 1e-6);
    EXPECT_NEAR(cy / sum, 0.0, 1e-6);
    EXPECT_EQ(taps.front().dx, -1);
    EXPECT_EQ(taps.front().dy, -1);
    EXPECT_EQ(taps.front().sample, 0);
    EXPECT_NEAR(taps.front().weight, (1.0 / 6.0) * std::pow(2.0 - 1.375 / 1.125, 3) / 6.0, 1e-6);
    EXPECT_EQ(taps.back().dx, 1);
    EXPECT_EQ(taps.back().dy, 1);
    EXPECT_EQ(taps.back().sample, 3);
}

TEST(DeferredShadows, CascadeCountAndBounds)
{
    struct Case
    {
        float nearZ, farZ;
        int count;
        std::vector<float> bounds;
    };
    const Case cases[] = {
        {1.0f, 1024.0f, 4, {10.0f, 31.81083f, 101.1929f, 321.903f, 1024.0f}}, // near raised to 10 m
        {1.0f, 4.0f, 2, {1.0f, 2.0f, 4.0f}},
        {1.0f, 1.2f, 1, {1.0f, 1.2f}},                                             // lg 0 still gives one cascade
        {1.0f, 16.0f, 4, {1.0f, 2.0f, 4.0f, 8.0f, 16.0f}},                         // lg 4: no limits
        {100.0f, 102400.0f, 4, {100.0f, 447.2136f, 2000.0f, 8944.272f, 40000.0f}}, // far limited to 400 near
        {0.0f, 0.0f, 0, {}},                                                       // nothing on screen
    };
    for (const Case& c : cases) {
        const SCascadeSplits s = cascadeSplits(c.nearZ, c.farZ, 10.0f);
        ASSERT_EQ(s.count, c.count) << c.nearZ << ".." << c.farZ;
        for (size_t i = 0; i < c.bounds.size(); ++i)
            EXPECT_NEAR(s.bounds[i], c.bounds[i], c.bounds[i] * 1e-5) << c.nearZ << ".." << c.farZ << " bound " << i;
    }
}

// The cascades follow the window's pixel count on the low memory tier (a software renderer keeps every texture in
// process memory); the high tier and a size not known yet keep the product's 1536.
TEST(DeferredShadows, CascadeSizeFollowsTheViewOnTheLowMemoryTier)
{
    struct Case
    {
        int width, height;
        bool highTier;
        int size;
    };
    const Case cases[] = {
        {640, 400, false, 512},    {320, 256, false, 512},    {1000, 600, false, 896},  {1280, 720, false, 1024},
        {1280, 1024, false, 1152}, {1920, 1056, false, 1536}, {3840, 2160, false, 1536}, {640, 400, true, 1536},
        {0, 0, false, 1536},       {1, 1000000, false, 1024},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shadowMapSizeForView(c.width, c.height, c.highTier), c.size)
            << c.width << "x" << c.height << (c.highTier ? " high" : " low");

    // Storage of the four cascades: 32-bit depth with the G-buffer's samples, RGBA32F moments with their mip chain
    // (levels as CShadowCascades makes them).
    const auto cascadeBytes = [](int side) {
        const int levels = std::min(4, int(std::floor(std::log2(side))) + 1);
        double moments = 0.0;
        for (int l = 0; l < levels; ++l)
            moments += std::pow(double(side >> l), 2.0) * 16.0;
        return kMaxShadowCascades * (double(side) * side * 4.0 * kGBufferSamples + moments);
    };
    const double mib = 1024.0 * 1024.0;
    EXPECT_GT(cascadeBytes(kDefaultShadowMapSize) / mib, 330.0); // what a 640 x 400 view took before
    EXPECT_LT(cascadeBytes(shadowMapSizeForView(640, 400, false)) / mib, 40.0);
}

TEST(DeferredShadows, OrderedIntegersFollowFloatOrder)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float values[] = {-inf, -3.0e38f, -1.0f, -0.5f, -1e-30f, 0.0f, 1e-30f, 0.5f, 1.0f, 3.0e38f, inf};
    for (size_t i = 0; i + 1 < std::size(values); ++i)
        EXPECT_LT(orderedIntFromFloat(values[i]), orderedIntFromFloat(values[i + 1])) << values[i];
    for (float v : values)
        EXPECT_EQ(floatFromOrderedInt(orderedIntFromFloat(v)), v);
    EXPECT_EQ(orderedIntFromFloat(1.0f), 0x3F800000);
    EXPECT_EQ(orderedIntFromFloat(-1.0f), -0x3F800000); // 2^31 minus 0xBF800000
    EXPECT_EQ(orderedIntFromFloat(-0.0f), 0);

    const QPointF far = evsmWarp(1.0f);
    EXPECT_NEAR(far.x(), std::exp(42.0), std::exp(42.0) * 1e-6);
    EXPECT_NEAR(far.y(), -std::exp(-42.0), 1e-24);
}

TEST(DeferredToneCurves, TableOfCurves)
{
    // Reference values of each curve at three exposures, worked out apart from the code.
    struct Case
    {
        int algorithm;
        float in;
        float out;
    };
    const Case cases[] = {
        {ToneLinear, 0.18f, 0.18f},         {ToneLinear, 4.0f, 4.0f},           {ToneExponential, 0.18f, 0.164730f},
        {ToneExponential, 1.0f, 0.632121f}, {ToneExponential, 4.0f, 0.981684f}, {ToneHejlDawson, 0.18f, 0.225400f},
        {ToneHejlDawson, 1.0f, 0.683542f},  {ToneHejlDawson, 4.0f, 0.901862f},  {ToneAcesFilm, 0.18f, 0.140120f},
        {ToneAcesFilm, 1.0f, 0.673290f},    {ToneAcesFilm, 4.0f, 0.934211f},    {ToneReinhard, 0.18f, 0.152542f},
        {ToneReinhard, 1.0f, 0.5f},         {ToneReinhard, 4.0f, 0.8f},         {ToneUncharted2, 0.18f, 0.128338f},
        {ToneUncharted2, 1.0f, 0.492919f},  {ToneUncharted2, 4.0f, 0.918030f},  {ToneAcesFitted, 0.18f, 0.105591f},
        {ToneAcesFitted, 1.0f, 0.619115f},  {ToneAcesFitted, 4.0f, 0.909014f},
    };
    for (const Case& c : cases) {
        const QVector3D out = toneMap(c.algorithm, QVector3D(c.in, c.in, c.in));
        EXPECT_NEAR(out.x(), c.out, 2e-5) << "curve " << c.algorithm << " at " << c.in;
        EXPECT_NEAR(out.y(), c.out, 2e-5) << "curve " << c.algorithm << " at " << c.in;
    }
    // Exponential on luminance keeps the hue: a saturated red scales as a whole.
    const QVector3D red(2.0f, 0.5f, 0.0f);
    const float l = luminance(red);
    const QVector3D out = toneMap(ToneLuminanceExponential, red);
    EXPECT_NEAR(out.x(), 2.0f * (1.0f - std::exp(-l)) / l, 1e-6);
    EXPECT_NEAR(out.x() / out.y(), 4.0f, 1e-5);
    EXPECT_EQ(toneMap(ToneLuminanceExponential, QVector3D()), QVector3D());

    EXPECT_TRUE(isToneMap(0));
    EXPECT_TRUE(isToneMap(6));
    EXPECT_FALSE(isToneMap(7));
    EXPECT_TRUE(isToneMap(8));
    EXPECT_FALSE(isToneMap(9));
    EXPECT_FALSE(isToneMap(-1));
}

TEST(DeferredPasses, EveryPassHasItsOwnName)
{
    std::set<std::string> names;
    for (int p = 0; p < CDeferredRenderer::PassCount; ++p) {
        const char* name = CDeferredRenderer::passName(static_cast<CDeferredRenderer::EPass>(p));
        ASSERT_NE(name, nullptr) << "pass " << p;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), size_t(CDeferredRenderer::PassCount));
    EXPECT_STREQ(CDeferredRenderer::passName(CDeferredRenderer::PassParticleFieldCulling), "particle-field culling");
    EXPECT_STREQ(CDeferredRenderer::passName(CDeferredRenderer::PassPostProcess), "post-process");
}
