#pragma once
// Per-tile tree instances and the frame's forest lists: what the generation and the frame passes take of a tile
// (its forest record is STileForest of TileVegetation.h), and the CPU twins of the shader helpers of
// ":/forestHash.glsl" (plant layout, hashes, the near-tree size rule). The GL work is in CForestRenderer
// (ForestTiles.cpp).
#include "terrain/vegetation/TileVegetation.h"

#include <QtGui/qopengl.h>

#include <cstdint>
#include <vector>

namespace forest
{
// What generateTileForest needs of the tile besides its record.
struct SForestTileSource
{
    int level = 0;
    std::uint32_t x = 0; // column and row at the tile's level
    std::uint32_t y = 0;
};

// A visible tile as the frame's forest passes take it: its level, its forest record (null: none) and its index in
// the frame's tile records (storage binding 3).
struct SForestTileEntry
{
    int level = 0;
    STileForest* forest = nullptr;
    int tileIndex = 0;
};

// The three tile lists of a frame.
enum EForestTileList
{
    PointSpriteList = 0, // levels 13 to 17
    TripleList = 1,      // level 18
    ShadowList = 2,      // levels 15 to 18
    ForestTileListCount = 3
};

// ---- CPU twins of ":/forestHash.glsl"
std::uint32_t wangHash(std::uint32_t seed);
std::uint32_t randomFromUint2(std::uint32_t x, std::uint32_t y);
float floatConstruct(std::uint32_t m);

struct SPlantSlot
{
    int patchCellX = 0;
    int patchCellY = 0;
    std::uint32_t patchUsed = 0;
    std::uint32_t m = 0;
    std::uint32_t uvIndex = 0;
    float scale = 1.0f;
    float turn = 0.0f;
    std::uint32_t randomIndex = 0;
};
SPlantSlot plantSlot(std::uint32_t instance, int tileLevel, std::uint32_t x0, std::uint32_t y0);
float forestPixelSize(float radius, float distance, float nearPlane, float projectionScaleY, float viewportHeight);
float forestImposterLod(float imposterTextureSize, float pixelSize);
// True when a tree of that lod is drawn as a near tree (lod < -0.5); false: as an imposter.
inline bool isNearTreeLod(float lod)
{
    return lod < -0.5f;
}

// Planting patches of a tile of a level (4^(18 - L)), 0 outside levels 13 to 18.
int forestPatchesOfLevel(int level);
// Rows of the instance image of every tile (the patches of level 13).
constexpr int kInstanceImageRows = 1024;
} // namespace forest
