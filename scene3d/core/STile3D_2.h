// Tile records of the 3D terrain quadtree and the helpers that build, subdivide, place and test them.
//
// The terrain is an octahedral quadtree: four faces (the longitude quadrants of the octahedral projection), each
// the unit square, subdivided into 2^level x 2^level tiles for levels 0 to 25. A tile travels between the scene's
// threads as an STile3D_2 record that holds shared references to the cached tiles of itself and its ancestors.
#pragma once

#include "geo/Matrix4x4D.h"
#include "geo/SBoundingBox.h"
#include "geo/Vector3D.h"

#include <QList>
#include <QMetaType>
#include <QtGlobal>

#include <array>
#include <memory>

class CGeoCamera3D;
struct CachedTile_2;
struct PreparedTileData;

using CachedTilePtr = std::shared_ptr<CachedTile_2>;
// The name the tile manager's reset slot takes a cached tile by.
using CachedTileType = CachedTile_2;

namespace tile3d
{
constexpr int kMaxLevel = 25;
constexpr int kLevelCount = kMaxLevel + 1;
constexpr int kFaceCount = 4;
// The level that carries the vector data of buildings and vegetation.
constexpr int kVectorLevel = 18;
// Longest ray of a ray test: 500 km in Earth radii.
constexpr double kRayLength = 0.07848061621189117;

// Key of tile (x, y) of a face at a level: with n = 2^level, face n^2 + y n + x.
quint64 tileKey(int face, int level, quint32 x, quint32 y);
// True when the level is 0 to 25 and the key names a tile of one of the four faces at that level.
bool isValidTileKey(int level, quint64 key);

// The process-wide level-of-detail bias: 2.0 at start; the frame's camera block sets it to the frame's LOD factor.
// Safe to read and write from any thread.
float lodBias();
void setLodBias(float bias);

// Wanted level of a squared camera distance (Earth radii squared): bias - 0.5 log2(d2), clamped to 0 ... 25,
// rounded to the nearest integer (halves up).
int lodOfDistance(double squaredDistance, float bias);
} // namespace tile3d

// Cache key of a tile: two 32-bit words, (x & 0x7FFFFFF) | (face << 27) and (y & 0x7FFFFFF) | (level << 27).
struct SPackedTileKey
{
    quint32 first = 0;
    quint32 second = 0;

    static SPackedTileKey of(quint32 x, quint32 y, int face, int level)
    {
        return {(x & 0x7FFFFFFu) | (quint32(face) << 27), (y & 0x7FFFFFFu) | (quint32(level) << 27)};
    }
    bool operator==(const SPackedTileKey& o) const { return first == o.first && second == o.second; }
    bool operator!=(const SPackedTileKey& o) const { return !(*this == o); }
};

inline uint qHash(const SPackedTileKey& key, uint seed = 0)
{
    return ::qHash((quint64(key.second) << 32) | key.first, seed);
}

// One node of the tile quadtree. Face, level, mask and LOD are four consecutive bytes that also read as one
// 32-bit word (face in the low byte, LOD in the high byte); the default word is 0xFF0F0000.
struct STile3D_2
{
    static constexpr quint8 kAllQuadrants = 0x0F;
    static constexpr quint8 kNoLod = 0xFF;
    static constexpr int kHandleCount = 8;

    quint32 x = 0;
    quint32 y = 0;
    quint32 ancestorCount = 0; // how many of handles 1 to 7 are set
    quint8 face = 0;
    quint8 level = 0;
    quint8 mask = kAllQuadrants; // bit i: quadrant i is drawn from this node
    quint8 lod = kNoLod;         // wanted level from the LOD rule
    // Handle 0: the tile's own cached tile; handles 1 to 7: its cached ancestors, nearest first.
    std::array<CachedTilePtr, kHandleCount> handles;
    CachedTilePtr level18Ancestor; // the cached level-18 tile above it (tiles of level 19 and deeper)
    CachedTilePtr sourceA;         // nearest tile (itself or an ancestor) whose data block A is present
    CachedTilePtr sourceB;         // ... data block B
    CachedTilePtr sourceS;         // ... seasonal block

    // The record of a key at a level (the key must be valid there): ancestor count 0, mask 0x0F, LOD 0xFF.
    static STile3D_2 fromKey(int level, quint64 key);
    // Root tile of a face: level 0, x = y = 0.
    static STile3D_2 root(int face);

    quint64 key() const { return tile3d::tileKey(face, level, x, y); }
    SPackedTileKey packedKey() const { return SPackedTileKey::of(x, y, face, level); }
    quint32 word() const;
    void setWord(quint32 word);

    const CachedTilePtr& tile() const { return handles[0]; }

    // Child i (0 to 3): x = 2x + (i & 1), y = 2y + (i >> 1), level + 1. When this node has its own cached tile
    // the child's handle 1 is that tile and handles 2 onwards are this node's handles 1 to min(ancestor count, 6);
    // a node without its own cached tile gives children without handles. Sources A, B, S are inherited.
    STile3D_2 child(int i) const;

    // Translation of the own cached tile's model matrix (the zero vector without a cached tile).
    Vector3D origin() const;

    // Slab test of a ray (world coordinates, Earth radii) against the own cached tile's local box, for ray
    // parameters 0 ... 500 km. False without a cached tile.
    bool intersectsRay(const Vector3D& start, const Vector3D& direction) const;

    // Stores the wanted level of a squared distance as the LOD byte.
    void setLod(double squaredDistance, float bias) { lod = quint8(tile3d::lodOfDistance(squaredDistance, bias)); }
};

// A tile on its way from the tile thread through the resource thread to the scene: the record and its prepared
// data (not owned).
struct TProcessedTile
{
    STile3D_2 tile;
    PreparedTileData* data = nullptr;
};

// What one tile test needs of a camera, taken once per selection.
struct STileCameraView
{
    Vector3D position; // world, Earth radii
    Matrix4x4D view;
    std::array<Vector3D, 6> planes; // eye-space normals: near, far, left, right, bottom, top (pointing inwards)
    double nearPlane = 0.0;
    double horizon = 0.0; // the camera's own horizon distance

    STileCameraView() = default;
    explicit STileCameraView(const CGeoCamera3D& camera);
};

namespace tile3d
{
// Frame and box of a tile: an orthonormal frame whose z axis is the outward direction at the tile's centre (x to
// the east, y to the north there) with its origin on the unit sphere, and the box, in that frame, of the tile's
// surface raised by minHeight and by maxHeight (Earth radii). The box holds the corners, the edge midpoints and the
// centre of the tile (a finer grid for the coarse levels), so that it bounds the curved surface of large tiles too.
void buildTileFrame(const STile3D_2& tile, double minHeight, double maxHeight, SBoundingBox& box, Matrix4x4D& model,
                    Matrix4x4D& inverse);

// The box, in a tile's frame (inverse: world -> the frame), of the part (x0, y0) .. (x1, y1) of a face square
// raised by minHeight and by maxHeight (Earth radii), sampled at its corners, edge midpoints and centre.
void buildRegionBox(int face, double x0, double y0, double x1, double y1, double minHeight, double maxHeight,
                    const Matrix4x4D& inverse, SBoundingBox& box);

// Horizon and frustum test of a tile box (local coordinates) whose top lies topHeight above the unit sphere.
// Hidden when the box is farther from the camera than the two horizon distances (the tile's top and the camera's)
// or lies wholly outside one of the frustum's side planes or behind the near plane (the projection has no far
// plane). squaredDistance receives the squared camera distance to the box, at least the square of the near plane.
bool isBoxHidden(const STileCameraView& camera, const SBoundingBox& box, const Matrix4x4D& model,
                 const Matrix4x4D& inverse, double topHeight, double& squaredDistance);

// Horizon test alone: true when the box lies beyond the two horizon distances.
bool isBoxBeyondHorizon(const STileCameraView& camera, const SBoundingBox& box, const Matrix4x4D& inverse,
                        double topHeight);

// Slab test of a world ray against a local box, ray parameter 0 ... 500 km.
bool rayHitsBox(const SBoundingBox& box, const Matrix4x4D& inverse, const Vector3D& start, const Vector3D& direction);
} // namespace tile3d

// Registers STile3D_2, "QList<STile3D_2>", "TProcessedTile", "PreparedTileData*" and the other pointer types the
// tile manager's queued connections carry (safe to call more than once).
void registerTileRecordTypes();

Q_DECLARE_METATYPE(STile3D_2)
Q_DECLARE_METATYPE(TProcessedTile)
