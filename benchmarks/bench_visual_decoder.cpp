// Decoding a camera command with 1000 object states, in bytes per second, beside memcpy of the same bytes: before the
// scene has been ready, and after (each object's model is then checked against the delivered models). The ratios at
// the end (decoding time over copying time, medians of this run's repetitions) have the goal 8 or less.
#include "BenchmarkRatios.h"

#include "net/CVisualController.h"
#include "net/SSharedCameraState.h"

#include <QCoreApplication>
#include <QDataStream>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace
{

QByteArray poseBlock(int objects)
{
    QByteArray block;
    QDataStream out(&block, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_12);
    out << qint32(1000);
    SVisualCameraPose pose;
    pose.latitude = 55.75;
    pose.longitude = 37.62;
    pose.altitude = 1500.0f;
    pose.heading = 30.0f;
    pose.pitch = -5.0f;
    out.writeRawData(reinterpret_cast<const char*>(&pose), sizeof(pose));
    out << qint32(objects);
    for (int i = 0; i < objects; ++i) {
        SVisualObjectHead head;
        head.modelType = quint16(100 + i % 7);
        head.modelSubtype = 1;
        head.objectId = quint64(i + 1);
        SVisualObjectState state;
        state.latitude = 55.0 + i * 1e-4;
        state.longitude = 37.0 + i * 1e-4;
        state.altitude = 300.0f;
        state.heading = float(i % 360);
        out.writeRawData(reinterpret_cast<const char*>(&head), sizeof(head));
        out.writeRawData(reinterpret_cast<const char*>(&state), sizeof(state));
    }
    return block;
}

struct Fixture
{
    SSharedCameraState state;
    CVisualController controller{QSize(320, 256), &state, QStringLiteral("."), false};
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

// As the running view has it: the scene has been ready, so every object's model is checked, and the 7 models of
// the block have been delivered.
Fixture& readyFixture()
{
    static Fixture* f = [] {
        auto* ready = new Fixture;
        QMetaObject::invokeMethod(&ready->controller, "onReadyChanged", Qt::DirectConnection, Q_ARG(bool, true));
        for (int type = 0; type < 7; ++type)
            ready->controller.deliveredModels().insert(SModelKey{quint16(100 + type), 1});
        return ready;
    }();
    return *f;
}

void BM_DecodePoseWith1000Objects(benchmark::State& s)
{
    const QByteArray block = poseBlock(1000);
    Fixture& f = fixture();
    for (auto _ : s)
        f.controller.processCommands(block);
    s.SetBytesProcessed(qint64(s.iterations()) * block.size());
}
BENCHMARK(BM_DecodePoseWith1000Objects);

void BM_DecodePoseWith1000ObjectsSceneReady(benchmark::State& s)
{
    const QByteArray block = poseBlock(1000);
    Fixture& f = readyFixture();
    for (auto _ : s)
        f.controller.processCommands(block);
    s.SetBytesProcessed(qint64(s.iterations()) * block.size());
}
BENCHMARK(BM_DecodePoseWith1000ObjectsSceneReady);

void BM_MemcpySameBytes(benchmark::State& s)
{
    const QByteArray block = poseBlock(1000);
    std::vector<char> target(size_t(block.size()));
    for (auto _ : s) {
        std::memcpy(target.data(), block.constData(), size_t(block.size()));
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    s.SetBytesProcessed(qint64(s.iterations()) * block.size());
}
BENCHMARK(BM_MemcpySameBytes);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    using benchratio::SRatio;
    using benchratio::SSide;
    return benchratio::runBenchmarks(
        argc, argv,
        {SRatio{"decoding / memcpy (wall)", "BM_DecodePoseWith1000Objects", "BM_MemcpySameBytes", 8.0},
         SRatio{"decoding / memcpy (CPU)", SSide::cpu("BM_DecodePoseWith1000Objects"), SSide::cpu("BM_MemcpySameBytes"),
                8.0},
         SRatio{"decoding with models checked / memcpy (wall)", "BM_DecodePoseWith1000ObjectsSceneReady",
                "BM_MemcpySameBytes", 8.0}});
}
