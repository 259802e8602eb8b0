// Fuzz target for the surface data of a 3D vector tile: the region, water, road and marking type records and the
// command, settings and vertex blocks that the surface maps draw from. After the layout every command must stay
// inside the vertex block and every record index inside its settings or table; one that does not is reported as a
// crash (it would make the GPU read outside the buffers).
#include "terrain/maps/SurfaceData.h"
#include "tests/FuzzInput.h"

#include <QtEndian>

#include <cstdlib>

using namespace surfacemap;

namespace
{
void require(bool condition)
{
    if (!condition)
        std::abort();
}

SIdBlobList16 blobList16(CFuzzInput& in)
{
    SIdBlobList16 list;
    for (int n = in.u8() % 6; n > 0; --n)
        list.append({in.u16(), in.piece(40)});
    return list;
}

SIdBlobList8 blobList8(CFuzzInput& in, int maxBytes)
{
    SIdBlobList8 list;
    for (int n = in.u8() % 6; n > 0; --n)
        list.append({quint8(in.u8() % (SurfaceTypeCount + 2)), in.piece(size_t(maxBytes))});
    return list;
}

void verify(const SSurfaceLayout& out, int vertexBytes)
{
    for (int type = 0; type < SurfaceTypeCount; ++type) {
        const SSurfaceTypeInfo& info = kSurfaceTypes[size_t(type)];
        const quint64 begin = out.offsets[size_t(type)];
        const quint64 count = out.counts[size_t(type)];
        require(begin + count * kCommandSize <= quint64(out.commands.size()));
        const quint64 vertices = quint64(vertexBytes) / quint64(kLayoutStride[info.layout]);
        const quint64 records = info.settingsType >= 0 && info.recordSize > 0
                                    ? quint64(out.settings[size_t(info.settingsType)].size()) / quint64(info.recordSize)
                                    : 0;
        for (quint64 i = 0; i < count; ++i) {
            const char* c = out.commands.constData() + begin + i * kCommandSize;
            const quint32 n = qFromLittleEndian<quint32>(c);
            const quint32 instances = qFromLittleEndian<quint32>(c + 4);
            const quint32 first = qFromLittleEndian<quint32>(c + 8);
            const quint32 base = qFromLittleEndian<quint32>(c + 12);
            if (n == 0 || instances == 0)
                continue;
            require(quint64(first) + n <= vertices);
            const quint64 lastInstance = quint64(base) + instances - 1;
            if (info.recordIndex == ByBaseInstance || info.recordIndex == ByBoth)
                require(lastInstance < records);
            if (info.recordIndex == ByDrawId || info.recordIndex == ByBoth)
                require(i < records);
            if (info.baseInstanceLimit > 0)
                require(lastInstance < quint64(info.baseInstanceLimit));
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CFuzzInput in(data, size);
    SVector3DTile tile;
    tile.field2 = blobList16(in);
    tile.field3 = blobList16(in);
    tile.field4 = blobList16(in);
    tile.field5 = blobList16(in);
    tile.field21 = in.piece(512);
    tile.field22 = blobList8(in, 160);
    tile.field23 = blobList8(in, 160);
    QString error;
    for (const auto& r : regionList(tile)) {
        SResourceRegionBlock block;
        parseRegionRecord(r.second, &block, &error);
    }
    for (const auto& r : waterList(tile)) {
        SWaterBlock block;
        parseWaterRecord(r.second, &block, &error);
    }
    for (const auto& r : roadList(tile)) {
        SRoadBlock block;
        parseRoadRecord(r.second, &block, &error);
    }
    for (const auto& r : markingList(tile)) {
        SRoadMarkingBlock block;
        parseMarkingRecord(r.second, &block, &error);
    }
    surfaceValues(tile);
    const SSurfaceLayout layout = layoutSurfaceData(tile);
    verify(layout, vertexBlock(tile).size());
    return 0;
}
