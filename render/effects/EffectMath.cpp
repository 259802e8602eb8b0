/*
 * Computes the numbers behind several effects on the CPU, without GL calls or changeable state:
 * sizes and intensity of light imposters, subdivision of hoses and power lines, hashing, curve
 * lookup, and emitter modulation, time step and field. The functions take plain values and return
 * results, and most clamp their input or fall back to defaults for unusable values. The particle
 * system uses particleTimeStep() for its clock and emitterField() for the fields it uploads.
 */
#include "render/effects/EffectMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace effects
{
const std::array<quint8, 256> kPermutation = {
    151, 160, 137, 91, 90, 15, 131, 13, 201, 95, 96, 53, 194, 233, 7, 225,
    140, 36, 103, 30, 69, 142, 8, 99, 37, 240, 21, 10, 23, 190, 6, 148,
    247, 120, 234, 75, 0, 26, 197, 62, 94, 252, 219, 203, 117, 35, 11, 32,
    57, 177, 33, 88, 237, 149, 56, 87, 174, 20, 125, 136, 171, 168, 68, 175,
    74, 165, 71, 134, 139, 48, 27, 166, 77, 146, 158, 231, 83, 111, 229, 122,
    60, 211, 133, 230, 220, 105, 92, 41, 55, 46, 245, 40, 244, 102, 143, 54,
    65, 25, 63, 161, 1, 216, 80, 73, 209, 76, 132, 187, 208, 89, 18, 169,
    200, 196, 135, 130, 116, 188, 159, 86, 164, 100, 109, 198, 173, 186, 3, 64,
    52, 217, 226, 250, 124, 123, 5, 202, 38, 147, 118, 126, 255, 82, 85, 212,
    207, 206, 59, 227, 47, 16, 58, 17, 182, 189, 28, 42, 223, 183, 170, 213,
    119, 248, 152, 2, 44, 154, 163, 70, 221, 153, 101, 155, 167, 43, 172, 9,
    129, 22, 39, 253, 19, 98, 108, 110, 79, 113, 224, 232, 178, 185, 112, 104,
    218, 246, 97, 228, 251, 34, 242, 193, 238, 210, 144, 12, 191, 179, 162, 241,
    81, 51, 145, 235, 249, 14, 239, 107, 49, 192, 214, 31, 181, 199, 106, 157,
    184, 84, 204, 176, 115, 121, 50, 45, 127, 4, 150, 254, 138, 236, 205, 93,
    222, 114, 67, 29, 24, 72, 243, 141, 128, 195, 78, 66, 215, 61, 156, 180};

// Looking for repeats is enough: 256 bytes without a repeat must contain all 256 possible values.
bool isPermutation(const std::array<quint8, 256>& table)
{
    std::array<bool, 256> seen{};
    for (quint8 v : table) {
        if (seen[v])
            return false;
        seen[v] = true;
    }
    return true;
}

SImposterSize imposterSize(float distanceMeters, float pixelsPerMeter)
{
    SImposterSize s;
    // Keeps the division below finite at distance 0.
    const float d = std::max(distanceMeters, 1e-4f);
    s.projectedPixels = 2.0f * kImposterRadiusMeters * pixelsPerMeter / d;
    s.pointSize = std::min(std::max(s.projectedPixels, kImposterMinPixels), kImposterMaxPixels);
    // When the point size is clamped, the intensity changes with the square of the ratio, as the
    // drawn area does. A light half as wide as the minimum gets ratio 0.5 and a quarter of the
    // intensity. The divisor is the area of a disc with the imposter radius.
    const float ratio = s.projectedPixels / s.pointSize;
    s.intensityScale = ratio * ratio / (float(M_PI) * kImposterRadiusMeters * kImposterRadiusMeters);
    return s;
}

int hoseSegmentCount(float lengthMeters)
{
    if (!(lengthMeters > 0.0f)) // also NaN
        return 1;
    // Capped before the conversion to int, so even an infinite length gives a defined result.
    const float ls = std::min(lengthMeters, kHoseMaxLength);
    // Two segments per metre, rounded down: 3.2 m gives 6, and 0.3 m gives 0, raised to 1. The
    // small addend keeps a product just below a whole number from losing a segment.
    return std::max(1, std::min(int(2.0f * ls + 0.0001f), kHoseMaxSegments));
}

SPowerLineLevels powerLineLevels(float widthPixels, float lengthPixels, bool lowProgram)
{
    SPowerLineLevels l;
    // The low program draws lines down to 0.1 pixel, the other from 1 pixel; below that the levels
    // keep their defaults.
    l.drawn = widthPixels >= (lowProgram ? 0.1f : 1.0f);
    if (!l.drawn)
        return l;
    // Linear and not limited above: 50 pixels of length give 9, 200 give 30. Around the line, a
    // width of 10 pixels gives 5.5.
    l.along = 2.0f + (16.0f - 2.0f) * (lengthPixels / 100.0f);
    l.around = lowProgram ? 1.0f : 3.0f + (8.0f - 3.0f) * (widthPixels / 20.0f);
    return l;
}

// A smooth step from 0 at 0.1 pixel to 1 at 0.5 pixel; a width of 0.2 gives t = 0.25 and a
// coverage of about 0.156.
float powerLineCoverage(float widthPixels)
{
    const float t = std::min(std::max((widthPixels - 0.1f) / 0.4f, 0.0f), 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// Unsigned arithmetic wraps, and each step can be undone because the multiplier is odd, so
// different inputs give different results. Input 0 stays 0.
quint32 particleHash(quint32 x)
{
    x = ((x >> 16) ^ x) * 0x45d9f3bu;
    x = ((x >> 16) ^ x) * 0x45d9f3bu;
    return (x >> 16) ^ x;
}

float hashToUnit(quint32 h)
{
    // The low 23 bits become the fraction of a float in [1, 2), and subtracting 1 gives [0, 1).
    // The hash 0x00400000 gives 0.5; the top nine bits have no effect.
    const quint32 bits = (h & 0x007FFFFFu) | 0x3F800000u;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f - 1.0f;
}

namespace
{
// The segment i with position(i) <= t < position(i + 1), for t inside the curve (binary search).
template <typename P>
int findSegment(const P* points, int n, float t)
{
    // Throughout the loop points[lo].tp <= t < points[hi].tp. The callers establish this by
    // handling t outside the curve first; the points must be in ascending order.
    int lo = 0;
    int hi = n - 1;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (points[mid].tp <= t)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}
} // namespace

float curveValue(const CurvePointFloat* points, int n, float t)
{
    n = std::min(n, MAX_POINTS_IN_CURVE);
    if (n <= 0)
        return 1.0f;
    if (t < points[0].tp)
        return points[0].outval;
    // Also answers for a curve with a single point, so the search below has at least two.
    if (t >= points[n - 1].tp)
        return points[n - 1].outval;
    const int i = findSegment(points, n, t);
    const float span = points[i + 1].tp - points[i].tp;
    if (span <= 0.0f)
        return points[i].outval;
    // Linear between the neighbours: with the points (0, 2) and (10, 4), t = 2.5 gives f = 0.25
    // and the value 2.5.
    const float f = (t - points[i].tp) / span;
    return points[i].outval + (points[i + 1].outval - points[i].outval) * f;
}

// Same rules as the scalar curve, with one fraction shared by the four components; an empty curve
// gives all ones.
std::array<float, 4> curveValue(const CurvePointVector* points, int n, float t)
{
    n = std::min(n, MAX_POINTS_IN_CURVE);
    auto value = [&](int i) { return std::array<float, 4>{points[i].outval[0], points[i].outval[1],
                                                          points[i].outval[2], points[i].outval[3]}; };
    if (n <= 0)
        return {1.0f, 1.0f, 1.0f, 1.0f};
    if (t < points[0].tp)
        return value(0);
    if (t >= points[n - 1].tp)
        return value(n - 1);
    const int i = findSegment(points, n, t);
    const float span = points[i + 1].tp - points[i].tp;
    if (span <= 0.0f)
        return value(i);
    const float f = (t - points[i].tp) / span;
    std::array<float, 4> r;
    for (int c = 0; c < 4; ++c)
        r[size_t(c)] = points[i].outval[c] + (points[i + 1].outval[c] - points[i].outval[c]) * f;
    return r;
}

EmitterParam computeEmitterModulation(quint8 flagByte, float a, float b, float c)
{
    EmitterParam m;
    if (flagByte != 1)
        return m;
    const float f = c == 0.0f ? 0.5f : (c == 1.0f ? 0.75f : 1.0f);
    auto unit = [](float v) { return std::min(std::max(v, 0.0f), 1.0f); };
    // For a = 0.2, b = 0.8 and c = 1: f is 0.75, e is 0.6 - 0.25 = 0.35 and g is -0.65. That gives
    // a spawn rate of 0.35, a spawner velocity scale of 0.825, a spawner radius of 0.74 and 0.675
    // for the multipliers set from half.
    const float e = std::max(0.0f, unit(b) - unit(a) - (1.0f - f));
    const float g = std::min(e, 1.0f) - 1.0f;
    // A rate below 0.2 is cut to 0, so the emitter stops spawning instead of thinning out further.
    m.spawnRateMult = 1.0f + g < 0.2f ? 0.0f : 1.0f + g;
    m.alphaMult = f;
    // Runs against the others: it rises from 0.5 to 1 as g falls from 0 to -1.
    m.spawnerVelocityScaleMaxMult = m.spawnerVelocityScaleMinMult = 0.5f - 0.5f * g;
    m.spawnerRadiusMaxMult = m.spawnerRadiusMinMult = 1.0f + 0.4f * g;
    const float half = 1.0f + 0.5f * g;
    m.lifetimeMaxMult = m.lifetimeMinMult = half;
    m.sizeMaxMult = m.sizeMinMult = half;
    m.velocityMaxMult = m.velocityMinMult = half;
    m.accelMaxMult = m.accelMinMult = half;
    return m;
}

double particleTimeStep(double lastSeconds, double nowSeconds)
{
    return std::min(std::max(nowSeconds - lastSeconds, 0.0), 1.0);
}

SEmitterField emitterField(const Emitter& e, const EmitterParam& m)
{
    const auto length3 = [](const float* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
    const auto larger = [](float a, float b) { return std::max({a, b, 0.0f}); };
    SEmitterField field;
    const float rate = e.spawnRate * m.spawnRateMult;
    const float burst = float(std::max(e.burstCount, e.burstCountLow)) * m.burstCountMult;
    // Written as negated comparisons so that NaN also counts as not spawning. A burst of 2 scaled
    // by 0.4 is 0.8, less than one particle, and does not count.
    if (!(rate > 0.0f) && !(burst >= 1.0f))
        return field;
    // The lifetime is limited to 60 s because it enters the reach squared.
    const float life = std::min(larger(e.lifetimeMax * m.lifetimeMaxMult, e.lifetimeMin * m.lifetimeMinMult), 60.0f);
    const float spawnRadius = larger(e.spawnerRadiusMax * m.spawnerRadiusMaxMult, e.spawnerRadiusMin * m.spawnerRadiusMinMult);
    float speed = larger(length3(e.velocityMax) * m.velocityMaxMult, length3(e.velocityMin) * m.velocityMinMult);
    if (e.spawnerVelocity == 1)
        speed += spawnRadius * larger(e.spawnerVelocityScaleMax * m.spawnerVelocityScaleMaxMult,
                                      e.spawnerVelocityScaleMin * m.spawnerVelocityScaleMinMult);
    const float acceleration = larger(length3(e.accelMax) * m.accelMaxMult, length3(e.accelMin) * m.accelMinMult);
    const float size = 0.5f * larger(e.sizeMax[0] * m.sizeMaxMult, e.sizeMin[0] * m.sizeMinMult);
    // The farthest a particle can get: start radius, distance at full speed, distance gained by
    // acceleration, and half its size. Radius 1, speed 2, life 3, acceleration 1 and half size 0.5
    // give 1 + 6 + 4.5 + 0.5 = 12 m.
    const float reach = spawnRadius + speed * life + 0.5f * acceleration * life * life + size;
    // Tested before the limits are applied, since std::min would turn an infinite reach into the
    // maximum one; the field keeps its defaults instead.
    if (!std::isfinite(reach) || !std::isfinite(speed))
        return field;
    field.reachMeters = std::min(reach, kMaxFieldReachMeters);
    field.windSpeed = std::min(speed, kMaxFieldWind);
    return field;
}
} // namespace effects
