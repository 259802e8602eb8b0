/*
 * Builds the default control grid of a warp channel and reads a channel from its stream form.
 * resetGrid turns the frustum angles into four corner directions, interpolates down the left and
 * right edges, then across each row between them. read takes points and directions from the stream
 * instead and does not call resetGrid. It writes straight into the members, so a failure leaves
 * the fields read before it changed.
 */
#include "net/SWarpChannel.h"

#include "geo/MathHelpers.h"

#include <QHostAddress>
#include <QIODevice>

#include <algorithm>
#include <cmath>

namespace
{

struct Dir
{
    double x, y, z;
};

Dir normalised(const Dir& v)
{
    const double len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    if (len <= 0.0)
        return v;
    return {v.x / len, v.y / len, v.z / len};
}

// Spherical interpolation of two directions; t = 0 gives a, t = 1 or equal directions give b.
Dir slerp(Dir a, Dir b, double t)
{
    a = normalised(a);
    b = normalised(b);
    if (t == 0.0)
        return a;
    if (t == 1.0 || (a.x == b.x && a.y == b.y && a.z == b.z))
        return b;
    // Rounding can push the dot product of two unit vectors just past 1, where acos would give
    // NaN.
    const double d = std::clamp(a.x * b.x + a.y * b.y + a.z * b.z, -1.0, 1.0);
    const double theta = std::acos(d);
    const double s = std::sin(theta);
    if (s == 0.0)
        return b;
    // The weights keep the angular speed constant: for directions 90 degrees apart and t = 0.5
    // both are sin 45 / sin 90, about 0.707.
    const double wa = std::sin((1.0 - t) * theta) / s;
    const double wb = std::sin(t * theta) / s;
    return normalised({wa * a.x + wb * b.x, wa * a.y + wb * b.y, wa * a.z + wb * b.z});
}

// Counts read from the stream are bounded by the bytes the stream still holds.
bool countFits(QDataStream& in, qint32 n, qint64 bytesPerItem)
{
    if (n < 0)
        return false;
    const QIODevice* dev = in.device();
    if (!dev || dev->isSequential())
        return true;
    // The product is formed in 64 bits: 200,000,000 points of 16 bytes make 3,200,000,000, too
    // much for an int32.
    return qint64(n) * bytesPerItem <= dev->bytesAvailable();
}

// A counted list of (x, y) doubles: the control points and the edge curves.
bool readCurve(QDataStream& in, QVector<QPointF>& curve)
{
    qint32 n = 0;
    in >> n;
    if (in.status() != QDataStream::Ok || !countFits(in, n, 16))
        return false;
    curve.clear();
    curve.reserve(n);
    for (qint32 i = 0; i < n; ++i) {
        double x = 0.0, y = 0.0;
        in >> x >> y;
        if (in.status() != QDataStream::Ok)
            return false;
        curve.append(QPointF(x, y));
    }
    return true;
}

} // namespace

SWarpChannel::SWarpChannel() : hostAddress(QHostAddress(QHostAddress::LocalHost).toString())
{
    resetGrid();
}

// Uses the current columns, rows and angles, so call it again after changing one of them.
void SWarpChannel::resetGrid()
{
    if (columns <= 0 || rows <= 0) {
        controlPoints.clear();
        controlDirections.clear();
        return;
    }
    const int count = columns * rows;
    controlPoints.resize(count);
    controlDirections.resize(count);

    // Each corner lies one unit along the view axis, with tanDegrees of the angles as its sideways
    // and upward offsets before normalising.
    const Dir topLeft = normalised({tanDegrees(-left), 1.0, tanDegrees(top)});
    const Dir topRight = normalised({tanDegrees(right), 1.0, tanDegrees(top)});
    const Dir bottomLeft = normalised({tanDegrees(-left), 1.0, tanDegrees(-bottom)});
    const Dir bottomRight = normalised({tanDegrees(right), 1.0, tanDegrees(-bottom)});

    // A single row or column sits at the first edge.
    const double colStep = columns > 1 ? 1.0 / (columns - 1) : 0.0;
    const double rowStep = rows > 1 ? 1.0 / (rows - 1) : 0.0;
    for (int i = 0; i < rows; ++i) {
        const double v = i * rowStep;
        const Dir leftEdge = slerp(topLeft, bottomLeft, v);
        const Dir rightEdge = slerp(topRight, bottomRight, v);
        for (int j = 0; j < columns; ++j) {
            const double u = j * colStep;
            // u = v = 0 gives (-1, 1), the top left corner, and u = v = 1 gives (1, -1); in a
            // 3-column grid row 1, column 2 is index 5.
            controlPoints[i * columns + j] = QPointF(2.0 * u - 1.0, 1.0 - 2.0 * v);
            const Dir d = normalised(slerp(leftEdge, rightEdge, u));
            controlDirections[i * columns + j] = {float(d.x), float(d.y), float(d.z)};
        }
    }
}

bool SWarpChannel::read(QDataStream& in)
{
    in >> hostAddress;
    in >> firstSwitch >> answering;
    in >> pixelPair[0] >> pixelPair[1];
    in >> pitchOffset >> rollOffset >> yawOffset >> left >> right >> top >> bottom;
    in >> pointPair[0] >> pointPair[1];
    in >> columns >> rows;
    if (in.status() != QDataStream::Ok)
        return false;

    if (!readCurve(in, controlPoints))
        return false;

    // Directions are floats, whose wire size follows the stream's precision: one takes 24 bytes in
    // double precision and 12 in single.
    const qint64 floatSize = in.floatingPointPrecision() == QDataStream::DoublePrecision ? 8 : 4;
    qint32 m = 0;
    in >> m;
    if (in.status() != QDataStream::Ok || !countFits(in, m, 3 * floatSize))
        return false;
    controlDirections.clear();
    controlDirections.reserve(m);
    for (qint32 i = 0; i < m; ++i) {
        SWarpDirection d;
        in >> d.x >> d.y >> d.z;
        if (in.status() != QDataStream::Ok)
            return false;
        controlDirections.append(d);
    }

    for (SWarpEdge& edge : edges) {
        float g = 0.0f;
        in >> edge.enabled >> edge.count >> g;
        if (in.status() != QDataStream::Ok)
            return false;
        edge.gamma[0] = edge.gamma[1] = edge.gamma[2] = g; // the fourth float is not on the stream
        if (!readCurve(in, edge.curveA) || !readCurve(in, edge.curveB))
            return false;
    }

    // From here the stream order differs from the declaration order: brightness comes before
    // gammaPower, and cornerPower is last.
    for (double& c : cornerBrightness)
        in >> c;
    in >> mode;
    for (float& b : brightness)
        in >> b;
    for (float& g : gammaPower)
        in >> g;
    for (double& p : cornerPower)
        in >> p;
    return in.status() == QDataStream::Ok;
}
