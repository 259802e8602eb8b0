// The 3D command stream decoder of the visual controller against a recording stand-in for the scene (signal
// spies), with answers over real UDP on 127.0.0.1.

#include "CommandBlock.h"

#include "net/CCommandRecorder.h"
#include "net/CControlUDP.h"
#include "net/CVisualController.h"
#include "net/SSharedCameraState.h"
#include "net/VisualClock.h"

#include "geo/CEarthMeteo.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QReadLocker>
#include <QSignalSpy>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

QtMessageHandler g_previousHandler = nullptr;
QStringList g_messages;

void captureMessages(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    g_messages << text;
    g_previousHandler(type, context, text);
}

struct Object
{
    SVisualObjectHead head;
    SVisualObjectState state;
};

Object object(quint64 id, quint16 type, quint16 subtype, double lat, double lon, float alt)
{
    Object o;
    o.head.objectId = id;
    o.head.modelType = type;
    o.head.modelSubtype = subtype;
    o.state.latitude = lat;
    o.state.longitude = lon;
    o.state.altitude = alt;
    return o;
}

class VisualController : public ::testing::Test
{
protected:
    void SetUp() override
    {
        controller.reset(new CVisualController(QSize(1600, 900), &state, QStringLiteral("."), false));
    }
    void setReady()
    {
        QMetaObject::invokeMethod(controller.get(), "onReadyChanged", Qt::DirectConnection, Q_ARG(bool, true));
    }
    // Every typed signal of the controller that reaches the scene, counted together.
    int sceneSignals(QObject* c, std::vector<std::unique_ptr<QSignalSpy>>& spies)
    {
        const QMetaObject* mo = c->metaObject();
        for (int i = mo->methodOffset(); i < mo->methodCount(); ++i)
            if (mo->method(i).methodType() == QMetaMethod::Signal)
                spies.emplace_back(new QSignalSpy(c, mo->method(i)));
        return int(spies.size());
    }

    SSharedCameraState state;
    std::unique_ptr<CVisualController> controller;
};

} // namespace

TEST_F(VisualController, BlockEndsAtUnknownCodeAndAtACommandCutShort)
{
    QSignalSpy time(controller.get(), &CVisualController::timeChanged);
    QSignalSpy atmosphere(controller.get(), &CVisualController::atmosphereChanged);
    QSignalSpy wind(controller.get(), &CVisualController::windChanged);

    SVisualTime t;
    t.year = 2024;
    controller->processCommands(Block().i32(1002).raw(t).i32(4711).i32(1003).raw(SVisualAtmosphere()).data());
    ASSERT_EQ(time.count(), 1);
    EXPECT_EQ(time.at(0).at(0).value<SVisualTime>().year, 2024);
    EXPECT_EQ(atmosphere.count(), 0);

    // A time cut short after 6 bytes is not applied with zeros: nothing is emitted.
    controller->processCommands(Block().i32(1002).bytes(QByteArray(6, 1)).data());
    EXPECT_EQ(time.count(), 1);

    // A count beyond the block ends it; nothing of the command is applied, nothing after it is read.
    controller->processCommands(
        Block().i32(1009).i32(1000).raw(SVisualWind()).i32(1003).raw(SVisualAtmosphere()).data());
    EXPECT_EQ(wind.count(), 0);
    EXPECT_EQ(atmosphere.count(), 0);

    // Negative and zero counts give an empty list and decoding goes on.
    controller->processCommands(Block().i32(1009).i32(-3).i32(1009).i32(0).data());
    ASSERT_EQ(wind.count(), 2);
    EXPECT_TRUE(wind.at(0).at(0).value<QList<SVisualWind>>().isEmpty());

    QSignalSpy global(controller.get(), &CVisualController::globalVisualSettingsChanged);
    controller->processCommands(Block().i32(2002).u16(1).raw(GlobalVisualSettings()).data());
    ASSERT_EQ(global.count(), 1);
    EXPECT_EQ(global.at(0).at(0).value<GlobalVisualSettings>().tonemappingAlgorithm, 6);
}

TEST_F(VisualController, SettingsOfAnotherVersionAreSkippedNotReadAsCommands)
{
    QSignalSpy global(controller.get(), &CVisualController::globalVisualSettingsChanged);
    QSignalSpy time(controller.get(), &CVisualController::timeChanged);
    // A tone-mapping value of 0 would read as the quit command.
    GlobalVisualSettings settings;
    settings.tonemappingAlgorithm = 0;
    g_messages.clear();
    g_previousHandler = qInstallMessageHandler(captureMessages);
    for (int i = 0; i < 2; ++i)
        controller->processCommands(Block().i32(2002).u16(2).raw(settings).i32(1002).raw(SVisualTime()).data());
    qInstallMessageHandler(g_previousHandler);
    EXPECT_EQ(global.count(), 0);
    EXPECT_EQ(time.count(), 2); // the command after the record is read where it starts
    EXPECT_EQ(g_messages.filter(QStringLiteral("version")).size(), 1); // logged once
    QTimer::singleShot(200, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), 99); // no quit was asked for
}

TEST_F(VisualController, QuitCommandEndsTheEventLoopAndEmitsNothing)
{
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    sceneSignals(controller.get(), spies);
    QTimer::singleShot(0, [this] { controller->processCommands(Block().i32(0).data()); });
    QTimer::singleShot(5000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    for (const auto& s : spies)
        EXPECT_EQ(s->count(), 0) << s->signal().constData();
}

TEST_F(VisualController, ObjectUpdatesExpiryAndMagneticHeading)
{
    CEarthMeteo meteo;
    const double declination = meteo.magneticDeclination(55.0, 37.0, 0.0, 2018, 1, 1);

    Object a = object(7, 10, 1, 55.0, 37.0, 100.0f);
    a.state.heading = 10.0f;
    a.state.flags = SVisualObjectState::MagneticHeading;
    Object b = object(8, 10, 1, 56.0, 38.0, 50.0f);
    b.head.lifetimeMs = 1500;
    const double before = visualClockSeconds();
    controller->processCommands(Block().i32(1019).i32(2).raw(a.head).raw(a.state).raw(b.head).raw(b.state).data());
    const double after = visualClockSeconds();

    ASSERT_EQ(state.objects.size(), 2);
    const SVisualObjectEntry& ea = state.objects.value(7);
    EXPECT_NEAR(ea.state.heading, 10.0 + declination, 1e-4);
    EXPECT_NE(declination, 0.0);
    EXPECT_EQ(ea.expiryTime, std::numeric_limits<double>::infinity());
    EXPECT_EQ(ea.modelType, 10);
    const SVisualObjectEntry& eb = state.objects.value(8);
    EXPECT_GE(eb.expiryTime, before + 1.5 - 1e-6);
    EXPECT_LE(eb.expiryTime, after + 1.5 + 1e-6);
    EXPECT_EQ(eb.state.heading, 0.0f);

    // A camera pose with an object cut short applies nothing of it.
    controller->processCommands(Block().i32(1000).raw(SVisualCameraPose()).i32(2).raw(a.head).raw(a.state).data());
    EXPECT_EQ(state.objects.size(), 2);
}

TEST_F(VisualController, ModelRulesAndPlacedObjects)
{
    QSignalSpy requests(controller.get(), &CVisualController::execRequestVector);
    const Object o = object(5, 300, 2, 55.0, 37.0, 10.0f);
    SVisualPlacedObject placed;
    placed.latitude = 54.0;
    placed.longitude = 36.0;
    placed.value = 120.0f;
    placed.modelType = 300;
    placed.modelSubtype = 2;

    // Before the scene was ever ready: no model rule, placed objects are ignored.
    controller->processCommands(Block().i32(1012).raw(placed).i32(1019).i32(1).raw(o.head).raw(o.state).data());
    EXPECT_EQ(requests.count(), 0);
    EXPECT_EQ(state.objects.size(), 1);

    setReady();
    // Not delivered: a placed object asks for its model (uint16 type, int32 subtype) and is not placed; object
    // updates are placed, and do not ask again while the request is outstanding.
    controller->processCommands(Block().i32(1012).raw(placed).data());
    ASSERT_EQ(requests.count(), 1);
    EXPECT_EQ(requests.at(0).at(0).value<uchar>(), 66);
    EXPECT_EQ(requests.at(0).at(1).toByteArray().toHex(), QByteArray("012c00000002"));
    EXPECT_EQ(state.objects.size(), 1);
    for (int i = 0; i < 50; ++i)
        controller->processCommands(Block().i32(1019).i32(1).raw(o.head).raw(o.state).data());
    EXPECT_EQ(requests.count(), 1);
    EXPECT_EQ(state.objects.value(5).modelType, 300);
    // A failed request goes out again, still once.
    QMetaObject::invokeMethod(controller.get(), "onFailVector", Qt::DirectConnection, Q_ARG(uchar, 66),
                              Q_ARG(QByteArray, requests.at(0).at(1).toByteArray()));
    EXPECT_EQ(requests.count(), 2);

    // The source answers without the model: later updates of it are skipped.
    controller->outstandingModels().remove(SModelKey{300, 2});
    Object other = object(6, 300, 2, 1.0, 2.0, 3.0f);
    controller->processCommands(Block().i32(1019).i32(1).raw(other.head).raw(other.state).data());
    EXPECT_FALSE(state.objects.contains(6));
    EXPECT_EQ(requests.count(), 2);

    // Delivered: 1012 places it for 60 s under the clock in microseconds; 1013 on the terrain for its lifetime.
    controller->deliveredModels().insert(SModelKey{301, 2});
    placed.modelType = 301;
    const double before = visualClockSeconds();
    SVisualPlacedObject onTerrain = placed;
    onTerrain.value = 5.0f;
    // Both in one block: placed within the same microsecond, neither replaces the other.
    controller->processCommands(Block().i32(1012).raw(placed).i32(1013).raw(onTerrain).data());
    const double after = visualClockSeconds();
    int found = 0;
    for (auto it = state.objects.cbegin(); it != state.objects.cend(); ++it) {
        if (it.value().modelType != 301)
            continue;
        ++found;
        const double id = double(it.key()) / 1e6;
        EXPECT_GE(id, before - 1e-3);
        EXPECT_LE(id, after + 1e-3); // the clock in microseconds
        const SVisualObjectEntry& e = it.value();
        if (e.state.flags & SVisualObjectState::TerrainRelative) {
            EXPECT_EQ(e.state.altitude, 0.0f);
            EXPECT_NEAR(e.expiryTime - id, 5.0, 1e-3);
        } else {
            EXPECT_EQ(e.state.altitude, 120.0f);
            EXPECT_NEAR(e.expiryTime - id, 60.0, 1e-3);
        }
    }
    EXPECT_EQ(found, 2);
}

TEST_F(VisualController, FiguresLabelsAndModes)
{
    QSignalSpy areas(controller.get(), &CVisualController::symbolAreaChanged);
    QSignalSpy lines(controller.get(), &CVisualController::symbolLineChanged);
    QSignalSpy labels(controller.get(), &CVisualController::eventLabelChanged);
    QSignalSpy modes(controller.get(), &CVisualController::visualModeChanged);

    auto figure = [](Block& b, std::initializer_list<std::pair<double, double>> lonLat, quint32 colour) {
        b.i32(int(lonLat.size()));
        for (const auto& p : lonLat) {
            SVisualPoint v;
            v.longitude = p.first;
            v.latitude = p.second;
            b.raw(v);
        }
        b.u32(colour).str(QStringLiteral("zone"));
    };
    Block b;
    b.i32(1024).i32(2);
    figure(b, {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, 0x80FF0000u);
    figure(b, {{0, 0}, {2, 2}, {2, 0}, {0, 2}}, 0xFF00FF00u); // bow-tie
    b.i32(1023).i32(1);
    figure(b, {{0, 0}, {1, 1}}, 0xFF0000FFu);
    controller->processCommands(b.data());
    ASSERT_EQ(areas.count(), 1);
    const auto figures = areas.at(0).at(0).value<QList<SSymbolFigure>>();
    ASSERT_EQ(figures.size(), 2);
    EXPECT_EQ(figures[0].triangles.size(), 4);
    EXPECT_EQ(figures[0].colour, 0x80FF0000u);
    EXPECT_EQ(figures[0].text, QStringLiteral("zone"));
    for (const SSymbolFigure& f : figures)
        for (const SSymbolTriangle& t : f.triangles)
            for (int i : {t.a, t.b, t.c}) {
                EXPECT_GE(i, 0);
                EXPECT_LT(i, f.points.size());
            }
    ASSERT_EQ(lines.count(), 1);
    EXPECT_TRUE(lines.at(0).at(0).value<QList<SSymbolFigure>>()[0].triangles.isEmpty());

    controller->processCommands(
        Block().i32(1022).raw(SVisualPoint()).u32(0x000000FFu).strings({QStringLiteral("a")}).data());
    ASSERT_EQ(labels.count(), 1);
    const QColor c = labels.at(0).at(2).value<QColor>();
    EXPECT_EQ(c.alpha(), 0);
    EXPECT_EQ(c.blue(), 255);

    // Attach to object 1, then to an absent object: the first is unlinked, the mode still changes.
    const Object o = object(1, 10, 1, 55.0, 37.0, 100.0f);
    controller->processCommands(Block().i32(1019).i32(1).raw(o.head).raw(o.state).data());
    SVisualMode attach;
    attach.flags = 2u << 3;
    attach.objectId = 1;
    controller->processCommands(Block().i32(1021).raw(attach).data());
    EXPECT_TRUE(state.objects.value(1).linked);
    attach.objectId = 999;
    controller->processCommands(Block().i32(1021).raw(attach).data());
    EXPECT_FALSE(state.objects.value(1).linked);
    EXPECT_EQ(modes.count(), 2);
    EXPECT_EQ(controller->visualMode().objectId, 999u);
}

TEST_F(VisualController, QueriesAreAnsweredByUdp)
{
    QUdpSocket host;
    ASSERT_TRUE(host.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const quint16 port = host.localPort();
    const quint32 localhost = QHostAddress(QHostAddress::LocalHost).toIPv4Address();

    auto receive = [&host](int timeoutMs) -> QByteArray {
        if (!host.hasPendingDatagrams() && !host.waitForReadyRead(timeoutMs))
            return QByteArray();
        return host.receiveDatagram().data();
    };

    // Map-server mode: the readiness query is answered with one byte.
    controller->processCommands(Block().i32(1100).u16(port).u32(localhost).data());
    EXPECT_EQ(receive(3000).toHex(), QByteArray("0000044c00"));
    setReady();
    controller->processCommands(Block().i32(1100).u16(port).u32(localhost).data());
    EXPECT_EQ(receive(3000).toHex(), QByteArray("0000044c01"));

    // Statistics answers go out only after a statistics query.
    SGPUStatisticsAnswer stats;
    stats.value = 0x01020304;
    QMetaObject::invokeMethod(controller.get(), "onGPUStatisticsRequestAnswered", Qt::DirectConnection,
                              Q_ARG(SGPUStatisticsAnswer, stats));
    EXPECT_TRUE(receive(200).isEmpty());
    controller->processCommands(Block().i32(2001).u16(port).u32(localhost).data());
    QMetaObject::invokeMethod(controller.get(), "onGPUStatisticsRequestAnswered", Qt::DirectConnection,
                              Q_ARG(SGPUStatisticsAnswer, stats));
    EXPECT_EQ(receive(3000).toHex(), QByteArray("000007d1") + QByteArray(32, '0') + QByteArray("04030201"));

    // Damaged objects: code 1015 and the little-endian id.
    QMetaObject::invokeMethod(controller.get(), "onObjectDamaged", Qt::DirectConnection, Q_ARG(qulonglong, 0x0102ull));
    EXPECT_EQ(receive(3000).toHex(), QByteArray("000003f70201000000000000"));

    // Terrain answers: code 1102, then the 26-byte record (id, latitude, longitude, height, surface flag, 1).
    SVisualTerrainAnswer terrain;
    terrain.requestId = 5;
    terrain.latitude = 0.5;
    terrain.longitude = -1.0;
    terrain.height = 123.5f;
    terrain.surfaceFlag = 1;
    terrain.valid = 1;
    QMetaObject::invokeMethod(controller.get(), "onTerrainRequestAnswered", Qt::DirectConnection,
                              Q_ARG(SVisualTerrainAnswer, terrain));
    EXPECT_EQ(receive(3000).toHex(), QByteArray("0000044e"
                                                "05000000"
                                                "000000000000e03f"
                                                "000000000000f0bf"
                                                "0000f742"
                                                "01"
                                                "01"));

    // Controller mode with a channel that does not answer: the address is stored, nothing is sent, but the
    // statistics query still reaches the scene.
    CVisualController other(QSize(320, 256), &state, QStringLiteral("."), false);
    other.setControllerMode(true);
    QSignalSpy statsRequested(&other, &CVisualController::glStatisticsRequested);
    other.processCommands(Block().i32(1100).u16(port).u32(localhost).i32(2001).u16(port).u32(localhost).data());
    EXPECT_EQ(other.answerPort(), port);
    EXPECT_TRUE(receive(200).isEmpty());
    EXPECT_EQ(statsRequested.count(), 1);
}

TEST_F(VisualController, CameraSetUpFromTheWindow)
{
    // 1600 x 900: the managed camera's vertical half-angle is atan(tan 37.5 / 1.778).
    const CManagedCamera& camera = controller->managedCamera();
    float left = camera.frustumLeft(), top = camera.frustumTop(), bottom = camera.frustumBottom();
    EXPECT_NEAR(top, 23.35, 0.01);
    EXPECT_NEAR(bottom, -23.35, 0.01);
    EXPECT_FLOAT_EQ(left, -37.5f);

    // With a UDP command port and interactive input, a resize spreads 60 degrees over the longer side.
    controller->setUdpCommandPort(7031);
    controller->setInteractive(true);
    QMetaObject::invokeMethod(controller.get(), "onWindowResized", Qt::DirectConnection, Q_ARG(int, 1000),
                              Q_ARG(int, 500));
    EXPECT_FLOAT_EQ(camera.frustumLeft(), -30.0f);
    EXPECT_FLOAT_EQ(camera.frustumRight(), 30.0f);
    EXPECT_FLOAT_EQ(camera.frustumTop(), 15.0f);
    EXPECT_FLOAT_EQ(camera.frustumBottom(), -15.0f);

    // A middle-button drag of 2 pixels down adds two minutes.
    QSignalSpy addTime(controller.get(), &CVisualController::addTime);
    QMetaObject::invokeMethod(controller.get(), "onChangeMousePress", Qt::DirectConnection, Q_ARG(uint, 4u),
                              Q_ARG(QPoint, QPoint(10, 10)));
    QMetaObject::invokeMethod(controller.get(), "onChangeMouseMove", Qt::DirectConnection, Q_ARG(uint, 4u),
                              Q_ARG(QPoint, QPoint(10, 12)));
    ASSERT_EQ(addTime.count(), 1);
    EXPECT_EQ(addTime.at(0).at(0).toLongLong(), 120);

    // A failed worker request goes out again unchanged.
    QSignalSpy relief(controller.get(), &CVisualController::execRequestRelief);
    QMetaObject::invokeMethod(controller.get(), "onFailRelief", Qt::DirectConnection, Q_ARG(uchar, 6),
                              Q_ARG(QByteArray, QByteArray("body")));
    ASSERT_EQ(relief.count(), 1);
    EXPECT_EQ(relief.at(0).at(1).toByteArray(), QByteArray("body"));
}

TEST_F(VisualController, FreeModeRightDragChangesNothing)
{
    controller->setInteractive(true);
    SVisualMode free;
    free.flags = 1u << 3;
    controller->processCommands(Block().i32(1021).raw(free).data());

    auto mouse = [this](const char* slot, uint buttons, QPoint pos) {
        QMetaObject::invokeMethod(controller.get(), slot, Qt::DirectConnection, Q_ARG(uint, buttons),
                                  Q_ARG(QPoint, pos));
    };
    mouse("onChangeMousePress", 1u, QPoint(100, 100));
    const CLookAtCamera before = controller->lookAtCamera();
    double latitude = 0;
    {
        QReadLocker lock(&state.lock);
        latitude = state.camera.latitude();
    }
    mouse("onChangeMouseMove", 2u, QPoint(150, 160)); // right drag: nothing, not even the drag origin
    EXPECT_EQ(controller->lookAtCamera().eye().x, before.eye().x);
    EXPECT_EQ(controller->lookAtCamera().eye().z, before.eye().z);

    // The left drag that follows measures from the press at (100, 100).
    mouse("onChangeMouseMove", 1u, QPoint(160, 100));
    CLookAtCamera expected = before;
    expected.orbit(60, 0);
    expected.update();
    EXPECT_NEAR(controller->lookAtCamera().eye().x, expected.eye().x, 1e-12);
    EXPECT_NEAR(controller->lookAtCamera().eye().y, expected.eye().y, 1e-12);
    EXPECT_NEAR(controller->lookAtCamera().eye().z, expected.eye().z, 1e-12);
    QReadLocker lock(&state.lock);
    EXPECT_NE(state.camera.latitude(), latitude); // the orbit reached the shared camera
}

TEST_F(VisualController, SignalsAndSlotsKeepTheirIndices)
{
    // Peers connect by index: signals 0-36, slots 37-68 of the class itself.
    const QMetaObject* mo = &CVisualController::staticMetaObject;
    EXPECT_STREQ(mo->className(), "CVisualController");
    EXPECT_EQ(mo->methodCount() - mo->methodOffset(), 69);
    struct Case
    {
        const char* signature;
        int index;
    };
    const Case cases[] = {
        {"bindPort(ushort)", 0},
        {"execRequestVector(uchar,QByteArray)", 3},
        {"warpChanged(SWarpChannel)", 5},
        {"objectModeChanged(qulonglong,SVisualObjectTrackSettings)", 15},
        {"eventLabelChanged(SVisualPoint,QStringList,QColor)", 19},
        {"objectXmlChanged(ushort,QString)", 26},
        {"tilesUpdated(TileAnswer)", 30},
        {"select(QPoint)", 36},
        {"onStartWork()", 37},
        {"onTimerTickRecord()", 44},
        {"onFailVector(uchar,QByteArray)", 50},
        {"onWindowResized(int,int)", 58},
        {"onTileDataRequested(TileRequestData)", 59},
        {"onHdrChanged(float)", 66},
        {"onLinkedObjectHeightChanged(qulonglong)", 68},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mo->indexOfMethod(c.signature) - mo->methodOffset(), c.index) << c.signature;

    const QMetaObject* udp = &CControlUDP::staticMetaObject;
    EXPECT_STREQ(udp->className(), "CControlUDP");
    EXPECT_EQ(udp->indexOfMethod("extraProcess(QByteArray)") - udp->methodOffset(), 0);
    EXPECT_EQ(udp->indexOfMethod("onBindPort(ushort)") - udp->methodOffset(), 1);
    EXPECT_EQ(udp->indexOfMethod("onIncomingData()") - udp->methodOffset(), 2);
}

TEST_F(VisualController, MapServerWorkersStartAndGetTheKeepAlive)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress(QHostAddress::LocalHost), 0));
    const quint16 port = closed.serverPort();
    closed.close(); // nothing listens: the workers' requests fail and are paced

    QSignalSpy relief(controller.get(), &CVisualController::execRequestRelief);
    QSignalSpy raster(controller.get(), &CVisualController::execRequestRaster);
    QSignalSpy vector(controller.get(), &CVisualController::execRequestVector);
    QSignalSpy bind(controller.get(), &CVisualController::bindPort);
    controller->setReliefServer(QStringLiteral("127.0.0.1"), port);
    controller->setRasterServer(QStringLiteral("127.0.0.1"), port);
    controller->setVectorServer(QStringLiteral("127.0.0.1"), port);
    controller->setUdpCommandPort(0);
    controller->setKeepAliveInterval(50);
    QMetaObject::invokeMethod(controller.get(), "onStartWork", Qt::DirectConnection);
    EXPECT_EQ(bind.count(), 0); // no UDP command port
    for (QSignalSpy* s : {&relief, &raster, &vector}) {
        ASSERT_GE(s->count(), 1);
        EXPECT_EQ(s->at(0).at(0).value<uchar>(), 0); // the start request
    }
    auto has101 = [](const QSignalSpy& s) {
        for (const auto& args : s)
            if (args.at(0).value<uchar>() == 101)
                return true;
        return false;
    };
    QElapsedTimer t;
    t.start();
    while (!(has101(relief) && has101(raster) && has101(vector)) && t.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(has101(relief) && has101(raster) && has101(vector));
    controller.reset(); // stops the workers (mode 1) and their threads
}

TEST_F(VisualController, DestructionDoesNotWaitForSilentServers)
{
    // The servers take the connections and never answer: every worker waits for an answer header.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress(QHostAddress::LocalHost), 0));
    for (auto setServer : {&CVisualController::setReliefServer, &CVisualController::setRasterServer,
                           &CVisualController::setVectorServer})
        (controller.get()->*setServer)(QStringLiteral("127.0.0.1"), silent.serverPort());
    QMetaObject::invokeMethod(controller.get(), "onStartWork", Qt::DirectConnection);
    QElapsedTimer t;
    t.start();
    while (!silent.hasPendingConnections() && t.elapsed() < 5000)
        silent.waitForNewConnection(50);
    QThread::msleep(300); // the start requests are out, the workers wait for their answers

    t.restart();
    controller.reset();
    EXPECT_LT(t.elapsed(), 3000);
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    registerVisualTypes();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
