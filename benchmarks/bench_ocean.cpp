// One ocean simulation step (spectrum transform and the horizontal and vertical FFT passes over the five layers)
// at the sizes the tests use and at the product size, on the current GL (llvmpipe under Xvfb: a trend, not a
// target). Each step ends with a fence waited on with a time-out.
// Run under xvfb-run: bench_ocean

#include "GLBenchmarkMain.h"
#include "GLTestFixture.h"

#include "app/GLCurrent.h"
#include "app/GLObject.h"
#include "terrain/water/CWaterRenderer.h"
#include "scene3d/core/FrameCameraBlock.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <cstddef>

namespace
{
GLTestContext* gContext = nullptr;
constexpr GLuint64 kStepTimeoutNs = 30'000'000'000ull; // 30 s

void BM_OceanSimulationStep(benchmark::State& state)
{
    gContext->makeCurrent();
    auto* f = gContext->functions();
    ocean::SWaterParameters p;
    p.fftSize = int(state.range(0));
    p.fftPasses = 0;
    while ((1 << p.fftPasses) < p.fftSize)
        ++p.fftPasses;
    CWaterRenderer water(p);
    if (!water.initialize()) {
        state.SkipWithError("the ocean could not be initialised");
        return;
    }
    SCameraBlock block{};
    GLBuffer camera = GLBuffer::create();
    f->glNamedBufferStorage(camera, sizeof block, &block, GL_DYNAMIC_STORAGE_BIT);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 0, camera);
    float timeMs = 0.0f;
    for (auto _ : state) {
        timeMs += 16.0f;
        f->glNamedBufferSubData(camera, offsetof(SCameraBlock, timeStamp), sizeof timeMs, &timeMs);
        water.simulateWaves();
        const GLenum r = GLFence::insert(false).clientWait(kStepTimeoutNs, true);
        if (r != GL_ALREADY_SIGNALED && r != GL_CONDITION_SATISFIED) {
            state.SkipWithError("a step did not finish within the time-out");
            break;
        }
    }
    camera.reset();
    water.releaseGL();
}
// FFT size N (the tests use 16 and 32; the product 256).
BENCHMARK(BM_OceanSimulationStep)->Arg(16)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    return runGLBenchmarks(argc, argv, &gContext);
}
