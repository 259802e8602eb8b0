// The declarations ":/getMaterials2.glsl" carries besides the material library: the frame's camera block (with the
// rest of ":/deferred_header.glsl", skipped when that header is in front already) and the frame's tile records
// (skipped when ":/terrain_header.glsl" is in front already; both texts must stay the same, which the GL checks
// when a program links objects with either).

// The frame's tile records, one per listed tile (storage binding 3).
#ifndef FRAME_TILE_BLOCK_GLSL
#define FRAME_TILE_BLOCK_GLSL
struct Tile // 160 bytes, std430
{
    int level;
    uint visibilityFlag;
    int lodCount;
    int fieldDataOffset_old;
    float tessFactor;
    float maxWaterHeight;
    ivec2 ij0;
    dvec3 origin;
    mat4 tileToCamera;
    ivec4 lodLayers;
    int rasterParent;
    int rasterParentLod;
    int grassParent;
    int reserve;
};
layout(std430, binding = 3) readonly buffer TileBlock
{
    Tile tiles[];
};
#endif
