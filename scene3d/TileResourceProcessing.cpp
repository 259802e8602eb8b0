#include "scene3d/TileResourceProcessing.h"

#include "app/GLCurrent.h"
#include "app/GLObject.h"
#include "geo/CGeoProjection.h"
#include "geo/GeoConstants.h"
#include "net/ReliefTileCodec.h"
#include "net/SRasterAnswer.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/PreparedTileData.h"
#include "scene3d/core/STileHeightPool.h"
#include "scene3d/TileContentFlags.h"
#include "terrain/buildings/BuildingRecords.h"
#include "terrain/maps/uploadTileSurfaceData.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace tileresources
{
static_assert(relief::kGridSize == STileHeightPool::kGridFloats, "one relief grid per height pool grid");

void createTileBuffer(SGLBuffer& buffer, int size, const void* data)
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (buffer.name != 0)
        GLBuffer::adopt(buffer.name).reset();
    buffer = SGLBuffer();
    if (!gl || size <= 0)
        return;
    GLBuffer created = GLBuffer::create();
    gl->glNamedBufferStorage(created, size, data, data ? 0 : GL_MAP_WRITE_BIT);
    buffer.name = created.release();
    buffer.byteSize = quint32(size);
    buffer.count = quint32(size);
}

namespace
{
// A decoded image of the side and format wanted, its rows packed into one block. The header is read first: an
// image that states another size than the tile's is not decoded at all.
bool decodeBlock(const QByteArray& encoded, QImage& image, QImage::Format format, int bytesPerPixel,
                 std::vector<uchar>& pixels)
{
    if (encoded.isEmpty())
        return false;
    image = decodeRasterImage(encoded, kImageSide);
    if (image.format() != format || image.width() != kImageSide || image.height() != kImageSide)
        return false;
    const int row = kImageSide * bytesPerPixel;
    pixels.resize(size_t(row) * kImageSide);
    for (int y = 0; y < kImageSide; ++y)
        std::memcpy(pixels.data() + size_t(row) * size_t(y), image.constScanLine(y), size_t(row));
    return true;
}

QVector<qint32> gridOf(const CachedTile_2* tile)
{
    QVector<qint32> grid;
    if (!tile || !tile->heightGrid || !(tile->flags & CachedTile_2::ReliefDecoded))
        return grid;
    grid.resize(relief::kGridSize);
    std::memcpy(grid.data(), tile->heightGrid, size_t(relief::kGridSize) * 4);
    return grid;
}
} // namespace

QVector<qint32> decodeTileRelief(const STile3D_2& tile, const QByteArray& reliefData, const QVector<qint32>& parent,
                                 bool* flat)
{
    *flat = false;
    if (tile.level == 0) {
        const QVector<qint32> grid = reliefGridFromLevel0Data(reliefData);
        if (grid.isEmpty())
            qWarning() << "relief of root tile" << tile.face << ":" << reliefData.size() << "bytes instead of"
                       << relief::kLevel0DataSize;
        return grid;
    }
    if (parent.size() != relief::kGridSize) {
        qWarning() << "relief of tile" << tile.level << tile.x << tile.y << ": no parent heights to refine";
        return {};
    }
    const int qx = int(tile.x & 1u);
    const int qy = int(tile.y & 1u);
    if (reliefData.isEmpty()) {
        *flat = true;
        return buildReliefTile(parent, qx, qy, {}, tile.level);
    }
    bool complete = false;
    const QVector<qint32> residuals = decodeReliefResidualGrid(reliefData, &complete);
    if (!complete)
        qWarning() << "relief of tile" << tile.level << tile.x << tile.y << "ends early; the rest is taken as 0";
    qint64 largest = 0;
    for (qint32 r : residuals)
        largest = std::max<qint64>(largest, std::abs(qint64(r)));
    *flat = double(largest) < 128.0 * std::ldexp(1.0, 11 - int(tile.level));
    return buildReliefTile(parent, qx, qy, residuals, tile.level);
}

void updateContentBounds(const STile3D_2& t, const buildings::STileBuildingLists& content)
{
    CachedTile_2* c = t.tile().get();
    if (!c)
        return;
    // The building area of the tile from its lowest terrain up to its content top (its own tiles of level 18 and
    // below; deeper tiles draw no buildings); how far it reaches beyond the terrain box is the tile's horizontal
    // margin.
    makeEmptyBounds(c->contentBox);
    c->horizontalMargin.store(0.0f, std::memory_order_relaxed);
    const double n = std::ldexp(1.0, -int(t.level));
    if (content.highestBuilding > 0.0f && std::isfinite(c->contentTop) && c->box.isValid()) {
        const double x0 = t.x * n, y0 = t.y * n;
        const double u0 = std::min(content.rect[0], content.rect[1]), u1 = std::max(content.rect[0], content.rect[1]);
        const double v0 = std::min(content.rect[2], content.rect[3]), v1 = std::max(content.rect[2], content.rect[3]);
        // A rectangle that is no finite one, or lies far off the tile, stands for the whole tile.
        const bool usable = std::isfinite(u0) && std::isfinite(u1) && std::isfinite(v0) && std::isfinite(v1)
                            && u0 > -n && u1 < 2.0 * n && v0 > -n && v1 < 2.0 * n;
        tile3d::buildRegionBox(t.face, x0 + (usable ? u0 : 0.0), y0 + (usable ? v0 : 0.0),
                               x0 + (usable ? u1 : n), y0 + (usable ? v1 : n), c->minHeight, c->contentTop,
                               c->inverseModel, c->contentBox);
        const float overhang = std::max({c->box.minX - c->contentBox.minX, c->contentBox.maxX - c->box.maxX,
                                         c->box.minY - c->contentBox.minY, c->contentBox.maxY - c->box.maxY});
        c->raiseContentReach(0.0f, overhang);
    }
    // The tile's ancestors reach up to what the tile holds: a coarse tile whose terrain lies out of view is still
    // visited when a finer tile under it holds a tall building that is in view.
    const int ancestors = int(std::min<quint32>(t.ancestorCount, STile3D_2::kHandleCount - 1));
    for (int i = 1; i <= ancestors; ++i) {
        CachedTile_2* a = t.handles[size_t(i)].get();
        if (!a)
            continue;
        a->raiseContentReach(c->maxHeight - a->maxHeight, c->horizontalMargin.load(std::memory_order_relaxed));
    }
}

bool processCachedTile(STile3D_2& t, PreparedTileData* d, int season, SImageScratch& scratch)
{
    CachedTile_2* c = t.tile().get();
    if (!c || !d)
        return false;
    GLFence::adopt(c->uploadFence).reset();
    c->uploadFence = nullptr;
    GLFence::adopt(c->secondFence).reset();
    c->secondFence = nullptr;
    if (c->texture != 0)
        GLTexture::adopt(c->texture).reset();
    c->texture = 0;
    c->textureWords = {0, 0};

    uploadTileSurfaceData(d);

    std::vector<uchar> pixels;
    if (decodeBlock(d->blockB, scratch.blockB, QImage::Format_Grayscale8, 1, pixels)) {
        createTileBuffer(d->buffers[PreparedTileData::BlockBBuffer], kGreyBlockBytes, pixels.data());
        t.sourceB = t.tile();
    }
    if (season >= 0 && season < int(d->seasonBlocks.size())
        && decodeBlock(d->seasonBlocks[size_t(season)], scratch.season, QImage::Format_Grayscale8, 1, pixels)) {
        createTileBuffer(d->buffers[PreparedTileData::SeasonBlockBuffer], kGreyBlockBytes, pixels.data());
        t.sourceS = t.tile();
    }
    if (decodeBlock(d->blockA, scratch.blockA, QImage::Format_RGB32, 4, pixels)) {
        createTileBuffer(d->buffers[PreparedTileData::BlockABuffer], kBlockABytes, pixels.data());
        t.sourceA = t.tile();
    }

    // Relief: heights in 1/128 m; a tile whose relief cannot be made is flat at sea level.
    bool flat = false;
    QVector<qint32> grid = decodeTileRelief(t, d->reliefData, gridOf(t.handles[1].get()), &flat);
    if (grid.size() != relief::kGridSize) {
        grid = QVector<qint32>(relief::kGridSize, 0);
        flat = true;
    }
    if (c->heightGrid)
        std::memcpy(c->heightGrid, grid.constData(), size_t(relief::kGridSize) * 4);
    if (flat)
        c->flatMarker = -1.0f;
    c->flags |= CachedTile_2::ReliefDecoded;
    const QPair<qint32, qint32> range = reliefMinMax(grid.constData());
    constexpr double kUnitsPerRadius = 128.0 * geo::kEarthRadius;
    c->minHeight = float(range.first / kUnitsPerRadius);
    c->maxHeight = float(range.second / kUnitsPerRadius);

    if (t.level <= kVertexLevels)
        createTileBuffer(d->buffers[PreparedTileData::HeightGridBuffer], relief::kLevel0DataSize, grid.constData());

    // Top of the content: the tile's own for levels below 19 (its highest building over its highest terrain), the
    // level-18 ancestor's for deeper ones.
    const buildings::STileBuildingLists content =
        t.level <= tile3d::kVectorLevel ? buildings::tileBuildingLists(d->vectorTile) : buildings::STileBuildingLists();
    const float terrainTop = c->maxHeight;
    if (t.level <= tile3d::kVectorLevel)
        d->contentTop = content.highestBuilding > 0.0f
                            ? float(double(terrainTop) + double(content.highestBuilding) / geo::kEarthRadius)
                            : -std::numeric_limits<float>::infinity();
    c->contentTop = c->maxHeight;
    float top = d->contentTop;
    if (t.level > tile3d::kVectorLevel) {
        const CachedTile_2* above = t.level18Ancestor.get();
        const PreparedTileData* aboveData = above ? above->preparedData : nullptr;
        top = aboveData ? aboveData->contentTop : -std::numeric_limits<float>::infinity();
        if (above)
            c->contentFlags = above->contentFlags;
    }
    if (std::isfinite(top)) {
        c->contentTop = top;
        c->maxHeight = std::max(c->maxHeight, top);
    }

    tile3d::buildTileFrame(t, c->minHeight, c->maxHeight, c->box, c->model, c->inverseModel);
    updateContentBounds(t, content);
    c->ready.store(1, std::memory_order_release);

    // 13 x 13 vertices: the tile's 11 x 11 grid points and one ring around them, relative to the tile's origin.
    const Vector3D origin = c->model.translation();
    const qint64 cells = 10ll << t.level;
    std::array<float, kVertexGridSide * kVertexGridSide * 3> vertices{};
    size_t k = 0;
    for (int i = -1; i <= 11; ++i) {
        for (int j = -1; j <= 11; ++j) {
            const QPointF geo = octahedralGridToGeo(int(10ll * t.x + j), int(10ll * t.y + i), int(cells), t.face);
            const double lat = geo.x();
            const double lon = geo.y();
            vertices[k++] = float(std::sin(lon) * std::cos(lat) - origin.x);
            vertices[k++] = float(std::sin(lat) - origin.y);
            vertices[k++] = float(std::cos(lon) * std::cos(lat) - origin.z);
        }
    }
    createTileBuffer(d->buffers[PreparedTileData::VertexGridBuffer], kVertexGridBytes, vertices.data());

    // What the tile's own vector content carries (water, bridges, buildings); deeper tiles took their level-18
    // ancestor's above. The surface counts are those the upload above checked.
    if (t.level <= tile3d::kVectorLevel) {
        d->contentFlags = tilecontent::contentFlags(d->surfaceCommandCounts, d->vectorTile);
        c->contentFlags = d->contentFlags;
    }
    // Flushed at once, so that it signals without the other thread's help.
    c->uploadFence = GLFence::insert(true).release();
    return true;
}
} // namespace tileresources
