// The UDP command receiver on real sockets on 127.0.0.1: batching of datagrams, poses and objects applied to the
// shared camera state, the pose query, forwarding of everything else, and a port that cannot be bound.

#include "CommandBlock.h"

#include "net/CControlUDP.h"
#include "net/CModelKeySet.h"
#include "net/SSharedCameraState.h"
#include "net/VisualCommands.h"

#include "geo/CManagedCamera.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QThread>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

namespace
{

QtMessageHandler g_previousHandler = nullptr;
QStringList g_warnings;

void captureWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtWarningMsg)
        g_warnings << text;
    g_previousHandler(type, context, text);
}

class ControlUdp : public ::testing::Test
{
protected:
    SSharedCameraState state;
    CManagedCamera camera;
    CModelKeySet delivered;
    CControlUDP receiver{&state, &camera, &delivered};

    quint32 localhost() const { return QHostAddress(QHostAddress::LocalHost).toIPv4Address(); }
    static QByteArray pose()
    {
        SVisualObjectHead head;
        head.modelType = 98;
        return Block().i32(1000).raw(SVisualCameraPose()).i32(1).raw(head).raw(SVisualObjectState()).data();
    }

    // Runs this thread's events (where the receiver decodes what its port's reader announced) until done.
    bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 5000)
    {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < timeoutMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
        return done();
    }
};

} // namespace

TEST_F(ControlUdp, PoseAndDeliveredObjectsApplyAtOnceTheRestIsForwarded)
{
    QSignalSpy forwarded(&receiver, &CControlUDP::extraProcess);
    delivered.insert(SModelKey{20, 1});

    SVisualCameraPose pose;
    pose.latitude = 45.0;
    pose.longitude = 30.0;
    pose.altitude = 2000.0f;
    pose.motion1 = 1.0f;
    pose.motion2 = 2.0f;
    pose.motion3 = 3.0f;
    SVisualObjectHead known, unknown;
    SVisualObjectState s;
    s.latitude = 44.0;
    known.objectId = 1;
    known.modelType = 20;
    known.modelSubtype = 1;
    unknown.objectId = 2;
    unknown.modelType = 21;
    SVisualTime time;
    SVisualAtmosphere atmosphere;
    const QByteArray timeCommand = Block().i32(1002).raw(time).data();
    const QByteArray atmosphereCommand = Block().i32(1003).raw(atmosphere).data();

    receiver.processDatagrams(Block().i32(1000).raw(pose).i32(2).raw(known).raw(s).raw(unknown).raw(s).data()
                              + timeCommand + atmosphereCommand);

    {
        QReadLocker lock(&state.lock);
        EXPECT_NEAR(state.camera.latitude(), 45.0 * M_PI / 180.0, 1e-12);
        EXPECT_NEAR(state.camera.altitude(), 2000.0, 1e-6);
        const QVector3D aux = state.camera.auxiliaryValues();
        EXPECT_EQ(aux, QVector3D(3.0f, 1.0f, 2.0f)); // motion words 3, 1, 2
        ASSERT_TRUE(state.objects.contains(1));
        EXPECT_EQ(state.objects.value(1).state.latitude, 44.0);
        EXPECT_FALSE(state.objects.contains(2)); // left to the controller's model rules
    }
    ASSERT_EQ(forwarded.count(), 1);
    const QByteArray expected = Block().i32(1019).i32(1).raw(unknown).raw(s).data() + timeCommand + atmosphereCommand;
    EXPECT_EQ(forwarded.at(0).at(0).toByteArray().toHex(), expected.toHex());

    // An unknown code ends the batch; what came before it is still forwarded. A command cut short is dropped.
    receiver.processDatagrams(timeCommand + Block().i32(4711).data() + atmosphereCommand);
    ASSERT_EQ(forwarded.count(), 2);
    EXPECT_EQ(forwarded.at(1).at(0).toByteArray(), timeCommand);
    receiver.processDatagrams(timeCommand + atmosphereCommand.left(8));
    ASSERT_EQ(forwarded.count(), 3);
    EXPECT_EQ(forwarded.at(2).at(0).toByteArray(), timeCommand);
    receiver.processDatagrams(Block().i32(1000).raw(pose).i32(1).data()); // object missing: nothing
    EXPECT_EQ(forwarded.count(), 3);
}

TEST_F(ControlUdp, DatagramsPendingTogetherAreOneBatchAndThePoseQueryIsAnswered)
{
    QSignalSpy forwarded(&receiver, &CControlUDP::extraProcess);
    receiver.onBindPort(0);
    const quint16 port = receiver.localPort();
    ASSERT_NE(port, 0);

    QUdpSocket host;
    ASSERT_TRUE(host.bind(QHostAddress(QHostAddress::LocalHost), 0));

    // A time split over two datagrams, the second followed by an atmosphere and the pose query.
    const QByteArray timeCommand = Block().i32(1002).raw(SVisualTime()).data();
    const QByteArray rest = Block().i32(1003).raw(SVisualAtmosphere()).data();
    host.writeDatagram(timeCommand.left(7), QHostAddress::LocalHost, port);
    host.writeDatagram(timeCommand.mid(7) + rest + Block().i32(1103).u16(host.localPort()).u32(localhost()).data(),
                       QHostAddress::LocalHost, port);
    // Both datagrams wait for the receiver before its event loop runs, so they are decoded as one batch.
    ASSERT_TRUE(pumpUntil([&] { return forwarded.count() > 0; }));
    EXPECT_EQ(forwarded.at(0).at(0).toByteArray(), timeCommand + rest);

    ASSERT_TRUE(host.hasPendingDatagrams() || host.waitForReadyRead(5000));
    const QNetworkDatagram answer = host.receiveDatagram();
    EXPECT_EQ(answer.senderPort(), port); // from the command port
    ASSERT_EQ(answer.data().size(), 48);
    EXPECT_EQ(answer.data().left(4).toHex(), QByteArray("0000044f"));
}

// Datagrams read together are decoded each from its own start; a command runs on into the next datagram only
// where that datagram holds its rest.
TEST_F(ControlUdp, AMalformedDatagramDoesNotShiftTheNextOne)
{
    QSignalSpy forwarded(&receiver, &CControlUDP::extraProcess);
    SVisualCameraPose pose; // zero motion words: zero bytes that would read as quit commands when misaligned
    pose.latitude = 12.5;
    pose.heading = 40.0f;
    const QByteArray poseDatagram = Block().i32(1000).raw(pose).i32(0).data();
    SVisualWind w;
    w.speed = 7.0f;
    const QByteArray threeWinds = Block().i32(1009).i32(3).raw(w).raw(w).raw(w).data();
    const QByteArray time = Block().i32(1002).raw(SVisualTime()).data();
    const QByteArray quit = Block().i32(0).data();
    // A wind count of 3 with one record: joined with the pose, the pose's last 12 bytes (zeros) would be
    // commands.
    const QByteArray badWind = Block().i32(1009).i32(3).raw(w).data();
    // One whose missing bytes end 4 bytes before the pose's end, at the pose's object count of 0.
    const QByteArray badWindToCount = Block().i32(1009).i32(3).bytes(QByteArray(12, 1)).data();

    struct Case
    {
        const char* what;
        QList<QByteArray> datagrams;
        QByteArray forwarded;
        bool posed;
    };
    const Case cases[] = {
        {"malformed, then a pose", {badWind, poseDatagram}, {}, true},
        {"malformed up to the pose's count, then the pose", {badWindToCount, poseDatagram}, {}, true},
        {"unknown code, then a pose", {Block().i32(4711).data() + time, poseDatagram}, {}, true},
        {"malformed, then a lone quit", {badWind, quit}, quit, false},
        {"malformed, then a time", {badWind, time}, time, false},
        {"a time split 7/7, then more", {time.left(7), time.mid(7) + quit}, time + quit, false},
        {"a wind list split in three",
         {threeWinds.left(13), threeWinds.mid(13, 30), threeWinds.mid(43) + time},
         threeWinds + time,
         false},
        {"a pose split at its count", {poseDatagram.left(48), poseDatagram.mid(48)}, {}, true},
        {"a command cut short at the batch's end", {time, badWind}, time, false},
        // Two short datagrams whose bytes joined would read as a quit and the start of a pose: neither holds a
        // command, so nothing is passed on (a quit least of all).
        {"00 00, then 00 00 03 e8", {QByteArray::fromHex("0000"), QByteArray::fromHex("000003e8")}, {}, false},
        {"a code split 3/1, then a time", {quit.left(3), quit.right(1) + time}, {}, false},
        {"a time split inside its code", {time.left(2), time.mid(2)}, {}, false},
        {"00 00, then a lone quit", {QByteArray::fromHex("0000"), quit}, quit, false},
    };
    for (const Case& c : cases) {
        {
            QWriteLocker lock(&state.lock);
            state.camera.setPosition(0.0, 0.0, 100.0);
            state.poseHeading = 0.0f;
        }
        forwarded.clear();
        receiver.processDatagrams(c.datagrams);
        const QByteArray out = forwarded.isEmpty() ? QByteArray() : forwarded.at(0).at(0).toByteArray();
        EXPECT_EQ(out.toHex(), c.forwarded.toHex()) << c.what;
        QReadLocker lock(&state.lock);
        EXPECT_EQ(std::abs(state.camera.latitude() * 180.0 / M_PI - 12.5) < 1e-9, c.posed) << c.what;
        EXPECT_EQ(state.poseHeading, c.posed ? 40.0f : 0.0f) << c.what;
    }
}

// While the controller has not decoded what was passed on, object updates stop being passed on, and beyond a
// second bound everything but the quit command and the queries, which have a reserve of their own; while the scene
// has not taken the controller's signals, the same holds for all but the ready query (the controller answers it
// itself). All of it flows again once they catch up. A command weighs its bytes and the call it becomes.
TEST_F(ControlUdp, WhatIsPassedOnToABusyControllerIsBounded)
{
    QSignalSpy forwarded(&receiver, &CControlUDP::extraProcess);
    SVisualObjectHead head;
    head.modelType = 99; // not delivered: passed on
    const QByteArray update = Block().i32(1019).i32(1).raw(head).raw(SVisualObjectState()).data();
    const QByteArray time = Block().i32(1002).raw(SVisualTime()).data();
    const QByteArray ready = Block().i32(1100).u16(5000).u32(localhost()).data();
    const QByteArray height = Block().i32(1101).raw(SVisualTerrainAltitudeRequest()).u16(5000).u32(localhost()).data();
    const QByteArray quit = Block().i32(0).data();

    const int updatesPerMiB =
        int(CControlUDP::kBacklogObjectsBytes / (update.size() + CControlUDP::kCommandWeight)) + 1;
    QList<QByteArray> flood;
    for (int i = 0; i < updatesPerMiB; ++i)
        flood.append(update);
    receiver.processDatagrams(flood); // nothing was outstanding: all of it goes
    ASSERT_EQ(forwarded.count(), 1);
    EXPECT_EQ(forwarded.at(0).at(0).toByteArray().size(), updatesPerMiB * update.size());
    EXPECT_EQ(receiver.forwardedBacklog(), updatesPerMiB * (update.size() + CControlUDP::kCommandWeight));

    receiver.processDatagrams(QList<QByteArray>{update, time, pose(), ready});
    ASSERT_EQ(forwarded.count(), 2);
    EXPECT_EQ(forwarded.at(1).at(0).toByteArray(), time + ready); // the object updates (and the pose's) are not

    const QByteArray big = Block().i32(1014).raw(head).i32(int(CControlUDP::kBacklogAllBytes)).data()
                           + QByteArray(int(CControlUDP::kBacklogAllBytes), 'a');
    receiver.processDatagrams(big);
    receiver.processDatagrams(QList<QByteArray>{time, ready, height, quit});
    ASSERT_EQ(forwarded.count(), 4);
    EXPECT_EQ(forwarded.at(3).at(0).toByteArray(), ready + height + quit);

    // Queries beyond their reserve are dropped too; the quit command never is.
    QList<QByteArray> queries;
    const int queriesInReserve = int(CControlUDP::kBacklogQueryBytes / (height.size() + CControlUDP::kCommandWeight));
    for (int i = 0; i < queriesInReserve + 10; ++i)
        queries.append(height);
    receiver.processDatagrams(queries);
    receiver.processDatagrams(QList<QByteArray>{height, quit});
    ASSERT_EQ(forwarded.count(), 6);
    EXPECT_LT(forwarded.at(4).at(0).toByteArray().size(), queries.size() * height.size());
    EXPECT_EQ(forwarded.at(5).at(0).toByteArray(), quit);

    for (int i = 0; i < forwarded.count(); ++i)
        receiver.forwardedBlockDone();
    EXPECT_EQ(receiver.forwardedBacklog(), 0);
    receiver.processDatagrams(QList<QByteArray>{update, time});
    ASSERT_EQ(forwarded.count(), 7);
    EXPECT_EQ(forwarded.at(6).at(0).toByteArray(), update + time);

    // The scene far behind: the controller has decoded everything, but its signals wait.
    auto scene = std::make_shared<std::atomic<qint64>>(CControlUDP::kBacklogAllBytes + CControlUDP::kBacklogQueryBytes);
    receiver.setSceneBacklog(scene);
    receiver.forwardedBlockDone();
    receiver.processDatagrams(QList<QByteArray>{update, time, ready, height, quit});
    ASSERT_EQ(forwarded.count(), 8);
    EXPECT_EQ(forwarded.at(7).at(0).toByteArray(), update + ready + quit);
    receiver.forwardedBlockDone();
    scene->store(0);
    receiver.processDatagrams(QList<QByteArray>{time, height});
    ASSERT_EQ(forwarded.count(), 9);
    EXPECT_EQ(forwarded.at(8).at(0).toByteArray(), time + height);
}

// Command 0 at the end of a large datagram, repeated in the middle of a flood, while the receiver's thread takes
// nothing (this test thread runs no events): the port's reader reads on and drops what the receiver cannot take, the
// quit's datagrams too, but keeps the quit, which the receiver passes on once its thread runs again.
TEST_F(ControlUdp, AQuitSentDuringAFloodIsPassedOnWhenTheReceiverIsBusy)
{
    QSignalSpy forwarded(&receiver, &CControlUDP::extraProcess);
    receiver.onBindPort(0);
    const quint16 port = receiver.localPort();
    ASSERT_NE(port, 0);
    const QByteArray large = Block().i32(1014).raw(SVisualObjectHead()).i32(60000).data() + QByteArray(60000, 'a');
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        QUdpSocket sender;
        while (!stop)
            sender.writeDatagram(large, QHostAddress::LocalHost, port);
    });
    QThread::msleep(300);
    QUdpSocket host;
    for (int i = 0; i < 10; ++i) { // as a host repeats it
        host.writeDatagram(large + Block().i32(0).data(), QHostAddress::LocalHost, port); // too large to wait
        QThread::msleep(50);
    }
    stop = true;
    flood.join();
    EXPECT_GT(receiver.droppedDatagrams(), 0);
    const auto quitPassedOn = [&] {
        for (const QList<QVariant>& block : forwarded) {
            const QByteArray b = block.at(0).toByteArray();
            if (visualcmd::holdsQuit(reinterpret_cast<const uchar*>(b.constData()), int(b.size())))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(pumpUntil(quitPassedOn));
}

// The pose query answers with the pose last applied: its heading, pitch and roll.
TEST_F(ControlUdp, ThePoseQueryEchoesThePoseLastApplied)
{
    receiver.onBindPort(0);
    QUdpSocket host;
    ASSERT_TRUE(host.bind(QHostAddress(QHostAddress::LocalHost), 0));
    for (float heading : {20.0f, 120.0f}) {
        SVisualCameraPose p;
        p.latitude = 50.0;
        p.longitude = 10.0;
        p.altitude = 900.0f;
        p.heading = heading;
        p.pitch = -15.0f;
        p.roll = 3.0f;
        receiver.processDatagrams(
            Block().i32(1000).raw(p).i32(0).i32(1103).u16(host.localPort()).u32(localhost()).data());
        ASSERT_TRUE(host.hasPendingDatagrams() || host.waitForReadyRead(5000));
        const QByteArray answer = host.receiveDatagram().data();
        ASSERT_EQ(answer.size(), 48);
        SVisualCameraPose echo;
        std::memcpy(&echo, answer.constData() + 4, 44);
        EXPECT_NEAR(echo.latitude, 50.0, 1e-9);
        EXPECT_NEAR(echo.longitude, 10.0, 1e-9);
        EXPECT_NEAR(echo.altitude, 900.0f, 0.01f);
        EXPECT_EQ(echo.heading, heading);
        EXPECT_NEAR(echo.pitch, -15.0f, 1e-4f);
        EXPECT_EQ(echo.roll, 3.0f);
    }
}

TEST_F(ControlUdp, APortThatCannotBeBoundIsReported)
{
    QUdpSocket holder;
    ASSERT_TRUE(holder.bind(QHostAddress(QHostAddress::AnyIPv4), 0));
    g_warnings.clear();
    g_previousHandler = qInstallMessageHandler(captureWarnings);
    receiver.onBindPort(holder.localPort());
    qInstallMessageHandler(g_previousHandler);
    ASSERT_EQ(g_warnings.size(), 1);
    EXPECT_TRUE(g_warnings[0].contains(QString::number(holder.localPort())));
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    registerVisualTypes();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
