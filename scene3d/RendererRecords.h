// Small records that the object renderer, the particle system and the mesh and model tables build, copy and
// release: the empty bounding box, the renderable object part, the tile-object record and the object mesh.
#pragma once

#include "geo/SBoundingBox.h"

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

// A triangle of a mesh: three vertex indices relative to the mesh's first vertex.
struct SMeshTriangle
{
    quint16 a = 0;
    quint16 b = 0;
    quint16 c = 0;
};

// A sub-mesh of one material: a range of triangles.
struct SMeshRange
{
    quint32 firstTriangle = 0;
    quint32 triangleCount = 0;
};

// An object mesh as read from a model answer.
struct SObjectMesh
{
    QVector3D bboxMin;
    QVector3D bboxMax;
    QVector<QVector3D> positions;
    QVector<QVector2D> texCoords;
    QVector<QVector3D> normals;
    QVector<SMeshTriangle> triangles;
    QVector<SMeshRange> ranges;
};

static_assert(sizeof(SMeshTriangle) == 6, "three 16-bit indices");
static_assert(sizeof(SMeshRange) == 8, "8-byte range records");

Q_DECLARE_TYPEINFO(SMeshTriangle, Q_PRIMITIVE_TYPE);
Q_DECLARE_TYPEINFO(SMeshRange, Q_PRIMITIVE_TYPE);
