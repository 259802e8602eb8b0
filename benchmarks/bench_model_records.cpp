// Model record parsing throughput beside a plain copy of the same bytes: a model of 64 materials, each with a
// 64 x 64 RGBA albedo texture carried as texels.
#include "BenchmarkRatios.h"

#include "net/ObjectModelRecords.h"
#include "tests/net/ModelRecordBytes.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace
{
// Builds one model in memory, then times parsing it and copying it with memcpy. Both benchmarks
// call bigModel() before their loops and count its full size per iteration, so their throughputs
// compare directly. The main function hands the pair to the ratio runner.
QByteArray bigModel()
{
    QList<QByteArray> materials;
    // 64 * 64 * 4 = 16384 bytes per texture, so the 64 materials carry 1 MiB of texels.
    const QByteArray texels(64 * 64 * 4, '\x7F');
    for (int i = 0; i < 64; ++i)
        materials.append(materialBytes(
            0, {{20, colourProperty(i, 0, 0, 255, textureRecord({texels}, textureFlags(10, 8), 64, 64))}}));
    return modelBytes(materials);
}

void BM_ReadModelData(benchmark::State& state)
{
    const QByteArray model = bigModel();
    for (auto _ : state) {
        // A fresh vector per iteration keeps the cost of filling an empty one in the timing.
        QVector<SMaterialRecord> records;
        const bool ok = readModelData(model, records);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(records.data());
    }
    state.SetBytesProcessed(qint64(state.iterations()) * model.size());
}
BENCHMARK(BM_ReadModelData);

void BM_MemcpySameBytes(benchmark::State& state)
{
    const QByteArray model = bigModel();
    // Allocated and zero-filled before timing starts.
    std::vector<char> target(size_t(model.size()));
    for (auto _ : state) {
        std::memcpy(target.data(), model.constData(), size_t(model.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(qint64(state.iterations()) * model.size());
}
BENCHMARK(BM_MemcpySameBytes);
} // namespace

int main(int argc, char** argv)
{
    // Both names must match the functions registered above.
    return benchratio::runBenchmarks(argc, argv, {{"parsing / memcpy", "BM_ReadModelData", "BM_MemcpySameBytes"}});
}
