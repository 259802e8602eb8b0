// Buildings and bridges on the CPU: type descriptions from their bytes, the footprint unpacking the shaders mirror,
// the window and support rules, the checks on a tile's lists and the per-frame gathering.
#include "terrain/buildings/BuildingRecords.h"
#include "terrain/buildings/CBuildingRenderer.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/PreparedTileData.h"
#include "scene3d/core/STile3D_2.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <cmath>
#include <cstring>

using namespace buildings;

namespace
{
// Big-endian bytes written by hand.
struct Bytes
{
    // Each writer appends and returns the same object, so a record is written as one chain and its
    // byte layout is simply the order of the calls.
    QByteArray data;
    Bytes& u16(quint16 v)
    {
        // High byte first: 0x1234 becomes 0x12, 0x34 whatever the byte order of the machine
        // running the test.
        data.append(char(v >> 8)).append(char(v & 0xFF));
        return *this;
    }
    Bytes& u32(quint32 v)
    {
        return u16(quint16(v >> 16)).u16(quint16(v & 0xFFFF));
    }
    Bytes& f32(float f)
    {
        quint32 v;
        // Copies the bit pattern instead of converting the value, so 12.5 arrives as its IEEE bits
        // and a NaN stays a NaN, which the refused height case relies on.
        std::memcpy(&v, &f, 4);
        return u32(v);
    }
};

// Fields in the order parseBuildingType reads them: four u16 (8 bytes), f32 (4), u16 (2), f32 (4),
// u32 (4), 22 bytes in all. Cutting to 21 therefore gives the shortest possible truncation.
QByteArray buildingType(quint16 roof, quint16 wall, quint16 window, quint16 basement, float height, quint16 roofType,
                        float roofHeight, quint32 room)
{
    return Bytes().u16(roof).u16(wall).u16(window).u16(basement).f32(height).u16(roofType).f32(roofHeight).u32(room).data;
}

// Packs u and v from 0..1 into 16 bits each, u in the low half: 0.5 gives 32767.5, rounded to
// 32768. Values outside 0..1 would spill or wrap. The offset counts points, not floats.
SPackedContour footprint(float u, float v, quint32 offset, quint32 points, quint32 triangles = 0, quint32 type = 0,
                         quint32 firstIndex = 0)
{
    SPackedContour c;
    c.uv = quint32(std::lround(u * 65535.0f)) | (quint32(std::lround(v * 65535.0f)) << 16);
    c.contourOffset = offset;
    c.firstIndex = firstIndex;
    // Points take bits 0-7 and triangles the bits from 8 up, so a point count above 255 would
    // change the triangle count.
    c.i3 = points | (triangles << 8);
    // The type sits in the low half. 0x8000 in the high half is the middle of the rotation range,
    // which unpacks to almost zero.
    c.indexRotation = type | (0x8000u << 16);
    return c;
}

// A bridge record uses the same packed layout as a footprint, with its spans added. The defaults,
// two points and three spans, form a record that passes checkTileBuildingLists when its offset and
// the vertex list allow it.
SPackedContour bridge(float u, float v, quint32 offset, quint32 points = 2, quint32 type = 0, qint32 spans = 3)
{
    SPackedContour c;
    c.uv = quint32(std::lround(u * 65535.0f)) | (quint32(std::lround(v * 65535.0f)) << 16);
    c.contourOffset = offset;
    c.i3 = points;
    c.indexRotation = type;
    c.spanCount = spans;
    // The ending is stored in steps of 1/255: 255 * 5 = 1275 comes back from the gather as an
    // endSpanLength of 5.
    c.spanEnding = 255 * 5;
    return c;
}

// Sets list sizes and no record contents, which is enough for planBuildingGather's counting. A
// building vertex is two floats, and one index is one byte.
std::shared_ptr<STileBuildingLists> buildingTile(int vertices, int quads, int polygons = 0, int indexBytes = 0)
{
    auto l = std::make_shared<STileBuildingLists>();
    l->buildingVertices.resize(2 * vertices);
    l->quads.resize(quads);
    l->polygons.resize(polygons);
    l->roofIndices.resize(indexBytes);
    return l;
}

std::shared_ptr<STileBuildingLists> bridgeTile(int bridges, int verticesPerBridge = 2)
{
    auto l = std::make_shared<STileBuildingLists>();
    // A bridge vertex is four floats, while the contour offsets below count vertices: with two per
    // bridge, bridge 3 starts at vertex 6, float 24.
    l->bridgeVertices.resize(4 * verticesPerBridge * bridges);
    for (int i = 0; i < bridges; ++i)
        l->bridges.append(bridge(0.25f, 0.25f, quint32(i * verticesPerBridge)));
    return l;
}

// The default mask has all four quadrant bits set, meaning no child covers the tile, so the
// coverage test leaves out no bridge unless a test passes another mask.
SGatherTile tileAt(int level, std::shared_ptr<STileBuildingLists> lists, quint8 mask = 0x0F)
{
    SGatherTile t;
    t.level = level;
    t.childMask = mask;
    t.lists = std::move(lists);
    return t;
}
} // namespace

TEST(BuildingTypes, DescriptionBytesFillTheRow)
{
    // Three fields in one word: the base in the top 8 bits, then 13 bits, then 11 bits. Each is in
    // hundredths, so 50, 300 and 320 become 0.5, 3.0 and 3.2.
    const quint32 room = (50u << 24) | (300u << 11) | 320u;
    SBuildingSettings row;
    QString error;
    ASSERT_TRUE(parseBuildingType(buildingType(3, 4, 5, 6, 12.5f, 3, 2.5f, room), &row, &error)) << error.toStdString();
    EXPECT_EQ(row.roofMatIndex, 3);
    EXPECT_EQ(row.wallMatIndex, 4);
    EXPECT_EQ(row.windowMatIndex, 5);
    EXPECT_EQ(row.bottomMatIndex, 6);
    EXPECT_FLOAT_EQ(row.defaultHeight, 12.5f);
    EXPECT_EQ(row.defaultRoofType, 3);
    EXPECT_FLOAT_EQ(row.defaultRoofHeight, 2.5f);
    EXPECT_EQ(row.hasWindows, 1);
    EXPECT_FLOAT_EQ(row.roomSize[0], 3.0f);
    EXPECT_FLOAT_EQ(row.roomSize[1], 3.2f);
    EXPECT_FLOAT_EQ(row.baseAboveGround, 0.5f);

    // 0xFFFF as window material is accepted and means no windows, although it lies outside the
    // table; the next test shows that 0xFFFE is refused.
    ASSERT_TRUE(parseBuildingType(buildingType(3, 4, 0xFFFF, 6, 9.0f, 0, 0.0f, room), &row, &error));
    EXPECT_EQ(row.hasWindows, 0);

    // The row as the shaders read it (std140, 48 bytes): roomSize at byte 32, base at 40.
    float at32[3];
    // Reads by byte position rather than by field name, so a field inserted or reordered in the
    // struct fails here even though the named checks above would still pass. Element 2 is byte 32
    // + 8 = 40.
    std::memcpy(at32, reinterpret_cast<const char*>(&row) + 32, sizeof at32);
    EXPECT_FLOAT_EQ(at32[0], 3.0f);
    EXPECT_FLOAT_EQ(at32[2], 0.5f);
}

TEST(BuildingTypes, RefusesWhatWouldIndexOutsideTheTables)
{
    // Each case spoils one thing in an otherwise acceptable description, so a refusal can be
    // traced to a single rule. 512 is already refused as a material index. The NaN height matters
    // because ordered comparisons with NaN are false, so a plain "too small or too large" test
    // would let it through.
    const struct
    {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"short", buildingType(1, 1, 1, 1, 5, 0, 0, 0).left(21)},
        {"roof material", buildingType(512, 1, 1, 1, 5, 0, 0, 0)},
        {"basement material", buildingType(1, 1, 1, 600, 5, 0, 0, 0)},
        {"window material", buildingType(1, 1, 0xFFFE, 1, 5, 0, 0, 0)},
        {"roof type", buildingType(1, 1, 1, 1, 5, 9, 0, 0)},
        {"height", buildingType(1, 1, 1, 1, std::nanf(""), 0, 0, 0)},
    };
    for (const auto& c : cases) {
        SBuildingSettings row;
        // A marker no case contains. Finding it unchanged afterwards shows that a refused
        // description writes nothing to this field, so a caller keeps its earlier value.
        row.wallMatIndex = 77;
        QString error;
        EXPECT_FALSE(parseBuildingType(c.bytes, &row, &error)) << c.what;
        EXPECT_FALSE(error.isEmpty()) << c.what;
        EXPECT_EQ(row.wallMatIndex, 77) << c.what << ": the row stays";
    }

    SBridgeSettings bridgeRow;
    QString error;
    // A bridge description is 10 bytes: road material, support material, type and a float width.
    ASSERT_TRUE(parseBridgeType(Bytes().u16(7).u16(8).u16(AutoRoad).f32(9.5f).data, &bridgeRow, &error));
    EXPECT_EQ(bridgeRow.roadMatIndex, 7);
    EXPECT_EQ(bridgeRow.supportMatIndex, 8);
    EXPECT_EQ(bridgeRow.defaultType, AutoRoad);
    EXPECT_FLOAT_EQ(bridgeRow.defaultWidth, 9.5f);
    // The bytes hold no step, so this value has to come from the row's default or the parser.
    EXPECT_FLOAT_EQ(bridgeRow.step, 20.0f);
    // Three refusals in turn: type 5, support material 512, and a record of 6 bytes that ends
    // before the width.
    EXPECT_FALSE(parseBridgeType(Bytes().u16(7).u16(8).u16(5).f32(9.5f).data, &bridgeRow, &error));
    EXPECT_FALSE(parseBridgeType(Bytes().u16(7).u16(512).u16(1).f32(9.5f).data, &bridgeRow, &error));
    EXPECT_FALSE(parseBridgeType(Bytes().u16(7).u16(8).u16(1).data, &bridgeRow, &error));
}

TEST(BuildingRecords, UnpackingAndTheRoofWord)
{
    SPackedContour c;
    // u is the largest 16-bit value and gives exactly 1. v is 32768 / 65535, about 0.500008, hence
    // the tolerance in its check below.
    c.uv = 0xFFFFu | (0x8000u << 16);
    c.contourOffset = 17;
    c.firstIndex = 40;
    // Five points, three triangles and random index 9, one byte each. The 0xAB in the top byte
    // belongs to none of the checked fields and must not leak into the random index.
    c.i3 = 5u | (3u << 8) | (9u << 16) | (0xABu << 24);
    // Runs the rotation from -pi at 0 to +pi at 65535. No 16-bit value gives exactly zero: 32768
    // yields about 0.00005 radians. The type in the low half must come back as 12 each time.
    for (const quint32 r : {0u, 16384u, 32768u, 65535u}) {
        c.indexRotation = 12u | (r << 16);
        const SBuildingData d = unpackBuildingData(c);
        EXPECT_FLOAT_EQ(d.rotation, 3.141592f * (2.0f * float(r) / 65535.0f - 1.0f)) << r;
        EXPECT_EQ(d.territoryIndex, 12u);
    }
    const SBuildingData d = unpackBuildingData(c);
    EXPECT_FLOAT_EQ(d.u, 1.0f);
    EXPECT_NEAR(d.v, 0.5f, 1e-4f);
    EXPECT_EQ(d.contourOffset, 17u);
    EXPECT_EQ(d.contourSize, 5u);
    // Indices, not triangles: 3 triangles * 3 = 9. The random index below is also 9, but it comes
    // from its own byte.
    EXPECT_EQ(d.indexCount, 9u);
    EXPECT_EQ(d.randomIndex, 9u);
    EXPECT_EQ(d.firstIndex, 40u);

    EXPECT_EQ(packRoofWord(0x123456u, 1.0f), 0xFF123456u);
    // The index keeps 24 bits: bit 24 of 0x1123456 is cut off and cannot disturb the top byte,
    // which holds the fraction.
    EXPECT_EQ(packRoofWord(0x1123456u, 0.0f), 0x00123456u);
    // The fraction is scaled by 255 and truncated: 0.5 gives 127.5 and is stored as 127, not 128.
    EXPECT_EQ(packRoofWord(7u, 0.5f), 7u | (127u << 24));
}

TEST(BuildingRecords, WindowsAndSupports)
{
    // A wall three cells long whose window is as wide as the cell: three windows sharing it.
    EXPECT_FLOAT_EQ(windowWidth(9.0f, 3.0f, 3.0f), 9.0f / 3.0f - 1.0f / 256.0f);
    // Three whole cells fit into 10, so each window gets 10 / 3 less 1/256, about 3.329; the
    // remainder of the wall is shared out among the windows.
    EXPECT_FLOAT_EQ(windowWidth(10.0f, 3.0f, 3.0f), 10.0f / 3.0f - 1.0f / 256.0f);
    // A window narrower than its cell keeps its own width.
    EXPECT_FLOAT_EQ(windowWidth(9.0f, 3.0f, 1.5f), 1.5f);
    // The wall is shorter than one cell, so there is no whole window to share it and the width
    // stays as given.
    EXPECT_FLOAT_EQ(windowWidth(2.0f, 3.0f, 3.0f), 3.0f);

    // The distance limits are inclusive: cable-braced bridges keep 16 elements at 4800 and lose
    // them at 4801, and road bridges do the same at 3000 and 3001. Arch, Flying and the unknown
    // kind 7 get none even close by.
    const struct
    {
        int kind;
        float distance;
        int elements;
    } cases[] = {
        {CableBraced, 1000, 16}, {CableBraced, 4800, 16}, {CableBraced, 4801, 0}, {AutoRoad, 2500, 32},
        {AutoRoad, 3000, 32},    {AutoRoad, 3001, 0},     {RailWayRoad, 4000, 4}, {RailWayRoad, 5000, 0},
        {Arch, 10, 0},           {Flying, 10, 0},         {7, 10, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(supportElements(c.kind, c.distance), c.elements) << c.kind << " at " << c.distance;
}

TEST(BuildingLists, ChecksDropRecordsThatReachOutsideTheirLists)
{
    STileBuildingLists l;
    l.buildingVertices.resize(2 * 12 + 1); // an odd float is cut
    // The bytes are point numbers within one footprint, counted from its own first point, so each
    // must be below that footprint's point count. A triangle takes three of them, starting at
    // firstIndex.
    l.roofIndices = {0, 1, 2, 0, 2, 4, 0, 1, 9};
    // After the cut there are 12 points. A range fits when offset + points <= 12: 8 + 4 is
    // accepted, 9 + 4 = 13 is not.
    l.quads = {footprint(0.1f, 0.1f, 0, 4), footprint(0.1f, 0.1f, 8, 4), // good; the last point is point 11
               footprint(0.1f, 0.1f, 9, 4),                               // points 9-12: beyond the list
               footprint(0.1f, 0.1f, 0, 5),                               // not four points
               footprint(0.1f, 0.1f, 0, 4, 0, kMaxBuildingTypes)};        // type beyond the table
    l.polygons = {footprint(0.2f, 0.2f, 0, 5, 2, 1, 0),                   // good: bytes 0-5
                  footprint(0.2f, 0.2f, 0, 3, 1, 1, 6),                   // byte 9 names point 9 of 3
                  footprint(0.2f, 0.2f, 0, 5, 3, 1, 0),                   // bytes 0-8: byte 8 = 9 >= 5
                  footprint(0.2f, 0.2f, 0, 3, 4, 1, 0),                   // bytes beyond the list
                  footprint(0.2f, 0.2f, 10, 3, 1, 1, 0),                  // points 10-12
                  footprint(0.2f, 0.2f, 0, 4, 1, 1, 0),                   // four points: not a polygon
                  footprint(0.2f, 0.2f, 0, 3, 0, 1, 0),                   // no triangle
                  footprint(0.2f, 0.2f, 0, 2, 1, 1, 0)};                  // two points
    // 27 floats are cut to 24, whole vertices of four floats, leaving 6 vertices; the bridge at
    // offset 4 with two points ends exactly there.
    l.bridgeVertices.resize(4 * 6 + 3);
    l.bridges = {bridge(0.5f, 0.5f, 0), bridge(0.5f, 0.5f, 4, 2),    // good
                 bridge(0.5f, 0.5f, 5, 2),                           // points 5-6
                 bridge(0.5f, 0.5f, 0, 1),                           // one point
                 bridge(0.5f, 0.5f, 0, 2, kMaxBridgeTypes),          // type beyond the table
                 bridge(0.5f, 0.5f, 0, 2, 0, 0),                     // no span
                 bridge(0.5f, 0.5f, 0, 2, 0, -5),                    // negative spans
                 bridge(0.5f, 0.5f, 0, 2, 0, kMaxBridgeSpans + 1)};  // too many spans

    // Works in place: the lists shrink to the valid records, and the returned counts are the
    // difference: 5 - 2 quads, 8 - 1 polygons and 8 - 2 bridges.
    const SListCheck check = checkTileBuildingLists(l);
    EXPECT_EQ(l.buildingVertices.size(), 24);
    EXPECT_EQ(l.bridgeVertices.size(), 24);
    ASSERT_EQ(l.quads.size(), 2);
    EXPECT_EQ(l.quads[1].contourOffset, 8u);
    ASSERT_EQ(l.polygons.size(), 1);
    EXPECT_EQ(l.polygons[0].i3 & 0xFF, 5u);
    ASSERT_EQ(l.bridges.size(), 2);
    EXPECT_EQ(check.droppedQuads, 3);
    EXPECT_EQ(check.droppedPolygons, 7);
    EXPECT_EQ(check.droppedBridges, 6);
    EXPECT_TRUE(check.any());
}

TEST(BuildingLists, TravelInTheVectorTile)
{
    STileBuildingLists l;
    l.buildingVertices = {0, 0, 10, 0, 10, 10, 0, 10};
    l.footprintVertices = {0.1f, 0.1f};
    l.roofIndices = {0, 1, 2};
    l.quads = {footprint(0.5f, 0.5f, 0, 4)};
    l.bridgeVertices = {0, 0, 5, 0, 100, 0, 5, 0};
    l.bridges = {bridge(0.25f, 0.75f, 0)};
    l.highestBuilding = 12.0f;
    l.rect[0] = 0.1f;
    l.rect[3] = 0.9f;
    SVector3DTile t;
    setTileBuildingLists(t, l);
    const STileBuildingLists back = tileBuildingLists(t);
    EXPECT_EQ(back.buildingVertices, l.buildingVertices);
    EXPECT_EQ(back.roofIndices, l.roofIndices);
    ASSERT_EQ(back.quads.size(), 1);
    // Compares the 32 bytes of the record, so a packed word altered on the way through the tile is
    // caught without naming each field.
    EXPECT_EQ(std::memcmp(&back.quads[0], &l.quads[0], 32), 0);
    ASSERT_EQ(back.bridges.size(), 1);
    EXPECT_EQ(back.bridges[0].spanCount, 3);
    EXPECT_FLOAT_EQ(back.highestBuilding, 12.0f);
    EXPECT_FLOAT_EQ(back.rect[3], 0.9f);

    // Without a highest building the rectangle carries nothing.
    t.field36 = 0.0f;
    EXPECT_FLOAT_EQ(tileBuildingLists(t).rect[3], 0.0f);
}

TEST(BuildingGather, TakesLevels12To18InOrderWhileTheyFit)
{
    // Positions 1 and 3 contribute. Level 11 and level 19 are outside the range, position 4 has no
    // lists and position 5 has empty ones; neither of these two produces a step.
    const QVector<SGatherTile> tiles = {
        tileAt(11, buildingTile(8, 2)), tileAt(12, buildingTile(8, 2)), tileAt(19, buildingTile(8, 2)),
        tileAt(18, buildingTile(7, 1, 1, 3)), tileAt(15, nullptr), tileAt(15, buildingTile(0, 0))};
    const SBuildingGather g = planBuildingGather(tiles);
    ASSERT_EQ(g.steps.size(), 2);
    // Steps name the tile by its position in the input, so skipped tiles leave gaps: 1, then 3.
    EXPECT_EQ(g.steps[0].tileIndex, 1);
    EXPECT_EQ(g.steps[0].quadRecords, 0);
    // -1 marks a kind without records in this tile; 0 would be a valid first record.
    EXPECT_EQ(g.steps[0].polygonRecords, -1);
    EXPECT_EQ(g.steps[1].tileIndex, 3);
    // Offsets are running totals of the earlier steps: 8 points and 2 records come from the first
    // tile. This tile's one quad takes record 2 and its polygon follows at 3.
    EXPECT_EQ(g.steps[1].vertexOffset, 8);
    EXPECT_EQ(g.steps[1].quadRecords, 2);
    EXPECT_EQ(g.steps[1].polygonRecords, 3);
    EXPECT_EQ(g.steps[1].indexOffset, 0);
    EXPECT_EQ(g.vertices, 15);
    EXPECT_EQ(g.records, 4);
    EXPECT_EQ(g.quads, 3);
    EXPECT_EQ(g.polygons, 1);
    EXPECT_EQ(g.indexBytes, 3);
    EXPECT_FALSE(g.stopped);

    EXPECT_EQ(planBuildingGather({tileAt(19, buildingTile(8, 2)), tileAt(25, buildingTile(8, 2))}).records, 0);
}

TEST(BuildingGather, VerticesBeyondTheLimitDropThatTileAndAllLaterOnes)
{
    const int limit = kMaxVertices; // 1179648
    // The second tile would bring the total to limit - 100 + 101, one over. The third has just 4
    // points and would fit, but a stop ends the gather, so it is not taken either.
    QVector<SGatherTile> tiles = {tileAt(14, buildingTile(limit - 100, 10)), tileAt(14, buildingTile(101, 1)),
                                  tileAt(14, buildingTile(4, 1))};
    SBuildingGather g = planBuildingGather(tiles);
    ASSERT_EQ(g.steps.size(), 1);
    EXPECT_TRUE(g.stopped);
    EXPECT_EQ(g.stoppedAtTile, 1);
    EXPECT_EQ(g.vertices, limit - 100);

    // Exactly at the limit still fits.
    tiles[1] = tileAt(14, buildingTile(100, 1));
    // Now limit - 100 + 100 fills the buffer exactly. The third tile is the one that stops the
    // gather.
    g = planBuildingGather(tiles);
    EXPECT_EQ(g.steps.size(), 2);
    EXPECT_TRUE(g.stopped);
    EXPECT_EQ(g.vertices, limit);

    // Records: the same rule; a kind that does not fit is left out and the tile's points still come.
    SGatherCapacities caps;
    caps.polygons = 3;
    // Room for 3 polygons: the first tile uses 2, the second would need 4 and loses its polygons,
    // the third needs 2 + 1 = 3 and fits. Records stay dense: the second tile's quad is record 4,
    // so the third tile's polygon is 5.
    g = planBuildingGather({tileAt(13, buildingTile(10, 2, 2, 6)), tileAt(13, buildingTile(10, 1, 2, 6)),
                            tileAt(13, buildingTile(10, 0, 1, 3))},
                           caps);
    ASSERT_EQ(g.steps.size(), 3);
    EXPECT_EQ(g.steps[1].polygonRecords, -1);
    EXPECT_EQ(g.steps[1].quadRecords, 4);
    EXPECT_TRUE(g.kindLeftOut);
    EXPECT_EQ(g.steps[2].polygonRecords, 5); // a later tile's polygons still fit
    EXPECT_FALSE(g.stopped);
    EXPECT_EQ(g.vertices, 30);
}

// The capacities for fewer records a frame (the low memory tier) keep the full capacities' proportions.
TEST(BuildingGather, CapacitiesForFewerRecordsKeepTheProportions)
{
    struct Case
    {
        int records, expectRecords, vertices, indexBytes, polygons;
    };
    // The proportions per record are 9 vertices, 10 index bytes and half a polygon. For 3 records
    // that is 27, 30 rounded down to 28, and 1.5 cut to 1; for one record, half a polygon is
    // raised to 1 so the capacity is never zero.
    const Case cases[] = {
        {kMaxRecords, kMaxRecords, kMaxVertices, kMaxIndexBytes, kMaxPolygons}, // the product's
        {kMaxRecords / 2, 0x10000, 0x90000, 0xA0000, 0x8000},
        {3, 3, 27, 28, 1}, // index bytes whole words
        {0, 1, 9, 8, 1},   // clamped to one record
        {-5, 1, 9, 8, 1},
        {kMaxRecords * 4, kMaxRecords, kMaxVertices, kMaxIndexBytes, kMaxPolygons},
    };
    for (const Case& c : cases) {
        const SGatherCapacities caps = gatherCapacitiesForRecords(c.records);
        EXPECT_EQ(caps.records, c.expectRecords) << c.records;
        EXPECT_EQ(caps.quads, c.expectRecords) << c.records;
        EXPECT_EQ(caps.vertices, c.vertices) << c.records;
        EXPECT_EQ(caps.indexBytes, c.indexBytes) << c.records;
        EXPECT_EQ(caps.polygons, c.polygons) << c.records;
        // Bridge capacities do not follow the record count; they stay at their full size in every
        // case.
        EXPECT_EQ(caps.bridges, kMaxBridges) << c.records;
        EXPECT_EQ(caps.bridgeVertices, kMaxBridgeVertices) << c.records;
    }
    // Half the records: a gather stops at half the points.
    SGatherCapacities half = gatherCapacitiesForRecords(kMaxRecords / 2);
    // One point over the halved limit: (half - 100) + 101. With the full capacities both tiles
    // would fit, so a stop proves that the passed capacities are used.
    const SBuildingGather g =
        planBuildingGather({tileAt(14, buildingTile(half.vertices - 100, 10)), tileAt(14, buildingTile(101, 1))}, half);
    EXPECT_TRUE(g.stopped);
    EXPECT_EQ(g.vertices, half.vertices - 100);
}

TEST(BridgeGather, ATileThatDoesNotFitIsSkippedAndLaterOnesStillCome)
{
    // Running bridge totals are 1000, 2000, then 2060, which is too many, so that tile is skipped
    // whole; the fourth brings 2040 and fits. Unlike the building gather, a miss does not end the
    // pass. The level 19 tile is left out without counting as skipped.
    const QVector<SGatherTile> tiles = {tileAt(18, bridgeTile(1000, 1)), tileAt(18, bridgeTile(1000, 1)),
                                        tileAt(18, bridgeTile(60, 1)), tileAt(18, bridgeTile(40, 1)),
                                        tileAt(19, bridgeTile(1, 1))};
    const SBridgeGather g = planBridgeGather(tiles);
    EXPECT_EQ(g.records.size(), 2040);
    EXPECT_EQ(g.skippedTiles, 1);
    ASSERT_EQ(g.vertexCopies.size(), 3);
    // Each copy pairs the input tile with its first destination vertex. The skipped tile reserves
    // no space, so tile 3 starts at 2000.
    EXPECT_EQ(g.vertexCopies[2].first, 3);
    EXPECT_EQ(g.vertexCopies[2].second, 2000);
    const SBridgeDrawRecord& last = g.records.last();
    EXPECT_EQ(last.tileIndex, 3);
    // The record's own offset, 39, is moved by the start of its tile's vertices in the shared
    // buffer.
    EXPECT_EQ(last.contourOffset, 2000 + 39);
    EXPECT_FLOAT_EQ(last.endSpanLength, 5.0f);
    EXPECT_EQ(last.spanNum, 3);
    EXPECT_EQ(g.commands.last().count, 3u);
    EXPECT_EQ(g.commands.last().instanceCount, 1u);
}

TEST(BridgeGather, ChildCoverageKeepsTheUncoveredQuadrants)
{
    auto lists = std::make_shared<STileBuildingLists>();
    lists->bridgeVertices.resize(4 * 8);
    // Quadrants (i, j): (0, 0), (1, 0), (0, 1), (1, 1).
    lists->bridges = {bridge(0.25f, 0.25f, 0), bridge(0.75f, 0.25f, 2), bridge(0.25f, 0.75f, 4),
                      bridge(0.75f, 0.75f, 6)};
    // Bit i + 2j stands for quadrant (i, j), and a set bit means uncovered. 0b0101 sets bits 0 and
    // 2, so (0, 0) and (0, 1) stay, the bridges at offsets 0 and 4.
    SBridgeGather g = planBridgeGather({tileAt(17, lists, 0b0101)});
    ASSERT_EQ(g.records.size(), 2);
    // The expected value goes through the same 16-bit rounding: 0.25 is stored as 16384 and reads
    // back as about 0.250004, not 0.25.
    EXPECT_FLOAT_EQ(g.records[0].uv[0], quint32(std::lround(0.25f * 65535.0f)) / 65535.0f);
    EXPECT_EQ(g.records[0].contourOffset, 0);
    EXPECT_EQ(g.records[1].contourOffset, 4);
    EXPECT_EQ(g.vertices, 8); // the whole list travels
    // At level 18 there is no such test, nor with every quadrant uncovered.
    EXPECT_EQ(planBridgeGather({tileAt(18, lists, 0b0101)}).records.size(), 4);
    EXPECT_EQ(planBridgeGather({tileAt(17, lists, 0x0F)}).records.size(), 4);
}

// The resource thread's hand-over: tiles up to level 18 keep their checked lists, deeper ones none; the box rises to
// the top of the highest building and stays as it is without one.
TEST(BuildingHandOver, ListsAndBoxOfTheTile)
{
    // Builds a tile with its frame and box, saves the box, then runs buildTileGeometry, so each
    // call can compare the box before and after. Heights are in Earth radii, hence the division by
    // 6371000.
    const auto handOver = [](int level, float highest, const STileBuildingLists& lists, SBoundingBox* boxBefore) {
        // There are 2^level tiles along each axis; n / 3 and n / 5 give a valid position at each
        // tested level.
        const quint32 n = 1u << level;
        STile3D_2 tile = STile3D_2::fromKey(level, tile3d::tileKey(1, level, n / 3, n / 5));
        auto cached = std::make_shared<CachedTile_2>();
        tile.handles[0] = cached;
        cached->maxHeight = float(100.0 / 6371000.0);
        Matrix4x4D model, inverse;
        tile3d::buildTileFrame(tile, 0.0, cached->maxHeight, cached->box, model, inverse);
        *boxBefore = cached->box;
        PreparedTileData data;
        data.level = quint8(level);
        setTileBuildingLists(data.vectorTile, lists);
        // Set after setTileBuildingLists, because that call stores the lists' own highest building
        // in the same field and would overwrite this one.
        data.vectorTile.field36 = highest;
        CBuildingRenderer::buildTileGeometry(tile, &data);
        return cached;
    };
    STileBuildingLists lists;
    lists.buildingVertices = {0, 0, 10, 0, 10, 10, 0, 10};
    lists.quads = {footprint(0.5f, 0.5f, 0, 4), footprint(0.5f, 0.5f, 2, 4)}; // the second reaches past the points
    lists.bridgeVertices = {0, 0, 5, 0, 40, 0, 5, 0};
    lists.bridges = {bridge(0.25f, 0.5f, 0)};

    SBoundingBox before;
    auto cached = handOver(18, 30.0f, lists, &before);
    // Asserted, not just expected, since the next lines dereference the pointer.
    ASSERT_TRUE(cached->resources.buildings);
    EXPECT_EQ(cached->resources.buildings->quads.size(), 1);
    EXPECT_EQ(cached->resources.buildings->bridges.size(), 1);
    // The tile's frame has z up: the box's top rises by the building's 30 m (in Earth radii), nothing else shrinks.
    EXPECT_NEAR(cached->box.maxZ - before.maxZ, 30.0 / 6371000.0, 1e-9);
    // The sides may widen but must not move inwards, so these are inequalities.
    EXPECT_LE(cached->box.minX, before.minX);
    EXPECT_GE(cached->box.maxX, before.maxX);

    cached = handOver(18, 0.0f, lists, &before);
    // Exact equality is meant here: with no highest building the box is left alone, not recomputed
    // to nearly the same value.
    EXPECT_EQ(cached->box.maxZ, before.maxZ);
    EXPECT_EQ(cached->box.minZ, before.minZ);

    // These levels are given the same lists and the same 30 m, so it is the level alone that
    // leaves the lists out and the box unraised.
    for (int level : {19, 22}) {
        cached = handOver(level, 30.0f, lists, &before);
        EXPECT_FALSE(cached->resources.buildings) << level;
        EXPECT_EQ(cached->box.maxZ, before.maxZ) << level;
    }
}
