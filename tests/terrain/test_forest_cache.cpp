// The vegetation descriptions a tile carries, read from hand-written bytes: the 10-byte tree resource and the 4-byte
// grass kind (little-endian), the species stream (big-endian, doubles), the tile's own lists in field 20.
#include "terrain/vegetation/TileVegetation.h"
#include "terrain/vegetation/VegetationRecords.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace forest;

namespace
{
// Big-endian bytes written field by field, independent of QDataStream.
struct BigEndian
{
    QByteArray bytes;
    BigEndian& i32(qint32 v)
    {
        for (int s = 24; s >= 0; s -= 8)
            bytes.append(char((quint32(v) >> s) & 0xFF));
        return *this;
    }
    BigEndian& f64(double v)
    {
        quint64 u = 0;
        std::memcpy(&u, &v, 8);
        for (int s = 56; s >= 0; s -= 8)
            bytes.append(char((u >> s) & 0xFF));
        return *this;
    }
    BigEndian& b(bool v)
    {
        bytes.append(char(v ? 1 : 0));
        return *this;
    }
    BigEndian& angles(double a, double b2, double c) { return f64(a).f64(b2).f64(c); }
};

// One node record after its key: every field set to a value that differs from the defaults.
void writeNode(BigEndian& w, qint32 key, qint32 parent, std::initializer_list<qint32> children, qint32 kind)
{
    w.i32(key).i32(parent).i32(qint32(children.size()));
    for (qint32 c : children)
        w.i32(c);
    w.i32(kind).i32(3);           // kind, count
    w.f64(0.25).f64(0.75);        // coordMin, coordMax
    w.b(true).f64(2.5);           // lengthRelative, length
    w.b(false).f64(0.4).f64(0.1); // radiusRelative, radiusStart, radiusEnd
    w.angles(1, 2, 3).angles(10, 20, 30);
    w.i32(6).i32(5);          // segments, radialSegments
    w.f64(0.2).f64(0.3);      // jitter, bend
    w.i32(2).f64(0.6).i32(1); // splitCount, splitAt, splitGenerations
    w.angles(4, 5, 6).angles(40, 50, 60);
    w.i32(3); // law
}
} // namespace

TEST(ForestCacheRecords, TreeResourceIsTenLittleEndianWords)
{
    STreeResourceRecord r;
    ASSERT_TRUE(readTreeResource(QByteArray::fromHex("0300"
                                                     "3412"
                                                     "0201"
                                                     "ffff"
                                                     "0700"),
                                 &r));
    EXPECT_EQ(r.species, 3);
    EXPECT_EQ(r.trunkMaterial, 0x1234);
    EXPECT_EQ(r.branchMaterial, 0x0102);
    EXPECT_FALSE(r.hasAutumn());
    EXPECT_TRUE(r.hasWinter());
    EXPECT_EQ(r.winterBranchMaterial, 7);
    // Cut short: the missing fields read as 0 and the reader says so.
    EXPECT_FALSE(readTreeResource(QByteArray::fromHex("0500"
                                                      "0900"
                                                      "08"),
                                  &r));
    EXPECT_EQ(r.species, 5);
    EXPECT_EQ(r.trunkMaterial, 9);
    EXPECT_EQ(r.branchMaterial, 8);
    EXPECT_EQ(r.autumnBranchMaterial, 0);
    EXPECT_EQ(r.winterBranchMaterial, 0);
}

TEST(ForestCacheRecords, GrassKindIsShapeLowTextureHigh)
{
    SGrassKindRecord g;
    ASSERT_TRUE(readGrassKind(QByteArray::fromHex("0500"
                                                  "2a01"),
                              &g));
    EXPECT_EQ(g.shapeIndex, 5);
    EXPECT_EQ(g.textureIndex, 0x012A);
    EXPECT_FALSE(readGrassKind(QByteArray::fromHex("07"), &g));
    EXPECT_EQ(g.shapeIndex, 7);
    EXPECT_EQ(g.textureIndex, 0);
}

TEST(ForestCacheRecords, SpeciesStreamReadsDoublesIntoNodes)
{
    BigEndian w;
    w.i32(1234).i32(2);
    w.i32(0);
    writeNode(w, 0, -1, {1}, 0);
    w.i32(1);
    writeNode(w, 99, 0, {}, 1); // the key before the record wins over the record's own
    STreeSpeciesRecord s;
    ASSERT_TRUE(readTreeSpecies(w.bytes, &s));
    EXPECT_EQ(s.seed, 1234u);
    ASSERT_EQ(s.nodes.size(), 2u);
    const STreeNode& n = s.nodes[1];
    EXPECT_EQ(s.nodes[0].children, std::vector<std::int32_t>{1});
    EXPECT_EQ(n.key, 1);
    EXPECT_EQ(n.parent, 0);
    EXPECT_EQ(n.kind, 1);
    EXPECT_EQ(n.count, 3);
    EXPECT_FLOAT_EQ(n.coordMin, 0.25f);
    EXPECT_FLOAT_EQ(n.coordMax, 0.75f);
    EXPECT_TRUE(n.lengthRelative);
    EXPECT_FLOAT_EQ(n.length, 2.5f);
    EXPECT_FALSE(n.radiusRelative);
    EXPECT_FLOAT_EQ(n.radiusStart, 0.4f);
    EXPECT_FLOAT_EQ(n.radiusEnd, 0.1f);
    EXPECT_FLOAT_EQ(n.angleMin[2], 3.0f);
    EXPECT_FLOAT_EQ(n.angleMax[0], 10.0f);
    EXPECT_EQ(n.segments, 6);
    EXPECT_EQ(n.radialSegments, 5);
    EXPECT_FLOAT_EQ(n.jitter, 0.2f);
    EXPECT_FLOAT_EQ(n.bend, 0.3f);
    EXPECT_EQ(n.splitCount, 2);
    EXPECT_FLOAT_EQ(n.splitAt, 0.6f);
    EXPECT_EQ(n.splitGenerations, 1);
    EXPECT_FLOAT_EQ(n.splitAngleMin[1], 5.0f);
    EXPECT_FLOAT_EQ(n.splitAngleMax[2], 60.0f);
    EXPECT_EQ(n.law, 3);

    // A node list cut short keeps the complete nodes.
    STreeSpeciesRecord cut;
    EXPECT_FALSE(readTreeSpecies(w.bytes.left(w.bytes.size() - 3), &cut));
    EXPECT_EQ(cut.seed, 1234u);
    EXPECT_EQ(cut.nodes.size(), 1u);
}

TEST(ForestCacheRecords, HostileSpeciesCountsStopTheRead)
{
    struct Case
    {
        const char* what;
        QByteArray bytes;
        size_t nodes;
    };
    BigEndian negative;
    negative.i32(1).i32(-5);
    BigEndian hugeCount;
    hugeCount.i32(1).i32(0x7fffffff).i32(0);
    BigEndian hugeChildren;
    hugeChildren.i32(1).i32(1).i32(0).i32(0).i32(-1).i32(0x40000000); // a child count far beyond the bytes
    BigEndian empty;
    empty.i32(9).i32(0);
    const Case cases[] = {{"negative count", negative.bytes, 0},
                          {"count beyond the bytes", hugeCount.bytes, 0},
                          {"child count beyond the bytes", hugeChildren.bytes, 0},
                          {"seed only", QByteArray::fromHex("00000001"), 0}};
    for (const Case& c : cases) {
        STreeSpeciesRecord s;
        EXPECT_FALSE(readTreeSpecies(c.bytes, &s)) << c.what;
        EXPECT_EQ(s.nodes.size(), c.nodes) << c.what;
    }
    STreeSpeciesRecord s;
    EXPECT_TRUE(readTreeSpecies(empty.bytes, &s));
    EXPECT_EQ(s.seed, 9u);
    EXPECT_TRUE(s.nodes.empty());
}

TEST(ForestCacheRecords, TileListsFromFieldTwenty)
{
    SVector3DTile t;
    // Forest types 3 and 300 (dropped: beyond the type table), field types 7, 7 (kept once) and an odd byte,
    // region keys 0x1234 and 0xFFFF (any 16-bit key), and an unknown block.
    t.field20 = {{0, QByteArray::fromHex("0300"
                                         "2c01")},
                 {1, QByteArray::fromHex("0700"
                                         "0700"
                                         "09")},
                 {2, QByteArray::fromHex("3412"
                                         "ffff")},
                 {9, QByteArray::fromHex("0100")}};
    const STileVegetationLists lists = readTileVegetation(t);
    EXPECT_EQ(lists.forestTypes, std::vector<quint16>{3});
    EXPECT_EQ(lists.fieldTypes, std::vector<quint16>{7});
    EXPECT_EQ(lists.regionKeys, (std::vector<quint16>{0x1234, 0xFFFF}));

    SVector3DTile round;
    setTileVegetation(round, lists);
    EXPECT_EQ(readTileVegetation(round).regionKeys, lists.regionKeys);
    EXPECT_EQ(round.field20[0].second, QByteArray::fromHex("0300"));

    EXPECT_NE(makeTileForest(t, 18), nullptr);
    EXPECT_NE(makeTileForest(t, 13), nullptr);
    EXPECT_EQ(makeTileForest(t, 19), nullptr); // deeper tiles read their level-18 ancestor's record
    EXPECT_EQ(makeTileForest(SVector3DTile(), 18), nullptr);
    SVector3DTile onlyUnknown;
    onlyUnknown.field20 = {{9, QByteArray::fromHex("0100")}};
    EXPECT_EQ(makeTileForest(onlyUnknown, 18), nullptr);
}
