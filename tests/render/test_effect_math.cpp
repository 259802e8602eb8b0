// The effect arithmetic shared with the shaders: glow sprite sizes, hose and cable tessellation, the particle hash
// and life curves, emitter multipliers and the permutation table.
#include "render/effects/EffectMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace effects;

// Pins the effect arithmetic to hand-worked numbers. Each test calls pure functions directly,
// shares no state with the others and needs no GL context, so order does not matter. Most run a
// table of inputs and expected results through one loop and stream the input into the assertion,
// so a failure names its case. The cases sit on and around the limits, where a changed clamp or
// comparison shows first.
TEST(EffectMath, PermutationIsTheReferenceTable)
{
    EXPECT_TRUE(isPermutation(kPermutation));
    const int head[] = {151, 160, 137, 91, 90, 15, 131, 13, 201, 95};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(kPermutation[size_t(i)], head[i]) << i;
    const int middle[] = {178, 185, 112, 104, 218, 246, 97, 228, 251, 34, 242, 193, 238, 210, 144, 12, 191, 179};
    for (int i = 0; i < 18; ++i)
        EXPECT_EQ(kPermutation[size_t(188 + i)], middle[i]) << 188 + i;
    EXPECT_EQ(kPermutation[132], 124);
    EXPECT_EQ(kPermutation[253], 61);
    EXPECT_EQ(kPermutation[254], 156);
    EXPECT_EQ(kPermutation[255], 180);
    auto broken = kPermutation;
    broken[7] = broken[8];
    EXPECT_FALSE(isPermutation(broken));
}

TEST(EffectMath, HoseSegments)
{
    // The expected counts follow two segments per metre, held between 1 and 52: 3 m gives 6, and
    // 26.2 m stays at 52. A length of 2.4 m gives 4, not the 5 that rounding 4.8 would give. NaN
    // fails every ordered comparison, yet must still end at 1.
    const struct
    {
        float length;
        int segments;
    } cases[] = {{40.0f, 52}, {3.0f, 6}, {26.0f, 52}, {26.2f, 52}, {1.0f, 2}, {0.5f, 1}, {0.2f, 1}, {0.0f, 1},
                 {-3.0f, 1}, {std::nanf(""), 1}, {2.4f, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(hoseSegmentCount(c.length), c.segments) << c.length;
}

TEST(EffectMath, ImposterSizeIsClampedAndIntensityCompensated)
{
    const float pixelsPerMeter = 1000.0f; // a 0.1 m sphere is 200 / d pixels wide
    // One over the disc area of a sphere of radius 0.1 m, about 31.8. Clamped sprites scale it by
    // (projected / drawn) squared, so the total light stays the same: 20 pixels drawn as 16 give
    // 1.5625 times base.
    const float base = 1.0f / (float(M_PI) * 0.01f);
    const struct
    {
        float distance, projected, point, scale;
    } cases[] = {
        {1000.0f, 0.2f, 4.0f, (0.2f / 4.0f) * (0.2f / 4.0f) * base}, // far: a 4 px glow, dimmed by its true size
        {20.0f, 10.0f, 10.0f, base},                                  // between the limits: unchanged
        {10.0f, 20.0f, 16.0f, 1.25f * 1.25f * base},                  // near: 16 px, brighter
    };
    for (const auto& c : cases) {
        const SImposterSize s = imposterSize(c.distance, pixelsPerMeter);
        EXPECT_NEAR(s.projectedPixels, c.projected, 1e-4f) << c.distance;
        EXPECT_FLOAT_EQ(s.pointSize, c.point) << c.distance;
        // The tolerance is relative because the expected scales run from about 0.08 to about 50.
        EXPECT_NEAR(s.intensityScale, c.scale, c.scale * 1e-4f) << c.distance;
    }
    // At distance zero the projected size has no finite value; the sprite must still get the upper
    // limit.
    EXPECT_FLOAT_EQ(imposterSize(0.0f, pixelsPerMeter).pointSize, 16.0f);
}

TEST(EffectMath, PowerLineWidths)
{
    // The drawn rows fit along = 2 + 0.14 * length and, for the tube, around = 3 + width / 4: 100
    // m at 20 pixels gives 16 and 8.
    const struct
    {
        float width, length;
        bool low;
        bool drawn;
        float along, around;
    } cases[] = {
        {0.5f, 50.0f, false, false, 0.0f, 0.0f}, // narrower than a pixel: the tube draws nothing
        {0.5f, 50.0f, true, true, 9.0f, 1.0f},   // ... the thin line does
        {0.05f, 50.0f, true, false, 0.0f, 0.0f}, // below 0.1 pixel: nothing at all
        {1.0f, 0.0f, false, true, 2.0f, 3.25f},
        {20.0f, 100.0f, false, true, 16.0f, 8.0f},
        {40.0f, 200.0f, false, true, 30.0f, 13.0f}, // not clamped to the end values
    };
    for (const auto& c : cases) {
        const SPowerLineLevels l = powerLineLevels(c.width, c.length, c.low);
        EXPECT_EQ(l.drawn, c.drawn) << c.width << " " << c.low;
        // Levels are compared for drawn rows only; the zeros in the other rows are placeholders.
        if (c.drawn) {
            EXPECT_FLOAT_EQ(l.along, c.along) << c.width;
            EXPECT_FLOAT_EQ(l.around, c.around) << c.width;
        }
    }
    EXPECT_FLOAT_EQ(powerLineCoverage(0.1f), 0.0f);
    // Halfway up the ramp from 0.1 to 0.5 pixel.
    EXPECT_FLOAT_EQ(powerLineCoverage(0.3f), 0.5f);
    EXPECT_FLOAT_EQ(powerLineCoverage(0.5f), 1.0f);
    EXPECT_FLOAT_EQ(powerLineCoverage(3.0f), 1.0f);
}

TEST(EffectMath, ParticleHash)
{
    EXPECT_EQ(particleHash(1u), 0x31251ba7u);
    EXPECT_EQ(particleHash(12345u), 0x68296f19u);
    // Zero hashes to itself, so a zero seed gives no scatter.
    EXPECT_EQ(particleHash(0u), 0u);
    EXPECT_FLOAT_EQ(hashToUnit(0u), 0.0f);
    // 0x00400000 is 2^22, half of 2^23, so the low 23 bits act as the fraction.
    EXPECT_FLOAT_EQ(hashToUnit(0x00400000u), 0.5f);
    // Converting the full 32-bit value to float would round up to 2^32 and yield exactly 1.
    EXPECT_LT(hashToUnit(0xFFFFFFFFu), 1.0f);
}

TEST(EffectMath, LifeCurves)
{
    CurvePointFloat f[MAX_POINTS_IN_CURVE];
    f[0] = {2.0f, 0.2f, {}};
    f[1] = {4.0f, 0.4f, {}};
    f[2] = {8.0f, 0.4f, {}}; // zero-length segment
    f[3] = {0.0f, 0.9f, {}};
    // At t = 0.3 the value is midway between 2 and 4. At 0.4 two points coincide and the later one
    // wins, giving 8 without a division by the zero length. No points give the neutral 1.
    const struct
    {
        int n;
        float t, value;
    } cases[] = {{0, 0.5f, 1.0f}, {4, 0.0f, 2.0f},  {4, 0.2f, 2.0f}, {4, 0.3f, 3.0f},  {4, 0.4f, 8.0f},
                 {4, 0.65f, 4.0f}, {4, 0.9f, 0.0f}, {4, 1.0f, 0.0f}, {1, 0.9f, 2.0f},  {9, 2.0f, f[4].outval}};
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(curveValue(f, c.n, c.t), c.value) << c.n << " " << c.t;

    CurvePointVector v[2];
    v[0] = {{0.0f, 1.0f, 2.0f, 3.0f}, 0.0f, {}};
    v[1] = {{4.0f, 5.0f, 6.0f, 7.0f}, 1.0f, {}};
    const auto mid = curveValue(v, 2, 0.25f);
    EXPECT_FLOAT_EQ(mid[0], 1.0f);
    EXPECT_FLOAT_EQ(mid[3], 4.0f);
    EXPECT_FLOAT_EQ(curveValue(v, 0, 0.25f)[2], 1.0f);
}

TEST(EffectMath, EmitterModulation)
{
    // Reads the struct as 19 consecutive floats, so the indices below depend on its member order.
    auto factors = [](const EmitterParam& p) {
        std::array<float, 19> f;
        std::memcpy(f.data(), &p, sizeof f);
        return f;
    };
    for (float v : factors(computeEmitterModulation(0, 0.5f, 0.1f, 1.0f)))
        EXPECT_FLOAT_EQ(v, 1.0f);
    // Parameter 4 at or below parameter 3 with parameter 5 = 1: no spawning.
    EXPECT_FLOAT_EQ(computeEmitterModulation(1, 0.5f, 0.5f, 1.0f).spawnRateMult, 0.0f);
    EXPECT_FLOAT_EQ(computeEmitterModulation(1, 0.5f, 0.2f, 1.0f).alphaMult, 0.75f);
    // a = 0, b = 1, c = 0: f = 0.5, g = -0.5.
    const auto f = factors(computeEmitterModulation(1, 0.0f, 1.0f, 0.0f));
    // Entries 12 and 13 move against the rest: 0.75 here, 0.5 at full throttle.
    const float expected[19] = {0.5f, 1.0f, 0.75f, 0.75f, 1.0f, 1.0f, 0.75f, 0.75f, 1.0f, 1.0f,
                                0.8f, 0.8f, 0.75f, 0.75f, 0.75f, 0.75f, 0.75f, 0.75f, 0.5f};
    for (int i = 0; i < 19; ++i)
        EXPECT_FLOAT_EQ(f[size_t(i)], expected[i]) << "factor " << i;
    // Full throttle (f = 1, g = 0): every factor 1 but the spawner velocity scales, 0.5.
    const auto full = factors(computeEmitterModulation(1, 0.0f, 1.0f, 2.0f));
    for (int i = 0; i < 19; ++i)
        EXPECT_FLOAT_EQ(full[size_t(i)], i == 12 || i == 13 ? 0.5f : 1.0f) << "factor " << i;
}

TEST(EffectMath, ParticleClockStepsAtMostOneSecond)
{
    EXPECT_DOUBLE_EQ(particleTimeStep(10.0, 10.25), 0.25);
    // A five-second gap advances the particles by one second only, and a clock that runs backwards
    // gives zero, not a negative step.
    EXPECT_DOUBLE_EQ(particleTimeStep(10.0, 15.0), 1.0);
    EXPECT_DOUBLE_EQ(particleTimeStep(10.0, 9.0), 0.0);
}
