// The 3D command stream decoder of the visual controller against a recording stand-in for the scene (signal
// spies), with answers over real UDP on 127.0.0.1.

#include "CommandBlock.h"
#include "MapServerTestPeer.h"

#include "net/CCommandRecorder.h"
#include "net/CControlUDP.h"
#include "net/CVisualController.h"
#include "net/SSharedCameraState.h"
#include "net/VisualClock.h"

#include "geo/CEarthMeteo.h"
#include "geo/Matrix4x4D.h"
#include "geo/Vector3D.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QReadLocker>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <QVector3D>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <tuple>

namespace
{

// Feeds the controller blocks of command bytes and observes what comes out: signals caught by
// spies, the camera and object table in the shared state, and datagrams received on local sockets.
// Most tests run on one thread and call the controller's slots directly, so an effect can be
// checked on the next line. The layout tests write payloads field by field and pair good commands
// with ones cut short. Later tests start the server workers and the UDP receiver on their own
// threads and therefore poll with time limits. The main function at the end sets up the
// application object and the types that the signals carry.
QtMessageHandler g_previousHandler = nullptr;
QStringList g_messages;

// Qt takes a plain function as its message handler, so what it collects has to be in globals. Each
// text is also passed on to the handler that was installed before, which keeps it in the test's
// output.
void captureMessages(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    g_messages << text;
    g_previousHandler(type, context, text);
}

// Head and state are separate records that follow each other directly in the block; a test writes
// both with two raw calls.
struct Object
{
    SVisualObjectHead head;
    SVisualObjectState state;
};

// Heading, flags and lifetime keep their defaults. An object built here therefore has no expiry
// unless a test sets a lifetime on its head.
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

constexpr double kDeg = M_PI / 180.0;
// The world frame measures in Earth radii, so metres are divided by this: a height of 1000 m gives
// a distance of about 1.000157 from the centre.
constexpr double kEarthRadiusM = 6371000.0;

// A geodetic point in the 3D world frame (Earth radii; +Y to the north pole, latitude 0 / longitude 0 on +Z).
Vector3D worldPoint(double latDeg, double lonDeg, double altM)
{
    const double r = 1.0 + altM / kEarthRadiusM;
    // Latitude 0, longitude 90 gives (r, 0, 0), and latitude 90 gives (0, r, 0) whatever the
    // longitude. The look-at and attachment tests use this as a reference worked out apart from
    // the camera classes.
    return Vector3D(r * std::cos(latDeg * kDeg) * std::sin(lonDeg * kDeg), r * std::sin(latDeg * kDeg),
                    r * std::cos(latDeg * kDeg) * std::cos(lonDeg * kDeg));
}

// One object update (head, then state) written field by field from its layout.
ByteBuilder& objectUpdate(ByteBuilder& b, quint64 id, double lat, double lon, float alt)
{
    // The head is 20 bytes and the state 48. Type 10, subtype 1 is the same for all objects
    // written here, so only id, position and altitude tell them apart.
    b.le32(0).le16(10).le16(1).le64(id).le32(0);                    // head: reserved, type, subtype, id, lifetime 0
    b.leF64(lat).leF64(lon).leF32(alt).leF32(0.0f).le32(0).le32(0); // latitude, longitude, altitude, heading, carried
    return b.le32(0).le32(0).le32(0).leF32(0.0f);                   // flags, carried, reference altitude
}

// A camera pose (44 bytes) written field by field from its layout.
ByteBuilder& cameraPose(ByteBuilder& b, double lat, double lon, float alt, float heading, float pitch, float roll,
                        float motion1, float motion2, float motion3)
{
    return b.leF64(lat)
        .leF64(lon)
        .leF32(alt)
        .leF32(heading)
        .leF32(pitch)
        .leF32(roll)
        .leF32(motion1)
        .leF32(motion2)
        .leF32(motion3);
}

// With a tolerance of 0 this demands equal elements, which the tests use to show that a refused
// command left a view matrix untouched.
bool nearlyEqual(const Matrix4x4D& a, const Matrix4x4D& b, double tolerance)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (std::abs(a(r, c) - b(r, c)) > tolerance)
                return false;
    return true;
}

// Tolerances are in Earth radii: 1e-9 is about 6 mm on the ground and 1e-12 a few micrometres.
void expectNear(const Vector3D& a, const Vector3D& b, double tolerance, const char* what)
{
    EXPECT_NEAR(a.x, b.x, tolerance) << what;
    EXPECT_NEAR(a.y, b.y, tolerance) << what;
    EXPECT_NEAR(a.z, b.z, tolerance) << what;
}

// Gives each test a fresh shared state and a controller bound to it. The controller is neither
// ready nor started at this point; tests that need either take that step themselves, because
// several check what happens before it.
class VisualController : public ::testing::Test
{
protected:
    void SetUp() override
    {
        controller.reset(new CVisualController(QSize(1600, 900), &state, QStringLiteral("."), false));
    }
    void setReady()
    {
        // The slot is invoked by name through the meta-object. The direct connection makes it run
        // before the call returns, so the requests it causes can be counted at once.
        QMetaObject::invokeMethod(controller.get(), "onReadyChanged", Qt::DirectConnection, Q_ARG(bool, true));
    }
    // Every typed signal of the controller that reaches the scene, counted together.
    int sceneSignals(QObject* c, std::vector<std::unique_ptr<QSignalSpy>>& spies)
    {
        // Starting at methodOffset leaves out the signals inherited from QObject. The spies are
        // handed to the caller, since each one records only while it exists.
        const QMetaObject* mo = c->metaObject();
        for (int i = mo->methodOffset(); i < mo->methodCount(); ++i)
            if (mo->method(i).methodType() == QMetaMethod::Signal)
                spies.emplace_back(new QSignalSpy(c, mo->method(i)));
        return int(spies.size());
    }

    // Members are destroyed in reverse order, so the controller, which was given a pointer to this
    // state, goes first. Keep the two in this order.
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
    // The time before the unknown code 4711 is applied and the atmosphere after it is not: a
    // decoder that does not know a command cannot tell where the next one starts.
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
    // Two signals from one block also prove that the decoder went on after the count of -3. Had it
    // stopped there, the second command would not have been seen.
    ASSERT_EQ(wind.count(), 2);
    EXPECT_TRUE(wind.at(0).at(0).value<QList<SVisualWind>>().isEmpty());

    QSignalSpy global(controller.get(), &CVisualController::globalVisualSettingsChanged);
    // The settings record is preceded by a 16-bit version, and 1 is the one accepted here. The 6
    // checked below is the default value of a newly made record.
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
    // The record announces version 2 and is followed by a time command. It must be passed over by
    // its full length, so that the time is decoded in both rounds while the message appears in the
    // first one only.
    for (int i = 0; i < 2; ++i)
        controller->processCommands(Block().i32(2002).u16(2).raw(settings).i32(1002).raw(SVisualTime()).data());
    // The old handler goes back before the checks, so that what they and later tests print is not
    // collected any more.
    qInstallMessageHandler(g_previousHandler);
    EXPECT_EQ(global.count(), 0);
    EXPECT_EQ(time.count(), 2); // the command after the record is read where it starts
    EXPECT_EQ(g_messages.filter(QStringLiteral("version")).size(), 1); // logged once
    // The timer ends the event loop with 99. A quit command would end it with 0, as the next test
    // shows, so the exit code tells which of the two it was.
    QTimer::singleShot(200, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), 99); // no quit was asked for
}

TEST_F(VisualController, QuitCommandEndsTheEventLoopAndEmitsNothing)
{
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    // A spy on each signal the class declares, so that a signal added later is covered without a
    // change here.
    sceneSignals(controller.get(), spies);
    // The command is started from a timer because it has to arrive while the event loop is
    // running.
    QTimer::singleShot(0, [this] { controller->processCommands(Block().i32(0).data()); });
    // If the command did not end the loop, this timer would, with 99 in place of 0, and the test
    // would fail instead of hanging.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    for (const auto& s : spies)
        EXPECT_EQ(s->count(), 0) << s->signal().constData();
}

TEST_F(VisualController, ObjectUpdatesExpiryAndMagneticHeading)
{
    CEarthMeteo meteo;
    // The expected correction comes from the same model, taken at the object's position, at height
    // 0 and for 1 January 2018. The controller has to use the same date for the headings to agree.
    const double declination = meteo.magneticDeclination(55.0, 37.0, 0.0, 2018, 1, 1);

    Object a = object(7, 10, 1, 55.0, 37.0, 100.0f);
    a.state.heading = 10.0f;
    a.state.flags = SVisualObjectState::MagneticHeading;
    Object b = object(8, 10, 1, 56.0, 38.0, 50.0f);
    b.head.lifetimeMs = 1500;
    // The decoder reads the clock itself, at some moment between these two readings. The expiry of
    // the object with 1500 ms must then lie between before + 1.5 and after + 1.5 seconds.
    const double before = visualClockSeconds();
    controller->processCommands(Block().i32(1019).i32(2).raw(a.head).raw(a.state).raw(b.head).raw(b.state).data());
    const double after = visualClockSeconds();

    ASSERT_EQ(state.objects.size(), 2);
    const SVisualObjectEntry& ea = state.objects.value(7);
    EXPECT_NEAR(ea.state.heading, 10.0 + declination, 1e-4);
    // With a declination of 0 the heading check above would pass without any correction, so the
    // place has to be one where it differs from 0.
    EXPECT_NE(declination, 0.0);
    // The first object has no lifetime set, and that means it does not expire; its entry holds
    // infinity, not the current time.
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

// Follows one model through its states: before the scene is ready, requested, failed, answered
// without the model, delivered and taken back. An object update and a placed object react
// differently in some of them, so both commands are used.
TEST_F(VisualController, ModelRulesAndPlacedObjects)
{
    QSignalSpy requests(controller.get(), &CVisualController::execRequestVector);
    const Object o = object(5, 300, 2, 55.0, 37.0, 10.0f);
    SVisualPlacedObject placed;
    placed.latitude = 54.0;
    placed.longitude = 36.0;
    // The meaning of this number depends on the command: 1012 takes it as the altitude in metres,
    // 1013 as the lifetime in seconds.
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
    // Type 300 is 012c in two bytes and subtype 2 is 00000002 in four, both big-endian.
    EXPECT_EQ(requests.at(0).at(1).toByteArray().toHex(), QByteArray("012c00000002"));
    EXPECT_EQ(state.objects.size(), 1);
    // Fifty updates of an object whose model is outstanding must not add a request. Otherwise a
    // host that repeats its objects would repeat the request as often.
    for (int i = 0; i < 50; ++i)
        controller->processCommands(Block().i32(1019).i32(1).raw(o.head).raw(o.state).data());
    EXPECT_EQ(requests.count(), 1);
    // The object is in the table although its model has not arrived; an outstanding request is
    // enough for an update to be taken.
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
    // Delivered after all, the model's objects are placed; taken back, they are skipped again (the decoder does not
    // keep what it found once the delivered models change).
    controller->deliveredModels().insert(SModelKey{300, 2});
    // The same update gives three results in this part, skipped, placed and skipped again, and
    // only the delivered set differs. A decoder that remembered its first finding would fail one
    // of them.
    controller->processCommands(Block().i32(1019).i32(1).raw(other.head).raw(other.state).data());
    EXPECT_TRUE(state.objects.contains(6));
    controller->deliveredModels().remove(SModelKey{300, 2});
    state.objects.remove(6);
    controller->processCommands(Block().i32(1019).i32(1).raw(other.head).raw(other.state).data());
    EXPECT_FALSE(state.objects.contains(6));
    EXPECT_EQ(requests.count(), 2);

    // Delivered: 1012 places it for 60 s under the clock in microseconds; 1013 on the terrain for its lifetime.
    controller->deliveredModels().insert(SModelKey{301, 2});
    // A model of its own lets the loop below pick out exactly the two objects placed here from all
    // others in the table.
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
        // Placed objects bring no id, so the controller gives them one from its clock: a key of
        // 12500000 stands for 12.5 s. The key thus also tells when the object was placed, and the
        // lifetimes are measured from it.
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
    // Two entries show that the ids differ, even though both commands were decoded within one
    // block.
    EXPECT_EQ(found, 2);
}

// Objects the host sent while the scene was starting may never be sent again: when the scene is first ready their
// models are asked for, once per model (two objects share one), a delivered model not at all, and a later ready
// asks nothing more.
TEST_F(VisualController, ModelsOfObjectsTakenBeforeTheSceneWasReadyAreAskedForWhenItIs)
{
    QSignalSpy requests(controller.get(), &CVisualController::execRequestVector);
    // Four objects of three models: the first two share 300/2, the third has 7/513, and the fourth
    // has 8/0, which is marked as delivered. Two requests are to be expected.
    const Object a = object(1, 300, 2, 55.0, 37.0, 10.0f);
    const Object b = object(2, 300, 2, 55.1, 37.0, 10.0f);
    const Object c = object(3, 7, 513, 55.2, 37.0, 10.0f);
    const Object d = object(4, 8, 0, 55.3, 37.0, 10.0f);
    controller->deliveredModels().insert(SModelKey{8, 0});
    controller->processCommands(Block()
                                    .i32(1019)
                                    .i32(4)
                                    .raw(a.head)
                                    .raw(a.state)
                                    .raw(b.head)
                                    .raw(b.state)
                                    .raw(c.head)
                                    .raw(c.state)
                                    .raw(d.head)
                                    .raw(d.state)
                                    .data());
    EXPECT_EQ(requests.count(), 0);
    ASSERT_EQ(state.objects.size(), 4);

    setReady();
    QStringList bodies;
    for (const QList<QVariant>& r : qAsConst(requests)) {
        EXPECT_EQ(r.at(0).value<uchar>(), 66);
        bodies.append(QString::fromLatin1(r.at(1).toByteArray().toHex()));
    }
    // The order of the requests is not part of what is tested, so they are sorted before the
    // comparison. Subtype 513 is 0x0201, which gives 000700000201.
    bodies.sort();
    EXPECT_EQ(bodies, QStringList({"000700000201", "012c00000002"}));
    EXPECT_EQ(controller->outstandingModels().size(), 2);
    EXPECT_EQ(state.objects.size(), 4);

    // Readiness is lost and comes back. Both models are still outstanding at that point, so asking
    // again would be a repeat.
    QMetaObject::invokeMethod(controller.get(), "onReadyChanged", Qt::DirectConnection, Q_ARG(bool, false));
    setReady();
    EXPECT_EQ(requests.count(), 2);
}

TEST_F(VisualController, FiguresLabelsAndModes)
{
    QSignalSpy areas(controller.get(), &CVisualController::symbolAreaChanged);
    QSignalSpy lines(controller.get(), &CVisualController::symbolLineChanged);
    QSignalSpy labels(controller.get(), &CVisualController::eventLabelChanged);
    QSignalSpy modes(controller.get(), &CVisualController::visualModeChanged);

    // Writes one figure: the point count, the points, then colour and text. The pairs are given as
    // longitude and latitude, the usual x and y, and are assigned to the fields by name.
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
    // An L-shaped outline with an inner corner. Its six corners must give 6 - 2 = 4 triangles.
    figure(b, {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, 0x80FF0000u);
    // This outline crosses itself, so no triangle count is expected for it; what counts is that
    // its indices stay within its points.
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
    // A triangle refers to its corners by index into the points of the same figure. An index
    // outside that list would make whoever draws it read past the end.
    for (const SSymbolFigure& f : figures)
        for (const SSymbolTriangle& t : f.triangles)
            for (int i : {t.a, t.b, t.c}) {
                EXPECT_GE(i, 0);
                EXPECT_LT(i, f.points.size());
            }
    ASSERT_EQ(lines.count(), 1);
    // A line figure uses the same record as an area, with its triangles left empty.
    EXPECT_TRUE(lines.at(0).at(0).value<QList<SSymbolFigure>>()[0].triangles.isEmpty());

    controller->processCommands(
        Block().i32(1022).raw(SVisualPoint()).u32(0x000000FFu).strings({QStringLiteral("a")}).data());
    ASSERT_EQ(labels.count(), 1);
    // The colour is 0x000000FF, fully transparent blue. Its alpha of 0 must survive, which it
    // would not if the number went through QColor's plain constructor, since that ignores the
    // alpha.
    const QColor c = labels.at(0).at(2).value<QColor>();
    EXPECT_EQ(c.alpha(), 0);
    EXPECT_EQ(c.blue(), 255);

    // Attach to object 1, then to an absent object: the first is unlinked, the mode still changes.
    const Object o = object(1, 10, 1, 55.0, 37.0, 100.0f);
    controller->processCommands(Block().i32(1019).i32(1).raw(o.head).raw(o.state).data());
    SVisualMode attach;
    // The camera mode sits above the three lowest bits of the flags; 2 there means attached to the
    // object named in the record.
    attach.flags = 2u << 3;
    attach.objectId = 1;
    controller->processCommands(Block().i32(1021).raw(attach).data());
    EXPECT_TRUE(state.objects.value(1).linked);
    attach.objectId = 999;
    controller->processCommands(Block().i32(1021).raw(attach).data());
    // Attaching to another object must free the earlier one even when the new one is not in the
    // table. The mode keeps the id 999 all the same.
    EXPECT_FALSE(state.objects.value(1).linked);
    EXPECT_EQ(modes.count(), 2);
    EXPECT_EQ(controller->visualMode().objectId, 999u);
}

// Each command's payload is written field by field from its layout, not from our records; a command whose
// payload is one byte short, or whose count promises more than the block holds, changes nothing.
TEST_F(VisualController, CommandsDecodedFromTheirLayouts)
{
    // Keyed by the bare signal name, so that a case can name the signal it expects and all the
    // others can be checked for silence.
    std::map<std::string, std::unique_ptr<QSignalSpy>> spies; // every signal of the controller, by name
    const QMetaObject* mo = controller->metaObject();
    for (int i = mo->methodOffset(); i < mo->methodCount(); ++i)
        if (mo->method(i).methodType() == QMetaMethod::Signal)
            spies[mo->method(i).name().toStdString()].reset(new QSignalSpy(controller.get(), mo->method(i)));

    const quint32 localhost = 0x7F000001u;
    // These two hold the state from just before the current case. The lambda that checks for no
    // change refers to them, so the loop has to refresh them before each command.
    Matrix4x4D viewBefore;
    CManagedCamera managedBefore;
    // Takes the lock only for the copy and returns the matrix by value, so a caller must not
    // already hold the lock when using it.
    auto sharedView = [this] {
        QReadLocker lock(&state.lock);
        return state.camera.viewMatrix();
    };
    // Fits the signature of a check but does not use the arguments, because a refused command
    // emits nothing. Equality is exact, as even a recalculation with a slightly different result
    // would count as a change.
    auto unchanged = [&](const QList<QVariant>&) {
        EXPECT_TRUE(nearlyEqual(sharedView(), viewBefore, 0.0));
        const CManagedCamera& m = controller->managedCamera();
        EXPECT_EQ(m.frustumLeft(), managedBefore.frustumLeft());
        EXPECT_EQ(m.frustumTop(), managedBefore.frustumTop());
        EXPECT_EQ(m.channelYawOffset(), managedBefore.channelYawOffset());
        EXPECT_TRUE(nearlyEqual(m.viewMatrix(), managedBefore.viewMatrix(), 0.0));
    };
    // Commands whose last item (or count) this builds; `n` is the count written.
    auto clouds = [](qint32 n) {
        ByteBuilder b;
        // Two clouds of 32 bytes are written whatever count is given. With 2 the count is true,
        // with 3 it promises one more than the block has.
        b.be32(1010).be32(quint32(n));
        b.leF64(55.5).leF64(37.25).leF32(1200.0f).le32(7).leF32(0.25f).le32(14u | (3u << 17)); // type 14, class 3
        b.leF64(-10.0).leF64(20.0).leF32(0.0f).le32(0).leF32(0.0f).le32(5u);
        return b.bytes();
    };
    auto animation = [](qint32 n) {
        // The payload is five bytes in any case, so 5 fits and 6 is one too many. For the negative
        // count the caller cuts the block after code, head and count, 4 + 20 + 4 bytes.
        return ByteBuilder()
            .be32(1014)
            .le32(0xAABBCCDDu)
            .le16(300)
            .le16(7)
            .le64(42)
            .le32(1500)
            .be32(quint32(n))
            .raw(QByteArray::fromHex("0102030405"))
            .bytes();
    };
    auto label = [](quint32 count) {
        // Strings are a byte length and UTF-16 text, so "Ab" has length 4. With a count of 5 the
        // third string would take its length from the settings: the bytes of 9, little-endian,
        // read as 0x09000000, far more than is left.
        return ByteBuilder()
            .be32(1016)
            .be64(42)
            .be32(count)
            .be32(4)
            .raw(QByteArray::fromHex("00410062")) // "Ab"
            .be32(0xFFFFFFFFu)                    // a null string
            .le32(9)
            .le32(0x00FF8040u)
            .le32(1u) // hidden
            .bytes();
    };
    auto track = [](qint32 n) {
        // Two points of 28 bytes and 12 bytes of settings. A count of 3 would need 84 bytes for
        // the points where only 68 remain, so it is refused even though part of a third point
        // could be read.
        return ByteBuilder()
            .be32(1017)
            .be64(7)
            .be32(quint32(n))
            .leF64(55.0)
            .leF64(37.0)
            .leF32(300.0f)
            .leF32(12.5f)
            .le32(1000)
            .leF64(55.1)
            .leF64(37.1)
            .leF32(310.0f)
            .leF32(-3.0f)
            .le32(2000)
            .le32(0xFF00FF00u)
            .le32(0x21u)
            .leF32(4.0f)
            .bytes();
    };
    auto lookAtPose = [](quint64 objectId) {
        ByteBuilder b;
        // First the eye, then the point looked at, each as latitude, longitude and altitude. The
        // two differ in all three values, so mixing them up moves the camera or turns it.
        b.be32(1018).leF64(50.0).leF64(30.0).leF32(2000.0f).leF64(50.01).leF64(30.02).leF32(100.0f);
        b.raw(QByteArray::fromHex("ffeeddccbbaa998877665544")).be32(1); // 12 unused bytes, one object update
        return objectUpdate(b, objectId, 50.005, 30.01, 500.0f).bytes();
    };
    auto videoFrame = [](quint32 length) {
        // Four bytes of frame data are written whatever length is stated, followed by eight bytes
        // of settings. A stated length of 100 therefore exceeds the block by far.
        return ByteBuilder()
            .be32(1028)
            .be64(11)
            .be32(length)
            .raw(QByteArray::fromHex("deadbeef"))
            .le32(0x00123456u)
            .le32(1u | (320u << 1) | (240u << 11))
            .bytes();
    };
    // The four angles are all different and come in the order left, right, top, bottom, so an
    // exchange of any two shows in the camera's frustum.
    const QByteArray screen = ByteBuilder()
                                  .be32(1001)
                                  .leF32(-40.0f)
                                  .leF32(35.0f)
                                  .leF32(25.0f)
                                  .leF32(-15.0f)
                                  .leF32(0.5f)
                                  .le32(0x40000000u | (9u << 15) | 3u)
                                  .bytes();
    const QByteArray fog = ByteBuilder().be32(1011).be32(1).leF64(60.0).leF64(30.0).le32(1).le32(2).le32(3).bytes();
    const QByteArray offsets =
        ByteBuilder().be32(1020).leF32(5.0f).leF32(10.0f).leF32(30.0f).bytes(); // roll, pitch, yaw
    const QByteArray graphics = ByteBuilder()
                                    .be32(1026)
                                    .be64(9)
                                    .le32(0xFF0000FFu)
                                    .le32(0x00FF00FFu)
                                    .le32(3u | (5u << 3))
                                    .leF32(-45.0f)
                                    .leF32(45.0f)
                                    .bytes();
    // Id and coordinates are little-endian, while the port and address for the answer are
    // big-endian. A query both emits a signal and sets the controller's answer address.
    const QByteArray altitude =
        ByteBuilder().be32(1101).le32(31).leF64(55.75).leF64(37.5).be16(45678).be32(localhost).bytes();
    const QByteArray intersection = ByteBuilder()
                                        .be32(1102)
                                        .le32(32)
                                        .leF64(-33.5)
                                        .leF64(151.25)
                                        .leF32(1500.0f)
                                        .leF32(-12.5f)
                                        .leF32(270.0f)
                                        .be16(45679)
                                        .be32(localhost)
                                        .bytes();

    // One command, the signal it should cause and a check that receives that signal's arguments,
    // or an empty list when no signal is expected.
    struct Case
    {
        const char* what;
        QByteArray block;
        const char* signal; // the one signal emitted, or null
        std::function<void(const QList<QVariant>&)> check;
    };
    // The cases run in this order on one controller, and some depend on it: the short 1101 and
    // 1102 queries expect the port that the complete query before them has set.
    const Case cases[] = {
        {"1001 screen", screen, "screenSettingsChanged",
         [&](const QList<QVariant>& a) {
             const auto s = a.at(0).value<SVisualScreen>();
             EXPECT_EQ(s.left, -40.0f);
             EXPECT_EQ(s.bottom, -15.0f);
             EXPECT_EQ(s.screenValue, 0.5f);
             EXPECT_EQ(s.flags, 0x40000000u | (9u << 15) | 3u);
             // The screen command has two effects, the signal and the frustum of the managed
             // camera; both must carry the same four angles.
             const CManagedCamera& m = controller->managedCamera();
             EXPECT_EQ(m.frustumLeft(), -40.0f);
             EXPECT_EQ(m.frustumRight(), 35.0f);
             EXPECT_EQ(m.frustumTop(), 25.0f);
             EXPECT_EQ(m.frustumBottom(), -15.0f);
         }},
        {"1001 one byte short", screen.chopped(1), nullptr, unchanged},
        {"1010 clouds", clouds(2), "cloudChanged",
         [](const QList<QVariant>& a) {
             const auto c = a.at(0).value<QList<SVisualCloud>>();
             ASSERT_EQ(c.size(), 2);
             EXPECT_EQ(c[0].latitude, 55.5);
             EXPECT_EQ(c[0].longitude, 37.25);
             EXPECT_EQ(c[0].height, 1200.0f);
             EXPECT_EQ(c[0].value20, 7u);
             EXPECT_EQ(c[0].value24, 0.25f);
             EXPECT_EQ(c[0].cloudType(), 14);
             EXPECT_EQ(c[0].cloudClass(), 3);
             EXPECT_EQ(c[1].latitude, -10.0);
             EXPECT_EQ(c[1].cloudType(), 5);
             EXPECT_EQ(c[1].cloudClass(), 0);
         }},
        {"1010 count beyond the block", clouds(3), nullptr, unchanged},
        {"1010 negative count", ByteBuilder().be32(1010).be32(quint32(-1)).bytes(), "cloudChanged",
         [](const QList<QVariant>& a) { EXPECT_TRUE(a.at(0).value<QList<SVisualCloud>>().isEmpty()); }},
        {"1011 fog", fog, "fogChanged",
         [](const QList<QVariant>& a) {
             const auto f = a.at(0).value<QList<SVisualFog>>();
             ASSERT_EQ(f.size(), 1);
             EXPECT_EQ(f[0].latitude, 60.0);
             EXPECT_EQ(f[0].longitude, 30.0);
             EXPECT_EQ(f[0].values[0], 1u);
             EXPECT_EQ(f[0].values[2], 3u);
         }},
        {"1011 one byte short", fog.chopped(1), nullptr, unchanged},
        {"1014 animation", animation(5), "objectAnimationChanged",
         [](const QList<QVariant>& a) {
             const auto h = a.at(0).value<SVisualObjectHead>();
             EXPECT_EQ(h.reserved, 0xAABBCCDDu);
             EXPECT_EQ(h.modelType, 300);
             EXPECT_EQ(h.modelSubtype, 7);
             EXPECT_EQ(h.objectId, 42u);
             EXPECT_EQ(h.lifetimeMs, 1500u);
             EXPECT_EQ(a.at(1).toByteArray().toHex(), QByteArray("0102030405"));
         }},
        {"1014 count beyond the block", animation(6), nullptr, unchanged},
        {"1014 negative count", animation(-2).left(4 + 20 + 4), "objectAnimationChanged",
         [](const QList<QVariant>& a) { EXPECT_TRUE(a.at(1).toByteArray().isEmpty()); }},
        {"1016 object label", label(2), "objectLabelChanged",
         [](const QList<QVariant>& a) {
             EXPECT_EQ(a.at(0).toULongLong(), 42u);
             const QStringList texts = a.at(1).toStringList();
             ASSERT_EQ(texts.size(), 2);
             EXPECT_EQ(texts[0], QStringLiteral("Ab"));
             // A string of length 0xFFFFFFFF must arrive as a null string, which Qt tells apart
             // from an empty one.
             EXPECT_TRUE(texts[1].isNull());
             const auto s = a.at(2).value<SVisualObjectLabelSettings>();
             EXPECT_EQ(s.value0, 9u);
             EXPECT_EQ(s.colour, 0x00FF8040u);
             EXPECT_EQ(s.flags, 1u);
         }},
        {"1016 one byte short", label(2).chopped(1), nullptr, unchanged},
        {"1016 string count beyond the block", label(5), nullptr, unchanged},
        {"1017 object track", track(2), "objectTrackChanged",
         [](const QList<QVariant>& a) {
             EXPECT_EQ(a.at(0).toULongLong(), 7u);
             const auto p = a.at(1).value<QVector<SVisualObjectTrackPoint>>();
             ASSERT_EQ(p.size(), 2);
             EXPECT_EQ(p[0].altitude, 300.0f);
             EXPECT_EQ(p[1].latitude, 55.1);
             EXPECT_EQ(p[1].longitude, 37.1);
             EXPECT_EQ(p[1].roll, -3.0f);
             EXPECT_EQ(p[1].timeMs, 2000u);
             const auto s = a.at(2).value<SVisualObjectTrackSettings>();
             EXPECT_EQ(s.colour, 0xFF00FF00u);
             EXPECT_EQ(s.style, 0x21u);
             EXPECT_EQ(s.minAngularSize, 4.0f);
         }},
        {"1017 count beyond the block", track(3), nullptr, unchanged},
        {"1017 one byte short", track(2).chopped(1), nullptr, unchanged},
        {"1018 look-at pose", lookAtPose(77), nullptr,
         [&](const QList<QVariant>&) {
             QReadLocker lock(&state.lock);
             // The command brings degrees and the camera gives back radians, hence the factor in
             // the expected values.
             EXPECT_NEAR(state.camera.latitude(), 50.0 * kDeg, 1e-12);
             EXPECT_NEAR(state.camera.longitude(), 30.0 * kDeg, 1e-12);
             EXPECT_NEAR(state.camera.altitude(), 2000.0, 1e-6);
             // The eye sits at the pose and the target lies straight ahead on the view axis.
             expectNear(state.camera.inverseViewMatrix().mapPoint(Vector3D(0, 0, 0)), worldPoint(50.0, 30.0, 2000.0),
                        1e-9, "eye");
             // The target is taken into eye space, where the view runs along negative z. A point
             // straight ahead has x and y equal to 0 and a z below 0.
             const Vector3D target = state.camera.viewMatrix().mapPoint(worldPoint(50.01, 30.02, 100.0));
             EXPECT_NEAR(target.x, 0.0, 1e-9);
             EXPECT_NEAR(target.y, 0.0, 1e-9);
             EXPECT_LT(target.z, 0.0);
             ASSERT_TRUE(state.objects.contains(77));
             EXPECT_EQ(state.objects.value(77).state.latitude, 50.005);
             EXPECT_EQ(state.objects.value(77).state.altitude, 500.0f);
             EXPECT_FALSE(state.objects.value(77).linked);
         }},
        {"1018 one byte short", lookAtPose(78).chopped(1), nullptr,
         [&](const QList<QVariant>& a) {
             // This check comes before the lock because it takes the same lock itself when it
             // copies the shared view.
             unchanged(a);
             QReadLocker lock(&state.lock);
             EXPECT_FALSE(state.objects.contains(78));
         }},
        {"1020 channel offsets", offsets, nullptr,
         [&](const QList<QVariant>&) {
             const CManagedCamera& m = controller->managedCamera();
             EXPECT_EQ(m.channelRollOffset(), 5.0f);
             EXPECT_EQ(m.channelPitchOffset(), 10.0f);
             EXPECT_EQ(m.channelYawOffset(), 30.0f);
             // The offsets turn the host's view in eye space: Rz(-roll) Rx(-pitch) Ry(yaw), last.
             CManagedCamera host = m;
             host.setChannelOffsets(0.0f, 0.0f, 0.0f);
             host.updateViewMatrix();
             Matrix4x4D expected;
             expected.rotate(-5.0, 0, 0, 1);
             expected.rotate(-10.0, 1, 0, 0);
             expected.rotate(30.0, 0, 1, 0);
             // Each rotation above is multiplied on from the right, giving Rz Rx Ry. The host's
             // view then stands rightmost, so a point goes through it first and is turned by the
             // offsets last, in eye space.
             expected = expected * host.viewMatrix();
             EXPECT_TRUE(nearlyEqual(m.viewMatrix(), expected, 1e-12));
             EXPECT_TRUE(nearlyEqual(sharedView(), expected, 1e-12)); // copied into the shared camera
         }},
        {"1020 one byte short", offsets.chopped(1), nullptr, unchanged},
        {"1026 symbol graphics", graphics, "objectSymbolGraphicsChanged",
         [](const QList<QVariant>& a) {
             EXPECT_EQ(a.at(0).toULongLong(), 9u);
             const auto s = a.at(1).value<SVisualObjectSymbolGraphicsSettings>();
             EXPECT_EQ(s.colour1, 0xFF0000FFu);
             EXPECT_EQ(s.colour2, 0x00FF00FFu);
             // The flags are 3 | (5 << 3) = 43, and only the lowest three bits are the type. The 5
             // above them must not leak into it.
             EXPECT_EQ(s.graphicsType(), 3);
             EXPECT_EQ(s.startAngle, -45.0f);
             EXPECT_EQ(s.endAngle, 45.0f);
         }},
        {"1026 one byte short", graphics.chopped(1), nullptr, unchanged},
        {"1028 video frame", videoFrame(4), "objectVideoFrameChanged",
         [](const QList<QVariant>& a) {
             EXPECT_EQ(a.at(0).toULongLong(), 11u);
             const auto s = a.at(1).value<SVisualObjectVideoFrameSettings>();
             EXPECT_EQ(s.colour, 0x00123456u);
             EXPECT_EQ(s.flags, 1u | (320u << 1) | (240u << 11));
             EXPECT_EQ(a.at(2).toByteArray().toHex(), QByteArray("deadbeef"));
         }},
        {"1028 null frame", ByteBuilder().be32(1028).be64(12).be32(0xFFFFFFFFu).le32(0x00ABCDEFu).le32(0).bytes(),
         "objectVideoFrameChanged",
         [](const QList<QVariant>& a) {
             EXPECT_EQ(a.at(0).toULongLong(), 12u);
             EXPECT_TRUE(a.at(2).toByteArray().isNull());
             EXPECT_EQ(a.at(1).value<SVisualObjectVideoFrameSettings>().colour, 0x00ABCDEFu);
         }},
        {"1028 frame longer than the block", videoFrame(100), nullptr, unchanged},
        {"1028 one byte short", videoFrame(4).chopped(1), nullptr, unchanged},
        {"1101 terrain altitude query", altitude, "terrainAltitudeRequested",
         [&](const QList<QVariant>& a) {
             const auto r = a.at(0).value<SVisualTerrainAltitudeRequest>();
             EXPECT_EQ(r.requestId, 31u);
             EXPECT_EQ(r.latitude, 55.75);
             EXPECT_EQ(r.longitude, 37.5);
             EXPECT_EQ(controller->answerPort(), 45678);
             EXPECT_EQ(controller->answerAddress(), localhost);
         }},
        {"1101 one byte short",
         ByteBuilder().be32(1101).le32(33).leF64(1.0).leF64(2.0).be16(40001).be32(localhost).bytes().chopped(1),
         nullptr, [&](const QList<QVariant>&) { EXPECT_EQ(controller->answerPort(), 45678); }},
        {"1102 terrain intersection query", intersection, "terrainIntersectionRequested",
         [&](const QList<QVariant>& a) {
             const auto r = a.at(0).value<SVisualTerrainIntersectionRequest>();
             EXPECT_EQ(r.requestId, 32u);
             EXPECT_EQ(r.latitude, -33.5);
             EXPECT_EQ(r.longitude, 151.25);
             EXPECT_EQ(r.altitude, 1500.0f);
             EXPECT_EQ(r.angle1, -12.5f);
             EXPECT_EQ(r.angle2, 270.0f);
             EXPECT_EQ(controller->answerPort(), 45679);
         }},
        {"1102 one byte short", intersection.chopped(1), nullptr,
         [&](const QList<QVariant>&) { EXPECT_EQ(controller->answerPort(), 45679); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The spies keep counting from case to case, so without this the second use of a signal
        // would be counted as two.
        for (auto& s : spies)
            s.second->clear();
        // Taken after the case before has done its work, so that each comparison covers the effect
        // of a single command.
        viewBefore = sharedView();
        managedBefore = controller->managedCamera();
        controller->processCommands(c.block);
        QList<QVariant> args;
        for (const auto& s : spies) {
            // The null test has to come first: comparing a std::string with a null pointer is not
            // allowed.
            const bool expected = c.signal && s.first == c.signal;
            EXPECT_EQ(s.second->count(), expected ? 1 : 0) << s.first;
            if (expected && s.second->count() == 1)
                args = s.second->at(0);
        }
        // The signal that was expected did not come, which the count above has already reported.
        // The check would take the first element of an empty list, so it is left out.
        if (c.signal && args.isEmpty())
            continue;
        c.check(args);
    }
}

// With bits 0-2 of the mode all set, a camera pose moves only the active camera's position: the look-at camera's
// eye in the free and attached modes, a copy of the shared camera in the host-driven mode; the motion words, the
// update times and the host's camera stay. Without them the host's camera takes the whole pose.
TEST_F(VisualController, AlternativePosePathByCameraMode)
{
    struct Case
    {
        const char* what;
        quint32 flags;
        bool alternative;
        bool lookAtMoves;
    };
    // The flags 0x3 leave one of the three low bits clear and so select the usual path; with 0x7
    // all are set. The value above them is the camera mode: 0 host-driven, 1 free, 2 attached.
    const Case cases[] = {
        {"host-driven, usual path", 0x3u, false, false},
        {"host-driven, alternative path", 0x7u, true, false},
        {"free, alternative path", 0x7u | (1u << 3), true, true},
        {"attached, alternative path", 0x7u | (2u << 3), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own state and controller, because mode and cameras outlast a command
        // and would carry over into the next case.
        SSharedCameraState shared;
        CVisualController ctl(QSize(320, 256), &shared, QStringLiteral("."), false);
        ByteBuilder first;
        // The pose is followed by an object count, and 0 is still a count that has to be there;
        // without it the command would be cut short and ignored.
        cameraPose(first.be32(1000), 40.0, 20.0, 1000.0f, 0.0f, -30.0f, 0.0f, 1.0f, 2.0f, 3.0f).be32(0);
        ctl.processCommands(first.bytes());
        // The mode is switched after the first pose, so that pose still goes to the host's camera
        // by the usual path. It gives the old values, 40 degrees and motion 1, 2, 3, that the
        // alternative path must leave in place.
        ctl.processCommands(ByteBuilder().be32(1021).le32(c.flags).le64(0).bytes());
        const Vector3D targetBefore = ctl.lookAtCamera().target();
        const Vector3D eyeBefore = ctl.lookAtCamera().eye();
        double latestBefore = 0;
        {
            // The lock is confined to this block. The command that follows changes the shared
            // camera, and keeping the lock for reading would make it wait without end.
            QReadLocker lock(&shared.lock);
            latestBefore = shared.camera.latestUpdateTime();
        }

        ByteBuilder second;
        cameraPose(second.be32(1000), 41.0, 21.0, 3000.0f, 45.0f, -10.0f, 5.0f, 7.0f, 8.0f, 9.0f).be32(0);
        ctl.processCommands(second.bytes());

        QReadLocker lock(&shared.lock);
        EXPECT_NEAR(shared.camera.latitude(), 41.0 * kDeg, 1e-9);
        EXPECT_NEAR(shared.camera.longitude(), 21.0 * kDeg, 1e-9);
        EXPECT_NEAR(shared.camera.altitude(), 3000.0, 1e-3);
        const QVector3D aux = shared.camera.auxiliaryValues();
        // The three motion words are stored in the order third, first, second: 7, 8, 9 become (9,
        // 7, 8). On the alternative path the words of the first pose remain as (3, 1, 2).
        EXPECT_EQ(aux, c.alternative ? QVector3D(3.0f, 1.0f, 2.0f) : QVector3D(9.0f, 7.0f, 8.0f));
        EXPECT_EQ(shared.camera.latestUpdateTime() == latestBefore, c.alternative);
        // The managed camera is the host's own. It stays at latitude 40 on the alternative path
        // and goes to 41 on the usual one, while the shared camera reaches 41 on both.
        EXPECT_NEAR(ctl.managedCamera().latitude(), (c.alternative ? 40.0 : 41.0) * kDeg, 1e-12);
        if (c.lookAtMoves) {
            expectNear(ctl.lookAtCamera().eye(), worldPoint(41.0, 21.0, 3000.0), 1e-12, "eye");
            expectNear(ctl.lookAtCamera().target(), targetBefore, 0.0, "target");
        } else {
            expectNear(ctl.lookAtCamera().eye(), eyeBefore, 0.0, "eye");
            // In the host-driven mode the angles of the second pose reach the shared state on both
            // paths, not just its position.
            EXPECT_NEAR(shared.camera.pitch(), -10.0, 1e-9);
            EXPECT_EQ(shared.poseHeading, 45.0f);
            EXPECT_EQ(shared.poseRoll, 5.0f);
        }
    }
}

// Attached to an object, the look-at camera follows it on its updates by command 1019 (target and eye move
// together); updates of other objects and by other commands leave the camera.
TEST_F(VisualController, AttachedCameraFollowsItsObject)
{
    // Both commands end in an object count and the updates, but 1000 puts a camera pose before
    // them. The objects are given as id, latitude, longitude and altitude.
    auto updates = [](qint32 code, std::initializer_list<std::tuple<quint64, double, double, float>> objects) {
        ByteBuilder b;
        b.be32(quint32(code));
        if (code == 1000)
            cameraPose(b, 55.0, 37.0, 5000.0f, 0.0f, -30.0f, 0.0f, 0.0f, 0.0f, 0.0f);
        b.be32(quint32(objects.size()));
        for (const auto& o : objects)
            objectUpdate(b, std::get<0>(o), std::get<1>(o), std::get<2>(o), std::get<3>(o));
        return b.bytes();
    };
    controller->processCommands(updates(1019, {{1, 55.0, 37.0, 100.0f}, {2, 56.0, 38.0, 200.0f}}));
    controller->processCommands(ByteBuilder().be32(1021).le32(2u << 3).le64(1).bytes());
    // Kept as a reference, so that the later checks read the camera as it is at that time without
    // fetching it again.
    const CLookAtCamera& camera = controller->lookAtCamera();
    expectNear(camera.target(), worldPoint(55.0, 37.0, 100.0), 1e-12, "target on the object");
    // The distance between eye and target right after attaching. The object then moves by 0.01 and
    // 0.02 degrees and rises by 50 m, and this vector must stay the same.
    const Vector3D offset = camera.eye() - camera.target();

    controller->processCommands(updates(1019, {{1, 55.01, 37.02, 150.0f}, {2, 56.5, 38.5, 250.0f}}));
    expectNear(camera.target(), worldPoint(55.01, 37.02, 150.0), 1e-12, "target follows");
    expectNear(camera.eye() - camera.target(), offset, 1e-12, "eye keeps its offset");
    {
        QReadLocker lock(&state.lock);
        EXPECT_TRUE(state.objects.value(1).linked);
        EXPECT_FALSE(state.objects.value(2).linked);
        // In the world frame y is the sine of the latitude, and x over z gives the longitude.
        // Normalizing takes the altitude out first, as otherwise the arcsine could get a value
        // above 1.
        const Vector3D e = camera.eye().normalized();
        EXPECT_NEAR(state.camera.latitude(), std::asin(e.y), 1e-12); // the shared camera is the look-at camera
        EXPECT_NEAR(state.camera.longitude(), std::atan2(e.x, e.z), 1e-12);
    }

    // Only command 1019 follows: the object moved by a pose or a look-at pose leaves the look-at camera.
    const Vector3D target = camera.target();
    controller->processCommands(updates(1000, {{1, 57.0, 39.0, 100.0f}}));
    ByteBuilder lookAt;
    lookAt.be32(1018).leF64(50.0).leF64(30.0).leF32(2000.0f).leF64(50.01).leF64(30.02).leF32(100.0f).raw(
        QByteArray(12, 0));
    controller->processCommands(objectUpdate(lookAt.be32(1), 1, 58.0, 40.0, 100.0f).bytes());
    expectNear(camera.target(), target, 0.0, "target stays");
    QReadLocker lock(&state.lock);
    // The object itself did move to latitude 58. This shows that the camera stayed because of the
    // command used and not because the update was lost.
    EXPECT_EQ(state.objects.value(1).state.latitude, 58.0);
}

TEST_F(VisualController, QueriesAreAnsweredByUdp)
{
    QUdpSocket host;
    // Port 0 lets the system choose a free one, so that tests running at the same time do not
    // collide. The chosen number is then written into the queries as the answer port.
    ASSERT_TRUE(host.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const quint16 port = host.localPort();
    const quint32 localhost = QHostAddress(QHostAddress::LocalHost).toIPv4Address();

    auto receive = [&host](int timeoutMs) -> QByteArray {
        // A datagram that is already queued is taken at once; waiting for a new one could time out
        // although the answer has arrived. An empty array means that nothing came in time.
        if (!host.hasPendingDatagrams() && !host.waitForReadyRead(timeoutMs))
            return QByteArray();
        return host.receiveDatagram().data();
    };

    // Map-server mode: the readiness query is answered with one byte.
    controller->processCommands(Block().i32(1100).u16(port).u32(localhost).data());
    // The answer repeats the query's code, 1100 = 0x044c, in four bytes and adds the ready state:
    // 0 here and 1 after the ready signal.
    EXPECT_EQ(receive(3000).toHex(), QByteArray("0000044c00"));
    setReady();
    controller->processCommands(Block().i32(1100).u16(port).u32(localhost).data());
    EXPECT_EQ(receive(3000).toHex(), QByteArray("0000044c01"));

    // Statistics answers go out only after a statistics query.
    SGPUStatisticsAnswer stats;
    stats.value = 0x01020304;
    QMetaObject::invokeMethod(controller.get(), "onGPUStatisticsRequestAnswered", Qt::DirectConnection,
                              Q_ARG(SGPUStatisticsAnswer, stats));
    // Showing that nothing is sent can only be done by waiting; 200 ms are given, against 3 s
    // where an answer is expected.
    EXPECT_TRUE(receive(200).isEmpty());
    controller->processCommands(Block().i32(2001).u16(port).u32(localhost).data());
    QMetaObject::invokeMethod(controller.get(), "onGPUStatisticsRequestAnswered", Qt::DirectConnection,
                              Q_ARG(SGPUStatisticsAnswer, stats));
    // Code 2001 is 0x07d1. The 32 zero digits are 16 bytes of fields left at zero, and the value
    // 0x01020304 ends the record in little-endian order.
    EXPECT_EQ(receive(3000).toHex(), QByteArray("000007d1") + QByteArray(32, '0') + QByteArray("04030201"));

    // Damaged objects: code 1015 and the little-endian id.
    QMetaObject::invokeMethod(controller.get(), "onObjectDamaged", Qt::DirectConnection, Q_ARG(qulonglong, 0x0102ull));
    // 1015 is 0x03f7, sent big-endian, while the id 0x0102 behind it is little-endian and starts
    // with 02.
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
    // Each line is one field: 0.5 is 000000000000e03f and 123.5 is 0000f742. With 4 + 8 + 8 + 4 +
    // 1 + 1 bytes the record is 26 long, so no padding may get between or after the fields.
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
    // Both queries are in one block, so the second one also proves that the first was read to its
    // full length although no answer was sent.
    other.processCommands(Block().i32(1100).u16(port).u32(localhost).i32(2001).u16(port).u32(localhost).data());
    EXPECT_EQ(other.answerPort(), port);
    EXPECT_TRUE(receive(200).isEmpty());
    EXPECT_EQ(statsRequested.count(), 1);
    // Terrain queries there store their answer address and do not reach the scene.
    QSignalSpy altitudeRequested(&other, &CVisualController::terrainAltitudeRequested);
    QSignalSpy intersectionRequested(&other, &CVisualController::terrainIntersectionRequested);
    other.processCommands(
        ByteBuilder().be32(1101).le32(1).leF64(1.0).leF64(2.0).be16(port + 1).be32(localhost).bytes());
    // The ports port + 1 and port + 2 serve only to tell the two queries apart in the stored
    // address; no socket of this test listens on them.
    EXPECT_EQ(other.answerPort(), port + 1);
    other.processCommands(ByteBuilder()
                              .be32(1102)
                              .le32(2)
                              .leF64(1.0)
                              .leF64(2.0)
                              .leF32(3.0f)
                              .leF32(4.0f)
                              .leF32(5.0f)
                              .be16(port + 2)
                              .be32(localhost)
                              .bytes());
    EXPECT_EQ(other.answerPort(), port + 2);
    EXPECT_EQ(altitudeRequested.count(), 0);
    EXPECT_EQ(intersectionRequested.count(), 0);
}

TEST_F(VisualController, CameraSetUpFromTheWindow)
{
    // 1600 x 900: the managed camera's vertical half-angle is atan(tan 37.5 / 1.778).
    const CManagedCamera& camera = controller->managedCamera();
    // The values are copied because the resize further down changes the camera behind the
    // reference.
    float left = camera.frustumLeft(), top = camera.frustumTop(), bottom = camera.frustumBottom();
    EXPECT_NEAR(top, 23.35, 0.01);
    EXPECT_NEAR(bottom, -23.35, 0.01);
    EXPECT_FLOAT_EQ(left, -37.5f);

    // With a UDP command port and interactive input, a resize spreads 60 degrees over the longer side.
    controller->setUdpCommandPort(7031);
    controller->setInteractive(true);
    QMetaObject::invokeMethod(controller.get(), "onWindowResized", Qt::DirectConnection, Q_ARG(int, 1000),
                              Q_ARG(int, 500));
    // The longer side gets the full 60 degrees and the other its share by length, 60 * 500 / 1000
    // = 30, so 15 to each side. This is a plain ratio of angles; going through the tangent would
    // give about 16.1.
    EXPECT_FLOAT_EQ(camera.frustumLeft(), -30.0f);
    EXPECT_FLOAT_EQ(camera.frustumRight(), 30.0f);
    EXPECT_FLOAT_EQ(camera.frustumTop(), 15.0f);
    EXPECT_FLOAT_EQ(camera.frustumBottom(), -15.0f);

    // A middle-button drag of 2 pixels down adds two minutes.
    QSignalSpy addTime(controller.get(), &CVisualController::addTime);
    // Button value 4 is Qt's middle button. The press sets the point from which the move is
    // measured, so a move alone would not be a test of the distance.
    QMetaObject::invokeMethod(controller.get(), "onChangeMousePress", Qt::DirectConnection, Q_ARG(uint, 4u),
                              Q_ARG(QPoint, QPoint(10, 10)));
    QMetaObject::invokeMethod(controller.get(), "onChangeMouseMove", Qt::DirectConnection, Q_ARG(uint, 4u),
                              Q_ARG(QPoint, QPoint(10, 12)));
    ASSERT_EQ(addTime.count(), 1);
    // Two pixels at 60 seconds each make 120; the signal carries seconds.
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
    // Copied after the press and before any move, so it serves both as the state the right drag
    // must keep and as the start of the expected orbit.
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
    // From 100 to 160 is 60 pixels. If the right drag had moved the origin to (150, 160), the same
    // mouse position would give 10 and -60, and the eye would end up elsewhere.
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
    // 37 signals and 32 slots make 69. The moc numbers signals before slots and each group in the
    // order of declaration, so inserting or moving one shifts the indices of those behind it.
    EXPECT_EQ(mo->methodCount() - mo->methodOffset(), 69);
    struct Case
    {
        const char* signature;
        int index;
    };
    // Samples from the start, the middle and the end of both groups. A signature has to be in Qt's
    // normalized form to be found; otherwise the index is -1 and the case fails.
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

    // The UDP class is pinned in the same way: its one signal comes first, then the slots.
    const QMetaObject* udp = &CControlUDP::staticMetaObject;
    EXPECT_STREQ(udp->className(), "CControlUDP");
    EXPECT_EQ(udp->indexOfMethod("extraProcess(QByteArray)") - udp->methodOffset(), 0);
    EXPECT_EQ(udp->indexOfMethod("onBindPort(ushort)") - udp->methodOffset(), 1);
    EXPECT_EQ(udp->indexOfMethod("onIncomingData()") - udp->methodOffset(), 2);
}

TEST_F(VisualController, MapServerWorkersStartAndGetTheKeepAlive)
{
    // The system picks a free port, which is closed again at once, so that connections to it are
    // refused quickly and no real server is needed.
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
    // A short interval brings the first keep-alive within the test's time limit.
    controller->setKeepAliveInterval(50);
    QMetaObject::invokeMethod(controller.get(), "onStartWork", Qt::DirectConnection);
    EXPECT_EQ(bind.count(), 0); // no UDP command port
    // Each of the three workers must first get request code 0. Later requests may already be in
    // the list, so only the first one is looked at.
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
    // The keep-alive is driven by the event loop, so it has to run here. The loop ends as soon as
    // all three workers have had code 101, or after five seconds.
    while (!(has101(relief) && has101(raster) && has101(vector)) && t.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(has101(relief) && has101(raster) && has101(vector));
    controller.reset(); // stops the workers (mode 1) and their threads
}

// A tile request whose vector answers stay malformed is given up, and the scene hears that its requests were
// cancelled, so that it asks again for what it still wants.
TEST_F(VisualController, AGivenUpTileRequestCancelsTheScenesRequests)
{
    QSignalSpy vector(controller.get(), &CVisualController::execRequestVector);
    QSignalSpy canceled(controller.get(), &CVisualController::requestCanceled);
    // One layer, number 0, with the single key 2. The extra brackets around the value keep its
    // commas from splitting the macro's argument.
    QMetaObject::invokeMethod(controller.get(), "onTileDataRequested", Qt::DirectConnection,
                              Q_ARG(TileRequestData, (TileRequestData{qMakePair(quint8(0), QList<qint64>{2})})));
    ASSERT_EQ(vector.count(), 1);
    // The length is given because the content is binary; two bytes are too few for the answer they
    // pretend to be.
    const QByteArray garbage("\x01\x01", 2);
    // The first two bad answers each make the request go out again, which gives 1 + 2 = 3 in all.
    // The third one ends it with a single cancel signal, and the check inside the loop makes sure
    // that it does not come earlier.
    for (int answer = 0; answer < 3; ++answer) {
        EXPECT_EQ(canceled.count(), 0);
        QMetaObject::invokeMethod(controller.get(), "onUpdateVector", Qt::DirectConnection, Q_ARG(uchar, 5),
                                  Q_ARG(QByteArray, garbage));
    }
    EXPECT_EQ(vector.count(), 3);
    EXPECT_EQ(canceled.count(), 1);
}

// The command port opened at once (the view's start) takes the host's queries before the scene's start signal: a
// readiness query on it is answered 1100, 0; the start signal then binds nothing again.
TEST_F(VisualController, TheCommandPortOpensBeforeTheStartSignal)
{
    quint16 port = 0;
    {
        // The probe finds a free port and releases it at the end of the block, so that the
        // controller can bind the same number.
        QUdpSocket probe;
        ASSERT_TRUE(probe.bind(QHostAddress(QHostAddress::LocalHost), 0));
        port = probe.localPort();
    }
    QUdpSocket host;
    ASSERT_TRUE(host.bind(QHostAddress(QHostAddress::LocalHost), 0));
    QSignalSpy bind(controller.get(), &CVisualController::bindPort);
    controller->setUdpCommandPort(port);
    controller->openCommandPort();
    // The bind signal goes out within the call; the binding itself follows on the receiver's
    // thread.
    EXPECT_EQ(bind.count(), 1);

    const QByteArray query = Block()
                                 .i32(1100)
                                 .u16(host.localPort())
                                 .u32(QHostAddress(QHostAddress::LocalHost).toIPv4Address())
                                 .data();
    QByteArray answer;
    QElapsedTimer t;
    t.start();
    // The receiver binds on its own thread: the query goes out again until it is heard.
    while (answer.isEmpty() && t.elapsed() < 10000) {
        // A datagram sent before the receiver has bound its port is lost without notice, so a
        // single send could wait forever.
        host.writeDatagram(query, QHostAddress(QHostAddress::LocalHost), port);
        // The controller belongs to this thread, so queries handed over by the receiver are
        // decoded only while events are processed here.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (host.hasPendingDatagrams() || host.waitForReadyRead(50))
            answer = host.receiveDatagram().data();
    }
    EXPECT_EQ(answer.toHex(), QByteArray("0000044c00"));

    controller->setReliefServer(QStringLiteral("127.0.0.1"), 1);
    controller->setRasterServer(QStringLiteral("127.0.0.1"), 1);
    controller->setVectorServer(QStringLiteral("127.0.0.1"), 1);
    QMetaObject::invokeMethod(controller.get(), "onStartWork", Qt::DirectConnection);
    // Neither the start signal nor a second call may bind again: the count checked below must
    // still be the 1 from the first call.
    controller->openCommandPort();
    EXPECT_EQ(bind.count(), 1);
}

TEST_F(VisualController, DestructionDoesNotWaitForSilentServers)
{
    // The servers take the connections and never answer: every worker waits for an answer header.
    QTcpServer silent;
    // The server listens but this test never takes a connection or writes to one. A client can
    // still connect and send its request, and then waits for an answer that does not come.
    ASSERT_TRUE(silent.listen(QHostAddress(QHostAddress::LocalHost), 0));
    // The three setters have the same signature, so one loop over member pointers points all
    // workers to the same server.
    for (auto setServer : {&CVisualController::setReliefServer, &CVisualController::setRasterServer,
                           &CVisualController::setVectorServer})
        (controller.get()->*setServer)(QStringLiteral("127.0.0.1"), silent.serverPort());
    QMetaObject::invokeMethod(controller.get(), "onStartWork", Qt::DirectConnection);
    QElapsedTimer t;
    t.start();
    // waitForNewConnection lets the server notice a connection without an event loop. One is
    // enough to go on; the pause below gives the other workers time to get as far.
    while (!silent.hasPendingConnections() && t.elapsed() < 5000)
        silent.waitForNewConnection(50);
    QThread::msleep(300); // the start requests are out, the workers wait for their answers

    t.restart();
    controller.reset();
    // Destroying the controller has to break off the waiting workers. The limit covers all three,
    // so the waits must not add up one after another either.
    EXPECT_LT(t.elapsed(), 3000);
}

// A scene that takes nothing for a while (its thread busy, as a slow frame keeps the GUI thread): what the controller
// makes of a flood waits for it only up to the bound, the rest is dropped at the receiver; the ready query is still
// answered meanwhile (the controller answers it itself), and once the scene takes its calls everything flows again.
TEST_F(VisualController, WhatWaitsForABusySceneIsBounded)
{
    QThread sceneThread;
    QObject scene;
    scene.moveToThread(&sceneThread);
    sceneThread.start();
    // Raised on the scene's thread and read on this one, hence atomic.
    std::atomic<int> labels{0};
    // With the scene as the context object the lambda runs on the scene's thread, so each label is
    // queued there and waits while that thread is blocked.
    QObject::connect(controller.get(), &CVisualController::objectLabelChanged, &scene,
                     [&](qulonglong, QStringList, SVisualObjectLabelSettings) { ++labels; });
    controller->setSceneReceiver(&scene);
    QSemaphore sceneBusy;
    // The semaphore starts empty, so the scene's thread stops in this call until the release
    // further down. Everything emitted for the scene in between piles up behind it.
    QMetaObject::invokeMethod(&scene, [&] { sceneBusy.acquire(); }, Qt::QueuedConnection);

    quint16 port = 0;
    {
        QUdpSocket probe;
        ASSERT_TRUE(probe.bind(QHostAddress(QHostAddress::LocalHost), 0));
        port = probe.localPort();
    }
    QUdpSocket host;
    ASSERT_TRUE(host.bind(QHostAddress(QHostAddress::LocalHost), 0));
    controller->setUdpCommandPort(port);
    controller->openCommandPort();
    const QByteArray ready =
        Block().i32(1100).u16(host.localPort()).u32(QHostAddress(QHostAddress::LocalHost).toIPv4Address()).data();
    const auto answered = [&] {
        // The timer is declared in the loop head and started in the first pass, which is why the
        // condition also lets an invalid timer through. The attempt is given up after ten seconds.
        for (QElapsedTimer t; !t.isValid() || t.elapsed() < 10000;) {
            if (!t.isValid())
                t.start();
            host.writeDatagram(ready, QHostAddress(QHostAddress::LocalHost), port);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            // Takes whatever has arrived and looks for the code 1100 at its start. Answers to
            // earlier repeats may still be queued and count as well, since any of them shows that
            // the port answers.
            while (host.hasPendingDatagrams() || host.waitForReadyRead(20))
                if (host.receiveDatagram().data().startsWith(QByteArray::fromHex("0000044c")))
                    return true;
        }
        return false;
    };
    ASSERT_TRUE(answered()); // the port is open

    // Labels of new ids, about 400 bytes each, three times what may wait: sent in bursts that the receiver and the
    // controller (this thread) take as they come.
    const QString text(60, QLatin1Char('x'));
    const auto label = [&](quint64 id) {
        return Block().i32(1016).u64(id).strings({text, text, text}).raw(SVisualObjectLabelSettings()).data();
    };
    // A waiting command counts with its bytes and a fixed amount on top, so that many tiny
    // commands cannot get round the bound.
    const qint64 weight = label(1).size() + CControlUDP::kCommandWeight;
    // How many labels fit under the bound, plus one for the label that reaches it. Three times as
    // many are sent, so a good part has to be dropped.
    const int mayWait = int(CControlUDP::kBacklogAllBytes / weight) + 1;
    for (int i = 0; i < 3 * mayWait; ++i) {
        host.writeDatagram(label(quint64(i) + 1), QHostAddress(QHostAddress::LocalHost), port);
        // The short pause and the event processing after each hundred let the receiver and the
        // controller keep up. Without them the socket's own buffer would overflow, and the loss
        // would say nothing about the bound.
        if (i % 100 == 99) {
            QThread::msleep(1);
            QCoreApplication::processEvents();
        }
    }
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The lower limit shows that the flood really filled the queue, for with most datagrams lost
    // earlier the upper limit would mean little.
    EXPECT_GE(controller->sceneBacklog(), CControlUDP::kBacklogAllBytes / 2);
    // The backlog may pass the bound by up to one batch, and the check allows for exactly that.
    EXPECT_LE(controller->sceneBacklog(), CControlUDP::kBacklogAllBytes + CControlUDP::kMaxBatchBytes);
    EXPECT_TRUE(answered()) << "the ready query waits for the scene";

    // Ends the blocked call, after which the scene's thread works through everything queued behind
    // it.
    sceneBusy.release();
    t.restart();
    // Two queues have to drain: what the controller has passed to the scene, and what the receiver
    // has forwarded to the controller.
    while ((controller->sceneBacklog() > 0 || controller->udpReceiver()->forwardedBacklog() > 0) && t.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(controller->sceneBacklog(), 0);
    std::printf("%d labels sent, %d reached the scene (at most %d may wait)\n", 3 * mayWait, labels.load(), mayWait);
    EXPECT_GT(labels.load(), mayWait / 2);
    // No more labels may arrive than the bound lets wait, plus those of one batch. A higher number
    // would mean that dropped labels were kept somewhere.
    EXPECT_LE(labels.load(), mayWait + int(CControlUDP::kMaxBatchBytes / weight));

    // It flows again.
    const int before = labels.load();
    t.restart();
    // The same label is sent again until one more arrives, because a single datagram may be lost.
    while (labels.load() == before && t.elapsed() < 10000) {
        host.writeDatagram(label(1), QHostAddress(QHostAddress::LocalHost), port);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    EXPECT_GT(labels.load(), before);
    // The thread has to be finished before this function returns, since destroying a QThread that
    // is still running ends the program.
    sceneThread.quit();
    sceneThread.wait();
}

int main(int argc, char** argv)
{
    // The application object must exist before the tests, which use its event loop for timers,
    // sockets and calls between threads.
    QCoreApplication app(argc, argv);
    // The records that signals carry must be known to Qt's type system before a test runs: queued
    // calls copy them by type, and the spies keep them in variants.
    registerVisualTypes();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
