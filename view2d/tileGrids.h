#pragma once

#include "view2d/STile2D.h"

#include <QByteArray>
#include <QVector>

class CGeoProjection;

// Per-tile grids of the raster and relief layers of the 2D view.

// Side of a tile's mesh position texture and of the relief height grid, and of the slope grid.
constexpr int kTileMeshSide = 21;
constexpr int kReliefGridSide = 85;
constexpr int kReliefSlopeSide = 82;

// Mesh positions of a tile: 21 x 21 pairs of floats, row by row. Vertex (c, r) is the quarter-square point
// ((c + 20x) / (20 * 2^level), (r + 20y) / (20 * 2^level)) on the map plane of the projection, relative to the
// centre of the tile's Mercator rectangle (computeBounds must have run). Latitudes beyond the Mercator limit are
// clamped to it.
QVector<float> tileMeshPositions(const STile2D& tile, const CGeoProjection& projection);

// The tile's mesh position texture: a 21 x 21 RG32F texture of the positions above, one level, nearest
// filtering, clamped to the edge; created through the current GL functions. 0 when positions does not hold
// 21 x 21 pairs or no GL functions are published. The caller owns the texture.
quint32 createTileMeshTexture(const QVector<float>& positions);

// Slope grid of a relief tile: 82 x 82 cosines of the cell slopes (0 for cells facing away from the sky),
// from the tile's 85 x 85 heights in metres. Empty when heights does not hold 85 x 85 values.
QVector<float> reliefSlopeGrid(const STile2D& tile, const QVector<float>& heightsMetres);

// Height grid of a relief tile in 1/128 m from its answer body: level 0 holds the grid raw (little-endian
// int32, missing values read as 0); deeper levels are corrections to the parent tile's grid (tile.parentSlot's
// heights). Empty when a deeper tile has no parent grid to decode against.
QVector<qint32> reliefHeightGrid(const STile2D& tile, const QByteArray& body);
