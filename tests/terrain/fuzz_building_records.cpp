// Fuzz target for the building and bridge records of a 3D vector tile: the type descriptions, the footprint and
// bridge lists with their checks, and the per-frame gathering of the checked lists. After the checks every record
// left must lie inside the lists it indexes; a record that does not is reported as a crash.
#include "terrain/buildings/BuildingRecords.h"
#include "tests/FuzzInput.h"

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace buildings;

namespace
{
void require(bool condition)
{
    if (!condition)
        std::abort();
}

// The checks' promise: points and index bytes of every kept record lie inside their lists.
void verify(const STileBuildingLists& l)
{
    const quint32 vertices = quint32(l.buildingVertices.size() / 2);
    for (const SPackedContour& q : l.quads) {
        const SBuildingData d = unpackBuildingData(q);
        require(d.contourSize == 4 && quint64(d.contourOffset) + 4 <= vertices);
    }
    for (const SPackedContour& p : l.polygons) {
        const SBuildingData d = unpackBuildingData(p);
        require(d.contourSize >= 3 && quint64(d.contourOffset) + d.contourSize <= vertices);
        require(quint64(d.firstIndex) + d.indexCount <= quint64(l.roofIndices.size()));
        for (quint32 i = 0; i < d.indexCount; ++i)
            require(l.roofIndices[int(d.firstIndex + i)] < d.contourSize);
    }
    const quint32 bridgeVertices = quint32(l.bridgeVertices.size() / 4);
    for (const SPackedContour& b : l.bridges)
        require(b.i3 >= 2 && quint64(b.contourOffset) + b.i3 <= bridgeVertices && b.spanCount >= 1
                && b.spanCount <= kMaxBridgeSpans);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CFuzzInput in(data, size);
    SBuildingSettings building;
    SBridgeSettings bridge;
    QString error;
    parseBuildingType(in.piece(64), &building, &error);
    parseBridgeType(in.piece(64), &bridge, &error);

    auto lists = std::make_shared<STileBuildingLists>();
    STileBuildingLists& l = *lists;
    in.fill<float>(l.buildingVertices, in.u8());
    in.fill<float>(l.footprintVertices, in.u8());
    in.fill<float>(l.bridgeVertices, in.u8());
    in.fill<quint8>(l.roofIndices, in.u8());
    in.fill<SPackedContour>(l.quads, in.u8() % 16);
    in.fill<SPackedContour>(l.polygons, in.u8() % 16);
    in.fill<SPackedContour>(l.bridges, in.u8() % 16);
    const QByteArray rect = in.bytes(20);
    if (rect.size() == 20) {
        std::memcpy(&l.highestBuilding, rect.constData(), 4);
        std::memcpy(l.rect, rect.constData() + 4, 16);
    }
    checkTileBuildingLists(l);
    verify(l);

    // The same lists through the vector tile's fields and back.
    SVector3DTile tile;
    setTileBuildingLists(tile, l);
    STileBuildingLists again = tileBuildingLists(tile);
    checkTileBuildingLists(again);
    verify(again);

    QVector<SGatherTile> tiles;
    for (int i = 0; i < 3; ++i) {
        SGatherTile t;
        t.level = 12 + int(in.u8() % 8);
        t.childMask = in.u8() & 0x0F;
        t.lists = lists;
        tiles.append(t);
    }
    SGatherCapacities small;
    small.vertices = 64;
    small.records = 8;
    small.indexBytes = 32;
    small.polygons = 4;
    small.quads = 4;
    small.bridgeVertices = 16;
    small.bridges = 4;
    const SBuildingGather gather = planBuildingGather(tiles, small);
    require(gather.vertices <= small.vertices && gather.records <= small.records);
    const SBridgeGather bridges = planBridgeGather(tiles, small);
    require(bridges.vertices <= small.bridgeVertices);
    planBuildingGather(tiles);
    planBridgeGather(tiles);
    return 0;
}
