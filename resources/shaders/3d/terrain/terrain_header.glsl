// Terrain patches: the frame's tile records, the terrain map arrays and the functions the stages of the terrain,
// terrain depth and terrain shadow programs share. Placed after deferred_header.glsl and waterTable.glsl in front of
// one shader object per stage (it holds function bodies).
//
// A tile is drawn as eight one-vertex patches: patch p has flip = p & 1 (which triangle of a quarter), quarter
// q = (p >> 1) & 3 and tile index p >> 3 (plus tileOffsetIndex in the shadow program). Quarter q covers the tile
// coordinates shift + [0, 0.5]^2, shift = 0.5 (q & 1, q >> 1); its two triangles share the diagonal W-E.

// The frame's tile records; ":/getMaterials2.glsl" declares them too (the same text under the same guard).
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

#define WATER_FLAG 128u
#define COLOR_MODIFY_FLAG 256u
#define RASTER_MODIFY_FLAG 512u
#define LIGHT_MAP_FLAG 1024u

// The terrain map arrays, one layer per tile-cache slot.
layout(binding = 0) uniform sampler2DArray surfaceMask;
layout(binding = 1) uniform sampler2DArray colorMap;
layout(binding = 2) uniform sampler2DArray coordMap;
layout(binding = 3) uniform sampler2DArray normalMap;
layout(binding = 4) uniform sampler2DArray heightMap;
layout(binding = 5) uniform usampler2DArray materialMap;
layout(binding = 6) uniform sampler2DArray rasterMap;
layout(binding = 7) uniform sampler2DArray lightMap;
layout(binding = 8) uniform sampler2DArray waterHeightMap;
layout(binding = 10) uniform sampler2DArray surfaceDataMap;

// Height texel coordinates of a tile coordinate (a border of two and a half texels).
vec2 heightTexCoord(vec2 t)
{
    float s = float(textureSize(heightMap, 0).x);
    return (t * (s - 5.0) + 2.5) / s;
}

// Coordinates of the sphere-position grid (a border of one and a half texels).
vec2 coordTexCoord(vec2 t)
{
    float s = float(textureSize(coordMap, 0).x);
    return (t * (s - 3.0) + 1.5) / s;
}

vec2 bordered(vec2 t, float b)
{
    return t * (1.0 - 2.0 * b) + b;
}

float getHeight(vec2 t, int layer)
{
    return textureLod(heightMap, vec3(heightTexCoord(t), float(layer)), 0.0).r;
}

// Position of a tile coordinate raised by h (Earth radii) above the unit sphere, relative to the tile origin.
vec3 tilePosition(Tile tile, vec2 t, float h)
{
    vec3 p = textureLod(coordMap, vec3(coordTexCoord(t), float(tile.lodLayers.x)), 0.0).xyz;
    dvec3 w = normalize(tile.origin + dvec3(p));
    return vec3(w * double(h) + (w - tile.origin));
}

// The reversed infinite projection of a camera-space point (the camera block's full projection matrix in the
// orthographic variant of the terrain ray test).
vec4 projectCamera(vec3 c)
{
#ifdef ORTHOGRAPHIC_CAMERA
    return camera.projectionMatrix * vec4(c, 1.0);
#else
    vec4 P = camera.projectionRow;
    return vec4(P.x * c.x + P.y * c.z, P.z * c.y + P.w * c.z, camera.nearPlane, -c.z);
#endif
}

float lodLevelOf(float squaredDistance)
{
    float n = camera.nearPlane;
    return camera.lodFactor - 0.5 * log2(max(squaredDistance, n * n));
}

// Water under a tile coordinate: coverage, the level pair (weighted sum, weight) and the body's mean depth and coast
// height. Without the water bit of the material the coverage is 0 and nothing else is read.
struct WaterData
{
    float coverage;
    vec2 levels;
    float meanDepth;
    float coastHeight;
};

WaterData waterDataAt(vec2 t, int layer)
{
    WaterData d = WaterData(0.0, vec2(0.0), 0.0, 0.0);
    uvec4 material = textureLod(materialMap, vec3(t, float(layer)), 0.0);
    if ((material.r & 128u) == 0u)
        return d;
    vec3 c = vec3(bordered(t, 4.0 / 256.0), float(layer));
    d.coverage = textureLod(surfaceMask, c, 0.0).r;
    if (d.coverage > 0.0) {
        d.levels = textureLod(waterHeightMap, c, 0.0).rg;
        Water body = waterAt(min(material.a, 255u));
        d.meanDepth = body.meanDepth;
        d.coastHeight = body.coastHeight;
    }
    return d;
}

// Height of a tile coordinate with the ground under water lowered: seas by their level, lakes and rivers by their
// mean depth.
float carvedHeight(Tile tile, vec2 t)
{
    int layer = tile.lodLayers.x;
    float h = getHeight(t, layer);
    if ((tile.visibilityFlag & WATER_FLAG) == 0u)
        return h;
    WaterData w = waterDataAt(t, layer);
    if (w.coverage <= 0.0 || w.coastHeight >= 0.0)
        return h;
    if (w.meanDepth == 0.0) {
        if (w.levels.y > 0.5) {
            float level = w.levels.x / w.levels.y;
            float depth = level == 0.0 ? 15.0 : 3.0;
            h = mix(h, min(h, level - depth * camera.metersToUnits), 2.0 * w.levels.y - 1.0);
        }
    } else if (w.coverage > 0.5) {
        h -= w.meanDepth * camera.metersToUnits * smoothstep(0.0, 1.0, 2.0 * w.coverage - 1.0);
    }
    return h;
}

// Patch decoding.
struct Patch
{
    int flip;
    int quarter;
    int tileIndex;
    vec2 shift;
};

Patch decodePatch(int p, int offset)
{
    Patch d;
    d.flip = p & 1;
    d.quarter = (p >> 1) & 3;
    d.tileIndex = (p >> 3) + offset;
    d.shift = 0.5 * vec2(float(d.quarter & 1), float(d.quarter >> 1));
    return d;
}

// Tessellation levels of a patch for the rule (base, parent, child): an edge gets parent segments where the tile is
// finer than its LOD asks, child where it is coarser, base where they agree. Order: outer 0, 1, 2, inner.
vec4 patchLevels(Tile tile, Patch pt, float base, float parentLevel, float childLevel)
{
    vec2 corners[4] = vec2[4](pt.shift, pt.shift + vec2(0.5, 0.0), pt.shift + vec2(0.0, 0.5), pt.shift + vec2(0.5));
    int lod[4];
    float n2 = camera.nearPlane * camera.nearPlane;
    for (int i = 0; i < 4; ++i) {
        vec3 c = (tile.tileToCamera * vec4(tilePosition(tile, corners[i], getHeight(corners[i], tile.lodLayers.x)), 1.0)).xyz;
        lod[i] = int(round(camera.lodFactor - 0.5 * log2(max(dot(c, c), n2))));
    }
    // corners: W 0, S 1, N 2, E 3
    int WE = max(lod[0], lod[3]), WN = max(lod[0], lod[2]), NE = max(lod[2], lod[3]);
    int SE = max(lod[1], lod[3]), WS = max(lod[0], lod[1]);
    int edges[4] = int[4](pt.flip == 1 ? SE : WN, WE, pt.flip == 1 ? WS : NE, WE);
    vec4 levels;
    for (int i = 0; i < 4; ++i)
        levels[i] = tile.level > edges[i] ? parentLevel : (tile.level < edges[i] ? childLevel : base);
    float diagonal = tile.level > WE ? 0.5 * base : (tile.level < WE ? 2.0 * base : base);
    diagonal = max(2.0, float(int(diagonal * exp2(tile.tessFactor))));
    levels[1] = diagonal;
    levels[3] = diagonal;
    return levels;
}

// Tile coordinate of a barycentric point of a patch.
vec2 patchCoordinate(Patch pt, vec3 b)
{
    vec2 u = pt.flip == 1 ? vec2(b.z + b.y, b.z) : vec2(b.x, b.x + b.y);
    return 0.5 * u + pt.shift;
}
