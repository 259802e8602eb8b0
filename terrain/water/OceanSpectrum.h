// The ocean's directional wave spectrum on the CPU: the spectrum function, the phase generator, the initial
// amplitudes of the four nested periodic grids and the slope variances the surface's roughness is built from.
#pragma once

#include <QtGlobal>

#include <array>
#include <vector>

namespace ocean
{
constexpr double kGravity = 9.81;

// The water parameters (set once by the scene; the defaults are the product's). Tests lower the FFT size and the
// pass count together (passes = log2 of the size).
struct SWaterParameters
{
    int fftPasses = 8;
    int fftSize = 256;
    std::array<float, 4> gridSizes = {5409.0f, 425.0f, 31.0f, 3.0f}; // metres, largest first
    int slopeVarianceSize = 4;
    float windSpeed = 6.0f;      // U10, m/s
    float inverseWaveAge = 0.84f; // Omega
    float amplitude = 1.0f;      // A
    float cm = 0.23f;            // m/s, minimum phase speed of capillary-gravity waves
    float km = 370.0f;           // rad/m
    std::array<float, 4> choppiness = {1.0f, 2.9f, 1.0f, 0.9f};

    // The size is a power of two of at least 8 (one 8 x 8 work group) and the pass count is its log2.
    bool valid() const;
};

// Angular frequency of a wave number: sqrt(g k (1 + (k / km)^2)).
double dispersion(double k, double km);

// The unified directional spectrum of the parameters.
class COceanSpectrum
{
public:
    explicit COceanSpectrum(const SWaterParameters& parameters);

    double peakWaveNumber() const { return m_kp; } // kp
    double peakPhaseSpeed() const { return m_cp; } // cp
    double frictionVelocity() const { return m_uStar; }

    // S(kx, ky); 0 for kx < 0 and at k = 0. omnidirectional: A (Bl + Bh) / k^3 of k = |(kx, ky)|.
    double value(double kx, double ky, bool omnidirectional = false) const;
    // The slope variance of the whole spectrum: sum of k^2 S_omni(k) dk over k = 0.005 * 1.001^n below 1000.
    double theoreticSlopeVariance() const;

private:
    SWaterParameters m_p;
    double m_kp;
    double m_cp;
    double m_uStar;
};

// The phase generator: seed = (seed * 1103515245 + 12345) mod 2^31, r = (seed >> 7) / 2^24, starting from 12345678.
class CPhaseGenerator
{
public:
    static constexpr quint32 kStartSeed = 12345678u;
    double next();
    quint32 seed() const { return m_seed; }

private:
    quint32 m_seed = kStartSeed;
};

// The one generator of the process (GUI thread only): a second spectrum continues where the first stopped.
CPhaseGenerator& processPhaseGenerator();

// Initial amplitudes h0 of the four grids, N x N texels row by row, four floats per texel: (re, im) of grid 1 and
// of grid 2 in the first array, of grids 3 and 4 in the second.
struct SSpectrumData
{
    int size = 0;
    std::vector<float> grids12;
    std::vector<float> grids34;

    // The complex amplitude of grid g (0-3) at texel (x, y).
    float re(int g, int x, int y) const { return data(g)[index(g, x, y)]; }
    float im(int g, int x, int y) const { return data(g)[index(g, x, y) + 1]; }

private:
    const std::vector<float>& data(int g) const { return g < 2 ? grids12 : grids34; }
    size_t index(int g, int x, int y) const { return (size_t(y) * size_t(size) + size_t(x)) * 4 + size_t(g & 1) * 2; }
};

// The signed wave index of a texel coordinate: x, or x - N from N / 2 on.
inline int signedIndex(int x, int n)
{
    return x >= n / 2 ? x - n : x;
}

// Draws the amplitudes: per texel row by row, grids 1-4 within a texel; an amplitude whose wave-number components
// are both below the grid's cut-off (pi / L1 for grid 1, the previous grid's Nyquist number N pi / L(g-1) for the
// others) is exactly 0 and draws nothing; otherwise h = sqrt(S / 2) dk at phase 2 pi r.
SSpectrumData generateSpectrum(const SWaterParameters& parameters, const COceanSpectrum& spectrum,
                               CPhaseGenerator& generator);

// The slope variance the grids resolve: sum over texels and grids of (kx^2 + ky^2) |h0|^2 x 2.
double resolvedSlopeVariance(const SWaterParameters& parameters, const SSpectrumData& data);
} // namespace ocean
