#pragma once

#include "app/GLObject.h"

#include <QVector>
#include <QtGlobal>

// The grid mesh shared by every raster and relief tile of the 2D view: 20 x 20 cells over the unit square,
// (20 + 1)^2 vertices holding their uv only. A tile is placed on the map by its 21 x 21 mesh position
// texture (see tileMeshPositions).
//
// The index list is built in four blocks of 10 x 10 cells; block i lies under quarter bit i of a tile
// (bit 0 low u low v, bit 1 high u low v, bit 2 low u high v, bit 3 high u high v), so a tile draws a
// quarter of itself by drawing one block.
struct STileGridMesh
{
    static constexpr int kCells = 20;

    GLVertexArray vertexArray;
    GLBuffer vertexBuffer;
    GLBuffer indexBuffer;
    quint8 cells = kCells;
    int indexCount = kCells * kCells * 6;
    // First index of each block.
    quint16 blockStart[4] = {0, 0, 0, 0};

    // uv of vertex i: ((i mod (n + 1)) / n, floor(i / (n + 1)) / n), two floats per vertex.
    static QVector<float> vertexData(int n = kCells);
    // The n * n * 6 indices in four blocks; blockStarts (4 entries, optional) receives each block's first index.
    static QVector<quint16> indexData(int n = kCells, quint16* blockStarts = nullptr);

    // Creates the vertex array (attribute 0: uv, binding 0) and the two buffers with static data, through the
    // current GL functions. Does nothing when none are published.
    void build();
    // Drops them (deleted where their context is current).
    void release();
    bool isBuilt() const { return vertexArray.isValid(); }
    // Index count of one quarter block.
    int blockIndexCount() const { return indexCount / 4; }
};
