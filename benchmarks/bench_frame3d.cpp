// One 3D frame, split by stage. On the CPU, beside the 14 ms a frame has: the tile selection for a 1920 x 1056 view
// over a full synthetic cache, the frame's records with 2000 host objects in the object table (frame begin with its
// object pass, camera block, tile block, cloud records) and the pass plan. On llvmpipe (run under xvfb-run): the 3D
// demo's first pose as its view draws it (bench_frame3d_demo.cpp: its tiles, objects and cloud field, 640 x 400; the
// frame-rate goal), and, as sub-cases, the scene's whole frame over one tile of sea and land with sun shadows, the
// atmosphere and a cloud layer at 320 x 256 and 640 x 400, after warm-up frames that compile every program and
// shader variant the frame uses: about twice as fast as the demo's pose, it shows each pass's own cost.
//
// BM_OneTileFrameDraw reports, per frame, the wall and CPU time of the GUI thread while it issues the frame (on llvmpipe
// that includes the rasteriser's work that runs on the calling thread) and the wall time until the GL has finished
// it; and the process CPU time of the whole frame, split by thread (the GUI thread, llvmpipe's rasteriser threads
// "llvmpipe-N", the others: llvmpipe's compute threads and the scene's workers), with the threads it kept busy on
// average (process CPU / wall: on an idle machine, how much of the driver's parallelism the frame uses). BM_FramePasses finishes the GL work before and after each timed pass, so each pass's wall time is its own
// (llvmpipe stamps timer queries when it runs queued work, which may lie inside a later pass). The ratios at the end
// come from the medians of the repetitions.
#include "GLBenchmarkMain.h"
#include "tests/scene3d/FrameSceneWorld.h"
#include "tests/scene3d/core/TileTestWorld.h"

#include "app/GLDebugGroup.h"
#include "app/GLExtensions.h"
#include "scene3d/core/CTileSelection.h"
#include "scene3d/core/FramePassPlan.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <QDir>
#include <QFile>

#include <cmath>
#include <ctime>
#include <map>
#include <memory>

#include <unistd.h>

namespace
{
GLTestContext* gContext = nullptr;
constexpr double kBudgetSeconds = 0.014;
constexpr int kObjects = 2000;
constexpr int kWarmUpFrames = 3;

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// CPU milliseconds so far of this process's threads by kind: the GUI thread (this one), llvmpipe's rasteriser
// threads and all others (llvmpipe's compute threads carry the process's name; the scene's workers).
struct SThreadCpu
{
    double gui = 0.0, raster = 0.0, other = 0.0;
    double total() const { return gui + raster + other; }
};
SThreadCpu threadCpuByKind()
{
    SThreadCpu c;
    const QString self = QString::number(gettid());
    for (const QString& tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/self/task/%1/schedstat").arg(tid));
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
        if (!stat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly))
            continue; // the thread ended
        const double ms = stat.readAll().split(' ').value(0).toDouble() * 1e-6; // time on a CPU, ns
        if (tid == self)
            c.gui += ms;
        else if (comm.readAll().startsWith("llvmpipe-"))
            c.raster += ms;
        else
            c.other += ms;
    }
    return c;
}

// Sun cascades in use in the last frame.
int validCascades(CShadowCascades& shadows)
{
    float r[16] = {};
    currentGLFunctions()->glGetNamedBufferSubData(shadows.splitRangeBuffer(), 0, sizeof r, r);
    int valid = 0;
    for (int i = 0; i < 4; ++i)
        valid += (r[i * 4 + 1] < 3e38f && r[i * 4] < r[i * 4 + 1]) ? 1 : 0;
    return valid;
}

// The scene over the tile at a frame size, with the host's objects in the shared object table and one cloud layer
// over the tile; made once per size and kept for every repetition (the scene's start is slow on llvmpipe).
struct SFrameBench : framescene::CSceneWorld
{
    SSharedCameraState cameraState;
    StubSceneView view;

    // warmUps: the program preparation warms its programs up before it hands them over (the product's way).
    SFrameBench(int width, int height, bool warmUps = true)
    {
        gContext->makeCurrent();
        SSceneSizes sizes;
        sizes.tileSlots = 4;
        sizes.dropPoints = 16;
        {
            // The camera's size first: the warm-ups draw at a size that matches it.
            QWriteLocker lock(&cameraState.lock);
            cameraState.camera.resize(width, height);
        }
        createScene(cameraState, &view, sizes, true, [warmUps](CGeoScene3D_2& s) { s.setProgramWarmUps(warmUps); });
        gContext->makeCurrent();
        placeTile(1500.0, width, height);
        SVisualCloud cloud;
        cloud.latitude = framescene::kLatitude;
        cloud.longitude = framescene::kLongitude;
        cloud.height = 4500.0f;
        cloud.typeWord = 1;
        scene->setClouds(QList<SVisualCloud>{cloud});
        QWriteLocker lock(&cameraState.lock);
        for (int i = 1; i <= kObjects; ++i) {
            SVisualObjectEntry& o = cameraState.objects[i];
            o.state.latitude = framescene::kLatitude + 0.001 * (i % 50);
            o.state.longitude = framescene::kLongitude + 0.001 * (i / 50);
            o.state.altitude = 100.0f;
            o.modelType = quint16(1 + i % 3);
            o.expiryTime = 1e300;
        }
    }
    ~SFrameBench()
    {
        gContext->makeCurrent();
        destroyScene();
    }
    void warmUp()
    {
        if (m_warm)
            return;
        for (int i = 0; i < kWarmUpFrames; ++i) {
            frame();
            framescene::gl()->glFinish();
        }
        m_warm = true;
    }

private:
    bool m_warm = false;
};

std::map<int, std::unique_ptr<SFrameBench>> gBenches;

SFrameBench& frameBench(int width, int height)
{
    std::unique_ptr<SFrameBench>& b = gBenches[width * 100000 + height];
    if (!b)
        b = std::make_unique<SFrameBench>(width, height);
    gContext->makeCurrent();
    b->warmUp();
    return *b;
}

void BM_FrameStageSelection(benchmark::State& s)
{
    STileTestWorld world(CTileCache::kDefaultCapacity);
    CTileManager manager(&world.exchange, &world.state, &world.tiles);
    CInstantTileServer server(manager);
    tile3d::setLodBias(4.4f);
    double now = 1000.0;
    manager.setClock([&now] { return now; });
    manager.onStart();
    world.state.camera.resize(1920, 1056);
    world.state.camera.setPosition(43.5748323, 39.7285534, 300.0);
    world.state.camera.setOrientation(90.0, -10.0, 0.0);
    for (int i = 0; i < 200; ++i) { // fill the cache with the view's tiles
        now += 16.0;
        manager.onUpdate(nullptr);
        server.answer();
    }
    for (auto _ : s)
        manager.selection()->select(world.state.camera);
    s.counters["tiles"] = double(manager.selection()->drawList().size());
}

void BM_FrameStageRecords(benchmark::State& s)
{
    CGeoScene3D_2& scene = *frameBench(320, 256).scene;
    for (auto _ : s) {
        scene.beginFrame(nullptr);
        scene.updateCloudInstances();
        scene.updateCameraBlock();
        const DrawQueue& q = scene.frameDrawQueue();
        scene.fillTileBlock(q.tiles, q.objectTiles, q.furtherTiles);
    }
    s.counters["objects"] = double(scene.frameObjects().size());
}

void BM_FrameStagePassPlan(benchmark::State& s)
{
    SFramePassInputs in;
    in.visualFlags = 0x7;
    in.waterVisible = true;
    in.visibleTiles = 700;
    in.cloudCount = 4;
    in.cloudLayerCount = 4;
    in.lightCount = 64;
    in.hasObjects = true;
    in.trackManagerReady = true;
    in.hasSymbolVolumes = true;
    size_t passes = 0;
    for (auto _ : s) {
        const SFramePassPlan plan = planFramePasses(in);
        passes = plan.passes.size();
        benchmark::DoNotOptimize(plan.passes.data());
    }
    s.counters["passes"] = double(passes);
}

// Whole frames: the iteration time is the wall time from the start of the issue until the GL has finished.
void BM_OneTileFrameDraw(benchmark::State& s)
{
    SFrameBench& bench = frameBench(int(s.range(0)), int(s.range(1)));
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    double issueWall = 0.0, issueCpu = 0.0, finishWall = 0.0;
    SThreadCpu cpu;
    for (auto _ : s) {
        const SThreadCpu before = threadCpuByKind();
        QElapsedTimer clock;
        clock.start();
        const double cpu0 = threadCpuSeconds();
        bench.frame();
        const double cpu1 = threadCpuSeconds();
        const double issued = double(clock.nsecsElapsed()) * 1e-9;
        f->glFinish();
        const double total = double(clock.nsecsElapsed()) * 1e-9;
        issueWall += issued;
        issueCpu += cpu1 - cpu0;
        finishWall += total - issued;
        s.SetIterationTime(total);
        const SThreadCpu after = threadCpuByKind();
        cpu.gui += after.gui - before.gui;
        cpu.raster += after.raster - before.raster;
        cpu.other += after.other - before.other;
    }
    const double n = double(std::max<benchmark::IterationCount>(s.iterations(), 1));
    s.counters["issue_wall_ms"] = issueWall / n * 1e3;
    s.counters["issue_cpu_ms"] = issueCpu / n * 1e3;
    s.counters["finish_wall_ms"] = finishWall / n * 1e3;
    s.counters["fps"] = n / (issueWall + finishWall);
    s.counters["wall_ms"] = (issueWall + finishWall) / n * 1e3;
    s.counters["cpu_ms"] = cpu.total() / n;
    s.counters["gui_cpu_ms"] = cpu.gui / n;
    s.counters["raster_cpu_ms"] = cpu.raster / n;
    s.counters["other_cpu_ms"] = cpu.other / n;
    s.counters["threads_busy"] = cpu.total() / std::max((issueWall + finishWall) * 1e3, 1e-9);
}

// The deferred renderer's timed passes one by one (the GL finished before and after each), in milliseconds.
void BM_FramePasses(benchmark::State& s)
{
    SFrameBench& bench = frameBench(int(s.range(0)), int(s.range(1)));
    CDeferredRenderer* d = bench.scene->deferredRenderer();
    for (int p = 0; p < CDeferredRenderer::PassCount; ++p)
        d->passTimer(CDeferredRenderer::EPass(p)) = GLGroupTimer();
    CFramePassRunner& runner = bench.scene->framePasses();
    runner.resetTimers();
    runner.setTimed(true); // the frame's own passes (geometry, shadow casters, forward, ...) too
    GLGroupTimer::setFinishing(true);
    GLGroupTimer frameTimer; // the whole frame, measured the same way
    for (auto _ : s) {
        frameTimer.begin();
        bench.frame();
        frameTimer.end();
    }
    GLGroupTimer::setFinishing(false);
    runner.setTimed(false);
    s.counters["frame ms"] = frameTimer.averageMilliseconds();
    s.counters["frame cpu ms"] = frameTimer.averageProcessCpuMilliseconds();
    s.counters["cascades"] = validCascades(d->shadows());
    for (int p = 0; p < CDeferredRenderer::PassCount; ++p) {
        GLGroupTimer& t = d->passTimer(CDeferredRenderer::EPass(p));
        if (t.resultCount() > 0) {
            const std::string name = CDeferredRenderer::passName(CDeferredRenderer::EPass(p));
            s.counters[name + " ms"] = t.averageMilliseconds();
            s.counters[name + " cpu ms"] = t.averageProcessCpuMilliseconds();
        }
    }
    for (int p = 0; p < int(EFramePass::Count); ++p) {
        const GLGroupTimer& t = runner.passTimer(EFramePass(p));
        if (t.resultCount() > 0) {
            const std::string name = std::string("frame: ") + framePassName(EFramePass(p));
            s.counters[name + " ms"] = t.averageMilliseconds();
            s.counters[name + " cpu ms"] = t.averageProcessCpuMilliseconds();
        }
    }
}

// The first frame of a new scene, pass by pass (the GL finished before and after each), in milliseconds: on llvmpipe
// a pass's first run compiles the renderer's variants of its programs unless a warm-up on a worker left them in the
// shader cache. Argument 2 switches the warm-ups. Run each case in a process of its own with an empty shader cache,
// e.g. MESA_SHADER_CACHE_DIR=$(mktemp -d) bench_frame3d --benchmark_filter='FirstFrame.*/1$'.
void BM_FirstFramePasses(benchmark::State& s)
{
    const bool warmUps = s.range(2) != 0;
    for (auto _ : s) {
        QElapsedTimer clock;
        clock.start();
        auto bench = std::make_unique<SFrameBench>(int(s.range(0)), int(s.range(1)), warmUps);
        const double programsMs = double(clock.elapsed());
        CFramePassRunner& runner = bench->scene->framePasses();
        runner.resetTimers();
        runner.setTimed(true);
        GLGroupTimer::setFinishing(true);
        GLGroupTimer frameTimer;
        frameTimer.begin();
        bench->frame();
        frameTimer.end();
        GLGroupTimer::setFinishing(false);
        runner.setTimed(false);
        s.counters["programs ms"] = programsMs;
        s.counters["first frame ms"] = frameTimer.averageMilliseconds();
        for (int p = 0; p < int(EFramePass::Count); ++p) {
            const GLGroupTimer& t = runner.passTimer(EFramePass(p));
            if (t.resultCount() > 0 && t.averageMilliseconds() >= 20.0)
                s.counters[std::string("first: ") + framePassName(EFramePass(p)) + " ms"] = t.averageMilliseconds();
        }
        gContext->makeCurrent();
        bench.reset();
    }
}

// The GUI thread's time for the first tile's surface maps (placeTile's processPendingTiles, GL finished), once the
// scene's programs have come: what the frame that takes the first tile adds. Argument 2 switches the warm-ups. Run
// each case in a process of its own with an empty shader cache, e.g.
// MESA_SHADER_CACHE_DIR=$(mktemp -d) bench_frame3d --benchmark_filter='FirstTile.*/1$'.
void BM_FirstTile(benchmark::State& s)
{
    for (auto _ : s) {
        QElapsedTimer clock;
        clock.start();
        auto bench = std::make_unique<SFrameBench>(int(s.range(0)), int(s.range(1)), s.range(2) != 0);
        s.counters["scene with programs ms"] = double(clock.elapsed()) - bench->firstTileMs;
        s.counters["first tile ms"] = bench->firstTileMs;
        gContext->makeCurrent();
        bench.reset();
    }
}

BENCHMARK(BM_FrameStageSelection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameStageRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameStagePassPlan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneTileFrameDraw)
    ->Args({320, 256})
    ->Args({640, 400})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(BM_FramePasses)->Args({320, 256})->Args({640, 400})->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FirstTile)->Args({320, 256, 0})->Args({320, 256, 1})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FirstFramePasses)
    ->Args({320, 256, 0})
    ->Args({320, 256, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
} // namespace

void releaseDemoFirstPose(); // bench_frame3d_demo.cpp

int main(int argc, char** argv)
{
    qputenv("VIEWER_ATMOSPHERE_PRECISION", "reduced");
    using benchratio::SRatio;
    using benchratio::SSide;
    const SSide budget = SSide::constant(kBudgetSeconds, "14 ms");
    // A pass's wall time, or the CPU time of the whole process during it (steadier on a loaded machine).
    const auto pass = [](const char* size, const char* name, bool cpu = false) {
        return SSide::counterOf(std::string("BM_FramePasses/") + size, std::string(name) + (cpu ? " cpu ms" : " ms"));
    };
    SRatio stages{"CPU stages / 14 ms budget", "BM_FrameStageSelection", budget, 1.0};
    stages.plus = {SSide("BM_FrameStageRecords"), SSide("BM_FrameStagePassPlan")};
    // Frames per second: half a second over the frame's wall time. The goal holds for the demo's first pose; the
    // one-tile frame is printed beside it.
    SRatio demo{"demo's first pose, 640 x 400, frames per second / 2", SSide::constant(0.5, "0.5 s"),
                "BM_DemoFirstPose/640/400", 1.0};
    demo.atMost = false;
    SRatio oneTile{"one tile, 640 x 400, frames per second / 2", SSide::constant(0.5, "0.5 s"),
                   "BM_OneTileFrameDraw/640/400"};
    const int result = runGLBenchmarks(
        argc, argv, &gContext,
        [] {
            gContext->makeCurrent();
            loadARBBindlessTexture();
            loadARBSparseBuffer();
            loadARBSparseTexture();
        },
        {stages,
         {"selection / budget", "BM_FrameStageSelection", budget},
         {"records with 2000 objects / budget", "BM_FrameStageRecords", budget},
         {"pass plan / budget", "BM_FrameStagePassPlan", budget},
         {"issue CPU at 320 x 256 / budget", SSide::counterOf("BM_OneTileFrameDraw/320/256", "issue_cpu_ms"),
          SSide::constant(kBudgetSeconds * 1e3, "14 ms")},
         demo,
         oneTile,
         {"one tile, 640 x 400 threads kept busy (process CPU / wall)",
          SSide::counterOf("BM_OneTileFrameDraw/640/400", "cpu_ms"),
          SSide::counterOf("BM_OneTileFrameDraw/640/400", "wall_ms")},
         {"shadow resolve / lighting, 320 x 256", pass("320/256", "shadow resolve"), pass("320/256", "lighting"), 2.0},
         {"the same in CPU time", pass("320/256", "shadow resolve", true), pass("320/256", "lighting", true), 2.0},
         {"temporal resolve / lighting, 320 x 256", pass("320/256", "temporal resolve"), pass("320/256", "lighting")},
         {"the same in CPU time", pass("320/256", "temporal resolve", true), pass("320/256", "lighting", true)},
         {"shadow resolve / lighting, 640 x 400", pass("640/400", "shadow resolve"), pass("640/400", "lighting")}},
        5, [] {
            releaseDemoFirstPose();
            gBenches.clear();
        });
    return result;
}
