// Clouds at 320 x 256 on the current GL (llvmpipe here): a lit frame under an overcast layer (cloud march, temporal
// fill, aerial scattering with the cloud layer) beside the same frame without clouds, and the cloud passes alone
// with their GPU time. Trend figures only. Run under xvfb-run: bench_clouds

#include "GLBenchmarkMain.h"
#include "GLTestFixture.h"
#include "LitFrameScene.h"
#include "StubViewer.h"
#include "clouds/CloudTestSupport.h"

#include "app/BindlessSubstitute.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "app/IContextProvider.h"
#include "render/clouds/CAerialScattering.h"
#include "render/clouds/CVolumetricClouds.h"
#include "render/deferred/AtmosphereGLModel.h"
#include "render/deferred/CDeferredRenderer.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QOpenGLFunctions_4_5_Compatibility>

namespace
{
GLTestContext* gContext = nullptr;

class Provider : public StubViewer, public IContextProvider
{};

// Everything one benchmark draws with. Members are destroyed in reverse order, so the provider,
// handed to the model by pointer, outlives it.
struct SCloudFrame
{
    Provider provider;
    AtmosphereGLModel model{SAtmospherePrecision::reduced()};
    // Held by pointer because it is constructed only after the model is initialized and dropped
    // before the model releases its GL objects.
    std::unique_ptr<litframe::CScene> scene;
    CVolumetricClouds clouds;
    CAerialScattering scattering;
    GLBuffer records;
    int count = 0;
    litframe::SContent content;
    const QVector3D sun = litframe::directionAt(40.0, 30.0);
    const QVector3D moon = litframe::directionAt(-40.0, 0.0);

    bool build(bool overcast)
    {
        model.initialize(&provider);
        scene = std::make_unique<litframe::CScene>(model);
        if (!scene->build() || !clouds.initialize() || !scattering.initialize())
            return false;
        CDeferredRenderer& r = scene->deferredRenderer();
        // Must come before the clouds and the camera block, which take their sizes from the
        // renderer.
        r.resize(QSize(320, 256));
        clouds.resize(r.halfSize());
        const QByteArray bytes = cloudtest::cloudRecord(0, 10, 1000.0f, 80.0f, 1500.0f, 8);
        records = GLBuffer::create();
        currentGLFunctions()->glNamedBufferData(records, bytes.size(), bytes.constData(), GL_STATIC_DRAW);
        // With a count of 0 the clear frame still calls the cloud and scattering passes, so the
        // ratio shows the cost of the layer, not of having the passes.
        count = overcast ? 1 : 0;
        content.cameraBlock = cloudtest::litCamera(r.renderSize(), sun, true);
        content.frames = 1;
        // The callback captures this, so the object must stay in place while content is used. The
        // clouds are rendered and bound before the scattering is dispatched.
        content.volumetrics = [this] {
            CDeferredRenderer& renderer = scene->deferredRenderer();
            CVolumetricClouds::SFrame frame;
            frame.cloudRecords = records;
            frame.cloudCount = count;
            frame.scatteringDepth = renderer.scatteringDepth();
            frame.renderSize = renderer.renderSize();
            clouds.render(frame);
            clouds.bindForScattering();
            scattering.dispatch(renderer, CAerialScattering::SSwitches());
        };
        scene->render(QSize(320, 256), sun, moon, content); // compiles the shaders' variants
        return true;
    }
    // Runs after a failed build too. The scene was built on the model, so it goes first.
    ~SCloudFrame()
    {
        clouds.releaseGL();
        scattering.releaseGL();
        scene.reset();
        model.releaseGL();
    }
};

void runFrames(benchmark::State& state, bool overcast)
{
    SCloudFrame f;
    if (!f.build(overcast)) {
        state.SkipWithError("the cloud frame does not build");
        return;
    }
    for (auto _ : state)
        f.scene->render(QSize(320, 256), f.sun, f.moon, f.content);
}

void BM_OvercastFrame(benchmark::State& state)
{
    runFrames(state, true);
}
BENCHMARK(BM_OvercastFrame)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ClearFrame(benchmark::State& state)
{
    runFrames(state, false);
}
BENCHMARK(BM_ClearFrame)->Unit(benchmark::kMillisecond)->Iterations(10);
} // namespace

int main(int argc, char** argv)
{
    // A ratio makes each benchmark run in repetitions, 5 by default: the median of five times per
    // frame, each averaged over 10 frames, is taken per side. The names must match the registered
    // functions, or the ratio is printed as not measured. No goal is set, so none is judged.
    return runGLBenchmarks(argc, argv, &gContext, [] { loadARBBindlessTexture(); },
                           {{"overcast frame / clear frame", "BM_OvercastFrame", "BM_ClearFrame"}});
}
