// Records of the GPU-driven object pipeline (std430, column-major): the CPU writes nodes and candidates, the culling
// program node transforms, light instances and draw commands. Declarations only; each program declares the blocks
// it reads and writes with its own access. The renderer sizes those buffers at run time: the programs bound their
// indices by the length of the bound storage (array.length()).

#ifndef OBJECT_RECORDS_GLSL
#define OBJECT_RECORDS_GLSL

#define LOCAL_SHADOW_MAP_CAPACITY 28
#define LOCAL_SHADOW_DRAWS_PER_MAP 1024
#define CASCADE_COUNT 4
#define MESH_CAPACITY 16384

struct Candidate // 24 bytes
{
    int baseVertex;
    uint firstIndex;
    uint count;
    uint materialIndex;
    uint nodeIndex;
    int lightNodeIndex; // -1: emission from the material, other negative values: no emission
};

struct Node // 96 bytes
{
    mat4 modelToTileMatrix; // to the tile frame, or to the camera frame without a tile
    vec2 uv;                // position in the tile
    int tileIndex;          // -1: not on a tile
    int meshIndex;          // negative: shadow-only, mesh -meshIndex - 1
    int prevTransformIndex; // -1: static
    uint visible;
    uint shadowCaster;
    float fadeFactor;
};

// The fourth row of modelView carries [0].w the shadow-caster mask, [1].w the packed cascade fades, [2].w the
// previous-transform index as integer bits and [3].w the fade (-1 culled, 0 not camera-visible, > 0 visible).
struct NodeTransform // 128 bytes
{
    mat4 modelView;
    mat4 viewModel;
};

struct LightNode // 96 bytes
{
    mat4 modelToTileMatrix;
    vec2 uv;
    int tileIndex;
    int lightIndex;
    int shadowMapIndex;
    int fadeLevel;
    uint visible;
    int instanceIndex; // written by the light pass, -1: not visible
};

struct IndirectDraw // 20 bytes
{
    uint count;
    uint instanceCount;
    uint firstIndex;
    int baseVertex;
    uint baseInstance; // the candidate
};

struct ShadowMap // 80 bytes, std140
{
    mat4 projection;
    uvec2 shadowMap;
    int lightNodeIndex;
    int lightInstanceIndex;
};

struct BBox // 32 bytes
{
    vec3 bmin;
    vec3 bmax;
};

// One tile of the frame (160 bytes); the double-precision origin is not read here.
struct ObjectTile
{
    int level;
    uint visibilityFlag; // bits 0-3: quarters drawn by child tiles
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

// The fourth row of a packed model-view matrix restored, and the values it carries.
mat4 unpackedModelView(mat4 m)
{
    m[0].w = 0.0;
    m[1].w = 0.0;
    m[2].w = 0.0;
    m[3].w = 1.0;
    return m;
}
float nodeFade(mat4 packedModelView)
{
    return packedModelView[3].w;
}
int nodePrevTransformIndex(mat4 packedModelView)
{
    return floatBitsToInt(packedModelView[2].w);
}
uint nodeShadowMask(mat4 packedModelView)
{
    return floatBitsToUint(packedModelView[0].w);
}
vec4 nodeCascadeFades(mat4 packedModelView)
{
    return unpackUnorm4x8(floatBitsToUint(packedModelView[1].w));
}

#endif
