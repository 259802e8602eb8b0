// The deferred renderer's passes at 320 x 256 on llvmpipe, run by the 3D frame's plan and its runner as the view runs
// them, with the product's 1536 x 1536 shadow cascades and with 512 x 512 ones: the frame's wall time, each timed
// pass's own wall time (the GL finished before and after it: llvmpipe stamps timer queries when it runs queued work,
// which may lie inside a later pass) and the CPU cost of issuing one frame's passes. Warm-up frames compile every program and shader variant first. The ratios at the end (the shadow
// resolve's share of the frame) come from the medians of the repetitions.
// Run under xvfb-run: bench_deferred

#include "GLBenchmarkMain.h"
#include "GLTestFixture.h"
#include "tests/render/DeferredFixture.h"

#include "app/GLCurrent.h"
#include "app/GLDebugGroup.h"
#include "render/deferred/CDeferredRenderer.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFile>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QTemporaryDir>

#include <ctime>
#include <vector>

using namespace deferredtest;

namespace
{
GLTestContext* gContext = nullptr;

struct SBench
{
    CScene scene;
    std::unique_ptr<CDeferredRenderer> renderer;
    GLBuffer fields;
    QTemporaryDir dir;
    SPlanFrame steps;

    bool build(int shadowMapSize)
    {
        CDeferredRenderer::SParameters parameters;
        parameters.shadowMapSize = shadowMapSize;
        renderer = std::make_unique<CDeferredRenderer>(parameters);
        if (!scene.build() || !renderer->initialize() || renderer->resize(QSize(320, 256)) != QSize(320, 256))
            return false;
        scene.bindBlocks();
        QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
        // 64 sphere lights of 1 m over the terrain
        const std::vector<QVector3D> lights = scene.bindLights(64);
        // 64 emitter fields of 0.5 m around the same places, from a stand-in for the particle system's field bounds
        QFile library(dir.filePath(QStringLiteral("fields.glsl")));
        if (!dir.isValid() || !library.open(QIODevice::WriteOnly))
            return false;
        library.write("layout(std430, binding = 20) readonly buffer BenchFields { vec4 benchFields[]; };\n"
                      "vec4 getEmitterFieldBounds(uint emitter) { return benchFields[emitter]; }\n");
        library.close();
        renderer->setParticleFieldLibrary(library.fileName());
        std::vector<float> spheres(64 * 4);
        for (int i = 0; i < 64; ++i) {
            spheres[size_t(i * 4)] = lights[size_t(i)].x();
            spheres[size_t(i * 4 + 1)] = lights[size_t(i)].y();
            spheres[size_t(i * 4 + 2)] = lights[size_t(i)].z();
            spheres[size_t(i * 4 + 3)] = float(0.5 * kMetersToUnits);
        }
        fields = GLBuffer::create();
        f->glNamedBufferStorage(fields, GLsizeiptr(spheres.size() * 4), spheres.data(), 0);
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 20, fields);

        steps = scene.frameSteps(*renderer);
        steps.sunShadows = true;
        steps.lightCount = 64;
        steps.emitterCount = 64;
        return true;
    }
};

// The renderer and its scene, warmed up by a few frames (every program linked and every shader variant compiled).
bool prepare(benchmark::State& state, SBench& bench)
{
    gContext->makeCurrent();
    if (!bench.build(int(state.range(0)))) {
        state.SkipWithError("renderer or scene did not build");
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        runPlannedFrame(*bench.renderer, bench.steps);
        currentGLFunctions()->glFinish();
    }
    for (int p = 0; p < CDeferredRenderer::PassCount; ++p)
        bench.renderer->passTimer(static_cast<CDeferredRenderer::EPass>(p)) = GLGroupTimer();
    return true;
}

// Whole frames, issued and finished.
void BM_DeferredFrame(benchmark::State& state)
{
    SBench bench;
    if (!prepare(state, bench))
        return;
    for (auto _ : state) {
        runPlannedFrame(*bench.renderer, bench.steps);
        currentGLFunctions()->glFinish();
    }
}

// Each timed pass's own wall time in milliseconds.
void BM_DeferredPasses(benchmark::State& state)
{
    SBench bench;
    if (!prepare(state, bench))
        return;
    GLGroupTimer::setFinishing(true);
    GLGroupTimer frameTimer; // the whole frame, measured the same way
    for (auto _ : state) {
        frameTimer.begin();
        runPlannedFrame(*bench.renderer, bench.steps);
        frameTimer.end();
    }
    GLGroupTimer::setFinishing(false);
    state.counters["frame ms"] = frameTimer.averageMilliseconds();
    state.counters["frame cpu ms"] = frameTimer.averageProcessCpuMilliseconds();
    {
        float r[16]; // the cascades in use in the last frame
        currentGLFunctions()->glGetNamedBufferSubData(bench.renderer->shadows().splitRangeBuffer(), 0, sizeof r, r);
        int valid = 0;
        for (int i = 0; i < 4; ++i)
            valid += (r[i * 4 + 1] < 3e38f && r[i * 4] < r[i * 4 + 1]) ? 1 : 0;
        state.counters["cascades"] = valid;
    }
    for (int p = 0; p < CDeferredRenderer::PassCount; ++p) {
        GLGroupTimer& timer = bench.renderer->passTimer(static_cast<CDeferredRenderer::EPass>(p));
        if (timer.resultCount() > 0) {
            const std::string name = CDeferredRenderer::passName(static_cast<CDeferredRenderer::EPass>(p));
            state.counters[name + " ms"] = timer.averageMilliseconds();
            state.counters[name + " cpu ms"] = timer.averageProcessCpuMilliseconds();
        }
    }
}

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// CPU time of the calling (GUI) thread for issuing one frame's passes; the GPU finishes outside the measured time.
void BM_DeferredPassSetup(benchmark::State& state)
{
    SBench bench;
    if (!prepare(state, bench))
        return;
    for (auto _ : state) {
        const double start = threadCpuSeconds();
        runPlannedFrame(*bench.renderer, bench.steps);
        const double end = threadCpuSeconds();
        currentGLFunctions()->glFinish();
        state.SetIterationTime(end - start);
    }
}

// Argument: the shadow map size (1536 is the product's).
BENCHMARK(BM_DeferredFrame)->Arg(1536)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_DeferredPasses)->Arg(1536)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_DeferredPassSetup)->Arg(1536)->Iterations(10)->UseManualTime()->Unit(benchmark::kMicrosecond);
} // namespace

int main(int argc, char** argv)
{
    // The scene's lighting is a stand-in that paints each pixel class (bench_frame3d has the real one): the shadow
    // resolve is set beside the whole frame here.
    using benchratio::SSide;
    const auto pass = [](const char* size, const char* name) {
        return SSide::counterOf(std::string("BM_DeferredPasses/") + size, name);
    };
    return runGLBenchmarks(
        argc, argv, &gContext, std::function<void()>(),
        {{"shadow resolve / frame (1536 maps)", pass("1536", "shadow resolve ms"), pass("1536", "frame ms")},
         {"the same in CPU time", pass("1536", "shadow resolve cpu ms"), pass("1536", "frame cpu ms")},
         {"shadow resolve / frame (512 maps)", pass("512", "shadow resolve ms"), pass("512", "frame ms")}});
}
