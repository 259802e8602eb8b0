#pragma once

#include "render/objects/ObjectRecords.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/STileHeightPool.h"
#include "terrain/buildings/BuildingRecords.h"

// Sizes of the scene's tile cache and per-frame records. The defaults are the product's; tests lower them. The limits
// kMaxCloudLayers and kMaxRainPoints are CSceneFrame's.
struct SSceneSizes
{
    int tileSlots = STileHeightPool::kDefaultCapacity; // tile cache slots, one 85 x 85 height grid each
    int dropPoints = 0x20000;                          // precipitation drop points of four floats
    int cloudSlots = 16;                               // cloud layer records a frame (at most kMaxCloudLayers)
    int rainSlots = 16;                                // rain point records a frame (at most kMaxRainPoints)
    int waterFftSize = 256;                            // FFT grid of the water waves (a power of two of at least 8)
    int emitterSlots = 2048;                           // particle emitter slots, 256 particles (36 KiB) each
    int lightMapSize = 128;                            // texels across an object light-map footprint (256 layers)
    // Tile cache slots used on the low GPU-memory tier (no memory query, as on a software renderer, where the terrain
    // map arrays of about 1.2 MB a slot with their mipmaps are process memory); 0 or at least tileSlots: all of them.
    // A view takes about 210 cached tiles at once, whatever its size (the tiles' levels follow their distance): 256
    // leave room for the tiles asked ahead, and the arrays, which grow by doubling, end at 256 layers.
    int lowTierTileSlots = 256;
    // The same for the particle emitter slots (the particle buffers take about 80 MiB at 2048) and the footprint side
    // of the object light maps (about 43 MiB at 128 texels, a quarter of it at 64); 0 or at least the size above:
    // that size.
    int lowTierEmitterSlots = 256;
    int lowTierLightMapSize = 64;
    // Vertices of the object mesh pool (as many triangles; 44 MiB at the full size), footprint records a frame of
    // the buildings (their points, roof indices and commands follow in proportion; 57 MiB at the full size) and
    // object nodes a frame of the object renderer (its candidates, draw commands, node transforms, lights,
    // power-line spans and smoke points follow in proportion, objects::capacitiesForNodes; 72 MiB at the full
    // size), with their low-tier sizes as above. The pool keeps half (it holds the models of the whole scene); the
    // per-frame records a quarter, more than a software renderer draws in a frame at a usable rate.
    int meshPoolVertices = CResourceTables::kPoolVertices;
    int buildingRecords = buildings::kMaxRecords;
    int objectNodes = objects::kNodeCapacity;
    int lowTierMeshPoolVertices = CResourceTables::kPoolVertices / 2;
    int lowTierBuildingRecords = buildings::kMaxRecords / 4;
    int lowTierObjectNodes = objects::kNodeCapacity / 4;
};

// The sizes a GPU-memory tier builds with: on the high tier the sizes themselves; on the low tier the emitter slots,
// the light-map footprint side, the mesh pool, the building records and the object nodes of the low tier where
// those are set and smaller. The tile slots stay as they are (the scene limits the cache to lowTierTileSlots on its
// own).
SSceneSizes sizesForMemoryTier(const SSceneSizes& sizes, bool highTier);

// The sizes the 3D view builds its scene with: the product's, except a tile cache of 1 to 2000 slots named by the
// environment variable VIEWER_SCENE_TILE_SLOTS (tests run the whole view with a few slots), which then holds on
// every memory tier. Any other value of the variable is logged and the default kept.
SSceneSizes sceneSizesFromEnvironment();
