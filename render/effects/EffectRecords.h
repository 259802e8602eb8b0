// The per-frame records of the object effect programs (std430, matrices column-major) and their gathering from the
// prepared dynamic objects into bounded buffers. Free of GL: the sinks point at mapped storage.
#pragma once

#include "render/objects/DynamicObjects.h"

#include <QMatrix4x4>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include <cstddef>
#include <functional>

namespace effects
{
// Resource ids of kind-4 parts that select an effect; any other id is a procedural shape type.
constexpr quint16 kAfterburnerResource = 21;
constexpr quint16 kSmokeTrailResource = 22;
constexpr quint16 kRotorResource = 23;
constexpr quint8 kEffectPartKind = 4;
constexpr quint8 kEmitterPartKind = 6;
constexpr quint16 kNoMaterialId = 0xFFFF;
constexpr int kEffectRecordCapacity = 128;

// Procedural shape types the program draws; other ids are ignored (nothing drawn).
enum EProceduralShape
{
    ShapeEmpty = 0,
    ShapeLine = 1,
    ShapePlane = 2,
    ShapeSphere = 3,
    ShapePyramid = 4,
    ShapeCone = 5,
    ShapeCylinder = 6,
    ShapeHose = 7,
    ShapeEngineFire = 21,
    ShapeEngineSmoke = 22
};
bool isDrawnProceduralShape(int type);

// 176 bytes: model-to-camera, motion transform, tile uv and index, shape type, material, radius, sag, twist and the
// shape's axis (xyz; w padding).
struct ProceduralRecord
{
    float modelMatrix[16];
    float prevMVPMatrix[16];
    float uv[2];
    qint32 tileIndex;
    qint32 type;
    qint32 materialIndex;
    float radius; // instance parameter 3
    float Atrv;   // 4
    float Atrvt;  // 5
    float dir[4]; // parameters 0, 1, 2 and padding
};

// 160 bytes: rotor frame to camera, motion transform, four stage materials, radius and stage.
struct RotorRecord
{
    float modelViewMatrix[16];
    float prevMVPMatrix[16];
    qint32 materials[4];
    float radius;   // instance parameter 3
    float texIndex; // 4
    float padding[2];
};

// 96 bytes: nozzle frame to camera, flame vector (parameter 3 along x) and nozzle radius (parameter 4), afterburner
// level (parameter 5), flame and nozzle-glow materials.
struct AfterburnerRecord
{
    float modelViewMatrix[16];
    float dir[4];
    float rht;
    qint32 materialIndex0;
    qint32 materialIndex1;
    qint32 padding;
};

// 160 bytes: trail frame to camera and back, smoke colour and puff lifetime (trail parameters 0, 1, 2, 5), start
// and end radius factors (3, 4), the trail's age in ms.
struct SmokeTrailRecord
{
    float localToCamera[16];
    float cameraToLocal[16];
    float color[4];
    float r0;
    float r1;
    float planeInitTime;
    float padding;
};

static_assert(sizeof(ProceduralRecord) == 176 && offsetof(ProceduralRecord, uv) == 128
                  && offsetof(ProceduralRecord, type) == 140 && offsetof(ProceduralRecord, radius) == 148
                  && offsetof(ProceduralRecord, dir) == 160,
              "procedural record layout");
static_assert(sizeof(RotorRecord) == 160 && offsetof(RotorRecord, materials) == 128
                  && offsetof(RotorRecord, radius) == 144,
              "rotor record layout");
static_assert(sizeof(AfterburnerRecord) == 96 && offsetof(AfterburnerRecord, dir) == 64
                  && offsetof(AfterburnerRecord, rht) == 80 && offsetof(AfterburnerRecord, materialIndex0) == 84,
              "afterburner record layout");
static_assert(sizeof(SmokeTrailRecord) == 160 && offsetof(SmokeTrailRecord, color) == 128
                  && offsetof(SmokeTrailRecord, planeInitTime) == 152,
              "smoke trail record layout");

// A bounded destination of records: writes go to mapped storage up to the capacity; the rest is counted as dropped.
template <typename T>
struct SRecordSink
{
    T* data = nullptr;
    int capacity = 0;
    int count = 0;
    int dropped = 0;

    bool push(const T& record)
    {
        if (!data || count >= capacity) {
            ++dropped;
            return false;
        }
        data[count++] = record;
        return true;
    }
};

// Logs one line when a buffer starts to overflow and nothing while it keeps overflowing; a frame that fits re-arms it.
class COverflowLog
{
public:
    explicit COverflowLog(QString what) : m_what(std::move(what)) {}
    // dropped: records that did not fit this frame (0: the frame fitted); capacity: the buffer's record count.
    void frame(int dropped, int capacity);
    bool logged() const { return m_logged; }

private:
    QString m_what;
    bool m_logged = false;
};

// The records of one frame's effect parts.
struct SEffectSinks
{
    SRecordSink<ProceduralRecord> procedural;
    SRecordSink<RotorRecord> rotors;
    SRecordSink<AfterburnerRecord> afterburners;
};

void storeMatrix(float* out, const QMatrix4x4& m);

// The records of one part instance (the transform, motion transform and parameters of the instance).
ProceduralRecord proceduralRecord(const SObjectPart& part, const SObjectPartState& instance,
                                  const QMatrix4x4& cameraSide, const SObjectTilePosition& tile);
RotorRecord rotorRecord(const SObjectPart& part, const SObjectPartState& instance, const QMatrix4x4& cameraSide);
AfterburnerRecord afterburnerRecord(const SObjectPart& part, const SObjectPartState& instance);

// Which kind-4 parts each pass draws: procedural shapes need a first material, rotors exactly four materials and
// afterburners exactly two, none of them 0xFFFF.
bool isProceduralPart(const SObjectPart& part);
bool isRotorPart(const SObjectPart& part);
bool isAfterburnerPart(const SObjectPart& part);

// Gathers the records of the visible kind-4 parts of the prepared objects, in object and part order, into the
// sinks; materialUsed is called with every material id a written record names. A procedural instance's previous
// transform becomes its current one once its record is written (rotors keep theirs: their motion transform uses
// the previous frame's pose, which the frame preparation advances).
void gatherEffectRecords(const QVector<SObjectFrameState*>& objects, const QMatrix4x4& cameraSide, SEffectSinks& sinks,
                         const std::function<void(quint16)>& materialUsed = {});
} // namespace effects
