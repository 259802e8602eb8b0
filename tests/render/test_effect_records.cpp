// Effect records byte for byte, their gathering into the bounded 128-record buffers, smoke trails and the particle
// emitter slots.
#include "GLTestFixture.h"
#include "render/effects/CEmitterTable.h"
#include "render/effects/CSmokeTrails.h"
#include "render/effects/EffectRecords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace effects;

namespace
{
// Checks the effect records, their gathering and the smoke trail and emitter slot bookkeeping on
// plain CPU memory. Small builders make parts, instances and emitters with recognisable numbers,
// fixtures lend vectors to the code under test as sinks, and the tests read back counts, raw bytes
// and log lines. Sinks gather counts while they are filled, so a simulated frame starts by asking
// its fixture for new ones. Trails and emitter slots live in their own objects between frames, so
// the order of the update calls and the times passed to them are part of what is tested.
template <typename T>
T at(const void* record, int offset)
{
    // Copying the bytes out avoids alignment and aliasing trouble when the offset is not a member
    // of type T. Nothing checks the offset, so callers assert the record size first.
    T v;
    std::memcpy(&v, static_cast<const char*>(record) + offset, sizeof v);
    return v;
}

// The default kind 4 is what the gathering accepts as an effect; the selection test passes
// MeshPart to get a part that is refused. A material of 0xFFFF stands for a missing one there.
SObjectPart effectPart(quint16 resource, std::initializer_list<quint16> materials, quint8 kind = 4)
{
    SObjectPart p;
    p.partKind = kind;
    p.resourceId = resource;
    for (quint16 m : materials)
        p.materials.append(SPartMaterial{m, -1});
    return p;
}

// With y and z fixed, x serves as a name tag: it ends up in matrix element 12, where a test can
// see which part a record came from. The previous transform stays the identity unless the test
// changes it.
SObjectPartState instanceAt(float x, std::array<float, 6> parameters)
{
    SObjectPartState s;
    s.finalTransform.translate(x, 2.0f, 3.0f);
    s.parameters = parameters;
    return s;
}

struct SObjectFixture
{
    SObjectFrameState state;
    // Part and state are matched by index, so both lists must grow together.
    void add(const SObjectPart& part, const SObjectPartState& instance)
    {
        state.levelParts.append(part);
        state.parts.append(instance);
    }
    // Hands out a pointer to the fixture's own state, so changes made by the gathering, such as
    // the previous transform, can be checked afterwards.
    QVector<SObjectFrameState*> list() { return {&state}; }
};

struct SBuffers
{
    // One element more than the sinks admit to: index kEffectRecordCapacity is there to catch a
    // write past the end.
    std::vector<ProceduralRecord> procedural = std::vector<ProceduralRecord>(kEffectRecordCapacity + 1);
    std::vector<RotorRecord> rotors = std::vector<RotorRecord>(kEffectRecordCapacity + 1);
    std::vector<AfterburnerRecord> afterburners = std::vector<AfterburnerRecord>(kEffectRecordCapacity + 1);
    // Points at the same memory on each call but starts with new counts, so a later frame
    // overwrites the records of the one before.
    SEffectSinks sinks()
    {
        SEffectSinks s;
        s.procedural = {procedural.data(), kEffectRecordCapacity};
        s.rotors = {rotors.data(), kEffectRecordCapacity};
        s.afterburners = {afterburners.data(), kEffectRecordCapacity};
        return s;
    }
};
} // namespace

TEST(EffectRecords, LayoutsByteForByte)
{
    const std::array<float, 6> p{10.0f, 11.0f, 12.0f, 13.0f, 14.0f, 15.0f};
    SObjectPartState instance = instanceAt(1.0f, p);
    // Differs from the final transform in all three axes, so the motion matrix below has a
    // distinct value in each translation element.
    instance.previousTransform.translate(0.0f, 0.0f, 0.5f);
    QMatrix4x4 cameraSide;
    cameraSide.scale(2.0f);
    SObjectTilePosition tile;
    tile.u = 0.25f;
    tile.v = 0.75f;

    const ProceduralRecord pr = proceduralRecord(effectPart(5, {42}), instance, cameraSide, tile);
    ASSERT_EQ(sizeof pr, 176u);
    // Matrices are stored column by column: the translation is the fourth column, 12 floats or 48
    // bytes in.
    EXPECT_FLOAT_EQ(at<float>(&pr, 48), 1.0f); // final transform, translation x
    EXPECT_FLOAT_EQ(at<float>(&pr, 52), 2.0f);
    // motion = cameraSide * previous * inverse(current): translation 2 * ((0, 0, 0.5) - (1, 2, 3)).
    EXPECT_FLOAT_EQ(at<float>(&pr, 64 + 48), -2.0f);
    EXPECT_FLOAT_EQ(at<float>(&pr, 64 + 52), -4.0f);
    EXPECT_FLOAT_EQ(at<float>(&pr, 64 + 56), -5.0f);
    // First diagonal element of the motion matrix: the scale of 2 from cameraSide, as both object
    // transforms are pure translations.
    EXPECT_FLOAT_EQ(at<float>(&pr, 64), 2.0f);
    EXPECT_FLOAT_EQ(at<float>(&pr, 128), 0.25f);
    EXPECT_FLOAT_EQ(at<float>(&pr, 132), 0.75f);
    EXPECT_EQ(at<qint32>(&pr, 136), -1); // dynamic objects are on no tile
    EXPECT_EQ(at<qint32>(&pr, 140), 5);  // shape type = resource id
    EXPECT_EQ(at<qint32>(&pr, 144), 42);
    const float sixFloats[6] = {13.0f, 14.0f, 15.0f, 10.0f, 11.0f, 12.0f}; // parameters 3, 4, 5, 0, 1, 2
    for (int i = 0; i < 6; ++i)
        EXPECT_FLOAT_EQ(at<float>(&pr, 148 + 4 * i), sixFloats[i]) << i;

    const RotorRecord rr = rotorRecord(effectPart(23, {1, 2, 3, 4}), instance, cameraSide);
    ASSERT_EQ(sizeof rr, 160u);
    EXPECT_FLOAT_EQ(at<float>(&rr, 48), 1.0f);
    EXPECT_FLOAT_EQ(at<float>(&rr, 64 + 48), -2.0f);
    // The four materials follow the two 64-byte matrices in part order, as 32-bit integers
    // although the part holds 16-bit ones.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(at<qint32>(&rr, 128 + 4 * i), i + 1);
    EXPECT_FLOAT_EQ(at<float>(&rr, 144), 13.0f);
    EXPECT_FLOAT_EQ(at<float>(&rr, 148), 14.0f);

    // Takes no camera matrix and holds a single 64-byte matrix, so its parameters begin at 64
    // instead of 128.
    const AfterburnerRecord ar = afterburnerRecord(effectPart(21, {7, 8}), instance);
    ASSERT_EQ(sizeof ar, 96u);
    EXPECT_FLOAT_EQ(at<float>(&ar, 48), 1.0f);
    EXPECT_FLOAT_EQ(at<float>(&ar, 64), 13.0f);
    EXPECT_FLOAT_EQ(at<float>(&ar, 68), 0.0f);
    EXPECT_FLOAT_EQ(at<float>(&ar, 72), 0.0f);
    EXPECT_FLOAT_EQ(at<float>(&ar, 76), 14.0f);
    EXPECT_FLOAT_EQ(at<float>(&ar, 80), 15.0f);
    EXPECT_EQ(at<qint32>(&ar, 84), 7);
    EXPECT_EQ(at<qint32>(&ar, 88), 8);
}

TEST(EffectRecords, GatherSelectsPartsByKindResourceAndMaterials)
{
    SObjectFixture o;
    o.state.levelOfDetail = 0;
    const std::array<float, 6> p{};
    // The x values 1 to 9 differ from part to part, so the translation of a gathered record tells
    // which of these rows was taken.
    o.add(effectPart(23, {1, 2, 3}), instanceAt(1, p));            // rotor with three materials: not drawn
    o.add(effectPart(23, {1, 2, 3, 4}), instanceAt(2, p));         // rotor
    o.add(effectPart(21, {5, 0xFFFF}), instanceAt(3, p));          // afterburner without its glow: not drawn
    o.add(effectPart(21, {5, 6}), instanceAt(4, p));               // afterburner
    o.add(effectPart(22, {9}), instanceAt(5, p));                  // smoke emitter: another pass
    o.add(effectPart(3, {0xFFFF}), instanceAt(6, p));              // procedural without material: not drawn
    o.add(effectPart(3, {11}), instanceAt(7, p));                  // procedural sphere
    o.add(effectPart(3, {12}, SObjectPart::MeshPart), instanceAt(8, p)); // a mesh part
    SObjectPartState hidden = instanceAt(9, p);
    hidden.visible = 0;
    o.add(effectPart(3, {13}), hidden);
    SBuffers b;
    SEffectSinks sinks = b.sinks();
    QVector<quint16> used;
    // With an identity view, element 12 of the matrices is the plain x of the instance.
    gatherEffectRecords(o.list(), QMatrix4x4(), sinks, [&](quint16 m) { used.append(m); });
    ASSERT_EQ(sinks.rotors.count, 1);
    EXPECT_FLOAT_EQ(b.rotors[0].modelViewMatrix[12], 2.0f);
    ASSERT_EQ(sinks.afterburners.count, 1);
    EXPECT_FLOAT_EQ(b.afterburners[0].modelViewMatrix[12], 4.0f);
    ASSERT_EQ(sinks.procedural.count, 1);
    EXPECT_FLOAT_EQ(b.procedural[0].modelMatrix[12], 7.0f);
    // Materials are reported in part order and just for parts that gave a record: 9, 12 and 13 are
    // missing, and so are those of the incomplete rotor and afterburner.
    EXPECT_EQ(used, (QVector<quint16>{1, 2, 3, 4, 5, 6, 11}));
    // The procedural instance now refers to this frame for its next motion transform.
    EXPECT_EQ(o.state.parts[6].previousTransform, o.state.parts[6].finalTransform);

    o.state.levelOfDetail = -1; // not drawn this frame
    SEffectSinks none = b.sinks();
    gatherEffectRecords(o.list(), QMatrix4x4(), none);
    EXPECT_EQ(none.procedural.count + none.rotors.count + none.afterburners.count, 0);
}

TEST(EffectRecords, ExtraRecordsAreDroppedWithOneLogLine)
{
    SObjectFixture o;
    o.state.levelOfDetail = 0;
    // 200 matching parts against a capacity of 128 leave 72 to be counted as dropped.
    for (int i = 0; i < 200; ++i)
        o.add(effectPart(2, {1}), instanceAt(float(i), {}));
    SBuffers b;
    const float guard = -12345.0f;
    b.procedural[kEffectRecordCapacity].radius = guard;
    COverflowLog log(QStringLiteral("procedural object"));
    LogCapture capture;
    for (int frame = 0; frame < 2; ++frame) {
        SEffectSinks sinks = b.sinks();
        gatherEffectRecords(o.list(), QMatrix4x4(), sinks);
        EXPECT_EQ(sinks.procedural.count, 128);
        EXPECT_EQ(sinks.procedural.dropped, 72);
        log.frame(sinks.procedural.dropped, sinks.procedural.capacity);
    }
    EXPECT_FLOAT_EQ(b.procedural[kEffectRecordCapacity].radius, guard); // nothing past the buffer
    // The first parts in list order are kept: the last record is part 127, with x = 127.
    EXPECT_FLOAT_EQ(b.procedural[127].modelMatrix[12], 127.0f);
    // Both frames overflowed, yet the log holds a single line, since the second full frame follows
    // directly on the first.
    EXPECT_EQ(capture.count(QStringLiteral("Oh no! The procedural object buffer is full")), 1);
    log.frame(0, 128); // a frame that fits re-arms the line
    log.frame(5, 128);
    EXPECT_EQ(capture.count(QStringLiteral("Oh no! The procedural object buffer is full")), 2);
}

namespace
{
// Points and indices have equal length because each point has an entry naming the trail it belongs
// to.
struct STrailBuffers
{
    std::vector<SmokeTrailRecord> trails;
    std::vector<objects::SmokeVertex> points;
    std::vector<quint32> indices;
    STrailBuffers(int trailCount, int pointCount) : trails(size_t(trailCount)), points(size_t(pointCount)),
                                                     indices(size_t(pointCount)) {}
    CSmokeTrails::SSinks sinks()
    {
        CSmokeTrails::SSinks s;
        s.trails = {trails.data(), int(trails.size())};
        s.points = {points.data(), int(points.size())};
        s.pointTrails = {indices.data(), int(indices.size())};
        return s;
    }
};

// Emitters with different ids get trails of their own. The six parameters all differ, so a swapped
// one shows up in the record.
SSmokeEmitter emitterAt(quint64 id, float x)
{
    SSmokeEmitter e;
    e.objectId = id;
    e.partIndex = 1;
    e.latitude = 10.0;
    e.longitude = 20.0;
    e.finalTransform.translate(x / 6371000.0f, 0.0f, -1e-5f);
    e.parameters = {0.1f, 0.2f, 0.3f, 3.0f, 4.0f, 5.0f};
    return e;
}
} // namespace

TEST(SmokeTrails, PointsRingAndRecord)
{
    CSmokeTrails trails;
    Matrix4x4D view;
    view.setToIdentity();
    STrailBuffers out(128, 131072);
    CSmokeTrails::SSinks s = out.sinks();
    // A new trail has no earlier point to join to, so its first update adds one point instead of
    // three.
    trails.update({emitterAt(7, 0.0f)}, view, 1000.0, s);
    EXPECT_EQ(s.points.count, 1);
    s = out.sinks();
    trails.update({emitterAt(7, 30.0f)}, view, 1016.0, s);
    ASSERT_EQ(s.points.count, 4); // two between the last point and the new one, then the new one
    // Times count from the first update at 1000 ms: the 16 ms step is cut in three, giving 0,
    // 5.33, 10.67 and 16.
    EXPECT_FLOAT_EQ(out.points[1].v[3], 16.0f / 3.0f);
    EXPECT_FLOAT_EQ(out.points[3].v[3], 16.0f);
    EXPECT_EQ(s.trails.count, 1);
    EXPECT_EQ(out.indices[3], 0u);
    const SmokeTrailRecord& r = out.trails[0];
    // Parameters 0, 1, 2, 5 as colour and lifetime, then 3 and 4; the age in ms.
    EXPECT_FLOAT_EQ(at<float>(&r, 128), 0.1f);
    EXPECT_FLOAT_EQ(at<float>(&r, 136), 0.3f);
    EXPECT_FLOAT_EQ(at<float>(&r, 140), 5.0f);
    EXPECT_FLOAT_EQ(at<float>(&r, 144), 3.0f);
    EXPECT_FLOAT_EQ(at<float>(&r, 148), 4.0f);
    EXPECT_FLOAT_EQ(at<float>(&r, 152), 16.0f);

    // 342 frames fill the ring of 1024; the next one overwrites the oldest, and the copy stays in time order.
    double now = 1016.0;
    // These 340 frames add three points each to the 4 already there: 4 + 1020 = 1024, exactly
    // full.
    for (int frame = 2; frame < 342; ++frame) {
        s = out.sinks();
        now += 16.0;
        trails.update({emitterAt(7, float(frame))}, view, now, s);
    }
    EXPECT_EQ(s.points.count, 1024);
    s = out.sinks();
    now += 16.0;
    trails.update({emitterAt(7, 400.0f)}, view, now, s);
    ASSERT_EQ(s.points.count, 1024);
    // Copying the ring in storage order would put the newest points before older ones and break
    // this strict increase.
    for (int i = 1; i < 1024; ++i)
        ASSERT_LT(out.points[size_t(i - 1)].v[3], out.points[size_t(i)].v[3]) << i;
    // The last update is at 6472 ms, so the newest point carries 5472.
    EXPECT_FLOAT_EQ(out.points[1023].v[3], float(now - 1000.0));
}

TEST(SmokeTrails, TrailOutlivesItsEmitterForTenSeconds)
{
    CSmokeTrails trails;
    Matrix4x4D view;
    view.setToIdentity();
    STrailBuffers out(128, 4096);
    CSmokeTrails::SSinks s = out.sinks();
    trails.update({emitterAt(1, 0.0f)}, view, 0.0, s);
    s = out.sinks();
    // The limit is inclusive and a little over ten seconds: still drawn at 10240 ms, gone at
    // 10241.
    trails.update({}, view, 10240.0, s);
    EXPECT_EQ(s.trails.count, 1);
    s = out.sinks();
    trails.update({}, view, 10241.0, s);
    EXPECT_EQ(s.trails.count, 0);
    // The trail is removed from the object itself, not merely left out of the output.
    EXPECT_EQ(trails.trailCount(), 0);
}

TEST(SmokeTrails, TrailsBeyondTheBuffersAreDropped)
{
    CSmokeTrails trails;
    Matrix4x4D view;
    view.setToIdentity();
    QVector<SSmokeEmitter> emitters;
    for (int i = 0; i < 200; ++i)
        emitters.append(emitterAt(quint64(i + 1), 0.0f));
    // Room for 129 trails, of which the sinks are told 128 below; the last one holds the guard
    // value. 131072 points are 128 full rings of 1024.
    STrailBuffers out(128 + 1, 131072);
    out.trails[128].r0 = -1.0f;
    LogCapture capture;
    for (int frame = 0; frame < 2; ++frame) {
        CSmokeTrails::SSinks s = out.sinks();
        s.trails.capacity = 128;
        trails.update(emitters, view, 16.0 * frame, s);
        EXPECT_EQ(s.trails.count, 128);
        // One point per trail in the first frame, then three more each: 128, then 512.
        EXPECT_EQ(s.points.count, 128 * (frame == 0 ? 1 : 4));
    }
    EXPECT_FLOAT_EQ(out.trails[128].r0, -1.0f);
    EXPECT_EQ(capture.count(QStringLiteral("Oh no! The smoke trail buffer is full")), 1);
    EXPECT_EQ(trails.trailCount(), 200); // kept, only not drawn

    // Points: a frame with room for 10 points takes whole trails only.
    CSmokeTrails::SSinks s = out.sinks();
    // Trails hold 4 points each: two take 8, and a third would need 12. The update has no
    // emitters, so it adds no points.
    s.points.capacity = 10;
    s.pointTrails.capacity = 10;
    trails.update({}, view, 48.0, s);
    EXPECT_EQ(s.trails.count, 2);
    EXPECT_EQ(s.points.count, 8);
}

TEST(ParticleEmitters, SlotsFollowTheCollectedEmitters)
{
    QHash<quint64, SEmitterDescription> descriptions;
    // Id 5 is the one description known, so an emitter asking for 99 gets no slot.
    descriptions.insert(5, SEmitterDescription());
    CEmitterTable table(3);
    const QMatrix4x4 identity;
    table.storeEmitter(1, 0, 5, -1, identity, EmitterParam(), descriptions);
    table.storeEmitter(1, 1, 99, -1, identity, EmitterParam(), descriptions); // no description: ignored
    table.storeEmitter(2, 0, 5, 7, identity, EmitterParam(), descriptions);
    // An update works on the emitters stored since the previous one, so those still alive must be
    // stored again before each call.
    CEmitterTable::SUpdate u = table.update(2.5f);
    ASSERT_EQ(u.started.size(), 2);
    EXPECT_EQ(u.emitterCount, 2);
    EXPECT_FLOAT_EQ(u.started[0].second.startTime, 2.5f);
    EXPECT_EQ(table.slotTable().value({2, 0}).record.block.texIndex, 7);

    // Object 1 leaves: its slot is released on the next frame and taken by the next new emitter.
    const int slotOfOne = table.slotTable().value({1, 0}).slot;
    table.storeEmitter(2, 0, 5, 7, identity, EmitterParam(), descriptions);
    u = table.update(3.0f);
    EXPECT_EQ(u.released, QVector<int>{slotOfOne});
    EXPECT_TRUE(table.slotFree(slotOfOne));
    // Object 2 was stored again and keeps its slot, so it does not count as started a second time.
    EXPECT_TRUE(u.started.isEmpty());

    // Four new emitters for the three slots: one is skipped, with one log line.
    LogCapture capture;
    for (int frame = 0; frame < 2; ++frame) {
        for (quint64 id = 10; id < 14; ++id)
            table.storeEmitter(id, 0, 5, -1, identity, EmitterParam(), descriptions);
        u = table.update(4.0f);
        // Release comes before assignment: otherwise object 2 would still hold one of the three
        // slots in the first frame and two emitters would be skipped. In the second frame three
        // emitters keep their slots and the fourth fails again.
        EXPECT_EQ(u.skipped, 1); // object 2's slot is free again from the first of these frames
    }
    EXPECT_EQ(u.emitterCount, 3);
    EXPECT_EQ(capture.count(QStringLiteral("Oh no! The particle emitter slots are full")), 1);
}
