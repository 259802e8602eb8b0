// The tree instances of one tile, one tree entry (resource, share) of one forest type at a time: invocation i plants
// tree i mod numTrees of patch i / numTrees where the tile's maps allow it and appends (resource, instance number)
// to the tile's instance image. Needs ":/forestHash.glsl" in front.
layout(local_size_x = 32) in;

uniform int vertexHandleLayerSize = 64;
uniform int MAX_VECTOR_DATA_LEVEL = 18;
uniform int MAX_PLANTS_PER_PATCH = 64;
uniform int UNIQUE_PATCHES = 13;
uniform int FOREST_BASE_LEVEL = 18;
uniform int orderedNoiseSize = 16;

uniform int tileLevel;
uniform int forestParentLod;
uniform int x0;
uniform int y0;
uniform int hasBuildingMask;
uniform int hasSurfaceMask;
uniform int hasMaterialMap;
uniform int wildForest;
uniform int numTrees;
uniform int treeIndex;
uniform int forestOrder;
uniform int forestType;
uniform int instanceOffset;
uniform int quantity;
uniform int numInvocations;

layout(binding = 11) uniform sampler2D densityMap;   // forest density of the tile's density parent (R8)
layout(binding = 19) uniform sampler2D buildingMask; // R8, non-zero on buildings
layout(binding = 20) uniform sampler2D surfaceMask;  // RGBA8: red water, blue roads
layout(binding = 25) uniform usampler2D materialMap; // RGBA8UI: red flags (2 forest, 16 field), green territory
layout(binding = 30) uniform usampler2D regionMap;   // R8UI: region record index

struct ResourceRegionBlock
{
    int splattingMaterials[8];
    int roadMarkingMaterials[4];
    int forestIndex;
    int fieldIndex;
    int padding0;
    int padding1;
};
layout(std430, binding = 9) readonly buffer ResourceRegionBuffer
{
    ResourceRegionBlock regions[];
};

layout(binding = 0, offset = 0) uniform atomic_uint treesOnTile;
layout(binding = 0, r32ui) uniform writeonly uimage2D instanceImage;

const float MAP_BORDER = 4.0 / 256.0;

vec2 bordered(vec2 uv, float b)
{
    return uv * (1.0 - 2.0 * b) + b;
}

ivec2 texelOf(vec2 uv, ivec2 size)
{
    return clamp(ivec2(uv * vec2(size)), ivec2(0), size - 1);
}

vec4 catmullRom(float t)
{
    float t2 = t * t, t3 = t2 * t;
    return vec4(-0.5 * t3 + t2 - 0.5 * t, 1.5 * t3 - 2.5 * t2 + 1.0, -1.5 * t3 + 2.0 * t2 + 0.5 * t, 0.5 * t3 - 0.5 * t2);
}

// The density (0..1) at a place of the tile, read bicubically from the density parent forestParentLod levels up.
float forestDensity(vec2 tileUV)
{
    vec2 uv = tileUV;
    for (int i = 0; i < forestParentLod && i < 31; ++i)
        uv = (uv + vec2(float((x0 >> i) & 1), float((y0 >> i) & 1))) / 2.0;
    uv = bordered(uv, 1.0 / 256.0);
    ivec2 size = textureSize(densityMap, 0);
    vec2 p = uv * vec2(size) - 0.5;
    vec2 base = floor(p);
    vec2 t = p - base;
    vec4 wx = catmullRom(t.x), wy = catmullRom(t.y);
    float v = 0.0;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
            ivec2 q = clamp(ivec2(base) + ivec2(i - 1, j - 1), ivec2(0), size - 1);
            v += wx[i] * wy[j] * texelFetch(densityMap, q, 0).r;
        }
    float d = smoothstep(0.0, 1.0, v * 2.55);
    return d * d;
}

void main()
{
    int i = int(gl_GlobalInvocationID.x);
    if (i >= numInvocations || numTrees <= 0)
        return;
    int slot = instanceOffset + i % numTrees;
    if (slot >= MAX_PLANTS_PER_PATCH)
        return; // shares above 100 %: the patch has no further positions
    int patchIndex = i / numTrees;
    uint instance = uint(patchIndex * MAX_PLANTS_PER_PATCH + slot);
    ForestPlantSlot s = forestPlantSlot(instance, tileLevel, ivec2(x0, y0));
    vec2 position = forestPlantPosition(s, forestOrder, tileLevel);
    if (!forestInsideTile(position))
        return;

    if (float(s.uvIndex) >= forestDensity(position) * float(MAX_PLANTS_PER_PATCH * UNIQUE_PATCHES))
        return;

    vec2 mapUV = bordered(position, MAP_BORDER);
    uvec4 material = hasMaterialMap != 0 ? texelFetch(materialMap, texelOf(mapUV, textureSize(materialMap, 0)), 0)
                                         : uvec4(0u);
    if ((material.r & 16u) != 0u)
        return;
    if (wildForest == 0) {
        if ((material.r & 2u) == 0u || int(material.g) != forestType)
            return;
    } else {
        if ((material.r & 2u) != 0u)
            return;
        int region = int(texelFetch(regionMap, texelOf(mapUV, textureSize(regionMap, 0)), 0).r);
        if (region >= regions.length() || regions[region].forestIndex != forestType)
            return;
        if (hasSurfaceMask != 0) {
            vec4 mask = textureLod(surfaceMask, mapUV, 0.0);
            if (mask.r > 0.0 || mask.b > 0.0)
                return;
        }
        if (hasBuildingMask != 0 && textureLod(buildingMask, mapUV, 0.0).r > 0.0)
            return;
    }

    uint k = atomicCounterIncrement(treesOnTile);
    ivec2 size = imageSize(instanceImage);
    // The image holds 64 x 4^(18 - L) instances of the tile; it is never written past them.
    if (k >= uint(vertexHandleLayerSize) * uint(1 << (2 * (FOREST_BASE_LEVEL - tileLevel))) || int(k) >= size.x * size.y)
        return;
    imageStore(instanceImage, ivec2(int(k) % vertexHandleLayerSize, int(k) / vertexHandleLayerSize),
               uvec4(uint(treeIndex) & 0xFFFFu | (instance << 16u), 0u, 0u, 0u));
}
