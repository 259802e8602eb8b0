#pragma once
// Synthetic terrain of the map-server simulator: one smooth height field over the globe, sampled into relief
// tiles of the octahedral quarter-square layout and answered for single points.
#include <QByteArray>
#include <QHash>
#include <QPair>
#include <QVector>

namespace sim
{
// Height in metres at a geodetic position in radians: rolling hills (an island of them from about 43.5 to 46.5 N
// and 42.5 to 48 E in a sea), a sea trench near 30 S 60 W and a 4000 m cone at 45 N 45 E with ridges down its
// flanks, so that a viewer shows recognisable shapes.
double terrainHeight(double latitude, double longitude);
// Makes terrainHeight return this height everywhere (a flat relief), for tests of heights the view reports.
void setFlatTerrain(double metres);

// Latitude and longitude (radians) of the point (X, Y) of quarter q's unit square: north pole at (0, 1), south
// pole at (1, 0), equator on the diagonal; points outside the square are clamped onto it.
QPair<double, double> quarterSquareToGeo(int quarter, double x, double y);

// True when key names a tile of the quarter-square layout at this level (levels 0 to 25).
bool validQuarterKey(int level, quint64 key);

// Relief tiles of the layout. Level 0 tiles are whole grids; deeper tiles are the residuals against the
// prediction from their parent, encoded with the real residual codec. Keeps recent grids to build children.
class ReliefSource
{
public:
    // The payload of the tile (level, key); empty for an invalid key.
    QByteArray tileData(int level, quint64 key);
    // The decoded grid of the tile (7225 heights in 1/128 m); empty for an invalid key.
    QVector<qint32> grid(int level, quint64 key);

private:
    struct Tile
    {
        QVector<qint32> grid;
        QByteArray data;
    };
    const Tile& tile(int level, quint64 key);

    QHash<QPair<int, quint64>, Tile> m_cache;
    Tile m_empty;
};
} // namespace sim
