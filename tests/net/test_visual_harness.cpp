// The command stream end to end: the visual-harness program (visual controller, UDP receiver, stand-in scene)
// driven through real UDP datagrams on 127.0.0.1.

#include "CommandBlock.h"
#include "HostInterfaceDoc.h"

#include "net/VisualTypes.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace
{

quint16 freeUdpPort()
{
    QUdpSocket s;
    s.bind(QHostAddress(QHostAddress::LocalHost), 0);
    return s.localPort();
}

// A local TCP port with nothing listening (map servers that refuse at once).
quint16 closedTcpPort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

class VisualHarness : public ::testing::Test
{
protected:
    void start(const QString& options, const QStringList& extraArgs = {}, bool expectReady = true)
    {
        ASSERT_TRUE(dir.isValid());
        QDir root(dir.path());
        root.mkpath(QStringLiteral("bin"));
        root.mkpath(QStringLiteral("Ini"));
        root.mkpath(QStringLiteral("Data"));
        port = freeUdpPort();
        QFile ini(root.filePath(QStringLiteral("Ini/viewer.ini")));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(QStringLiteral("VIEW=2\nINPORTMAP3D=%1\nARG=%2\n").arg(port).arg(options).toUtf8());
        ini.close();
        QFile servers(root.filePath(QStringLiteral("Ini/pluginViewer.ini")));
        ASSERT_TRUE(servers.open(QIODevice::WriteOnly));
        const quint16 closed = closedTcpPort();
        servers.write(QStringLiteral("HOSTRELIEF=127.0.0.1\nPORTRELIEF=%1\nHOSTRASTER=127.0.0.1\nPORTRASTER=%1\n"
                                     "HOSTVISUAL=127.0.0.1\nPORTVISUAL=%1\n")
                          .arg(closed)
                          .toUtf8());
        servers.close();

        ASSERT_TRUE(host.bind(QHostAddress(QHostAddress::LocalHost), 0));
        process.setProgram(QStringLiteral(VIEWER_BIN_DIR "/visual-harness"));
        process.setArguments(QStringList{QStringLiteral("--app-dir"), root.filePath(QStringLiteral("bin"))}
                             + extraArgs);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start();
        ASSERT_TRUE(process.waitForStarted(10000));
        ASSERT_TRUE(waitForLine([](const QJsonObject& o) { return o.value("event") == "started"; }, 10000));
        // The harness runs the view's own wiring against its stand-in scene and viewer: every connection is made.
        const QJsonValue failed = seen.last().value("failedConnections");
        ASSERT_TRUE(failed.isArray());
        EXPECT_TRUE(failed.toArray().isEmpty()) << QJsonDocument(failed.toArray()).toJson().constData();
        // The receiver binds once the controller starts work; ask for readiness until the scene reports it.
        QElapsedTimer t;
        t.start();
        bool ready = false;
        while (!ready && t.elapsed() < 15000) {
            send(Block().i32(1100).u16(host.localPort()).u32(localhost()).data());
            const QByteArray answer = receive(200, nullptr, true);
            ready = answer.toHex() == (expectReady ? "0000044c01" : "0000044c00");
        }
        ASSERT_TRUE(ready) << "the harness never answered the readiness query";
    }

    void TearDown() override
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    static quint32 localhost() { return QHostAddress(QHostAddress::LocalHost).toIPv4Address(); }

    void send(const QByteArray& datagram)
    {
        if (host.writeDatagram(datagram, QHostAddress::LocalHost, port) != datagram.size())
            ADD_FAILURE() << "datagram not sent: " << host.errorString().toStdString();
    }

    // The next datagram for the host. Unless asked for, answers to the readiness query are passed over: start-up
    // may ask again before a slow first answer arrives, and that late answer must not stand in for the next one.
    QByteArray receive(int timeoutMs, quint16* senderPort = nullptr, bool keepReadyAnswers = false)
    {
        QElapsedTimer t;
        t.start();
        for (;;) {
            const int left = int(qMax<qint64>(0, timeoutMs - t.elapsed()));
            if (!host.hasPendingDatagrams() && !host.waitForReadyRead(left))
                return QByteArray();
            const QNetworkDatagram d = host.receiveDatagram();
            const bool readyAnswer = d.data().size() == 5 && d.data().startsWith(QByteArray::fromHex("0000044c"));
            if (readyAnswer && !keepReadyAnswers)
                continue;
            if (senderPort)
                *senderPort = quint16(d.senderPort());
            return d.data();
        }
    }

    // Reads stdout lines until one matches (lines read on the way are kept in seen).
    bool waitForLine(const std::function<bool(const QJsonObject&)>& match, int timeoutMs)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            while (process.canReadLine()) {
                const QJsonObject o = QJsonDocument::fromJson(process.readLine()).object();
                seen.append(o);
                if (match(o))
                    return true;
            }
            process.waitForReadyRead(100);
        }
        return false;
    }

    // What the harness printed and logged, for failure messages.
    QByteArray dump()
    {
        QByteArray out;
        for (const QJsonObject& o : seen)
            out += QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
        return out + process.readAllStandardError();
    }

    int countSeen(const char* signal) const
    {
        int n = 0;
        for (const QJsonObject& o : seen)
            n += o.value("signal") == QLatin1String(signal) ? 1 : 0;
        return n;
    }

    QString recordingPath() const
    {
        return QDir(dir.path()).filePath(QStringLiteral("Data/") + QHostInfo::localHostName() + QStringLiteral(".vis"));
    }

    QTemporaryDir dir;
    QProcess process;
    QUdpSocket host;
    quint16 port = 0;
    QList<QJsonObject> seen;
};

SVisualCameraPose pose()
{
    SVisualCameraPose p;
    p.latitude = 55.5;
    p.longitude = 37.25;
    p.altitude = 1234.0f;
    p.heading = 20.0f;
    p.pitch = -10.0f;
    p.motion1 = 1.0f;
    p.motion2 = 2.0f;
    p.motion3 = 3.0f;
    return p;
}

// Resident memory of a process in KiB (Linux), or 0.
qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

// Records (int32 1, int32 length, block) of a recording file.
QList<QByteArray> readRecords(const QByteArray& file, bool* wellFormed)
{
    QList<QByteArray> blocks;
    QDataStream in(file);
    in.setVersion(QDataStream::Qt_5_12);
    *wellFormed = true;
    while (!in.atEnd()) {
        qint32 kind = 0, length = 0;
        in >> kind >> length;
        QByteArray block(qMax(0, length), 0);
        if (kind != 1 || length < 0 || in.readRawData(block.data(), length) != length) {
            *wellFormed = false;
            break;
        }
        blocks.append(block);
    }
    return blocks;
}

} // namespace

TEST_F(VisualHarness, PoseEchoUnknownCodeAndObjects)
{
    start(QString());

    // 1103 echoes the pose last received with its motion words: 48 bytes from the command port.
    send(Block().i32(1000).raw(pose()).i32(0).data());
    send(Block().i32(1103).u16(host.localPort()).u32(localhost()).data());
    quint16 sender = 0;
    const QByteArray echo = receive(5000, &sender);
    ASSERT_EQ(echo.size(), 48);
    EXPECT_EQ(sender, port);
    EXPECT_EQ(echo.left(4).toHex(), QByteArray("0000044f"));
    SVisualCameraPose p;
    std::memcpy(&p, echo.constData() + 4, 44);
    EXPECT_NEAR(p.latitude, 55.5, 1e-9);
    EXPECT_NEAR(p.longitude, 37.25, 1e-9);
    EXPECT_NEAR(p.altitude, 1234.0f, 0.01f);
    EXPECT_EQ(p.heading, 20.0f);
    EXPECT_NEAR(p.pitch, -10.0f, 1e-4f);
    EXPECT_EQ(p.roll, 0.0f);
    EXPECT_EQ(p.motion1, 1.0f);
    EXPECT_EQ(p.motion2, 2.0f);
    EXPECT_EQ(p.motion3, 3.0f);
    // A second pose turned to 120 degrees answers with that heading.
    SVisualCameraPose turned = pose();
    turned.heading = 120.0f;
    turned.roll = 4.0f;
    send(Block().i32(1000).raw(turned).i32(0).data());
    send(Block().i32(1103).u16(host.localPort()).u32(localhost()).data());
    const QByteArray second = receive(5000);
    ASSERT_EQ(second.size(), 48);
    std::memcpy(&p, second.constData() + 4, 44);
    EXPECT_EQ(p.heading, 120.0f);
    EXPECT_EQ(p.roll, 4.0f);

    // An unknown code ends the block: the time before it arrives, the atmosphere after it does not.
    SVisualTime t;
    t.year = 2031;
    send(Block().i32(1002).raw(t).i32(4711).i32(1003).raw(SVisualAtmosphere()).data());
    // (Datagrams pending together are decoded as one batch, so the marker goes only after the time is in.)
    ASSERT_TRUE(waitForLine([](const QJsonObject& o) { return o.value("signal") == "timeChanged"; }, 5000));
    SVisualClean marker;
    marker.flags = SVisualClean::Tracks;
    send(Block().i32(1030).raw(marker).data());
    ASSERT_TRUE(waitForLine([](const QJsonObject& o) { return o.value("signal") == "cleanChanged"; }, 5000))
        << dump().constData();
    EXPECT_EQ(countSeen("timeChanged"), 1);
    EXPECT_EQ(countSeen("atmosphereChanged"), 0);
    for (const QJsonObject& o : seen) {
        if (o.value("signal") == "timeChanged") {
            EXPECT_EQ(o.value("year").toInt(), 2031);
        }
    }

    // A pose with two objects of undelivered models: both are placed, each model is asked for.
    SVisualObjectHead h1, h2;
    SVisualObjectState s1, s2;
    h1.objectId = 501;
    h1.modelType = 40;
    h1.modelSubtype = 1;
    s1.latitude = 55.1;
    s1.longitude = 37.1;
    h2.objectId = 502;
    h2.modelType = 41;
    h2.modelSubtype = 2;
    s2.latitude = 55.2;
    s2.longitude = 37.2;
    send(Block().i32(1000).raw(pose()).i32(2).raw(h1).raw(s1).raw(h2).raw(s2).data());
    ASSERT_TRUE(waitForLine(
        [](const QJsonObject& o) {
            if (o.value("event") != "objectTable")
                return false;
            QStringList ids;
            for (const QJsonValue& v : o.value("objects").toArray())
                ids << v.toObject().value("id").toString();
            return ids.contains("501") && ids.contains("502");
        },
        5000));
    ASSERT_TRUE(waitForLine(
        [](const QJsonObject& o) {
            return o.value("signal") == "execRequestVector" && o.value("body") == "002900000002";
        },
        5000));
}

TEST_F(VisualHarness, SceneHeldBackAnswersNotReadyAndAsksForNoModels)
{
    start(QString(), {QStringLiteral("--hold-ready")}, false);
    SVisualObjectHead h;
    SVisualObjectState s;
    h.objectId = 77;
    h.modelType = 50;
    send(Block().i32(1000).raw(pose()).i32(1).raw(h).raw(s).data());
    ASSERT_TRUE(waitForLine(
        [](const QJsonObject& o) {
            return o.value("event") == "objectTable" && !o.value("objects").toArray().isEmpty();
        },
        5000));
    for (const QJsonObject& o : seen) {
        if (o.value("signal") == "execRequestVector") {
            EXPECT_NE(o.value("mode").toInt(), 66);
        }
    }
}

TEST_F(VisualHarness, RecordingAppendsOneRecordPerPoseCommand)
{
    start(QStringLiteral("-REC"), {QStringLiteral("--record-interval"), QStringLiteral("200")});
    QFile file(recordingPath());

    // Two pose commands and a time in one block: the block is recorded twice, whole.
    SVisualTime t;
    const QByteArray twoPoses =
        Block().i32(1000).raw(pose()).i32(0).i32(1002).raw(t).i32(1000).raw(pose()).i32(0).data();
    send(twoPoses);
    QElapsedTimer timer;
    timer.start();
    while (file.size() < 2 * (8 + twoPoses.size()) && timer.elapsed() < 5000)
        QThread::msleep(50);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    bool wellFormed = false;
    const QList<QByteArray> records = readRecords(file.readAll(), &wellFormed);
    file.close();
    EXPECT_TRUE(wellFormed);
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0], twoPoses);
    EXPECT_EQ(records[1], twoPoses);

    // Blocks without a pose are never recorded.
    const qint64 size = file.size();
    send(Block().i32(1002).raw(t).i32(1003).raw(SVisualAtmosphere()).data());
    ASSERT_TRUE(waitForLine([](const QJsonObject& o) { return o.value("signal") == "atmosphereChanged"; }, 5000));
    QThread::msleep(700); // several write intervals
    EXPECT_EQ(file.size(), size);
}

TEST_F(VisualHarness, QuitCommandEndsTheProcessAndFlushesTheRecording)
{
    // The default recording interval (10 s) is longer than the run: the block must be written at exit.
    start(QStringLiteral("-REC"));
    const QByteArray block = Block().i32(1000).raw(pose()).i32(0).data();
    const QByteArray query = Block().i32(1103).u16(host.localPort()).u32(localhost()).data();
    send(block);
    send(query);
    ASSERT_EQ(receive(5000).size(), 48); // the pose has been taken
    send(Block().i32(0).data());
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);

    QFile file(recordingPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    bool wellFormed = false;
    const QList<QByteArray> records = readRecords(file.readAll(), &wellFormed);
    EXPECT_TRUE(wellFormed);
    ASSERT_EQ(records.size(), 1);
    // The recorded block is the batch of datagrams read together: the pose, perhaps with the query after it.
    EXPECT_TRUE(records[0] == block || records[0] == block + query) << records[0].toHex().constData();
}

// A malformed datagram (a count that runs past its end) read together with a well-formed pose must not shift
// the pose's bytes into commands (its zero motion words would read as quit). The pair is sent many times so
// that some pairs are read at one readyRead.
TEST_F(VisualHarness, AMalformedDatagramBeforeAPoseKeepsTheProgramRunning)
{
    start(QString());
    SVisualCameraPose p;
    p.latitude = 33.25;
    p.heading = 75.0f;
    const QByteArray posed = Block().i32(1000).raw(p).i32(0).data();
    for (const QByteArray& malformed : {Block().i32(1009).i32(3).raw(SVisualWind()).data(),
                                        Block().i32(1009).i32(3).bytes(QByteArray(12, 1)).data()}) {
        for (int i = 0; i < 20; ++i) {
            send(malformed);
            send(posed);
        }
    }
    send(Block().i32(1103).u16(host.localPort()).u32(localhost()).data());
    const QByteArray echo = receive(5000);
    ASSERT_EQ(echo.size(), 48) << dump().constData();
    SVisualCameraPose e;
    std::memcpy(&e, echo.constData() + 4, 44);
    EXPECT_NEAR(e.latitude, 33.25, 1e-9);
    EXPECT_EQ(e.heading, 75.0f);
    EXPECT_FALSE(process.waitForFinished(500));
    EXPECT_EQ(process.state(), QProcess::Running);
}

// A flood of object updates for models that never arrive (the map servers refuse every connection): memory
// stays bounded, the readiness query is answered and the quit command ends the program promptly.
TEST_F(VisualHarness, AModelFloodStaysBoundedAndQuitStillEndsTheProgram)
{
    start(QString());
    // Updates of 10 objects over 2000 models, 20 to a datagram.
    QList<QByteArray> datagrams;
    for (int d = 0; d < 100; ++d) {
        Block b;
        b.i32(1019).i32(20);
        for (int i = 0; i < 20; ++i) {
            SVisualObjectHead h;
            h.objectId = quint64(1 + (d * 20 + i) % 10);
            h.modelType = quint16(1000 + (d * 20 + i) % 2000);
            h.modelSubtype = 1;
            SVisualObjectState st;
            st.latitude = 50.0 + i * 0.001;
            b.raw(h).raw(st);
        }
        datagrams.append(b.data());
    }
    auto flood = [&](int ms) {
        QElapsedTimer t;
        t.start();
        int sent = 0;
        while (t.elapsed() < ms) {
            host.writeDatagram(datagrams[sent++ % datagrams.size()], QHostAddress::LocalHost, port);
            if (sent % 200 == 0) {
                process.readAllStandardOutput(); // keeps the harness's output pipe from filling
                QCoreApplication::processEvents();
            }
        }
    };
    flood(3000);
    const qint64 rss = residentKiB(process.processId());
    EXPECT_GT(rss, 0);
    EXPECT_LT(rss, 64 * 1024) << "resident memory after a 3 s flood, KiB";

    // The readiness query is answered while the flood goes on.
    QElapsedTimer t;
    t.start();
    QByteArray answer;
    while (answer.isEmpty() && t.elapsed() < 2000) {
        send(Block().i32(1100).u16(host.localPort()).u32(localhost()).data());
        flood(100);
        while (host.hasPendingDatagrams()) {
            const QByteArray d = host.receiveDatagram().data();
            if (d.startsWith(QByteArray::fromHex("0000044c")))
                answer = d;
        }
    }
    EXPECT_EQ(answer.toHex(), QByteArray("0000044c01"));

    // Quit during the flood (sent again every 100 ms in case the flood made the socket drop it).
    t.restart();
    while (process.state() != QProcess::NotRunning && t.elapsed() < 2000) {
        send(Block().i32(0).data());
        flood(100);
        process.waitForFinished(1);
    }
    EXPECT_EQ(process.state(), QProcess::NotRunning) << "still running 2 s after the quit command";
    process.waitForFinished(10000);
    EXPECT_EQ(process.exitCode(), 0);
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// host-sim plays a script as the command stream: what it sends arrives decoded, and it prints the answers.
TEST_F(VisualHarness, HostSimPlaysAScriptAndPrintsTheAnswers)
{
    start(QString());
    const QString scriptPath = QDir(dir.path()).filePath(QStringLiteral("script.txt"));
    QFile scriptFile(scriptPath);
    ASSERT_TRUE(scriptFile.open(QIODevice::WriteOnly));
    scriptFile.write("rate 50\n"
                     "time 2024-06-21 12:30:15   # noon-ish\n"
                     "mode 0x7\n"
                     "object 17 40 1 55.6 37.3 120 45\n"
                     "pose 55.5 37.25 1234 20 -10 0\n"
                     "at 0.5\n"
                     "ready\n"
                     "camera\n"
                     "altitude 9 55.5 37.25\n"
                     "at 1.5\n"
                     "quit\n");
    scriptFile.close();

    QProcess sim;
    sim.start(QStringLiteral(VIEWER_BIN_DIR "/host-sim"),
              {QStringLiteral("--port"), QString::number(port), scriptPath});
    ASSERT_TRUE(sim.waitForStarted(10000));
    ASSERT_TRUE(sim.waitForFinished(30000)) << sim.readAllStandardError().constData();
    EXPECT_EQ(sim.exitCode(), 0) << sim.readAllStandardError().constData();
    const QString out = QString::fromUtf8(sim.readAllStandardOutput());
    EXPECT_TRUE(out.contains(QStringLiteral("answer 1100 ready=1\n"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral(
        "answer 1103 lat=55.5000000 lon=37.2500000 alt=1234.00 heading=20.00 pitch=-10.00 roll=0.00\n")))
        << out.toStdString();

    ASSERT_TRUE(waitForLine(
        [](const QJsonObject& o) {
            return o.value("signal") == "timeChanged" && o.value("year").toInt() == 2024 &&
                   o.value("hour").toInt() == 12 && o.value("minute").toInt() == 30 &&
                   o.value("seconds").toDouble() == 15.0;
        },
        5000))
        << dump().constData();
    EXPECT_TRUE(waitForLine([](const QJsonObject& o) { return o.value("signal") == "terrainAltitudeRequested"; },
                            5000));
    const auto sawLine = [this](const std::function<bool(const QJsonObject&)>& match) {
        return std::any_of(seen.begin(), seen.end(), match);
    };
    EXPECT_TRUE(sawLine([](const QJsonObject& o) {
        return o.value("signal") == "visualModeChanged" && o.value("flags").toDouble() == 7.0;
    })) << dump().constData();
    EXPECT_TRUE(sawLine([](const QJsonObject& o) {
        if (o.value("event") != "objectTable")
            return false;
        for (const QJsonValue& v : o.value("objects").toArray())
            if (v.toObject().value("id") == "17" && v.toObject().value("type").toInt() == 40)
                return true;
        return false;
    })) << dump().constData();
    // The script's quit ends the harness.
    EXPECT_TRUE(process.waitForFinished(10000));
}

// The worked examples of the host interface document, sent as they stand (with this test's answer port), give the
// answers the document shows: readiness, a pose with one object, the camera query and a height query over flat
// terrain at 250 m.
TEST_F(VisualHarness, HostInterfaceDocumentExamplesHold)
{
    const QString doc = hostInterfaceDocument();
    ASSERT_FALSE(doc.isEmpty());
    const SDocBytes ready = docBytes(doc, "example", "3d-ready");
    const SDocBytes readyAnswer = docBytes(doc, "answer", "3d-ready");
    const SDocBytes poseBlock = docBytes(doc, "example", "3d-pose");
    const SDocBytes cameraQuery = docBytes(doc, "example", "3d-camera-query");
    const SDocBytes cameraAnswer = docBytes(doc, "answer", "3d-camera-query");
    const SDocBytes height = docBytes(doc, "example", "3d-height");
    const SDocBytes heightAnswer = docBytes(doc, "answer", "3d-height");
    for (const SDocBytes* b : {&ready, &readyAnswer, &poseBlock, &cameraQuery, &cameraAnswer, &height, &heightAnswer})
        ASSERT_TRUE(b->found);

    start(QString(), {QStringLiteral("--terrain-height"), QStringLiteral("250")});
    const quint16 me = host.localPort();

    send(withAnswerPort(ready.bytes, 4, me));
    EXPECT_TRUE(readyAnswer.matches(receive(5000, nullptr, true)));

    send(poseBlock.bytes);
    ASSERT_TRUE(waitForLine(
        [](const QJsonObject& o) {
            for (const QJsonValue& v : o.value("objects").toArray()) {
                const QJsonObject e = v.toObject();
                if (e.value("id") == "42")
                    return qAbs(e.value("lat").toDouble() - 43.91) < 1e-9 && e.value("lon").toDouble() == 45.0
                           && e.value("alt").toDouble() == 100.0 && e.value("heading").toDouble() == 90.0;
            }
            return false;
        },
        5000))
        << dump().constData();

    send(withAnswerPort(cameraQuery.bytes, 4, me));
    const QByteArray camera = receive(5000);
    ASSERT_TRUE(cameraAnswer.matches(camera)) << camera.toHex().constData();
    SVisualCameraPose p;
    std::memcpy(&p, camera.constData() + 4, 44);
    EXPECT_NEAR(p.latitude, 43.9, 1e-9);
    EXPECT_NEAR(p.longitude, 45.0, 1e-9);
    EXPECT_NEAR(p.altitude, 6000.0f, 0.05f);
    EXPECT_NEAR(p.pitch, -12.0f, 1e-3f);

    send(withAnswerPort(height.bytes, 24, me));
    const QByteArray answer = receive(5000);
    EXPECT_TRUE(heightAnswer.matches(answer)) << answer.toHex().constData();
}
