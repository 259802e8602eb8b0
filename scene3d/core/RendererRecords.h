// Small records that the object renderer, the particle system and the mesh and model tables build, copy and
// release: the empty bounding box, the renderable object part and the tile-object record.
#pragma once

#include "geo/SBoundingBox.h"
#include "net/ObjectModelRecords.h" // the object mesh (SObjectMesh) as a mesh record delivers it

#include <QByteArray>
#include <QColor>
#include <QVector2D>
#include <QVector3D>
#include <QVector>
#include <QtGlobal>

#include <array>
#include <limits>

// Empties a box: minimum x, y, z +infinity, maximum x, y, z -infinity.
inline void makeEmptyBounds(SBoundingBox& box)
{
    const float inf = std::numeric_limits<float>::infinity();
    box.minX = box.minY = box.minZ = inf;
    box.maxX = box.maxY = box.maxZ = -inf;
}

// One renderable part of an object model.
struct SObjectModelPart
{
    QColor colour{0, 0, 0}; // opaque black
    QByteArray data;
    quint32 flags = 0x20000;
    std::array<quint16, 2> counts{1, 1};
    // Rows: the x, y and z axes, then the translation.
    std::array<std::array<float, 3>, 4> transform{
        {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}}};
    bool flag = false;
};

// An object placed on a tile, appended by the object renderer's tile-object registration. Copies share the
// three containers.
struct STileObjectRecord
{
    std::array<quint8, 3> bytes{0, 0, 0};
    QByteArray first;
    QByteArray second;
    QByteArray third;
    std::array<qint32, 2> values{0, 0};
};
