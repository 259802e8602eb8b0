#pragma once

#include <array>
#include <utility>
#include <vector>

// The scattering parameter record of the atmosphere: radii, scale heights, the Mie ground extinction and phase
// asymmetry, and the spectral-to-RGB luminance factors of sky and sun light computed from the extraterrestrial
// solar spectrum. Lengths in km, coefficients in 1/km.
struct SScatteringParameters
{
    double skyRadianceToLuminance[3] = {0.0, 0.0, 0.0}; // R, G, B
    double sunRadianceToLuminance[3] = {0.0, 0.0, 0.0}; // R, G, B
    double groundRadius = 0.0;
    double topRadius = 0.0;
    double mieExtinction = 0.0; // at the ground
    double mieScaleHeight = 1.2;
    double invMieScaleHeight = 1.0 / 1.2;
    double rayleighScaleHeight = 8.0;
    double invRayleighScaleHeight = 1.0 / 8.0;
    double groundRadiusSquared = 0.0;
    double topRadiusSquared = 0.0;
    double mieG = 0.85; // Mie phase asymmetry
};

namespace spectral
{
// Extraterrestrial solar spectral irradiance, 48 samples at 10-nm steps from 360 nm.
constexpr int kSolarSampleCount = 48;
constexpr double kSolarFirstNm = 360.0;
constexpr double kSolarStepNm = 10.0;
extern const double kSolarSpectrum[kSolarSampleCount];

// CIE 1931 2-degree standard observer, 95 rows at 5-nm steps from 360 nm (x, y, z).
constexpr int kCieSampleCount = 95;
constexpr double kCieFirstNm = 360.0;
constexpr double kCieStepNm = 5.0;
extern const double kCieXyz[kCieSampleCount][3];

// Rayleigh scattering coefficient at 550 nm (1/km), the green channel of the atmosphere block.
constexpr double kRayleighGreen = 0.011262780139821741;
// Wavelengths of the R, G, B channels (nm).
constexpr double kRedNm = 630.0;
constexpr double kGreenNm = 550.0;
constexpr double kBlueNm = 450.0;
// Aerosol table: x = log2 of the aerosol value, y = log2 of the Mie-to-Rayleigh optical depth ratio plus one.
constexpr int kAerosolRows = 9;
extern const float kAerosolLog2[kAerosolRows];
extern const float kAerosolRatioLog2[kAerosolRows];
} // namespace spectral

// Fills the record for an aerosol value (radii in km): radii and their squares, scale heights, the Mie density
// (computeMieDensity) and the sky (wavelength power -4) and sun (power 0) luminance factors of the solar spectrum.
void computeScatteringParameters(SScatteringParameters& p, double aerosol, double groundRadius, double topRadius);

// Radiance-to-luminance factors (R, G, B) of a spectrum sampled at 10-nm steps from 360 nm, each wavelength weighted
// by (lambda / channel wavelength)^power and normalised by the spectrum at the channel's wavelength.
std::array<double, 3> spectrumToRgb(const std::vector<double>& spectrum, double power);

// Mie ground extinction (1/km) and phase asymmetry of an aerosol value, from the aerosol table. Values below 1
// count as 1 (ratio 31), 256 and above give no Mie extinction. A value that is not a number is not a valid
// aerosol value: the record is left unchanged and false is returned.
bool computeMieDensity(SScatteringParameters& p, double aerosol);

// Rayleigh and Mie optical depths (km of ground-density air) from height h (km) above the ground along a ray with
// zenith cosine mu, to the top of the atmosphere. Both are 1e30 when the ray hits the ground, 0 when it never
// reaches the top sphere.
std::pair<double, double> integrateOpticalDepth(const SScatteringParameters& p, double heightKm, double mu);

// Index of the first entry beyond x in the direction of an ascending or descending table (the upper end of the
// bracketing interval); count - 1 when x lies beyond the last entry, 0 when it lies before the first or the table
// has fewer than two entries.
int locateInTable(const float* values, int count, float x);
