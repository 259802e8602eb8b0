// Tile surface data on the CPU: the wire records of the type tables, the checks and layout of the command and settings
// blocks, the work flags, the data source of deep tiles, the viewport mapping and the height rules.
#include "terrain/maps/SurfaceData.h"
#include "tests/terrain/SurfaceTestSupport.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <cmath>
#include <cstring>

using namespace surfacemap;
using namespace surfacetest;

namespace
{
SDrawCommand commandAt(const QByteArray& block, int offset)
{
    SDrawCommand c;
    c.count = qFromLittleEndian<quint32>(block.constData() + offset);
    c.instanceCount = qFromLittleEndian<quint32>(block.constData() + offset + 4);
    c.first = qFromLittleEndian<quint32>(block.constData() + offset + 8);
    c.baseInstance = qFromLittleEndian<quint32>(block.constData() + offset + 12);
    return c;
}
} // namespace

TEST(SurfaceRecords, WaterRoadMarkingAndRegionRecordsReadFromTheirWireLayouts)
{
    QString error;
    SWaterBlock water;
    ASSERT_TRUE(parseWaterRecord(Bytes().u32(0x80402010u).f32(2.5f).f32(0.75f).u16(7).data, &water, &error));
    EXPECT_EQ(water.waterShade, 0x80402010u);
    EXPECT_FLOAT_EQ(water.meanDepth, 2.5f);
    EXPECT_FLOAT_EQ(water.coastHeight, 0.75f);
    EXPECT_EQ(water.bottomMaterialIndex, 7);
    ASSERT_TRUE(parseWaterRecord(Bytes().u32(1).f32(1).f32(1).u16(0xFFFF).data, &water, &error));
    EXPECT_EQ(water.bottomMaterialIndex, -1);

    SRoadBlock road;
    road.reserve = 77;
    ASSERT_TRUE(parseRoadRecord(Bytes().u32(0xFF00FF00u).u16(3).u16(0xFFFF).data, &road, &error));
    EXPECT_EQ(road.shade, 0xFF00FF00u);
    EXPECT_EQ(road.materialIndexAreal, 3);
    EXPECT_EQ(road.materialIndexLinear, -1);
    EXPECT_EQ(road.reserve, 77); // the fourth word is not written
    ASSERT_TRUE(parseRoadRecord(Bytes().u32(0).u16(3).u16(5).data, &road, &error));
    EXPECT_EQ(road.materialIndexLinear, 5);

    SRoadMarkingBlock marking;
    ASSERT_TRUE(parseMarkingRecord(Bytes().f32(0.15f).f32(3.0f).f32(6.0f).u16(9).u8(1).data, &marking, &error));
    EXPECT_FLOAT_EQ(marking.width, 0.15f);
    EXPECT_FLOAT_EQ(marking.strokeLength, 3.0f);
    EXPECT_FLOAT_EQ(marking.strokeInterval, 6.0f);
    EXPECT_EQ(marking.materialIndexType, 1u | (9u << 16));

    SResourceRegionBlock region;
    region.splattingMaterials[7] = 99;
    region.roadMarkingMaterials[3] = 98;
    Bytes regionBytes;
    for (quint16 v : {10, 11, 12, 13, 14, 15, 16, 20, 21, 22, 5, 6})
        regionBytes.u16(v);
    ASSERT_TRUE(parseRegionRecord(regionBytes.data, &region, &error));
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(region.splattingMaterials[i], 10 + i);
    EXPECT_EQ(region.splattingMaterials[7], 99);
    EXPECT_EQ(region.roadMarkingMaterials[0], 20);
    EXPECT_EQ(region.roadMarkingMaterials[2], 22);
    EXPECT_EQ(region.roadMarkingMaterials[3], 98);
    EXPECT_EQ(region.fieldIndex, 5);  // the 11th value
    EXPECT_EQ(region.forestIndex, 6); // the 12th value
}

TEST(SurfaceRecords, ShortRecordsAndMaterialsOutsideTheTableAreRefused)
{
    QString error;
    SWaterBlock water;
    EXPECT_FALSE(parseWaterRecord(Bytes().u32(1).f32(1).f32(1).u8(0).data, &water, &error));
    EXPECT_TRUE(error.contains("13 bytes"));
    EXPECT_FALSE(parseWaterRecord(Bytes().u32(1).f32(1).f32(1).u16(512).data, &water, &error));
    SRoadBlock road;
    EXPECT_FALSE(parseRoadRecord(Bytes().u32(0).u16(0xFFFF).u16(1).data, &road, &error)); // areal has no "none"
    SRoadMarkingBlock marking;
    EXPECT_FALSE(parseMarkingRecord(Bytes().f32(1).f32(1).f32(1).u16(1).data, &marking, &error));
    SResourceRegionBlock region;
    EXPECT_FALSE(parseRegionRecord(QByteArray(22, '\0'), &region, &error));
}

TEST(SurfaceLayout, CommandBlocksLieInTypeOrderWithOffsetsAndCounts)
{
    SVector3DTile tile;
    tile.field21 = QByteArray(64 * 16, '\0'); // 64 line-layout vertices, 256 position-layout vertices
    Bytes roads, rivers;
    for (int i = 0; i < 3; ++i)
        roads.command(2, 1, quint32(i * 2), quint32(i));
    for (int i = 0; i < 2; ++i)
        rivers.command(3, 1, 0, quint32(i));
    // Listed out of order: the layout walks the types in ascending order.
    tile.field22 = {{5, rivers.data}, {2, roads.data}};
    tile.field23 = {{2, QByteArray(3 * kRoadRecordSize, '\1')}, {5, QByteArray(2 * kWaterRecordSize, '\2')}};
    tile.field34 = 1.5f;

    const SSurfaceLayout layout = layoutSurfaceData(tile);
    EXPECT_TRUE(layout.log.isEmpty()) << layout.log.join('\n').toStdString();
    EXPECT_EQ(layout.offsets[LinearRoads], 0u);
    EXPECT_EQ(layout.counts[LinearRoads], 3u);
    EXPECT_EQ(layout.offsets[RiverAreas], 48u);
    EXPECT_EQ(layout.counts[RiverAreas], 2u);
    for (int t = 0; t < SurfaceTypeCount; ++t) {
        if (t != LinearRoads && t != RiverAreas) {
            EXPECT_EQ(layout.counts[size_t(t)], 0u) << t;
        }
    }
    EXPECT_EQ(layout.commands, roads.data + rivers.data);
    EXPECT_EQ(layout.settings[LinearRoads].size(), 3 * kRoadRecordSize);
    EXPECT_EQ(layout.settings[RiverAreas].size(), 2 * kWaterRecordSize);
    float value;
    std::memcpy(&value, &layout.values[0], 4);
    EXPECT_EQ(value, 1.5f);
}

TEST(SurfaceLayout, FaultyEntriesAreDroppedWithOneLineEachAndDrawIndicesStay)
{
    SVector3DTile tile;
    tile.field21 = QByteArray(40 * 8, '\0'); // 40 strip-layout vertices, 80 position-layout vertices
    Bytes water;
    water.command(2, 1, 0, 0);           // fine
    water.command(2, 1, 39, 0);          // reads vertex 40: past the block
    water.command(2, 1, 10, 0);          // draw 2: no third record
    water.command(4, 1, 0xFFFFFFFFu, 0); // first + count overflows 32 bits
    Bytes regions;
    regions.command(3, 1, 0, 255); // region 255: fine
    regions.command(3, 1, 0, 256); // past the 256 regions
    Bytes areas;
    areas.command(3, 1, 77, 0); // vertex 79: fine
    areas.command(3, 1, 0, 2);  // base instance 2 past the two records
    tile.field22 = {{LinearWater, water.data},
                    {Regions, regions.data},
                    {StandingWaterAreas, areas.data + QByteArray(5, '\0')}, // a partial command at the end
                    {18, Bytes().command(3, 1, 0, 0).data}};                // no such type
    tile.field23 = {{LinearWater, QByteArray(2 * kWaterRecordSize, '\0')},
                    {StandingWaterAreas, QByteArray(2 * kWaterRecordSize + 3, '\0')}, // a partial record
                    {200, QByteArray(8, '\0')}};

    const SSurfaceLayout layout = layoutSurfaceData(tile);
    const QString log = layout.log.join('\n');
    EXPECT_EQ(layout.log.size(), 8) << log.toStdString();
    EXPECT_TRUE(log.contains("unknown type 18"));
    EXPECT_TRUE(log.contains("unknown type 200"));
    EXPECT_TRUE(log.contains("2 command(s) of type 6 read past the vertex block"));
    EXPECT_TRUE(log.contains("1 command(s) of type 6 name a settings record"));
    EXPECT_TRUE(log.contains("1 command(s) of type 12 name an entry past the table of 256"));
    EXPECT_TRUE(log.contains("1 command(s) of type 11 name a settings record"));

    // Linear water finds its records by draw index: dropped draws stay as empty commands.
    ASSERT_EQ(layout.counts[LinearWater], 4u);
    const quint32 base = layout.offsets[LinearWater];
    EXPECT_EQ(commandAt(layout.commands, int(base)).count, 2u);
    for (int i = 1; i < 4; ++i) {
        const SDrawCommand c = commandAt(layout.commands, int(base) + 16 * i);
        EXPECT_EQ(c.count, 0u) << i;
        EXPECT_EQ(c.instanceCount, 0u) << i;
    }
    EXPECT_EQ(commandAt(layout.commands, int(layout.offsets[Regions])).count, 3u);
    EXPECT_EQ(commandAt(layout.commands, int(layout.offsets[Regions]) + 16).count, 0u);
    ASSERT_EQ(layout.counts[StandingWaterAreas], 2u);
    EXPECT_EQ(commandAt(layout.commands, int(layout.offsets[StandingWaterAreas])).count, 3u);
    EXPECT_EQ(layout.settings[StandingWaterAreas].size(), 2 * kWaterRecordSize);
}

TEST(SurfaceLayout, WithoutCommandsNothingIsKeptNotEvenSettings)
{
    SVector3DTile tile;
    tile.field21 = QByteArray(64, '\0');
    tile.field23 = {{LinearRoads, QByteArray(kRoadRecordSize, '\0')}};
    const SSurfaceLayout layout = layoutSurfaceData(tile);
    EXPECT_TRUE(layout.commands.isEmpty());
    for (int t = 0; t < SurfaceTypeCount; ++t) {
        EXPECT_EQ(layout.counts[size_t(t)], 0u);
        EXPECT_TRUE(layout.settings[size_t(t)].isEmpty());
    }
}

TEST(SurfacePasses, ZeroBitsByLevel)
{
    const std::pair<int, int> cases[] = {{0, 7}, {11, 7}, {12, 6}, {17, 1}, {18, 0}, {19, 0}, {25, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(zeroBits(c.first), c.second) << "level " << c.first;
}

TEST(SurfacePasses, WorkFlagTruthTable)
{
    struct Case
    {
        std::vector<int> types;
        int level;
        bool ownData, buildings, forestSource;
        // roads, markings, water, fields, lights, buildingMap, buildingMask, mask, material, colour
        std::array<bool, 10> expected;
    };
    const Case cases[] = {
        {{}, 15, true, false, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{}, 20, false, false, false, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0}}, // level 20+: always material work
        {{LinearMarkings}, 15, true, false, false, {0, 1, 0, 0, 0, 0, 0, 0, 0, 1}},
        {{ArealMarkingBorders}, 15, true, false, false, {0, 1, 0, 0, 0, 0, 0, 0, 0, 1}},
        {{ArealRoads}, 15, true, false, false, {1, 0, 0, 0, 0, 0, 0, 1, 1, 1}},
        {{RiverAreaBorders}, 15, true, false, false, {0, 0, 1, 0, 0, 0, 0, 1, 1, 0}},
        {{FieldBorders}, 15, true, false, false, {0, 0, 0, 1, 0, 0, 0, 1, 1, 0}}, // borders alone: no colour
        {{Fields}, 15, true, false, false, {0, 0, 0, 1, 0, 0, 0, 1, 1, 1}},
        {{Lights}, 18, true, false, false, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
        {{Lights}, 19, false, false, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, // ancestor data: no light map
        {{Buildings}, 12, true, true, false, {0, 0, 0, 0, 0, 1, 0, 0, 0, 1}},
        {{Buildings}, 13, true, true, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, // no building map at 13
        {{Buildings}, 15, true, true, true, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},  // the building mask needs a forest
        {{ForestAreas}, 18, true, false, false, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
        {{ForestAreas}, 19, false, false, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{}, 14, true, false, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, // forest source at 14 and below
        {{}, 15, true, false, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SWorkInputs in;
        for (int t : c.types)
            in.counts[size_t(t)] = 2;
        in.level = c.level;
        in.ownData = c.ownData;
        in.buildingRecords = c.buildings;
        in.forestSource = c.forestSource;
        const SWorkFlags f = computeWorkFlags(in);
        const std::array<bool, 10> got = {f.roads,       f.markings,     f.water,    f.fields,       f.lights,
                                          f.buildingMap, f.buildingMask, f.maskWork, f.materialWork, f.colourWork};
        EXPECT_EQ(got, c.expected) << "level " << c.level << " first type " << (c.types.empty() ? -1 : c.types[0]);
        EXPECT_FALSE(f.bump);
    }
}

TEST(SurfacePasses, DeepTilesRenderTheirPartOfTheLevel18Data)
{
    const SDataSource own = dataSource(18, 5, 6);
    EXPECT_FALSE(own.ancestor);
    EXPECT_EQ(own.scale, 1.0f);
    EXPECT_EQ(own.offsetX, 0.0f);
    const SDataSource even = dataSource(19, 4, 6);
    EXPECT_TRUE(even.ancestor);
    EXPECT_EQ(even.scale, 2.0f);
    EXPECT_EQ(even.offsetX, 0.0f);
    EXPECT_EQ(even.offsetY, 0.0f);
    const SDataSource odd = dataSource(19, 5, 7);
    EXPECT_EQ(odd.offsetX, -1.0f);
    EXPECT_EQ(odd.offsetY, -1.0f);
    EXPECT_EQ(dataSource(21, 13, 8).offsetX, -5.0f);
    EXPECT_EQ(dataSource(21, 13, 8).scale, 8.0f);

    EXPECT_FLOAT_EQ(rasterSize(256, 18), 256.0f);
    EXPECT_FLOAT_EQ(rasterSize(384, 18), 384.0f);
    EXPECT_FLOAT_EQ(rasterSize(256, 19), 248.0f * 2.0f * 32.0f / 31.0f);
    EXPECT_FLOAT_EQ(rasterSize(384, 19), 384.0f * 2.0f * 32.0f / 31.0f);
}

TEST(SurfacePasses, ApplyViewportMapsTheDataSquareOntoTheTarget)
{
    const std::array<float, 2> bf = {kBorderFactorX, kBorderFactorY};
    // Own data: 2p - 1.
    for (float p : {0.0f, 0.25f, 0.5f, 1.0f}) {
        const auto clip = applyViewport({p, p}, bf, {1, 1, 0, 0});
        EXPECT_NEAR(clip[0], 2 * p - 1, 1e-6f);
    }
    // Level 19, x odd: the ancestor's tile middle (data position 0.5) is the left edge of the rendered tile, whose
    // clip coordinate is -31/32; the ancestor's right tile edge is the rendered tile's right edge.
    const SDataSource s = dataSource(19, 1, 0);
    const std::array<float, 4> vsof = {s.scale, s.scale, s.offsetX, s.offsetY};
    EXPECT_NEAR(applyViewport({0.5f, 0.5f}, bf, vsof)[0], -31.0f / 32.0f, 1e-6f);
    const float rightEdge = (1.0f + 1.0f / 62.0f) * 31.0f / 32.0f; // tile coordinate 1 in the data's square
    EXPECT_NEAR(applyViewport({rightEdge, 0.5f}, bf, vsof)[0], 31.0f / 32.0f, 1e-5f);
    // ... and y = 0 (even): the data's tile bottom stays the rendered tile's bottom.
    EXPECT_NEAR(applyViewport({0.5f, 1.0f / 64.0f}, bf, vsof)[1], -31.0f / 32.0f, 1e-6f);
}

TEST(SurfaceMaps, MemoryTierRoundsToWholeGiB)
{
    EXPECT_FALSE(isHighMemoryTier(0));
    EXPECT_EQ(gpuMemoryGiB(0), 0);
    EXPECT_EQ(gpuMemoryGiB(qint64(3.4 * 1024 * 1024)), 3);
    EXPECT_FALSE(isHighMemoryTier(qint64(3.4 * 1024 * 1024)));
    EXPECT_EQ(gpuMemoryGiB(qint64(3.6 * 1024 * 1024)), 4);
    EXPECT_TRUE(isHighMemoryTier(qint64(3.6 * 1024 * 1024)));
    EXPECT_EQ(gpuMemoryGiB(qint64(3.5 * 1024 * 1024)), 4); // halves go up
}

TEST(TileHeights, ReliefHashAndRefinement)
{
    EXPECT_DOUBLE_EQ(reliefHeight(1280) * 6371000.0, 10.0);
    EXPECT_EQ(wangHash(0), 0xC0A9496Au);
    EXPECT_EQ(wangHash(1), 0x27922C9Du);
    EXPECT_EQ(wangHash(61), 0u);
    EXPECT_NEAR(cellRandom(0, 0), 0.6052599f, 1e-7f);

    // A flat parent refines to the same height everywhere: no noise (slope value 1).
    const double flat = reliefHeight(1280);
    for (int i : {0, 1, 41, 83, 84})
        for (int j : {0, 3, 84})
            EXPECT_DOUBLE_EQ(refineHeight([flat](int, int) { return flat; }, i, j, 5, 6, 18), flat);
    // A steep parent (1000 m per parent sample) gets the cubic midpoint plus a noise offset that depends only on
    // the global cell.
    const auto steep = [](int x, int) { return x * 1000.0 / 6371000.0; };
    const double midpoint = 0.5625 * (steep(41, 0) + steep(42, 0)) - 0.0625 * (steep(40, 0) + steep(43, 0));
    const double a = refineHeight(steep, 1, 0, 3, 2, 12); // u = 3: between parent samples 41 and 42 (x0 odd)
    EXPECT_NE(a, midpoint);
    EXPECT_NEAR(a, midpoint, 2000.0 / 6371000.0);
    EXPECT_DOUBLE_EQ(a, refineHeight(steep, 1, 0, 3, 2, 12));
    EXPECT_DOUBLE_EQ(refineHeight(steep, 0, 0, 3, 2, 12), steep(41, 41));
}
