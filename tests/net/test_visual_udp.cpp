// The UDP command receiver on real sockets on 127.0.0.1: batching of datagrams, poses and objects applied to the
// shared camera state, the pose query, forwarding of everything else, and a port that cannot be bound.

#include "CommandBlock.h"

#include "net/CControlUDP.h"
#include "net/CModelKeySet.h"
#include "net/SSharedCameraState.h"

#include "geo/CManagedCamera.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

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

    // Waits until the receiver's socket has read at least one batch (it reads on readyRead).
    bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 5000)
    {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < timeoutMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            receiver.socket()->waitForReadyRead(20);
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
    const quint16 port = receiver.socket()->localPort();
    ASSERT_NE(port, 0);

    QUdpSocket host;
    ASSERT_TRUE(host.bind(QHostAddress(QHostAddress::LocalHost), 0));

    // A time split over two datagrams, the second followed by an atmosphere and the pose query.
    const QByteArray timeCommand = Block().i32(1002).raw(SVisualTime()).data();
    const QByteArray rest = Block().i32(1003).raw(SVisualAtmosphere()).data();
    host.writeDatagram(timeCommand.left(7), QHostAddress::LocalHost, port);
    host.writeDatagram(timeCommand.mid(7) + rest + Block().i32(1103).u16(host.localPort()).u32(localhost()).data(),
                       QHostAddress::LocalHost, port);
    // Both datagrams are sent before the receiver's event loop runs, so they are read at one readyRead.
    ASSERT_TRUE(pumpUntil([&] { return forwarded.count() > 0; }));
    EXPECT_EQ(forwarded.at(0).at(0).toByteArray(), timeCommand + rest);

    ASSERT_TRUE(host.hasPendingDatagrams() || host.waitForReadyRead(5000));
    const QNetworkDatagram answer = host.receiveDatagram();
    EXPECT_EQ(answer.senderPort(), port); // from the command port
    ASSERT_EQ(answer.data().size(), 48);
    EXPECT_EQ(answer.data().left(4).toHex(), QByteArray("0000044f"));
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
