// A lidar sensor end to end: the 3D view as the factory builds it, fed by the map-server simulator over loopback,
// gets a host object with type-2 symbol graphics and the labels mode through its command entry; the frame read back
// from the view shows the sensor's fan of green scan lines on the side its angles name, and only there.

#include "FactoryView3DTest.h"
#include "GLTestFixture.h"
#include "WaitUntil.h"
#include "net/CommandBlock.h"
#include "net/MapServerSimProcess.h"

#include "app/FrameWnd3D.h"
#include "app/SViewServerSettings.h"
#include "app/ViewFactories.h"
#include "net/CVisualController.h"
#include "net/VisualTypes.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/CViewer3D.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtEndian>

#include <cstdio>
#include <cstring>
#include <memory>

namespace
{
const bool kReducedAtmosphere = qputenv("VIEWER_ATMOSPHERE_PRECISION", "reduced");
const bool kSmallTileCache = qputenv("VIEWER_SCENE_TILE_SLOTS", "96");

// Bounds for hangs on a loaded machine, not speed goals.
constexpr int kStartMs = 90000;
constexpr int kTilesMs = 180000;

constexpr double kLatitude = 43.9;
constexpr double kLongitude = 45.0;

QByteArray timeCommand()
{
    SVisualTime t;
    t.year = 2024;
    t.month = 6;
    t.day = 21;
    t.hour = 8;
    t.minute = 30;
    return Block().i32(1002).raw(t).data();
}

// The camera 2000 m up, looking straight down with north up; with one object update: the sensor 1000 m below it.
QByteArray poseCommand()
{
    SVisualCameraPose pose;
    pose.latitude = kLatitude;
    pose.longitude = kLongitude;
    pose.altitude = 4000.0f;
    pose.heading = 0.0f;
    pose.pitch = -90.0f;
    SVisualObjectHead head;
    head.modelType = 7;
    head.modelSubtype = 1;
    head.objectId = 42;
    SVisualObjectState state;
    state.latitude = kLatitude;
    state.longitude = kLongitude;
    state.altitude = 3000.0f;
    state.heading = 90.0f;
    return Block().i32(1000).raw(pose).i32(1).raw(head).raw(state).data();
}

QByteArray symbolGraphicsCommand(float start, float end)
{
    SVisualObjectSymbolGraphicsSettings s;
    s.colour1 = 0xFFFF0000u;
    s.flags = 2; // a sensor that draws scan lines
    s.startAngle = start;
    s.endAngle = end;
    return Block().i32(1026).u64(42).raw(s).data();
}

QByteArray visualModeCommand(quint32 flags)
{
    SVisualMode m;
    m.flags = flags;
    return Block().i32(1021).raw(m).data();
}

bool isLine(QRgb c)
{
    return qGreen(c) > 150 && qRed(c) < 90 && qBlue(c) < 90;
}
} // namespace

class LidarView : public FactoryView3DTest
{};

// The fan from east towards north (0 to 90 degrees, 1800 m at +-20 degrees) covers the upper right quarter of the
// frame around the sensor under its centre; the lower left quarter shows none of it. Before the labels mode nothing
// is drawn.
TEST_F(LidarView, ScanLinesOfASensorShowWhereItsAnglesPoint)
{
    SimProcess sim;
    ASSERT_TRUE(sim.started());
    writeServers(sim);

    LogCapture log;
    auto host = std::make_unique<QWidget>();
    const SMap3DViewParams params = viewParams();
    FrameWnd3D* frame = showView(host.get(), params);
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(waitUntil([&] { return frame->scene()->isWorking(); }, kStartMs)) << log.lines().join("\n").toStdString();
    ASSERT_TRUE(waitUntil([&] { return atmosphereTablesMade(frame->scene()); }, kStartMs))
        << log.lines().join("\n").toStdString();

    CGeoScene3D_2* scene = frame->scene();
    CLidarRenderer::SParameters lidar;
    lidar.faceSize = 64; // the product's 512 behind the knob
    scene->setLidarParameters(lidar);
    const auto send = [&](const QByteArray& block) {
        QMetaObject::invokeMethod(frame->controller(), "onMapRequest", Qt::QueuedConnection, Q_ARG(QByteArray, block));
    };
    send(timeCommand());
    send(poseCommand());
    send(symbolGraphicsCommand(0.0f, 90.0f));
    ASSERT_TRUE(waitUntil([&] { return scene->framesDrawn() > 0; }, kTilesMs)) << log.lines().join("\n").toStdString();
    auto frames = [&](int n) {
        const quint64 drawn = scene->framesDrawn();
        // ... and a frame that left no pass out for want of its programs (they come from workers).
        return waitUntil([&] { return scene->framesDrawn() >= drawn + quint64(n) && !scene->lastFrameLeftOut(); },
                         kStartMs);
    };
    ASSERT_TRUE(frames(3));
    ASSERT_NE(scene->lidarRenderer(), nullptr);
    auto greenIn = [](const QImage& image, const QRect& r) {
        int n = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                n += isLine(image.pixel(x, y)) ? 1 : 0;
        return n;
    };
    const QImage before = frame->viewer()->grabFramebuffer().convertToFormat(QImage::Format_RGB888);
    EXPECT_EQ(greenIn(before, before.rect()), 0);

    send(visualModeCommand(0x7)); // the labels mode: lidar on
    ASSERT_TRUE(waitUntil([&] { return (scene->visualMode().flags & 0x7u) == 0x7u; }, kStartMs));
    ASSERT_TRUE(frames(4));
    const QImage image = frame->viewer()->grabFramebuffer().convertToFormat(QImage::Format_RGB888);
    image.scaled(image.size() * 2).save(QStringLiteral(VIEWER_BIN_DIR "/lidar_scan_lines.png"));
    ASSERT_EQ(image.size(), QSize(params.width, params.height));
    const int w = image.width(), h = image.height();
    // Image rows run from the top: north-east is the upper right quarter.
    const int upperRight = greenIn(image, QRect(w / 2 + 2, 0, w / 2 - 2, h / 2 - 2));
    const int lowerLeft = greenIn(image, QRect(0, h / 2 + 2, w / 2 - 2, h / 2 - 2));
    const int upperLeft = greenIn(image, QRect(0, 0, w / 2 - 2, h / 2 - 2));
    const int lowerRight = greenIn(image, QRect(w / 2 + 2, h / 2 + 2, w / 2 - 2, h / 2 - 2));
    EXPECT_GT(upperRight, 100);
    EXPECT_EQ(lowerLeft, 0);
    EXPECT_EQ(upperLeft, 0);
    EXPECT_EQ(lowerRight, 0);
    EXPECT_GT(scene->lidarRenderer()->lastScanLinePatches(), 0);
    ASSERT_EQ(scene->lidarRenderer()->sensors().size(), 1);
    EXPECT_NE(scene->lidarRenderer()->sensors().value(42).texture, 0u); // its cube map was drawn
    EXPECT_EQ(log.count(QStringLiteral("failed to link")), 0) << log.lines().join("\n").toStdString();
    EXPECT_EQ(log.count(QStringLiteral("lidar: program")), 0) << log.lines().join("\n").toStdString();
}

VIEWER_GL_TEST_MAIN()
