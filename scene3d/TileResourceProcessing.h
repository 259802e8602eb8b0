// The resource thread's work on one terrain tile after the tile thread has cached it: the tile's images, relief
// heights, height and vertex buffers, content top, frame and box (see processCachedTile).
#pragma once

#include "scene3d/core/STile3D_2.h"

#include <QImage>

struct PreparedTileData;
struct SGLBuffer;
namespace buildings
{
struct STileBuildingLists;
}

namespace tileresources
{
constexpr int kImageSide = 256;
constexpr int kBlockABytes = kImageSide * kImageSide * 4; // 32-bit RGB pixels
constexpr int kGreyBlockBytes = kImageSide * kImageSide;  // 8-bit grey pixels
constexpr int kVertexGridSide = 13;                       // vertices a side, one ring around the tile's 11 x 11
constexpr int kVertexGridBytes = kVertexGridSide * kVertexGridSide * 12;
constexpr int kVertexLevels = 17; // tiles up to this level carry their own height buffer

// Images reused from tile to tile.
struct SImageScratch
{
    QImage blockA;
    QImage blockB;
    QImage season;
};

// Replaces the buffer with an immutable one of size bytes (element count = size) filled from data, or writable
// through a mapping when data is null. Runs in a context of the view's share group.
void createTileBuffer(SGLBuffer& buffer, int size, const void* data);

// Fills the tile's own cached tile (handle 0) from its prepared data, in the resource thread's context: drops the
// tile's old fences and texture; uploads the vector surface data; decodes blocks B, A and the block of the season
// (0 to 3) into buffers when they are 256 x 256 images of the expected format (others are skipped and the tile's
// sources stay its ancestors'); decodes the relief into the tile's height grid (level 0 from its raw grid, deeper
// levels from the parent's grid and the residuals, a flat marker for small residuals); makes the height buffer (up to
// level 17), the content top (its own, written into data for levels up to 18, from its highest building), the content
// bounds, the tile's frame, box and matrices, and its 13 x 13 vertex grid, and marks it ready.
// Relief data whose size does not fit is logged and the tile is taken as flat. Ends with a flushed upload fence
// in the cached tile. False (nothing done) without a cached tile or data.
bool processCachedTile(STile3D_2& tile, PreparedTileData* data, int season, SImageScratch& scratch);

// The tile's content bounds, once its frame, box and content top are made: the content box of its building area
// (levels up to 18 with buildings; empty otherwise) from its lowest terrain to its content top, the horizontal margin
// by which that box reaches beyond the terrain box, and for each of its cached ancestors an extra height up to the
// tile's top and at least the same margin, so that a coarse tile holding tall content is not culled on its terrain.
void updateContentBounds(const STile3D_2& tile, const buildings::STileBuildingLists& content);

// The tile's relief grid (85 x 85 heights in 1/128 m) from its data and its parent's grid: raw data at level 0,
// otherwise the parent's grid refined for the child position with the residuals (none: refined alone). *flat is
// set when the residuals are all below 128 x 2^(11 - level) or there are none. Empty when it cannot be made (bad
// level-0 data, no parent grid, residuals that do not decode); the reason is logged.
QVector<qint32> decodeTileRelief(const STile3D_2& tile, const QByteArray& relief, const QVector<qint32>& parent,
                                 bool* flat);
} // namespace tileresources
