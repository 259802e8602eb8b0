/*
 * Turns view sizes, depth ranges, colours and sample positions into the numbers the deferred
 * renderer's passes work with. These are free functions that keep no state between calls, so they
 * can run in any order and on any thread. Sizes come first: the tile grid made by renderSizesFor
 * is what lightsPerTileFor budgets for. toneMap dispatches to curves local to this unit, most of
 * them lifted from scalar to colour by perChannel. Degenerate input mostly gets an explicit
 * fallback, such as one tile, zero cascades or one bloom level, instead of an error.
 */
#include "render/deferred/DeferredMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace deferred
{
namespace
{
int roundUpToTile(int v)
{
    // Raising v to at least 1 first is what gives an empty or negative side one whole tile; 33
    // becomes 64, and 64 stays 64.
    return ((std::max(v, 1) + kLightTileSize - 1) / kLightTileSize) * kLightTileSize;
}
} // namespace

SRenderSizes renderSizesFor(const QSize& viewport, const QSize& limit)
{
    SRenderSizes s;
    s.rounded = QSize(roundUpToTile(viewport.width()), roundUpToTile(viewport.height()));
    // The limit is rounded down because rounding it up would exceed the cap: a height of 1080
    // gives 1056. Both operands of the later min are then multiples of 32, so the halving and the
    // tile division below are exact.
    const int capW = std::max(kLightTileSize, (limit.width() / kLightTileSize) * kLightTileSize);
    const int capH = std::max(kLightTileSize, (limit.height() / kLightTileSize) * kLightTileSize);
    s.render = QSize(std::min(s.rounded.width(), capW), std::min(s.rounded.height(), capH));
    s.half = s.render / 2;
    s.tiles = QSize(s.render.width() / kLightTileSize, s.render.height() / kLightTileSize);
    return s;
}

uint32_t pixelRecordIndex(EPixelClass pixelClass, uint32_t n, uint32_t pixelCount)
{
    // Two classes share each region and grow towards each other, so neither needs a fixed share.
    // With 100 pixels, water objects take 399, 398 and so on, sky starts at 400 and water sky at
    // 499. The pair in the first region must stay within 4N records together and the sky pair
    // within N, or they overwrite each other.
    switch (pixelClass) {
    case ObjectPixels:
        return n;
    case WaterObjectPixels:
        return 4 * pixelCount - 1 - n;
    case SkyPixels:
        return 4 * pixelCount + n;
    case WaterSkyPixels:
    default:
        return 5 * pixelCount - 1 - n;
    }
}

int lightsPerTileFor(int tileCount)
{
    constexpr int64_t offsetLimit = int64_t(1) << (32 - kLightCountBits);
    if (tileCount <= 0)
        return kMaxLightsPerTile;
    // The offset limit is 2^21, or 2097152. 1980 tiles would allow 1059 lights, so 1024 applies;
    // 4096 tiles get 512.
    return static_cast<int>(std::min<int64_t>(kMaxLightsPerTile, offsetLimit / tileCount));
}

float cubicBSpline(float x)
{
    x = std::fabs(x);
    if (x < 1.0f)
        return (3.0f * x * x * x - 6.0f * x * x + 4.0f) / 6.0f;
    if (x < 2.0f)
        return (2.0f - x) * (2.0f - x) * (2.0f - x) / 6.0f;
    return 0.0f;
}

std::vector<SResolveTap> resolveFilterTaps(const std::vector<QPointF>& samplePositions)
{
    std::vector<SResolveTap> taps;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            for (int k = 0; k < static_cast<int>(samplePositions.size()); ++k) {
                const float u = static_cast<float>((samplePositions[k].x() - 0.5 + dx) / 1.125);
                const float v = static_cast<float>((samplePositions[k].y() - 0.5 + dy) / 1.125);
                const float w = cubicBSpline(u) * cubicBSpline(v);
                // For positions within 0..1 the largest |u| is 1.5 / 1.125, about 1.33, inside the
                // spline's reach of 2, so each pair is kept and four samples give 36 taps. The
                // weights are not normalised to sum to one.
                if (w > 0.0f)
                    taps.push_back({dx, dy, k, w});
            }
        }
    }
    return taps;
}

SCascadeSplits cascadeSplits(float nearZ, float farZ, float minNear)
{
    SCascadeSplits s;
    // Written as negated comparisons so that NaN is rejected too; the result then keeps count 0.
    if (!(nearZ > 0.0f) || !(farZ > 0.0f))
        return s;
    if (farZ < nearZ)
        std::swap(nearZ, farZ);
    const int lg = static_cast<int>(std::lround(std::log2(farZ / nearZ)));
    s.count = std::clamp(lg, 1, kMaxShadowCascades);
    // The count was taken from the unclamped range and stays 4 after this narrowing. With near
    // 0.1, far 10000 and minNear 1, the range becomes 1..400 and the borders about 1, 4.5, 20, 89
    // and 400.
    if (lg > kMaxShadowCascades) {
        nearZ = std::max(nearZ, minNear);
        farZ = std::min(farZ, 400.0f * nearZ);
    }
    const float ratio = farZ / nearZ;
    for (int i = 0; i <= s.count; ++i)
        s.bounds[i] = nearZ * std::pow(ratio, static_cast<float>(i) / static_cast<float>(s.count));
    return s;
}

int32_t orderedIntFromFloat(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // Negative floats grow in bit pattern as they fall in value, so the subtraction reverses them:
    // -1.0 gives -1065353216 and -2.0 gives -1073741824. Negative zero maps to 0 like positive
    // zero, so its sign does not survive the round trip.
    if (bits & 0x80000000u)
        return static_cast<int32_t>(0x80000000u - bits);
    return static_cast<int32_t>(bits);
}

float floatFromOrderedInt(int32_t value)
{
    const uint32_t bits = value < 0 ? 0x80000000u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

QPointF evsmWarp(float depth, float positiveExponent, float negativeExponent)
{
    const double d = 2.0 * depth - 1.0;
    // Both components rise with depth, the second because of its leading minus. At the default
    // exponent the first peaks near 1.7e18, and even its square, about 3e36, fits a 32-bit float.
    return QPointF(std::exp(positiveExponent * d), -std::exp(-negativeExponent * d));
}

// ---------------------------------------------------------------- tone curves

bool isToneMap(int algorithm)
{
    // Index 7 is a gap in the enum, so the range test stops at 6 and 8 is tested on its own.
    return (algorithm >= ToneLinear && algorithm <= ToneAcesFitted) || algorithm == ToneLuminanceExponential;
}

float luminance(const QVector3D& c)
{
    return 0.212671f * c.x() + 0.715160f * c.y() + 0.072169f * c.z();
}

namespace
{
using Curve = float (*)(float);

QVector3D perChannel(const QVector3D& c, Curve f)
{
    return QVector3D(f(c.x()), f(c.y()), f(c.z()));
}

float exponential(float x)
{
    return 1.0f - std::exp(-x);
}

// The filmic curve of Hejl and Burgess-Dawson gives display-encoded values (gamma 2.2 built in); it is taken back
// to linear here because the post-process encodes to sRGB after the curve.
float hejlDawson(float x)
{
    x = std::max(0.0f, x - 0.004f);
    const float y = (x * (6.2f * x + 0.5f)) / (x * (6.2f * x + 1.7f) + 0.06f);
    return std::pow(y, 2.2f);
}

float acesFilm(float x)
{
    x *= 0.6f;
    // The quotient tends to 2.51 / 2.43, slightly above 1, for bright input, hence the clamp.
    return std::clamp((x * (2.51f * x + 0.03f)) / (x * (2.43f * x + 0.59f) + 0.14f), 0.0f, 1.0f);
}

float reinhard(float x)
{
    return x / (1.0f + x);
}

float uncharted2Curve(float x)
{
    constexpr float A = 0.15f, B = 0.50f, C = 0.10f, D = 0.20f, E = 0.02f, F = 0.30f;
    // At x = 0 the fraction equals E / F, so subtracting it maps black to exactly 0.
    return ((x * (A * x + C * B) + D * E) / (x * (A * x + B) + D * F)) - E / F;
}

float uncharted2(float x)
{
    // Dividing by the curve at 11.2 makes that the white point; as the input is doubled, 5.6 maps
    // to 1 and brighter input goes above it.
    return uncharted2Curve(2.0f * x) / uncharted2Curve(11.2f);
}

float rrtAndOdtFit(float v)
{
    return (v * (v + 0.0245786f) - 0.000090537f) / (v * (0.983729f * v + 0.4329510f) + 0.238081f);
}

QVector3D acesFitted(const QVector3D& c)
{
    const QVector3D in(0.59719f * c.x() + 0.35458f * c.y() + 0.04823f * c.z(),
                       0.07600f * c.x() + 0.90834f * c.y() + 0.01566f * c.z(),
                       0.02840f * c.x() + 0.13383f * c.y() + 0.83777f * c.z());
    const QVector3D f = perChannel(in, rrtAndOdtFit);
    const QVector3D out(1.60475f * f.x() - 0.53108f * f.y() - 0.07367f * f.z(),
                        -0.10208f * f.x() + 1.10813f * f.y() - 0.00605f * f.z(),
                        -0.00327f * f.x() - 0.07276f * f.y() + 1.07602f * f.z());
    // The rows of both matrices sum to about 1, keeping greys neutral, but the negative terms of
    // the second can push saturated colours outside 0..1.
    return QVector3D(std::clamp(out.x(), 0.0f, 1.0f), std::clamp(out.y(), 0.0f, 1.0f), std::clamp(out.z(), 0.0f, 1.0f));
}
} // namespace

QVector3D toneMap(int algorithm, const QVector3D& c)
{
    switch (algorithm) {
    case ToneExponential:
        return perChannel(c, exponential);
    case ToneHejlDawson:
        return perChannel(c, hejlDawson);
    case ToneAcesFilm:
        return perChannel(c, acesFilm);
    case ToneReinhard:
        return perChannel(c, reinhard);
    case ToneUncharted2:
        return perChannel(c, uncharted2);
    case ToneAcesFitted:
        return acesFitted(c);
    case ToneLuminanceExponential: {
        const float l = luminance(c);
        // One factor scales all three channels, which keeps their ratios; luminance 1 gives about
        // 0.63. The test avoids dividing by zero and turns non-positive luminance black.
        return l > 0.0f ? c * ((1.0f - std::exp(-l)) / l) : QVector3D();
    }
    case ToneLinear:
    default:
        return c;
    }
}

} // namespace deferred

namespace deferred
{
float circleOfConfusion(float depthMeters, float focusCentre, float focusHalfRange)
{
    if (!(focusHalfRange > 0.0f))
        return 0.0f; // no focus range: everything in focus
    const float coc =
        std::clamp(0.5f * (depthMeters - focusCentre) / focusHalfRange, -kMaxCircleOfConfusion, kMaxCircleOfConfusion);
    // Blur starts only at twice the half range from the centre: with centre 10 and half range 2,
    // depth 13 gives 0.75 and so 0, while depth 14 gives 1.
    return std::abs(coc) < 1.0f ? 0.0f : coc;
}

int bloomLevelsFor(int requested, int bloomWidth)
{
    const int byWidth = bloomWidth > 0 ? int(std::floor(std::log2(double(bloomWidth)))) + 1 : 1;
    // A width of 1920 allows 11 levels. The outer max keeps one level even for a request of zero
    // or less.
    return std::max(1, std::min({requested, byWidth, 12}));
}

float bloomCompositeAlpha(float strength, int levels, float bloomFactor)
{
    return std::clamp(strength, 0.0f, 1.0f) / float(std::max(1, levels)) * bloomFactor;
}

bool bloomFactorIsZero(const float sunDirection[3], const float earthCenter[3])
{
    // The zenith at the camera (the origin) points away from the Earth's centre.
    const double cx = earthCenter[0], cy = earthCenter[1], cz = earthCenter[2];
    const double sx = sunDirection[0], sy = sunDirection[1], sz = sunDirection[2];
    const double centreLength = std::sqrt(cx * cx + cy * cy + cz * cz);
    const double sunLength = std::sqrt(sx * sx + sy * sy + sz * sz);
    if (!(centreLength > 0.0) || !(sunLength > 0.0) || !std::isfinite(centreLength) || !std::isfinite(sunLength))
        return false;
    // The minus sign turns the direction to the Earth's centre into the zenith. Dividing by both
    // lengths means neither input has to be normalised.
    const double sinElevation = -(cx * sx + cy * sy + cz * sz) / (centreLength * sunLength);
    return sinElevation > 0.01;
}

namespace
{
float fract(float v)
{
    // floor rather than truncation keeps negative input in range: -0.25 gives 0.75, which matters
    // because the sine below can be negative.
    return v - std::floor(v);
}
} // namespace

float signalNoiseRand(float x, float y)
{
    return fract(std::sin(x * 12.9898f * 3.141f + y * 78.233f * 3.141f) * 43758.5453f);
}

float interleavedGradientNoise(float x, float y)
{
    return fract(52.9829189f * fract(x * 0.06711056f + y * 0.00583715f));
}

int shadowMapSizeForView(int width, int height, bool highMemoryTier, int productSize)
{
    if (highMemoryTier || width <= 0 || height <= 0)
        return productSize;
    // The product is formed in double so large sides cannot overflow int. 1280 x 720 gives 960,
    // rounded up to 1024.
    const int side = int(std::ceil(std::sqrt(double(width) * double(height))));
    const int rounded = (side + 127) / 128 * 128;
    // The product size is applied last, so it wins even when it is below the 512 minimum.
    return std::min(productSize, std::max(kLowTierMinShadowMapSize, rounded));
}
} // namespace deferred
