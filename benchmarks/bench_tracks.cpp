// Object tracks on llvmpipe: appending points to a track (CPU frames and conversion plus the upload into the
// growing point store), in points per second for batches of 1, 100 and 10 000 points, and the memory a track of
// 100 000 points takes (point store, chunk buffers, CPU time line) beside the 28 bytes a point it arrived in.
// Run under xvfb-run: bench_tracks

#include "GLBenchmarkMain.h"
#include "GLTestFixture.h"

#include "app/GLCurrent.h"
#include "app/IContextProvider.h"
#include "render/tracks/CTrackManager.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QOpenGLFunctions_4_5_Compatibility>

namespace
{
GLTestContext* gContext = nullptr;

class Provider : public IContextProvider
{};

QVector<SVisualObjectTrackPoint> batch(int n, quint32 t0)
{
    QVector<SVisualObjectTrackPoint> v(n);
    for (int i = 0; i < n; ++i) {
        v[i].latitude = 55.0 + 1e-6 * (t0 + quint32(i));
        v[i].longitude = 37.0 + 2e-6 * (t0 + quint32(i));
        v[i].altitude = 1000.0f;
        v[i].timeMs = t0 + quint32(i) * 100u;
    }
    return v;
}

void BM_AppendPoints(benchmark::State& state)
{
    gContext->makeCurrent();
    Provider provider;
    CTrackManager m;
    if (!m.initialize(&provider)) {
        state.SkipWithError("no track manager");
        return;
    }
    SVisualObjectTrackSettings s;
    s.style = 1u << 1;
    const int n = int(state.range(0));
    const QVector<SVisualObjectTrackPoint> points = batch(n, 0);
    qint64 appended = 0;
    for (auto _ : state) {
        m.setObjectTrack(1, points, s);
        appended += n;
        if (m.timeline(1)->completeChunks > 4000) { // stay clear of the chunk limit
            state.PauseTiming();
            SVisualClean c;
            c.flags = SVisualClean::Tracks;
            m.clean(c);
            state.ResumeTiming();
        }
    }
    currentGLFunctions()->glFinish();
    state.SetItemsProcessed(appended);
    state.counters["points/s"] = benchmark::Counter(double(appended), benchmark::Counter::kIsRate);
    m.releaseGL();
}
BENCHMARK(BM_AppendPoints)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_TrackMemory(benchmark::State& state)
{
    gContext->makeCurrent();
    Provider provider;
    for (auto _ : state) {
        CTrackManager m;
        if (!m.initialize(&provider)) {
            state.SkipWithError("no track manager");
            return;
        }
        SVisualObjectTrackSettings s;
        s.style = 1u << 1;
        for (int i = 0; i < 100; ++i)
            m.setObjectTrack(1, batch(1000, quint32(i) * 1000u), s);
        Matrix4x4D view;
        m.update(view); // the chunk buffers exist from the first frame on
        const double raw = 100000.0 * 28.0; // as received: 28 bytes a point
        state.counters["track bytes"] = double(m.trackMemoryBytes(1));
        state.counters["store bytes"] = double(m.storeRows(1) * CTrackManager::kRowBytes);
        state.counters["raw bytes"] = raw;
        state.counters["track / raw"] = double(m.trackMemoryBytes(1)) / raw;
        m.releaseGL();
    }
}
BENCHMARK(BM_TrackMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv)
{
    return runGLBenchmarks(argc, argv, &gContext);
}
