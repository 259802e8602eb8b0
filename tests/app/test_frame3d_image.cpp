// The 3D view end to end: the view as the factory builds it, fed by the map-server simulator over loopback (relief,
// raster and the 3D vector server's star list), steered by the host's time and camera commands, draws terrain under
// a lit sky; the frame is read back from the view as a user would see it.

#include "FactoryView3DTest.h"
#include "GLTestFixture.h"
#include "WaitUntil.h"
#include "net/MapServerSimProcess.h"

#include "app/FrameWnd3D.h"
#include "app/SViewServerSettings.h"
#include "app/ViewFactories.h"
#include "geo/GeoConstants.h"
#include "net/CVisualController.h"
#include "net/SSharedCameraState.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/CViewer3D.h"

#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QVector3D>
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
constexpr int kRefineMs = 60000;

template <typename T>
void putLE(QByteArray& out, T value)
{
    const T le = qToLittleEndian(value);
    out.append(reinterpret_cast<const char*>(&le), int(sizeof(T)));
}

// Command 1002: the scene's date and time (raw 10 bytes: year, month, day, hour, minute, float seconds).
QByteArray timeCommand(quint16 year, quint8 month, quint8 day, quint8 hour, quint8 minute)
{
    QByteArray block;
    QDataStream out(&block, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_12);
    out << qint32(1002);
    QByteArray raw;
    putLE(raw, year);
    raw.append(char(month)).append(char(day)).append(char(hour)).append(char(minute));
    float seconds = 0.0f;
    quint32 bits = 0;
    std::memcpy(&bits, &seconds, 4);
    putLE(raw, bits);
    out.writeRawData(raw.constData(), raw.size());
    return block;
}

// Command 1000: the camera pose (raw 44 bytes) and no object updates.
QByteArray poseCommand(double latitude, double longitude, float altitude, float heading, float pitch)
{
    QByteArray block;
    QDataStream out(&block, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_12);
    out << qint32(1000);
    QByteArray raw;
    const auto putDouble = [&raw](double v) {
        quint64 bits = 0;
        std::memcpy(&bits, &v, 8);
        putLE(raw, bits);
    };
    const auto putFloat = [&raw](float v) {
        quint32 bits = 0;
        std::memcpy(&bits, &v, 4);
        putLE(raw, bits);
    };
    putDouble(latitude);
    putDouble(longitude);
    putFloat(altitude);
    putFloat(heading);
    putFloat(pitch);
    putFloat(0.0f); // roll
    for (int i = 0; i < 3; ++i)
        putFloat(0.0f); // motion words
    out.writeRawData(raw.constData(), raw.size());
    out << qint32(0);
    return block;
}

QVector3D meanColour(const QImage& image, const QRect& r)
{
    QVector3D sum;
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            sum += QVector3D(float(c.redF()), float(c.greenF()), float(c.blueF()));
            ++n;
        }
    return n ? sum / float(n) : QVector3D();
}

class Frame3DImage : public FactoryView3DTest
{};

// Seen from 6 km above the foothills south of the simulator's cone, looking north and down a little, at the local
// morning of midsummer: the sky fills the top of the frame, bluer than red and brighter at the zenith side than the
// ground, and the simulator's pastel raster tiles cover the bottom.
TEST_F(Frame3DImage, TerrainFromTheSimulatorUnderALitSky)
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
    QSignalSpy ready(scene, &IVisualScene::readyChanged);
    const auto send = [&](const QByteArray& block) {
        QMetaObject::invokeMethod(frame->controller(), "onMapRequest", Qt::QueuedConnection, Q_ARG(QByteArray, block));
    };
    send(timeCommand(2024, 6, 21, 8, 30));
    send(poseCommand(43.9, 45.0, 6000.0f, 0.0f, -12.0f));

    // Tiles come: the first frame is drawn once a tile is cached, then finer levels fill in for a while (until the
    // scene reports it has what it wants, or the bound passes: coarse tiles show terrain under the sky as well).
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(waitUntil([&] { return scene->framesDrawn() > 0; }, kTilesMs)) << log.lines().join("\n").toStdString();
    std::printf("first frame after %lld ms\n", qint64(clock.elapsed()));
    const bool complete = waitUntil(
        [&] {
            for (const QList<QVariant>& args : ready)
                if (args.value(0).toBool())
                    return true;
            return false;
        },
        kRefineMs);
    std::printf("tiles %s after %lld ms, %llu frames\n", complete ? "complete" : "still coming", qint64(clock.elapsed()),
                static_cast<unsigned long long>(scene->framesDrawn()));
    const quint64 drawn = scene->framesDrawn();
    // A frame that left no pass out for want of its programs (they come from workers while the view draws).
    ASSERT_TRUE(waitUntil([&] { return scene->framesDrawn() >= drawn + 4 && !scene->lastFrameLeftOut(); }, kStartMs))
        << scene->lastFrameReport().describe().constData();

    const QImage image = frame->viewer()->grabFramebuffer().convertToFormat(QImage::Format_RGB888);
    image.scaled(image.size() * 2).save(QStringLiteral(VIEWER_BIN_DIR "/frame3d_terrain_under_sky.png"));
    ASSERT_EQ(image.size(), QSize(params.width, params.height));

    const int w = image.width(), h = image.height();
    const QVector3D sky = meanColour(image, QRect(0, 0, w, h / 8));
    const QVector3D ground = meanColour(image, QRect(0, h - h / 8, w, h / 8));
    const auto text = [](const QVector3D& c) {
        return QStringLiteral("(%1, %2, %3)").arg(c.x()).arg(c.y()).arg(c.z()).toStdString();
    };
    // A lit day sky: blue over red, not dark.
    EXPECT_GT(sky.z(), sky.x() + 0.05f) << "sky " << text(sky);
    EXPECT_GT(sky.z(), 0.25f) << "sky " << text(sky);
    // Terrain below: lit (not black) and far less blue than the sky (an image upside down fails both).
    EXPECT_GT(ground.length(), 0.15f) << "ground " << text(ground);
    EXPECT_LT(ground.z() - ground.x(), sky.z() - sky.x() - 0.1f) << "sky " << text(sky) << " ground " << text(ground);
    EXPECT_EQ(log.count(QStringLiteral("failed to link")), 0) << log.lines().join("\n").toStdString();

    // A program that quits stops the controller and then the scene's worker threads, which read the shared camera
    // state until they have stopped: the state outlives the controller and stays with the scene, holding the pose
    // (the frame is destroyed afterwards, with the host widget).
    frame->stopForQuit();
    SSharedCameraState* state = frame->sharedState();
    ASSERT_NE(state, nullptr) << "the shared camera state went with the controller";
    {
        QReadLocker lock(&state->lock);
        EXPECT_NEAR(state->camera.latitude() * geo::kRadToDeg, 43.9, 1e-6);
    }
}
} // namespace

VIEWER_GL_TEST_MAIN()
