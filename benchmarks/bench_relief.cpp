// Relief tile decoding per tile: the residual stream alone, prediction from the parent alone, and the whole
// deeper tile (decode + prediction + correction), on a smooth terrain with fine detail.
#include <benchmark/benchmark.h>

#include "net/ReliefTileCodec.h"

#include <cmath>

namespace
{
// Three sine products of falling amplitude and rising frequency, so heights stay within 800 + 120
// + 9 = 929 either side of zero.
double terrain(double x, double y)
{
    return 800.0 * std::sin(x * 3.1) * std::cos(y * 2.3) + 120.0 * std::sin(x * 41.0 + 1.0) * std::cos(y * 37.0)
           + 9.0 * std::sin(x * 331.0) * std::sin(y * 293.0);
}

// The constructor works in order: the parent grid, the child predicted from it, then the residuals
// against that prediction, encoded into the stream the decoders read.
struct Fixture
{
    QVector<qint32> parent;
    QByteArray stream;
    int level = 14;

    Fixture()
    {
        parent.resize(relief::kGridSize);
        // Heights are stored in 1/128 units rounded to multiples of 16, that is in steps of 1/8:
        // 100.3 gives lround(802.4) * 16 = 12832, which is 100.25.
        for (int row = 0; row < relief::kGridSide; ++row)
            for (int column = 0; column < relief::kGridSide; ++column)
                parent[row * relief::kGridSide + column] =
                    static_cast<qint32>(std::lround(terrain(column / 80.0, row / 80.0) * 128.0 / 16.0) * 16);
        QVector<qint32> predicted(relief::kGridSize);
        predictReliefFromParent(parent.constData(), predicted.data(), 1, 0, level);
        QVector<qint32> residuals(relief::kResidualGridSize, 0);
        // Only the points in the table get a residual; the rest stay 0. Child (1, 0) starts at x =
        // 0.5 with half the parent's spacing, so its column 2 is at 0.5125, the parent's column
        // 41. The row needs the integer division before the one by 160.0.
        for (quint16 index : reliefOddPointTable()) {
            const double x = 0.5 + (index % relief::kGridSide) / 160.0, y = (index / relief::kGridSide) / 160.0;
            residuals[index] = static_cast<qint32>(std::lround(terrain(x, y) * 128.0 / 16.0) * 16) - predicted[index];
        }
        stream = encodeReliefResiduals(residuals.constData());
    }
};

const Fixture& fixture()
{
    // Built on the first call, which each benchmark makes before its timed loop, so the encoding
    // is not measured.
    static const Fixture f;
    return f;
}
} // namespace

static void BM_ReliefDecodeResiduals(benchmark::State& state)
{
    const Fixture& f = fixture();
    // Allocated once and reused, so the loop does not time allocating the output grid.
    QVector<qint32> residuals(relief::kResidualGridSize);
    for (auto _ : state) {
        decodeReliefResiduals(f.stream, residuals.data());
        benchmark::DoNotOptimize(residuals.data());
    }
    // Throughput counts encoded bytes, not the size of the decoded grid.
    state.SetBytesProcessed(state.iterations() * f.stream.size());
    state.counters["stream_bytes"] = f.stream.size();
}
BENCHMARK(BM_ReliefDecodeResiduals);

static void BM_ReliefPredict(benchmark::State& state)
{
    const Fixture& f = fixture();
    QVector<qint32> child(relief::kGridSize);
    for (auto _ : state) {
        predictReliefFromParent(f.parent.constData(), child.data(), 1, 0, f.level);
        benchmark::DoNotOptimize(child.data());
    }
}
BENCHMARK(BM_ReliefPredict);

// What a receiver does per deeper tile: decode the stream into a new residual grid and build the child grid.
static void BM_ReliefDecodeTile(benchmark::State& state)
{
    const Fixture& f = fixture();
    for (auto _ : state) {
        const QVector<qint32> residuals = decodeReliefResidualGrid(f.stream);
        // Position and level must match those the fixture predicted with, or the residuals would
        // correct a different prediction.
        const QVector<qint32> child = buildReliefTile(f.parent, 1, 0, residuals, f.level);
        benchmark::DoNotOptimize(child.constData());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReliefDecodeTile);

static void BM_ReliefLevel0Tile(benchmark::State& state)
{
    // Encoded once outside the loop; only reading it back is timed.
    const QByteArray data = reliefLevel0Data(fixture().parent);
    for (auto _ : state) {
        const QVector<qint32> grid = reliefGridFromLevel0Data(data);
        benchmark::DoNotOptimize(grid.constData());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReliefLevel0Tile);

BENCHMARK_MAIN();
