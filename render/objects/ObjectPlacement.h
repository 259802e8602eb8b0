// Static objects of a terrain tile: the 33-byte placement records of a tile's vector data turned into the records
// the object pipeline consumes (draw candidates, part nodes, light nodes, power-line spans) and the box of the
// tile's objects, plus the matrix and box helpers the placement and the tile selection share. Free of GL: the
// resource thread runs the placement for each tile before the tile becomes visible to the render thread.
#pragma once

#include "geo/Matrix4x4D.h"
#include "render/objects/ObjectRecords.h"
#include "scene3d/core/GpuResourceRecords.h"
#include "scene3d/core/ResourceEntries.h"

#include <QMatrix4x4>
#include <QSet>
#include <QVector>

#include <functional>

class CResourceTables;

// One placed object as a tile's vector data carries it (33 bytes, little-endian).
struct SObjectPlacement
{
    static constexpr int kBytes = 33;

    quint16 x = 0; // 0..65535 across the tile's square
    quint16 y = 0;
    float heading = 0.0f; // degrees about the local vertical
    float height = 0.0f;  // metres above the terrain, or absolute with absoluteHeight
    float nextX = 0.0f;   // offset of the next linked object, tile-plane units
    float nextY = 0.0f;
    float nextHeight = 0.0f; // metres (absolute); 0: no next object
    float nextHeading = 0.0f;
    quint16 typeId = 0;
    quint8 fadeLevel = 0;
    quint8 byte31 = 0; // carried, not read
    quint8 absoluteHeight = 0;

    static SObjectPlacement read(const char* bytes);
};

// An animated part of a placed object: the node (or light node) it posed at placement, its type and its index in
// the type's part list. The frame poses the node with the part's transform of that frame (8 bytes).
struct SAnimatedPartRef
{
    qint32 nodeIndex = 0;
    quint16 typeId = 0;
    quint16 partIndex = 0;
};
static_assert(sizeof(SAnimatedPartRef) == 8, "SAnimatedPartRef layout");

// The object records of one tile, tile-relative: node indices count from the tile's first node, and the frame
// rebases them when it appends the tile behind the records of the tiles before it. Matrices map model metres to
// the world frame relative to the tile origin, in Earth radii.
struct STileObjects
{
    QVector<objects::Candidate> candidates;
    QVector<objects::Node> nodes;
    QVector<objects::LightNode> lightNodes;
    QVector<objects::PowerLineNode> powerLineNodes;
    QVector<SAnimatedPartRef> animatedParts;
    QSet<quint64> materialHandles;
    QSet<quint64> lightHandles;
    BBox box; // in the tile's frame; empty (min > max) when nothing was merged
    int level = 0;

    STileObjects();
    bool hasNodes() const { return !nodes.isEmpty() || !lightNodes.isEmpty(); }
};

// Where a tile lies: its origin (Earth radii), the rotation from the world frame into the tile's box frame, its
// octahedral face, level and x, y, and its relief grid (85 x 85 heights in 1/128 m; null: flat at 0 m).
struct STilePlacementFrame
{
    double origin[3] = {0.0, 0.0, 0.0};
    Matrix4x4D worldToBox; // only its rotation is used
    int face = 0;
    int level = 0;
    quint32 x = 0;
    quint32 y = 0;
    const qint32* reliefGrid = nullptr;
};

// The shared tables the placement reads (the resource tables' locked accessors by default; tests give their own).
struct SPlacementSources
{
    std::function<STileResourceEntry(int)> type;
    std::function<SMeshEntry(int)> mesh;
    std::function<SLightEntry(int)> light;
    std::function<SModelEntry(int)> material;

    static SPlacementSources of(CResourceTables& tables);
};

namespace objects
{
constexpr double kEarthRadiusMetres = 6371000.0;
// A material slot that names no material: its sub-mesh is not drawn.
constexpr quint16 kNoMaterial = 0xFFFF;

// An empty box (min +infinity, max -infinity).
BBox emptyBox();
bool isEmptyBox(const BBox& b);
// Replaces an empty box by the other, else grows it to hold the other.
void mergeBox(BBox& box, const BBox& other);
} // namespace objects

// The transform of an object placed at (longitude, latitude) in radians with a heading (degrees) and a height
// (metres) above the unit sphere, relative to the tile origin: translate(-origin), rotate(longitude about y),
// rotate(-latitude about x), translate(0, 0, 1), scale(1 / 6371000), rotate(heading about z), translate(0, 0, h).
Matrix4x4D composeObjectTransform(const double origin[3], double longitude, double latitude, double heading,
                                  double height);

// The axis-aligned box of the 8 corners of a box mapped through a matrix (perspective divide where w != 1).
BBox transformBBox(const BBox& box, const QMatrix4x4& matrix);

// A * B.
QMatrix4x4 multiplyMatrices(const QMatrix4x4& a, const QMatrix4x4& b);

// True when the box is certainly outside the view: all 8 corners, mapped through projection * model-view, lie
// beyond the same one of x <= -w, y <= -w, x >= w, y >= w, w <= near limit, w >= far limit.
bool boxOutsideFrustum(const QMatrix4x4& projection, const QMatrix4x4& modelView, float nearLimit, const BBox& box,
                       float farLimit);

// Places a tile's objects into out (appending to its lists and merging into its box). Nothing happens for an empty
// list. Lists stop at the capacities of the frame buffers, the product's by default (a tile beyond them could never
// be drawn whole), with one "Oh no!" log line for the tile. Each call uses its own projection, so tiles may be placed
// on several threads.
void placeTileObjects(STileObjects& out, const STilePlacementFrame& frame, const QVector<SObjectPlacement>& objects,
                      const SPlacementSources& sources, const objects::SCapacities& capacities = {});
