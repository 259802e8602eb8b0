/*
 * Turns a channel's coarse control grid and edge curves into tables of fixed size for upload. For
 * the grids, each component gets an extra ring of points, every map sample is assigned to a grid
 * cell, and a bicubic patch around that cell is evaluated; directions are also normalised. For the
 * edges, buildBlendRamp threads a dense curve through the knots and curveSamples resamples it to
 * the table length. channelProblem is the gate for both paths: the indexing and divisions rely on
 * the sizes it checks, and the two map builders call it themselves. The functions keep no state
 * between calls.
 */
#include "render/warp/WarpMeshes.h"

#include "net/SWarpChannel.h"

#include <algorithm>
#include <cmath>

namespace warp
{
namespace
{
// In the order of the channel's edges array, as channelProblem() uses one index for both.
const char* const kEdgeNames[4] = {"top", "bottom", "left", "right"};

// One component of the control grid extended by one ring: (rows + 2) x (columns + 2), row-major. The rows above
// and below are extrapolated first, then the columns of every extended row.
std::vector<double> extendedComponent(const std::vector<double>& grid, int columns, int rows)
{
    const int ec = columns + 2;
    const int er = rows + 2;
    std::vector<double> out(size_t(ec) * er, 0.0);
    auto at = [&](int r, int c) -> double& { return out[size_t(r) * ec + c]; };
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            at(r + 1, c + 1) = grid[size_t(r) * columns + c];
    // Continues the line through the two outermost points by one step: 10 at the border and 14
    // inside give 6. This needs at least two rows and two columns, which channelProblem()
    // guarantees.
    for (int c = 1; c <= columns; ++c) {
        at(0, c) = 2.0 * at(1, c) - at(2, c);
        at(er - 1, c) = 2.0 * at(er - 2, c) - at(er - 3, c);
    }
    // Runs over the two new rows as well, so the corners are built from values just extrapolated.
    // Done first, it would read zeros there.
    for (int r = 0; r < er; ++r) {
        at(r, 0) = 2.0 * at(r, 1) - at(r, 2);
        at(r, ec - 1) = 2.0 * at(r, ec - 2) - at(r, ec - 3);
    }
    return out;
}

// Cell index and local parameter of map sample `k` (0..80) over `n` control points along one axis. Where n - 1
// divides 80 this is the stepped scheme (80 div (n - 1) samples per cell); otherwise the same relative position.
void cellOf(int k, int n, int& cell, double& local)
{
    // n must be at least 2, otherwise the remainder below divides by zero.
    const int cells = n - 1;
    if (kMapSteps % cells == 0) {
        const int steps = kMapSteps / cells;
        // With n = 5 a cell has 20 steps, so k = 50 gives cell 2 and local 0.5. The last sample, k
        // = 80, would fall into cell 4; the clamp keeps it in cell 3 with local 1.
        cell = std::min(k / steps, cells - 1);
        local = double(k - cell * steps) / steps;
    } else {
        // With n = 4 there are 3 cells: k = 40 gives 120 / 80 = cell 1 and local 40 / 80 = 0.5.
        // Multiplying before dividing keeps the position exact in integers.
        cell = std::min(k * cells / kMapSteps, cells - 1);
        local = double(k * cells - cell * kMapSteps) / kMapSteps;
    }
}

// Interpolates every component of the grid over the 81 x 81 samples; out[entry * comps + component].
std::vector<double> interpolateGrid(const std::vector<std::vector<double>>& components, int columns, int rows)
{
    const int comps = int(components.size());
    std::vector<std::vector<double>> extended;
    for (const auto& c : components)
        extended.push_back(extendedComponent(c, columns, rows));
    const int ec = columns + 2;
    std::vector<double> out(size_t(kMapEntries) * comps, 0.0);
    for (int r = 0; r < kMapSize; ++r) {
        int i = 0;
        double s = 0.0;
        cellOf(r, rows, i, s);
        for (int c = 0; c < kMapSize; ++c) {
            int j = 0;
            double t = 0.0;
            cellOf(c, columns, j, t);
            for (int k = 0; k < comps; ++k) {
                // The ring shifts indices by one, so extended point (i, j) is control point (i -
                // 1, j - 1). The middle four values of the patch are thus the corners of cell (i,
                // j), and the ring supplies the outer neighbours for border cells.
                double patch[4][4];
                for (int a = 0; a < 4; ++a)
                    for (int b = 0; b < 4; ++b)
                        patch[a][b] = extended[k][size_t(i + a) * ec + (j + b)];
                out[(size_t(r) * kMapSize + c) * comps + k] = bicubicPatch(patch, s, t);
            }
        }
    }
    return out;
}

double distance(const QPointF& a, const QPointF& b)
{
    return std::hypot(a.x() - b.x(), a.y() - b.y());
}
} // namespace

// Returns the first problem found, or an empty string for a channel that can be meshed. Sizes are
// checked before contents, so later checks and the builders can index without testing again.
QString channelProblem(const SWarpChannel& ch)
{
    if (ch.columns < 2 || ch.rows < 2)
        return QStringLiteral("control grid of %1 x %2 points (at least 2 x 2 needed)").arg(ch.columns).arg(ch.rows);
    // The product is formed in 64 bits, so large announced dimensions cannot overflow before the
    // comparison.
    const qint64 count = qint64(ch.columns) * ch.rows;
    if (ch.controlPoints.size() != count || ch.controlDirections.size() != count)
        return QStringLiteral("control grid of %1 x %2 with %3 points and %4 directions")
            .arg(ch.columns)
            .arg(ch.rows)
            .arg(ch.controlPoints.size())
            .arg(ch.controlDirections.size());
    const double angles[4] = {ch.left, ch.right, ch.top, ch.bottom};
    // Written as a negated "less than" so that NaN is refused too.
    for (double a : angles)
        if (!(std::abs(a) < 90.0))
            return QStringLiteral("frustum angle of %1 degrees (below 90 needed)").arg(a);
    // One angle of a pair may be negative: left -10 and right 30 is a view lying wholly to the
    // right of the axis. Only the sum has to be positive.
    if (ch.left + ch.right <= 0.0 || ch.top + ch.bottom <= 0.0)
        return QStringLiteral("empty frustum (left %1, right %2, top %3, bottom %4 degrees)")
            .arg(ch.left)
            .arg(ch.right)
            .arg(ch.top)
            .arg(ch.bottom);
    for (int e = 0; e < 4; ++e) {
        const SWarpEdge& edge = ch.edges[e];
        // The count is checked for disabled edges as well; the curves themselves matter only for
        // enabled ones.
        if (edge.count < 2)
            return QStringLiteral("%1 edge with %2 curve points (at least 2 needed)").arg(kEdgeNames[e]).arg(edge.count);
        if (!edge.enabled)
            continue;
        for (const QVector<QPointF>* curve : {&edge.curveA, &edge.curveB}) {
            if (curve->size() != edge.count)
                return QStringLiteral("%1 edge curve of %2 points where %3 are announced")
                    .arg(kEdgeNames[e])
                    .arg(curve->size())
                    .arg(edge.count);
            // Equal neighbours would give a knot interval of zero. Only neighbours are compared,
            // so a curve may return to an earlier point.
            for (int i = 1; i < curve->size(); ++i)
                if ((*curve)[i] == (*curve)[i - 1])
                    return QStringLiteral("%1 edge curve repeats point %2").arg(kEdgeNames[e]).arg(i - 1);
        }
    }
    return QString();
}

// Gives p1 at t = 0 and p2 at t = 1; p0 and p3 only shape the slopes. Evenly spaced values stay on
// their line: 0, 1, 2, 3 at t = 0.5 give a = b = 0, c = d = 2 and the result 1.5.
double catmullRom(double p0, double p1, double p2, double p3, double t)
{
    // 0.5 * [t^3 t^2 t 1] * [[-1, 3, -3, 1], [2, -5, 4, -1], [-1, 0, 1, 0], [0, 2, 0, 0]] * [p0 p1 p2 p3]^T
    const double a = -p0 + 3.0 * p1 - 3.0 * p2 + p3;
    const double b = 2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3;
    const double c = -p0 + p2;
    const double d = 2.0 * p1;
    return 0.5 * (((a * t + b) * t + c) * t + d);
}

// Interpolates along the second index with t, then the four results along the first index with s.
// Swapping s and t would transpose each cell.
double bicubicPatch(const double patch[4][4], double s, double t)
{
    double rows[4];
    for (int a = 0; a < 4; ++a)
        rows[a] = catmullRom(patch[a][0], patch[a][1], patch[a][2], patch[a][3], t);
    return catmullRom(rows[0], rows[1], rows[2], rows[3], s);
}

// The result has kMapEntries entries even for a refused channel, when they are all zero, so its
// size always fits the texture.
std::vector<Vec2f> buildWarpMap(const SWarpChannel& ch)
{
    std::vector<Vec2f> out(kMapEntries, Vec2f{{0.0f, 0.0f}});
    if (!channelProblem(ch).isEmpty())
        return out;
    std::vector<std::vector<double>> comps(2, std::vector<double>(ch.controlPoints.size()));
    for (int i = 0; i < ch.controlPoints.size(); ++i) {
        comps[0][size_t(i)] = ch.controlPoints[i].x();
        comps[1][size_t(i)] = ch.controlPoints[i].y();
    }
    const std::vector<double> v = interpolateGrid(comps, ch.columns, ch.rows);
    for (int i = 0; i < kMapEntries; ++i)
        out[size_t(i)] = {{float(v[size_t(i) * 2]), float(v[size_t(i) * 2 + 1])}};
    return out;
}

std::vector<Vec3f> buildDirectionMap(const SWarpChannel& ch)
{
    std::vector<Vec3f> out(kMapEntries, Vec3f{{0.0f, 0.0f, 0.0f}});
    if (!channelProblem(ch).isEmpty())
        return out;
    std::vector<std::vector<double>> comps(3, std::vector<double>(ch.controlDirections.size()));
    for (int i = 0; i < ch.controlDirections.size(); ++i) {
        comps[0][size_t(i)] = ch.controlDirections[i].x;
        comps[1][size_t(i)] = ch.controlDirections[i].y;
        comps[2][size_t(i)] = ch.controlDirections[i].z;
    }
    const std::vector<double> v = interpolateGrid(comps, ch.columns, ch.rows);
    for (int i = 0; i < kMapEntries; ++i) {
        const double x = v[size_t(i) * 3], y = v[size_t(i) * 3 + 1], z = v[size_t(i) * 3 + 2];
        // Interpolating unit vectors shortens them: halfway between (1, 0, 0) and (0, 1, 0) a
        // straight blend has length 0.707. A length of zero keeps the zero entry instead of
        // dividing by it.
        const double len = std::sqrt(x * x + y * y + z * z);
        if (len > 0.0)
            out[size_t(i)] = {{float(x / len), float(y / len), float(z / len)}};
    }
    return out;
}

// For t from k[1] to k[2] the point runs from p[1] to p[2]. Each level below blends two points of
// the level before with weights that sum to 1.
QPointF centripetalPoint(const QPointF p[4], const double k[4], double t)
{
    // Barry and Goldman's pyramid; a zero knot interval (repeated point) falls back to the straight segment.
    if (!(k[1] > k[0] && k[2] > k[1] && k[3] > k[2])) {
        const double span = k[2] - k[1];
        const double f = span > 0.0 ? (t - k[1]) / span : 0.0;
        return p[1] + (p[2] - p[1]) * f;
    }
    const QPointF a1 = ((k[1] - t) * p[0] + (t - k[0]) * p[1]) / (k[1] - k[0]);
    const QPointF a2 = ((k[2] - t) * p[1] + (t - k[1]) * p[2]) / (k[2] - k[1]);
    const QPointF a3 = ((k[3] - t) * p[2] + (t - k[2]) * p[3]) / (k[3] - k[2]);
    const QPointF b1 = ((k[2] - t) * a1 + (t - k[0]) * a2) / (k[2] - k[0]);
    const QPointF b2 = ((k[3] - t) * a2 + (t - k[1]) * a3) / (k[3] - k[1]);
    return ((k[2] - t) * b1 + (t - k[1]) * b2) / (k[2] - k[1]);
}

// Returns a curve that passes through all points. With 5 points there are 4 segments and
// perSegment is 21: the first point, then 19 inner points and an end point per segment make 81.
// With 4 points it comes to 79, as 80 / 3 is rounded down.
QVector<QPointF> buildBlendRamp(const QVector<QPointF>& points, int a, int b, double exponent)
{
    const int segments = b < 2 ? a - 1 : b - 1;
    // Two points already describe a straight line, which curveSamples() fills in.
    if (points.size() <= 2 || segments < 1)
        return points;
    const int perSegment = kMapSteps / segments + 1;

    QVector<QPointF> ext;
    ext.reserve(points.size() + 2);
    // The end segments need a neighbour beyond the curve, so each end point is extended by its
    // last step.
    ext.append(2.0 * points[0] - points[1]);
    ext += points;
    ext.append(2.0 * points[points.size() - 1] - points[points.size() - 2]);

    QVector<QPointF> out;
    for (int run = 0; run + 3 < ext.size(); ++run) {
        const QPointF* p = ext.constData() + run;
        double k[4] = {0.0, 0.0, 0.0, 0.0};
        // Knots advance by the chord length raised to exponent: with 0.5, a chord of 4 advances
        // the knot by 2.
        for (int i = 0; i < 3; ++i)
            k[i + 1] = k[i] + std::pow(distance(p[i + 1], p[i]), exponent);
        // Later runs start where the previous one ended, so adding p[1] again would duplicate the
        // point.
        if (run == 0)
            out.append(p[1]);
        // Above 40 segments perSegment is 2 or 1 and this loop is empty, so the divisor is never
        // zero when it is used.
        for (int i = 1; i <= perSegment - 2; ++i)
            out.append(centripetalPoint(p, k, k[1] + i * (k[2] - k[1]) / (perSegment - 1)));
        out.append(p[2]);
    }
    return out;
}

// Spreads the samples evenly over the index of the curve, not over its length. A curve that
// already has the right size is copied without interpolation.
std::vector<Vec2f> curveSamples(const QVector<QPointF>& curve)
{
    std::vector<Vec2f> out(kCurveSamples, Vec2f{{0.0f, 0.0f}});
    if (curve.isEmpty())
        return out;
    for (int i = 0; i < kCurveSamples; ++i) {
        QPointF p;
        if (curve.size() == kCurveSamples) {
            p = curve[i];
        } else if (curve.size() == 1) {
            // Handled apart because the interpolation below needs two points; here size - 2 would
            // be a negative index.
            p = curve[0];
        } else {
            const double g = double(i) * (curve.size() - 1) / (kCurveSamples - 1);
            // The clamp matters for the last sample: for 3 points g is 2, j becomes 1 and f is 1,
            // which yields the end point without reading past it.
            const int j = std::min(int(g), curve.size() - 2);
            const double f = g - j;
            p = curve[j] + (curve[j + 1] - curve[j]) * f;
        }
        out[size_t(i)] = {{float(p.x()), float(p.y())}};
    }
    return out;
}
} // namespace warp
