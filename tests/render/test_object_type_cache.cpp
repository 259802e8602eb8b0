// Object type caches: static types of tiles, object models of answers (levels, part records, pivots) and effect
// descriptions with their defaults.
#include "geo/Matrix4x4D.h"
#include "net/ModelRecordBytes.h"
#include "render/objects/CObjectTypeCache.h"

#include <gtest/gtest.h>

#include <QDataStream>
#include <QtEndian>

#include <cmath>

namespace
{
// One part record of an object answer in its wire form: kind, variant, flags (both matrices follow), matrix A and
// matrix B as four columns of three little-endian floats, id, state, param1, param2, the references.
struct WirePart
{
    QMatrix4x4 a; // affine
    quint8 kind = 1;
    quint8 variant = 0;
    qint32 id = -1;
    quint8 state = 0;
    qint16 param1 = 0;
    qint16 param2 = -1;
    QVector<quint32> refs;
};

void writePart(RecordBytes& b, const WirePart& p)
{
    b.u8(p.kind).u8(p.variant).u8(3);
    for (int c = 0; c < 4; ++c)
        b.rawF32({p.a(0, c), p.a(1, c), p.a(2, c)});
    for (int c = 0; c < 4; ++c) // matrix B: a translation by (0, 0, 2)
        b.rawF32({c == 0 ? 1.0f : 0.0f, c == 1 ? 1.0f : 0.0f, c == 2 ? 1.0f : c == 3 ? 2.0f : 0.0f});
    b.u32(quint32(p.id)).u8(p.state).u16(quint16(p.param1)).u16(quint16(p.param2)).u8(quint8(p.refs.size()));
    for (quint32 r : p.refs) {
        char raw[4];
        qToLittleEndian(r, raw);
        b.raw(QByteArray(raw, 4));
    }
}

QByteArray floatBytes(float v)
{
    char raw[4];
    qToLittleEndian(v, raw);
    return QByteArray(raw, 4);
}

QMatrix4x4 placed(float angle, float x, float y, float z)
{
    QMatrix4x4 m;
    m.translate(x, y, z);
    m.rotate(angle, 0.3f, 0.2f, 0.9f);
    m.scale(1.5f);
    return m;
}

SObjectPart part(qint32 parent, qint16 animation)
{
    SObjectPart p;
    p.parentIndex = parent;
    p.animationIndex = animation;
    return p;
}
} // namespace

TEST(ObjectTypeCache, ModelLevelsFromTheAnswerRecord)
{
    const WirePart root{placed(20, 1000, -20, 5), 1, 1, -1, 0, 42, 7, {0xFFFF0003u, 0x00020004u}};
    const WirePart child{placed(75, 1001, -18, 6), 3, 0, 0, 1, 9, -1, {}};
    const WirePart still{placed(0, 1, 2, 3), 1, 0, -1, 0, 11, -1, {}};
    RecordBytes b;
    b.u32(0).u32(0).u32(0).u32(0).u32(0);                   // models, meshes, lights, lists 5 and 4
    b.u32(2);                                               // two levels
    b.raw(floatBytes(40.0f)).raw(floatBytes(12.5f)).u32(2); // threshold, size, parts
    writePart(b, root);
    writePart(b, child);
    b.raw(floatBytes(0.0f)).raw(floatBytes(30.0f)).u32(1);
    writePart(b, still);

    Object3DAnswerData answer;
    answer.modelType = 77;
    answer.modelSubtype = 0x80000001u;
    QDataStream s(b.bytes);
    s.setByteOrder(QDataStream::BigEndian);
    s.setVersion(QDataStream::Qt_5_12);
    ASSERT_TRUE(readObject3DResources(s, answer.resources));

    CObjectTypeCache cache([](int) { return STileResourceEntry(); });
    EXPECT_FALSE(cache.hasModel(77, 0x80000001u));
    int fence = 0;
    cache.updateObjectModels(answer, &fence);
    ASSERT_TRUE(cache.hasModel(77, 0x80000001u));
    const SObjectModel& model = cache.model(77, 0x80000001u);
    EXPECT_EQ(model.sync, &fence);
    ASSERT_EQ(model.levels.size(), 2);
    EXPECT_EQ(model.levels[0].pixelThreshold, 40.0f);
    EXPECT_EQ(model.levels[0].size, 12.5f);
    EXPECT_EQ(model.levels[1].pixelThreshold, 0.0f);
    EXPECT_EQ(model.levels[1].size, 30.0f);

    ASSERT_EQ(model.levels[0].parts.size(), 2);
    const SObjectPart& r = model.levels[0].parts[0];
    const SObjectPart& c = model.levels[0].parts[1];
    EXPECT_EQ(r.partKind, 1);
    EXPECT_EQ(r.emitterFlag, 1);
    EXPECT_EQ(c.shadowOnly, 1);
    EXPECT_EQ(r.parentIndex, -1);
    EXPECT_EQ(c.parentIndex, 0);
    EXPECT_EQ(r.resourceId, 42);
    EXPECT_EQ(r.animationIndex, 7);
    EXPECT_EQ(c.animationIndex, -1);
    ASSERT_EQ(r.materials.size(), 2);
    EXPECT_EQ(r.materials[0].materialId, 3);
    EXPECT_EQ(r.materials[0].linkedLightPart, -1);
    EXPECT_EQ(r.materials[1].materialId, 4);
    EXPECT_EQ(r.materials[1].linkedLightPart, 2);
    EXPECT_EQ(r.localTransform, root.a);
    EXPECT_EQ(r.secondTransform.map(QVector3D(0, 0, 0)), QVector3D(0, 0, 2));
    // A root with an animation pivots about its own transform; a static root keeps the identity.
    EXPECT_EQ(r.pivotTransform, root.a);
    EXPECT_TRUE(model.levels[1].parts[0].pivotTransform.isIdentity());
    // A child pivots about inverse(parent's local) x own local, computed in doubles.
    const Matrix4x4D expected =
        Matrix4x4D::fromQMatrix4x4(r.localTransform).inverted() * Matrix4x4D::fromQMatrix4x4(c.localTransform);
    for (int k = 0; k < 16; ++k)
        EXPECT_NEAR(c.pivotTransform.constData()[k], expected.constData()[k], 1e-5) << k;
    // Not the single-precision product, whose error at 1000 m is far above the double result's.
    const QMatrix4x4 single = r.localTransform.inverted() * c.localTransform;
    double doubleError = 0.0, singleError = 0.0;
    for (int k = 0; k < 16; ++k) {
        doubleError = std::max(doubleError, std::abs(c.pivotTransform.constData()[k] - expected.constData()[k]));
        singleError = std::max(singleError, std::abs(single.constData()[k] - expected.constData()[k]));
    }
    EXPECT_LE(doubleError, singleError);

    // Sent again, the model is replaced.
    Object3DAnswerData again = answer;
    again.resources.parts.resize(1);
    cache.updateObjectModels(again, nullptr);
    EXPECT_EQ(cache.model(77, 0x80000001u).levels.size(), 1);
    EXPECT_EQ(cache.model(77, 0x80000001u).sync, nullptr);
}

TEST(ObjectTypeCache, LevelsThatCannotBePosedDrawNothing)
{
    SModelPart bad;
    bad.first = 0;
    bad.second = 0;
    SObjectInstance a, b;
    a.id = 1;
    b.id = 0; // a cycle of two
    bad.instances = {a, b};
    SModelPart good;
    good.instances = {SObjectInstance()};
    good.instances[0].id = -1;
    QVector<SObjectModelLevel> levels;
    QString error;
    EXPECT_FALSE(readObjectModelLevels({good, bad}, levels, &error));
    ASSERT_EQ(levels.size(), 2); // the level indices stay
    EXPECT_EQ(levels[0].parts.size(), 1);
    EXPECT_TRUE(levels[1].parts.isEmpty());
    EXPECT_TRUE(error.startsWith("level 1")) << error.toStdString();
}

TEST(ObjectTypeCache, StaticTypesAndTheAnimatedList)
{
    QHash<int, STileResourceEntry> table;
    table[300].parts = {part(-1, -1), part(-1, 4)}; // animated through its second part
    table[7].parts = {part(-1, -1), part(-1, -1)};  // static
    table[9].parts = {part(-1, -1), part(0, -1)};   // animated through a parent
    table[300].loaded = table[7].loaded = table[9].loaded = 1;
    int reads = 0;
    CObjectTypeCache cache([&](int id) {
        ++reads;
        return table.value(id);
    });
    cache.updateTileTypes({300, 7});
    cache.updateTileTypes({9, 300}); // a second tile with the same animated type
    EXPECT_EQ(reads, 4);
    ASSERT_GE(cache.staticTypes().size(), 301);
    EXPECT_EQ(cache.staticTypes()[300].parts.size(), 2);
    EXPECT_EQ(cache.staticTypes()[7].parts.size(), 2);
    EXPECT_EQ(cache.staticTypes()[7].loaded, 1);
    EXPECT_TRUE(cache.staticTypes()[8].parts.isEmpty());
    EXPECT_EQ(cache.animatedTypes(), (QVector<qint32>{300, 9}));

    // A stored list that is still the shared one is kept; the renderer's own detached copy is replaced by what
    // the table holds.
    EXPECT_TRUE(cache.staticTypes()[300].parts.isSharedWith(table[300].parts));
    cache.staticTypes()[300].parts[0].visible = 0; // detaches
    cache.updateTileTypes({300});
    EXPECT_TRUE(cache.staticTypes()[300].parts.isSharedWith(table[300].parts));
    EXPECT_EQ(cache.staticTypes()[300].parts[0].visible, 1);
}

TEST(ObjectTypeCache, EffectDescriptionsWithTheirDefaults)
{
    CObjectTypeCache cache([](int) { return STileResourceEntry(); });
    // Fields 1-29 of a description written from the layout: floats as 8-byte doubles, big-endian.
    RecordBytes full;
    full.f64(0.5).f64(12).f64(3).u8(4).u8(1).u8(2).u8(0xFF);
    for (double v : {0.25, 1.5, 4.0, 2.5, 0.75, -0.75, 0.125, -0.125})
        full.f64(v);
    full.u8(2).f64(1).f64(2).f64(3).f64(4).f64(5).f64(6);
    full.u8(1).u16(0xFFFF).u16(0xFFFF).u16(0).u16(0).u16(0); // red
    full.u8(0).u16(0).u16(0).u16(0).u16(0).u16(0);           // invalid
    full.f64(0.3).f64(0.2).u8(3).u8(0).u8(1).f64(5).f64(6).f64(7).f64(8);
    full.u32(1).f64(0.5).f64(1).f64(2).f64(3).u32(0).u32(2).f64(0).f64(1).f64(1).f64(0).u32(0);
    for (int i = 0; i < 12; ++i)
        full.f64(9 + i);
    full.f64(1).f64(2).f64(3).f64(4);

    cache.updateEffectDescriptions({{5, QByteArray()}, {6, full.bytes}});
    ASSERT_EQ(cache.effectDescriptions().size(), 2);
    const SEmitterDescription d = cache.effectDescriptions().value(5);
    // Offsets 0-8, 12-15, 16-44.
    EXPECT_EQ(d.startTime + d.spawnRate + d.duration, 0.0f);
    EXPECT_EQ(d.loops, 1);
    EXPECT_FALSE(d.flag);
    EXPECT_EQ(d.burstCount + d.burstCountLow, 0);
    const float scalars[] = {d.burstTime,   d.burstScale,  d.lifetimeMax,     d.lifetimeMin,
                             d.rotationMax, d.rotationMin, d.rotationRateMax, d.rotationRateMin};
    const float expected[] = {0.0f, 1.0f, 2.0f, 1.0f, 1.0f, -1.0f, 0.0f, 0.0f};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(scalars[i], expected[i]) << "offset " << 16 + 4 * i;
    // Offsets 48-72, the colours, 105-128, the lists, 148-195, 196-208, 212.
    EXPECT_EQ(d.flipUVMode, 0);
    EXPECT_TRUE(d.sizeMax.isNull() && d.sizeMin.isNull());
    EXPECT_FALSE(d.colorMax.isValid());
    EXPECT_FALSE(d.colorMin.isValid());
    EXPECT_EQ(d.dragMax + d.dragMin, 0.0f);
    EXPECT_EQ(d.spawnerType, 0);
    EXPECT_TRUE(d.spawnerSurfaceOnly);
    EXPECT_TRUE(d.spawnerVelocity);
    EXPECT_EQ(d.spawnerRadiusMax + d.spawnerRadiusMin + d.spawnerVelocityScaleMax + d.spawnerVelocityScaleMin, 0.0f);
    EXPECT_TRUE(d.sizeLifeCurve.isEmpty() && d.colorLifeCurve.isEmpty() && d.alphaLifeCurve.isEmpty()
                && d.rotRateLifeCurve.isEmpty());
    EXPECT_TRUE(d.velocityMax.isNull() && d.velocityMin.isNull() && d.accelMax.isNull() && d.accelMin.isNull());
    for (float v : d.speedScale)
        EXPECT_EQ(v, 1.0f);
    EXPECT_EQ(d.loaded, 1);

    const SEmitterDescription e = cache.effectDescriptions().value(6);
    EXPECT_EQ(e.loops, 4);
    EXPECT_EQ(e.burstCountLow, -1);
    EXPECT_EQ(e.rotationRateMin, -0.125f);
    EXPECT_EQ(e.sizeMin, QVector3D(4, 5, 6));
    EXPECT_EQ(e.colorMax, QColor(255, 0, 0));
    EXPECT_EQ(e.spawnerType, 3);
    ASSERT_EQ(e.sizeLifeCurve.size(), 1);
    EXPECT_EQ(e.sizeLifeCurve[0].value, QVector3D(1, 2, 3));
    ASSERT_EQ(e.alphaLifeCurve.size(), 2);
    EXPECT_EQ(e.alphaLifeCurve[1].value, 0.0f);
    EXPECT_EQ(e.accelMin, QVector3D(18, 19, 20));
    EXPECT_EQ(e.speedScale[3], 4.0f);

    // Sent again with empty data, the record returns to the defaults.
    cache.updateEffectDescriptions({{6, QByteArray()}});
    EXPECT_EQ(cache.effectDescriptions().value(6).loops, 1);
}
