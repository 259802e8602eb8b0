// Appending points to an object's track (one command's worth at a time, up to a million points) and the vector
// tile walk of the 2D scene for a camera change. Run under xvfb-run: bench_scene2d

#include "GLBenchmarkMain.h"
#include "GLTestFixture.h"

#include "app/GLExtensions.h"
#include "app/IContextProvider.h"
#include "geo/CGeoCamera2D.h"
#include "geo/CGeoProjection.h"
#include "net/ISceneClientManager.h"
#include "tests/StubViewer.h"
#include "view2d/CGeoScene2D.h"
#include "view2d/CObjectLayer2D.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>

namespace
{
GLTestContext* gContext = nullptr;

// A view without a widget: the camera and the context of the benchmark.
class BenchViewer : public StubViewer
{
public:
    void makeCurrent() override { gContext->makeCurrent(); }
    SGLExtensionTable* setCurrentExtensions() override { return gContext->extensions(); }
    ICamera* camera() override { return &mapCamera; }

    CGeoCamera2D mapCamera;
};

class BenchContextProvider : public IContextProvider, public BenchViewer
{};

CGeoProjection mercatorPlane()
{
    CGeoProjection p;
    p.setProjection(CGeoProjection::WebMercatorUnit, QPointF(), QPointF(), 1.0);
    return p;
}

void BM_AppendTrack(benchmark::State& state)
{
    const CGeoProjection projection = mercatorPlane();
    CGeoCamera2D camera;
    CObjectLayer2D layer(&camera, &projection);
    layer.initializeResources();
    STrackRecord2D record;
    const int perCall = int(state.range(0));
    for (int i = 0; i < perCall; ++i)
        record.points.append({0.001 * i, 0.002 * i, quint32(i)});
    for (auto _ : state) {
        layer.appendTrack(QStringLiteral("t"), record);
        if (layer.track(QStringLiteral("t"))->count >= 1 << 20)
            layer.removeTrack(QStringLiteral("t"));
    }
    gContext->functions()->glFinish();
    state.SetItemsProcessed(state.iterations() * perCall);
    layer.releaseResources();
}
BENCHMARK(BM_AppendTrack)->Arg(16)->Arg(4096);

class NullManager : public ISceneClientManager
{};

void BM_VectorTileWalk(benchmark::State& state)
{
    NullManager manager;
    BenchContextProvider view;
    view.mapCamera.resize(1280, 1024);
    view.mapCamera.setUnitsPerPixel(std::exp2(-double(state.range(0)) - 8.0));
    view.mapCamera.setCenter(QPointF(0.6, 0.7));
    CGeoScene2D scene(&manager, nullptr, true, false, false, false);
    scene.initializeResources(&view);
    for (auto _ : state) {
        scene.clearCache();
        scene.update(); // empty cache: every visible tile of every level is wanted
        benchmark::DoNotOptimize(scene.wantedVectorKeys(int(state.range(0))).size());
    }
}
BENCHMARK(BM_VectorTileWalk)->Arg(4)->Arg(12)->Arg(20);
} // namespace

int main(int argc, char** argv)
{
    return runGLBenchmarks(argc, argv, &gContext, [] { loadARBSparseBuffer(); });
}
