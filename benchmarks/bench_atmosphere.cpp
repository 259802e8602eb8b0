// The atmosphere's reduced precomputation and a lit deferred frame at 320 x 256 on the current GL (llvmpipe here);
// trend figures only. Run under xvfb-run: bench_atmosphere

#include "GLBenchmarkMain.h"
#include "GLTestFixture.h"
#include "LitFrameScene.h"
#include "StubViewer.h"

#include "app/BindlessSubstitute.h"
#include "app/GLExtensions.h"
#include "app/IContextProvider.h"
#include "render/deferred/AtmosphereGLModel.h"
#include "render/deferred/CDeferredRenderer.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QTemporaryDir>
#include <QThread>
#include <QElapsedTimer>

namespace
{
GLTestContext* gContext = nullptr;

class Provider : public StubViewer, public IContextProvider
{};

// One precomputation of the tables at the reduced sizes (the aerosol value alternates so that each run counts).
void BM_ReducedPrecompute(benchmark::State& state)
{
    Provider provider;
    AtmosphereGLModel model(SAtmospherePrecision::reduced());
    model.initialize(&provider);
    model.setPrecomputeInterval(0);
    float aerosol = 20.0f;
    for (auto _ : state) {
        SVisualAtmosphere a;
        a.aerosol = aerosol = aerosol == 20.0f ? 40.0f : 20.0f;
        model.setAtmosphere(a);
        gContext->functions()->glFinish();
    }
    state.counters["precomputes"] = model.precomputeCount();
    model.releaseGL();
}
BENCHMARK(BM_ReducedPrecompute)->Unit(benchmark::kMillisecond)->Iterations(5);

// A whole lit frame (G-buffer, classification, stand-in scattering, the four lighting passes, resolve, output) at
// 320 x 256, with the lighting passes' own GPU time from their timer.
void BM_LightingFrame(benchmark::State& state)
{
    Provider provider;
    AtmosphereGLModel model(SAtmospherePrecision::reduced());
    model.initialize(&provider);
    litframe::CScene scene(model);
    if (!scene.build()) {
        state.SkipWithError("the lit-frame scene does not build");
        return;
    }
    litframe::SContent content;
    content.frames = 1;
    content.lake = true;
    const QVector3D sun = litframe::directionAt(40.0, 20.0);
    const QVector3D moon = litframe::directionAt(-40.0, 0.0);
    scene.render(QSize(320, 256), sun, moon, content); // compiles the shaders' variants
    for (auto _ : state)
        scene.render(QSize(320, 256), sun, moon, content);
    state.counters["lighting_ms"] =
        scene.deferredRenderer().passTimer(CDeferredRenderer::PassLighting).lastMilliseconds();
    model.releaseGL();
}
BENCHMARK(BM_LightingFrame)->Unit(benchmark::kMillisecond)->Iterations(10);

// The lit frame of BM_LightingFrame while the worker makes the product set behind the reduced one the frame uses
// (argument: the worker's share of the time in percent; 0: no worker, the reduced set made in place). Wall time per
// frame, finished; the counter says how far the product set got while the frames ran.
void BM_LightingFrameBesideWorker(benchmark::State& state)
{
    Provider provider;
    const int share = int(state.range(0));
    AtmosphereGLModel model(share ? SAtmospherePrecision() : SAtmospherePrecision::reduced());
    model.precomputeOffThread = share != 0;
    model.setBackgroundShare(share / 100.0);
    model.initialize(&provider);
    QElapsedTimer wait;
    wait.start();
    while (!model.tablesReady() && wait.elapsed() < 600000) {
        model.adoptFinishedTables();
        QThread::msleep(5);
    }
    litframe::CScene scene(model);
    if (!model.tablesReady() || !scene.build()) {
        state.SkipWithError("no tables or the lit-frame scene does not build");
        return;
    }
    litframe::SContent content;
    content.frames = 1;
    content.lake = true;
    const QVector3D sun = litframe::directionAt(40.0, 20.0);
    const QVector3D moon = litframe::directionAt(-40.0, 0.0);
    scene.render(QSize(320, 256), sun, moon, content); // compiles the shaders' variants
    gContext->functions()->glFinish();
    const bool busyBefore = model.precomputeBusy();
    for (auto _ : state) {
        QElapsedTimer frame;
        frame.start();
        scene.render(QSize(320, 256), sun, moon, content);
        gContext->functions()->glFinish();
        state.SetIterationTime(double(frame.nsecsElapsed()) * 1e-9);
    }
    state.counters["worker_busy"] = busyBefore && model.precomputeBusy() ? 1 : 0;
    model.releaseGL();
}
BENCHMARK(BM_LightingFrameBesideWorker)
    ->Arg(0)
    ->Arg(25)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(40);

// A start's atmosphere at the reduced precision as the 3D view makes it: on the worker thread and taken over, from
// nothing (argument 0) or from the table file an earlier start wrote (argument 1: the first iteration writes it).
void BM_ReducedSetOnWorker(benchmark::State& state)
{
    Provider provider;
    QTemporaryDir dir;
    int computed = 0;
    int read = 0;
    for (auto _ : state) {
        AtmosphereGLModel model(SAtmospherePrecision::reduced());
        model.precomputeOffThread = true;
        if (state.range(0))
            model.setCacheDirectory(dir.path());
        model.initialize(&provider);
        if (!model.waitForTables(600000))
            state.SkipWithError("no tables");
        gContext->functions()->glFinish();
        computed += model.precomputeCount();
        read += model.cacheReadCount();
        model.releaseGL();
    }
    state.counters["computed"] = computed;
    state.counters["read"] = read;
}
BENCHMARK(BM_ReducedSetOnWorker)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// The product set on the worker as a start without a table file makes it (after the reduced set), then a second
// start with the file the first one wrote (argument: the worker's share of the time in percent; 100 only by default:
// the paced default of 25 takes about four times as long). Counters: the seconds of each start until the product
// set is in use, and how each got it. On llvmpipe this runs for tens of minutes.
void BM_ProductSetOnWorker(benchmark::State& state)
{
    Provider provider;
    QTemporaryDir dir;
    for (auto _ : state) {
        for (const char* start : {"first", "second"}) {
            AtmosphereGLModel model{SAtmospherePrecision()};
            model.precomputeOffThread = true;
            model.setBackgroundShare(state.range(0) / 100.0);
            model.setCacheDirectory(dir.path());
            QElapsedTimer clock;
            clock.start();
            model.initialize(&provider);
            if (!model.waitForTables(3600000))
                state.SkipWithError("no product set within an hour");
            state.counters[std::string(start) + "_s"] = double(clock.elapsed()) / 1000.0;
            state.counters[std::string(start) + "_computed"] = model.precomputeCount();
            state.counters[std::string(start) + "_read"] = model.cacheReadCount();
            model.releaseGL();
        }
    }
}
BENCHMARK(BM_ProductSetOnWorker)->Arg(100)->Unit(benchmark::kSecond)->Iterations(1);
} // namespace

int main(int argc, char** argv)
{
    return runGLBenchmarks(argc, argv, &gContext, [] { loadARBBindlessTexture(); });
}
