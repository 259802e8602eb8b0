/*
 * Fills arrays with unit vectors spread evenly by area, one set random and one fixed. Both rest on
 * the same fact: equal steps of z cut equal areas from a sphere, so a uniform z with a uniform
 * angle about the z axis gives uniform directions. The fixed set takes its pairs from
 * hammersleyPoint.
 */
#include "geo/DirectionSamples.h"

#include "geo/GeoConstants.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

void fillRandomSphereDirections(Vector3D (&out)[kRandomSphereDirectionCount], std::optional<std::uint32_t> seed)
{
    const std::uint32_t s =
        seed ? *seed : static_cast<std::uint32_t>(std::chrono::system_clock::now().time_since_epoch().count());
    std::mt19937 gen(s);
    // Uniform in [0, 1) from two consecutive 32-bit outputs.
    auto uniform = [&gen]() {
        // Separate statements fix the draw order: the first output is the low word, the second the
        // high word.
        const double x1 = gen();
        const double x2 = gen();
        return (x1 + x2 * 4294967296.0) / 18446744073709551616.0;
    };
    for (Vector3D& v : out) {
        const double u1 = uniform();
        const double u2 = uniform();
        const double phi = geo::kTwoPi * u1;
        // With u2 = 0.25 the cosine is 0.5 and theta 60 degrees, the cap holding a quarter of the
        // area.
        const double theta = std::acos(1.0 - 2.0 * u2);
        const double st = std::sin(theta);
        v = Vector3D(std::cos(phi) * st, std::sin(phi) * st, std::cos(theta));
    }
}

QPair<float, float> hammersleyPoint(std::uint32_t i)
{
    std::uint32_t b = i;
    // Swaps halves, then bits, pairs, nibbles and bytes, which reverses all 32 bits: i = 3 becomes
    // 0xC0000000, or 0.75 after scaling by 2^-32.
    b = (b << 16) | (b >> 16);
    b = ((b & 0x55555555u) << 1) | ((b & 0xAAAAAAAAu) >> 1);
    b = ((b & 0x33333333u) << 2) | ((b & 0xCCCCCCCCu) >> 2);
    b = ((b & 0x0F0F0F0Fu) << 4) | ((b & 0xF0F0F0F0u) >> 4);
    b = ((b & 0x00FF00FFu) << 8) | ((b & 0xFF00FF00u) >> 8);
    return qMakePair(float(double(i) / 1024.0), float(double(b) * 2.3283064365386963e-10));
}

void fillHemisphereDirections(float (&out)[2 * kHemisphereDirectionCount][3])
{
    for (int i = 0; i < kHemisphereDirectionCount; ++i) {
        const QPair<float, float> h = hammersleyPoint(std::uint32_t(i));
        // Runs from 1 at i = 0 down to 1/1024, so no direction lies on the equator and the negated
        // half repeats none.
        const float z = 1.0f - h.first;
        const float r = std::sqrt(std::max(0.0f, 1.0f - z * z));
        const float phi = 2.0f * float(geo::kPi) * h.second;
        const float x = std::cos(phi) * r;
        const float y = std::sin(phi) * r;
        out[i][0] = x;
        out[i][1] = y;
        out[i][2] = z;
        out[kHemisphereDirectionCount + i][0] = -x;
        out[kHemisphereDirectionCount + i][1] = -y;
        out[kHemisphereDirectionCount + i][2] = -z;
    }
}
