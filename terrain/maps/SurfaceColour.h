// Colour science of the surface splatting, on the CPU: CIE L*a*b* of linear sRGB colours (D65 white, 2 degree
// observer), the CIE94 and CIEDE2000 colour differences, the ground-type palette and its weights, and the height
// blend. resources/shaders/3d/maps/splattingColour.glsl computes the same on the GPU.
//
// CIE94 leaves its weights to the application; the splatting uses the graphic-arts set, kL = kC = kH = 1,
// K1 = 0.045, K2 = 0.015, with the palette colour as the reference (its chroma scales SC and SH). These constants
// live here and in splattingColour.glsl only.
#pragma once

#include <array>

namespace surfacemap
{
using Vec3 = std::array<double, 3>;

constexpr double kCie94K1 = 0.045;
constexpr double kCie94K2 = 0.015;

// One sRGB-encoded channel (0..1) to linear.
double srgbToLinear(double c);
// Linear sRGB (0..1) to CIE XYZ and to L*a*b* relative to the D65 white.
Vec3 linearRgbToXyz(const Vec3& rgb);
Vec3 xyzToLab(const Vec3& xyz);
Vec3 linearRgbToLab(const Vec3& rgb);

// CIE94 difference of sample from reference (not symmetric: the reference's chroma weights the terms).
double cie94(const Vec3& referenceLab, const Vec3& sampleLab);
// CIEDE2000 difference (kL = kC = kH = 1).
double ciede2000(const Vec3& lab1, const Vec3& lab2);

// The ground types of a region's splatting materials.
enum EGroundType : int
{
    SnowGround = 0,
    SoilGround = 1,
    SandGround = 2,
    ScreeGround = 3,
    GrassGround = 4,
    CliffGround = 5,
    SeaBottomGround = 6,
    PlainGround = 7,
    PaletteSize = 5
};
// The palette the raster colour is classified against (sRGB bytes); snow has no colour of its own.
constexpr std::array<std::array<int, 3>, PaletteSize> kSplattingPalette = {
    {{0, 0, 0}, {114, 0, 0}, {0, 0, 255}, {144, 144, 144}, {0, 64, 0}}};
// Weights of the ground types for a linear base colour: exp(-CIE94 / 8) against each palette colour, snow 0,
// normalised to sum 1.
std::array<double, PaletteSize> paletteWeights(const Vec3& linearColour);
// Weight exp(-dE / 8) of a material layer whose mean albedo is dE (CIEDE2000) away from the base colour.
double layerWeight(const Vec3& linearLayerAlbedo, const Vec3& linearColour);

double luminance(const Vec3& c);
// Share of the second surface where two surfaces with heights meet (higher wins, softened over depth).
double blendWithDepth(double h1, double a1, double h2, double a2, double depth);
} // namespace surfacemap
