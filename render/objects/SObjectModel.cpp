#include "render/objects/SObjectModel.h"

#include "scene3d/ObjectPartRecords.h"

#include <cstring>

namespace
{
// The wire carries the matrices without their kind: they are taken as general.
constexpr qint32 kGeneralKind = 0x1F;
static_assert(sizeof(QMatrix4x4) == 17 * sizeof(float), "QMatrix4x4 is 16 floats and a flag word");

QMatrix4x4 generalMatrix(const float* columnMajor)
{
    QMatrix4x4 m;
    std::memcpy(static_cast<void*>(&m), columnMajor, 16 * sizeof(float));
    std::memcpy(reinterpret_cast<char*>(&m) + 16 * sizeof(float), &kGeneralKind, sizeof kGeneralKind);
    return m;
}

float rawFloat(quint32 bits)
{
    float f = 0.0f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
} // namespace

bool readObjectModelLevels(const QVector<SModelPart>& entries, QVector<SObjectModelLevel>& levels, QString* error)
{
    bool allPosed = true;
    levels.clear();
    levels.reserve(entries.size()); // the entries are in memory already
    for (int e = 0; e < entries.size(); ++e) {
        const SModelPart& entry = entries[e];
        SObjectModelLevel level;
        level.size = rawFloat(entry.first);
        level.pixelThreshold = rawFloat(entry.second);
        QList<SObjectPart> parts;
        parts.reserve(entry.instances.size());
        for (const SObjectInstance& record : entry.instances) {
            SObjectPart part;
            part.localTransform = generalMatrix(record.matrixA);
            part.secondTransform = generalMatrix(record.matrixB);
            part.partKind = record.kind;
            part.emitterFlag = record.variant;
            part.shadowOnly = record.state;
            part.parentIndex = record.id;
            part.resourceId = quint16(record.param1);
            part.animationIndex = record.param2;
            for (quint32 ref : record.refs)
                part.materials.append(SPartMaterial{quint16(ref & 0xFFFFu), qint16(quint16(ref >> 16))});
            part.visible = 1;
            parts.append(part);
        }
        QString reason;
        if (checkPartParents(parts, &reason)) {
            computePivotTransforms(parts);
            level.parts = parts;
        } else if (allPosed) {
            allPosed = false;
            if (error)
                *error = QStringLiteral("level %1: %2").arg(e).arg(reason);
        }
        levels.append(level);
    }
    return allPosed;
}
