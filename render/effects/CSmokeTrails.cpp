/*
 * Turns the per-frame positions of smoke emitters into trails and copies them to bounded output
 * buffers. collectSmokeEmitters() picks the emitters from the prepared objects;
 * CSmokeTrails::update() then appends points, removes expired trails and writes out the rest, in
 * that order. A trail is found again by object id and part index, and its points stay in the local
 * frame fixed when it was created.
 */
#include "render/effects/CSmokeTrails.h"

#include <algorithm>

using effects::SmokeTrailRecord;
using objects::SmokeVertex;

// At least 1, because the ring arithmetic divides by the capacity.
CSmokeTrails::CSmokeTrails(int capacity) : m_capacity(std::max(1, capacity)) {}

// The origin lies at the given position and z points away from the Earth's centre, in units of
// Earth radii. Latitude 0, longitude 90 and altitude 0 put it at (1, 0, 0); an altitude of 6371 m
// raises the distance to 1.001.
Matrix4x4D CSmokeTrails::localFrame(double latitude, double longitude, double altitude)
{
    Matrix4x4D m;
    m.rotate(longitude, 0.0, 1.0, 0.0);
    m.rotate(-latitude, 1.0, 0.0, 0.0);
    m.translate(0.0, 0.0, 1.0 + altitude / 6371000.0);
    return m;
}

// Null when there is no such trail. The pointer is good only until the next update() or clear(),
// which may move or remove entries.
const CSmokeTrails::STrail* CSmokeTrails::trail(quint64 objectId, int partIndex) const
{
    const auto it = m_trails.constFind(Key(objectId, partIndex));
    return it == m_trails.constEnd() ? nullptr : &*it;
}

// write is the next slot to fill. With a capacity of 4 the fifth point replaces slot 0, and count
// stays at 4.
void CSmokeTrails::append(STrail& trail, const SmokeVertex& p, double nowMs)
{
    trail.ring[trail.write % m_capacity] = p;
    trail.write = (trail.write + 1) % m_capacity;
    trail.count = std::min(trail.count + 1, m_capacity);
    trail.lastUpdateMs = nowMs;
}

void CSmokeTrails::update(const QVector<SSmokeEmitter>& emitters, const Matrix4x4D& view, double nowMs,
                          SSinks& sinks)
{
    const Matrix4x4D cameraToWorld = view.inverted();
    for (const SSmokeEmitter& e : emitters) {
        const Key key(e.objectId, e.partIndex);
        auto it = m_trails.find(key);
        if (it == m_trails.end()) {
            STrail t;
            const auto& p = e.parameters;
            t.parameters = {p[3], p[4], p[0], p[1], p[2], p[5]};
            // The frame is set once, from the position at creation, and does not follow the
            // object; that is how the smoke stays in place behind it.
            t.localFrame = localFrame(e.latitude, e.longitude, e.altitude);
            t.worldToLocal = t.localFrame.inverted();
            t.ring.resize(m_capacity);
            t.creationMs = nowMs;
            t.lastUpdateMs = nowMs;
            it = m_trails.insert(key, t);
        }
        STrail& t = *it;
        const Vector3D inCamera(e.finalTransform(0, 3), e.finalTransform(1, 3), e.finalTransform(2, 3));
        const Vector3D local = t.worldToLocal.map(cameraToWorld.map(inCamera));
        // Converted to float only after the change to the local frame: near 1 Earth radius a float
        // step is roughly half a metre, while offsets from a nearby origin keep fine detail.
        const SmokeVertex p{{float(local.x), float(local.y), float(local.z), float(nowMs - t.creationMs)}};
        // Two points are interpolated between the last one and the new one, time included: from 0
        // ms to 30 ms the ring gets 10, 20 and 30. After its first point a trail thus uses three
        // slots per frame.
        if (t.count > 0) {
            const SmokeVertex q = t.ring[(t.write + m_capacity - 1) % m_capacity];
            for (int k = 1; k <= 2; ++k) {
                SmokeVertex m;
                for (int c = 0; c < 4; ++c)
                    m.v[c] = q.v[c] + (p.v[c] - q.v[c]) * float(k) / 3.0f;
                append(t, m, nowMs);
            }
        }
        append(t, p, nowMs);
    }

    // Runs after the appends, so an emitter present this frame has just renewed its trail. A
    // capacity of 100 points gives a lifetime of 1000 ms.
    for (auto it = m_trails.begin(); it != m_trails.end();) {
        if (it->lastUpdateMs < nowMs - lifetimeMs())
            it = m_trails.erase(it);
        else
            ++it;
    }

    int dropped = 0;
    for (auto it = m_trails.cbegin(); it != m_trails.cend(); ++it) {
        const STrail& t = *it;
        // Room in all three sinks is checked before anything is pushed, so no partial trail is
        // written. A shorter trail later in the loop may still fit.
        if (sinks.trails.count >= sinks.trails.capacity || sinks.points.count + t.count > sinks.points.capacity
            || sinks.pointTrails.count + t.count > sinks.pointTrails.capacity || !sinks.trails.data
            || !sinks.points.data || !sinks.pointTrails.data) {
            ++dropped;
            continue;
        }
        const quint32 index = quint32(sinks.trails.count);
        // A full ring begins at write, its oldest point; one still filling begins at 0. With
        // capacity 4 and write 1 the order is 1, 2, 3, 0.
        const bool wrapped = t.count == m_capacity && t.write < t.count;
        for (int i = 0; i < t.count; ++i) {
            const int slot = wrapped ? (t.write + i) % m_capacity : i;
            sinks.points.push(t.ring[slot]);
            sinks.pointTrails.push(index);
        }
        SmokeTrailRecord r{};
        const Matrix4x4D localToCamera = view * t.localFrame;
        localToCamera.copyToFloats(r.localToCamera);
        localToCamera.inverted().copyToFloats(r.cameraToLocal);
        // Stored as 3, 4, 0, 1, 2, 5: the record takes 0, 1, 2, 5, then 3, 4.
        r.color[0] = t.parameters[2];
        r.color[1] = t.parameters[3];
        r.color[2] = t.parameters[4];
        r.color[3] = t.parameters[5];
        r.r0 = t.parameters[0];
        r.r1 = t.parameters[1];
        // The trail's age on the same scale as the w of its points, so the difference is the age
        // of a point.
        r.planeInitTime = float(nowMs - t.creationMs);
        sinks.trails.push(r);
    }
    m_overflow.frame(dropped, sinks.trails.capacity);
}

QVector<SSmokeEmitter> collectSmokeEmitters(
    const QVector<SObjectFrameState*>& objects,
    const std::function<bool(quint64 id, double& latitude, double& longitude, double& altitude)>& positionOf)
{
    QVector<SSmokeEmitter> out;
    for (const SObjectFrameState* object : objects) {
        if (!object || object->levelOfDetail < 0)
            continue;
        // The two lists are read in parallel, so only indices present in both are used.
        const int partCount = std::min(object->levelParts.size(), object->parts.size());
        for (int i = 0; i < partCount; ++i) {
            const SObjectPart& part = object->levelParts[i];
            const SObjectPartState& instance = object->parts[i];
            if (!instance.visible || part.partKind != effects::kEffectPartKind
                || part.resourceId != effects::kSmokeTrailResource)
                continue;
            SSmokeEmitter e;
            e.objectId = object->id;
            e.partIndex = i;
            // All three are reset on failure, since positionOf takes them by reference and may
            // have changed some.
            if (!positionOf || !positionOf(object->id, e.latitude, e.longitude, e.altitude))
                e.latitude = e.longitude = e.altitude = 0.0;
            e.finalTransform = instance.finalTransform;
            e.parameters = instance.parameters;
            out.append(e);
        }
    }
    return out;
}
