#pragma once

#include <QList>
#include <QMatrix4x4>
#include <QtGlobal>

// One material of a mesh part's sub-mesh: the material slot and the index of the light part linked to it.
struct SPartMaterial
{
    quint16 materialId = 0;
    qint16 linkedLightPart = -1; // -1: not linked
};

// One part of an object type: the element of the part lists of the object-type table. The float matrices carry
// their flag bits as QMatrix4x4 does (0 identity ... 31 general).
struct SObjectPart
{
    enum Kind : quint8
    {
        MeshPart = 1,
        LightPart = 3,
        PowerLineAttachment = 4
    };

    QMatrix4x4 localTransform;  // part to object, as delivered
    QMatrix4x4 secondTransform; // carried through unchanged
    quint8 partKind = 0;        // other values than the kinds above are skipped
    quint8 emitterFlag = 0;
    quint8 shadowOnly = 0;       // a mesh part drawn into shadows only
    qint32 parentIndex = -1;     // index in the same list, -1: root
    quint16 resourceId = 0xFFFF; // mesh id (mesh part) or light id (light part)
    qint16 animationIndex = -1;
    QList<SPartMaterial> materials; // one per sub-mesh
    QMatrix4x4 pivotTransform;
    QMatrix4x4 finalTransform; // current transform times the second one, per frame
    quint8 visible = 1;

    // A part with a parent or an animation is animated; one with neither is static.
    bool isAnimated() const { return parentIndex != -1 || animationIndex != -1; }
};
