// The 2D view as a host program sees it: view-host loads libviewer.so and builds the view with the exported
// factory; map-server-sim serves the map behind a recording proxy; commands go in and answers come back as UDP
// datagrams. Request and answer bytes are checked against layouts written by hand.
#include "HostInterfaceDoc.h"
#include "MapCommandBytes.h"
#include "ViewHostProcess.h"
#include "net/MapServerTestPeer.h"

#include <gtest/gtest.h>

#include <QDataStream>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSet>

#include <cmath>
#include <limits>

namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr double kEarthRadius = 6378137.0;

double beDouble(const QByteArray& bytes, int at)
{
    const quint64 bits = qFromBigEndian<quint64>(bytes.constData() + at);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

double leDouble(const QByteArray& bytes, int at)
{
    const quint64 bits = qFromLittleEndian<quint64>(bytes.constData() + at);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

// The simulator, one recording proxy per 2D server, and view-host configured against the proxies.
struct Rig
{
    explicit Rig(QStringList simArgs = {}, QStringList hostArgs = {})
        : sim(std::move(simArgs)), topographic(sim.port("topographic")), relief(sim.port("relief")),
          raster(sim.port("raster")),
          host({{"PORTTOPOGRAPHIC", topographic.port()}, {"PORTRELIEF", relief.port()}, {"PORTRASTER", raster.port()}},
               hostArgs)
    {}
    SimProcess sim;
    CRecordingProxy topographic;
    CRecordingProxy relief;
    CRecordingProxy raster;
    CViewHostProcess host;
};

#define ASSERT_RIG(rig)                                                                                                \
    ASSERT_TRUE((rig).sim.started());                                                                                  \
    ASSERT_TRUE((rig).host.ready()) << (rig).host.lines().join('\n').toStdString()

// Keys per level of the 2D vector tile requests (uint8 layer count; per layer uint8 level, int32 count, int64
// keys; double time stamp; big-endian).
QMap<int, QSet<quint64>> vectorKeys(const QList<SExchange>& requests)
{
    QMap<int, QSet<quint64>> keys;
    for (const SExchange& e : requests) {
        QDataStream in(e.body);
        in.setVersion(QDataStream::Qt_5_12);
        quint8 layers = 0;
        in >> layers;
        for (int i = 0; i < layers; ++i) {
            quint8 level = 0;
            qint32 count = 0;
            in >> level >> count;
            for (qint32 k = 0; k < count && in.status() == QDataStream::Ok; ++k) {
                qint64 key = 0;
                in >> key;
                keys[level].insert(quint64(key));
            }
        }
        double stamp = 0;
        in >> stamp;
        EXPECT_EQ(in.status(), QDataStream::Ok);
        EXPECT_TRUE(in.atEnd());
    }
    return keys;
}

// Level-9 vector keys of the Web-Mercator tiles that meet a rectangle (normalised Mercator, y north).
QSet<quint64> tilesMeeting(double x0, double y0, double x1, double y1, int level)
{
    const double n = std::ldexp(1.0, level);
    QSet<quint64> keys;
    for (quint64 y = quint64(std::floor(y0 * n)); y <= quint64(std::floor(y1 * n)); ++y)
        for (quint64 x = quint64(std::floor(x0 * n)); x <= quint64(std::floor(x1 * n)); ++x)
            keys.insert(y * quint64(n) + x);
    return keys;
}
} // namespace

TEST(Viewer2DProcess, StartRequestsOfTheThreeServers)
{
    Rig rig;
    ASSERT_RIG(rig);
    const quint32 pidBits = quint32(rig.host.process().processId()) & 0x3FFFu;
    const struct
    {
        CRecordingProxy* proxy;
        qint32 tag;
    } servers[] = {{&rig.topographic, 1}, {&rig.relief, 1}, {&rig.raster, 2}};
    for (const auto& server : servers) {
        ASSERT_TRUE(waitUntil([&] { return !server.proxy->exchanges().isEmpty(); }));
        const SExchange first = server.proxy->exchanges().first();
        // Header: two client words, int64 body length 0, int32 buffer count 1, uint16 mode 0, status 0, tag.
        EXPECT_EQ(first.header.mid(8), ByteBuilder().le64(0).le32(1).le16(0).le16(0).le32(quint32(server.tag)).bytes());
        EXPECT_EQ(quint32(first.clientWord1) >> 18, pidBits);
        EXPECT_TRUE(first.body.isEmpty());
        EXPECT_EQ(server.proxy->connectionCount(), 1);
    }
}

// 3000 at 55.75 N, 37.6167 E with a half-extent of 50 km on a view whose shorter side is 580 px: 2 x 50 km over
// 580 px is zoom 9.06, rounded to 9: vector tiles are wanted down to level 9, exactly those meeting the view.
TEST(Viewer2DProcess, SetViewAsksForTheVectorTilesDownToLevelNine)
{
    Rig rig({}, {"--size", "800x600"});
    ASSERT_RIG(rig);
    ASSERT_TRUE(rig.host.waitForLine(QRegularExpression("^view \\d+ \\d+$")));
    int width = 0, height = 0;
    for (const QString& line : rig.host.lines())
        if (line.startsWith("view ")) {
            width = line.section(' ', 1, 1).toInt();
            height = line.section(' ', 2, 2).toInt();
        }
    ASSERT_GE(std::min(width, height), 540);
    ASSERT_LE(std::min(width, height), 768);

    const double lat = 55.75, lon = 37.6167;
    rig.host.send(setView(lat, lon, 50.0f));
    // Wait until the level-9 tiles have been asked for and answered.
    ASSERT_TRUE(waitUntil([&] {
        const QList<SExchange> requests = rig.topographic.exchanges(4);
        return vectorKeys(requests).contains(9) && requests.last().answered;
    }));
    QCoreApplication::processEvents();
    const QMap<int, QSet<quint64>> keys = vectorKeys(rig.topographic.exchanges(4));
    EXPECT_EQ(keys.lastKey(), 9);
    for (int level = 0; level <= 9; ++level)
        EXPECT_TRUE(keys.contains(level)) << "level " << level;

    // The view by hand: normalised spherical Mercator, scale snapped to 1/8 zoom levels.
    const double phi = lat * kPi / 180.0;
    const double units = 50000.0 / (2.0 * kPi * kEarthRadius * std::cos(phi));
    const double zoom = std::floor(8.0 * (-std::log2(2.0 * units / std::min(width, height)) - 8.0) + 0.5) / 8.0;
    ASSERT_EQ(std::lround(zoom), 9);
    const double upp = std::exp2(-zoom - 8.0);
    const double cx = (lon + 180.0) / 360.0;
    const double cy = 0.5 + std::log(std::tan(kPi / 4.0 + phi / 2.0)) / (2.0 * kPi);
    const double hw = width * upp / 2.0, hh = height * upp / 2.0, slack = 2.0 * upp;
    const QSet<quint64> inner = tilesMeeting(cx - hw + slack, cy - hh + slack, cx + hw - slack, cy + hh - slack, 9);
    const QSet<quint64> outer = tilesMeeting(cx - hw - slack, cy - hh - slack, cx + hw + slack, cy + hh + slack, 9);
    EXPECT_TRUE(keys[9].contains(inner)) << keys[9].size() << " keys, " << inner.size() << " needed";
    EXPECT_TRUE(outer.contains(keys[9])) << keys[9].size() << " keys, " << outer.size() << " possible";
}

// Two height queries in one block: each goes to the relief server as a mode-17 request of its own, one after the
// other, and each answer comes back under its own request id with the height the server gave for its point.
TEST(Viewer2DProcess, HeightQueriesAnsweredUnderTheirOwnIds)
{
    Rig rig;
    ASSERT_RIG(rig);
    const struct
    {
        const char* id;
        double lat;
        double lon;
    } queries[] = {{"first", 55.75, 37.6167}, {"второй", -33.9, 151.2}};
    ByteBuilder block;
    for (const auto& q : queries)
        block.be32(3021).qstring(q.id).beF64(q.lat).beF64(q.lon);
    rig.host.send(block);

    QByteArray answers[2];
    for (QByteArray& answer : answers)
        answer = rig.host.nextAnswer();
    const QList<SExchange> requests = rig.relief.exchanges(17);
    ASSERT_EQ(requests.size(), 2);
    QSet<float> heights;
    for (int i = 0; i < 2; ++i) {
        const auto& q = queries[i];
        EXPECT_EQ(requests[i].body,
                  ByteBuilder().be32(1).beF64(q.lat * (kPi / 180.0)).beF64(q.lon * (kPi / 180.0)).bytes());
        EXPECT_EQ(requests[i].bodyLength, 20);
        ASSERT_EQ(requests[i].answer.size(), 8); // int32 1, float height
        EXPECT_EQ(qFromBigEndian<qint32>(requests[i].answer.constData()), 1);
        const quint32 bits = qFromBigEndian<quint32>(requests[i].answer.constData() + 4);
        float height;
        std::memcpy(&height, &bits, 4);
        heights.insert(height);
        EXPECT_EQ(answers[i], ByteBuilder().be32(3021).qstring(q.id).beF64(double(height)).bytes()) << q.id;
    }
    EXPECT_EQ(heights.size(), 2);
}

// A double-click on the empty map (not interactive, nothing followed) asks the topographic server about the point
// (mode 54) and shows its answer in the "Информация" window.
TEST(Viewer2DProcess, DoubleClickAsksForInformationAndOpensTheHintWindow)
{
    Rig rig;
    ASSERT_RIG(rig);
    rig.host.send(setView(45.0, 10.0, 20.0f) + ByteBuilder().be32(3020).bytes());
    const QByteArray view = rig.host.nextAnswer();
    ASSERT_EQ(view.size(), 24);
    rig.host.input("dblclick 40 30");
    ASSERT_TRUE(rig.host.waitForLine(QRegularExpression("^shown Информация$")))
        << rig.host.lines().join('\n').toStdString();

    const QList<SExchange> requests = rig.topographic.exchanges(54);
    ASSERT_EQ(requests.size(), 1);
    const QByteArray& body = requests[0].body;
    ASSERT_EQ(body.size(), 24);
    EXPECT_EQ(body.mid(16), ByteBuilder().be32(10).be32(0).bytes());
    // The clicked point lies north-west of the view centre, within the 20 km half-extent.
    const double lat = beDouble(body, 0) * 180.0 / kPi, lon = beDouble(body, 8) * 180.0 / kPi;
    EXPECT_GT(lat, leDouble(view, 4));
    EXPECT_LT(lat, leDouble(view, 4) + 0.4);
    EXPECT_LT(lon, leDouble(view, 12));
    EXPECT_GT(lon, leDouble(view, 12) - 0.6);
}

// Bad datagrams neither stop nor hang the view: each is dropped or read up to its fault, and the next valid
// command still works.
TEST(Viewer2DProcess, BadDatagramsLeaveTheViewWorking)
{
    Rig rig;
    ASSERT_RIG(rig);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QByteArray garbage(512, Qt::Uninitialized);
    for (char& c : garbage)
        c = char(QRandomGenerator::global()->bounded(256));
    const QByteArray object =
        ByteBuilder().be32(3001).be32(1).qstring("o").beF64(1.0).beF64(2.0).beF64(0.0).qstring("fighter").qstring(
            "label");
    const QByteArray datagrams[] = {
        garbage,
        object,                                                         // truncated object record
        ByteBuilder().be32(3002).be32(0x7FFFFFFF).qstring("x"),         // count far beyond the datagram
        ByteBuilder().be32(3005).be32(1).qstring("t").be32(0x7FFFFFFF), // point count far beyond it
        ByteBuilder().be32(3009).be32(0xFFFFFFF0u),                     // string length beyond it
        setView(nan, 2.0, 10.0f) + setView(1.0, std::numeric_limits<double>::infinity(), 10.0f),
        ByteBuilder().be32(3021).qstring("bad").beF64(nan).beF64(0.0),
        QByteArray(),
    };
    rig.host.send(setView(-20.0, 30.0, 40.0f));
    for (const QByteArray& datagram : datagrams)
        rig.host.send(datagram);
    EXPECT_TRUE(rig.host.noAnswerWithin(500));
    rig.host.send(ByteBuilder().be32(3020));
    const QByteArray answer = rig.host.nextAnswer();
    ASSERT_EQ(answer.size(), 24);
    EXPECT_NEAR(leDouble(answer, 4), -20.0, 1e-9);
    EXPECT_NEAR(leDouble(answer, 12), 30.0, 1e-9);
    EXPECT_EQ(rig.host.process().state(), QProcess::Running);
}

// A relief server that never answers a height query must not hold the program at exit.
// A set-view far off any meaningful longitude (1e150 degrees, a 1 m half-extent) does not freeze the view: the
// set-view and report sent right after it are answered within a second.
TEST(Viewer2DProcess, SetViewBeyondAnyLongitudeLeavesTheViewAnswering)
{
    Rig rig;
    ASSERT_RIG(rig);
    rig.host.send(setView(10.0, 1e150, 0.001f));
    rig.host.send(setView(55.75, 37.6, 20.0f) + ByteBuilder().be32(3020).bytes());
    QElapsedTimer clock;
    clock.start();
    const QByteArray answer = rig.host.nextAnswer(1000);
    EXPECT_LT(clock.elapsed(), 1000);
    ASSERT_EQ(answer.size(), 24);
    EXPECT_NEAR(leDouble(answer, 4), 55.75, 1e-9);
    EXPECT_NEAR(leDouble(answer, 12), 37.6, 1e-9);
}

// The view's own command port (INPORTMAP2D): view-host builds the view with a port of its own, and datagrams go
// to that port directly. The view talks to the simulator without proxies, so that tile answers arrive while it
// reads its commands, as they do in use.
class CViewPortRig
{
public:
    CViewPortRig()
        : m_viewPort(freePort()), host({{"PORTTOPOGRAPHIC", sim.port("topographic")},
                                        {"PORTRELIEF", sim.port("relief")},
                                        {"PORTRASTER", sim.port("raster")}},
                                       {"--view-port", QString::number(m_viewPort)})
    {}

    // One command block as one datagram to the view's own port.
    void send(const QByteArray& block) { m_out.writeDatagram(block, QHostAddress::LocalHost, m_viewPort); }
    // Whether the kernel holds no datagram for the view's port (it has read everything sent so far).
    bool socketDrained() const
    {
        // The view binds any address, IPv4 or IPv6: the port is in one of the two tables.
        const QByteArray local = QByteArray(":") + QByteArray::number(m_viewPort, 16).toUpper().rightJustified(4, '0');
        for (const char* name : {"/proc/net/udp", "/proc/net/udp6"}) {
            QFile table(QString::fromLatin1(name));
            if (!table.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray& line : table.readAll().split('\n')) {
                const QList<QByteArray> fields = line.simplified().split(' ');
                // sl local_address rem_address st tx_queue:rx_queue ...
                if (fields.size() > 4 && fields[1].endsWith(local))
                    return fields[4].split(':').value(1).toULongLong(nullptr, 16) == 0;
            }
        }
        return false;
    }
    // The next answer with this code (others are skipped), or an empty array.
    QByteArray nextAnswer(qint32 code)
    {
        for (;;) {
            const QByteArray answer = host.nextAnswer(kProcessWaitMs);
            if (answer.isEmpty() || qFromBigEndian<qint32>(answer.constData()) == code)
                return answer;
        }
    }
    // What view-host wrote to its standard error so far.
    QString errors()
    {
        m_errors += QString::fromUtf8(host.process().readAllStandardError());
        return m_errors;
    }

private:
    static quint16 freePort()
    {
        QUdpSocket probe;
        probe.bind(QHostAddress(QHostAddress::LocalHost), 0);
        return probe.localPort();
    }

    quint16 m_viewPort;
    QUdpSocket m_out;
    QString m_errors;

public:
    SimProcess sim;
    CViewHostProcess host;
};

// Bursts of set-views back to back (four, as tools/send-2d-commands.py sends its datagrams, and a hundred, more than
// the view reads in one turn), each followed, once the view has read it, by another set-view: that one moves the
// view, every time. The command socket's notifier is never found off.
TEST(Viewer2DProcess, SetViewAfterABurstMovesTheView)
{
    CViewPortRig view;
    ASSERT_RIG(view);
    // A block of many objects keeps the view busy while the rest of a burst arrives.
    ByteBuilder objects;
    objects.be32(3001).be32(400);
    for (int i = 0; i < 400; ++i)
        objects.qstring(QStringLiteral("o%1").arg(i))
            .beF64(40.0 + 0.001 * i)
            .beF64(10.0)
            .beF64(0.0)
            .qstring("fighter")
            .qstring(QStringLiteral("o%1").arg(i))
            .be32(0xFF0000FF)
            .qstring("")
            .u8(1)
            .beF64(1.0)
            .be32(0xFF000000)
            .be32(0xFF00FF00)
            .u8(0)
            .be32(0)
            .u8(1)
            .u8(0)
            .u8(1);
    for (int round = 0; round < 9; ++round) {
        switch (round % 3) {
        case 0:
            for (int i = 0; i < 4; ++i)
                view.send(setView(40.0 + 0.01 * i, 10.0 + round, 30.0f));
            break;
        case 1:
            for (int i = 0; i < 100; ++i)
                view.send(setView(40.0 + 0.01 * i, 10.0 + round, 30.0f));
            break;
        default:
            view.send(objects);
            for (int i = 0; i < 150; ++i)
                view.send(ByteBuilder().be32(3008).u8(0));
            break;
        }
        ASSERT_TRUE(waitUntil([&] { return view.socketDrained(); })) << round;
        const double lat = -30.0 - round, lon = 100.0 + round;
        view.send(setView(lat, lon, 12.0f));
        view.send(ByteBuilder().be32(3020));
        const QByteArray answer = view.nextAnswer(3020);
        ASSERT_EQ(answer.size(), 24) << round;
        EXPECT_NEAR(leDouble(answer, 4), lat, 1e-9) << round;
        EXPECT_NEAR(leDouble(answer, 12), lon, 1e-9) << round;
    }
    EXPECT_FALSE(view.errors().contains("read notifier")) << view.errors().toStdString();
}

// A long flood of height queries (far more than the view handles in one turn, more than the socket buffer holds):
// a set-view after it is carried out and reported.
TEST(Viewer2DProcess, SetViewAfterAHeightQueryFloodIsAnswered)
{
    CViewPortRig view;
    ASSERT_RIG(view);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 20000; ++i)
            view.send(ByteBuilder().be32(3021).qstring(QString::number(i)).beF64(1.0).beF64(2.0));
        ASSERT_TRUE(waitUntil([&] { return view.socketDrained(); })) << round;
        view.send(setView(20.0 + round, 30.0, 12.0f) + ByteBuilder().be32(3020).bytes());
        const QByteArray answer = view.nextAnswer(3020);
        ASSERT_EQ(answer.size(), 24) << round;
        EXPECT_NEAR(leDouble(answer, 4), 20.0 + round, 1e-9) << round;
        EXPECT_NEAR(leDouble(answer, 12), 30.0, 1e-9) << round;
    }
    EXPECT_FALSE(view.errors().contains("read notifier")) << view.errors().toStdString();
}

// (level, key) pairs of one tile request body (uint8 layer count; per layer uint8 level, int32 count, int64 keys).
QSet<QPair<int, quint64>> requestedTiles(const SExchange& e)
{
    QSet<QPair<int, quint64>> tiles;
    QDataStream in(e.body);
    in.setVersion(QDataStream::Qt_5_12);
    quint8 layers = 0;
    in >> layers;
    for (int i = 0; i < layers; ++i) {
        quint8 level = 0;
        qint32 count = 0;
        in >> level >> count;
        for (qint32 k = 0; k < count && in.status() == QDataStream::Ok; ++k) {
            qint64 key = 0;
            in >> key;
            tiles.insert({level, quint64(key)});
        }
    }
    return tiles;
}

// The (level, key) pairs of a 2D raster answer (uint8 layer count; per layer uint8 level, uint16 count, records of
// int64 key, QByteArray image, int32 value) that carry an image.
QSet<QPair<int, quint64>> answeredRasterTiles(const QByteArray& answer)
{
    QSet<QPair<int, quint64>> tiles;
    QDataStream in(answer);
    in.setVersion(QDataStream::Qt_5_12);
    quint8 layers = 0;
    in >> layers;
    for (int i = 0; i < layers && in.status() == QDataStream::Ok; ++i) {
        quint8 level = 0;
        quint16 count = 0;
        in >> level >> count;
        for (int k = 0; k < count && in.status() == QDataStream::Ok; ++k) {
            qint64 key = 0;
            QByteArray image;
            qint32 value = 0;
            in >> key >> image >> value;
            if (in.status() == QDataStream::Ok && !image.isEmpty())
                tiles.insert({level, quint64(key)});
        }
    }
    return tiles;
}

// A raster server whose first three tile answers are malformed, or come without the tiles asked for, and then
// answers well: the view, whose map stands still, asks again (at a pace) for the tiles it missed and gets them.
TEST(Viewer2DProcess, TilesLostToBadAnswersAreAskedForAgain)
{
    for (const QString& fault : {QStringLiteral("--malformed=garbage"), QStringLiteral("--no-tiles")}) {
        SCOPED_TRACE(fault.toStdString());
        Rig rig({fault, "--fault-mode", "51", "--fault-count", "3"});
        ASSERT_RIG(rig);
        // The world as the view starts: its raster requests get the bad answers, then a good one.
        const auto answered = [&rig](int n) {
            const QList<SExchange> raster = rig.raster.exchanges(51);
            return raster.size() >= n && raster[n - 1].answered;
        };
        ASSERT_TRUE(waitUntil([&] { return answered(4); }, 30000)) << rig.raster.exchanges(51).size() << " requests";
        const QList<SExchange> raster = rig.raster.exchanges(51);
        const QSet<QPair<int, quint64>> lost = requestedTiles(raster[2]);
        EXPECT_FALSE(lost.isEmpty());
        EXPECT_TRUE(requestedTiles(raster[3]).contains(lost));
        EXPECT_TRUE(answeredRasterTiles(raster[3].answer).contains(lost));
    }
}

TEST(Viewer2DProcess, ExitDoesNotWaitForASilentServer)
{
    Rig rig({"--delay", "3600000", "--fault-mode", "17"});
    ASSERT_RIG(rig);
    rig.host.send(ByteBuilder().be32(3021).qstring("never").beF64(1.0).beF64(2.0));
    ASSERT_TRUE(waitUntil([&] { return !rig.relief.exchanges(17).isEmpty(); }));
    rig.host.input("quit");
    EXPECT_TRUE(rig.host.process().waitForFinished(10000));
    EXPECT_EQ(rig.host.process().exitCode(), 0);
    rig.host.waitForLine(QRegularExpression("^stopped$"), 1000);
    EXPECT_TRUE(rig.host.lines().contains("stopped"));
    EXPECT_TRUE(rig.host.noAnswerWithin(100));
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The host interface document's 2D example, sent as it stands: the view answers 3020 with the centre that was set
// and the half-extent of the nearest 1/8 zoom level, in the documented layout.
TEST(Viewer2DProcess, HostInterfaceDocumentExampleHolds)
{
    const QString doc = hostInterfaceDocument();
    const SDocBytes block = docBytes(doc, "example", "2d-set-view");
    const SDocBytes expected = docBytes(doc, "answer", "2d-set-view");
    ASSERT_TRUE(block.found);
    ASSERT_TRUE(expected.found);
    Rig rig;
    ASSERT_RIG(rig);
    rig.host.send(block.bytes);
    const QByteArray answer = rig.host.nextAnswer();
    ASSERT_TRUE(expected.matches(answer)) << answer.toHex().constData();
    EXPECT_NEAR(leDouble(answer, 4), 55.75, 1e-9);
    EXPECT_NEAR(leDouble(answer, 12), 37.625, 1e-9);
    float halfExtent;
    std::memcpy(&halfExtent, answer.constData() + 20, 4);
    EXPECT_GT(halfExtent, 9.2f);
    EXPECT_LT(halfExtent, 10.9f);
}
