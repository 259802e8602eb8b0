/*
 * Turns the raw entries of an object answer into levels: records become parts, their parent links
 * are checked, and only a list that passes gets pivot transforms and is stored.
 */
#include "render/objects/SObjectModel.h"

#include "scene3d/core/ObjectPartRecords.h"

#include <cstring>

namespace
{
float rawFloat(quint32 bits)
{
    // Copying the bytes reinterprets the bits, where a cast would convert the number: 0x3F800000
    // gives 1.0f.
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
        for (const SObjectInstance& record : entry.instances)
            parts.append(objectPartFromInstance(record));
        QString reason;
        if (checkPartParents(parts, &reason)) {
            computePivotTransforms(parts);
            level.parts = parts;
        } else if (allPosed) {
            // Only the first failure writes its reason; the level is still appended below, so
            // levels[e] stays matched to entries[e].
            allPosed = false;
            if (error)
                *error = QStringLiteral("level %1: %2").arg(e).arg(reason);
        }
        levels.append(level);
    }
    return allPosed;
}
