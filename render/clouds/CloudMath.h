#pragma once

// CPU forms of the cloud and aerial scattering formulas (the shaders' twins in resources/shaders/3d/clouds/), and
// the small decisions the cloud renderers make on the CPU: which cloud is the cloud layer, its parameters, the
// cloud noise file. Lengths are km unless named otherwise.

#include "geo/Matrix4x4D.h"

#include <QByteArray>
#include <QList>
#include <QPoint>
#include <QString>

#include <array>
#include <functional>
#include <vector>

struct SVisualCloud;

namespace clouds
{
constexpr double kEarthRadiusKm = 6371.0;
constexpr double kEarthRadiusMeters = 6371000.0;
constexpr int kCloudLayerType = 14;      // the cloud drawn as the cloud layer's shells
constexpr int kNoiseVectors = 16384;     // vec4 entries of the cloud noise buffer (262144 bytes)
constexpr int kMaxScatteringLayers = 16; // layers of one half-size texel of the scattering pass

// Half-size texel marched in frame f inside the 2 x 2 block (x, y): (2x + (f & 1), 2y + ((f >> 1) & 1)).
QPoint marchedTexel(int blockX, int blockY, int frame);

// Height above the ground sphere of a position in the cloud's local frame: h = z + (x^2 + y^2) / (2 (z + 6371)).
double cloudHeight(double x, double y, double z);

// Shape parameters of a cloud type code (bits 0-9 of the record's type).
struct SCloudShape
{
    double baseCoverage = 0.0;
    double extinction = 100.0; // per km
    std::array<double, 3> lowScale{{1.0 / 65.0, 1.0 / 65.0, 1.0 / 65.0}};
    double highScale = 1.0 / 3.0;
    double weatherScale = 1.0 / 100.0;
};
SCloudShape cloudShape(int typeCode);

// Vertical extent of a cloud record: bottom = (altitude - 600) / 1000, top = (altitude + depth + 600) / 1000 km.
struct SCloudVolume
{
    double bottom = 0.0;
    double top = 0.0;
    double halfThickness = 0.0;
    double radius = 0.0;
};
SCloudVolume cloudVolume(double altitudeMeters, double depthMeters, double radiusKm);

// End heights (km) of the vertical profile of cloud type t; taken relative to the bottom where the bottom lies
// above the rising end.
std::array<double, 2> profileHeights(double t, double bottom, double top);

// The textures the density reads, as functions of the local position (already scaled) and the level.
struct SDensitySamplers
{
    std::function<std::array<double, 4>(double u, double v, double level)> weather; // g coverage, b type
    std::function<std::array<double, 4>(double x, double y, double z, double level)> lowNoise;
    std::function<std::array<double, 4>(double u, double v, double level)> curl;
    std::function<std::array<double, 4>(double x, double y, double z, double level)> highNoise;
    double weatherSize = 256.0, lowNoiseSize = 128.0, highNoiseSize = 32.0, curlSize = 128.0;
};

// getCloudDensity: density 0..1 of a local position (km) for a level log2(step) and the low-frequency switch.
double cloudDensity(const SCloudShape& shape, const SCloudVolume& volume, std::array<double, 3> p, double logStep,
                    bool low, const SDensitySamplers& samplers, bool hasWind = false, double timeStampMs = 0.0);

// Part of a ray inside a sphere as ray parameters (t0 <= t1); false when it misses or lies behind.
bool sphereInterval(const std::array<double, 3>& origin, const std::array<double, 3>& dir,
                    const std::array<double, 3>& centre, double radius, double& t0, double& t1);
// The cloud zone along a ray: inside the bounding sphere and the top sphere, from 0 on, less the part inside the
// bottom sphere (the first piece that remains). The Earth centre and the bounding sphere are in the ray's frame.
bool cloudZone(const std::array<double, 3>& start, const std::array<double, 3>& dir,
               const std::array<double, 3>& centre, double radius, const std::array<double, 3>& earthCentre,
               double bottom, double top, double& z0, double& z1);

// Cloud layer cap vertex for the tessellation coordinate (u, v): x = (r / radius)(2u - 1), y likewise,
// z = sqrt(1 - x^2 - y^2) (0 where the cap is wider than the sphere), times radius (Earth radii).
std::array<double, 3> capVertex(double u, double v, double altitudeMeters, double rangeMeters);

// 3D cellular noise F1 (the shaders' cellularF1) and its fractal sum.
double cellularF1(double x, double y, double z);
double fbmWorley(double x, double y, double z, int octaves);
// Coverage of the cloud layer at tessellation coordinate (u, v) and local position (metres).
double capCoverage(double u, double v, double xMeters, double yMeters, double density);

// The cloud layer of a cloud list: the first cloud of type 14, -1 without one.
int selectedCloudLayer(const QList<SVisualCloud>& clouds);
struct SCloudLayerParameters
{
    double latitude = 0.0;
    double longitude = 0.0;
    double altitudeMeters = 0.0; // the cloud's height plus the frame's offset
    double rangeMeters = 0.0;    // the cloud's range (km) x 1000
    int type = 0;
    double density = 0.0; // bits 10-16 of the packed word, percent / 100
};
SCloudLayerParameters cloudLayerParameters(const SVisualCloud& cloud, double altitudeOffsetMeters);
// Local-to-camera matrix of a layer: view x rotation by the longitude about the polar axis x rotation by minus the
// latitude about the x axis.
Matrix4x4D cloudLayerMatrix(const Matrix4x4D& view, double latitude, double longitude);

// ":/cloudNoise.dat": big-endian 32-bit count and that many four-double vectors, as floats. At most `capacity`
// vectors are kept (the rest are skipped with a note in `note`); a count that the data does not hold, or a
// negative count, is an error (empty result, message in `note`).
std::vector<float> parseCloudNoise(const QByteArray& data, int capacity, QString* note = nullptr);

// One layer of the scattering pass and the compositing loop, with the air of a gap given by a function.
struct SScatteringLayer
{
    double start = 0.0, end = 0.0;
    std::array<double, 3> transmittance{{1.0, 1.0, 1.0}};
    std::array<double, 3> scattering{{0.0, 0.0, 0.0}};
};
using AirFunction = std::function<void(double from, double to, std::array<double, 3>& T, std::array<double, 3>& S)>;
struct SComposite
{
    std::array<double, 3> transmittance{{1.0, 1.0, 1.0}};
    std::array<double, 3> scattering{{0.0, 0.0, 0.0}};
};
// Stable sort by start and front-to-back compositing up to endDistance (km; a huge value for the sky).
SComposite compositeLayers(std::vector<SScatteringLayer> layers, double endDistance, const AirFunction& air);
// Whether a smoke, particle or cloud-shell layer at distance d stays in front of a surface at surfaceDistance.
inline bool layerInFront(double d, double surfaceDistance)
{
    return d < surfaceDistance;
}
} // namespace clouds
