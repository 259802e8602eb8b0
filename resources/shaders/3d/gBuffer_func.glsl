// G-buffer encoding shared by every geometry pass and every reader, and the depth helpers.
//
// Colour 1 (RGBA32UI) of the G-buffer:
//   x  half2 of n.xy / (n.z + 1): the camera-space normal, stereographic
//   y  half2 view-depth gradient in metres per pixel (x and y)
//   z  unorm4x8 (sRGB albedo, material id / 255)
//   w  unorm4x8 surface parameters whose meaning depends on the material id (specular RGB and 1 - roughness by
//      default)
// Colour 0 (R11F_G11F_B10F) emission and alpha, colour 3 (RG16F) object velocity in pixels (current minus previous
// screen position), depth reversed (0 = sky).

uint encodeNormal(vec3 n)
{
    return packHalf2x16(n.xy / max(n.z + 1.0, 1e-4));
}

vec3 decodeNormal(uint packedNormal)
{
    vec2 p = unpackHalf2x16(packedNormal);
    float p2 = dot(p, p);
    return vec3(2.0 * p, 1.0 - p2) / (1.0 + p2);
}

uvec4 packGBuffer(vec3 normal, vec2 depthGradientMeters, vec3 albedoSRGB, uint materialId, vec4 surface)
{
    return uvec4(encodeNormal(normal), packHalf2x16(depthGradientMeters),
                 packUnorm4x8(vec4(albedoSRGB, float(materialId) / 255.0)), packUnorm4x8(surface));
}

uint getMaterialId(uvec4 gbuffer)
{
    return gbuffer.z >> 24;
}

vec3 getNormal(uvec4 gbuffer)
{
    return decodeNormal(gbuffer.x);
}

vec3 getAlbedoSRGB(uvec4 gbuffer)
{
    return unpackUnorm4x8(gbuffer.z).rgb;
}

vec4 getSurfaceParams(uvec4 gbuffer)
{
    return unpackUnorm4x8(gbuffer.w);
}

// |d view z / d x| + |d view z / d y| in Earth radii.
float getDepthGradient(uvec4 gbuffer)
{
    vec2 g = unpackHalf2x16(gbuffer.y);
    return (abs(g.x) + abs(g.y)) * METERS_TO_UNITS;
}

// Distance along the view axis of a depth above 0 (Earth radii).
float getViewDistance(float depth)
{
    return camera.nearPlane / depth;
}

float getViewZ(float depth)
{
    return -camera.nearPlane / depth;
}

// Homogeneous camera-space position seen through a pixel centre at a depth; w is 0 for the sky (depth 0), which
// keeps the direction.
vec4 getViewPositionH(vec2 pixelCenter, float depth, vec2 renderSize)
{
    vec2 ndc = pixelCenter / renderSize * 2.0 - 1.0;
    return camera.inverseProjectionMatrix * vec4(ndc, depth, 1.0);
}

vec3 getViewPosition(vec2 pixelCenter, float depth, vec2 renderSize)
{
    vec4 p = getViewPositionH(pixelCenter, depth, renderSize);
    return p.xyz / p.w;
}

vec2 getPreviousScreenPosition(vec4 viewPositionH, vec2 renderSize)
{
    vec4 clip = camera.prevFrameMVP * viewPositionH;
    return (clip.xy / clip.w * 0.5 + 0.5) * renderSize;
}

vec2 getCurrentScreenPosition(vec4 viewPositionH, vec2 renderSize)
{
    vec4 clip = camera.projectionMatrixUnjittered * viewPositionH;
    return (clip.xy / clip.w * 0.5 + 0.5) * renderSize;
}

// Float bits as an integer whose order is the float order (negative floats: 2^31 minus the bit pattern), for
// integer atomic min/max on floats.
int floatToOrderedInt(float f)
{
    int bits = floatBitsToInt(f);
    return bits >= 0 ? bits : int(0x80000000u - uint(bits));
}

float orderedIntToFloat(int i)
{
    return i >= 0 ? intBitsToFloat(i) : uintBitsToFloat(0x80000000u - uint(i));
}

// Depth-slice mask of a light tile (the tile bounds keep it as two exact 16-bit halves in z and w).
uint getTileSliceMask(vec4 tileBounds)
{
    return uint(tileBounds.z) | (uint(tileBounds.w) << 16);
}

// ---------------------------------------------------------------- tile frusta of the light and emitter lists

vec3 tileCornerRay(vec2 pixel, vec2 renderSize)
{
    vec4 p = camera.inverseProjectionMatrix * vec4(pixel / renderSize * 2.0 - 1.0, 1.0, 1.0);
    return p.xyz / -p.z; // z = -1
}

// The frustum of a 32 x 32 tile between its nearest and farthest surface: four side planes through the tile's
// corner rays (normals into the tile, through the origin) and the camera-space box of its eight corners.
TileFrustum getTileFrustum(ivec2 tile, vec2 renderSize, vec4 tileBounds)
{
    TileFrustum f;
    vec2 p0 = vec2(tile * 32);
    vec2 p1 = p0 + 32.0;
    vec3 rays[4] = vec3[4](tileCornerRay(p0, renderSize), tileCornerRay(vec2(p1.x, p0.y), renderSize),
                           tileCornerRay(p1, renderSize), tileCornerRay(vec2(p0.x, p1.y), renderSize));
    vec3 centreRay = tileCornerRay(0.5 * (p0 + p1), renderSize);
    for (int i = 0; i < 4; ++i) {
        vec3 n = normalize(cross(rays[i], rays[(i + 1) & 3]));
        f.planes[i] = dot(n, centreRay) < 0.0 ? -n : n;
    }
    f.nearDistance = camera.nearPlane / tileBounds.y;
    f.farDistance = camera.nearPlane / tileBounds.x;
    f.sliceMask = getTileSliceMask(tileBounds);
    f.boxMin = vec3(1e30);
    f.boxMax = vec3(-1e30);
    for (int i = 0; i < 4; ++i) {
        f.boxMin = min(f.boxMin, min(rays[i] * f.nearDistance, rays[i] * f.farDistance));
        f.boxMax = max(f.boxMax, max(rays[i] * f.nearDistance, rays[i] * f.farDistance));
    }
    return f;
}

bool sphereTouchesTile(TileFrustum f, vec3 centre, float radius)
{
    for (int k = 0; k < 4; ++k)
        if (dot(f.planes[k], centre) < -radius)
            return false;
    vec3 nearest = clamp(centre, f.boxMin, f.boxMax);
    return dot(nearest - centre, nearest - centre) <= radius * radius;
}

// Slices of the tile's 32 between its nearest and farthest surface that a range of view distances covers.
uint getSliceMask(TileFrustum f, float nearDistance, float farDistance)
{
    float range = f.farDistance - f.nearDistance;
    int s0 = 0;
    int s1 = 31;
    if (range > 0.0) {
        s0 = clamp(int(floor((nearDistance - f.nearDistance) * 32.0 / range)), 0, 31);
        s1 = clamp(int(floor((farDistance - f.nearDistance) * 32.0 / range)), 0, 31);
    }
    uint upper = s1 >= 31 ? 0xFFFFFFFFu : (2u << uint(s1)) - 1u;
    return upper & ~((1u << uint(s0)) - 1u);
}

// A range of view distances reaches a surface of the tile: it overlaps the tile's range and an occupied slice.
bool rangeTouchesTile(TileFrustum f, float nearDistance, float farDistance)
{
    return farDistance >= f.nearDistance && nearDistance <= f.farDistance
           && (getSliceMask(f, nearDistance, farDistance) & f.sliceMask) != 0u;
}
