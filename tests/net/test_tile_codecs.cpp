// Tile request bodies and answer records, byte for byte against layouts written by hand, and the bounds that
// keep malformed answers from crashing or allocating.
#include "MapServerTestPeer.h"
#include "HostileInput.h"
#include "WaitUntil.h"

#include "net/SObject3DResources.h"
#include "net/TileCodec.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <limits>

namespace
{
// Checks the tile decoders and the request writer against byte strings put together by hand, so
// that an error shared by a writer and its reader cannot hide. The builders below give most items
// a value that names the item's own place, and readAll runs one reader over such bytes on a
// prepared stream and can report whether it used them up. The layout tests then compare each
// decoded field with the value of its place. The later tests feed wrong counts, cut records and
// oversized images, and expect a refusal with the output left empty. The image tests also measure
// how soon a decode ends once its thread is asked to stop.
template <typename T, typename Reader>
bool readAll(const QByteArray& bytes, T& record, Reader reader, bool* atEnd = nullptr)
{
    QDataStream stream(bytes);
    mapstream::prepare(stream);
    const bool done = reader(stream, record);
    if (atEnd)
        *atEnd = stream.atEnd();
    return done;
}

// Instance: kind 2, variant 3, flags, [matrices], id, state, param1, param2, refs.
QByteArray instanceBytes(quint8 flags, qint32 id, const QList<quint32>& refs = {})
{
    ByteBuilder b;
    // Kind and variant are fixed; only the flags, the id and the references differ between
    // callers. With flags 0 and no references an instance is 13 bytes long.
    b.u8(2).u8(3).u8(flags);
    // Bit 0 of the flags announces matrix A and bit 1 matrix B; a matrix whose bit is clear takes
    // no bytes at all. Flags 2 therefore write matrix B alone, directly after the flags.
    for (int m = 0; m < 2; ++m) {
        if ((flags & (1 << m)) == 0)
            continue;
        // Twelve floats per matrix, column by column, without the fourth row. Each value names its
        // place: column 2, row 1 of matrix B is 100 + 20 + 1 = 121, so a transposed or shifted
        // read shows in the numbers.
        for (int column = 0; column < 4; ++column)
            for (int row = 0; row < 3; ++row)
                b.leF32(float(100 * m + column * 10 + row));
    }
    // The byte order changes within one record: id and parameters are big-endian, the references
    // little-endian. The reference count is a single byte, so a list passed here must not exceed
    // 255 entries.
    b.be32(quint32(id)).u8(9).be16(quint16(-5)).be16(7).u8(quint8(refs.size()));
    for (quint32 r : refs)
        b.le32(r);
    return b;
}

// A 16-bit pair list holding one pair (id, one byte of the id).
ByteBuilder& pairs16(ByteBuilder& b, quint16 id)
{
    // The blob repeats the id as its one byte, so the pair is 4 + 2 bytes plus the array. The
    // count is fixed at 1, which is what the id helpers of the field test rely on.
    return b.be32(1).be16(id).qbytes(QByteArray(1, char(id)));
}
// The same list with ids of one byte. The two widths must not be mixed up: one byte too many or
// too few shifts everything that follows it in the tile.
ByteBuilder& pairs8(ByteBuilder& b, quint8 id)
{
    return b.be32(1).u8(id).qbytes(QByteArray(1, char(id)));
}

// A 3D vector tile whose every item names its wire position: pair ids, raw record bytes, list values.
QByteArray vectorTileBytes(qint64 key, float f)
{
    ByteBuilder b;
    b.be64(quint64(key)); // 1
    for (quint16 w = 2; w <= 5; ++w)
        pairs16(b, w);                                                                  // 2-5
    // A list within a list: one outer entry with id 6, holding one instance with id 66 and no
    // matrices. The inner count has four bytes, like the outer one.
    b.be32(1).be16(6).raw(QByteArray(ByteBuilder().be32(1).raw(instanceBytes(0, 66)))); // 6
    b.be32(1).raw(QByteArray(33, char(7)));                                             // 7
    pairs8(b, 8);                                                                       // 8
    b.be32(1).be16(9).be16(quint16(-9));                                                // 9
    pairs16(b, 10);
    pairs16(b, 11);
    pairs8(b, 12); // 10-12
    for (quint16 w = 13; w <= 20; ++w)
        pairs16(b, w); // 13-20
    b.qbytes("21");    // 21
    pairs8(b, 22);
    pairs8(b, 23); // 22-23
    // QDataStream writes a float as an eight-byte double unless told otherwise, hence beF64 here
    // although the record holds floats. The raw floats further down take four bytes and are
    // little-endian.
    for (int w = 24; w <= 26; ++w)
        b.be32(1).beF64(w); // 24-26: floats at the default precision
    b.be32(1).u8(27);       // 27
    for (int w = 28; w <= 30; ++w)
        b.be32(1).raw(QByteArray(32, char(w))); // 28-30
    b.leF32(f);                                 // 31
    // These four floats exist only when the value before them is above zero. For 0 or -1 the tile
    // is 16 bytes shorter and 36 follows directly, so a reader that ignored the condition would
    // take 36 and 37 for 32 and 33.
    if (f > 0)
        b.leF32(32).leF32(33).leF32(34).leF32(35); // 32-35
    b.leF32(36).leF32(37);                         // 36-37
    for (int w = 38; w <= 40; ++w)
        b.be32(1).be16(quint16(w)); // 38-40
    return b;
}
} // namespace

// Writer and reader are each compared with the same hand-made bytes. A plain round trip would also
// pass if both had the same field in the wrong order.
TEST(TileRequest, BodyLayout)
{
    // No layers: one byte 0, then the time stamp.
    EXPECT_EQ(makeTileRequestBody({}, 1.5).toHex(), ByteBuilder().u8(0).beF64(1.5).bytes().toHex());
    // The second key has its top bit set, so it must pass through as a full 64-bit pattern. Layer
    // 7 has no keys and must still be written, with a count of 0, and come back as an empty entry.
    const TileKeyRequest request = {{3, {1, 0x8000000000000002ull}}, {7, {}}};
    // Layer count and layer numbers take one byte, key counts four and keys eight: 1 + (1 + 4 +
    // 16) + (1 + 4) + 8 for the time stamp gives 35 bytes.
    const QByteArray expected =
        ByteBuilder().u8(2).u8(3).be32(2).be64(1).be64(0x8000000000000002ull).u8(7).be32(0).beF64(42.25);
    EXPECT_EQ(makeTileRequestBody(request, 42.25).toHex(), expected.toHex());
    TileKeyRequest back;
    double stamp = 0;
    ASSERT_TRUE(readTileRequest(expected, back, &stamp));
    EXPECT_EQ(back, request);
    // An exact comparison is right here: 42.25 has an exact binary form and its eight bytes are
    // only copied.
    EXPECT_EQ(stamp, 42.25);
}

// Both answer kinds share the outer form of layer count, layer number, record count and records;
// the relief list is followed by a time stamp and the raster list is not. Record counts have two
// bytes here, while the key counts of a request have four.
TEST(TileAnswerRecords, ReliefAndRasterLayerLists)
{
    // One layer, number 4, with two records: key 10 with three bytes and key 11 with none. The
    // record of length 0 must stay in the list, because it still answers its key.
    const QByteArray relief =
        ByteBuilder().u8(1).u8(4).be16(2).be64(10).be32(3).raw("abc").be64(11).be32(0).beF64(77.0);
    QDataStream stream(relief);
    mapstream::prepare(stream);
    TileLayerList<SReliefAnswer> reliefLayers;
    double stamp = 0;
    ASSERT_TRUE(readTileLayerListWithTime(stream, reliefLayers, stamp));
    // The size checks that guard an index are ASSERTs: they end the test before an element that is
    // not there is accessed.
    ASSERT_EQ(reliefLayers.size(), 1);
    EXPECT_EQ(reliefLayers[0].first, 4);
    ASSERT_EQ(reliefLayers[0].second.size(), 2);
    EXPECT_EQ(reliefLayers[0].second[0].key, 10);
    EXPECT_EQ(reliefLayers[0].second[0].data, QByteArray("abc"));
    EXPECT_TRUE(reliefLayers[0].second[1].data.isEmpty());
    EXPECT_EQ(stamp, 77.0);

    // A raster image of length 0xFFFFFFFF is a null array: an empty image, and the value still follows.
    const QByteArray raster =
        ByteBuilder().u8(1).u8(2).be16(2).be64(5).be32(0xFFFFFFFFu).be32(quint32(-3)).be64(6).qbytes("png").be32(9);
    TileLayerList<SRasterAnswer> rasterLayers;
    QDataStream rs(raster);
    mapstream::prepare(rs);
    ASSERT_TRUE(readTileLayerList(rs, rasterLayers));
    ASSERT_EQ(rasterLayers[0].second.size(), 2);
    EXPECT_TRUE(rasterLayers[0].second[0].image.isEmpty());
    EXPECT_EQ(rasterLayers[0].second[0].value, -3);
    EXPECT_EQ(rasterLayers[0].second[1].image, QByteArray("png"));
    EXPECT_EQ(rasterLayers[0].second[1].value, 9);
    EXPECT_TRUE(rs.atEnd());
}

// Each label element starts with a kind byte that decides both its layout and the list it lands
// in: 2 goes to the point texts, 0 to the framed texts, 1 to the line texts and 7 to the marker
// texts. The order of elements on the wire is therefore not kept across kinds.
TEST(TileAnswerRecords, VectorAnswerWithLabelGroups)
{
    const QByteArray group1 = ByteBuilder()
                                  .be32(12)
                                  .be32(0x0302)
                                  .qcolorRgb(10, 20, 30)
                                  .be32(3)
                                  .u8(2)
                                  .qstring("A")
                                  .beF32(0.25f)
                                  .beF32(0.5f) // point text
                                  .u8(0)
                                  .qstring("B")
                                  .beF32(0.1f)
                                  .beF32(0.2f)
                                  .beF32(1)
                                  .beF32(2)
                                  .beF32(3)
                                  .beF32(4) // framed text
                                  .u8(1)
                                  .qstring("C")
                                  .beF32(500.0f)
                                  .be32(1) // line text
                                  .be32(2)
                                  .beF32(0)
                                  .beF32(0)
                                  .beF32(1)
                                  .beF32(1)
                                  .be32(1)
                                  .beF32(0.5f);
    // No element of kind 3 or above: no second colour follows.
    const QByteArray group2 = ByteBuilder()
                                  .be32(1)
                                  .be32(0)
                                  .qcolorRgb(1, 2, 3)
                                  .be32(1)
                                  .u8(7)
                                  .qstring("D")
                                  .be32(1)
                                  .beF32(0.5f)
                                  .beF32(0.5f)
                                  .be32(1)
                                  .beF32(3)
                                  .beF32(4) // marker
                                  .qcolorRgb(200, 100, 50);
    // Vertices and description are raw bytes behind a four-byte length, then come the group count,
    // the groups and the level. The level packs two numbers, (7 << 10) | 5 = 7173, and is kept
    // packed in the record.
    const QByteArray record =
        ByteBuilder().be64(0x55).be32(4).raw("vert").be32(2).raw("ds").be32(2).raw(group1).raw(group2).be32((7 << 10)
                                                                                                            | 5);
    SVectorAnswer answer;
    bool atEnd = false;
    ASSERT_TRUE(readAll(record, answer, readVectorAnswer, &atEnd));
    // Being at the end matters as much as the values: a second colour read after the first group,
    // or left out after the second, would leave the stream at another place.
    EXPECT_TRUE(atEnd);
    EXPECT_EQ(answer.key, 0x55);
    EXPECT_EQ(answer.vertices, QByteArray("vert"));
    EXPECT_EQ(answer.description, QByteArray("ds"));
    EXPECT_EQ(answer.level, (7 << 10) | 5);
    ASSERT_EQ(answer.groups.size(), 2);
    const SVectorFeatureGroup& g = answer.groups[0];
    EXPECT_EQ(g.code, 12);
    EXPECT_EQ(g.subCode, 0x0302);
    EXPECT_EQ(g.color, QColor(10, 20, 30));
    ASSERT_EQ(g.pointTexts.size(), 1);
    EXPECT_EQ(g.pointTexts[0].text, QStringLiteral("A"));
    EXPECT_EQ(g.pointTexts[0].point, QPointF(0.25, 0.5));
    ASSERT_EQ(g.framedTexts.size(), 1);
    EXPECT_EQ(g.framedTexts[0].rect[3], 4.0f);
    ASSERT_EQ(g.lineTexts.size(), 1);
    EXPECT_EQ(g.lineTexts[0].value, 500.0f);
    ASSERT_EQ(g.lineTexts[0].polylines.size(), 1);
    EXPECT_EQ(g.lineTexts[0].polylines[0].points.size(), 2);
    EXPECT_EQ(g.lineTexts[0].polylines[0].positions, QVector<float>{0.5f});
    EXPECT_FALSE(g.secondColor.isValid());
    ASSERT_EQ(answer.groups[1].markerTexts.size(), 1);
    // The marker carries two point lists, (0.5, 0.5) and then (3, 4). The pair's second member
    // must be the later one.
    EXPECT_EQ(answer.groups[1].markerTexts[0].second, QVector<QPointF>{QPointF(3, 4)});
    EXPECT_EQ(answer.groups[1].secondColor, QColor(200, 100, 50));
}

TEST(TileAnswerRecords, ObjectInstanceMatrices)
{
    SObjectInstance plain;
    bool atEnd = false;
    // The reference has four different bytes, so reading it in the wrong byte order gives
    // 0xD4C3B2A1. The negative id and parameter show that the values are taken as signed.
    ASSERT_TRUE(readAll(instanceBytes(0, -4, {0xA1B2C3D4u}), plain, readObjectInstance, &atEnd));
    EXPECT_TRUE(atEnd);
    EXPECT_EQ(plain.kind, 2);
    EXPECT_EQ(plain.variant, 3);
    EXPECT_EQ(plain.id, -4);
    EXPECT_EQ(plain.state, 9);
    EXPECT_EQ(plain.param1, -5);
    EXPECT_EQ(plain.param2, 7);
    EXPECT_EQ(plain.refs, QVector<quint32>{0xA1B2C3D4u});
    // In 16 values the indices divisible by five, 0, 5, 10 and 15, are the diagonal. A matrix that
    // is not on the wire must thus be the identity and not all zeros.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(plain.matrixA[i], i % 5 == 0 ? 1.0f : 0.0f);
        EXPECT_EQ(plain.matrixB[i], i % 5 == 0 ? 1.0f : 0.0f);
    }
    // Only matrix B: each 12 raw bytes fill rows 0-2 of one column; row 3 stays (0, 0, 0, 1).
    SObjectInstance withB;
    ASSERT_TRUE(readAll(instanceBytes(2, 1), withB, readObjectInstance, &atEnd));
    EXPECT_TRUE(atEnd);
    EXPECT_EQ(withB.matrixA[0], 1.0f);
    // The record stores columns of four, the wire sends columns of three. Column 2, row 1 is the
    // eighth float of the matrix on the wire and lands at index 2 * 4 + 1 = 9.
    for (int column = 0; column < 4; ++column) {
        for (int row = 0; row < 3; ++row)
            EXPECT_EQ(withB.matrixB[column * 4 + row], float(100 + column * 10 + row));
        EXPECT_EQ(withB.matrixB[column * 4 + 3], column == 3 ? 1.0f : 0.0f);
    }
}

// Many fields have the same type, so assigning two of them the wrong way round would compile and
// would also read every byte. The position numbers inside the data are what makes such a swap
// visible.
TEST(TileAnswerRecords, Vector3DTileFieldsComeFromTheirWirePositions)
{
    // Zero and a negative value leave out the four conditional floats, 2.5 brings them in. The
    // reader must reach the end of the bytes in all three forms.
    for (float f : {0.0f, -1.0f, 2.5f}) {
        SCOPED_TRACE(f);
        SVector3DTile tile;
        bool atEnd = false;
        ASSERT_TRUE(readAll(vectorTileBytes(99, f), tile, readVector3DTile, &atEnd));
        EXPECT_TRUE(atEnd);
        EXPECT_EQ(tile.key, 99);
        // A list that does not hold exactly one entry gives -1, which no position has, so a wrong
        // size fails the comparison instead of indexing past the end.
        const auto id16 = [](const SIdBlobList16& l) { return l.size() == 1 ? int(l[0].first) : -1; };
        const auto id8 = [](const SIdBlobList8& l) { return l.size() == 1 ? int(l[0].first) : -1; };
        // (record field, wire position)
        EXPECT_EQ(id16(tile.field2), 2);
        EXPECT_EQ(id16(tile.field5), 5);
        ASSERT_EQ(tile.field6.size(), 1);
        EXPECT_EQ(tile.field6[0].first, 6);
        ASSERT_EQ(tile.field6[0].second.size(), 1);
        EXPECT_EQ(tile.field6[0].second[0].id, 66);
        ASSERT_EQ(tile.field7.size(), 1);
        EXPECT_EQ(tile.field7[0].bytes[32], 7);
        EXPECT_EQ(tile.field8, (QVector<QPair<qint16, qint16>>{{9, -9}}));
        // From here the record's field numbers and the wire positions part: position 9 holds the
        // number pairs of field8, and position 10 fills field9. Go by the position in
        // vectorTileBytes, not by the field number, when changing the reader.
        EXPECT_EQ(id16(tile.field9), 10);
        EXPECT_EQ(id16(tile.field10), 11);
        EXPECT_EQ(id16(tile.field11), 13);
        EXPECT_EQ(id16(tile.field12), 14);
        EXPECT_EQ(id8(tile.field13), 12);
        EXPECT_EQ(id16(tile.field14), 15);
        EXPECT_EQ(id16(tile.field15), 16);
        EXPECT_EQ(id16(tile.field16), 18);
        EXPECT_EQ(id16(tile.field17), 17);
        EXPECT_EQ(id16(tile.field18), 19);
        EXPECT_EQ(id16(tile.field19), 20);
        EXPECT_EQ(id8(tile.field20), 8);
        EXPECT_EQ(tile.field21, QByteArray("21"));
        // Positions 22 and 23 are crossed: the first of the two on the wire goes to field23.
        EXPECT_EQ(id8(tile.field22), 23);
        EXPECT_EQ(id8(tile.field23), 22);
        // Three lists in a row from positions 24 to 26, but field25 is not among them; it comes
        // from position 28 and holds 32-byte records.
        EXPECT_EQ(tile.field24, QVector<float>{24});
        EXPECT_EQ(tile.field26, QVector<float>{25});
        EXPECT_EQ(tile.field27, QVector<float>{26});
        EXPECT_EQ(tile.field28, QVector<quint8>{27});
        ASSERT_EQ(tile.field25.size(), 1);
        EXPECT_EQ(tile.field25[0].bytes[0], 28);
        EXPECT_EQ(tile.field29[0].bytes[0], 29);
        EXPECT_EQ(tile.field30[0].bytes[31], 30);
        EXPECT_EQ(tile.field36, f);
        EXPECT_EQ(tile.field37, f > 0 ? 32.0f : 0.0f);
        // The four conditional floats fill field37, field39, field38 and field40 in that order.
        // When they are not on the wire the fields must read 0.
        EXPECT_EQ(tile.field39, f > 0 ? 33.0f : 0.0f);
        EXPECT_EQ(tile.field38, f > 0 ? 34.0f : 0.0f);
        EXPECT_EQ(tile.field40, f > 0 ? 35.0f : 0.0f);
        EXPECT_EQ(tile.field34, 36.0f);
        EXPECT_EQ(tile.field35, 37.0f);
        EXPECT_EQ(tile.field31, QVector<qint16>{38});
        EXPECT_EQ(tile.field33, QVector<qint16>{40});
    }
    // A fresh record holds plus infinity in field34 and minus infinity in field35, so one that was
    // never read differs from one that read zeros.
    const SVector3DTile fresh;
    EXPECT_TRUE(std::isinf(fresh.field34) && fresh.field34 > 0);
    EXPECT_TRUE(std::isinf(fresh.field35) && fresh.field35 < 0);
}

TEST(TileAnswerRecords, MovingObjectListsKeepsTheOtherFields)
{
    SVector3DTile a;
    SVector3DTile b;
    ASSERT_TRUE(readAll(vectorTileBytes(1, 1.0f), a, readVector3DTile));
    ASSERT_TRUE(readAll(vectorTileBytes(2, 1.0f), b, readVector3DTile));
    // The lists of b are added behind those of a, so every object list of a grows from one entry
    // to two. Fields that are not object lists, such as the bytes of field21, stay with their own
    // tile.
    moveVectorTileObjects(b, &a);
    EXPECT_EQ(a.field2.size(), 2);
    EXPECT_EQ(a.field6.size(), 2);
    EXPECT_EQ(a.field20.size(), 2);
    EXPECT_EQ(a.field21, QByteArray("21"));
    EXPECT_EQ(a.field24.size(), 1);
    EXPECT_FALSE(b.hasObjects());
    EXPECT_EQ(b.field7.size(), 1); // field 7 is not an object list
    EXPECT_EQ(b.field21, QByteArray("21"));
    // Without a target the objects are simply dropped; the call must still leave the source with
    // none.
    moveVectorTileObjects(a, nullptr);
    EXPECT_FALSE(a.hasObjects());
}

// The model answer stores two of its lists and one pair of numbers in another order than they
// travel, which the values here make visible. The second half joins relief, six rasters and a
// vector tile into one record.
TEST(TileAnswerRecords, ModelAnswerAndTileServerData)
{
    const QByteArray model = ByteBuilder()
                                 .be16(12)
                                 .be32(34)
                                 .u8(1)
                                 .be32(1)
                                 .be16(1)
                                 .qbytes("m")
                                 .be32(1)
                                 .be16(2)
                                 .qbytes("e")
                                 .be32(1)
                                 .be16(3)
                                 .qbytes("l")
                                 .be32(1)
                                 .be16(5)
                                 .qbytes("5") // wire 4: list 5
                                 .be32(1)
                                 .be16(4)
                                 .qbytes("4") // wire 5: list 4
                                 .be32(1)
                                 .le32(0xBBBB)
                                 .le32(0xAAAA)
                                 .be32(1)
                                 .raw(instanceBytes(1, 8));
    SModelAnswer answer;
    ASSERT_TRUE(readModelAnswer(model, answer));
    EXPECT_EQ(answer.type, 12);
    EXPECT_EQ(answer.subtype, 34);
    EXPECT_TRUE(answer.present);
    EXPECT_EQ(answer.resources.models[0].second, QByteArray("m"));
    EXPECT_EQ(answer.resources.lights[0].first, 3);
    EXPECT_EQ(answer.resources.list4[0].first, 4);
    EXPECT_EQ(answer.resources.list5[0].first, 5);
    ASSERT_EQ(answer.resources.parts.size(), 1);
    // The pair travels with its second number first: 0xBBBB is read before 0xAAAA. Both are
    // little-endian, unlike the counts around them.
    EXPECT_EQ(answer.resources.parts[0].first, 0xAAAAu);
    EXPECT_EQ(answer.resources.parts[0].second, 0xBBBBu);
    EXPECT_EQ(answer.resources.parts[0].instances[0].id, 8);
    EXPECT_EQ(writeModelRequest(12, 34).toHex(), ByteBuilder().be16(12).be32(34).bytes().toHex());
    // An answer with the present byte 0 ends there, after seven bytes. The record passed in still
    // holds the model read above, so the flag has to be cleared and not merely left alone.
    ASSERT_TRUE(readModelAnswer(ByteBuilder().be16(1).be32(2).u8(0), answer));
    EXPECT_FALSE(answer.present);

    // A tile: key, relief, raster 0, vector, raster 1 to 5.
    ByteBuilder tile;
    // The vector tile stands between raster 0 and raster 1. It is built with 0 and so comes in its
    // short form; taking the wrong number of bytes for it would spoil the five rasters behind it.
    tile.be64(77).be32(2).raw("rl").be64(1).qbytes("r0").be32(0).raw(vectorTileBytes(77, 0));
    for (int i = 1; i < 6; ++i)
        tile.be64(quint64(i + 1)).qbytes(QByteArray("r") + QByteArray::number(i)).be32(quint32(i));
    STileServerData data;
    bool atEnd = false;
    ASSERT_TRUE(readAll(tile.bytes(), data, readTileServerData, &atEnd));
    EXPECT_TRUE(atEnd);
    EXPECT_EQ(data.key, 77);
    EXPECT_EQ(data.reliefData, QByteArray("rl"));
    EXPECT_EQ(data.raster[0].image, QByteArray("r0"));
    EXPECT_EQ(data.vector.key, 77);
    EXPECT_EQ(data.raster[5].image, QByteArray("r5"));
    EXPECT_EQ(data.raster[5].value, 5);
}

TEST(TileAnswerRecords, MalformedAnswersFailWithoutHugeAllocations)
{
    // Counts and lengths far beyond the bytes present are refused before anything is allocated.
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"65535 relief records in 20 bytes", ByteBuilder().u8(1).u8(0).be16(65535).be64(1).be32(0).bytes()},
        {"relief data of 2 GiB", ByteBuilder().u8(1).u8(0).be16(1).be64(1).be32(0x7FFFFFFF).bytes()},
        {"relief data longer than a level-0 grid",
         ByteBuilder().u8(1).u8(0).be16(1).be64(1).be32(28901).raw(QByteArray(28901, 0)).bytes()},
        {"negative relief length", ByteBuilder().u8(1).u8(0).be16(1).be64(1).be32(0xFFFFFFFFu).bytes()},
    };
    // A relief record takes at least 12 bytes, so 65535 of them would need 786420. The case with
    // 28901 bytes differs from the others: its data is really there, so it has to be refused by a
    // limit on the length and not for lack of bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        QDataStream stream(c.second);
        mapstream::prepare(stream);
        TileLayerList<SReliefAnswer> layers;
        EXPECT_FALSE(readTileLayerList(stream, layers));
        // A refused list must come back empty, so that a caller who looks at it after a failure
        // finds no half-read layer.
        EXPECT_TRUE(layers.isEmpty());
    }
    SVector3DTile tile;
    // The first list of the tile announces 268435456 entries and the stream ends right there.
    EXPECT_FALSE(readAll(ByteBuilder().be64(1).be32(0x10000000).bytes(), tile, readVector3DTile));
    SVectorAnswer vector;
    EXPECT_FALSE(readAll(ByteBuilder().be64(1).be32(0).be32(0).be32(0x7FFFFFF0).bytes(), vector, readVectorAnswer));
    SObjectInstance instance;
    // 255 references need 1020 bytes and only four follow. Even a one-byte count has to be
    // compared with what is left.
    EXPECT_FALSE(readAll(ByteBuilder().u8(0).u8(0).u8(0).be32(0).u8(0).be16(0).be16(0).u8(255).le32(1).bytes(),
                         instance, readObjectInstance));

    // Every truncation of a valid tile fails and leaves the record default: no record with an empty tail.
    const QByteArray whole = vectorTileBytes(5, 1.0f);
    // The loop runs over every proper prefix, from no bytes at all to all but the last one, so
    // each field boundary and each place inside a field is cut once.
    for (int cut = 0; cut < whole.size(); ++cut) {
        SVector3DTile partial;
        ASSERT_FALSE(readAll(whole.left(cut), partial, readVector3DTile)) << cut;
        // The key comes first on the wire, so from a cut of 8 bytes on it has been read in full as
        // 5. Finding 0 afterwards shows that a failed read gives back a default record.
        ASSERT_EQ(partial.key, 0) << cut;
        ASSERT_FALSE(partial.hasObjects()) << cut;
    }
}

namespace
{
// The checksum PNG demands for each chunk, worked out bit by bit. The cast to quint8 matters: a
// byte of 0x80 or more in a signed char would otherwise set the upper 24 bits of the register.
quint32 crc32(const QByteArray& bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (char c : bytes) {
        crc ^= quint8(c);
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied exactly when a one is shifted out.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A PNG that is only a signature and a header announcing width x height.
QByteArray pngHeaderOnly(quint32 width, quint32 height)
{
    // The stated chunk length of 13 covers the two sizes and the five single bytes, not the name.
    // The checksum does cover the name, which is why it is kept in the same array.
    const QByteArray ihdr = ByteBuilder().raw("IHDR").be32(width).be32(height).u8(8).u8(6).u8(0).u8(0).u8(0);
    return ByteBuilder().raw(QByteArray::fromHex("89504e470d0a1a0a")).be32(13).raw(ihdr).be32(crc32(ihdr));
}
} // namespace

// An image decode on a thread asked to end gives a null image: asked before it starts, it decodes nothing; asked
// while a large PNG decodes (16 MB of noise, which takes a while to inflate), it stops at its next read of the bytes,
// long before the whole image would be done; a JPEG asked while it decodes is dropped as well (its decoder fills the
// rest of the image once the bytes stop). The same bytes on a thread not asked to end decode in full.
TEST(TileAnswerRecords, ImageDecodingStopsWhenItsThreadIsAskedToEnd)
{
    constexpr int kSide = 2048;
    QImage noise(kSide, kSide, QImage::Format_RGB32);
    // A fixed start value gives the same noise in each run. The unsigned arithmetic wraps at 32
    // bits by definition, and the upper 24 bits of each step become the colour.
    quint32 seed = 12345u;
    for (int y = 0; y < kSide; ++y) {
        auto* row = reinterpret_cast<quint32*>(noise.scanLine(y));
        for (int x = 0; x < kSide; ++x) {
            seed = seed * 1664525u + 1013904223u;
            row[x] = 0xFF000000u | (seed >> 8);
        }
    }
    struct SFormat
    {
        const char* format;
        bool promptStop; // stops at the next read rather than after filling the image
    };
    for (const SFormat& f : {SFormat{"PNG", true}, SFormat{"JPEG", false}}) {
        SCOPED_TRACE(f.format);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(noise.save(&buffer, f.format, f.promptStop ? -1 : 95));

        QElapsedTimer clock;
        clock.start();
        // The first decode runs on the test's own thread, which nobody asked to end. It proves the
        // bytes good and gives the time that the stops are later compared with.
        ASSERT_EQ(decodeRasterImage(bytes).size(), QSize(kSide, kSide));
        const qint64 wholeMs = clock.elapsed();

        QImage before;
        std::unique_ptr<QThread> asked(QThread::create([&] {
            // The thread asks itself, because Qt ignores such a request for a thread that is not
            // running yet.
            QThread::currentThread()->requestInterruption();
            before = decodeRasterImage(bytes);
        }));
        asked->start();
        ASSERT_TRUE(asked->wait(30000));
        EXPECT_TRUE(before.isNull());

        // The request comes 10 ms into the decode; an attempt whose decode was over by then (a starved test thread)
        // proves nothing and is made again.
        qint64 fastestStopMs = -1;
        // All three attempts are made and the quickest stop counts, since a busy machine can make
        // a stop look slower but not faster. A value of -1 afterwards means that no attempt caught
        // a decode under way.
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::atomic<bool> started{false};
            QImage result;
            std::unique_ptr<QThread> decoding(QThread::create([&] {
                started = true;
                result = decodeRasterImage(bytes);
            }));
            decoding->start();
            // Waiting for the flag makes the 10 ms count from the moment the thread runs. Counted
            // from start(), a slow thread start could use them up before any decoding.
            ASSERT_TRUE(waitUntil([&] { return started.load(); }, 30000));
            QThread::msleep(10);
            const bool running = !decoding->isFinished();
            clock.restart();
            decoding->requestInterruption();
            ASSERT_TRUE(decoding->wait(30000));
            const qint64 stopMs = clock.elapsed();
            if (!running)
                continue;
            EXPECT_TRUE(result.isNull()) << "attempt " << attempt;
            if (fastestStopMs < 0 || stopMs < fastestStopMs)
                fastestStopMs = stopMs;
        }
        ASSERT_GE(fastestStopMs, 0) << "every decode was over before it was asked to end";
        std::printf("%s: whole decode %lld ms, stopped %lld ms after the request\n", f.format, wholeMs, fastestStopMs);
        // Half of a very short decode would be within the jitter of thread switching, so the
        // comparison needs at least 100 ms: a decode of 300 ms must stop in under 150. JPEG is
        // left out, as its decoder still fills the image.
        if (f.promptStop && wholeMs >= 100) {
            EXPECT_LT(fastestStopMs, wholeMs / 2);
        }
    }
}

TEST(TileAnswerRecords, RasterImagesAreSizeCheckedBeforeDecoding)
{
    QImage tile(16, 8, QImage::Format_RGB32);
    tile.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(tile.save(&buffer, "PNG"));
    EXPECT_EQ(decodeRasterImage(png).size(), QSize(16, 8));
    // The image is 16 pixels wide and the limit given is 15, so the very bytes accepted in the
    // line before are now refused.
    EXPECT_TRUE(decodeRasterImage(png, 15).isNull());
    // At four bytes a pixel this size would need 40 GB, and no pixel data follows the header. The
    // checksum is valid, so the header itself gives no ground for refusal.
    EXPECT_TRUE(decodeRasterImage(pngHeaderOnly(100000, 100000)).isNull());
    EXPECT_TRUE(decodeRasterImage(QByteArray("not an image")).isNull());
    EXPECT_TRUE(decodeRasterImage(QByteArray()).isNull());

    // A JPEG of a few hundred bytes whose header states 20000 x 20000 pixels is refused, the same bytes stating
    // 8 x 8 decode; a vector image is no tile image.
    const QByteArray bomb = hostile::jpegDeclaring(20000, 20000);
    // An empty array also decodes to a null image. Without this check the refusal below could pass
    // without testing the stated size.
    ASSERT_FALSE(bomb.isEmpty());
    EXPECT_LT(bomb.size(), 1024);
    EXPECT_TRUE(decodeRasterImage(bomb).isNull());
    EXPECT_EQ(decodeRasterImage(hostile::jpegDeclaring(8, 8)).size(), QSize(8, 8));
    // The drawing has the same 16 x 8 size as the PNG accepted above, so its size cannot be what
    // gets it refused.
    const QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"8\">"
                           "<rect width=\"16\" height=\"8\" fill=\"red\"/></svg>";
    EXPECT_TRUE(decodeRasterImage(svg).isNull());
}
