/*
 * Turns tabulated spectra and an aerosol value into the numbers that describe the atmosphere, and
 * integrates air density along a ray. computeScatteringParameters sets the radii first, because
 * computeMieDensity derives the Mie extinction from the shell between them, and then sums the
 * solar spectrum twice for the sky and sun colour factors. integrateOpticalDepth reads the radii
 * and inverse scale heights of a record filled that way. Apart from the constant tables nothing is
 * shared between calls.
 */
#include "render/deferred/SScatteringParameters.h"

#include <algorithm>
#include <cmath>

namespace spectral
{
const double kSolarSpectrum[kSolarSampleCount] = {
    1.11776, 1.14259, 1.01249, 1.14716, 1.72765, 1.73054, 1.6887,  1.61253, 1.91198, 2.03474, 2.02042, 2.02212,
    1.93377, 1.95809, 1.91686, 1.8298,  1.8685,  1.8931,  1.85149, 1.8504,  1.8341,  1.8345,  1.8147,  1.78158,
    1.7533,  1.6965,  1.68194, 1.64654, 1.6048,  1.52143, 1.55622, 1.5113,  1.474,   1.4482,  1.41018, 1.36775,
    1.34188, 1.31429, 1.28303, 1.26758, 1.2367,  1.2082,  1.18737, 1.14683, 1.12362, 1.1058,  1.07124, 1.04992};

// Generated at build time from the colour matching table of colord-data.
const double kCieXyz[kCieSampleCount][3] = {
#include "CieXyz1931.inc"
};

const float kAerosolLog2[kAerosolRows] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
const float kAerosolRatioLog2[kAerosolRows] = {5.0f, 4.6f, 3.2f, 2.5f, 1.6f, 1.2f, 0.85f, 0.6f, 0.0f};
} // namespace spectral

namespace
{
// Linear interpolation of a table sampled from first at step; the end samples outside the range.
double sampleClamped(const double* values, int count, double first, double step, double x)
{
    const double f = (x - first) / step;
    if (f <= 0.0)
        return values[0];
    if (f >= count - 1)
        return values[count - 1];
    // The two returns above leave f between 0 and count - 1, both excluded, so i + 1 is still a
    // valid index.
    const int i = static_cast<int>(f);
    const double t = f - i;
    return values[i] * (1.0 - t) + values[i + 1] * t;
}

// Colour matching value of one column at a wavelength: linear between the 5-nm rows, 0 at or beyond the ends.
double cieAt(int column, double nm)
{
    using namespace spectral;
    const double f = (nm - kCieFirstNm) / kCieStepNm;
    if (f <= 0.0 || f >= kCieSampleCount - 1)
        return 0.0;
    const int i = static_cast<int>(f);
    const double t = f - i;
    return kCieXyz[i][column] * (1.0 - t) + kCieXyz[i + 1][column] * t;
}

// Distance from radius r along zenith cosine mu to the sphere of radius R (the far root), or -1 when missed.
double distanceToSphere(double r, double mu, double R)
{
    // Solves the ray's quadratic for the distance at which the radius equals R. From inside the
    // sphere the far root is never negative; from outside it is negative when the sphere lies
    // behind.
    const double disc = r * r * (mu * mu - 1.0) + R * R;
    if (disc < 0.0)
        return -1.0;
    return -r * mu + std::sqrt(disc);
}
} // namespace

std::array<double, 3> spectrumToRgb(const std::vector<double>& spectrum, double power)
{
    using namespace spectral;
    std::array<double, 3> rgb = {0.0, 0.0, 0.0};
    if (spectrum.empty())
        return rgb;
    const int n = static_cast<int>(spectrum.size());
    auto s = [&](double nm) { return sampleClamped(spectrum.data(), n, kSolarFirstNm, kSolarStepNm, nm); };
    // These three samples become divisors, so the spectrum must not be zero at 630, 550 or 450 nm.
    const double sR = s(kRedNm);
    const double sG = s(kGreenNm);
    const double sB = s(kBlueNm);
    // A sum in 1-nm steps, so no step width appears as a factor. kSolarSpectrum and kCieXyz both
    // end at 830 nm (360 + 47 * 10 and 360 + 94 * 5), where the matching functions count as 0.
    for (int nm = 360; nm < 830; ++nm) {
        const double l = nm;
        const double x = cieAt(0, l);
        const double y = cieAt(1, l);
        const double z = cieAt(2, l);
        const double sl = s(l);
        // Each bracket is one row of the XYZ to linear sRGB matrix. With power -4, light of 450 nm
        // weighs (450 / 630)^-4 = 3.84 in red.
        rgb[0] += std::pow(l / kRedNm, power) * sl * (3.2406 * x - 1.5372 * y - 0.4986 * z) / sR;
        rgb[1] += std::pow(l / kGreenNm, power) * sl * (-0.9689 * x + 1.8758 * y + 0.0415 * z) / sG;
        rgb[2] += std::pow(l / kBlueNm, power) * sl * (0.0557 * x - 0.2040 * y + 1.0570 * z) / sB;
    }
    for (double& c : rgb)
        c *= 683.0; // lumens per watt
    return rgb;
}

int locateInTable(const float* values, int count, float x)
{
    if (count < 2)
        return 0;
    const bool ascending = values[count - 1] >= values[0];
    auto beyond = [&](float v) { return ascending ? v > x : v < x; };
    if (count <= 7) {
        for (int i = 0; i < count; ++i)
            if (beyond(values[i]))
                return i;
        return count - 1;
    }
    // Bisection for the first entry beyond x (entries are monotonic).
    if (!beyond(values[count - 1]))
        return count - 1;
    int lo = 0, hi = count - 1; // beyond(values[hi]) holds
    if (beyond(values[lo]))
        return 0;
    // Entry lo is not beyond x and entry hi is, until they are neighbours. In kAerosolLog2 with x
    // = 1.5, hi goes 8, 4, 2, then lo becomes 1 and 2 is returned.
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (beyond(values[mid]))
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

bool computeMieDensity(SScatteringParameters& p, double aerosol)
{
    using namespace spectral;
    if (std::isnan(aerosol))
        return false;
    const double x = aerosol <= 1.0 ? 0.0 : std::min(std::log2(aerosol), 8.0);
    const int hi = std::max(1, locateInTable(kAerosolLog2, kAerosolRows, static_cast<float>(x)));
    const int lo = hi - 1;
    const double x0 = kAerosolLog2[lo], x1 = kAerosolLog2[hi];
    const double t = std::clamp((x - x0) / (x1 - x0), 0.0, 1.0);
    // An aerosol value of 2^1.5 gives x = 1.5, rows 1 and 2 and t = 0.5, so y = 3.9 and the ratio
    // is 2^3.9 - 1, about 13.9.
    const double y = kAerosolRatioLog2[lo] * (1.0 - t) + kAerosolRatioLog2[hi] * t;
    const double ratio = std::exp2(y) - 1.0;
    const double shell = p.topRadius - p.groundRadius;
    // The vertical depth of an exponential layer is coefficient * H * (1 - exp(-shell / H)). The
    // extinction below inverts the same formula with H = 1.2, so that the Mie depth is ratio times
    // the Rayleigh depth. The shell must be thicker than zero, as it ends up in the divisor.
    const double tauRayleigh = 8.0 * kRayleighGreen * (1.0 - std::exp(-shell / 8.0));
    p.mieG = 0.85;
    p.mieExtinction = tauRayleigh * ratio / (1.2 * (1.0 - std::exp(-shell / 1.2)));
    return true;
}

void computeScatteringParameters(SScatteringParameters& p, double aerosol, double groundRadius, double topRadius)
{
    p.groundRadius = groundRadius;
    p.topRadius = topRadius;
    p.groundRadiusSquared = groundRadius * groundRadius;
    p.topRadiusSquared = topRadius * topRadius;
    p.mieScaleHeight = 1.2;
    p.invMieScaleHeight = 1.0 / 1.2;
    p.rayleighScaleHeight = 8.0;
    p.invRayleighScaleHeight = 1.0 / 8.0;
    // Reads the radii set above. For an aerosol value that is NaN, mieExtinction and mieG keep
    // what they held before the call.
    computeMieDensity(p, aerosol);
    const std::vector<double> solar(spectral::kSolarSpectrum, spectral::kSolarSpectrum + spectral::kSolarSampleCount);
    const std::array<double, 3> sky = spectrumToRgb(solar, -4.0);
    const std::array<double, 3> sun = spectrumToRgb(solar, 0.0);
    for (int c = 0; c < 3; ++c) {
        p.skyRadianceToLuminance[c] = sky[c];
        p.sunRadianceToLuminance[c] = sun[c];
    }
}

std::pair<double, double> integrateOpticalDepth(const SScatteringParameters& p, double heightKm, double mu)
{
    const double r0 = p.groundRadius + heightKm;
    // Positive when the line of the ray cuts the ground sphere; only a downward ray can then hit
    // it. A ray that just grazes the ground passes.
    const double groundDisc = r0 * r0 * (mu * mu - 1.0) + p.groundRadiusSquared;
    if (mu < 0.0 && groundDisc > 0.0)
        return {1e30, 1e30};
    const double length = distanceToSphere(r0, mu, p.topRadius);
    if (length <= 0.0)
        return {0.0, 0.0};
    double depthR = 0.0, depthM = 0.0;
    double t = 0.0;
    auto at = [&](double d, double& densityR, double& densityM) {
        // Radius at distance d along the ray, its height and the cosine of the local zenith angle.
        const double r = std::sqrt(std::max(0.0, r0 * r0 + 2.0 * r0 * mu * d + d * d));
        const double h = r - p.groundRadius;
        densityR = std::exp(-h * p.invRayleighScaleHeight);
        densityM = std::exp(-h * p.invMieScaleHeight);
        return (r0 * mu + d) / std::max(r, 1e-9);
    };
    while (t < length) {
        // The step follows the denser of the two layers; each depth takes its density at the step's middle.
        double densityR, densityM;
        const double localMu = at(t, densityR, densityM);
        // Steps shorten for steep rays and dense air: at ground level a vertical ray advances 0.1
        // km and a horizontal one 1 km, at 8 km height about 0.27 km and 2.7 km.
        double step = (1.0 - 0.9 * std::fabs(localMu)) / std::max(densityR, densityM);
        // Cuts the last step at the top sphere, so no depth is gathered beyond it.
        step = std::min(step, length - t);
        at(t + 0.5 * step, densityR, densityM);
        depthR += densityR * step;
        depthM += densityM * step;
        t += step;
    }
    return {depthR, depthM};
}
