// Raw layouts and defaults of the visual records, the block reader's stream forms, the display altitude rule,
// the projector channel's default grid and stream form, and the area triangulation.

#include "net/CCommandBlockReader.h"
#include "net/SWarpChannel.h"
#include "net/VisualTypes.h"
#include "net/triangulateFigure.h"

#include <QDataStream>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace
{

// The object representation is copied whole, sizeof(T) bytes, so a comparison against a literal
// checks both the size of the record and each byte in it. Padding inserted by a lost packing would
// show up as extra bytes. The result owns its copy, so a temporary record can be passed.
template <typename T>
QByteArray rawBytes(const T& record)
{
    return QByteArray(reinterpret_cast<const char*>(&record), int(sizeof(T)));
}

QByteArray hex(const char* text)
{
    // Two digits make one byte, and adjacent string literals join before the call, so callers can
    // break the text at field borders without changing the bytes.
    return QByteArray::fromHex(QByteArray(text));
}

// Little-endian bytes of a float, as the raw layouts carry it.
QByteArray f32(float v)
{
    quint32 bits;
    // The float's bits are copied rather than read through a cast pointer, which would break the
    // aliasing rules. The integer can then be put in little-endian order.
    std::memcpy(&bits, &v, 4);
    bits = qToLittleEndian(bits);
    return QByteArray(reinterpret_cast<const char*>(&bits), 4);
}

QByteArray f64(double v)
{
    // Host byte order, unlike f32 and u32. The tests only place these bytes in a buffer that is
    // copied back into a double field on the same machine, so both directions agree.
    return QByteArray(reinterpret_cast<const char*>(&v), 8);
}

QByteArray u32(quint32 v)
{
    v = qToLittleEndian(v);
    return QByteArray(reinterpret_cast<const char*>(&v), 4);
}

} // namespace

TEST(VisualRecords, DefaultsAreTheDocumentedBytes)
{
    // Global settings: int32 6, then 23 floats, then five zero floats.
    QByteArray global = hex("06000000");
    // The order of this list is the field order of the record. The values are 12 in the first row
    // and 11 in the second, which makes the 23 floats.
    for (float v : {1.0f, 1.0f, 0.6f, 100.0f, 1.0f, 1.0f, 1.0f, 0.5f, 500.0f, 20.0f, 1.0f, 1500.0f,
                    0.0f, 1.0f, 1.0f, 0.3f,   1.0f, 1.0f, 1.0f, 1.0f, 2.0f,   0.1f,  2.0f})
        global += f32(v);
    global += QByteArray(20, 0);
    // 4 + 23 * 4 + 20 = 116. A slip in the expected bytes themselves stops the test here, before
    // they are compared with the record.
    ASSERT_EQ(global.size(), 116);
    EXPECT_EQ(rawBytes(GlobalVisualSettings()), global);
    EXPECT_TRUE(rawBytes(GlobalVisualSettings()).endsWith(QByteArray(20, 0)));

    struct Case
    {
        const char* name;
        QByteArray actual;
        QByteArray expected;
    };
    // Expected bytes are written in memory order. For the time, e407 is 0x07e4 = 2020, then 06 and
    // 01, then 0c for 12 hours. The atmosphere is 4 + 4 + 1 = 9 bytes, a size that is only
    // possible without tail padding.
    const Case cases[] = {
        {"SVisualTime 2020-06-01 12:00:00.0", rawBytes(SVisualTime()),
         hex("e4070601"
             "0c00"
             "00000000")},
        {"SVisualScreen", rawBytes(SVisualScreen()), f32(-30) + f32(30) + f32(20) + f32(-20) + f32(0) + u32(0)},
        {"SVisualAtmosphere", rawBytes(SVisualAtmosphere()), f32(300) + f32(45) + hex("00")},
        {"SVisualObjectTrackSettings", rawBytes(SVisualObjectTrackSettings()), u32(0) + u32(2) + f32(2.5f)},
        {"SVisualObjectHead", rawBytes(SVisualObjectHead()), QByteArray(20, 0)},
        {"SVisualObjectState", rawBytes(SVisualObjectState()), QByteArray(48, 0)},
        {"SVisualTerrainAnswer", rawBytes(SVisualTerrainAnswer()), QByteArray(26, 0)},
        {"SGPUStatisticsAnswer", rawBytes(SGPUStatisticsAnswer()), QByteArray(20, 0)},
        {"SVisualCameraPose", rawBytes(SVisualCameraPose()), QByteArray(44, 0)},
        {"SVisualLookAtPose", rawBytes(SVisualLookAtPose()), QByteArray(52, 0)},
    };
    // Comparing hex text makes a mismatch readable in the test output, and a record of the wrong
    // length fails as well.
    for (const Case& c : cases)
        EXPECT_EQ(c.actual.toHex(), c.expected.toHex()) << c.name;
}

TEST(VisualRecords, FieldsSitAtTheirByteOffsets)
{
    // Object state: latitude 0, longitude 8, altitude 16, heading 20, flags 32, reference altitude 44.
    QByteArray state(48, 0);
    // Both values are exact binary fractions and differ from each other, so they can be compared
    // with EXPECT_EQ, and swapped fields would be noticed.
    const double lat = 55.5, lon = 37.25;
    // Each replacement is as long as the range it replaces, so the buffer stays at 48 bytes and
    // later offsets do not move.
    state.replace(0, 8, f64(lat));
    state.replace(8, 8, f64(lon));
    state.replace(16, 4, f32(120.0f));
    state.replace(20, 4, f32(45.0f));
    // Bits 28 and 30 are set. The checks below ask only that each flag overlaps this word, not
    // which of the two bits belongs to which flag.
    state.replace(32, 4, u32(0x50000000u));
    state.replace(44, 4, f32(300.0f));
    SVisualObjectState s;
    std::memcpy(&s, state.constData(), 48);
    EXPECT_EQ(s.latitude, lat);
    EXPECT_EQ(s.longitude, lon);
    EXPECT_EQ(s.altitude, 120.0f);
    EXPECT_EQ(s.heading, 45.0f);
    EXPECT_TRUE(s.flags & SVisualObjectState::MagneticHeading);
    EXPECT_TRUE(s.flags & SVisualObjectState::TerrainRelative);
    EXPECT_EQ(s.referenceAltitude, 300.0f);

    // Object head: model type at 4, subtype at 6, id at 8, lifetime at 16.
    SVisualObjectHead h;
    // Little-endian fields: 3412 reads as 0x1234, the eight id bytes read in reverse as
    // 0x0807060504030201, and dc050000 is 0x5dc = 1500.
    const QByteArray head = hex("00000000"
                                "3412"
                                "7856"
                                "0102030405060708"
                                "dc050000");
    std::memcpy(&h, head.constData(), 20);
    EXPECT_EQ(h.modelType, 0x1234);
    EXPECT_EQ(h.modelSubtype, 0x5678);
    EXPECT_EQ(h.objectId, 0x0807060504030201ull);
    EXPECT_EQ(h.lifetimeMs, 1500u);

    // Look-at pose: the target doubles at the unaligned offsets 20 and 28.
    QByteArray pose(52, 0);
    const double tlat = 10.5, tlon = -20.25;
    // Offset 20 is not a multiple of 8. With natural alignment a double would usually move to 24,
    // so these checks fail if the record stops being packed.
    pose.replace(20, 8, f64(tlat));
    pose.replace(28, 8, f64(tlon));
    pose.replace(36, 4, f32(99.0f));
    SVisualLookAtPose p;
    std::memcpy(&p, pose.constData(), 52);
    EXPECT_EQ(p.targetLatitude, tlat);
    EXPECT_EQ(p.targetLongitude, tlon);
    EXPECT_EQ(p.targetAltitude, 99.0f);

    // Mode: camera mode in bits 3-4, alternative pose when bits 0-2 are all set.
    SVisualMode mode;
    // Bits 3-4 hold 0x17 >> 3 = 2, and the low three bits are 7, so both the mode and the
    // alternative pose are reported from one word.
    mode.flags = 0x17; // 1 0111: attached, all low bits
    EXPECT_EQ(mode.cameraMode(), SVisualMode::Attached);
    EXPECT_TRUE(mode.alternativePose());
    // 0x0B is 0 1011: bits 3-4 hold 1, and the low bits are 3. Two of the three low bits are not
    // enough for the alternative pose.
    mode.flags = 0x0B;
    EXPECT_EQ(mode.cameraMode(), SVisualMode::Free);
    EXPECT_FALSE(mode.alternativePose());

    // Clean: flag word then the id at the unaligned byte 4.
    SVisualClean clean;
    // The flag bytes 00040000 read as 0x400 and the id byte 2a as 42. The temporary byte array
    // lives until the end of this statement, so its data pointer stays valid during the copy.
    std::memcpy(&clean,
                hex("00040000"
                    "2a00000000000000")
                    .constData(),
                12);
    EXPECT_EQ(clean.flags, quint32(SVisualClean::SymbolAreas));
    EXPECT_EQ(clean.objectId, 42u);
}

TEST(VisualRecords, DisplayAltitudeRule)
{
    struct Case
    {
        quint32 flags;
        float altitude, terrain, reference, expected;
    };
    // Between 2.5 m and 17.5 m the result blends from terrain plus altitude to the reference
    // altitude. An altitude of 10 gives t = (10 - 2.5) / 15 = 0.5. With terrain at -50 taken as 0,
    // that is 0.5 * 10 + 0.5 * 300 = 155.
    const Case cases[] = {
        {0, 10, 100, 300, 10},                                    // absolute altitude
        {SVisualObjectState::TerrainRelative, 10, 100, 300, 205}, // t = 0.5: 0.5 * 110 + 0.5 * 300
        {SVisualObjectState::TerrainRelative, 10, -50, 300, 155}, // negative terrain counts as 0
        {SVisualObjectState::TerrainRelative, 10, 100, 0, 110},   // no reference: on top of the terrain
        {SVisualObjectState::TerrainRelative, 1, 100, 300, 101},  // within 2.5 m: on the ground
        {SVisualObjectState::TerrainRelative, 40, 100, 300, 300}, // above 17.5 m: reference altitude
    };
    for (const Case& c : cases) {
        SVisualObjectEntry e;
        e.state.flags = c.flags;
        e.state.altitude = c.altitude;
        e.state.referenceAltitude = c.reference;
        e.terrainHeight = c.terrain;
        // The result is worked out from the fields stored in the entry, so flags, altitudes and
        // terrain height must all be set before this call.
        e.updateDisplayAltitude();
        EXPECT_FLOAT_EQ(e.displayAltitude, c.expected) << c.altitude << " " << c.terrain << " " << c.reference;
    }
    // An untouched entry has an expiry later than any finite time, so it does not run out until a
    // real time is set.
    SVisualObjectEntry fresh;
    EXPECT_EQ(fresh.expiryTime, std::numeric_limits<double>::infinity());
    EXPECT_EQ(fresh.sceneScale, 1.0f);
}

TEST(CommandBlockReader, StreamFormsAndShortReads)
{
    // String "Ab" (UTF-16BE), a null string, a string list of one, a byte array of 3, a null byte array.
    const QByteArray block = hex("00000004"
                                 "00410062"
                                 "ffffffff"
                                 "00000001"
                                 "00000002"
                                 "0442"
                                 "00000003"
                                 "010203"
                                 "ffffffff");
    // Lengths and counts are big-endian here, unlike in the raw records. A string's length counts
    // bytes, so 4 means two UTF-16 units, and ffffffff marks a null value with no bytes after it.
    CCommandBlockReader in(block);
    QString s;
    ASSERT_TRUE(in.readString(s));
    EXPECT_EQ(s, QStringLiteral("Ab"));
    ASSERT_TRUE(in.readString(s));
    // The same variable held "Ab" before, so this also shows that a null string replaces the old
    // value instead of leaving it.
    EXPECT_TRUE(s.isNull());
    QStringList list;
    ASSERT_TRUE(in.readStringList(list));
    EXPECT_EQ(list, QStringList{QString(QChar(0x0442))});
    QByteArray bytes;
    ASSERT_TRUE(in.readByteArray(bytes));
    EXPECT_EQ(bytes, hex("010203"));
    ASSERT_TRUE(in.readByteArray(bytes));
    EXPECT_TRUE(bytes.isNull());
    // The reads consumed exactly 8 + 4 + 10 + 7 + 4 = 33 bytes. Reaching the end must not by
    // itself count as a short read.
    EXPECT_TRUE(in.atEnd());
    EXPECT_FALSE(in.isShort());

    struct Case
    {
        const char* name;
        QByteArray bytes;
        int kind; // 0 string, 1 string list, 2 byte array, 3 raw 10, 4 raw vector of 2 x 20
    };
    // Each case has one cause of failure. The odd string has all 3 of its bytes, so only the odd
    // length can reject it. The raw vector has 30 bytes where 2 * 20 = 40 are needed, so one whole
    // record being present does not make it succeed.
    const Case shortCases[] = {
        {"odd string length",
         hex("00000003"
             "004100"),
         0},
        {"string longer than the block",
         hex("00000010"
             "0041"),
         0},
        {"string list count beyond the block",
         hex("7fffffff"
             "00000000"),
         1},
        {"byte array longer than the block",
         hex("00000005"
             "0102"),
         2},
        {"raw record cut short",
         hex("e4070601"
             "0c"),
         3},
        {"raw vector cut short", QByteArray(30, 0), 4},
    };
    for (const Case& c : shortCases) {
        CCommandBlockReader r(c.bytes);
        // Starting from true means a kind that the switch does not handle fails the check below
        // instead of passing unnoticed.
        bool ok = true;
        QString str;
        QStringList strings;
        QByteArray array;
        SVisualTime time;
        QVector<SVisualPoint> points;
        switch (c.kind) {
        case 0:
            ok = r.readString(str);
            break;
        case 1:
            ok = r.readStringList(strings);
            break;
        case 2:
            ok = r.readByteArray(array);
            break;
        case 3:
            ok = r.readRaw(time);
            break;
        case 4:
            ok = r.readRawVector(2, points);
            break;
        }
        EXPECT_FALSE(ok) << c.name;
        EXPECT_TRUE(r.isShort()) << c.name;
        // A failed read leaves the reader at its end even when bytes were left over, as with the
        // 30 bytes of the vector case. Nothing further can then be read from a wrong position.
        EXPECT_TRUE(r.atEnd()) << c.name;
    }

    // A negative count reads nothing and is not an error.
    CCommandBlockReader neg(QByteArray(4, 0));
    QVector<SVisualWind> winds;
    EXPECT_TRUE(neg.readRawVector(-5, winds));
    EXPECT_TRUE(winds.isEmpty());
}

TEST(WarpChannel, DefaultGrid)
{
    const SWarpChannel c;
    EXPECT_EQ(c.hostAddress, QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(c.firstSwitch);
    EXPECT_FALSE(c.answering);
    ASSERT_EQ(c.controlPoints.size(), 9);
    // The grid runs row by row from the top left, so a point's index is row * 3 + column. The
    // corners are 0, 2, 6 and 8, and the centre is 4.
    const QPointF expected[9] = {{-1, 1}, {0, 1}, {1, 1}, {-1, 0}, {0, 0}, {1, 0}, {-1, -1}, {0, -1}, {1, -1}};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(c.controlPoints[i], expected[i]) << i;
    ASSERT_EQ(c.controlDirections.size(), 9);
    // Corners are (-+tan 30, 1, +-tan 30) normalised; the centre looks along the axis.
    const double t = std::tan(M_PI / 6);
    // tan 30 squared is 1/3, so n = sqrt(5/3), about 1.291. Corner 0 is then about (-0.447, 0.775,
    // 0.447): x follows the point's horizontal position and z its vertical one.
    const double n = std::sqrt(1 + 2 * t * t);
    EXPECT_NEAR(c.controlDirections[0].x, -t / n, 1e-6);
    EXPECT_NEAR(c.controlDirections[0].y, 1 / n, 1e-6);
    EXPECT_NEAR(c.controlDirections[0].z, t / n, 1e-6);
    EXPECT_NEAR(c.controlDirections[8].x, t / n, 1e-6);
    EXPECT_NEAR(c.controlDirections[8].z, -t / n, 1e-6);
    EXPECT_NEAR(c.controlDirections[4].x, 0.0, 1e-6);
    EXPECT_NEAR(c.controlDirections[4].y, 1.0, 1e-6);
    EXPECT_NEAR(c.controlDirections[4].z, 0.0, 1e-6);
    for (const SWarpEdge& e : c.edges) {
        EXPECT_FALSE(e.enabled);
        EXPECT_EQ(e.count, 3);
        EXPECT_EQ(e.gamma[0], 2.2f);
        EXPECT_EQ(e.value, 0.5f);
    }
}

// The stream form written field by field in the documented order (floats at the stream's double precision).
static QByteArray warpStream(int edgeCountOverride = -1)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // The version fixes how values are encoded, so the reading stream must set the same one. At
    // the default precision each float below takes 8 bytes, like a double.
    out.setVersion(QDataStream::Qt_5_12);
    out << QStringLiteral("10.0.0.7") << true << true << qint32(3) << qint32(4);
    // The values differ so that a field read out of order is noticed. The first and third come
    // back as pitchOffset and yawOffset, the fourth as left and the last as bottom.
    for (double d : {1.0, 2.0, 3.0, 40.0, 41.0, 22.0, 23.0})
        out << d;
    out << 5.0 << 6.0 << qint32(2) << qint32(1);
    // A count of 2 precedes the points (-1, 0) and (1, 0), each written as x then y.
    out << qint32(2) << -1.0 << 0.0 << 1.0 << 0.0;
    // This count belongs to the list read into controlDirections. A negative argument writes the
    // true count of 1. Any other value replaces the count only, and a single direction still
    // follows, so the count can be made to exceed the data.
    out << qint32(edgeCountOverride >= 0 ? edgeCountOverride : 1) << 0.1f << 0.9f << 0.2f;
    for (int e = 0; e < 4; ++e) {
        // Only edge 0 is enabled and has a gamma of 1.8. The other three differ from it, so edges
        // read in the wrong order would show.
        out << (e == 0) << qint32(5) << (e == 0 ? 1.8f : 2.2f);
        out << qint32(1) << 0.5 << 0.25; // curve A
        out << qint32(0);                // curve B
    }
    for (double d : {0.9, 0.8, 0.7, 0.6})
        out << d;
    // One byte for the mode, then three brightness values and three gamma powers. The two groups
    // have the same shape, and only their distinct values tell them apart.
    out << quint8(7) << 1.1f << 1.2f << 1.3f << 2.0f << 2.1f << 2.3f;
    for (double d : {3.0, 3.5, 4.0, 4.5})
        out << d;
    return bytes;
}

TEST(WarpChannel, StreamForm)
{
    QByteArray bytes = warpStream();
    QDataStream in(bytes);
    // Must match the version set in warpStream, or the fields could be decoded differently.
    in.setVersion(QDataStream::Qt_5_12);
    SWarpChannel c;
    ASSERT_TRUE(c.read(in));
    // The read has to stop exactly after the last field. Leftover bytes would mean that a field
    // was skipped.
    EXPECT_TRUE(in.atEnd());
    EXPECT_EQ(c.hostAddress, QStringLiteral("10.0.0.7"));
    EXPECT_TRUE(c.answering);
    EXPECT_EQ(c.pixelPair[1], 4);
    EXPECT_EQ(c.pitchOffset, 1.0);
    EXPECT_EQ(c.yawOffset, 3.0);
    EXPECT_EQ(c.left, 40.0);
    EXPECT_EQ(c.bottom, 23.0);
    EXPECT_EQ(c.pointPair[1], 6.0);
    EXPECT_EQ(c.columns, 2);
    EXPECT_EQ(c.rows, 1);
    ASSERT_EQ(c.controlPoints.size(), 2); // the read values replace the grid
    EXPECT_EQ(c.controlPoints[1], QPointF(1.0, 0.0));
    // The size comes from the list's own count. One direction is accepted here although the grid
    // is 2 by 1 and has two points.
    ASSERT_EQ(c.controlDirections.size(), 1);
    EXPECT_FLOAT_EQ(c.controlDirections[0].y, 0.9f);
    EXPECT_TRUE(c.edges[0].enabled);
    EXPECT_EQ(c.edges[0].count, 5);
    // The stream carries a single gamma per edge, and the read copies it to each entry of the
    // array.
    for (float g : c.edges[0].gamma)
        EXPECT_FLOAT_EQ(g, 1.8f);
    EXPECT_EQ(c.edges[0].value, 0.5f); // not on the stream
    ASSERT_EQ(c.edges[0].curveA.size(), 1);
    EXPECT_EQ(c.edges[0].curveA[0], QPointF(0.5, 0.25));
    EXPECT_EQ(c.cornerBrightness[3], 0.6);
    EXPECT_EQ(c.mode, 7);
    EXPECT_FLOAT_EQ(c.brightness[0], 1.1f); // brightness comes before gamma on the stream
    EXPECT_FLOAT_EQ(c.gammaPower[2], 2.3f);
    EXPECT_EQ(c.cornerPower[3], 4.5);

    // Cut short anywhere, or with a count beyond the stream, the read fails without a crash.
    for (int len : {0, 5, 30, 100, bytes.size() - 1}) {
        // The lengths stop in different places. 5 is inside the host string, which takes 4 + 16 =
        // 20 bytes. 30 falls exactly between the integers and the first double. 100 is inside the
        // second value of pointPair, and the last length lacks one byte of the final double.
        QByteArray part = bytes.left(len);
        QDataStream s(part);
        s.setVersion(QDataStream::Qt_5_12);
        SWarpChannel w;
        EXPECT_FALSE(w.read(s)) << len;
    }
    // The count claims 2147483647 directions of 24 bytes each, about 51 GB, while only one is
    // present. The read has to fail on it rather than deliver a partly filled list as a success.
    QByteArray huge = warpStream(0x7fffffff);
    QDataStream s(huge);
    s.setVersion(QDataStream::Qt_5_12);
    SWarpChannel w;
    EXPECT_FALSE(w.read(s));
}

// ---------------------------------------------------------------------------------------------------------------

namespace
{

QVector<SVisualPoint> ring(std::initializer_list<std::pair<double, double>> lonLat)
{
    // Pairs are longitude first, then latitude, which gives the usual x, y order. The first point
    // is not repeated at the end, and the other fields keep their defaults.
    QVector<SVisualPoint> pts;
    for (const auto& p : lonLat) {
        SVisualPoint v;
        v.longitude = p.first;
        v.latitude = p.second;
        pts.append(v);
    }
    return pts;
}

double triangleArea(const QVector<SVisualPoint>& p, const SSymbolTriangle& t)
{
    const SVisualPoint &a = p[t.a], &b = p[t.b], &c = p[t.c];
    // Half the absolute cross product of two sides. Dropping the sign lets triangles of either
    // winding add up. For (0,0), (2,0), (2,1) it is |2 * 1 - 2 * 0| / 2 = 1.
    return std::abs((b.longitude - a.longitude) * (c.latitude - a.latitude)
                    - (c.longitude - a.longitude) * (b.latitude - a.latitude))
           / 2;
}

} // namespace

TEST(AreaTriangulation, InsideOfTheRingOnly)
{
    // L-shape of six points (area 3): four triangles, all inside, covering exactly the L.
    const auto l = ring({{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}});
    const auto tris = triangulateFigure(l);
    // A simple ring of n points splits into n - 2 triangles, here 6 - 2 = 4.
    ASSERT_EQ(tris.size(), 4);
    double area = 0;
    for (const auto& t : tris) {
        for (int i : {t.a, t.b, t.c}) {
            EXPECT_GE(i, 0);
            EXPECT_LE(i, 5);
        }
        area += triangleArea(l, t);
    }
    // The L is a 2 by 1 bar plus a unit square. A gap would lower the sum, and an overlap or a
    // triangle across the notch would raise it.
    EXPECT_NEAR(area, 3.0, 1e-9);

    // A square with one point repeated: indices stay within the figure, the area is still covered.
    const auto sq = ring({{0, 0}, {1, 0}, {1, 0}, {1, 1}, {0, 1}});
    // Points 1 and 2 coincide. The number of triangles is left open, and only the index range and
    // the covered area of 1 are required.
    const auto sqt = triangulateFigure(sq);
    double sqArea = 0;
    for (const auto& t : sqt) {
        for (int i : {t.a, t.b, t.c}) {
            EXPECT_GE(i, 0);
            EXPECT_LT(i, sq.size());
        }
        sqArea += triangleArea(sq, t);
    }
    EXPECT_NEAR(sqArea, 1.0, 1e-9);
}

TEST(AreaTriangulation, DegenerateInputsNeverCrashOrPointOutside)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        const char* name;
        QVector<SVisualPoint> points;
        // An upper bound only. A figure with crossing edges may therefore yield fewer triangles or
        // none, while a bound of 0 demands an empty result.
        int maxTriangles;
    };
    const Case cases[] = {
        {"empty", {}, 0},
        {"two points", ring({{0, 0}, {1, 1}}), 0},
        {"all repeated", ring({{1, 1}, {1, 1}, {1, 1}, {1, 1}}), 0},
        {"collinear", ring({{0, 0}, {1, 1}, {2, 2}, {3, 3}}), 0},
        {"NaN", ring({{0, 0}, {1, 0}, {nan, 1}}), 0},
        {"infinite", ring({{0, 0}, {inf, 0}, {1, 1}}), 0},
        // Bow-tie: the edges cross at (1, 1), which is no point of the figure.
        {"bow-tie", ring({{0, 0}, {2, 2}, {2, 0}, {0, 2}}), 2},
        {"spike back on itself", ring({{0, 0}, {2, 0}, {1, 0}, {1, 1}}), 2},
        {"star of crossing edges", ring({{0, 0}, {4, 3}, {0, 3}, {4, 0}, {2, 4}}), 10},
    };
    for (const Case& c : cases) {
        // No coordinates are compared, because a crossing need not be a corner of the figure. What
        // has to hold is that each index names one of the given points, also when edges cross
        // between them.
        const auto tris = triangulateFigure(c.points);
        EXPECT_LE(tris.size(), c.maxTriangles) << c.name;
        for (const auto& t : tris)
            for (int i : {t.a, t.b, t.c}) {
                EXPECT_GE(i, 0) << c.name;
                EXPECT_LT(i, c.points.size()) << c.name;
            }
    }
}

TEST(AreaTriangulation, LargeRings)
{
    // A simple ring of 2000 points (a wavy circle) takes the fast path: n - 2 triangles covering it.
    QVector<SVisualPoint> simple;
    for (int i = 0; i < 2000; ++i) {
        const double a = 2 * M_PI * i / 2000;
        // The radius stays between 0.8 and 1.2 while the angle only grows, so the ring goes once
        // round its centre and cannot cross itself.
        const double r = 1.0 + 0.2 * std::sin(25 * a);
        SVisualPoint p;
        p.longitude = 30 + r * std::cos(a);
        p.latitude = 50 + r * std::sin(a);
        simple.append(p);
    }
    EXPECT_EQ(triangulateFigure(simple).size(), 1998);

    // A ring of 2000 points zig-zagging across itself would need a million crossing points: no triangles.
    QVector<SVisualPoint> zigzag;
    for (int i = 0; i < 2000; ++i) {
        SVisualPoint p;
        p.longitude = (i % 2) ? 10.0 : 0.0;
        // 7919 shares no factor with 2000, so the remainder takes each value from 0 to 1999 once.
        // The latitudes are all different, from 0 to 9.995, in a scattered order: i = 1 gives 1919
        // / 200 = 9.595. With the longitude switching sides each step, the edges cross one another
        // in great numbers.
        p.latitude = (i * 7919 % 2000) / 200.0;
        zigzag.append(p);
    }
    EXPECT_TRUE(triangulateFigure(zigzag).isEmpty());
}

TEST(VisualRecords, RegisteredUnderTheirNames)
{
    // The lookups by name below find only registered types, so this has to come first.
    registerVisualTypes();
    registerVisualTypes(); // a second registration is harmless
    struct Case
    {
        const char* name;
        int rawSize; // 0: not a raw record
    };
    // A rawSize of 0 skips only the size check, and the name must still be known. Odd sizes such
    // as 9 for SVisualAtmosphere hold only while the record is packed.
    const Case cases[] = {
        {"SWarpChannel", 0},
        {"SVisualTime", 10},
        {"SVisualAtmosphere", 9},
        {"QList<SVisualWind>", 0},
        {"QList<SVisualCloud>", 0},
        {"QList<SVisualFog>", 0},
        {"SVisualExplosion", 24},
        {"SVisualFire", 24},
        {"SVisualObjectHead", 20},
        {"QVector<SVisualObjectTrackPoint>", 0},
        {"SVisualObjectTrackSettings", 12},
        {"SVisualMode", 12},
        {"SVisualPoint", 20},
        {"QList<SSymbolFigure>", 0},
        {"SVisualClean", 12},
        {"SVisualScreen", 24},
        {"SVisualTerrainAltitudeRequest", 20},
        {"SVisualTerrainIntersectionRequest", 32},
        {"SVisualTerrainAnswer", 26},
        {"TileAnswer", 0},
        {"TileRequestData", 0},
        {"Object3DAnswerData", 0},
        {"QList<SStarData>", 0},
        {"QPoint", 0},
        {"Vector3D", 0},
        {"SGPUStatisticsAnswer", 20},
        {"GlobalVisualSettings", 116},
        {"SVisualObjectVideoFrameSettings", 8},
        {"SVisualObjectLabelSettings", 12},
        {"SVisualObjectSymbolGraphicsSettings", 20},
    };
    for (const Case& c : cases) {
        // An unregistered name gives UnknownType rather than an error, so the id is checked before
        // its size is used.
        const int id = QMetaType::type(c.name);
        EXPECT_NE(id, int(QMetaType::UnknownType)) << c.name;
        if (c.rawSize > 0) {
            EXPECT_EQ(QMetaType::sizeOf(id), c.rawSize) << c.name;
        }
    }
    // Constructed without a source, a raw record holds its defaults.
    void* time = QMetaType::create(QMetaType::type("SVisualTime"));
    EXPECT_EQ(static_cast<SVisualTime*>(time)->year, 2020);
    // The caller owns what create returned. It must be destroyed under the same type id, so that
    // the matching destructor runs and the memory is released.
    QMetaType::destroy(QMetaType::type("SVisualTime"), time);
}
