// The rules of the surface content passes on the CPU: building-map sizes, border ramps, lane layouts and dashes,
// material flags, forest density and mosaic orders, colour differences, block compression and the normal resolve.
#include "terrain/maps/BlockCompression.h"
#include "terrain/maps/SurfaceColour.h"
#include "terrain/maps/SurfaceContent.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace surfacemap;

// The size grows by 192 a level from 576 at level 12 to 960 at level 10. Another such step would
// give 1152, but 1024 is expected at level 9 and still at level 4.
TEST(SurfaceContent, BuildingMapSizeFollowsTheLevel)
{
    const int cases[][2] = {{12, 576}, {11, 768}, {10, 960}, {9, 1024}, {4, 1024}};
    for (const auto& c : cases)
        EXPECT_EQ(buildingMapSize(c[0]), c[1]) << c[0];
    // The circumference of a sphere of radius 6371000 m over 2^14: a quarter circle halved 12
    // times.
    EXPECT_NEAR(tileMetres(12), 2443.2479, 1e-4);
}

// The coverage expected is 0.5 plus or minus distance / (2 r), clamped to 0..1: at r / 2 it is
// 0.25 outside and 0.75 inside. Both sides give 0.5 on the line, so the ramp has no step there.
TEST(SurfaceContent, BordersRampAcrossTheLineAndThinLinesKeepHalfAPixel)
{
    const float r = 0.02f;
    const struct
    {
        float distance;
        bool inside;
        float coverage;
    } cases[] = {{r, false, 0.0f},      {2 * r, false, 0.0f}, {0.0f, false, 0.5f}, {0.0f, true, 0.5f},
                 {r / 2, false, 0.25f}, {r / 2, true, 0.75f}, {r, true, 1.0f},     {3 * r, true, 1.0f}};
    for (const auto& c : cases)
        EXPECT_NEAR(borderCoverage(c.distance, r, c.inside), c.coverage, 1e-6f) << c.distance << " " << c.inside;
    // Half a pixel of a 256 map is about 0.00195: a radius of 0.0001 is raised to it, while 0.01
    // is already wider and stays.
    EXPECT_FLOAT_EQ(wideLineRadius(0.0001f, 256.0f), 0.5f / 256.0f);
    EXPECT_FLOAT_EQ(wideLineRadius(0.01f, 256.0f), 0.01f);
    EXPECT_FLOAT_EQ(wideLineFalloff(0.0f, r), 1.0f);
    EXPECT_FLOAT_EQ(wideLineFalloff(r, r), 0.0f);
}

TEST(SurfaceContent, LaneLayoutsPlaceCentreEdgeAndSeparatorLines)
{
    // The bytes are fractions of the road width given to unpackLaneData: 102 / 255 of 10 m is a
    // lane of 4 m, and 255 / 255 covers all 10 m.
    const SLaneData lanes = unpackLaneData(packLaneData(2, 102, 0, 255), 10.0f);
    EXPECT_EQ(lanes.numLanes, 2);
    EXPECT_FLOAT_EQ(lanes.laneWidth, 4.0f);
    EXPECT_FLOAT_EQ(lanes.coveredWidth, 10.0f);
    EXPECT_FLOAT_EQ(lanes.interLaneWidth, 0.0f);

    using V = std::vector<SLaneStripe>;
    // Sets the lane count, lane width and middle strip directly, without the rounding of the
    // packed bytes; coveredWidth keeps its default.
    const auto layout = [](int n, float lane, float strip) {
        SLaneData d;
        d.numLanes = n;
        d.laneWidth = lane;
        d.interLaneWidth = strip;
        return laneStripes(d);
    };
    // The vectors compare element by element, so the order is part of the rule too: the centre
    // line if there is one, the edges, then the separators in pairs from the middle outwards.
    EXPECT_EQ(layout(1, 4, 0), V{});
    EXPECT_EQ(layout(2, 4, 0), (V{{0, DashedStripe}, {-4, SolidStripe}, {4, SolidStripe}}));
    // Three lanes give the stripes of two: the edges stay one lane width from the centre, at 4 and
    // not at 6.
    EXPECT_EQ(layout(3, 4, 0), (V{{0, DashedStripe}, {-4, SolidStripe}, {4, SolidStripe}}));
    // Two lanes a side put the edges at 2 x 3.5 = 7 and a separator at 3.5, and the centre line
    // turns from dashed to double.
    EXPECT_EQ(layout(4, 3.5f, 0),
              (V{{0, DoubleStripe}, {-7, SolidStripe}, {7, SolidStripe}, {-3.5f, DashedStripe}, {3.5f, DashedStripe}}));
    // Six lanes around a 4 m strip: no centre line, the strip's own edges one metre out, two separators a side.
    EXPECT_EQ(layout(6, 3, 4), (V{{-11, SolidStripe},
                                  {11, SolidStripe},
                                  {-3, SolidStripe},
                                  {3, SolidStripe},
                                  {-6, DashedStripe},
                                  {6, DashedStripe},
                                  {-9, DashedStripe},
                                  {9, DashedStripe}}));
}

TEST(SurfaceContent, ADashOfThreeAndSixShowsOnTheFirstThreeOfEveryNineMetres)
{
    // The pattern repeats every 3 + 6 = 9 m. 900.5 is 0.5 into its period and shows, 905 is 5 into
    // it and does not; these two check that the phase holds far along a line.
    const struct
    {
        float along;
        bool visible;
    } cases[] = {{0.0f, true}, {1.5f, true},  {2.99f, true},  {3.01f, false}, {8.99f, false},
                 {9.0f, true}, {11.9f, true}, {12.1f, false}, {900.5f, true}, {905.0f, false}};
    for (const auto& c : cases)
        EXPECT_EQ(dashVisible(c.along, 3.0f, 6.0f), c.visible) << c.along;
}

TEST(SurfaceContent, WiderRoadsLieAboveNarrowerOnes)
{
    // A greater value lies above. Width raises it from 0.5 at width 0, and at equal width a
    // smaller second argument lowers it.
    EXPECT_GT(roadDepth(1, 1, 12), roadDepth(1, 1, 6));
    EXPECT_FLOAT_EQ(roadDepth(1, 1, 0), 0.5f);
    EXPECT_LT(roadDepth(1, 0, 10), roadDepth(1, 1, 10));
}

TEST(SurfaceContent, MaterialFlagsCombineInPassOrder)
{
    // 18 is the field's 16 and the forest's 2. The field's index 3 replaces the 9 set for the
    // region, and a null mask holds nothing back.
    SMaterialTexel t;
    applyRegionField(t, 9);
    applyField(t, 3, nullptr);
    applyForest(t, 5, nullptr, false);
    EXPECT_EQ(t.flags, 18);
    EXPECT_EQ(t.forestIndex, 5);
    EXPECT_EQ(t.fieldIndex, 3);
    // A road coverage of 0.6 replaces the flags rather than adding to them: field and forest go
    // and only the road's 4 is left.
    applyRoad(t, SMaskTexel{0.0f, 0.0f, 0.6f});
    EXPECT_EQ(t.flags, 4);

    // Water wins over all that follows: at a water coverage of 0.8 neither forest nor field is
    // added, and even a full road leaves the flags as they are.
    SMaterialTexel lake;
    applyWater(lake, 7);
    const SMaskTexel water{0.8f, 0.0f, 0.0f};
    applyForest(lake, 5, &water, false);
    applyField(lake, 2, &water);
    applyRoad(lake, SMaskTexel{0.8f, 0.0f, 1.0f});
    EXPECT_EQ(lake.flags, WaterFlag);
    EXPECT_EQ(lake.waterIndex, 7);
    // The last argument alone keeps a forest off, here without any mask.
    SMaterialTexel roof;
    applyForest(roof, 5, nullptr, true);
    EXPECT_EQ(roof.flags, 0);
    SMaterialTexel verge;
    const SMaskTexel nearRoad{0.0f, 0.0f, 0.1f};
    applyField(verge, 2, &nearRoad); // a field keeps further off roads than a forest
    applyForest(verge, 4, &nearRoad, false);
    EXPECT_EQ(verge.flags, ForestFlag);
}

TEST(SurfaceContent, ForestDensityAndTheTwoMosaicOrders)
{
    // The mask is a percentage: 50 gives 0.5, and bytes above 100 count as 100.
    const struct
    {
        quint8 mask;
        float density;
    } cases[] = {{0, 0.0f}, {50, 0.5f}, {100, 1.0f}, {101, 1.0f}, {255, 1.0f}};
    for (const auto& c : cases)
        EXPECT_NEAR(forestDensity(c.mask), c.density, 1e-6f) << int(c.mask);
    // Each table must be the inverse of the other. Checking both directions also proves that each
    // holds every number from 0 to 15 once, so a change to one needs the matching change to the
    // other.
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(kForestMapOrder[size_t(kForestAtlasOrder[size_t(k)])], k);
        EXPECT_EQ(kForestAtlasOrder[size_t(kForestMapOrder[size_t(k)])], k);
    }
}

TEST(SurfaceColour, Ciede2000MatchesThePublishedPairs)
{
    // The pairs include hard cases: a neutral colour, which has no hue, and two hues almost 180
    // degrees apart, where tiny b values decide which way the hue difference is taken.
    const struct
    {
        Vec3 a, b;
        double dE;
    } cases[] = {
        {{50, 2.6772, -79.7751}, {50, 0, -82.7485}, 2.0425},
        {{50, 0, 0}, {50, -1, 2}, 2.3669},
        {{50, 2.5, 0}, {50, 0, -2.5}, 4.3065},
        {{50, 2.49, -0.001}, {50, -2.49, 0.0009}, 7.1792},
        {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
    };
    for (const auto& c : cases) {
        // The published differences have four decimals, so half a unit of the last one is allowed.
        // The swapped call must agree because CIEDE2000 is symmetric.
        EXPECT_NEAR(ciede2000(c.a, c.b), c.dE, 5e-5) << c.a[0] << " " << c.a[1] << " " << c.a[2];
        EXPECT_NEAR(ciede2000(c.b, c.a), c.dE, 5e-5);
    }
    EXPECT_EQ(ciede2000({40, 10, 10}, {40, 10, 10}), 0.0);
}

TEST(SurfaceColour, LabAndThePaletteWeights)
{
    const Vec3 white = linearRgbToLab({1, 1, 1});
    EXPECT_NEAR(white[0], 100.0, 1e-3);
    EXPECT_NEAR(white[1], 0.0, 1e-2);
    EXPECT_NEAR(white[2], 0.0, 1e-2);
    const Vec3 red = linearRgbToLab({1, 0, 0});
    EXPECT_NEAR(red[0], 53.24, 0.01);
    EXPECT_NEAR(red[1], 80.09, 0.02);
    EXPECT_NEAR(red[2], 67.20, 0.02);
    // Between two neutral colours only lightness counts: 50 - 40 = 10.
    EXPECT_NEAR(cie94({50, 0, 0}, {40, 0, 0}), 10.0, 1e-9);
    // A hue step weighs less where the reference is saturated.
    EXPECT_LT(cie94({50, 60, 0}, {50, 60, 5}), cie94({50, 5, 0}, {50, 5, 5}));

    // The palette is stored as sRGB bytes, while paletteWeights takes linear colour.
    const auto palette = [](int i) {
        const auto& p = kSplattingPalette[size_t(i)];
        return Vec3{srgbToLinear(p[0] / 255.0), srgbToLinear(p[1] / 255.0), srgbToLinear(p[2] / 255.0)};
    };
    // Each palette colour must give its own type the largest weight. The loop leaves out snow,
    // whose weight is 0 for every colour tried here and so could not be the largest.
    for (int type = SoilGround; type < PaletteSize; ++type) {
        const auto w = paletteWeights(palette(type));
        double sum = 0;
        for (double v : w)
            sum += v;
        EXPECT_NEAR(sum, 1.0, 1e-12);
        EXPECT_EQ(w[SnowGround], 0.0);
        EXPECT_EQ(std::max_element(w.begin(), w.end()) - w.begin(), type);
    }
    EXPECT_NEAR(layerWeight({0.2, 0.3, 0.1}, {0.2, 0.3, 0.1}), 1.0, 1e-12);
    EXPECT_LT(layerWeight({0.9, 0.1, 0.1}, {0.2, 0.3, 0.1}), layerWeight({0.25, 0.3, 0.1}, {0.2, 0.3, 0.1}));
    // Equal heights and shares blend halfway. A first height of 1.0 against 0.0 is a gap well
    // beyond the depth of 0.2, so the second layer gets exactly nothing.
    EXPECT_NEAR(blendWithDepth(0.5, 0.5, 0.5, 0.5, 0.2), 0.5, 1e-12);
    EXPECT_EQ(blendWithDepth(1.0, 0.5, 0.0, 0.5, 0.2), 0.0);
}

namespace
{
// Texels count row by row: index i is column i % 4 and row i / 4.
std::array<Texel3, 16> blockOf(const std::function<Texel3(int)>& f)
{
    std::array<Texel3, 16> b{};
    for (int i = 0; i < 16; ++i)
        b[size_t(i)] = f(i);
    return b;
}
} // namespace

// The splatting draws a tile with its program without the material library only where every material it may
// sample is constant: no albedo, roughness, normal, height or opacity map and no extra layer (none count after the
// table's last slot); other flags (face normals, emission maps) do not matter. Its slots are the regions' five ground
// materials, the water bottoms and material 0, inside the table, once each.
TEST(SurfaceContent, ConstantGroundMaterialsAndTheSlotsTheSplattingReads)
{
    // Flags 4, 8, 16, 64 and 512 each rule a material out by themselves, 1, 2 and 32 do not. Slot
    // 511 is the last, so its extra layer does not count; slot 509 still has 510 and 511 after it.
    // A negative layer count is taken as none.
    const struct
    {
        quint32 flags;
        qint32 extraLayers;
        int slot;
        bool constant;
    } materials[] = {{0u, 0, 5, true},          {1u | 2u | 32u, 0, 5, true}, {512u, 0, 5, false},
                     {4u, 0, 5, false},         {8u, 0, 5, false},           {64u, 0, 5, false},
                     {16u, 0, 5, false},        {0u, 1, 5, false},           {0u, 1, 511, true},
                     {0u, 3, 509, false},       {0u, -2, 5, true}};
    for (const auto& m : materials)
        EXPECT_EQ(constantGroundMaterial(m.flags, m.extraLayers, m.slot), m.constant)
            << m.flags << " " << m.extraLayers << " " << m.slot;

    EXPECT_EQ(splattingMaterialSlots({}, {}), std::vector<int>{0});
    // -1 and -5 are dropped, as are 512, 600 and 1000, which lie past the last slot 511. The
    // repeated 3 and 7 stay once, 0 is added, and the result is in ascending order.
    EXPECT_EQ(splattingMaterialSlots({{-1, 3, 512, 7, 3}, {2, 2, 600, -5, 511}}, {9, -1, 1000, 7}),
              (std::vector<int>{0, 2, 3, 7, 9, 511}));
}

TEST(BlockCompression, DecodersReadTheBlockLayouts)
{
    // BC3: alpha 200 and 100 with texel 0 at index 1 (min) and texel 15 at index 7; colour ends pure red and pure
    // blue (565), texel 0 at colour index 1, texel 15 at index 2.
    const quint64 alphaBits = 1ull | (7ull << 45);
    // Alpha indices take 3 bits each from texel 0 upwards, so texel 15 starts at bit 45. The low
    // 16 of the 48 bits share the first word with the two ends, the other 32 fill the second.
    // Colour indices take 2 bits, which puts texel 15 at bit 30.
    const Block bc3 = {200u | (100u << 8) | quint32((alphaBits & 0xFFFF) << 16), quint32(alphaBits >> 16),
                       0xF800u | (0x001Fu << 16), 1u | (2u << 30)};
    const auto t = decodeBc3(bc3);
    EXPECT_FLOAT_EQ(t[0][3], 100.0f / 255.0f);
    EXPECT_FLOAT_EQ(t[1][3], 200.0f / 255.0f);
    // With the first end greater than the second there are eight values, and index 7 is one
    // seventh of 200 and six sevenths of 100, about 114.3.
    EXPECT_FLOAT_EQ(t[15][3], (1 * 200.0f + 6 * 100.0f) / 7.0f / 255.0f);
    EXPECT_FLOAT_EQ(t[0][0], 0.0f);
    EXPECT_FLOAT_EQ(t[0][2], 1.0f);
    EXPECT_FLOAT_EQ(t[1][0], 1.0f);
    // Colour index 2 is two thirds of the first end, red, and one third of the second, blue.
    EXPECT_FLOAT_EQ(t[15][0], 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(t[15][2], 1.0f / 3.0f);
    // BC4 with equal ends has six values and the extremes.
    const auto six = bc4Palette(50, 50);
    EXPECT_EQ(six[6], 0.0f);
    EXPECT_EQ(six[7], 1.0f);
    // Two single-channel blocks, red in the first two words and green in the last two. Red has
    // ends 255 and 0 with texel 0 at index 1; all green indices are 0, so green is its first end,
    // 10.
    const Block bc5 = {255u | (0u << 8) | (1u << 16), 0u, 10u | (20u << 8), 0u};
    const auto rg = decodeBc5(bc5);
    EXPECT_FLOAT_EQ(rg[0][0], 0.0f);
    EXPECT_FLOAT_EQ(rg[1][0], 1.0f);
    EXPECT_FLOAT_EQ(rg[0][1], 10.0f / 255.0f);
}

TEST(BlockCompression, YCoCgBlocksRoundTripWithinQuantisation)
{
    const struct
    {
        const char* name;
        std::function<Texel3(int)> texel;
        // Set per pattern: a flat colour loses little beyond quantisation, while red to cyan runs
        // through strong chroma within one block and is allowed far more.
        float tolerance;
    } cases[] = {
        {"flat green",
         [](int) {
             return Texel3{0.2f, 0.5f, 0.1f};
         },
         3.0f / 255.0f},
        {"grey ramp",
         [](int i) {
             return Texel3{i / 15.0f, i / 15.0f, i / 15.0f};
         },
         0.06f},
        {"soft field",
         [](int i) {
             return Texel3{0.30f + 0.01f * (i % 4), 0.35f, 0.20f + 0.01f * (i / 4)};
         },
         4.0f / 255.0f},
        {"red to cyan",
         [](int i) {
             return Texel3{1.0f - i / 15.0f, i / 15.0f, i / 15.0f};
         },
         0.2f},
    };
    for (const auto& c : cases) {
        const auto rgb = blockOf(c.texel);
        const Block block = encodeYCoCgDxt5(rgb);
        const auto decoded = decodeBc3(block);
        for (int i = 0; i < 16; ++i) {
            const Texel3 back = yCoCgToRgb(decoded[size_t(i)]);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(back[size_t(k)], rgb[size_t(i)][size_t(k)], c.tolerance) << c.name << " texel " << i;
        }
    }
    // A flat colour: equal ends in both blocks (after the inset and quantisation).
    const Block flat = encodeYCoCgDxt5(blockOf([](int) { return Texel3{0.4f, 0.4f, 0.4f}; }));
    EXPECT_EQ(flat[2] & 0xFFFFu, flat[2] >> 16);
    EXPECT_LE(std::abs(int(flat[0] & 0xFF) - int((flat[0] >> 8) & 0xFF)), 1);
    // Near-neutral chroma uses scale 4, written as 3 into the blue fields; strong chroma scale 1.
    EXPECT_EQ(flat[2] & 31u, 3u);
    // The low five bits of a 565 end are its blue field. Both ends must carry the same scale, or
    // the values between them would give texels of one block different scales.
    EXPECT_EQ((flat[2] >> 16) & 31u, 3u);
    // Black and full red in turn make the chroma strong; the field holds the scale less one, hence
    // 0.
    const Block strong = encodeYCoCgDxt5(blockOf([](int i) { return Texel3{i % 2 ? 1.0f : 0.0f, 0.0f, 0.0f}; }));
    EXPECT_EQ(strong[2] & 31u, 0u);
}

TEST(BlockCompression, Bc5KeepsNormalsAndTheFlatNormalIsHalfHalf)
{
    const Block flat = encodeBc5([] {
        std::array<Texel2, 16> b{};
        b.fill({0.5f, 0.5f});
        return b;
    }());
    // 0.5 is 127.5 in bytes and has no exact code, so up to one step of error is allowed.
    for (const Texel2& t : decodeBc5(flat)) {
        EXPECT_NEAR(t[0], 0.5f, 1.0f / 255.0f);
        EXPECT_NEAR(t[1], 0.5f, 1.0f / 255.0f);
    }
    // Red runs from 0.2 to 0.8 over the block. Eight values across 0.6 lie about 0.086 apart, so
    // the nearest one is within 0.043, inside the 0.05 allowed below.
    std::array<Texel2, 16> slope{};
    for (int i = 0; i < 16; ++i)
        slope[size_t(i)] = {0.2f + 0.04f * float(i), 0.9f - 0.05f * float(i % 4)};
    const auto decoded = decodeBc5(encodeBc5(slope));
    for (int i = 0; i < 16; ++i)
        for (int k = 0; k < 2; ++k)
            EXPECT_NEAR(decoded[size_t(i)][size_t(k)], slope[size_t(i)][size_t(k)], 0.05f) << i;
}

TEST(BlockCompression, NormalResolveAveragesLobes)
{
    // One sample: copied.
    const auto one = resolveNormalSamples({{0.6f, 0.0f, 0.0f, 0.8f}}, {{0.3f, 0.2f, 0.1f, 1.0f}});
    // Normals go in as signed components and come out as n / 2 + 0.5: 0.6 becomes 0.8 and 0
    // becomes 0.5.
    EXPECT_NEAR(one.normal[0], 0.8f, 1e-6f);
    EXPECT_NEAR(one.normal[1], 0.5f, 1e-6f);
    EXPECT_EQ(one.surfaceData, (Texel4{0.3f, 0.2f, 0.1f, 1.0f}));
    // Equal samples keep their normal and about their roughness.
    const auto same = resolveNormalSamples(std::vector<Texel4>(4, {0.0f, 0.0f, 0.0f, 1.0f}),
                                           std::vector<Texel4>(4, {0.6f, 0.4f, 0.0f, 1.0f}));
    EXPECT_NEAR(same.normal[0], 0.5f, 1e-6f);
    EXPECT_NEAR(same.surfaceData[0], 0.6f, 0.05f);
    EXPECT_NEAR(same.surfaceData[1], 0.4f, 1e-6f);
    // Diverging smooth normals make a rougher mean.
    const auto split =
        resolveNormalSamples({{0.7f, 0, 0, 0.714f}, {-0.7f, 0, 0, 0.714f}}, std::vector<Texel4>(2, {0.9f, 0, 0, 1}));
    // The opposite tilts cancel in x, which leaves the flat 0.5. The spread shows in the first
    // surface value instead, which falls from 0.9 to below 0.6: it goes down as the surface gets
    // rougher.
    EXPECT_NEAR(split.normal[0], 0.5f, 1e-6f);
    EXPECT_LT(split.surfaceData[0], 0.6f);
}
