#pragma once

// CPU side of the deferred pipeline's fixed layouts and formulas: render sizes, pixel-class records and their
// buffer regions, tile light records, the temporal resolve filter, the sun-shadow cascade splits, the
// order-preserving float encoding of the shadow bounds and the output tone curves. The shaders carry the same
// layouts (resources/shaders/3d/pack_unpackFunc.glsl, shadow and post-process sources); the tests hold both to the
// same values.

#include <QPointF>
#include <QSize>
#include <QVector3D>

#include <array>
#include <cstdint>
#include <vector>

namespace deferred
{
// ---------------------------------------------------------------- sizes

constexpr int kLightTileSize = 32;               // light and emitter lists, depth bounds: one per 32 x 32 pixels
constexpr QSize kDefaultRenderLimit(1920, 1056); // product cap of the render size
constexpr int kGBufferSamples = 4;               // requested sample count of the G-buffer (clamped to the context)

struct SRenderSizes
{
    QSize rounded; // the viewport rounded up to multiples of 32 (before the cap; the camera's LOD factor uses it)
    QSize render;  // after the cap: the size of every full-resolution target
    QSize half;    // half-resolution targets (scattering, clouds)
    QSize tiles;   // 32 x 32 light tiles
};

// Rounds each axis up to a multiple of 32 and caps it at the limit (the limit itself is rounded down to a multiple
// of 32). An empty or negative viewport (a minimised window) gives one tile, so targets stay valid.
SRenderSizes renderSizesFor(const QSize& viewport, const QSize& limit = kDefaultRenderLimit);

// ---------------------------------------------------------------- pixel classes

// Lighting classes in the order of their counters and indirect-dispatch triples.
enum EPixelClass : int
{
    ObjectPixels = 0,
    WaterObjectPixels = 1,
    SkyPixels = 2,
    WaterSkyPixels = 3,
    PixelClassCount = 4
};

constexpr int kPixelRecordGroupSize = 128; // threads per group of the lighting passes
constexpr int kPixelRecordsPerPixel = 5;   // buffer holds 5 x W x H records

// One record: bits 0-3 sample mask, bits 4-17 x, bits 18-31 y.
constexpr uint32_t packPixelRecord(uint32_t sampleMask, uint32_t x, uint32_t y)
{
    return (sampleMask & 0xFu) | ((x & 0x3FFFu) << 4) | ((y & 0x3FFFu) << 18);
}
constexpr uint32_t pixelRecordMask(uint32_t record)
{
    return record & 0xFu;
}
constexpr uint32_t pixelRecordX(uint32_t record)
{
    return (record >> 4) & 0x3FFFu;
}
constexpr uint32_t pixelRecordY(uint32_t record)
{
    return record >> 18;
}

// Index in the pixel-class buffer of the n-th record of a class, N = render width x height: objects grow from 0,
// water objects backwards from 4N - 1, sky from 4N, water sky backwards from 5N - 1.
uint32_t pixelRecordIndex(EPixelClass pixelClass, uint32_t n, uint32_t pixelCount);
// Byte offset of a class's (groups, 1, 1) triple in the indirect-dispatch buffer.
constexpr int indirectDispatchOffset(EPixelClass pixelClass)
{
    return 12 * static_cast<int>(pixelClass);
}
constexpr uint32_t pixelClassGroups(uint32_t recordCount)
{
    return (recordCount + kPixelRecordGroupSize - 1) / kPixelRecordGroupSize;
}

// ---------------------------------------------------------------- tile light records

// A tile keeps up to 1024 light instances. Its record is (offset << 11) | count: the count needs 11 bits to say
// 1024, so no kept light falls out of the list; the offset then has 21 bits.
constexpr int kMaxLightsPerTile = 1024;
constexpr int kLightCountBits = 11;
constexpr uint32_t kLightCountMask = (1u << kLightCountBits) - 1u;
constexpr uint32_t packLightTileRecord(uint32_t offset, uint32_t count)
{
    return (offset << kLightCountBits) | (count & kLightCountMask);
}
constexpr uint32_t lightTileOffset(uint32_t record)
{
    return record >> kLightCountBits;
}
constexpr uint32_t lightTileCount(uint32_t record)
{
    return record & kLightCountMask;
}
// Emitter-field lists: each tile owns a fixed region of this many indices, (row x tiles per row + column) x 1024.
constexpr int kMaxEmittersPerTile = 1024;
// Lights kept per tile so that every offset of tileCount full lists fits the record's 21 offset bits:
// 1024 up to 2048 tiles (the 1920 x 1056 cap has 1980), fewer beyond.
int lightsPerTileFor(int tileCount);

// ---------------------------------------------------------------- temporal resolve filter

// Cubic B-spline: (3x^3 - 6x^2 + 4) / 6 below 1, (2 - x)^3 / 6 up to 2, 0 beyond.
float cubicBSpline(float x);

struct SResolveTap
{
    int dx; // neighbour offset, -1..1
    int dy;
    int sample; // sample index within the neighbour
    float weight;
};
constexpr int kMaxResolveTaps = 9 * kGBufferSamples;
// Every non-zero (neighbour, sample) pair of the resolve filter, neighbours in row order from (-1, -1), samples in
// order: u = (sample.x - 0.5 + dx) / 1.125, v likewise, weight = B(|u|) B(|v|). Positions are in pixel units
// (0..1) as the context reports them.
std::vector<SResolveTap> resolveFilterTaps(const std::vector<QPointF>& samplePositions);

// ---------------------------------------------------------------- sun shadow cascades

constexpr int kMaxShadowCascades = 4;
constexpr int kDefaultShadowMapSize = 1536;
constexpr int kLowTierMinShadowMapSize = 512;
// The side of the sun's shadow cascades for a view of width x height pixels. The high GPU-memory tier keeps the
// product size; the low tier (no memory query, as on a software renderer, where every texture is process memory)
// gives a cascade about as many texels as the view has pixels: the side of a square of width x height pixels,
// rounded up to 128 texels, between 512 and the product size (four 1536^2 cascades with their moments hold about
// 350 MB, more than a small window can show). A size not known yet keeps the product's.
int shadowMapSizeForView(int width, int height, bool highMemoryTier, int productSize = kDefaultShadowMapSize);
constexpr float kShadowExponent = 42.0f;

struct SCascadeSplits
{
    int count = 0;                                      // 0: nothing on screen
    std::array<float, kMaxShadowCascades + 1> bounds{}; // |view z| of the cascade borders, count + 1 used
};
// Cascades over the visible view-depth range [nearZ, farZ] (positive distances): lg = round(log2(far / near)),
// count = clamp(lg, 1, 4); a range wider than 2^4 starts at no less than minNear and ends at no more than
// 400 x that near. Cascade i spans near (far / near)^(i / n) .. near (far / near)^((i + 1) / n).
SCascadeSplits cascadeSplits(float nearZ, float farZ, float minNear);

// Float bits as a signed integer whose order is the float order (negative floats: 2^31 minus the bit pattern), so
// integer atomic min/max work on floats; and back.
int32_t orderedIntFromFloat(float value);
float floatFromOrderedInt(int32_t value);

// EVSM warp of a depth d in 0..1 with the positive and negative exponents: (exp(c+ (2d - 1)), -exp(-c- (2d - 1))).
QPointF evsmWarp(float depth, float positiveExponent = kShadowExponent, float negativeExponent = kShadowExponent);

// ---------------------------------------------------------------- visual-mode bits the lighting reads
// (the frame's plan decides which shadow passes run: FramePassPlan.h)

constexpr uint32_t kVisualSensorModeMask = 0x7u;     // bits 0-2: sensor mode
constexpr uint32_t kVisualShadowsOff = 1u << 7;      // no sun shadows
constexpr uint32_t kVisualLocalShadowsOff = 1u << 8; // no local object shadows

// ---------------------------------------------------------------- output tone curves

// Tone-mapping curves of the output post-process, by the global settings' algorithm index.
enum EToneMap : int
{
    ToneLinear = 0,
    ToneExponential = 1,
    ToneHejlDawson = 2,
    ToneAcesFilm = 3,
    ToneReinhard = 4,
    ToneUncharted2 = 5,
    ToneAcesFitted = 6,
    ToneLuminanceExponential = 8
};
bool isToneMap(int algorithm);
// The curve applied to a linear HDR colour (after the exposure correction); unknown indices act as linear.
QVector3D toneMap(int algorithm, const QVector3D& color);
// Rec. 709 luminance as the shaders compute it.
float luminance(const QVector3D& color);

} // namespace deferred

// ---------------------------------------------------------------- depth of field, bloom, signal noise

namespace deferred
{
constexpr float kMaxCircleOfConfusion = 32.0f;

// Circle of confusion in pixels of a surface at `depthMeters` for the in-focus centre and half range (cocParams):
// 0.5 (depth - centre) / halfRange clamped to -32..32, 0 where its size is under 1. Negative in front of the focus.
float circleOfConfusion(float depthMeters, float focusCentre, float focusHalfRange);

// Mip levels of the bloom chain: the requested count limited by floor(log2(bloom width)) + 1 and by 12.
int bloomLevelsFor(int requested, int bloomWidth);

// Alpha of the bloom composite: strength / levels (strength clamped to 0..1) times the frame's bloom factor.
float bloomCompositeAlpha(float strength, int levels, float bloomFactor);

// True when the frame's bloom factor is certainly 0, from the camera block's sun direction and Earth centre (camera
// space): the sun stands above the camera's horizontal plane by a margin (sine 0.01) that float rounding cannot
// cross. The pre-exposure pass makes the factor non-zero only with the sun below the dipped horizon, which lies
// below that plane. False for a degenerate block (the passes then run and the GPU decides).
bool bloomFactorIsZero(const float sunDirection[3], const float earthCenter[3]);

// The signal-noise shader's hash: fract(sin(dot(c, (12.9898, 78.233) x 3.141)) x 43758.5453).
float signalNoiseRand(float x, float y);

// Interleaved gradient noise of a pixel: fract(52.9829189 x fract(dot(p, (0.06711056, 0.00583715)))).
float interleavedGradientNoise(float x, float y);
} // namespace deferred
