// The power-line spans (storage 17, 160 bytes each): the transforms of both poles to their tile (or to the camera
// when the span is not on a tile), and the frame's tile records (storage 3) whose tile-to-camera matrices place them.
struct PowerLineNode
{
    mat4 modelToTileMatrix;
    mat4 modelToTileMatrixNext;
    vec2 uv;
    int tileIndex; // -1: the matrices map to the camera
    int lightIndex;
    int shadowMapIndex;
    int fadeLevel;
    uint visible;
    int instanceIndex;
};
layout(std430, binding = 17) readonly buffer PowerLineNodes { PowerLineNode powerLineNodes[]; };

struct PowerLineTile // 160 bytes; only the tile-to-camera matrix is read here
{
    int level;
    uint visibilityFlag;
    int lodCount;
    int fieldDataOffsetOld;
    float tessFactor;
    float maxWaterHeight;
    ivec2 ij0;
    uint originBits[8];
    mat4 tileToCamera;
    ivec4 lodLayers;
    int rasterParent;
    int rasterParentLod;
    int grassParent;
    int reserve;
};
layout(std430, binding = 3) readonly buffer PowerLineTileBlock { PowerLineTile powerLineTiles[]; };

uniform vec2 resolution; // viewport, pixels
uniform float radius;    // cable radius, metres
