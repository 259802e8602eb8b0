// Tile heights and GPU height queries. ReconstructPass fills the 85 x 85 height grid of a tile (Earth radii) from
// its own relief or by refining its parent's grid; HeightQuery answers one point of a tile into a result slot.
layout(local_size_x = 32, local_size_y = 32) in;

layout(std140, binding = 0) uniform ParentChildren
{
    int childLayer;
    int parentLayer;
    int x0;
    int y0;
    int level;
    int zeroBits;
    int hasWater;
    int hasResidual;
};

// The tile's relief: GRID_SIZE x GRID_SIZE heights in 1/RELIEF_DISCRETIZATION_FACTOR metres.
layout(std430, binding = 2) readonly buffer HeightMapBlock
{
    int relief[];
};

// Result slots of the height queries: height (Earth radii) and material flags.
layout(std430, binding = 3) buffer HeightQueryBlock
{
    vec2 queryResults[];
};

layout(binding = 0) uniform sampler2DArray surfaceMask;
layout(binding = 4) uniform sampler2DArray heightMap;
layout(binding = 5) uniform usampler2DArray materialMap;
layout(binding = 8) uniform sampler2DArray waterHeightMap;
layout(binding = 0, r32f) writeonly uniform image2D heightTarget;

uniform float ZERO_HEIGHT_LEVEL;
uniform float RELIEF_DISCRETIZATION_FACTOR;
uniform int MAX_RELIEF_LEVEL;

layout(location = 1) uniform int layerIndex;
layout(location = 2) uniform vec2 pnt; // the point in the tile, 0..1
layout(location = 3) uniform int bufferIndex;

subroutine void HeightPass();
layout(location = 0) subroutine uniform HeightPass heightPass;

float parentHeight(ivec2 p)
{
    return texelFetch(heightMap, ivec3(clamp(p, ivec2(0), ivec2(GRID_SIZE - 1)), parentLayer), 0).r;
}

layout(index = 0) subroutine(HeightPass) void ReconstructPass()
{
    ivec2 ij = ivec2(gl_GlobalInvocationID.xy);
    if (ij.x >= GRID_SIZE || ij.y >= GRID_SIZE)
        return;
    float h;
    if (hasResidual != 0 && level <= MAX_RELIEF_LEVEL && relief.length() >= GRID_SIZE * GRID_SIZE) {
        h = (float(relief[ij.x + GRID_SIZE * ij.y]) / RELIEF_DISCRETIZATION_FACTOR + ZERO_HEIGHT_LEVEL)
            / HEIGHT_EARTH_RADIUS;
    } else {
        ivec2 uv = ij + 2;
        ivec2 parent = ivec2(x0 & 1, y0 & 1) * ((GRID_SIZE - 5) / 2) + uv / 2;
        ivec2 d = uv & 1;
        if (d == ivec2(0)) {
            h = parentHeight(parent);
        } else {
            uvec2 cell = uvec2(ivec2(x0, y0)) * uint(CELL_SIZE) + uvec2(ij) - 2u;
            h = refineMidpoint(parentHeight(parent - d), parentHeight(parent), parentHeight(parent + d),
                               parentHeight(parent + 2 * d), cell.x, cell.y, level);
        }
    }
    imageStore(heightTarget, ij, vec4(h));
}

layout(index = 1) subroutine(HeightPass) void NoPass()
{
}

layout(index = 2) subroutine(HeightPass) void HeightQuery()
{
    if (gl_LocalInvocationIndex != 0u || bufferIndex < 0 || bufferIndex >= queryResults.length())
        return;
    vec2 t = clamp(pnt, vec2(0.0), vec2(1.0));
    // The material layer holds the tile itself; the mask and water layers its extended square.
    ivec2 texel = min(ivec2(t * 248.0), ivec2(247));
    uint m = texelFetch(materialMap, ivec3(texel, layerIndex), 0).r;
    if (m == 0u)
        m = 1u;
    vec2 e = t * (31.0 / 32.0) + 1.0 / 64.0;
    float coverage = textureLod(surfaceMask, vec3(e, float(layerIndex)), 0.0).r;
    vec2 water = textureLod(waterHeightMap, vec3(e, float(layerIndex)), 0.0).rg;
    float h;
    if (coverage > 0.5 && water.g > 0.0)
        h = water.r / water.g;
    else
        h = textureLod(heightMap, vec3((t * float(CELL_SIZE) + 2.5) / float(GRID_SIZE), float(layerIndex)), 0.0).r;
    queryResults[bufferIndex] = vec2(h, float(m));
}

void main()
{
    heightPass();
}
