// The 3D scene's start on llvmpipe (run under xvfb-run):
// - BM_FirstPicture: the program itself, from exec to its first frame with terrain, a 640 x 400 view fed by
//   map-server-sim; cold (an empty shader cache and a new program tree, so nothing made before is found) and warm
//   (the caches a start before left). The time is the wall time to the first picture; the counters are the start
//   stages as the program reports them in its log ("NAME took N ms"), summed into context, programs, atmosphere and
//   first tiles, and each stage on its own. The program gets the environment of the benchmark (set
//   VIEWER_ATMOSPHERE_PRECISION to measure another precision than the product's); BENCH_FIRST_PICTURE_LIMIT_S bounds
//   one start (600 s unless set).
// - BM_SceneStart: the scene in this process at the product's sizes, its GL set-up and the hand-over to its workers
//   up to startWork, then its destruction (a trend, not a goal).
// - BM_MapProcessorInitialize: the surface-map processor's set-up with storage for the first 32 layers (as the scene
//   starts) beside storage for all 2000.

#include "GLBenchmarkMain.h"
#include "GLTestFixture.h"
#include "WaitUntil.h"
#include "tests/app/ViewerProcessTools3D.h"
#include "tests/scene3d/SceneTestView.h"

#include "scene3d/CGeoScene3D_2.h"
#include "terrain/maps/CTerrainMapProcessor.h"

#include "app/GLCurrent.h"
#include "net/VisualTypes.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QMap>
#include <QOpenGLFunctions_4_5_Compatibility>

namespace
{
GLTestContext* gContext = nullptr;

void BM_SceneStart(benchmark::State& state)
{
    gContext->makeCurrent();
    SSharedCameraState camera;
    camera.camera.resize(320, 256);
    StubSceneView view;
    for (auto _ : state) {
        auto scene = std::make_unique<CGeoScene3D_2>(&camera);
        scene->init(&view);
        if (!waitUntil([&] { return scene->isWorking(); }, 60000)) {
            state.SkipWithError("the scene did not start its work");
            break;
        }
        gContext->makeCurrent();
        scene.reset();
        gContext->makeCurrent();
        currentGLFunctions()->glFinish();
    }
}

void BM_MapProcessorInitialize(benchmark::State& state)
{
    gContext->makeCurrent();
    GlobalVisualSettings settings;
    CTerrainMapProcessor::SParameters parameters;
    parameters.initialLayers = int(state.range(0));
    parameters.gpuMemoryKiB = [] { return qint64(0); };
    for (auto _ : state) {
        CTerrainMapProcessor processor(&settings, parameters);
        processor.initialize(nullptr);
        currentGLFunctions()->glFinish();
        processor.releaseGL();
    }
    state.counters["layers"] = double(parameters.initialLayers);
}

// One start of the program in its tree under root with the shader cache in cacheDir, to its first picture: the
// milliseconds from exec, and the stages the program logged meanwhile (name, ms); -1 when it did not get there
// within limitMs (why is in error).
qint64 runToFirstPicture(Simulator& sim, const QString& root, const QString& cacheDir, qint64 limitMs,
                         QVector<QPair<QString, double>>& stages, QString& error)
{
    const quint16 port = makeViewerTree(root, sim, QStringLiteral("640 400"));
    if (port == 0) {
        error = QStringLiteral("the program's tree cannot be made under ") + root;
        return -1;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MESA_SHADER_CACHE_DIR", cacheDir);
    QProcess viewer;
    viewer.setProcessEnvironment(env);
    viewer.setProcessChannelMode(QProcess::MergedChannels);
    Host host(port);
    QElapsedTimer clock;
    clock.start();
    viewer.start(QDir(root).filePath("bin/viewer"), QStringList());
    const QRegularExpression stageLine(QStringLiteral("^(.+) took (\\d+) ms$"));
    QString log;
    qint64 firstPicture = -1;
    qint64 lastPose = -1000;
    while (firstPicture < 0 && clock.elapsed() < limitMs && viewer.state() != QProcess::NotRunning) {
        viewer.waitForReadyRead(20);
        log += QString::fromLocal8Bit(viewer.readAll());
        if (log.contains(QStringLiteral("loading the first tiles took")))
            firstPicture = clock.elapsed();
        if (clock.elapsed() - lastPose >= 500) {
            // Over the simulator's hills, as the process tests look at them.
            host.time(2024, 6, 21, 8, 0);
            host.pose(44.0, 44.0, 3000.0f, 45.0f, -20.0f);
            lastPose = clock.elapsed();
        }
    }
    for (const QString& line : log.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = stageLine.match(line.trimmed());
        if (m.hasMatch())
            stages.append({m.captured(1), m.captured(2).toDouble()});
    }
    if (firstPicture < 0)
        error = viewer.state() == QProcess::NotRunning ? QStringLiteral("the program ended before its first picture")
                                                       : QStringLiteral("no first picture within the limit");
    QElapsedTimer quitting;
    quitting.start();
    while (viewer.state() != QProcess::NotRunning && quitting.elapsed() < 30000) {
        host.quit();
        viewer.waitForFinished(250);
    }
    if (viewer.state() != QProcess::NotRunning) {
        viewer.kill();
        viewer.waitForFinished(10000);
    }
    return firstPicture;
}

// The kind of a start stage by its name, as the counters sum them.
QString stageKind(const QString& name)
{
    if (name.contains(QLatin1String("context")))
        return QStringLiteral("context_ms");
    if (name.contains(QLatin1String("atmosphere")))
        return QStringLiteral("atmosphere_ms");
    if (name.contains(QLatin1String("shader")) || name.contains(QLatin1String("program")))
        return QStringLiteral("programs_ms");
    if (name.contains(QLatin1String("tiles")))
        return QStringLiteral("first_tiles_ms");
    return QStringLiteral("other_ms");
}

void BM_FirstPicture(benchmark::State& state)
{
    const bool warm = state.range(0) != 0;
    Simulator sim({});
    if (!sim.ready()) {
        state.SkipWithError("map-server-sim did not start");
        return;
    }
    bool limitOk = false;
    const qint64 limitS = qEnvironmentVariableIntValue("BENCH_FIRST_PICTURE_LIMIT_S", &limitOk);
    const qint64 limitMs = (limitOk && limitS > 0 ? limitS : 600) * 1000;
    QTemporaryDir dir;
    const QString cache = dir.filePath(QStringLiteral("shader-cache"));
    const QString warmRoot = dir.filePath(QStringLiteral("warm"));
    QVector<QPair<QString, double>> stages;
    QString error;
    if (warm && runToFirstPicture(sim, warmRoot, cache, limitMs, stages, error) < 0) {
        state.SkipWithError(("the start that fills the caches: " + error).toUtf8().constData());
        return;
    }
    QMap<QString, double> sums;
    int run = 0;
    for (auto _ : state) {
        // Cold: a tree and a shader cache of its own for each start.
        const QString root = warm ? warmRoot : dir.filePath(QStringLiteral("cold%1").arg(run));
        const QString cacheDir = warm ? cache : dir.filePath(QStringLiteral("cold-cache%1").arg(run));
        ++run;
        stages.clear();
        const qint64 ms = runToFirstPicture(sim, root, cacheDir, limitMs, stages, error);
        if (ms < 0) {
            state.SkipWithError(error.toUtf8().constData());
            break;
        }
        state.SetIterationTime(double(ms) / 1000.0);
        for (const auto& stage : stages) {
            sums[stageKind(stage.first)] += stage.second;
            sums[QStringLiteral("stage: ") + stage.first] += stage.second;
        }
    }
    for (auto it = sums.constBegin(); it != sums.constEnd(); ++it)
        state.counters[it.key().toStdString()] = benchmark::Counter(it.value() / std::max(1, run));
}

BENCHMARK(BM_FirstPicture)->ArgName("warm")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SceneStart)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MapProcessorInitialize)->Arg(32)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(2);
} // namespace

int main(int argc, char** argv)
{
    return runGLBenchmarks(argc, argv, &gContext);
}
