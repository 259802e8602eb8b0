/*
 * Models the energy of wind-driven waves and samples it into random wave amplitudes on four nested
 * grids. COceanSpectrum derives its constants from the wind once, and value() then gives the
 * density for a wave vector, which generateSpectrum turns into complex amplitudes. The two
 * slope-variance functions measure the model and the samples, so that their difference tells what
 * the grids miss. Parameters should pass valid() first, since the formulas divide by them and take
 * their logarithms.
 */
#include "terrain/water/OceanSpectrum.h"

#include <cmath>

namespace ocean
{
namespace
{
constexpr double kPi = 3.14159265358979323846;

double sqr(double v)
{
    return v * v;
}
} // namespace

bool SWaterParameters::valid() const
{
    // fftPasses must be the exact base-2 logarithm of the size: 256 goes with 8 passes and no
    // other count.
    return fftSize >= 8 && fftSize <= 4096 && (fftSize & (fftSize - 1)) == 0 && (1 << fftPasses) == fftSize
           && slopeVarianceSize >= 2 && gridSizes[0] > 0.0f && gridSizes[1] > 0.0f && gridSizes[2] > 0.0f
           && gridSizes[3] > 0.0f && windSpeed > 0.0f && inverseWaveAge > 0.0f && cm > 0.0f && km > 0.0f;
}

double dispersion(double k, double km)
{
    return std::sqrt(kGravity * k * (1.0 + sqr(k / km)));
}

COceanSpectrum::COceanSpectrum(const SWaterParameters& parameters)
    : m_p(parameters)
{
    const double u10 = m_p.windSpeed;
    m_kp = kGravity * sqr(m_p.inverseWaveAge / u10);
    m_cp = dispersion(m_kp, m_p.km) / m_kp;
    // Needs m_cp, which in turn needs m_kp, so these steps cannot be reordered.
    const double z0 = 3.7e-5 * sqr(u10) / kGravity * std::pow(u10 / m_cp, 0.9);
    m_uStar = 0.41 * u10 / std::log(10.0 / z0);
}

double COceanSpectrum::value(double kx, double ky, bool omnidirectional) const
{
    const double k = std::sqrt(kx * kx + ky * ky);
    // k = 0 would divide by zero below. The directional form puts all energy into the half plane
    // kx >= 0 and makes up for it by doubling bl and bh in its result.
    if (k <= 0.0 || (!omnidirectional && kx < 0.0))
        return 0.0;
    const double omega = m_p.inverseWaveAge;
    const double km = m_p.km;
    const double cm = m_p.cm;
    const double c = dispersion(k, km) / k;

    // Long waves.
    const double lpm = std::exp(-1.25 * sqr(m_kp / k));
    const double gamma = omega < 1.0 ? 1.7 : 1.7 + 6.0 * std::log(omega);
    const double sigma = 0.08 * (1.0 + 4.0 / (omega * omega * omega));
    // Equals 1 at k = m_kp and falls off on both sides, so jp is largest there, where it equals
    // gamma.
    const double peak = std::exp(-sqr(std::sqrt(k / m_kp) - 1.0) / (2.0 * sigma * sigma));
    const double jp = std::pow(gamma, peak);
    const double fp = lpm * jp * std::exp(-omega / std::sqrt(10.0) * (std::sqrt(k / m_kp) - 1.0));
    const double alphaP = 0.006 * std::sqrt(omega);
    const double bl = 0.5 * alphaP * (m_cp / c) * fp;

    // Short waves.
    const double alphaM = m_uStar < cm ? 0.01 * (1.0 + std::log(m_uStar / cm)) : 0.01 * (1.0 + 3.0 * std::log(m_uStar / cm));
    // Equals 1 at k = km, which centres the short-wave part on that wavenumber.
    const double fm = std::exp(-0.25 * sqr(k / km - 1.0));
    const double bh = 0.5 * alphaM * (cm / c) * fm * lpm;

    if (omnidirectional)
        return m_p.amplitude * (bl + bh) / (k * k * k);
    const double a0 = std::log(2.0) / 4.0;
    const double ap = 4.0;
    const double am = 0.13 * m_uStar / cm;
    // tanh keeps delta below 1, so 1 + delta cos(2 phi) stays positive; it is largest along the x
    // axis and smallest across it.
    const double delta = std::tanh(a0 + ap * std::pow(c / m_cp, 2.5) + am * std::pow(cm / c, 2.5));
    const double phi = std::atan2(ky, kx);
    return m_p.amplitude * (2.0 * bl + 2.0 * bh) * (1.0 + delta * std::cos(2.0 * phi)) / (2.0 * kPi * sqr(sqr(k)));
}

double COceanSpectrum::theoreticSlopeVariance() const
{
    double sum = 0.0;
    // Steps grow by 0.1 percent, so about 12,200 samples cover 0.005 to 1000. Passing ky = 0 is
    // enough, as the omnidirectional form depends on the length of the vector only.
    for (double k = 0.005; k < 1000.0; k *= 1.001) {
        const double next = k * 1.001;
        sum += k * k * value(k, 0.0, true) * (next - k);
    }
    return sum;
}

double CPhaseGenerator::next()
{
    // The product is formed in 64 bits and cut to 31, so the state stays below 2^31.
    m_seed = static_cast<quint32>((quint64(m_seed) * 1103515245ull + 12345ull) & 0x7FFFFFFFull);
    // Dropping 7 of the 31 bits leaves 24, so the result lies in [0, 1): a state of 12345 gives 96
    // / 16777216.
    return double(m_seed >> 7) / double(1u << 24);
}

CPhaseGenerator& processPhaseGenerator()
{
    static CPhaseGenerator generator;
    return generator;
}

SSpectrumData generateSpectrum(const SWaterParameters& p, const COceanSpectrum& spectrum, CPhaseGenerator& generator)
{
    const int n = p.fftSize;
    SSpectrumData data;
    data.size = n;
    data.grids12.assign(size_t(n) * size_t(n) * 4, 0.0f);
    data.grids34.assign(size_t(n) * size_t(n) * 4, 0.0f);
    double kMin[4];
    // Half a step of the first grid, so only its zero wave vector is skipped. Each later grid
    // starts at n pi / L of the grid before, the wavenumber that one reaches at index n / 2, so no
    // wave is counted in two grids.
    kMin[0] = kPi / p.gridSizes[0];
    for (int g = 1; g < 4; ++g)
        kMin[g] = n * kPi / p.gridSizes[size_t(g - 1)];
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            const int i = signedIndex(x, n);
            const int j = signedIndex(y, n);
            for (int g = 0; g < 4; ++g) {
                const double dk = 2.0 * kPi / p.gridSizes[size_t(g)];
                const double kx = i * dk;
                const double ky = j * dk;
                if (std::abs(kx) < kMin[g] && std::abs(ky) < kMin[g])
                    continue;
                const double h = std::sqrt(spectrum.value(kx, ky) / 2.0) * dk;
                // Drawn only for waves that are kept, so a change to the skip test or the loop
                // order changes all later phases.
                const double phase = 2.0 * kPi * generator.next();
                std::vector<float>& target = g < 2 ? data.grids12 : data.grids34;
                // Each texel holds two complex numbers: grids 0 and 2 use the first two floats,
                // grids 1 and 3 the last two.
                const size_t at = (size_t(y) * size_t(n) + size_t(x)) * 4 + size_t(g & 1) * 2;
                target[at] = float(h * std::cos(phase));
                target[at + 1] = float(h * std::sin(phase));
            }
        }
    }
    return data;
}

double resolvedSlopeVariance(const SWaterParameters& p, const SSpectrumData& data)
{
    const int n = data.size;
    double sum = 0.0;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            for (int g = 0; g < 4; ++g) {
                const double dk = 2.0 * kPi / p.gridSizes[size_t(g)];
                const double kx = signedIndex(x, n) * dk;
                const double ky = signedIndex(y, n) * dk;
                const double re = data.re(g, x, y);
                const double im = data.im(g, x, y);
                // generateSpectrum stores a squared amplitude of S / 2 * dk^2 for density S, so
                // the factor 2 restores S * dk^2. Skipped waves hold zeros and add nothing.
                sum += (kx * kx + ky * ky) * (re * re + im * im) * 2.0;
            }
    return sum;
}
} // namespace ocean
