/*
 * Builds one tile's building data on the resource thread, along two independent paths. Each path
 * decodes the prepared tile's vector data into lists and checks them itself, so neither needs the
 * other to have run. One path hands the lists to the tile's cache slot, where the per-frame
 * gathering reads them, and raises the tile's box. The other copies footprints, roofs and draw
 * commands into buffers whose names the prepared tile then holds.
 */
#include "terrain/buildings/BuildingTilePreparation.h"

#include "app/GpuBufferSupport.h"
#include "geo/SBoundingBox.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/PreparedTileData.h"
#include "scene3d/core/STile3D_2.h"
#include "terrain/buildings/BuildingRecords.h"

#include <QDebug>

#include <cmath>
#include <memory>

namespace buildings
{
// ldexp gives 2^level exactly, so the corners of neighbouring tiles agree. Level 3, x 5, y 2 gives
// n = 8 and {0.625, 0.25, 0.125, 0.125}.
std::array<double, 4> tileUnitRect(const STile3D_2& tile)
{
    const double n = std::ldexp(1.0, tile.level);
    return {double(tile.x) / n, double(tile.y) / n, 1.0 / n, 1.0 / n};
}

void buildTileGeometry(STile3D_2& tile, const PreparedTileData* data)
{
    CachedTile_2* cached = tile.tile().get();
    if (!cached || !data)
        return;
    // Emptied before the level test, so that each later early exit leaves the slot null rather
    // than holding lists from an earlier fill.
    cached->resources.buildings.reset();
    if (tile.level > kMaxVectorDataLevel)
        return;
    auto lists = std::make_shared<STileBuildingLists>(tileBuildingLists(data->vectorTile));
    const SListCheck check = checkTileBuildingLists(*lists);
    if (check.any())
        qWarning().noquote() << QStringLiteral("building renderer: tile %1 of level %2: %3")
                                    .arg(tile.key())
                                    .arg(tile.level)
                                    .arg(check.describe());
    // The tile's box reaches up to its highest building (the whole tile raised, which holds the building area).
    if (lists->highestBuilding > 0.0f && cached->box.isValid()) {
        SBoundingBox raised;
        Matrix4x4D model, inverse;
        // Heights here are fractions of the Earth's radius, while the building height is in
        // metres: 63.71 m adds 0.00001.
        const double top = double(cached->maxHeight) + double(lists->highestBuilding) / 6371000.0;
        tile3d::buildTileFrame(tile, cached->minHeight, top, raised, model, inverse);
        cached->box.unite(raised);
    }
    // Roof indices, quads and polygons refer to footprint vertices and mean nothing without them.
    // The bridges have their own vertices and stay.
    if (lists->buildingVertices.isEmpty()) {
        lists->roofIndices.clear();
        lists->quads.clear();
        lists->polygons.clear();
    }
    if (lists->hasBuildings() || !lists->bridges.isEmpty())
        cached->resources.buildings = std::move(lists);
}

void uploadTile(PreparedTileData* data)
{
    if (!data || data->level == PreparedTileData::kNoTile || data->level > kMaxVectorDataLevel)
        return;
    STileBuildingLists lists = tileBuildingLists(data->vectorTile);
    checkTileBuildingLists(lists); // the refusals are logged once, by buildTileGeometry
    if (lists.buildingVertices.isEmpty())
        return;
    auto upload = [](SGLBuffer& buffer, const void* bytes, qint64 size, quint32 count) {
        // Wrapping the old name in a temporary GLBuffer and resetting it deletes the old buffer,
        // so filling the same slot again does not leak it.
        if (buffer.name != 0)
            GLBuffer::adopt(buffer.name).reset();
        buffer = SGLBuffer();
        GLBuffer b = gpubuffer::createImmutable("building map buffer", size, bytes, 0);
        // release() hands the name over to the plain struct, which from then on owns it. A failed
        // creation leaves name, size and count all 0.
        buffer.name = b.release();
        buffer.byteSize = buffer.name ? quint32(size) : 0;
        buffer.count = buffer.name ? count : 0;
    };
    using P = PreparedTileData;
    // The building map draws in metres around each footprint's origin: the list the 3D draw uses.
    upload(data->buffers[P::BuildingVertexBuffer], lists.buildingVertices.constData(),
           qint64(lists.buildingVertices.size()) * 4, quint32(lists.vertexCount()));
    if (!lists.quads.isEmpty())
        upload(data->buffers[P::BuildingQuadBuffer], lists.quads.constData(), qint64(lists.quads.size()) * 32,
               quint32(lists.quads.size()));
    if (!lists.polygons.isEmpty()) {
        upload(data->buffers[P::BuildingIndexBuffer], lists.roofIndices.constData(), lists.roofIndices.size(),
               quint32(lists.roofIndices.size()));
        upload(data->buffers[P::BuildingPolygonBuffer], lists.polygons.constData(),
               qint64(lists.polygons.size()) * 32, quint32(lists.polygons.size()));
        QVector<SDrawElementsCommand> commands;
        commands.reserve(lists.polygons.size());
        for (const SPackedContour& c : lists.polygons) {
            const SBuildingData d = unpackBuildingData(c);
            // The fields are index count, instance count, first index, base vertex and base
            // instance. Roof indices count from the start of their own contour, so with
            // contourOffset 40 the index 2 fetches vertex 42.
            commands.append({d.indexCount, 1u, d.firstIndex, d.contourOffset, 0u});
        }
        upload(data->buffers[P::BuildingCommandBuffer], commands.constData(), qint64(commands.size()) * 20,
               quint32(commands.size()));
    }
}
} // namespace buildings
