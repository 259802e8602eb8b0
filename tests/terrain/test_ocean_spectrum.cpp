// The ocean's wave spectrum, phase generator and initial amplitudes on the CPU, against values worked out by hand
// from the spectrum's formulas with the product parameters.
#include "terrain/water/OceanSpectrum.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace ocean;

namespace
{
constexpr double kPi = 3.14159265358979323846;
}

TEST(OceanSpectrum, PeakSpectrumValuesAndHalfPlane)
{
    const COceanSpectrum s{SWaterParameters{}};
    EXPECT_NEAR(s.peakWaveNumber(), 0.192276, 1e-6);
    EXPECT_NEAR(s.peakPhaseSpeed(), 7.142858, 1e-6);
    const double kp = s.peakWaveNumber();
    struct Case
    {
        double kx, ky;
        bool omni;
        double expected;
    };
    const Case cases[] = {
        {kp, 0.0, false, 0.639337},     {kp, 0.0, true, 0.193142}, {1.0, 0.0, false, 0.00243138},
        {-1.0, 0.0, false, 0.0},        {-kp, 0.3, false, 0.0},    {0.0, 0.0, false, 0.0},
        {-1.0, 0.0, true, 0.00479404}, // omnidirectional: only |k| counts
    };
    for (const Case& c : cases)
        EXPECT_NEAR(s.value(c.kx, c.ky, c.omni), c.expected, std::max(1e-6, c.expected * 1e-5))
            << c.kx << ", " << c.ky << (c.omni ? " omni" : "");
    // Waves across the wind are weaker than along it, and symmetric about it.
    EXPECT_LT(s.value(0.0, kp), s.value(kp, 0.0));
    EXPECT_DOUBLE_EQ(s.value(0.3, 0.2), s.value(0.3, -0.2));
}

TEST(OceanSpectrum, PhaseGeneratorAndTheoreticSlopeVariance)
{
    CPhaseGenerator g;
    EXPECT_NEAR(g.next(), 0.548321, 1e-6);
    EXPECT_NEAR(g.next(), 0.273588, 1e-6);
    EXPECT_NEAR(g.next(), 0.052742, 1e-6);
    for (int i = 0; i < 10000; ++i) {
        const double r = g.next();
        ASSERT_GE(r, 0.0);
        ASSERT_LT(r, 1.0);
    }
    EXPECT_NEAR(COceanSpectrum{SWaterParameters{}}.theoreticSlopeVariance(), 0.0352000, 1e-6);
}

// The product grids: amplitudes below a grid's cut-off are exactly 0 and draw no phase; the others have the
// spectrum's magnitude and the phases in texel, then grid order.
TEST(OceanSpectrum, AmplitudesFollowCutOffsAndDrawOrder)
{
    const SWaterParameters p;
    const COceanSpectrum s(p);
    CPhaseGenerator g;
    const SSpectrumData d = generateSpectrum(p, s, g);
    ASSERT_EQ(d.size, 256);

    // Grid 1 loses only k = 0; grid 2 every wave with both |i|, |j| <= 10 (2 pi i / 425 < 256 pi / 5409).
    EXPECT_EQ(d.re(0, 0, 0), 0.0f);
    EXPECT_EQ(d.im(0, 0, 0), 0.0f);
    for (int j = -10; j <= 10; ++j)
        for (int i = -10; i <= 10; ++i) {
            const int x = (i + 256) % 256;
            const int y = (j + 256) % 256;
            ASSERT_EQ(d.re(1, x, y), 0.0f) << i << ", " << j;
            ASSERT_EQ(d.im(1, x, y), 0.0f) << i << ", " << j;
        }
    EXPECT_NE(d.re(1, 11, 0), 0.0f);
    // kx < 0 carries no energy (the transform's conjugate term makes those waves).
    EXPECT_EQ(d.re(0, 255, 0), 0.0f);
    EXPECT_EQ(d.im(0, 255, 0), 0.0f);

    // Texel (1, 0) is the first one with uncut amplitudes: grid 1 draws the first phase, grid 3 and 4 are cut
    // (their cut-offs are above 2 pi / 31 and 2 pi / 3), grid 2 is cut as above.
    CPhaseGenerator fresh;
    const double r1 = fresh.next();
    const double dk = 2.0 * kPi / 5409.0;
    const double h = std::sqrt(s.value(dk, 0.0) / 2.0) * dk;
    EXPECT_NEAR(d.re(0, 1, 0), h * std::cos(2.0 * kPi * r1), h * 1e-5);
    EXPECT_NEAR(d.im(0, 1, 0), h * std::sin(2.0 * kPi * r1), h * 1e-5);

    // Every uncut amplitude drew exactly one number: a generator that has drawn the same count is in step.
    int drawn = 0;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            for (int grid = 0; grid < 4; ++grid) {
                const double dkg = 2.0 * kPi / p.gridSizes[size_t(grid)];
                const double kMin = grid == 0 ? kPi / p.gridSizes[0] : 256.0 * kPi / p.gridSizes[size_t(grid - 1)];
                if (!(std::abs(signedIndex(x, 256) * dkg) < kMin && std::abs(signedIndex(y, 256) * dkg) < kMin))
                    ++drawn;
            }
    CPhaseGenerator counted;
    for (int i = 0; i < drawn; ++i)
        counted.next();
    EXPECT_EQ(g.seed(), counted.seed());

    // The resolved slope variance stays below the spectrum's whole slope variance.
    const double resolved = resolvedSlopeVariance(p, d);
    EXPECT_GT(resolved, 0.0);
    EXPECT_LT(resolved, s.theoreticSlopeVariance());
}

TEST(OceanSpectrum, ParametersOutsideTheSupportedSizesAreRefused)
{
    SWaterParameters p;
    EXPECT_TRUE(p.valid());
    p.fftSize = 16;
    EXPECT_FALSE(p.valid()); // passes must be log2 of the size
    p.fftPasses = 4;
    EXPECT_TRUE(p.valid());
    p.fftSize = 24;
    EXPECT_FALSE(p.valid());
    p = SWaterParameters{};
    p.gridSizes[2] = 0.0f;
    EXPECT_FALSE(p.valid());
}
