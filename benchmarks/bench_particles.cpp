// GPU particle simulation on llvmpipe (trend only): every emitter slot bursting a full block of long-lived
// particles, one simulation dispatch per iteration. Run under xvfb-run; the argument is the number of emitter slots
// (2048 is the product size).
#include "GLBenchmarkMain.h"
#include "app/GLCurrent.h"
#include "render/effects/CParticleSystem.h"

#include <QOpenGLFunctions_4_5_Compatibility>

namespace
{
void BM_ParticleSimulation(benchmark::State& state)
{
    const int slotCount = int(state.range(0));
    CParticleSystem particles(CParticleSystem::SParameters{slotCount});
    if (!particles.initialize(0.0)) {
        state.SkipWithError("particle programs or buffers are missing");
        return;
    }
    Emitter block;
    block.duration = 1000.0f;
    block.burstCount = block.burstCountLow = 256;
    block.lifetimeMax = block.lifetimeMin = 1000.0f;
    block.velocityMax[0] = 1.0f;
    block.accelMin[1] = -9.8f;
    QMatrix4x4 transform;
    transform.translate(0.0f, 0.0f, -1e-5f);
    for (int e = 0; e < slotCount; ++e)
        particles.emitters().storeEmitterBlock(quint64(e + 1), 0, block, -1, transform, EmitterParam());
    CParticleSystem::SFrame frame;
    frame.nowSeconds = 0.016;
    particles.update(frame); // slots taken, blocks filled
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    int slot = 0;
    for (auto _ : state) {
        particles.simulate(slotCount, 0.016f, slot++);
        f->glFinish();
    }
    state.counters["particles/s"] =
        benchmark::Counter(double(slotCount) * 256.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParticleSimulation)->Arg(64)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    return runGLBenchmarks(argc, argv);
}
