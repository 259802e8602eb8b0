// Spectral sun and sky light parameters: Mie density from the aerosol value, radiance-to-luminance factors,
// table location and optical depths.
#include "render/deferred/SScatteringParameters.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
SScatteringParameters earth(double aerosol)
{
    SScatteringParameters p;
    computeScatteringParameters(p, aerosol, 6371.0, 6451.0);
    return p;
}

constexpr double kTauRayleigh = 0.090098;
} // namespace

TEST(ScatteringParameters, MieDensityFromAerosol)
{
    // ratio = Mie optical depth / Rayleigh optical depth = 2^y - 1 with y interpolated in the aerosol table.
    struct Case
    {
        double aerosol;
        double ratio;
    };
    const Case cases[] = {{0.5, 31.0},
                          {0.0, 31.0},
                          {-3.0, 31.0},
                          {1.0, 31.0},
                          {2.0, std::exp2(4.6) - 1.0},
                          {16.0, std::exp2(1.6) - 1.0},
                          {std::exp2(2.5), std::exp2(0.5 * (3.2 + 2.5)) - 1.0},
                          {250.0, std::exp2(0.6 * (1.0 - std::log2(250.0) + 7.0)) - 1.0},
                          {256.0, 0.0},
                          {300.0, 0.0},
                          {INFINITY, 0.0}};
    const double mieDepthPerExtinction = 1.2 * (1.0 - std::exp(-80.0 / 1.2));
    for (const Case& c : cases) {
        const SScatteringParameters p = earth(c.aerosol);
        EXPECT_NEAR(p.mieExtinction * mieDepthPerExtinction / kTauRayleigh, c.ratio, 1e-4 * (1 + c.ratio)) << c.aerosol;
        EXPECT_DOUBLE_EQ(p.mieG, 0.85);
    }
    EXPECT_NEAR(earth(1.0).mieExtinction, 2.32754, 1e-5);
    EXPECT_NEAR(earth(250.0).mieExtinction, 0.00107605, 1e-8);
    EXPECT_EQ(earth(256.0).mieExtinction, 0.0);
    EXPECT_NEAR(8.0 * spectral::kRayleighGreen * (1.0 - std::exp(-10.0)), kTauRayleigh, 1e-6);
    // 250 (the model's start value) gives about 0.014 times the Rayleigh depth.
    EXPECT_NEAR(earth(250.0).mieExtinction * mieDepthPerExtinction / kTauRayleigh, 0.0143, 1e-4);
}

TEST(ScatteringParameters, NotANumberLeavesTheRecord)
{
    SScatteringParameters p = earth(16.0);
    const double before = p.mieExtinction;
    EXPECT_FALSE(computeMieDensity(p, NAN));
    EXPECT_EQ(p.mieExtinction, before);
    EXPECT_TRUE(computeMieDensity(p, 1.0));
    EXPECT_NE(p.mieExtinction, before);
}

TEST(ScatteringParameters, RecordFields)
{
    const SScatteringParameters p = earth(250.0);
    EXPECT_EQ(p.groundRadius, 6371.0);
    EXPECT_EQ(p.topRadius, 6451.0);
    EXPECT_EQ(p.groundRadiusSquared, 6371.0 * 6371.0);
    EXPECT_EQ(p.topRadiusSquared, 6451.0 * 6451.0);
    EXPECT_EQ(p.mieScaleHeight, 1.2);
    EXPECT_EQ(p.rayleighScaleHeight, 8.0);
    EXPECT_DOUBLE_EQ(p.invMieScaleHeight, 1.0 / 1.2);
    EXPECT_DOUBLE_EQ(p.invRayleighScaleHeight, 0.125);
    // Sky (power -4) and sun (power 0) luminance factors of the solar spectrum, within 0.01 %.
    const double sky[3] = {79067, 71161, 66549};
    const double sun[3] = {87948, 69954, 62464};
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(p.skyRadianceToLuminance[c], sky[c], sky[c] * 1e-4) << c;
        EXPECT_NEAR(p.sunRadianceToLuminance[c], sun[c], sun[c] * 1e-4) << c;
    }
}

TEST(ScatteringParameters, FlatSpectrumGivesTheWhitePointOfTheMatrix)
{
    // A flat spectrum with power 0: 683 times the sums of the XYZ-to-sRGB rows over the colour matching functions
    // (computed independently at 1-nm steps from the 5-nm rows).
    const std::vector<double> flat(48, 1.0);
    const std::array<double, 3> rgb = spectrumToRgb(flat, 0.0);
    double sx = 0, sy = 0, sz = 0;
    for (int nm = 360; nm < 830; ++nm) {
        const double f = (nm - 360) / 5.0;
        const int i = static_cast<int>(f);
        const double t = f - i;
        if (nm == 360)
            continue;
        sx += spectral::kCieXyz[i][0] * (1 - t) + spectral::kCieXyz[i + 1][0] * t;
        sy += spectral::kCieXyz[i][1] * (1 - t) + spectral::kCieXyz[i + 1][1] * t;
        sz += spectral::kCieXyz[i][2] * (1 - t) + spectral::kCieXyz[i + 1][2] * t;
    }
    EXPECT_NEAR(rgb[0], 683 * (3.2406 * sx - 1.5372 * sy - 0.4986 * sz), 1e-6 * rgb[0]);
    EXPECT_NEAR(rgb[1], 683 * (-0.9689 * sx + 1.8758 * sy + 0.0415 * sz), 1e-6 * rgb[1]);
    EXPECT_NEAR(rgb[2], 683 * (0.0557 * sx - 0.2040 * sy + 1.0570 * sz), 1e-6 * rgb[2]);
    // The luminance row of the table sums to about 106.86 at 1-nm steps: equal-energy light is nearly white.
    EXPECT_NEAR(sy, 106.86, 0.1);
    EXPECT_NEAR(rgb[0] / rgb[1], 1.2, 0.1);
    EXPECT_NEAR(rgb[2] / rgb[1], 0.95, 0.1);
    // The table's ends: x(555 nm) row and the first and last rows as colord ships them.
    EXPECT_DOUBLE_EQ(spectral::kCieXyz[39][1], 1.0);
    EXPECT_DOUBLE_EQ(spectral::kCieXyz[0][0], 0.0001299);
    EXPECT_DOUBLE_EQ(spectral::kCieXyz[94][1], 0.00000045181);
}

TEST(ScatteringParameters, LocateInTable)
{
    const float up[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    const float down[] = {8, 7, 6, 5, 4, 3, 2, 1, 0};
    const float shortUp[] = {0, 2, 4, 6};
    const float shortDown[] = {6, 4, 2, 0};
    struct Case
    {
        const float* table;
        int count;
        float x;
        int index;
    };
    const Case cases[] = {
        {up, 9, 0.0f, 1},       {up, 9, 0.5f, 1},        {up, 9, 3.0f, 4},        {up, 9, 7.99f, 8},
        {up, 9, 8.0f, 8},       {up, 9, 100.0f, 8},      {up, 9, -1.0f, 0},       {down, 9, 8.0f, 1},
        {down, 9, 7.5f, 1},     {down, 9, 3.0f, 6},      {down, 9, 0.0f, 8},      {down, 9, -5.0f, 8},
        {down, 9, 9.0f, 0},     {shortUp, 4, 3.0f, 2},   {shortUp, 4, 6.0f, 3},   {shortUp, 4, 7.0f, 3},
        {shortUp, 4, -1.0f, 0}, {shortDown, 4, 3.0f, 2}, {shortDown, 4, 0.0f, 3}, {shortDown, 4, 7.0f, 0},
        {up, 1, 0.5f, 0},       {up, 0, 0.5f, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(locateInTable(c.table, c.count, c.x), c.index) << c.count << " " << c.x;
    // Bisection and scan agree on every position of a long table.
    float longUp[64];
    for (int i = 0; i < 64; ++i)
        longUp[i] = 0.5f * i;
    for (float x = -1.0f; x < 33.0f; x += 0.25f) {
        int expected = 63;
        for (int i = 0; i < 64; ++i)
            if (longUp[i] > x) {
                expected = i;
                break;
            }
        EXPECT_EQ(locateInTable(longUp, 64, x), expected) << x;
    }
}

TEST(ScatteringParameters, OpticalDepths)
{
    const SScatteringParameters p = earth(250.0);
    // Straight up from the ground: within 0.5 % of the exact depth H (1 - exp(-80 / H)) of each exponential layer.
    const auto up = integrateOpticalDepth(p, 0.0, 1.0);
    EXPECT_NEAR(up.first, 8.0 * (1 - std::exp(-10.0)), 0.04);
    EXPECT_NEAR(up.second, 1.2 * (1 - std::exp(-80 / 1.2)), 0.005);
    // Slanted rays hold more air; a ray into the ground is opaque; above the top looking up there is none.
    const auto slant = integrateOpticalDepth(p, 0.0, 0.5);
    EXPECT_GT(slant.first, 1.9 * up.first);
    EXPECT_LT(slant.first, 2.1 * up.first);
    const auto down = integrateOpticalDepth(p, 1.0, -0.5);
    EXPECT_EQ(down.first, 1e30);
    EXPECT_EQ(down.second, 1e30);
    const auto space = integrateOpticalDepth(p, 100.0, 0.3);
    EXPECT_EQ(space.first, 0.0);
    EXPECT_EQ(space.second, 0.0);
    // Horizontal at 10 km: passes the tangent point and stays finite.
    const auto horizontal = integrateOpticalDepth(p, 10.0, 0.0);
    EXPECT_GT(horizontal.first, 0.0);
    EXPECT_LT(horizontal.first, 1e3);
}
