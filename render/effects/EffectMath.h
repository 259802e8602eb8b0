// The arithmetic of the object effects that the CPU needs as well as the shaders: sizes of the light glow sprites,
// tessellation of hoses and power-line cables, the particle hash and life curves, the emitter multipliers, the
// permutation table that picks texture layers pseudo-randomly. The GLSL twins are in
// resources/shaders/3d/effects/effectsFunc.glsl; tests hold both to the same tables. Free of GL.
#pragma once

#include "scene3d/core/SEmitterDescription.h"

#include <QtGlobal>

#include <array>

namespace effects
{
// The 256-entry reference permutation of the improved gradient noise.
extern const std::array<quint8, 256> kPermutation;
// True when the table holds every value 0..255 exactly once.
bool isPermutation(const std::array<quint8, 256>& table);

// ---- light glow sprites
constexpr float kImposterRadiusMeters = 0.1f;
constexpr float kImposterMinPixels = 4.0f;
constexpr float kImposterMaxPixels = 16.0f;
struct SImposterSize
{
    float projectedPixels = 0.0f; // diameter of the 0.1 m sphere on screen
    float pointSize = 0.0f;       // clamped to 4..16
    float intensityScale = 0.0f;  // (projected / point size)^2 / (pi 0.1^2)
};
// distanceMeters: distance from the eye; pixelsPerMeter: the projection's scale at 1 m (viewport height / 2 /
// tan(half vertical field of view)). A zero or negative distance counts as very near.
SImposterSize imposterSize(float distanceMeters, float pixelsPerMeter);

// ---- hoses
constexpr float kHoseMaxLength = 26.0f;
constexpr int kHoseMaxSegments = 53;
// Segments of a hose of the given length: min(int(2 min(L, 26) + 0.0001), 53), and at least one so that a short
// hose still reaches its end (the curve divides by the count).
int hoseSegmentCount(float lengthMeters);

// ---- power-line cables
struct SPowerLineLevels
{
    bool drawn = false;
    float along = 0.0f;  // segments along the span: mix(2, 16, length / 100)
    float around = 0.0f; // segments around the tube (full program): mix(3, 8, width / 20)
};
// widthPixels: the largest on-screen width of the cable; lengthPixels: the on-screen length of the span. The full
// program draws from 1 pixel of width, the thin-line program from 0.1 pixel.
SPowerLineLevels powerLineLevels(float widthPixels, float lengthPixels, bool lowProgram);
// Coverage alpha of the thin-line program at a point of the given pixel width: smoothstep(0.1, 0.5, width).
float powerLineCoverage(float widthPixels);

// ---- particles
// ((x >> 16) ^ x) * 0x45d9f3b twice, then (x >> 16) ^ x.
quint32 particleHash(quint32 x);
// The float in [0, 1) made of the 23 mantissa bits of a hash under the exponent of 1.0, minus 1.
float hashToUnit(quint32 h);

// Life curve look-up for n points (n is clamped to the points a curve holds): n <= 0 gives 1; before the first
// point its value, at or after the last point its value, otherwise linear interpolation in the segment found by
// binary search (a zero-length segment gives its first value).
float curveValue(const CurvePointFloat* points, int n, float t);
std::array<float, 4> curveValue(const CurvePointVector* points, int n, float t);

// The multipliers of one emitter instance from the part's flag byte and the instance's animation parameters 3, 4, 5.
EmitterParam computeEmitterModulation(quint8 flagByte, float parameter3, float parameter4, float parameter5);

// The time step of the particle clock: clamp(now - last, 0, 1) seconds.
double particleTimeStep(double lastSeconds, double nowSeconds);

// The field of an emitter's particles, whose wind trees and grass sway in: how far from the emitter's origin its
// particles can reach in their longest life (spawner radius, the fastest start velocity and acceleration, half the
// largest size; drag only slows them, so it is left out), at most kMaxFieldReachMeters, and the speed of the air it
// pushes outward at its centre (its fastest start velocity, at most kMaxFieldWind). An emitter that spawns nothing
// (no rate and no burst after its multipliers) has no field; values that are not finite give none either.
constexpr float kMaxFieldReachMeters = 1000.0f;
constexpr float kMaxFieldWind = 50.0f;
struct SEmitterField
{
    float reachMeters = 0.0f;
    float windSpeed = 0.0f; // m/s
};
SEmitterField emitterField(const Emitter& emitter, const EmitterParam& modulation);
} // namespace effects
