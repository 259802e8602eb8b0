/*
 * Converts between tile coordinates and packed keys, steps to parents and children, and works out
 * the ground a tile covers. A key is unique only within its level, so the two travel together as
 * the hash key. Constructing a tile or taking a child sets identity alone; the bounds stay zero
 * until computeBounds() runs.
 */
#include "view2d/STile2D.h"

#include "geo/CGeoProjection.h"
#include "geo/GeoConstants.h"

#include <QPointF>

#include <algorithm>
#include <cmath>

namespace
{
const CGeoProjection& mercatorPlane()
{
    // Built once, on first use, then shared read-only by every bounds computation.
    static const CGeoProjection projection = [] {
        CGeoProjection p;
        p.setProjection(104, QPointF(0.0, 0.0), QPointF(0.0, 0.0), 0.0);
        return p;
    }();
    return projection;
}
} // namespace

quint64 tileKey2D(int quarter, int level, int x, int y)
{
    const quint64 n = quint64(1) << level;
    // Quarter 2, level 3, x 5, y 6 has n = 8 and gives (2 * 8 + 6) * 8 + 5 = 181.
    return (quint64(quarter) * n + quint64(y)) * n + quint64(x);
}

bool isValidTileKey2D(int level, quint64 key)
{
    if (level < 0 || level > kDeepestTileLevel2D)
        return false;
    const quint64 n = quint64(1) << level;
    // Dividing by the tiles per quarter leaves the quarter number, so this one test bounds the
    // whole key.
    return key / (n * n) < 4;
}

bool parentTileKey2D(int level, quint64 key, STileHashKey* parent)
{
    if (level <= 0 || !isValidTileKey2D(level, key))
        return false;
    const STile2D tile = STile2D::fromKey(level, key);
    const int parentLevel = level - 1;
    *parent = STileHashKey(quint8(parentLevel), tileKey2D(tile.quarter, parentLevel, tile.x / 2, tile.y / 2));
    return true;
}

STile2D::STile2D(int tileQuarter, int tileLevel, int tileX, int tileY)
    : quarter(tileQuarter), level(tileLevel), x(tileX), y(tileY)
{
    key = tileKey2D(quarter, level, x, y);
    hashKey = STileHashKey(quint8(level), key);
}

STile2D STile2D::fromKey(int tileLevel, quint64 tileKey)
{
    if (!isValidTileKey2D(tileLevel, tileKey))
        return STile2D(0, 0, 0, 0);
    const quint64 n = quint64(1) << tileLevel;
    const quint64 perQuarter = n * n;
    STile2D tile(int(tileKey / perQuarter), tileLevel, int(tileKey % n), int((tileKey % perQuarter) / n));
    return tile;
}

STile2D STile2D::child(int i) const
{
    return STile2D(quarter, level + 1, 2 * x + (i & 1), 2 * y + (i >> 1));
}

void STile2D::computeBounds()
{
    const double n = double(quint64(1) << level);
    float lonLo = 0.0f, lonHi = 0.0f, latLo = 0.0f, latHi = 0.0f;
    for (int corner = 0; corner < 4; ++corner) {
        const double X = (x + (corner & 1)) / n;
        const double Y = (y + (corner >> 1)) / n;
        // The inverse returns latitude in x and longitude in y. The four corners are enclosed in a
        // box because a tile's edges need not follow meridians or parallels.
        const QPointF geo = octahedralInverse(QPointF(X, Y), quarter); // (lat, lon)
        const float lat = float(geo.x());
        const float lon = float(geo.y());
        if (corner == 0) {
            lonLo = lonHi = lon;
            latLo = latHi = lat;
        } else {
            lonLo = std::min(lonLo, lon);
            lonHi = std::max(lonHi, lon);
            latLo = std::min(latLo, lat);
            latHi = std::max(latHi, lat);
        }
    }

    // Clip to the quarter's longitudes and the latitudes the Mercator plane shows.
    const double limit = geo::kWebMercatorLatLimit;
    const double westEdge = quarter * geo::kHalfPi - geo::kPi;
    const QRectF quarterRect(westEdge, -limit, geo::kHalfPi, 2.0 * limit);
    // Latitude grows with the rectangle's y, so y() is the southern edge. A tile wholly beyond the
    // latitude limit leaves an empty intersection, and all four bounds become 0.
    const QRectF bounds = QRectF(QPointF(lonLo, latLo), QPointF(lonHi, latHi)).intersected(quarterRect);
    lonMin = bounds.x();
    latMin = bounds.y();
    lonSpan = bounds.width();
    latSpan = bounds.height();

    const QPointF sw = mercatorPlane().forward(QPointF(latMin, lonMin));
    const QPointF ne = mercatorPlane().forward(QPointF(latMin + latSpan, lonMin + lonSpan));
    mercatorRect = QRectF(sw, ne);
}
