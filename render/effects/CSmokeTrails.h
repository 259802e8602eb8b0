// Smoke trails: each smoke emitter part of a dynamic object leaves a ring of points in a world-fixed frame that
// outlives the object's passing; every frame the trails are copied in time order into the bounded frame buffers of
// the smoke sorting program. Free of GL: the sinks point at mapped storage.
#pragma once

#include "geo/Matrix4x4D.h"
#include "render/effects/EffectRecords.h"
#include "render/objects/ObjectRecords.h"

#include <QHash>
#include <QMatrix4x4>
#include <QPair>
#include <QVector>

#include <array>
#include <functional>

// One visible smoke emitter instance this frame.
struct SSmokeEmitter
{
    quint64 objectId = 0;
    int partIndex = 0;
    double latitude = 0.0; // degrees, of the object
    double longitude = 0.0;
    double altitude = 0.0; // metres
    QMatrix4x4 finalTransform; // part to camera (Earth radii)
    std::array<float, 6> parameters{};
};

class CSmokeTrails
{
public:
    struct STrail
    {
        std::array<float, 6> parameters{}; // instance parameters 3, 4, 0, 1, 2, 5
        Matrix4x4D localFrame;
        Matrix4x4D worldToLocal;
        QVector<objects::SmokeVertex> ring; // xyz in the local frame, w = ms since creation
        int write = 0;
        int count = 0;
        double lastUpdateMs = 0.0;
        double creationMs = 0.0;
    };
    struct SSinks
    {
        effects::SRecordSink<effects::SmokeTrailRecord> trails;
        effects::SRecordSink<objects::SmokeVertex> points;
        effects::SRecordSink<quint32> pointTrails;
    };

    explicit CSmokeTrails(int capacity = objects::kSmokeTrailPoints);

    int capacity() const { return m_capacity; }
    // Trails are removed this long after their last point.
    double lifetimeMs() const { return double(m_capacity) * 10.0; }

    // Appends this frame's point of every emitter (creating trails for new ones), drops trails whose last point is
    // older than lifetimeMs(), and writes every remaining trail that fits: its record, its points in time order
    // and its index per point. A trail whose record or points would not fit is left out whole (one log line while
    // that lasts). view: world (Earth radii) to camera.
    void update(const QVector<SSmokeEmitter>& emitters, const Matrix4x4D& view, double nowMs, SSinks& sinks);

    int trailCount() const { return m_trails.size(); }
    const STrail* trail(quint64 objectId, int partIndex) const;
    void clear() { m_trails.clear(); }

    // rotate(longitude about y) * rotate(-latitude about x) * translate(0, 0, 1 + altitude / 6371000).
    static Matrix4x4D localFrame(double latitude, double longitude, double altitude);

private:
    using Key = QPair<quint64, int>;
    void append(STrail& trail, const objects::SmokeVertex& p, double nowMs);

    int m_capacity;
    QHash<Key, STrail> m_trails;
    effects::COverflowLog m_overflow{QStringLiteral("smoke trail")};
};

// The visible smoke emitter parts (kind 4, resource 22) of the prepared objects, in object and part order; the
// position of each object comes from positionOf (false: the object is taken at latitude, longitude and altitude 0).
QVector<SSmokeEmitter> collectSmokeEmitters(
    const QVector<SObjectFrameState*>& objects,
    const std::function<bool(quint64 id, double& latitude, double& longitude, double& altitude)>& positionOf);
