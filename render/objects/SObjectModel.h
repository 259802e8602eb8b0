// The object renderer's copy of one dynamic object model: its levels of detail with their part lists, and the
// fence of the answer that delivered it.
#pragma once

#include "net/SObject3DResources.h"
#include "scene3d/core/SObjectPart.h"

#include <QList>
#include <QString>
#include <QVector>

// One level of detail: the object is drawn with it when it covers more pixels than the threshold.
struct SObjectModelLevel
{
    float pixelThreshold = 0.0f;
    float size = 0.0f; // metres
    QList<SObjectPart> parts;
};

struct SObjectModel
{
    void* sync = nullptr; // fence of the answer's uploads; drawn once it has passed
    QVector<SObjectModelLevel> levels;
};

// The levels of an object answer, one per entry of its part vector, in order. An entry carries its size and its
// pixel threshold as raw float32 (first and second) and its part records: matrix A is the local transform, matrix
// B the second transform, kind the part kind, variant the emitter flag, state the shadow-only flag, id the parent
// index, param1 the resource id, param2 the animation index, and each reference one material (low 16 bits the
// material id, high 16 bits the linked light part). Pivot transforms are computed. A level whose parent indices
// pose no part list keeps its threshold and size with no parts (it draws nothing); false is returned with the
// reason of the first such level.
bool readObjectModelLevels(const QVector<SModelPart>& entries, QVector<SObjectModelLevel>& levels,
                           QString* error = nullptr);
