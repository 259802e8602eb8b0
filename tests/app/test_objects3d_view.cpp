// The host's objects in the 3D view end to end: the view as the factory builds it, fed by the map-server simulator
// over loopback, takes the host's commands as UDP datagrams; an object update (command 1000) and a placed object
// (command 1012) of a model type that the simulator delivers through its model mode appear in the read-back frame
// where they project, the first to the right of the view's centre and the second to its left.

#include "FactoryView3DTest.h"
#include "HostCommands3D.h"
#include "GLTestFixture.h"
#include "WaitUntil.h"
#include "net/MapServerSimProcess.h"

#include "app/FrameWnd3D.h"
#include "app/SViewServerSettings.h"
#include "app/ViewFactories.h"
#include "geo/Matrix4x4D.h"
#include "render/objects/CObjectRenderer.h"
#include "render/objects/DynamicObjects.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/CViewer3D.h"

#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QVBoxLayout>
#include <QtEndian>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace
{
const bool kReducedAtmosphere = qputenv("VIEWER_ATMOSPHERE_PRECISION", "reduced");
const bool kSmallTileCache = qputenv("VIEWER_SCENE_TILE_SLOTS", "96");

// Bounds for hangs on a loaded machine, not speed goals.
constexpr int kStartMs = 90000;
constexpr int kTilesMs = 240000;
constexpr int kModelMs = 60000;

constexpr double kPi = 3.14159265358979323846;
constexpr double kEarthRadius = 6371000.0;

// The camera: 6 km up, looking north and 12 degrees down.
constexpr double kLatitude = 43.9;
constexpr double kLongitude = 45.0;
constexpr float kAltitude = 6000.0f;
constexpr float kPitch = -12.0f;
// The simulator's model type 12 is its box building (10 x 10 m, 8 m high, standing on its origin).
constexpr quint16 kBoxType = 12;
constexpr quint16 kBoxVariant = 1;
constexpr float kBoxHeight = 8.0f;

using host3d::putCode;
using host3d::putDouble;
using host3d::putFloat;
using host3d::putLE;
using host3d::timeCommand;

using host3d::SHostObject;

// Command 1000: the camera pose, then the object updates, boxes all (the host command writer's layout).
QByteArray poseCommand(QVector<SHostObject> objects)
{
    for (SHostObject& o : objects) {
        o.type = kBoxType;
        o.variant = kBoxVariant;
    }
    return host3d::poseCommand(kLatitude, kLongitude, kAltitude, 0.0f, kPitch, objects);
}

// Command 1012: an object placed for 60 s (latitude, longitude, altitude, model type at byte 20, variant at 22).
QByteArray placeCommand(double latitude, double longitude, float altitude)
{
    QByteArray block;
    putCode(block, 1012);
    putDouble(block, latitude);
    putDouble(block, longitude);
    putFloat(block, altitude);
    putLE(block, kBoxType);
    putLE(block, kBoxVariant);
    return block;
}

// A point north and east of the camera's foot (metres) as latitude and longitude.
void offset(double north, double east, double& latitude, double& longitude)
{
    latitude = kLatitude + north / kEarthRadius * 180.0 / kPi;
    longitude = kLongitude + east / (kEarthRadius * std::cos(kLatitude * kPi / 180.0)) * 180.0 / kPi;
}

// Where the middle of a box standing at (latitude, longitude, altitude) lands in the frame (pixels, rows from the
// top), with the frame camera's matrices.
QPointF project(const CGeoScene3D_2& scene, double latitude, double longitude, float altitude, QSize size)
{
    const Matrix4x4D pose = composeObjectPose(latitude, longitude, altitude + kBoxHeight / 2, 0.0, 0.0, 0.0);
    const Vector3D world = pose.map(Vector3D{0.0, 0.0, 0.0});
    const Vector3D eye = scene.frameState().view.map(world);
    const Matrix4x4D& p = scene.frameState().projection;
    const double x = p(0, 0) * eye.x + p(0, 1) * eye.y + p(0, 2) * eye.z + p(0, 3);
    const double y = p(1, 0) * eye.x + p(1, 1) * eye.y + p(1, 2) * eye.z + p(1, 3);
    const double w = p(3, 0) * eye.x + p(3, 1) * eye.y + p(3, 2) * eye.z + p(3, 3);
    return QPointF((x / w * 0.5 + 0.5) * size.width(), (0.5 - y / w * 0.5) * size.height());
}

// Per pixel, the largest channel difference of two frames (0..255).
QImage difference(const QImage& a, const QImage& b)
{
    QImage d(a.size(), QImage::Format_Grayscale8);
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const int v = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                    std::abs(qBlue(p) - qBlue(q))});
            d.setPixel(x, y, qRgb(v, v, v));
        }
    return d;
}

// Pixels of a region whose difference exceeds the threshold.
int changedPixels(const QImage& d, const QRect& r, int threshold = 24)
{
    int n = 0;
    const QRect c = r.intersected(d.rect());
    for (int y = c.top(); y <= c.bottom(); ++y)
        for (int x = c.left(); x <= c.right(); ++x)
            n += qGray(d.pixel(x, y)) > threshold;
    return n;
}

class Objects3DView : public FactoryView3DTest
{};

TEST_F(Objects3DView, HostObjectsAppearWhereTheyProject)
{
    SimProcess sim;
    ASSERT_TRUE(sim.started());
    writeServers(sim);

    // A free UDP port for the view's command socket.
    quint16 port = 0;
    {
        QUdpSocket probe;
        ASSERT_TRUE(probe.bind(QHostAddress(QHostAddress::LocalHost), quint16(0)));
        port = probe.localPort();
    }
    LogCapture log;
    auto host = std::make_unique<QWidget>();
    const SMap3DViewParams params = viewParams(port);
    FrameWnd3D* frame = showView(host.get(), params);
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(waitUntil([&] { return frame->scene()->isWorking(); }, kStartMs)) << log.lines().join("\n").toStdString();
    ASSERT_TRUE(waitUntil([&] { return atmosphereTablesMade(frame->scene()); }, kStartMs))
        << log.lines().join("\n").toStdString();

    CGeoScene3D_2* scene = frame->scene();
    // The software renderer offers no memory query: the object buffers are the low tier's, a quarter of the
    // product's.
    ASSERT_NE(scene->objectRenderer(), nullptr);
    EXPECT_EQ(scene->objectRenderer()->capacities().nodes, SSceneSizes().lowTierObjectNodes);
    EXPECT_EQ(scene->objectRenderer()->nodes().count, SSceneSizes().lowTierObjectNodes);
    EXPECT_EQ(scene->objectRenderer()->drawCommands().byteSize, 4 * SSceneSizes().lowTierObjectNodes * 20);
    QSignalSpy ready(scene, &IVisualScene::readyChanged);
    QUdpSocket udp;
    const auto send = [&](const QByteArray& datagram) {
        ASSERT_EQ(udp.writeDatagram(datagram, QHostAddress::LocalHost, port), datagram.size());
    };
    send(timeCommand(2024, 6, 21, 8, 30) + poseCommand({}));

    // Models are asked for once the scene has been ready: wait for it (the camera pose is sent again meanwhile, in
    // case the first datagram came before the socket was bound).
    QElapsedTimer clock;
    clock.start();
    qint64 sentAt = 0;
    const bool wasReady = waitUntil(
        [&] {
            for (const QList<QVariant>& args : ready)
                if (args.value(0).toBool())
                    return true;
            if (clock.elapsed() - sentAt > 5000) {
                sentAt = clock.elapsed();
                send(timeCommand(2024, 6, 21, 8, 30) + poseCommand({}));
            }
            return false;
        },
        kTilesMs);
    ASSERT_TRUE(wasReady) << "the scene never became ready (tile thread " << scene->tileThreadReady() << ", "
                          << scene->framesDrawn()
                          << " frames, last: " << scene->lastFrameReport().describe().constData() << ")\n"
                          << log.lines().join("\n").toStdString();
    std::printf("scene ready after %lld ms, %llu frames\n", qint64(clock.elapsed()),
                static_cast<unsigned long long>(scene->framesDrawn()));
    quint64 drawn = scene->framesDrawn();
    // A frame that left no pass out for want of its programs (they come from workers while the view draws).
    ASSERT_TRUE(waitUntil([&] { return scene->framesDrawn() >= drawn + 6 && !scene->lastFrameLeftOut(); }, kStartMs))
        << scene->lastFrameReport().describe().constData();
    const QImage before = frame->viewer()->grabFramebuffer().convertToFormat(QImage::Format_RGB888);

    // The host's object: 60 m ahead, 15 m to the east, its middle near the line of sight. Its model is not there
    // yet: the update asks for it and places the object, which is drawn once the model has come.
    const double ahead = 60.0, aside = 15.0;
    const float boxAltitude = kAltitude - float(ahead * std::tan(-kPitch * kPi / 180.0)) - kBoxHeight / 2;
    SHostObject right;
    right.id = 7;
    offset(ahead, aside, right.latitude, right.longitude);
    right.altitude = boxAltitude;
    send(poseCommand({right}));
    CObjectRenderer* objects = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            objects = scene->objectRenderer();
            return objects && objects->frameCounts().nodes >= 1;
        },
        kModelMs))
        << "the host's object was never drawn\n"
        << log.lines().join("\n").toStdString();

    // With the model delivered, command 1012 places a second box on the other side.
    double leftLatitude = 0.0, leftLongitude = 0.0;
    offset(ahead, -aside, leftLatitude, leftLongitude);
    send(placeCommand(leftLatitude, leftLongitude, boxAltitude));
    ASSERT_TRUE(waitUntil([&] { return objects->frameCounts().nodes >= 2; }, kModelMs))
        << "the placed object was never drawn\n"
        << log.lines().join("\n").toStdString();
    drawn = scene->framesDrawn();
    // A frame that left no pass out for want of its programs (they come from workers while the view draws).
    ASSERT_TRUE(waitUntil([&] { return scene->framesDrawn() >= drawn + 6 && !scene->lastFrameLeftOut(); }, kStartMs))
        << scene->lastFrameReport().describe().constData();
    const QImage after = frame->viewer()->grabFramebuffer().convertToFormat(QImage::Format_RGB888);
    ASSERT_EQ(after.size(), before.size());
    const QSize size = after.size();

    const QImage changed = difference(before, after);
    after.scaled(size * 2).save(QStringLiteral(VIEWER_BIN_DIR "/objects3d_view.png"));
    changed.scaled(size * 2).save(QStringLiteral(VIEWER_BIN_DIR "/objects3d_view_difference.png"));

    const QPointF r = project(*scene, right.latitude, right.longitude, right.altitude, size);
    const QPointF l = project(*scene, leftLatitude, leftLongitude, boxAltitude, size);
    std::printf("boxes project to (%.1f, %.1f) and (%.1f, %.1f)\n", r.x(), r.y(), l.x(), l.y());
    // The right box right of the centre, the left one left of it, both near the centre line.
    EXPECT_GT(r.x(), size.width() / 2 + 8);
    EXPECT_LT(l.x(), size.width() / 2 - 8);

    // About 10 m at 60 m: some 20 pixels across. Each box changes most of a small square around where it
    // projects; the rows above and below them and the columns between them stay as they were.
    const auto around = [](const QPointF& c, int half) {
        return QRect(int(std::lround(c.x())) - half, int(std::lround(c.y())) - half, 2 * half + 1, 2 * half + 1);
    };
    EXPECT_GT(changedPixels(changed, around(r, 3)), 35) << "right box";
    EXPECT_GT(changedPixels(changed, around(l, 3)), 35) << "left box";
    const int middle = int(std::lround((r.x() + l.x()) / 2));
    EXPECT_LT(changedPixels(changed, QRect(middle - 2, 0, 5, size.height())), 10) << "between the boxes";
    EXPECT_LT(changedPixels(changed, QRect(0, 0, size.width(), 24)), 20) << "top rows";
    EXPECT_LT(changedPixels(changed, QRect(0, size.height() - 24, size.width(), 24)), 20) << "bottom rows";
    EXPECT_EQ(log.count(QStringLiteral("failed to link")), 0) << log.lines().join("\n").toStdString();
}
} // namespace

VIEWER_GL_TEST_MAIN()
