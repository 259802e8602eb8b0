// One 3D frame, split by stage. On the CPU, beside the 14 ms a frame has: the tile selection for a 1920 x 1056 view
// over a full synthetic cache, the frame's records with 2000 host objects in the object table (frame begin with its
// object pass, camera block, tile block, cloud records) and the pass plan; and the scene's whole drawFrame as the
// CPU issues it. On llvmpipe (run under xvfb-run; a trend, not a goal): the GPU time of each timed pass of a 320 x 256
// frame over one tile of sea and land.
#include "GLBenchmarkMain.h"
#include "tests/scene3d/FrameSceneWorld.h"
#include "tests/scene3d/TileTestWorld.h"

#include "app/GLExtensions.h"
#include "scene3d/CTileSelection.h"
#include "scene3d/FramePassPlan.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>

namespace
{
GLTestContext* gContext = nullptr;
constexpr double kBudgetMs = 14.0;
constexpr int kObjects = 2000;

// The scene at 320 x 256 over the tile, with the host's objects in the shared object table.
struct SFrameBench : framescene::CSceneWorld
{
    SSharedCameraState cameraState;
    StubSceneView view;

    SFrameBench()
    {
        gContext->makeCurrent();
        SSceneSizes sizes;
        sizes.tileSlots = 4;
        sizes.dropPoints = 16;
        createScene(cameraState, &view, sizes);
        gContext->makeCurrent();
        placeTile(1500.0, 320, 256);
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
};

void budgetShare(benchmark::State& s, double msPerIteration)
{
    s.counters["budget_ms"] = kBudgetMs;
    s.counters["share_of_budget"] = msPerIteration / kBudgetMs;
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
    QElapsedTimer clock;
    clock.start();
    qint64 n = 0;
    for (auto _ : s) {
        manager.selection()->select(world.state.camera);
        ++n;
    }
    budgetShare(s, double(clock.nsecsElapsed()) / 1e6 / double(std::max<qint64>(n, 1)));
    s.counters["tiles"] = double(manager.selection()->drawList().size());
}

void BM_FrameStageRecords(benchmark::State& s)
{
    SFrameBench bench;
    CGeoScene3D_2& scene = *bench.scene;
    QElapsedTimer clock;
    clock.start();
    qint64 n = 0;
    for (auto _ : s) {
        scene.beginFrame(nullptr);
        scene.updateCloudInstances();
        scene.updateCameraBlock();
        const DrawQueue& q = scene.frameDrawQueue();
        scene.fillTileBlock(q.tiles, q.objectTiles, q.furtherTiles);
        ++n;
    }
    budgetShare(s, double(clock.nsecsElapsed()) / 1e6 / double(std::max<qint64>(n, 1)));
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
    QElapsedTimer clock;
    clock.start();
    qint64 n = 0;
    for (auto _ : s) {
        const SFramePassPlan plan = planFramePasses(in);
        passes = plan.passes.size();
        benchmark::DoNotOptimize(plan.passes.data());
        ++n;
    }
    budgetShare(s, double(clock.nsecsElapsed()) / 1e6 / double(std::max<qint64>(n, 1)));
    s.counters["passes"] = double(passes);
}

// The whole frame as the CPU issues it (GL calls queued, not finished), then its GPU time per timed pass.
void BM_FrameDraw(benchmark::State& s)
{
    SFrameBench bench;
    CGeoScene3D_2& scene = *bench.scene;
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    double cpuMs = 0.0;
    qint64 n = 0;
    for (auto _ : s) {
        QElapsedTimer clock;
        clock.start();
        bench.frame();
        cpuMs += double(clock.nsecsElapsed()) / 1e6;
        s.PauseTiming();
        f->glFinish();
        s.ResumeTiming();
        ++n;
    }
    budgetShare(s, cpuMs / double(std::max<qint64>(n, 1)));
    s.counters["cpu_issue_ms"] = cpuMs / double(std::max<qint64>(n, 1));
    CDeferredRenderer* d = scene.deferredRenderer();
    for (int p = 0; p < CDeferredRenderer::PassCount; ++p) {
        GLGroupTimer& t = d->passTimer(CDeferredRenderer::EPass(p));
        t.collect();
        if (t.resultCount() > 0)
            s.counters[std::string("gpu_ms_") + CDeferredRenderer::passName(CDeferredRenderer::EPass(p))] =
                t.averageMilliseconds();
    }
}

// The GPU time of the whole frame at 320 x 256 (issue and finish).
void BM_FrameGpu(benchmark::State& s)
{
    SFrameBench bench;
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    for (auto _ : s) {
        bench.frame();
        f->glFinish();
    }
}

BENCHMARK(BM_FrameStageSelection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameStageRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameStagePassPlan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameDraw)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_FrameGpu)->Unit(benchmark::kMillisecond)->Iterations(20);
} // namespace

int main(int argc, char** argv)
{
    qputenv("VIEWER_ATMOSPHERE_PRECISION", "reduced");
    return runGLBenchmarks(argc, argv, &gContext, [] {
        gContext->makeCurrent();
        loadARBBindlessTexture();
        loadARBSparseBuffer();
        loadARBSparseTexture();
    });
}
