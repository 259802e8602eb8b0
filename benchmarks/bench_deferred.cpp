// The deferred renderer's passes at 320 x 256 on llvmpipe: GPU time per pass from the debug-group timers (a trend,
// not a goal: llvmpipe runs on the CPU) and the CPU cost of issuing one frame's passes.
// Run under xvfb-run: bench_deferred

#include "GLBenchmarkMain.h"
#include "GLTestFixture.h"
#include "tests/render/DeferredFixture.h"

#include "app/GLCurrent.h"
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
    GLBuffer lights, lightCount, lightTable, fields;
    QTemporaryDir dir;
    CDeferredRenderer::SFrameSteps steps;

    bool build()
    {
        CDeferredRenderer::SParameters parameters;
        parameters.shadowMapSize = 512; // the product's 1536 takes most of a frame here
        renderer = std::make_unique<CDeferredRenderer>(parameters);
        if (!scene.build() || !renderer->initialize() || renderer->resize(QSize(320, 256)) != QSize(320, 256))
            return false;
        scene.bindBlocks();
        // 64 sphere lights of 1 m over the terrain
        QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
        std::vector<float> records(64 * 40, 0.0f);
        for (int i = 0; i < 64; ++i) {
            float* r = &records[size_t(i * 40)];
            r[0] = r[5] = r[10] = 1.0f;
            r[12] = float((-2.0 + 0.06 * i) * kMetersToUnits);
            r[13] = float((-1.0 + 0.03 * i) * kMetersToUnits);
            r[14] = float(-2.0 * kMetersToUnits);
            r[35] = 1.0f;
        }
        lights = GLBuffer::create();
        f->glNamedBufferStorage(lights, GLsizeiptr(records.size() * 4), records.data(), 0);
        const GLuint args[4] = {64, 1, 0, 0};
        lightCount = GLBuffer::create();
        f->glNamedBufferStorage(lightCount, 16, args, 0);
        lightTable = GLBuffer::create();
        f->glNamedBufferStorage(lightTable, 65520, nullptr, 0);
        f->glClearNamedBufferData(lightTable, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, nullptr);
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 7, lights);
        f->glBindBufferBase(GL_UNIFORM_BUFFER, 15, lightCount);
        f->glBindBufferBase(GL_UNIFORM_BUFFER, 8, lightTable);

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
            spheres[size_t(i * 4)] = records[size_t(i * 40 + 12)];
            spheres[size_t(i * 4 + 1)] = records[size_t(i * 40 + 13)];
            spheres[size_t(i * 4 + 2)] = records[size_t(i * 40 + 14)];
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

bool prepare(benchmark::State& state, SBench& bench)
{
    gContext->makeCurrent();
    if (bench.build())
        return true;
    state.SkipWithError("renderer or scene did not build");
    return false;
}

void BM_DeferredFrame(benchmark::State& state)
{
    SBench bench;
    if (!prepare(state, bench))
        return;
    for (auto _ : state) {
        bench.renderer->renderFrame(bench.steps);
        currentGLFunctions()->glFinish();
    }
    for (int p = 0; p < CDeferredRenderer::PassCount; ++p) {
        GLGroupTimer& timer = bench.renderer->passTimer(static_cast<CDeferredRenderer::EPass>(p));
        timer.collect();
        if (timer.resultCount() > 0)
            state.counters[std::string(CDeferredRenderer::passName(static_cast<CDeferredRenderer::EPass>(p))) + " ms"] =
                timer.averageMilliseconds();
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
        bench.renderer->renderFrame(bench.steps);
        const double end = threadCpuSeconds();
        currentGLFunctions()->glFinish();
        state.SetIterationTime(end - start);
    }
}

BENCHMARK(BM_DeferredFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeferredPassSetup)->UseManualTime()->Unit(benchmark::kMicrosecond);
} // namespace

int main(int argc, char** argv)
{
    return runGLBenchmarks(argc, argv, &gContext);
}
