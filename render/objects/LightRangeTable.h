// The light-range table: for a fog extinction and a light's threshold intensity, how far the light stays visible
// directly and how wide its scattering halo is. Computed on the CPU once and sampled by the light culling pass.
#pragma once

#include <array>

namespace lightrange
{
constexpr int kColumns = 12; // threshold intensities 10^(i - 9)
constexpr int kRows = 20;    // extinctions 3.91 / 2^k per metre
constexpr double kHenyeyG = 0.85;

// The Cornette-Shanks phase function (g = 0.85) of a scattering-angle cosine.
double phaseFunction(double cosine);
// Light scattered towards a viewer whose ray passes at lateral distance a from a unit light at distance b, in a
// medium of extinction sigma (metres and per metre).
double haloIntegral(double lateral, double distance, double sigma);

struct STexel
{
    double range; // direct range over the unattenuated range
    double halo;  // halo radius over the direct range
};
// One texel of the table: column i (intensity), row k (extinction).
STexel texel(int column, int row);

// The whole table, row by row, two floats (R, G) a texel: the upload of the RG16F texture.
std::array<float, kColumns * kRows * 2> table();
} // namespace lightrange
