// Object animation scripts per frame: the static run over many animation indices and the run of one object's
// scripts, each a hand-over to the script thread and back.
#include "render/objects/CObjectAnimations.h"
#include "tests/net/ModelRecordBytes.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

namespace
{
QByteArray description(qint16 index, qint32 key, int commands)
{
    RecordBytes b;
    b.u16(quint16(index)).u32(quint32(key)).u8(0).u16(quint16(commands));
    const QString name = QStringLiteral("v");
    const QString body = QStringLiteral("return Math.sin(time * 0.001 + speed) * 30");
    for (int i = 0; i < commands; ++i) {
        b.u8(2).u8(quint8(i % 3)).u8(0);
        b.u32(quint32(name.size() * 2));
        for (QChar c : name)
            b.u16(c.unicode());
        b.u32(quint32(body.size() * 2));
        for (QChar c : body)
            b.u16(c.unicode());
    }
    for (int i = 0; i < 6; ++i)
        b.f64(0.0);
    return b.bytes;
}

// indices animation indices with commandsEach commands each.
void BM_StaticScripts(benchmark::State& state)
{
    const int indices = int(state.range(0));
    const int commandsEach = 3;
    CObjectAnimations animations;
    SIdBlobList16 list;
    QHash<quint16, QHash<QString, float>> parameters;
    for (int i = 0; i < indices; ++i) {
        list.append({quint16(i), description(qint16(i), 0, commandsEach)});
        parameters[quint16(i)] = {{QStringLiteral("speed"), float(i)}};
    }
    animations.loadAnimationDescriptions(list, true);
    double t = 0.0;
    for (auto _ : state) {
        animations.runStaticScripts(t, parameters);
        t += 16.0;
    }
    state.SetItemsProcessed(state.iterations() * indices * commandsEach);
}
BENCHMARK(BM_StaticScripts)->Arg(1)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

// One dynamic object with four commands.
void BM_ObjectScripts(benchmark::State& state)
{
    CObjectAnimations animations;
    animations.loadAnimationDescriptions({{1, description(5, 9, 4)}}, false);
    const QHash<QString, float> parameters{{QStringLiteral("speed"), 2.0f}};
    double t = 0.0;
    for (auto _ : state) {
        animations.runObjectScripts(5, 9, parameters, 0, t);
        t += 0.016;
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_ObjectScripts)->Unit(benchmark::kMicrosecond);
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv); // the script engine needs one
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
