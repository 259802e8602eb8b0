/*
 * Turns the tiles and clouds of a frame into flat records in memory the caller supplies. Tiles go
 * through a writer that hands out consecutive records and stops at its capacity; the record's
 * index is the order of the add calls. Clouds go through one loop that asks callbacks for layer
 * and rain records and counts those it got. Matrices are combined with the view first and
 * converted to floats last. A separate function derives a star size factor from image size and
 * field of view.
 */
#include "scene3d/core/FrameRecords.h"

#include "net/VisualTypes.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/STile3D_2.h"
#include "scene3d/core/SkyPositions.h"

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace framerecords
{
namespace
{
// A null tile or a negative slot yields the fallback, so a record never receives a negative layer
// from a handle.
int slotOf(const CachedTilePtr& tile, int fallback)
{
    return tile && tile->slot >= 0 ? tile->slot : fallback;
}

// Reinterprets the bits without converting the number: 0x3F800000 becomes 1.0f. memcpy avoids the
// aliasing violation of a pointer cast.
float bitsAsFloat(quint32 bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}
} // namespace

quint32 visibilityFlag(quint8 mask, quint32 w, quint32 contentFlags)
{
    const auto bit = [](quint32 word, int from, int to) { return ((word >> from) & 1u) << to; };
    // Bit 7 is set by either source: the content flags force it, otherwise the mask's own bit 7
    // passes through. For example, mask 0x0F, w 0x11 and content flags 0x80 give 0x0F | 0x80 |
    // 0x100 | 0x200 = 0x38F.
    quint32 flag = mask & 0x7Fu;
    flag |= (contentFlags & 0x80u) ? 0x80u : (mask & 0x80u);
    flag |= bit(w, 4, 8) | bit(w, 0, 9) | bit(w, 6, 10) | bit(w, 7, 11) | bit(w, 5, 12) | bit(w, 1, 14);
    return flag;
}

// Null records force the capacity to 0, so the first next() returns null instead of an address.
CTileBlockWriter::CTileBlockWriter(STileRecord* records, int capacity, const Matrix4x4D& view)
    : m_records(records), m_capacity(records ? capacity : 0), m_view(view)
{}

STileRecord* CTileBlockWriter::next()
{
    if (m_count >= m_capacity) {
        if (!m_capped)
            qWarning() << "tile block: more tiles than its" << m_capacity << "records; the rest are not drawn";
        m_capped = true;
        return nullptr;
    }
    return &m_records[m_count++];
}

void CTileBlockWriter::writeCommon(STileRecord& r, const STile3D_2& tile, bool layers)
{
    const CachedTile_2* own = tile.tile().get();
    r.level = tile.level;
    r.ij0[0] = qint32(tile.x);
    r.ij0[1] = qint32(tile.y);
    const Vector3D origin = tile.origin();
    r.origin[0] = origin.x;
    r.origin[1] = origin.y;
    r.origin[2] = origin.z;
    const int ownSlot = own ? std::max(own->slot, 0) : 0;
    r.lodLayers[0] = ownSlot;
    if (!layers)
        return;
    // Clamped to the handle array, since the loop below indexes it. One ancestor gives lodCount 2,
    // and layers 2 and 3 repeat the own slot.
    const int ancestors = int(std::min<quint32>(tile.ancestorCount, STile3D_2::kHandleCount - 1));
    r.lodCount = std::min(ancestors + 1, 4);
    // A missing handle reads the own layer rather than a layer of some other tile.
    for (int i = 1; i < 4; ++i)
        r.lodLayers[i] = i < r.lodCount ? slotOf(tile.handles[size_t(i)], ownSlot) : ownSlot;
}

void CTileBlockWriter::addVisible(const STile3D_2& tile)
{
    STileRecord* r = next();
    if (!r)
        return;
    const CachedTile_2* own = tile.tile().get();
    writeCommon(*r, tile, true);
    const quint32 w = own ? own->flags : 0u;
    const quint32 c = own ? own->contentFlags : 0u;
    r->visibilityFlag = visibilityFlag(tile.mask, w, c);
    r->tessFactor = own ? own->flatMarker : 0.0f;
    r->maxWaterHeight = own ? own->contentTop : 0.0f;
    Matrix4x4D toCamera = m_view;
    toCamera.translate(tile.origin());
    toCamera.copyToFloats(r->tileToCamera);
    // Raster source: the nearest tile with its own raster block (itself when it has one).
    const CachedTile_2* source = tile.sourceA.get();
    r->rasterParent = slotOf(tile.sourceA, r->lodLayers[0]);
    // Levels between the tile and its raster source: a tile at level 12 with a source at level 9
    // gives 3. Without a source the own layer is used with 0.
    r->rasterParentLod = source ? std::max(0, int(tile.level) - source->level()) : 0;
    const int ancestors = int(std::min<quint32>(tile.ancestorCount, STile3D_2::kHandleCount - 1));
    // Handle index for grass, held between 0 and the last ancestor: level 23 gives 3 if there are
    // that many ancestors, level 20 or lower gives 0.
    const int j = std::max(0, std::min(ancestors, int(tile.level) - 20));
    r->grassParent = slotOf(tile.handles[size_t(j)], r->lodLayers[0]);
    if (c & 0x80u)
        m_waterVisible = true;
}

void CTileBlockWriter::addObject(const STile3D_2& tile)
{
    STileRecord* r = next();
    // The record is taken before the own tile is checked, so count() includes it and later tiles
    // keep their positions.
    const CachedTile_2* own = tile.tile().get();
    if (!r || !own)
        return;
    writeCommon(*r, tile, true);
    r->visibilityFlag = (own->contentFlags & 0x80u) ? 0x8Fu : 0x0Fu;
    Matrix4x4D().copyToFloats(r->tileToCamera);
}

void CTileBlockWriter::addFurther(const STile3D_2& tile)
{
    STileRecord* r = next();
    if (!r)
        return;
    writeCommon(*r, tile, false);
    r->visibilityFlag = 0x0Fu;
    Matrix4x4D toCamera = m_view;
    toCamera.translate(tile.origin());
    toCamera.copyToFloats(r->tileToCamera);
}

Matrix4x4D cloudFrame(const SVisualCloud& cloud, const Matrix4x4D& view)
{
    const Matrix4x4D frame = sky::geoPointFrame(cloud.latitude, cloud.longitude);
    return view.flags() == Matrix4x4D::Identity ? frame : view * frame;
}

void writeCloudLayer(SCloudLayerRecord& r, const SVisualCloud& cloud, const Matrix4x4D& view,
                     const Matrix4x4D& previousView, float terrainHeight)
{
    const Matrix4x4D a = cloudFrame(cloud, view);
    a.copyToFloats(r.localToCamera);
    a.inverted().copyToFloats(r.cameraToLocal);
    // The same cloud position under the previous view, so this matrix differs from localToCamera
    // only by the camera's change.
    cloudFrame(cloud, previousView).copyToFloats(r.cloudToPrevCamera);
    r.depth = bitsAsFloat(cloud.value20);
    r.radius = cloud.value24;
    r.altitude = terrainHeight + cloud.height;
    r.type = qint32(cloud.typeWord & 0x3FFu);
}

void writeRainPoint(SRainPointRecord& r, const SVisualCloud& cloud, const Matrix4x4D& view, float terrainHeight)
{
    cloudFrame(cloud, view).inverted().copyToFloats(r.cameraToCloud);
    r.depth = bitsAsFloat(cloud.value20);
    // Scaled by 1000 here, while the cloud layer record takes value24 unscaled.
    r.radius = cloud.value24 * 1000.0f;
    r.altitude = terrainHeight + cloud.height;
    r.type = qint32((cloud.typeWord >> 17) & 0x7u);
}
SCloudCounts fillCloudRecords(const QList<SVisualCloud>& clouds, const std::function<float(int)>& terrainHeight,
                              const Matrix4x4D& view, const Matrix4x4D& previousView,
                              const std::function<SCloudLayerRecord*(int)>& cloudRecord,
                              const std::function<SRainPointRecord*(int)>& rainRecord)
{
    SCloudCounts counts;
    for (int i = 0; i < clouds.size(); ++i) {
        const SVisualCloud& cloud = clouds[i];
        if (cloud.cloudType() == 14)
            continue;
        // Takes the list index, not the record index; the two drift apart once a cloud is skipped.
        const float h = terrainHeight(i);
        if (SCloudLayerRecord* r = cloudRecord(counts.cloudLayers)) {
            writeCloudLayer(*r, cloud, view, previousView, h);
            // Counted only when a record was given, which keeps the records contiguous. Rain has
            // its own count, so a cloud without a layer record can still get a rain point.
            ++counts.cloudLayers;
        }
        if (cloud.cloudClass() != 0) {
            if (SRainPointRecord* r = rainRecord(counts.rainPoints)) {
                writeRainPoint(*r, cloud, view, h);
                ++counts.rainPoints;
            }
        }
    }
    return counts;
}

SStarScale starScale(const QSize& renderSize, double fovxDeg, double fovyDeg)
{
    constexpr double kDegToRad = 0.017453292519943295;
    SStarScale s;
    const float reference =
        float(std::max(960.0 / std::tan(0.6981317007977318), 540.0 / std::tan(0.39269908169872414)));
    s.px = 0.5 * renderSize.width() / std::tan(0.5 * fovxDeg * kDegToRad);
    s.py = 0.5 * renderSize.height() / std::tan(0.5 * fovyDeg * kDegToRad);
    // The reference is the larger of about 1144 (across) and 1304 (up), so 1920 x 1080 at 80 x 45
    // degrees gives 1, and doubling both image sides gives 2.
    s.fovFactor = float(std::max(s.px, s.py)) / reference;
    return s;
}
} // namespace framerecords
