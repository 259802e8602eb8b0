/*
 * Measures how well colours match and turns that into blending weights. Colours go from linear RGB
 * through XYZ to Lab, where a colour difference is computed and an exponential makes a weight of
 * it. The functions keep no state. The Lab conversions expect linear RGB, so sRGB values have to
 * pass srgbToLinear first.
 */
#include "terrain/maps/SurfaceColour.h"

#include <algorithm>
#include <cmath>

namespace surfacemap
{
namespace
{
constexpr double kPi = 3.14159265358979323846;
// Equals the row sums of the matrix in linearRgbToXyz, so linear white (1, 1, 1) becomes L 100
// with a and b practically zero.
constexpr Vec3 kD65 = {0.95047, 1.0, 1.08883};

double labF(double t)
{
    constexpr double d = 6.0 / 29.0;
    // The branches meet at (6/29)^3, about 0.00886, where both give 6/29. The straight part keeps
    // the slope finite near black, and its 4/29 at zero makes L 0 there.
    return t > d * d * d ? std::cbrt(t) : t / (3.0 * d * d) + 4.0 / 29.0;
}

double degrees(double r)
{
    return r * 180.0 / kPi;
}

double radians(double d)
{
    return d * kPi / 180.0;
}

// Hue angle in degrees, 0..360.
double hue(double b, double a)
{
    if (a == 0.0 && b == 0.0)
        return 0.0;
    const double h = degrees(std::atan2(b, a));
    return h < 0.0 ? h + 360.0 : h;
}
} // namespace

double srgbToLinear(double c)
{
    c = std::clamp(c, 0.0, 1.0);
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

Vec3 linearRgbToXyz(const Vec3& c)
{
    return {0.4124564 * c[0] + 0.3575761 * c[1] + 0.1804375 * c[2],
            0.2126729 * c[0] + 0.7151522 * c[1] + 0.0721750 * c[2],
            0.0193339 * c[0] + 0.1191920 * c[1] + 0.9503041 * c[2]};
}

Vec3 xyzToLab(const Vec3& xyz)
{
    const double fx = labF(xyz[0] / kD65[0]);
    const double fy = labF(xyz[1] / kD65[1]);
    const double fz = labF(xyz[2] / kD65[2]);
    return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

Vec3 linearRgbToLab(const Vec3& rgb)
{
    return xyzToLab(linearRgbToXyz(rgb));
}

// Not symmetric: the chroma of r alone scales the chroma and hue terms, so r is the reference, as
// paletteWeights passes it.
double cie94(const Vec3& r, const Vec3& s)
{
    const double dL = r[0] - s[0];
    const double c1 = std::hypot(r[1], r[2]);
    const double c2 = std::hypot(s[1], s[2]);
    const double dC = c1 - c2;
    const double da = r[1] - s[1];
    const double db = r[2] - s[2];
    // Rounding can push the hue part slightly below zero for colours of nearly equal hue; the
    // clamp keeps the root real.
    const double dH2 = std::max(da * da + db * db - dC * dC, 0.0);
    const double sC = 1.0 + kCie94K1 * c1;
    const double sH = 1.0 + kCie94K2 * c1;
    return std::sqrt(dL * dL + (dC / sC) * (dC / sC) + dH2 / (sH * sH));
}

double ciede2000(const Vec3& lab1, const Vec3& lab2)
{
    const double L1 = lab1[0], a1 = lab1[1], b1 = lab1[2];
    const double L2 = lab2[0], a2 = lab2[1], b2 = lab2[2];
    const double cMean = (std::hypot(a1, b1) + std::hypot(a2, b2)) / 2.0;
    const double c7 = std::pow(cMean, 7.0);
    const double g = 0.5 * (1.0 - std::sqrt(c7 / (c7 + std::pow(25.0, 7.0))));
    const double a1p = (1.0 + g) * a1;
    const double a2p = (1.0 + g) * a2;
    const double c1p = std::hypot(a1p, b1);
    const double c2p = std::hypot(a2p, b2);
    const double h1p = hue(b1, a1p);
    const double h2p = hue(b2, a2p);

    const double dLp = L2 - L1;
    const double dCp = c2p - c1p;
    double dhp = 0.0;
    // Takes the short way round the circle: from 350 to 10 degrees the raw -340 becomes 20. The
    // sign stays, as the rT term below needs it.
    if (c1p * c2p != 0.0) {
        dhp = h2p - h1p;
        if (dhp > 180.0)
            dhp -= 360.0;
        else if (dhp < -180.0)
            dhp += 360.0;
    }
    const double dHp = 2.0 * std::sqrt(c1p * c2p) * std::sin(radians(dhp / 2.0));

    const double lMean = (L1 + L2) / 2.0;
    const double cpMean = (c1p + c2p) / 2.0;
    double hMean = h1p + h2p;
    // The mean wraps too: 340 and 10 give 355, 350 and 10 give 0. A colour without chroma has hue
    // 0, so the plain sum is then the other colour's hue.
    if (c1p * c2p != 0.0) {
        if (std::abs(h1p - h2p) <= 180.0)
            hMean /= 2.0;
        else if (h1p + h2p < 360.0)
            hMean = (hMean + 360.0) / 2.0;
        else
            hMean = (hMean - 360.0) / 2.0;
    }
    const double t = 1.0 - 0.17 * std::cos(radians(hMean - 30.0)) + 0.24 * std::cos(radians(2.0 * hMean))
                     + 0.32 * std::cos(radians(3.0 * hMean + 6.0)) - 0.20 * std::cos(radians(4.0 * hMean - 63.0));
    const double dTheta = 30.0 * std::exp(-std::pow((hMean - 275.0) / 25.0, 2.0));
    const double cp7 = std::pow(cpMean, 7.0);
    const double rC = 2.0 * std::sqrt(cp7 / (cp7 + std::pow(25.0, 7.0)));
    const double l50 = (lMean - 50.0) * (lMean - 50.0);
    const double sL = 1.0 + 0.015 * l50 / std::sqrt(20.0 + l50);
    const double sC = 1.0 + 0.045 * cpMean;
    const double sH = 1.0 + 0.015 * cpMean * t;
    const double rT = -std::sin(radians(2.0 * dTheta)) * rC;
    const double x = dLp / sL, y = dCp / sC, z = dHp / sH;
    return std::sqrt(x * x + y * y + z * z + rT * y * z);
}

std::array<double, PaletteSize> paletteWeights(const Vec3& linearColour)
{
    const Vec3 lab = linearRgbToLab(linearColour);
    std::array<double, PaletteSize> w{};
    double sum = 0.0;
    for (int i = SoilGround; i < PaletteSize; ++i) {
        const auto& p = kSplattingPalette[size_t(i)];
        const Vec3 ref =
            linearRgbToLab({srgbToLinear(p[0] / 255.0), srgbToLinear(p[1] / 255.0), srgbToLinear(p[2] / 255.0)});
        // A difference of 8 weighs e^-1, about 0.37, against 1 for an exact match; these two alone
        // would normalise to 0.27 and 0.73.
        w[size_t(i)] = std::exp(-cie94(ref, lab) / 8.0);
        sum += w[size_t(i)];
    }
    for (double& v : w)
        v = sum > 0.0 ? v / sum : 0.0;
    return w;
}

double layerWeight(const Vec3& linearLayerAlbedo, const Vec3& linearColour)
{
    return std::exp(-ciede2000(linearRgbToLab(linearLayerAlbedo), linearRgbToLab(linearColour)) / 8.0);
}

double luminance(const Vec3& c)
{
    return 0.212671 * c[0] + 0.715160 * c[1] + 0.072169 * c[2];
}

// Returns the share of the second layer. Sums of 1.0 and 0.9 with depth 0.2 leave 0.2 and 0.1, so
// the result is 1/3. depth has to be positive, or both remainders are zero and the division has no
// result.
double blendWithDepth(double h1, double a1, double h2, double a2, double depth)
{
    h1 += a1;
    h2 += a2;
    const double m = std::max(h1, h2) - depth;
    const double b1 = std::max(h1 - m, 0.0);
    const double b2 = std::max(h2 - m, 0.0);
    return b2 / (b1 + b2);
}
} // namespace surfacemap
