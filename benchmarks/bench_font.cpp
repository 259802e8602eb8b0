// Label font costs: measuring a label, packing glyph boxes, preparing the metrics of the whole bundle.

#include "app/CGLFontManager.h"
#include "app/SFontBundle.h"
#include "app/STextureAtlas.h"

#include <benchmark/benchmark.h>

namespace
{

// Times three label font jobs with Google Benchmark: measuring text, allocating atlas boxes and
// preparing metrics. The bundle is read once, on first use, and shared by reference. Both
// measuring benchmarks also share one prepared manager, fetched before their loops so its set-up
// is not timed.
const SFontBundle& bundle()
{
    static SFontBundle b = [] {
        SFontBundle r;
        r.readResource();
        return r;
    }();
    return b;
}

CGLFontManager& metrics()
{
    // Never deleted, so the manager lives until the process ends and no destructor runs at exit.
    static CGLFontManager* manager = [] {
        auto* m = new CGLFontManager(bundle());
        m->initializeMetrics();
        return m;
    }();
    return *manager;
}

void BM_MeasurePreparedSize(benchmark::State& state)
{
    CGLFontManager& m = metrics();
    const QString label = QString::fromUtf8(u8"Посёлок Красный Бор №2");
    for (auto _ : state)
        benchmark::DoNotOptimize(m.textSizeForStyle(3, label, 5));
}
BENCHMARK(BM_MeasurePreparedSize);

void BM_MeasureLargeSize(benchmark::State& state)
{
    CGLFontManager& m = metrics();
    const QString label = QString::fromUtf8(u8"Посёлок Красный Бор №2");
    // Keeps any work done only on the first call at this size out of the timed loop.
    m.textSizeForStyle(3, label, 16);
    for (auto _ : state)
        benchmark::DoNotOptimize(m.textSizeForStyle(3, label, 16));
}
BENCHMARK(BM_MeasureLargeSize);

void BM_AtlasPacking(benchmark::State& state)
{
    STextureAtlas atlas(1280, 1000);
    unsigned seed = 1;
    int placed = 0;
    for (auto _ : state) {
        // Unsigned wrap-around and the fixed start repeat the same boxes every run: seed 1 becomes
        // 1103527590, giving w = 4 + 14 = 18 and h = 6 + 8 = 14.
        seed = seed * 1103515245u + 12345u;
        const int w = 4 + int((seed >> 8) % 30);
        const int h = 6 + int((seed >> 16) % 34);
        if (atlas.allocate(w, h).x() < 0) {
            state.PauseTiming();
            atlas.clear();
            state.ResumeTiming();
        }
        ++placed;
    }
    state.SetItemsProcessed(placed);
}
BENCHMARK(BM_AtlasPacking);

void BM_PrepareBundleMetrics(benchmark::State& state)
{
    for (auto _ : state) {
        CGLFontManager m(bundle());
        m.initializeMetrics();
    }
}
BENCHMARK(BM_PrepareBundleMetrics)->Unit(benchmark::kMillisecond);

} // namespace

// The empty handler drops Qt messages of every type, from all the benchmarks.
int main(int argc, char** argv)
{
    // The packing benchmark fills the atlas on purpose; its "full" warnings are not wanted here.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
