// One slot of the 3D scene's tile cache. The scene owns one per cache slot through shared pointers; the tile thread
// fills a slot when it caches a tile, the resource thread uploads the tile's data into it, the GUI thread draws it.
#pragma once

#include "app/GLObject.h"

#include "geo/Matrix4x4D.h"
#include "geo/SBoundingBox.h"
#include "scene3d/core/RendererRecords.h"
#include "scene3d/core/STile3D_2.h"

#include <QMetaType>
#include <QtGlobal>

#include <atomic>
#include <cmath>
#include <memory>

struct PreparedTileData;
struct STileObjects;
namespace buildings
{
struct STileBuildingLists;
}
namespace forest
{
struct STileForest;
}

// The per-tile lists that the renderers of the terrain surface, vegetation, buildings and objects keep in a slot.
// Each renderer adds its lists here and empties them in reset(), which runs whenever the slot is reset.
struct SCachedTileResources
{
    // The surface maps' two optional mask images of the tile (forest density and the second, seasonal mask): 2D
    // GL_R8 256 x 256 textures that the terrain map processor makes and replaces on the GUI thread.
    GLTexture forestMask;
    GLTexture secondMask;
    // The tile's static objects as the object renderer placed them on the resource thread (null: none).
    std::shared_ptr<const STileObjects> objects;
    // The tile's checked building and bridge lists as the building renderer handed them over (null: none).
    std::shared_ptr<const buildings::STileBuildingLists> buildings;
    // The tile's forest record (terrain/vegetation/TileVegetation.h): its vegetation lists from the resource thread,
    // its instance image, counter and fence from the GUI thread (null: the tile has no vegetation data). Dropping it
    // on any thread is safe: its GL objects go to a queue the GUI thread empties.
    std::shared_ptr<forest::STileForest> forest;

    void reset()
    {
        forest.reset();
        forestMask.reset();
        secondMask.reset();
        objects.reset();
        buildings.reset();
    }
};

struct CachedTile_2
{
    enum Flag : quint32
    {
        HasBlockA = 0x1,      // data block A present
        HasBlockB = 0x2,      // data block B present
        HasSeasonBlock = 0x4, // the block of the current season present
        ReliefDecoded = 0x8,  // the relief heights are decoded into the height grid
        KeptFlags = 0x1C0,    // bits 6-8 survive a reset
        LevelShift = 9,       // bits 9-13: the tile's level
        LevelMask = 0x1Fu << 9,
    };

    quint32 flags = 0;
    quint32 contentFlags = 0;                  // low byte: 0x80, 0x02, 0x10 for three groups of content
    quint32 texture = 0;                       // a GL texture name, released when the tile is processed again
    std::array<quint32, 2> textureWords{0, 0}; // travel with it
    void* secondFence = nullptr;               // GL sync, deleted when the tile is processed again
    float minHeight = 0.0f;                    // of the terrain, Earth radii
    float maxHeight = 0.0f;
    float contentTop = 0.0f; // top of the vector content, Earth radii
    // How far the content of the tile and of its cached descendants (buildings, static objects and their cables)
    // reaches above its highest terrain and beyond its sides (Earth radii): the resource thread raises them as tiles
    // are processed, the tile thread grows the tile's box by them and clears them when the slot is reused.
    std::atomic<float> extraHeight{0.0f};
    std::atomic<float> horizontalMargin{0.0f};
    float flatMarker = 0.0f;                  // -1.0 when the relief residuals are small
    // How far the trees of the tile and of its cached descendants reach above their ground and beyond their tile's
    // sides (Earth radii: the tallest tree, the widest crown): the GUI thread raises them when a tile's trees are
    // planted, the tile thread grows the tile's box by them (a forest whose crowns are in view keeps its tile).
    std::atomic<float> treeHeight{0.0f};
    std::atomic<float> treeRadius{0.0f};
    SBoundingBox contentBox;                  // box of the vector content; empty after a reset
    SBoundingBox box;                         // the terrain box in the tile's local frame
    Matrix4x4D model;                         // local frame -> world (Earth radii); translation = origin
    Matrix4x4D inverseModel;                  // world -> local frame
    void* uploadFence = nullptr;              // GL sync of the resource thread's uploads
    PreparedTileData* preparedData = nullptr; // kept only for level-18 tiles
    SCachedTileResources resources;
    float* heightGrid = nullptr; // the scene's 85 x 85 height grid of this slot
    int slot = -1;               // cache slot = layer of the surface-map arrays, fixed for the slot's life
    // 1 once the GUI thread has processed the tile (it is drawn from then on); written with release semantics.
    std::atomic<int> drawable{0};
    // 1 once the resource thread has processed it (its box and matrices are valid).
    std::atomic<int> ready{0};

    CachedTile_2() { makeEmptyBounds(contentBox); }
    CachedTile_2(const CachedTile_2&) = delete;
    CachedTile_2& operator=(const CachedTile_2&) = delete;

    int level() const { return int((flags & LevelMask) >> LevelShift); }
    bool isLoaded() const { return drawable.load(std::memory_order_acquire) != 0; }
    bool isReady() const { return ready.load(std::memory_order_acquire) != 0; }
    bool hasContentBox() const { return contentBox.isValid(); }
    // Raises treeHeight and treeRadius to at least the given values (from any thread).
    void raiseTreeReach(float height, float radius)
    {
        raise(treeHeight, height);
        raise(treeRadius, radius);
    }
    // Raises extraHeight and horizontalMargin to at least the given values (from any thread).
    void raiseContentReach(float height, float margin)
    {
        raise(extraHeight, height);
        raise(horizontalMargin, margin);
    }

private:
    static void raise(std::atomic<float>& value, float to)
    {
        if (!(to > 0.0f) || !std::isfinite(to))
            return;
        float now = value.load(std::memory_order_relaxed);
        while (now < to && !value.compare_exchange_weak(now, to, std::memory_order_relaxed))
        {
        }
    }
};

Q_DECLARE_METATYPE(CachedTile_2*)
