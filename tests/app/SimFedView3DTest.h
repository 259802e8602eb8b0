// The 3D view as its factory builds it, fed by the map-server simulator over loopback and steered through its
// controller with host commands: start, poses, settling on the tiles the scene wants, read-back frames compared
// with and without a part of the picture (visual-mode bits), and where a geographic point lands in the frame.
#pragma once

#include "FactoryView3DTest.h"
#include "GLTestFixture.h"
#include "HostCommands3D.h"
#include "WaitUntil.h"

#include "app/FrameWnd3D.h"
#include "geo/Matrix4x4D.h"
#include "net/CVisualController.h"
#include "render/objects/DynamicObjects.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/CViewer3D.h"

#include <QElapsedTimer>
#include <QImage>
#include <QSignalSpy>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

// Pixels whose colours differ by more than a few levels in some channel.
inline QImage differenceMask(const QImage& a, const QImage& b, int threshold = 12)
{
    QImage mask(a.size(), QImage::Format_Grayscale8);
    mask.fill(0);
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const int d = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                    std::abs(qBlue(p) - qBlue(q))});
            if (d > threshold)
                mask.setPixel(x, y, 255);
        }
    return mask;
}

// The share of a mask's set pixels in a rectangle.
inline double fraction(const QImage& mask, const QRect& r)
{
    int n = 0, all = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            n += qGray(mask.pixel(x, y)) > 0 ? 1 : 0;
            ++all;
        }
    return all ? double(n) / all : 0.0;
}

class SimFedView3DTest : public FactoryView3DTest
{
protected:
    // Bounds for hangs on a loaded machine, not speed goals.
    static constexpr int kStartMs = 240000;
    static constexpr int kTilesMs = 180000;
    static constexpr int kRefineMs = 150000;

    explicit SimFedView3DTest(const QStringList& simArguments = {}) : sim(simArguments) {}

    // beforeInit runs with the scene built and its GL set-up still to come.
    void start(const std::function<void(CGeoScene3D_2*)>& beforeInit = {})
    {
        ASSERT_TRUE(sim.started());
        writeServers(sim);
        host = std::make_unique<QWidget>();
        params = viewParams();
        frame = showView(host.get(), params);
        ASSERT_NE(frame, nullptr);
        if (beforeInit)
            beforeInit(frame->scene());
        ASSERT_TRUE(waitUntil([&] { return frame->scene()->isWorking(); }, kStartMs))
            << log.lines().join("\n").toStdString();
        scene = frame->scene();
        ASSERT_TRUE(waitUntil([&] { return atmosphereTablesMade(scene); }, kStartMs))
            << log.lines().join("\n").toStdString();
    }
    void send(const QByteArray& block)
    {
        QMetaObject::invokeMethod(frame->controller(), "onMapRequest", Qt::QueuedConnection, Q_ARG(QByteArray, block));
    }
    // n frames more, and then a frame that left no pass out for want of its programs (they are built on workers
    // and come while the view already draws).
    void frames(int n)
    {
        const quint64 drawn = scene->framesDrawn();
        ASSERT_TRUE(waitUntil([&] { return scene->framesDrawn() >= drawn + quint64(n) && !scene->lastFrameLeftOut(); },
                              kStartMs))
            << scene->lastFrameReport().describe().constData();
    }
    QImage grab()
    {
        return frame->viewer()->grabFramebuffer().convertToFormat(QImage::Format_RGB888);
    }
    // After a new pose: frames go on until the scene has the tiles it wants and has processed them (and whatever
    // else `done` waits for), and the picture stays the same over a few frames but for the waves (or the bounds
    // pass; the test then judges the last picture). A smaller refineMs suits a picture that coarse tiles show.
    // settledComplete and settledStill tell whether the tiles came and whether the picture came to rest.
    QImage settle(const std::function<bool()>& done = {}, int refineMs = kRefineMs)
    {
        settledComplete = settledStill = false;
        QElapsedTimer clock;
        clock.start();
        QSignalSpy ready(scene, &IVisualScene::readyChanged);
        EXPECT_TRUE(waitUntil([&] { return scene->framesDrawn() > 0; }, kTilesMs));
        // The commands sent before take effect with the next frames, and the tile selection sees the new camera only
        // then: a readiness change before that (a screen change at the old place, say) is not the new place's.
        frames(3);
        // A new place makes tiles missing first; then they come until the scene has what it wants.
        const auto seen = [&ready](bool value) {
            for (const QList<QVariant>& args : ready)
                if (args.value(0).toBool() == value)
                    return true;
            return false;
        };
        waitUntil([&] { return seen(false); }, 20000);
        const bool complete = waitUntil(
            [&] {
                return !ready.isEmpty() && ready.last().value(0).toBool() && scene->pendingTiles().isEmpty()
                       && !scene->tileWorkWaits() && (!done || done());
            },
            refineMs);
        std::printf("tiles %s (%d pending) after %lld ms\n", complete ? "complete" : "still coming",
                    int(scene->pendingTiles().size()), qint64(clock.elapsed()));
        settledComplete = complete;
        QImage last = grab();
        // Still over two spans of four frames: a tile's maps made again (a new season's) change the picture in one
        // step after frames that showed the old ones.
        for (int i = 0, still = 0; i < 30 && !settledStill; ++i) {
            frames(4);
            const QImage next = grab();
            const double changed = fraction(differenceMask(last, next, 24), next.rect());
            last = next;
            still = changed < 0.002 ? still + 1 : 0;
            settledStill = still >= 2;
        }
        std::printf("settled %s after %lld ms\n", settledStill ? "still" : "still changing", qint64(clock.elapsed()));
        return last;
    }
    // The picture with a visual-mode flag word, after a few frames.
    QImage withMode(quint32 flags)
    {
        send(host3d::modeCommand(flags));
        frames(6);
        return grab();
    }
    // The picture once the frame's temporal filter has taken in the last change (small details such as distant
    // houses fade in and out over more frames than settle() and withMode() wait for): frames go on until two
    // pictures four frames apart differ in at most `still` pixels, at most `rounds` times.
    QImage steady(int still = 2, int rounds = 20)
    {
        QImage last = grab();
        for (int i = 0; i < rounds; ++i) {
            frames(4);
            const QImage next = grab();
            const double changed = fraction(differenceMask(last, next), next.rect()) * next.width() * next.height();
            last = next;
            if (changed < still + 0.5)
                return last;
        }
        std::printf("the picture still changes after %d frames\n", 4 * rounds);
        return last;
    }
    static void save(const QImage& image, const QString& name)
    {
        image.scaled(image.size() * 2).save(QStringLiteral(VIEWER_BIN_DIR "/frame3d_%1.png").arg(name));
    }
    // Where a point lands in the frame (pixels, rows from the top), with the frame camera's matrices; false when it
    // lies behind the camera.
    bool project(double latitude, double longitude, double altitude, QPointF& pixel) const
    {
        const Matrix4x4D pose = composeObjectPose(latitude, longitude, altitude, 0.0, 0.0, 0.0);
        const Vector3D eye = scene->frameState().view.map(pose.map(Vector3D{0.0, 0.0, 0.0}));
        const Matrix4x4D& p = scene->frameState().projection;
        const double x = p(0, 0) * eye.x + p(0, 1) * eye.y + p(0, 2) * eye.z + p(0, 3);
        const double y = p(1, 0) * eye.x + p(1, 1) * eye.y + p(1, 2) * eye.z + p(1, 3);
        const double w = p(3, 0) * eye.x + p(3, 1) * eye.y + p(3, 2) * eye.z + p(3, 3);
        if (w <= 0.0)
            return false;
        pixel = QPointF((x / w * 0.5 + 0.5) * params.width, (0.5 - y / w * 0.5) * params.height);
        return true;
    }

    bool settledComplete = false;
    bool settledStill = false;

    SimProcess sim;
    LogCapture log;
    std::unique_ptr<QWidget> host;
    SMap3DViewParams params;
    FrameWnd3D* frame = nullptr;
    CGeoScene3D_2* scene = nullptr;
};
