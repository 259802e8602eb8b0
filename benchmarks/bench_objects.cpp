// The CPU side of the object frame: preparing 2000 dynamic objects (pose, level of detail, part transforms with
// animated and child parts) as the frame does before its GPU passes; compare the time with the frame's 14 ms.
#include "BenchmarkRatios.h"

#include "render/objects/CObjectAnimations.h"
#include "render/objects/CObjectRenderer.h"
#include "render/objects/CObjectTypeCache.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cmath>

namespace
{
SObjectPart meshPart(qint32 parent, qint16 animation)
{
    SObjectPart p;
    p.partKind = SObjectPart::MeshPart;
    p.resourceId = 1;
    p.parentIndex = parent;
    p.animationIndex = animation;
    p.localTransform.translate(1, 2, 3);
    p.pivotTransform.translate(0.5f, 0, 0);
    p.materials = {SPartMaterial{1, -1}};
    return p;
}

void BM_PrepareDynamicObjects(benchmark::State& state)
{
    const int count = int(state.range(0));
    CObjectRenderer renderer(nullptr);
    // Two levels of 12 parts: static parts, animated roots (rotors, doors) and their children.
    QList<SObjectPart> parts;
    for (int i = 0; i < 12; ++i)
        parts.append(i % 3 == 0 ? meshPart(-1, -1) : (i % 3 == 1 ? meshPart(-1, qint16(i)) : meshPart(i - 1, -1)));
    SObjectModel& model = renderer.typeCache().model(10, 0);
    model.levels = {SObjectModelLevel{50.0f, 20.0f, parts}, SObjectModelLevel{0.0f, 20.0f, parts.mid(0, 4)}};
    for (int i = 0; i < 12; ++i) {
        auto commands = QSharedPointer<SAnimationCommandList>::create();
        SAnimationCommand c;
        c.kind = 2;
        c.axis = 2;
        c.value = float(i * 10);
        commands->append(c);
        renderer.animations().dynamicState(10, 0, 0, quint16(i)).commands = commands;
        renderer.animations().dynamicState(10, 0, 1, quint16(i)).commands = commands;
    }
    QVector<SDynamicObject> queue(count);
    for (int i = 0; i < count; ++i) {
        SDynamicObject& o = queue[i];
        o.id = quint64(i + 1);
        o.modelType = 10;
        o.latitude = 55.0 + (i % 50) * 0.001;
        o.longitude = 37.0 + (i / 50) * 0.001;
        o.altitude = 100.0f + float(i % 7) * 50.0f;
        o.heading = float(i % 360);
        o.pitch = 2.0f;
        o.roll = -1.0f;
    }
    SObjectFrameCamera camera;
    // Looking down from 3000 m above the objects' area (camera space in Earth radii).
    Matrix4x4D eye;
    eye.setToIdentity();
    eye.rotate(37.02, 0, 1, 0);
    eye.rotate(-55.025, 1, 0, 0);
    eye.translate(0, 0, 1.0 + 3000.0 / 6371000.0);
    camera.view = eye.inverted();
    const double p[16] = {1.3, 0, 0, 0, 0, 1.73, 0, 0, 0, 0, 0, -1, 0, 0, 1e-7, 0};
    camera.projection = Matrix4x4D(p);
    camera.viewportWidth = 1920;
    camera.viewportHeight = 1056;
    camera.fieldOfView = 75;
    int drawn = 0;
    for (auto _ : state) {
        drawn = renderer.prepareObjects(queue, camera, {}, 0, 1.0).size();
        benchmark::DoNotOptimize(drawn);
    }
    state.counters["drawn"] = drawn;
}
BENCHMARK(BM_PrepareDynamicObjects)->Arg(2000)->Unit(benchmark::kMicrosecond);
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return benchratio::runBenchmarks(argc, argv,
                                     {{"2000 objects prepared / 14 ms frame", "BM_PrepareDynamicObjects/2000",
                                       benchratio::SSide::constant(0.014, "14 ms"), 1.0}});
}
