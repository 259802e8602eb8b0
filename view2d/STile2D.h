#pragma once

#include "view2d/STileHashKey.h"

#include <QRectF>
#include <QtGlobal>

struct STileSlot;

// Deepest level of the raster and relief quadtree of the 2D view.
constexpr int kDeepestTileLevel2D = 21;
// Deepest levels the map servers serve: the tile clients keep requested keys for levels 0..21 (raster) and
// 0..18 (relief), so a layer's walk must not list deeper keys.
constexpr int kRasterDeepestLevel2D = 21;
constexpr int kReliefDeepestLevel2D = 18;

// One tile of the raster and relief layers of the 2D view.
//
// The Earth is cut into four quarters of 90 degrees of longitude (quarter q starts at q * 90 - 180 degrees).
// Each quarter is a unit square (X, Y) folded over the sphere from pole to pole: the north pole is the corner
// (0, 1), the south pole the corner (1, 0), the equator the diagonal X = Y. At level l a quarter has 2^l x 2^l
// tiles; tile (x, y) covers X in x/n..(x+1)/n and Y in y/n..(y+1)/n with n = 2^l, and its key is
// (q * n + y) * n + x.
//
// Records are plain values: they live in a selection list or an insertion batch only.
struct STile2D
{
    // Geographic bounds in radians (south-west corner and extent).
    double lonMin = 0.0;
    double latMin = 0.0;
    double lonSpan = 0.0;
    double latSpan = 0.0;
    // Bounds on the normalised Web-Mercator plane (x, y from 0 to 1, north up).
    QRectF mercatorRect;

    qint32 quarter = 0;
    qint32 level = 0;
    qint32 x = 0;
    qint32 y = 0;
    // Bit i set: the tile draws the part that its child i covers (bit 0 low x low y, bit 1 high x low y,
    // bit 2 low x high y, bit 3 high x high y).
    quint8 quarterMask = 15;
    quint64 key = 0;
    STileHashKey hashKey;
    // Slot of the parent tile, set while the tile is being inserted into a slot table.
    STileSlot* parentSlot = nullptr;
    // The tile's own slot when it has one.
    STileSlot* slot = nullptr;

    STile2D() = default;
    STile2D(int tileQuarter, int tileLevel, int tileX, int tileY);

    // Record of a tile given by its level and key (quarter = key / n^2, y = (key mod n^2) / n, x = key mod n).
    // A pair that names no tile (isValidTileKey2D false) gives the record of level 0, key 0.
    static STile2D fromKey(int tileLevel, quint64 tileKey);

    // Fills the geographic bounds and the Mercator rectangle.
    void computeBounds();

    // Child i (0..3) of this tile: x = 2x + (i & 1), y = 2y + (i >> 1).
    STile2D child(int i) const;

    // Centre latitude of the geographic bounds, radians.
    double centerLatitude() const { return latMin + latSpan * 0.5; }
};

// Key of tile (x, y) of quarter q at a level.
quint64 tileKey2D(int quarter, int level, int x, int y);

// True when (level, key) names a tile: level 0..kDeepestTileLevel2D and quarter 0..3.
bool isValidTileKey2D(int level, quint64 key);

// Parent of (level, key): level - 1 with the same quarter and x / 2, y / 2. Level 0 has no parent: false.
bool parentTileKey2D(int level, quint64 key, STileHashKey* parent);
