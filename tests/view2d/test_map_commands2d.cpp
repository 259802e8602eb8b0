// The 2D command stream reader and the answer and query layouts, checked against byte layouts written by hand.
#include "MapCommandBytes.h"
#include "net/MapServerTestPeer.h"
#include "view2d/IMapCommandHandler2D.h"
#include "view2d/MapCommands2D.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <cmath>
#include <limits>

namespace
{
// One object record of command 3001 (floats travel as 8-byte doubles).
ByteBuilder& objectRecord(ByteBuilder& b, const QString& id, double lat, double lon, double heading = 45.0)
{
    return b.qstring(id)
        .beF64(lat)
        .beF64(lon)
        .beF64(heading)
        .qstring("fighter")
        .qstring("Label")
        .be32(0xFF102030)
        .qstring("<b>hint</b>")
        .u8(1)
        .beF64(2.5)
        .be32(0x00112233)
        .be32(0x00445566)
        .u8(7)
        .be32(0xF0000001u)
        .u8(1)
        .u8(0)
        .u8(1);
}

// Records every call as one line.
class Recorder : public IMapCommandHandler2D
{
public:
    QStringList calls;
    QList<SObjectRecord2D> objects;
    QList<SRouteRecord2D> routes;
    QList<STrackRecord2D> tracks;

    void setView(double lat, double lon, float km) override
    {
        calls << QStringLiteral("view %1 %2 %3").arg(lat).arg(lon).arg(double(km));
    }
    void updateObject(const SObjectRecord2D& r) override
    {
        objects << r;
        calls << "object " + r.id;
    }
    void removeObject(const QString& id) override { calls << "remove " + id; }
    void setRoute(const SRouteRecord2D& r) override
    {
        routes << r;
        calls << "route " + r.id;
    }
    void removeRoute(const QString& id, bool points) override
    {
        calls << QStringLiteral("unroute %1 %2").arg(id).arg(points);
    }
    void appendTrack(const STrackRecord2D& r) override
    {
        tracks << r;
        calls << QStringLiteral("track %1 %2").arg(r.id).arg(r.points.size());
    }
    void removeTrack(const QString& id) override { calls << "untrack " + id; }
    void clearAll() override { calls << "clear"; }
    void setInteractive(bool on) override { calls << QStringLiteral("interactive %1").arg(on); }
    void setFollowedObject(const QString& id) override { calls << "follow " + id; }
    void setLayerOpacities(float t, float r, float h) override
    {
        calls << QStringLiteral("layers %1 %2 %3").arg(double(t)).arg(double(r)).arg(double(h));
    }
    void reportView() override { calls << "report"; }
    void queryHeight(const QString& id, double lat, double lon) override
    {
        calls << QStringLiteral("height %1 %2 %3").arg(id).arg(lat).arg(lon);
    }
};

// A block with every command once.
QByteArray everyCommand()
{
    ByteBuilder b;
    b.raw(setView(55.75, 37.6167, 50.0f));
    objectRecord(b.be32(3001).be32(1), "obj1", 10.0, 20.0);
    b.be32(3002).be32(2).qstring("a").qstring("b");
    b.be32(3003).be32(1).qstring("r1").be32(2).qstring("p1").qstring("p2").be32(0xFF00FF00).be32(0).qstring("R").u8(1);
    b.be32(3004).be32(1).qstring("r1").u8(1);
    b.be32(3005).be32(1).qstring("obj1").be32(2);
    leF64(b, 1.5);
    leF64(b, 2.5);
    b.le32(100);
    leF64(b, -3.0);
    leF64(b, 4.0);
    b.le32(200).be32(0xFF0000FF).be32(0x0003000Bu);
    b.be32(3006).be32(1).qstring("obj1");
    b.be32(3007);
    b.be32(3008).u8(1);
    b.be32(3009).qstring("obj1");
    b.be32(3010).be32(0x00C864C8);
    b.be32(3011).qstring("x").qbytes("yz").be16(1).be16(2).u8(3).u8(1);
    b.be32(3020);
    b.be32(3021).qstring("q7").beF64(-12.25).beF64(130.5);
    return b;
}

const QStringList kEveryCommandCalls = {"view 55.75 37.6167 50",
                                        "object obj1",
                                        "remove a",
                                        "remove b",
                                        "route r1",
                                        "unroute r1 1",
                                        "track obj1 2",
                                        "untrack obj1",
                                        "clear",
                                        "interactive 1",
                                        "follow obj1",
                                        "layers 1 0.5 1",
                                        "report",
                                        "height q7 -12.25 130.5"};
} // namespace

TEST(MapCommands2D, EveryCommandDecodesInBlockOrder)
{
    Recorder recorder;
    const map2d::SBlockResult result = map2d::readMapCommands2D(everyCommand(), recorder);
    EXPECT_EQ(result.end, map2d::EBlockEnd::Complete);
    EXPECT_EQ(result.commands, 14); // 3011 is read and counted, it calls nothing
    EXPECT_EQ(recorder.calls, kEveryCommandCalls);

    ASSERT_EQ(recorder.objects.size(), 1);
    const SObjectRecord2D& o = recorder.objects[0];
    EXPECT_EQ(o.latitude, 10.0);
    EXPECT_EQ(o.longitude, 20.0);
    EXPECT_EQ(o.heading, 45.0f);
    EXPECT_EQ(o.symbol, "fighter");
    EXPECT_EQ(o.label, "Label");
    EXPECT_EQ(o.colour, 0xFF102030u);
    EXPECT_EQ(o.hintText, "<b>hint</b>");
    EXPECT_EQ(o.figureKind, 1);
    EXPECT_EQ(o.figureRadius, 2.5f);
    EXPECT_EQ(o.penColour, 0x00112233u);
    EXPECT_EQ(o.brushColour, 0x00445566u);
    EXPECT_EQ(o.lifetime, 7);
    EXPECT_EQ(o.objectTime, 0xF0000001u); // read as unsigned
    EXPECT_TRUE(o.pickable);
    EXPECT_FALSE(o.magnetic);
    EXPECT_TRUE(o.showLabel);

    ASSERT_EQ(recorder.routes.size(), 1);
    EXPECT_EQ(recorder.routes[0].points, QStringList({"p1", "p2"}));
    EXPECT_EQ(recorder.routes[0].colour, 0xFF00FF00u);
    EXPECT_EQ(recorder.routes[0].label, "R");
    EXPECT_TRUE(recorder.routes[0].closed);

    ASSERT_EQ(recorder.tracks.size(), 1);
    const STrackRecord2D& t = recorder.tracks[0];
    ASSERT_EQ(t.points.size(), 2);
    EXPECT_EQ(t.points[0].latitude, 1.5);
    EXPECT_EQ(t.points[0].longitude, 2.5);
    EXPECT_EQ(t.points[0].time, 100u);
    EXPECT_EQ(t.points[1].latitude, -3.0);
    EXPECT_EQ(t.points[1].time, 200u);
    EXPECT_EQ(t.colour, 0xFF0000FFu);
    EXPECT_EQ(t.style, 0x0003000Bu);
}

TEST(MapCommands2D, LayerWordBytes)
{
    struct Case
    {
        quint32 word;
        const char* expected; // topographic raster relief
    };
    const Case cases[] = {
        {0x00000000, "layers 0 0 0"},    // percent 0: transparent, not hidden
        {0x00C8C8C8, "layers 1 1 1"},    // 200 = percent 100
        {0x00010101, "layers 0 0 0"},    // bit 0 hides every layer
        {0x00FFFEC9, "layers 0 1.27 0"}, // hide bit wins over percent; 127 percent stays above 1
        {0xFF0064C8, "layers 1 0.5 0"},  // the top byte is not read
    };
    for (const Case& c : cases) {
        Recorder recorder;
        map2d::readMapCommands2D(ByteBuilder().be32(3010).be32(c.word), recorder);
        EXPECT_EQ(recorder.calls, QStringList{c.expected}) << std::hex << c.word;
    }
}

TEST(MapCommands2D, UnknownCodeEndsTheBlockAndIgnoredCommandIsSkipped)
{
    Recorder recorder;
    const QByteArray block = ByteBuilder()
                                 .be32(3011)
                                 .qstring("skip")
                                 .qbytes("\x01\x02")
                                 .be16(5)
                                 .be16(6)
                                 .u8(7)
                                 .u8(0)
                                 .be32(3008)
                                 .u8(1)
                                 .be32(4242)
                                 .be32(3008)
                                 .u8(0);
    const map2d::SBlockResult result = map2d::readMapCommands2D(block, recorder);
    EXPECT_EQ(recorder.calls, QStringList{"interactive 1"});
    EXPECT_EQ(result.end, map2d::EBlockEnd::UnknownCode);
    EXPECT_EQ(result.lastCode, 4242);
}

// Every cut of a valid block: the calls made are exactly those of the commands and entries that are complete
// before the cut, in order; nothing past the cut is applied and nothing partial is.
TEST(MapCommands2D, EveryTruncationAppliesOnlyCompleteEntries)
{
    const QByteArray block = everyCommand();
    int previousCalls = 0;
    for (int cut = 0; cut < block.size(); ++cut) {
        Recorder recorder;
        map2d::readMapCommands2D(block.left(cut), recorder);
        ASSERT_LE(recorder.calls.size(), kEveryCommandCalls.size());
        EXPECT_EQ(recorder.calls, kEveryCommandCalls.mid(0, recorder.calls.size())) << "cut " << cut;
        EXPECT_GE(recorder.calls.size(), previousCalls) << "cut " << cut;
        previousCalls = recorder.calls.size();
    }
}

TEST(MapCommands2D, CountsBeyondTheBlockStopAtItsEnd)
{
    struct Case
    {
        const char* name;
        QByteArray block;
        QStringList calls;
    };
    const Case cases[] = {
        {"ids", ByteBuilder().be32(3002).be32(0x7FFFFFFF).qstring("a").qstring("b"), {"remove a", "remove b"}},
        {"objects", objectRecord(ByteBuilder().be32(3001).be32(0x7FFFFFFF), "o", 1, 2), {"object o"}},
        {"track points", ByteBuilder().be32(3005).be32(1).qstring("t").be32(0x7FFFFFFF).le32(0), {}},
        {"route points", ByteBuilder().be32(3003).be32(1).qstring("r").be32(0xFFFFFFFF).qstring("p"), {}},
        {"string length", ByteBuilder().be32(3009).be32(0x7FFFFFFE).be16('a'), {}},
        {"negative count", ByteBuilder().be32(3002).be32(0x80000000).be32(3008).u8(1), {"interactive 1"}},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        map2d::readMapCommands2D(c.block, recorder);
        EXPECT_EQ(recorder.calls, c.calls) << c.name;
    }
}

TEST(MapCommands2D, ValuesOutOfTheirRangeAreRejected)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        const char* name;
        QByteArray command;
    };
    const Case cases[] = {
        {"view latitude", setView(nan, 1.0, 10.0f)},
        {"view extent", setView(1.0, 2.0, std::numeric_limits<float>::infinity())},
        {"object longitude", objectRecord(ByteBuilder().be32(3001).be32(1), "o", 1.0, inf)},
        {"object heading beyond float", objectRecord(ByteBuilder().be32(3001).be32(1), "o", 1.0, 2.0, 1e300)},
        {"height point", ByteBuilder().be32(3021).qstring("q").beF64(-inf).beF64(0.0)},
        // Finite but naming no place, or beyond what a figure can span.
        {"view longitude 1e150", setView(10.0, 1e150, 0.001f)},
        {"view latitude beyond the pole", setView(90.5, 0.0, 10.0f)},
        {"view longitude beyond a turn", setView(0.0, -361.0, 10.0f)},
        {"object latitude", objectRecord(ByteBuilder().be32(3001).be32(1), "o", -91.0, 2.0)},
        {"height latitude", ByteBuilder().be32(3021).qstring("q").beF64(100.0).beF64(0.0)},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        const map2d::SBlockResult result =
            map2d::readMapCommands2D(c.command + ByteBuilder().be32(3008).u8(1).bytes(), recorder);
        EXPECT_EQ(recorder.calls, QStringList{"interactive 1"}) << c.name;
        EXPECT_EQ(result.rejected, 1) << c.name;
        EXPECT_EQ(result.end, map2d::EBlockEnd::Complete) << c.name;
    }

    // Longitudes within a turn are brought into -180..180, headings into 0..360; a figure radius must be 0 to
    // half the Earth's circumference.
    {
        Recorder recorder;
        map2d::readMapCommands2D(setView(10.0, 200.0, 5.0f)
                                     + objectRecord(ByteBuilder().be32(3001).be32(1), "o", 1.0, -270.0, -90.0).bytes(),
                                 recorder);
        EXPECT_EQ(recorder.calls, (QStringList{"view 10 -160 5", "object o"}));
        ASSERT_EQ(recorder.objects.size(), 1);
        EXPECT_DOUBLE_EQ(recorder.objects[0].longitude, 90.0);
        EXPECT_FLOAT_EQ(recorder.objects[0].heading, 270.0f);
    }
    for (double radius : {-1.0, 20038.0}) {
        ByteBuilder b;
        b.be32(3001).be32(1).qstring("o").beF64(1.0).beF64(2.0).beF64(0.0).qstring("fighter").qstring("o").be32(0);
        b.qstring("h").u8(1).beF64(radius).be32(0).be32(0).u8(0).be32(0).u8(1).u8(0).u8(1);
        Recorder recorder;
        EXPECT_EQ(map2d::readMapCommands2D(b, recorder).rejected, 1) << radius;
        EXPECT_TRUE(recorder.objects.isEmpty()) << radius;
    }

    // One bad point of a track is left out, the rest of the track stays.
    ByteBuilder track;
    track.be32(3005).be32(1).qstring("t").be32(2);
    leF64(track, nan);
    leF64(track, 1.0);
    track.le32(1);
    leF64(track, 3.0);
    leF64(track, 4.0);
    track.le32(2).be32(0).be32(0);
    Recorder recorder;
    EXPECT_EQ(map2d::readMapCommands2D(track, recorder).rejected, 1);
    ASSERT_EQ(recorder.tracks.size(), 1);
    ASSERT_EQ(recorder.tracks[0].points.size(), 1);
    EXPECT_EQ(recorder.tracks[0].points[0].time, 2u);
}

TEST(MapAnswers2D, BlocksAndQueryBodiesByteForByte)
{
    ByteBuilder view;
    view.be32(3020);
    leF64(view, 55.75);
    leF64(view, -37.5);
    view.leF32(49.5f);
    EXPECT_EQ(map2d::viewAnswer(55.75, -37.5, 49.5f), view.bytes());

    EXPECT_EQ(map2d::heightAnswer("h-1", 12.5), ByteBuilder().be32(3021).qstring("h-1").beF64(12.5).bytes());
    EXPECT_EQ(map2d::objectAnswer(3100, "obj"), ByteBuilder().be32(3100).qstring("obj").bytes());
    EXPECT_EQ(map2d::objectAnswer(3102, "obj"), ByteBuilder().be32(3102).qstring("obj").bytes());
    EXPECT_EQ(map2d::objectPointAnswer(3101, "o", 1.5, -2.5),
              ByteBuilder().be32(3101).qstring("o").beF64(1.5).beF64(-2.5).bytes());
    EXPECT_EQ(map2d::pointAnswer(3104, 60.0, 30.0), ByteBuilder().be32(3104).beF64(60.0).beF64(30.0).bytes());

    EXPECT_EQ(map2d::heightQueryBody(0.5, -1.25), ByteBuilder().be32(1).beF64(0.5).beF64(-1.25).bytes());
    EXPECT_EQ(map2d::informationQueryBody(0.5, -1.25), ByteBuilder().beF64(0.5).beF64(-1.25).be32(10).be32(0).bytes());
}

TEST(MapAnswers2D, HeightAndInformationAnswers)
{
    QVector<float> heights;
    EXPECT_TRUE(map2d::readHeightAnswer(ByteBuilder().be32(1).beF32(123.5f), heights));
    EXPECT_EQ(heights, QVector<float>{123.5f});
    EXPECT_TRUE(map2d::readHeightAnswer(ByteBuilder().be32(2).beF32(1.0f).beF32(2.0f), heights));
    EXPECT_EQ(heights.size(), 2);
    EXPECT_FALSE(map2d::readHeightAnswer(ByteBuilder().be32(0x7FFFFFFF).beF32(1.0f), heights));
    EXPECT_FALSE(map2d::readHeightAnswer(QByteArray("\x00\x00", 2), heights));

    QString text;
    EXPECT_TRUE(map2d::readInformationAnswer(ByteBuilder().qstring("Инфо"), text));
    EXPECT_EQ(text, "Инфо");
    EXPECT_FALSE(map2d::readInformationAnswer(ByteBuilder().be32(100).be16('x'), text));
}
