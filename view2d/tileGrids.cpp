/*
 * Turns a tile's place in the quadtree into mesh positions and slope cosines, and its answer body
 * into heights. Positions pass from tileMeshPositions to createTileMeshTexture, which uploads them
 * unchanged. Heights decode from the top level down, since each deeper tile needs its parent
 * slot's full grid. They come out in 1/128 m, while reliefSlopeGrid takes metres, so a conversion
 * belongs between the two.
 */
#include "view2d/tileGrids.h"

#include "app/GLCurrent.h"
#include "geo/CGeoProjection.h"
#include "geo/GeoConstants.h"
#include "geo/Geocentric.h"
#include "geo/Vector3D.h"
#include "net/ReliefTileCodec.h"
#include "view2d/STileSlot.h"

#include <QOpenGLFunctions_4_5_Compatibility>
#include <QPointF>
#include <QtEndian>

#include <algorithm>
#include <cstring>

QVector<float> tileMeshPositions(const STile2D& tile, const CGeoProjection& projection)
{
    const int cells = kTileMeshSide - 1;
    // Number of mesh cells along the whole quarter square. At level 2 it is 80, so tile x = 1 runs
    // from 20/80 to 40/80, and tile x = 2 starts at that same 40/80, which keeps shared edges
    // together.
    const double scale = double(cells) * double(quint64(1) << tile.level);
    const QPointF centre = tile.mercatorRect.center();
    const double limit = geo::kWebMercatorLatLimit;

    QVector<float> positions;
    positions.reserve(kTileMeshSide * kTileMeshSide * 2);
    for (int r = 0; r < kTileMeshSide; ++r) {
        for (int c = 0; c < kTileMeshSide; ++c) {
            const QPointF square((c + double(cells) * tile.x) / scale, (r + double(cells) * tile.y) / scale);
            const QPointF geo = octahedralInverse(square, tile.quarter); // (lat, lon)
            const double lat = std::clamp(geo.x(), -limit, limit);
            const QPointF map = projection.forward(QPointF(lat, geo.y()));
            // The centre is subtracted in double, before narrowing, so that float precision is
            // spent on the small offset within the tile.
            positions.append(float(map.x() - centre.x()));
            positions.append(float(map.y() - centre.y()));
        }
    }
    return positions;
}

quint32 createTileMeshTexture(const QVector<float>& positions)
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    // The upload reads 882 floats through a bare pointer, so the size has to match exactly.
    if (!gl || positions.size() != kTileMeshSide * kTileMeshSide * 2)
        return 0;
    GLuint texture = 0;
    gl->glCreateTextures(GL_TEXTURE_2D, 1, &texture);
    // Each texel is the position of one mesh vertex, so neighbouring texels must not be blended.
    gl->glTextureParameteri(texture, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl->glTextureParameteri(texture, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl->glTextureParameteri(texture, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl->glTextureParameteri(texture, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl->glTextureStorage2D(texture, 1, GL_RG32F, kTileMeshSide, kTileMeshSide);
    gl->glTextureSubImage2D(texture, 0, 0, 0, kTileMeshSide, kTileMeshSide, GL_RG, GL_FLOAT, positions.constData());
    return texture;
}

QVector<float> reliefSlopeGrid(const STile2D& tile, const QVector<float>& heightsMetres)
{
    if (heightsMetres.size() != kReliefGridSide * kReliefGridSide)
        return {};

    // Positions of the samples -1..81 of the tile in both directions, on the unit sphere with their heights.
    const int side = kReliefSlopeSide + 1; // 83
    // Samples along a whole quarter at this level; the int holds it up to level 24.
    const int faceSize = 80 << tile.level;
    QVector<Vector3D> p(side * side);
    for (int j = -1; j <= 81; ++j) {
        for (int i = -1; i <= 81; ++i) {
            const QPointF geo = octahedralGridToGeo(80 * tile.x + i, 80 * tile.y + j, faceSize, tile.quarter);
            // The height grid starts at sample -2, hence the offset of 2: samples -1 to 81 read
            // rows and columns 1 to 83, leaving the outermost ring unused. Dividing by the earth
            // radius matches the unit sphere.
            const double h = heightsMetres[(j + 2) * kReliefGridSide + (i + 2)] / geo::kEarthRadius;
            p[(j + 1) * side + (i + 1)] = geoToUnitSphere(geo.x(), geo.y(), h);
        }
    }

    QVector<float> slope(kReliefSlopeSide * kReliefSlopeSide);
    for (int r = 0; r < kReliefSlopeSide; ++r) {
        for (int c = 0; c < kReliefSlopeSide; ++c) {
            const Vector3D& p00 = p[r * side + c];
            const Vector3D& p10 = p[r * side + c + 1];
            const Vector3D& p01 = p[(r + 1) * side + c];
            const Vector3D& p11 = p[(r + 1) * side + c + 1];
            // The cell's normal is the cross product of its two diagonals, so all four corners
            // count. The operand order sets the normal's sign; swapping it would turn upward cells
            // into zeros below.
            const Vector3D d1 = (p11 - p00).normalized();
            const Vector3D d2 = (p01 - p10).normalized();
            const Vector3D normal = crossProduct(d1, d2).normalized();
            const Vector3D up = (p11 + p00).normalized();
            slope[r * kReliefSlopeSide + c] = float(std::max(0.0, dotProduct(up, normal)));
        }
    }
    return slope;
}

QVector<qint32> reliefHeightGrid(const STile2D& tile, const QByteArray& body)
{
    const int count = kReliefGridSide * kReliefGridSide;
    if (tile.level == 0) {
        QVector<qint32> grid(count, 0);
        // A short body leaves the remaining samples at 0, and values beyond the 7225 of the grid
        // are ignored.
        const int values = std::min(count, int(body.size() / 4));
        for (int i = 0; i < values; ++i)
            grid[i] = qFromLittleEndian<qint32>(body.constData() + 4 * i);
        return grid;
    }
    if (!tile.parentSlot || tile.parentSlot->heights.size() != count)
        return {};
    // A residual stream that ends before its last block would leave the rest of the grid as noise: no grid.
    bool complete = false;
    const QVector<qint32> residuals = decodeReliefResidualGrid(body, &complete);
    if (!complete)
        return {};
    // The parities select which of the parent's four children this is: x = 5, y = 2 gives column
    // 1, row 0.
    return buildReliefTile(tile.parentSlot->heights, tile.x % 2, tile.y % 2, residuals, tile.level);
}
