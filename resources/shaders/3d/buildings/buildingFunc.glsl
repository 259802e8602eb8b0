// What the building programs share: the footprint and bridge records, the unpacked footprint, the building frame on
// the tile's surface, projection to pixels, the child-coverage and fade rules. Placed after ":/deferred_header.glsl",
// ":/frameTileBlock.glsl" and ":/buildingMapHeader.glsl" in front of one shader object per stage (it holds bodies).
// Metres become the frame's units through camera.metersToUnits.
#ifndef BUILDING_FUNC_GLSL
#define BUILDING_FUNC_GLSL

#define _SimpleFlatRoof_ 0
#define _BorderFlatRoof_ 1
#define _OnePlaneRoof_ 2
#define _TwoPlaneRoof_ 3
#define _FourPlaneRoof_ 4
#define _PyramidRoof_ 5
#define _ConeRoof_ 6
#define _HalfCylinderRoof_ 7
#define _HalfSphereRoof_ 8

#define _Cable_Braced_ 0
#define _AutoRoad_ 1
#define _RailWayRoad_ 2
#define _Arch_ 3
#define _Flying_ 4

#define BUILDING_BASE_HEIGHT -1.0
#define PARAPET_HEIGHT 0.5
#define ROOF_OVERHANG 0.5
#define MIN_ROOF_EDGE_PIXELS 0.4
#define BRIDGE_DECK_THICKNESS 0.5

// The terrain maps the frame binds (the terrain's units).
layout(binding = 0) uniform sampler2DArray surfaceMask;
layout(binding = 2) uniform sampler2DArray coordMap;
layout(binding = 4) uniform sampler2DArray heightMap;

uniform int minBuildingLevel = 12;
uniform int MAX_VECTOR_DATA_LEVEL = 18;
uniform int buildingTypeCount = 0;

struct BuidingDataBlock
{
    vec2 uv;
    uint contourOffset;
    uint contourSize;
    uint indexCount;
    uint randomIndex;
    uint territoryIndex;
    float rotation_rad;
    uint firstIndex;
};

BuidingDataBlock unpackBuildingData(PackedProceduralContour c)
{
    BuidingDataBlock d;
    d.uv = clamp(vec2(float(c.uv & 0xFFFFu), float(c.uv >> 16u)) / 65535.0, 0.0, 1.0);
    d.contourOffset = c.contourOffset;
    d.contourSize = c.i3 & 255u;
    d.indexCount = ((c.i3 >> 8u) & 255u) * 3u;
    d.randomIndex = (c.i3 >> 16u) & 255u;
    d.territoryIndex = c.index_rotation & 0xFFFFu;
    d.rotation_rad = 3.141592 * (2.0 * (float(c.index_rotation >> 16u) / 65535.0) - 1.0);
    d.firstIndex = c.firstIndex;
    return d;
}

vec2 buildingCoordTexCoord(vec2 t)
{
    float s = float(textureSize(coordMap, 0).x);
    return (t * (s - 3.0) + 1.5) / s;
}

vec2 buildingHeightTexCoord(vec2 t)
{
    float s = float(textureSize(heightMap, 0).x);
    return (t * (s - 5.0) + 2.5) / s;
}

// The terrain surface point of a tile coordinate, relative to the tile's origin (units, world axes).
vec3 getPositionInTile(Tile tile, vec2 t)
{
    float layer = float(tile.lodLayers.x);
    vec3 p = textureLod(coordMap, vec3(buildingCoordTexCoord(t), layer), 0.0).xyz;
    float h = textureLod(heightMap, vec3(buildingHeightTexCoord(t), layer), 0.0).r;
    dvec3 w = normalize(tile.origin + dvec3(p));
    return vec3(w * double(h) + (w - tile.origin));
}

// Building frame at a tile coordinate: x east, y north (turned by the rotation), z the tile's up, origin on the
// ground; to camera space.
mat4 calcMatrix(Tile tile, vec2 uv, float rotation)
{
    vec3 z = normalize(vec3(tile.origin));
    vec3 x = cross(vec3(0.0, 1.0, 0.0), z);
    x = dot(x, x) > 1e-12 ? normalize(x) : vec3(1.0, 0.0, 0.0);
    vec3 y = cross(z, x);
    float c = cos(rotation), s = sin(rotation);
    vec3 xr = c * x + s * y, yr = -s * x + c * y;
    vec3 p = getPositionInTile(tile, uv);
    return tile.tileToCamera * mat4(vec4(xr, 0.0), vec4(yr, 0.0), vec4(z, 0.0), vec4(p, 1.0));
}

mat4 calcMatrix(Tile tile, vec2 uv)
{
    return calcMatrix(tile, uv, 0.0);
}

// Camera-space position of a point of the building frame in metres (the matrix's [3][3] must be 1).
vec3 buildingPoint(mat4 m, vec3 metres)
{
    return (m * vec4(metres * camera.metersToUnits, 1.0)).xyz;
}

vec4 projectPos(vec3 c)
{
    vec4 P = camera.projectionRow;
    return vec4(P.x * c.x + P.y * c.z, P.z * c.y + P.w * c.z, camera.nearPlane, -c.z);
}

vec2 toPixels(vec4 clip, vec2 resolution)
{
    return (clip.xy / max(clip.w, 1e-30) * 0.5 + 0.5) * resolution;
}

bool culledByChildrenInTile(Tile tile, vec2 uv)
{
    uint m = tile.visibilityFlag & 15u;
    if (m == 0u || m == 15u)
        return false;
    int i = clamp(int(floor(2.0 * uv.x)), 0, 1), j = clamp(int(floor(2.0 * uv.y)), 0, 1);
    return (m & (1u << uint(2 * j + i))) == 0u;
}

float getFadeAlpha(int level, int minLevel, vec3 origin)
{
    if (level > minLevel)
        return 1.0;
    float n = camera.nearPlane;
    float lod = camera.lodFactor - 0.5 * log2(max(dot(origin, origin), n * n));
    lod = min(lod, float(level));
    return 1.0 - (float(level) - lod);
}

vec2 getBorderedUV(vec2 uv, float b)
{
    return uv * (1.0 - 2.0 * b) + b;
}
#endif
