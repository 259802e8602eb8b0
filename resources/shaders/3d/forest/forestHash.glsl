// The hashes and the plant layout that every forest program shares: which planting patch and which of its
// positions a tree instance of a tile takes, its random scale and turn, and the size in pixels that chooses between
// a near tree and its imposter. terrain/vegetation/ForestTiles.cpp holds the CPU twin of every function here; the
// two must stay the same (tests compare them). Put it after ":/deferred_header.glsl" when a program uses the camera.
//
// The planting patches (storage binding 16, block `uvBuffer`, 13 patches of 64 positions) are those of
// ":/plantResources.glsl" when it stands in front, else this file declares the same block. Define
// FOREST_HASH_NO_UV_BUFFER before the file to leave the block and forestPlantPosition out (the hashes alone).
#ifndef FOREST_HASH_GLSL
#define FOREST_HASH_GLSL

#define FOREST_UNIQUE_PATCHES 13
#define FOREST_PLANTS_PER_PATCH 64
#define FOREST_PATCH_POSITIONS 832
#define FOREST_BASE_TILE_LEVEL 18

// Thomas Wang's 32-bit integer hash.
uint wang_hash(uint seed)
{
    seed = (seed ^ 61u) ^ (seed >> 16u);
    seed *= 9u;
    seed = seed ^ (seed >> 4u);
    seed *= 0x27d4eb2du;
    seed = seed ^ (seed >> 15u);
    return seed;
}

// A hash of a cell of the global patch grid (column, row).
uint randomFromUint2(uvec2 v)
{
    return wang_hash(v.x ^ wang_hash(v.y + 0x9E3779B9u));
}

// A float in [0, 1) from a number: its hash's low 23 bits as the mantissa of a float in [1, 2), minus 1.
float floatConstruct(uint m)
{
    m = wang_hash(m);
    m &= 0x007FFFFFu;
    m |= 0x3F800000u;
    return uintBitsToFloat(m) - 1.0;
}

// Where instance `instance` (patch x 64 + slot) of a tile of level tileLevel at (x0, y0) is planted.
struct ForestPlantSlot
{
    ivec2 patchCell; // the patch's cell in the tile
    uint patchUsed;  // which of the 13 planting patches
    uint m;          // the position's index within the patch's 64
    uint uvIndex;    // entry of uvBuffer (0..831)
    float scale;     // 1 - 0.4 f
    float turn;      // radians about the tile's up
    uint randomIndex;
};

ForestPlantSlot forestPlantSlot(uint instance, int tileLevel, ivec2 xy0)
{
    ForestPlantSlot s;
    int S = FOREST_BASE_TILE_LEVEL - tileLevel;
    uint patchIndex = instance / uint(FOREST_PLANTS_PER_PATCH);
    s.patchCell = ivec2(int(patchIndex & ((1u << uint(S)) - 1u)), int(patchIndex >> uint(S)));
    uvec2 globalCell = (uvec2(xy0) << uint(S)) + uvec2(s.patchCell);
    uint h = randomFromUint2(globalCell);
    s.patchUsed = h % uint(FOREST_UNIQUE_PATCHES);
    s.m = (instance + h) % uint(FOREST_PLANTS_PER_PATCH);
    s.uvIndex = wang_hash(s.patchUsed * uint(FOREST_PLANTS_PER_PATCH) + s.m) % uint(FOREST_PATCH_POSITIONS);
    float f = floatConstruct(s.uvIndex);
    s.scale = 1.0 - 0.4 * f;
    s.turn = 6.283185307 * floatConstruct(s.uvIndex + 0x51EDu);
    s.randomIndex = uint(round(f * 65535.0));
    return s;
}

// The ordered layouts (matrix 2, linear 3): a point of a 4 x 4 grid of the patch.
vec2 forestOrderedPosition(uint m)
{
    uint index = m * 16u / uint(FOREST_PLANTS_PER_PATCH);
    return vec2(float(index % 4u), float(index / 4u)) / 4.0;
}

#ifndef FOREST_HASH_NO_UV_BUFFER
#ifdef PLANT_RESOURCES_GLSL
#define FOREST_PATCH_POSITION(i) patchPositions[i]
#else
layout(std430, binding = 16) readonly buffer uvBuffer
{
    vec2 patchPositions[];
};
#define FOREST_PATCH_POSITION(i) patchPositions[i]
#endif

// The plant's place in the tile (0..1; outside it the plant is dropped) for a planting order (1 natural).
vec2 forestPlantPosition(ForestPlantSlot s, int order, int tileLevel)
{
    vec2 p = order == 1 ? FOREST_PATCH_POSITION(s.uvIndex) : forestOrderedPosition(s.m);
    return (p + vec2(s.patchCell)) / float(1 << (FOREST_BASE_TILE_LEVEL - tileLevel));
}
#endif

bool forestInsideTile(vec2 p)
{
    return all(greaterThanEqual(p, vec2(0.0))) && all(lessThan(p, vec2(1.0)));
}

// The size in pixels of a sphere of radius r (any unit) whose centre lies at distance d (the same unit) from the
// eye: r over d (at least the near-plane distance) times half the viewport height times the projection's y
// scale. The near tree replaces its imposter where forestImposterLod of it is below -0.5.
float forestPixelSize(float r, float d, float nearPlane, float projectionScaleY, float viewportHeight)
{
    return r / max(d, nearPlane) * projectionScaleY * 0.5 * viewportHeight;
}

float forestImposterLod(float imposterTextureSize, float pixelSize)
{
    return log2(imposterTextureSize / max(pixelSize, 1e-30));
}
#endif
