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
