#include "render/objects/LightRangeTable.h"

#include "app/CSetUpEventPump.h"

#include <algorithm>
#include <cmath>

namespace lightrange
{
namespace
{
constexpr double kPi = 3.14159265358979323846;
// g*g and 2g as single-precision values, and 3(1 - g*g) / (2(2 + g*g)).
constexpr double kG2 = double(float(kHenyeyG * kHenyeyG));
constexpr double kTwoG = double(float(2.0 * kHenyeyG));
constexpr double kNormalisation = 0.15289254486560822;
constexpr double kStop = 0.1; // metres between the bisection bounds

double attenuated(double sigma, double d)
{
    return std::exp(-sigma * d) / (d * d);
}
} // namespace

double phaseFunction(double x)
{
    return kNormalisation * (1.0 + x * x) / (4.0 * kPi) * std::pow(1.0 + kG2 - kTwoG * x, -1.5);
}

double haloIntegral(double a, double b, double sigma)
{
    const double e = std::sqrt(std::max(0.0, b * b - a * a));
    const int n = int(std::floor(2.0 * e + 0.5));
    if (n <= 0)
        return 0.0; // no interior samples: the ray is shorter than a metre
    const double step = 2.0 * e / (2.0 * n);
    const double transmittance = std::exp(-sigma * step);
    double sum = 0.0;
    double previous = 0.0;
    for (int j = 0; j <= 2 * n; ++j) {
        const double o = j * step;
        const double r = o - e;
        const double t = r * r + a * a;
        const double w = std::exp(-sigma * std::sqrt(t)) * phaseFunction(-r / std::sqrt(t)) / t;
        if (j > 0)
            sum += std::exp(-sigma * o) * (1.0 - transmittance) * kPi * 0.5 * (w + previous);
        previous = w;
    }
    return sum;
}

STexel texel(int column, int row)
{
    // Inputs in single precision, as the table was defined.
    const double sigma = double(float(3.91 / std::ldexp(1.0, row)));
    const double intensity = double(float(std::pow(10.0, column - 9)));
    const double d0 = 1.0 / std::sqrt(intensity);

    double lower = 0.0;
    double upper = d0;
    while (upper - lower >= kStop) {
        const double m = 0.5 * (lower + upper);
        if (intensity > attenuated(sigma, m))
            upper = m;
        else
            lower = m;
    }
    const double d1 = upper;

    lower = 0.0;
    upper = d1 / 2.0;
    while (upper - lower >= kStop) {
        const double m = 0.5 * (lower + upper);
        if (haloIntegral(m, d1, sigma) < intensity)
            upper = m;
        else
            lower = m;
    }
    return STexel{d1 / d0, d1 > 0.0 ? upper / d1 : 0.0};
}

std::array<float, kColumns * kRows * 2> table()
{
    std::array<float, kColumns * kRows * 2> values{};
    for (int k = 0; k < kRows; ++k) {
        // The table takes seconds on a loaded machine: a view's set-up lets a window close in between rows.
        CSetUpEventPump::pump();
        for (int i = 0; i < kColumns; ++i) {
            const STexel t = texel(i, k);
            values[size_t((k * kColumns + i) * 2)] = float(t.range);
            values[size_t((k * kColumns + i) * 2 + 1)] = float(t.halo);
        }
    }
    return values;
}
} // namespace lightrange
