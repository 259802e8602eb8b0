#pragma once

// The dense tables of a projector channel, built on the CPU from the channel's sparse control data: the 81 x 81 warp
// map (output position of each sample in device coordinates), the 81 x 81 direction map (the view direction each
// sample shows, x right, y forward, z up) and the edge-blend curves. Pure functions; the warp renderer uploads the
// results as textures.

#include <QPointF>
#include <QString>
#include <QVector>

#include <array>
#include <vector>

class SWarpChannel;

namespace warp
{
constexpr int kMapSize = 81;                        // samples per side of the warp and direction maps
constexpr int kMapSteps = kMapSize - 1;             // mesh cells per side
constexpr int kMapEntries = kMapSize * kMapSize;    // 6561
constexpr int kCurveSamples = 81;                   // samples per uploaded edge-blend curve
constexpr double kKnotExponent = 0.5;               // centripetal parameterisation of the edge curves

using Vec2f = std::array<float, 2>;
using Vec3f = std::array<float, 3>;

// Checks that a channel can be turned into meshes without dividing by zero: at least 2 columns and rows, as many
// control points and directions as columns x rows, frustum angles below 90 degrees with a non-empty frustum, and
// for every edge a point count of at least 2 and, for an enabled edge, curves of exactly that many points with no
// point repeated by its successor. Returns an empty string when the channel is usable, else the reason.
QString channelProblem(const SWarpChannel& channel);

// Row-major 81 x 81 warp map (row 0 at the top). Grids whose n - 1 does not divide 80 are sampled at the same
// relative positions (the result equals the stepped scheme wherever that scheme fills the map).
std::vector<Vec2f> buildWarpMap(const SWarpChannel& channel);

// Row-major 81 x 81 map of unit view directions, interpolated like the warp map and normalised.
std::vector<Vec3f> buildDirectionMap(const SWarpChannel& channel);

// One edge-blend curve through `points`; the edge's point count n is passed as (a, b) = (1, n) for the top and
// bottom edges and (n, 1) for left and right. A list of at most two points is returned unchanged; otherwise the
// centripetal Catmull-Rom spline through the points, m * (80 div m) + 1 samples for m = n - 1 segments.
QVector<QPointF> buildBlendRamp(const QVector<QPointF>& points, int a, int b, double exponent = kKnotExponent);

// The curve as exactly kCurveSamples points: a curve of that length is kept, any other is resampled linearly along
// its point index (a two-point curve becomes the straight line between them). An empty curve gives zeros.
std::vector<Vec2f> curveSamples(const QVector<QPointF>& curve);

// Building blocks, exposed for tests.
double catmullRom(double p0, double p1, double p2, double p3, double t); // uniform, tension 0.5
double bicubicPatch(const double patch[4][4], double s, double t);       // s along rows (vertical), t along columns
QPointF centripetalPoint(const QPointF p[4], const double knots[4], double t);
} // namespace warp
