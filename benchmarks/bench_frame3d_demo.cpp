// The 3D demo's first pose, the frame a user of tools/run-3d-demo.sh sees: the view its factory builds at 640 x 400,
// fed by map-server-sim over loopback as the demo starts it (relief, raster as aerial imagery, 3D vector tiles), with
// the statements of tools/host-sim/demo3d.txt up to its first wait sent to the view's controller (time of day,
// atmosphere, wind, mode, the three objects on the ground, the cloud field, the pose). Once the view is ready (it
// reported readiness and no tile waits) and the sky's tables for the demo's aerosol are made, an iteration is the
// wall time of frames the view paints on its own (the widget's continuous repaint: the frame, the overlay and the
// swap), the pose and objects sent again as the host does. Part of bench_frame3d, whose main() holds the frame-rate
// goal against this benchmark; the sky's tables at the reduced precision that main() asks for.
#include "tests/net/MapServerSimProcess.h"
#include "tools/host-sim/HostScript.h"

#include "app/FrameWnd3D.h"
#include "app/SViewServerSettings.h"
#include "app/ViewFactories.h"
#include "net/CVisualController.h"
#include "net/VisualCommands.h"
#include "render/deferred/AtmosphereGLModel.h"
#include "scene3d/CGeoScene3D_2.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <memory>

namespace
{
// Bounds for a loaded machine, not speed goals.
constexpr int kStartMs = 600000;
constexpr int kReadyMs = 900000;
constexpr int kFramesMs = 120000;
// Frames per iteration.
constexpr int kFrames = 4;

bool processUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

bool skyTablesMade(CGeoScene3D_2* scene)
{
    AtmosphereGLModel* model = scene->atmosphereModel();
    return !model || !model->precomputeBusy();
}

// The view, its simulator and the demo's first pose, made once and kept for every repetition.
class CDemoFirstPose
{
public:
    CDemoFirstPose(int width, int height) : m_sim({"--topographic", "off", "--imagery"})
    {
        if (!m_sim.started() || !m_tmp.isValid()) {
            m_error = "map-server-sim did not start";
            return;
        }
        for (const char* dir : {"bin", "Ini", "Data"})
            QDir(m_tmp.path()).mkpath(dir);
        CGeoScene3D_2::setAtmosphereCacheDirectory(m_tmp.filePath("Data"));
        viewServerSettings3D() = SViewServerSettings3D();
        QFile servers(m_tmp.filePath("Ini/pluginViewer.ini"));
        servers.open(QIODevice::WriteOnly);
        servers.write(QStringLiteral("HOSTRELIEF=127.0.0.1\nPORTRELIEF=%1\nHOSTRASTER=127.0.0.1\nPORTRASTER=%2\n"
                                     "HOSTVISUAL=127.0.0.1\nPORTVISUAL=%3\n")
                          .arg(m_sim.port("relief"))
                          .arg(m_sim.port("raster"))
                          .arg(m_sim.port("visual"))
                          .toUtf8());
        servers.close();
        if (!readScript())
            return;

        SMap3DViewParams params;
        params.appDir = m_tmp.filePath("bin");
        params.width = width;
        params.height = height;
        // The demo's tile slots (tools/run-3d-demo.sh), unless the environment names others.
        if (qEnvironmentVariableIsEmpty("VIEWER_SCENE_TILE_SLOTS"))
            qputenv("VIEWER_SCENE_TILE_SLOTS", "256");
        m_host = std::make_unique<QWidget>();
        m_frame = createMap3DView(m_host.get(), params);
        if (!m_frame) {
            m_error = "the factory built no view";
            return;
        }
        auto* layout = new QVBoxLayout(m_host.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(m_frame);
        m_host->resize(width, height);
        m_host->show();
        m_scene = m_frame->scene();
        if (!processUntil([this] { return m_scene->isWorking() && skyTablesMade(m_scene); }, kStartMs)) {
            m_error = "the view did not start";
            return;
        }
        for (const QByteArray& block : m_setUp)
            send(block);
        send(m_pose);
        QElapsedTimer clock;
        clock.start();
        // Ready for the pose: the scene said so after it had asked for tiles, and nothing waits to be made.
        bool missing = false;
        const bool ready = processUntil(
            [&] {
                send(m_pose);
                missing = missing || !m_scene->sceneReady();
                return missing && m_scene->sceneReady() && m_scene->pendingTiles().isEmpty();
            },
            kReadyMs);
        m_readyMs = double(clock.elapsed());
        if (!ready) {
            m_error = "the view did not get ready at the first pose";
            return;
        }
        // The demo's aerosol makes the sky's tables again: the frames are timed once that is done (the worker's
        // slices would otherwise come and go between them).
        if (!processUntil(
                [this] {
                    send(m_pose);
                    return skyTablesMade(m_scene);
                },
                kStartMs))
            m_error = "the sky's tables did not come";
    }
    ~CDemoFirstPose()
    {
        m_host.reset();
        QCoreApplication::processEvents();
    }

    const char* error() const { return m_error; }
    double readyMs() const { return m_readyMs; }
    quint64 framesDrawn() const { return m_scene->framesDrawn(); }

    // Paints until n more frames were drawn; false when they did not come in time.
    bool frames(int n)
    {
        const quint64 target = m_scene->framesDrawn() + quint64(n);
        return processUntil(
            [&] {
                send(m_pose);
                return m_scene->framesDrawn() >= target;
            },
            kFramesMs);
    }

private:
    bool readScript()
    {
        QFile file(QStringLiteral(VIEWER_SOURCE_DIR "/tools/host-sim/demo3d.txt"));
        if (!file.open(QIODevice::ReadOnly)) {
            m_error = "cannot read tools/host-sim/demo3d.txt";
            return false;
        }
        const SHostScript script = parseHostScript(QString::fromUtf8(file.readAll()));
        if (!script.error.isEmpty()) {
            m_error = "the demo's script does not parse";
            return false;
        }
        using namespace hostsim;
        QList<SVisualCloud> clouds;
        QVector<SObjectUpdate> objects;
        SVisualCameraPose pose;
        bool posed = false;
        for (const SHostStep& s : script.steps) {
            if (s.kind == SHostStep::Wait)
                break;
            switch (s.kind) {
            case SHostStep::Time:
                m_setUp.append(command(visualcmd::Time, raw(s.time)));
                break;
            case SHostStep::Atmosphere:
                m_setUp.append(command(visualcmd::Atmosphere, raw(s.atmosphere)));
                break;
            case SHostStep::Wind:
                m_setUp.append(command(visualcmd::Wind, int32(1) + raw(s.wind)));
                break;
            case SHostStep::Mode: {
                SVisualMode mode;
                mode.flags = s.flags;
                m_setUp.append(command(visualcmd::VisualMode, raw(mode)));
                break;
            }
            case SHostStep::Cloud:
                clouds.append(s.cloud);
                break;
            case SHostStep::Object:
                objects.append(SObjectUpdate{s.head, s.state});
                break;
            case SHostStep::Pose:
                pose = s.pose;
                posed = true;
                break;
            default:
                break;
            }
        }
        if (!clouds.isEmpty()) {
            QByteArray payload = int32(clouds.size());
            for (const SVisualCloud& c : clouds)
                payload += raw(c);
            m_setUp.append(command(visualcmd::Cloud, payload));
        }
        if (!posed) {
            m_error = "the demo's script has no pose before its first wait";
            return false;
        }
        m_pose = poseCommand(pose, objects);
        return true;
    }

    void send(const QByteArray& block)
    {
        QMetaObject::invokeMethod(m_frame->controller(), "onMapRequest", Qt::QueuedConnection,
                                  Q_ARG(QByteArray, block));
    }

    SimProcess m_sim;
    QTemporaryDir m_tmp;
    QVector<QByteArray> m_setUp;
    QByteArray m_pose;
    std::unique_ptr<QWidget> m_host;
    FrameWnd3D* m_frame = nullptr;
    CGeoScene3D_2* m_scene = nullptr;
    const char* m_error = nullptr;
    double m_readyMs = 0.0;
};

std::unique_ptr<CDemoFirstPose> gDemo;

// The demo's first pose, frames painted by the view (manual time: wall time per frame).
void BM_DemoFirstPose(benchmark::State& s)
{
    if (!gDemo)
        gDemo = std::make_unique<CDemoFirstPose>(int(s.range(0)), int(s.range(1)));
    if (gDemo->error()) {
        s.SkipWithError(gDemo->error());
        return;
    }
    double wall = 0.0;
    gDemo->frames(1); // the first frame after the last repetition's end may be half over
    for (auto _ : s) {
        QElapsedTimer clock;
        clock.start();
        if (!gDemo->frames(kFrames)) {
            s.SkipWithError("the view stopped drawing");
            return;
        }
        const double seconds = double(clock.nsecsElapsed()) * 1e-9;
        wall += seconds;
        s.SetIterationTime(seconds / kFrames);
    }
    const double n = double(std::max<benchmark::IterationCount>(s.iterations(), 1)) * kFrames;
    s.counters["fps"] = n / wall;
    s.counters["wall_ms"] = wall / n * 1e3;
    s.counters["ready_s"] = gDemo->readyMs() * 1e-3;
}
BENCHMARK(BM_DemoFirstPose)->Args({640, 400})->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
} // namespace

// For bench_frame3d's tear-down: the view goes while the benchmarks' context still exists.
void releaseDemoFirstPose()
{
    gDemo.reset();
}
