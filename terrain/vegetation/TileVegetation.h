#pragma once
// Where a vector tile carries its vegetation, and the forest record that a cached tile keeps for the forest and grass
// passes (docs/forest-renderer.md, "Vegetation of a tile").
//
// Where the vector tile carries the vegetation: VegetationRecords.h.
#include "terrain/vegetation/VegetationRecords.h"

#include "app/GLObject.h"

#include <QtGlobal>
#include <QtGui/qopengl.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace forest
{
// The forest record of a cached tile. The lists come from the tile's vector data (written once on the resource
// thread before the tile reaches the GUI thread); everything else is written and read on the GUI thread by the
// instance generation and the per-frame passes.
struct STileForest
{
    STileVegetationLists lists;

    // The density map: the forest mask of the tile's density parent (not owned) and that parent's level (5 bits),
    // set when the tile's maps are rendered.
    GLuint densityMap = 0;
    quint8 densityParentLevel = 0;

    // The instance image: GL_R32UI, 64 texels wide, one row per planting patch; its bindless handle (a pooled view
    // on the substitute). 0 while the tile has no trees.
    GLuint instanceImage = 0;
    std::uint64_t instanceHandle = 0;
    bool instanceImagePooled = false; // made by the substitute's pool (released through it)
    // The 8-byte counter (treesOnTile[2], the first word the instance count), persistently mapped for reading.
    GLBuffer counterBuffer;
    int counterBytes = 0; // 0 until created
    const volatile std::uint32_t* treesOnTile = nullptr;
    // Set after the tile's generation; the CPU reads the count only once it has passed.
    GLFence fence;
    // The tile's tallest tree (2 x vertRadius) and widest crown (horRadius), in Earth radii.
    float maxTreeHeight = 0.0f;
    float maxTreeRadius = 0.0f;

    STileForest() = default;
    explicit STileForest(STileVegetationLists l) : lists(std::move(l)) {}
    STileForest(const STileForest&) = delete;
    STileForest& operator=(const STileForest&) = delete;
    // Hands GL objects still held to the retire queue (a cache slot may be reset on a thread without context).
    ~STileForest();

    // With the view's context current: deletes the instance image (handle made non-resident first), the counter
    // buffer and the fence, and zeroes the maxima. The lists stay.
    void releaseGL();
    // Deletes only the instance image and zeroes the maxima (a tile whose generation produced no tree).
    void releaseInstanceImage();
    bool hasGL() const { return instanceImage != 0 || counterBuffer.isValid() || fence.isValid(); }
};

// Deletes the GL objects of forest records destroyed since the last call. Call with the view's context current
// (the scene does before its forest passes and at clean-up). Returns the number of records handled.
int releaseRetiredTileForests();
} // namespace forest

namespace forest
{
// The forest record of a tile of the given level from its vector data; null when the tile carries no vegetation
// data or lies deeper than the vector data level 18 (grass tiles read their level-18 ancestor's record).
std::shared_ptr<STileForest> makeTileForest(const SVector3DTile& t, int level);
} // namespace forest
