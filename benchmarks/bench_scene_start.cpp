// The 3D scene's start on llvmpipe at the product's sizes (run under xvfb-run; a trend, not a goal): the scene built,
// its GL set-up and the hand-over to its workers up to startWork, then its destruction; and the surface-map
// processor's set-up with storage for the first 32 layers (as the scene starts) beside storage for all 2000.

#include "GLBenchmarkMain.h"
#include "GLTestFixture.h"
#include "WaitUntil.h"
#include "tests/scene3d/SceneTestView.h"

#include "scene3d/CGeoScene3D_2.h"
#include "terrain/maps/CTerrainMapProcessor.h"

#include "app/GLCurrent.h"
#include "net/VisualTypes.h"

#include <benchmark/benchmark.h>

#include <QApplication>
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

BENCHMARK(BM_SceneStart)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MapProcessorInitialize)->Arg(32)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(2);
} // namespace

int main(int argc, char** argv)
{
    return runGLBenchmarks(argc, argv, &gContext);
}
