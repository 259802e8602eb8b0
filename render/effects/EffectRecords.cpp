/*
 * Turns the visible effect parts of the prepared objects into packed records for the GPU.
 * gatherEffectRecords walks objects and parts, lets three predicates choose between rotor,
 * afterburner and procedural shape, fills the matching record and pushes it into that kind's
 * bounded sink. Only a record that found room reports its materials, so nothing is requested for a
 * dropped one. COverflowLog is separate from the walk: it takes a frame's dropped count and limits
 * the warnings to one for each run of overflowing frames.
 */
#include "render/effects/EffectRecords.h"

#include <QDebug>

#include <algorithm>

namespace effects
{
bool isDrawnProceduralShape(int type)
{
    return type >= ShapePlane && type <= ShapeHose;
}

// Dropped counts of 0, 5, 7, 0, 3 over five frames warn at the 5 and at the 3: the 7 finds the
// flag set, and the 0 between clears it. It has to be called for frames that fit too, or a later
// overflow stays silent.
void COverflowLog::frame(int dropped, int capacity)
{
    if (dropped <= 0) {
        m_logged = false;
        return;
    }
    if (m_logged)
        return;
    m_logged = true;
    qWarning().noquote() << QStringLiteral("Oh no! The %1 buffer is full: %2 records beyond its %3 are dropped")
                                .arg(m_what)
                                .arg(dropped)
                                .arg(capacity);
}

void storeMatrix(float* out, const QMatrix4x4& m)
{
    // Qt keeps the 16 floats column by column, the order the std430 records use, so no
    // transposition is needed. The target must have room for all 16.
    std::copy(m.constData(), m.constData() + 16, out);
}

namespace
{
// An index past the end of the list gives 0xFFFF widened to 65535, not -1.
qint32 materialAt(const SObjectPart& part, int i)
{
    return i < part.materials.size() ? qint32(part.materials[i].materialId) : qint32(kNoMaterialId);
}

bool materialsComplete(const SObjectPart& part, int count)
{
    if (part.materials.size() != count)
        return false;
    for (const SPartMaterial& m : part.materials)
        if (m.materialId == kNoMaterialId)
            return false;
    return true;
}

// Read from right to left: a point in the current final space goes back to the part's own space,
// through the previous pose, then through cameraSide.
QMatrix4x4 motionTransform(const QMatrix4x4& cameraSide, const SObjectPartState& instance)
{
    return cameraSide * instance.previousTransform * instance.finalTransform.inverted();
}
} // namespace

bool isProceduralPart(const SObjectPart& part)
{
    // The three special resources are excluded even when their own predicate refuses them, so a
    // rotor with three materials is not drawn as a shape instead.
    return part.partKind == kEffectPartKind && part.resourceId != kAfterburnerResource
           && part.resourceId != kSmokeTrailResource && part.resourceId != kRotorResource && !part.materials.isEmpty()
           && part.materials.first().materialId != kNoMaterialId;
}

bool isRotorPart(const SObjectPart& part)
{
    return part.partKind == kEffectPartKind && part.resourceId == kRotorResource && materialsComplete(part, 4);
}

bool isAfterburnerPart(const SObjectPart& part)
{
    return part.partKind == kEffectPartKind && part.resourceId == kAfterburnerResource && materialsComplete(part, 2);
}

ProceduralRecord proceduralRecord(const SObjectPart& part, const SObjectPartState& instance,
                                  const QMatrix4x4& cameraSide, const SObjectTilePosition& tile)
{
    ProceduralRecord r{};
    storeMatrix(r.modelMatrix, instance.finalTransform);
    storeMatrix(r.prevMVPMatrix, motionTransform(cameraSide, instance));
    r.uv[0] = tile.u;
    r.uv[1] = tile.v;
    r.tileIndex = -1; // dynamic objects: the transform already maps to the camera
    r.type = part.resourceId;
    r.materialIndex = materialAt(part, 0);
    const auto& p = instance.parameters;
    r.radius = p[3];
    r.Atrv = p[4];
    r.Atrvt = p[5];
    r.dir[0] = p[0];
    r.dir[1] = p[1];
    r.dir[2] = p[2];
    r.dir[3] = 0.0f;
    return r;
}

RotorRecord rotorRecord(const SObjectPart& part, const SObjectPartState& instance, const QMatrix4x4& cameraSide)
{
    RotorRecord r{};
    storeMatrix(r.modelViewMatrix, instance.finalTransform);
    storeMatrix(r.prevMVPMatrix, motionTransform(cameraSide, instance));
    for (int i = 0; i < 4; ++i)
        r.materials[i] = materialAt(part, i);
    r.radius = instance.parameters[3];
    r.texIndex = instance.parameters[4];
    return r;
}

AfterburnerRecord afterburnerRecord(const SObjectPart& part, const SObjectPartState& instance)
{
    AfterburnerRecord r{};
    storeMatrix(r.modelViewMatrix, instance.finalTransform);
    r.dir[0] = instance.parameters[3];
    r.dir[1] = 0.0f;
    r.dir[2] = 0.0f;
    r.dir[3] = instance.parameters[4];
    r.rht = instance.parameters[5];
    r.materialIndex0 = materialAt(part, 0);
    r.materialIndex1 = materialAt(part, 1);
    return r;
}

void gatherEffectRecords(const QVector<SObjectFrameState*>& objects, const QMatrix4x4& cameraSide, SEffectSinks& sinks,
                         const std::function<void(quint16)>& materialUsed)
{
    // Reports up to count materials of a part; the bound by the list's size keeps the index valid,
    // and empty slots are passed over.
    auto use = [&](const SObjectPart& part, int count) {
        if (!materialUsed)
            return;
        for (int i = 0; i < std::min(count, int(part.materials.size())); ++i)
            if (part.materials[i].materialId != kNoMaterialId)
                materialUsed(part.materials[i].materialId);
    };
    for (SObjectFrameState* object : objects) {
        if (!object || object->levelOfDetail < 0)
            continue;
        // The two lists are walked in parallel by index, so the shorter one sets the limit.
        const int partCount = std::min(object->levelParts.size(), object->parts.size());
        for (int i = 0; i < partCount; ++i) {
            SObjectPartState& instance = object->parts[i];
            const SObjectPart& part = object->levelParts[i];
            if (!instance.visible || part.partKind != kEffectPartKind)
                continue;
            if (isRotorPart(part)) {
                if (sinks.rotors.push(rotorRecord(part, instance, cameraSide)))
                    use(part, 4);
            } else if (isAfterburnerPart(part)) {
                if (sinks.afterburners.push(afterburnerRecord(part, instance)))
                    use(part, 2);
            } else if (isProceduralPart(part)) {
                if (sinks.procedural.push(proceduralRecord(part, instance, cameraSide, object->tile))) {
                    use(part, 1);
                    instance.previousTransform = instance.finalTransform;
                }
            }
        }
    }
}
} // namespace effects
