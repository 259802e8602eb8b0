// Sampling through 64-bit bindless texture handles.
//
// Put this text right after the "#version" and "#define" lines of a stage (it may enable an extension, which
// must come before any other statement). Handles are read from records as uvec2 (low word, high word).
//
// Where the driver offers GL_ARB_bindless_texture the functions build samplers from the handles. Elsewhere the
// program's own substitute is used: a handle names a slot texture bound to a fixed unit (160-191) and a first
// layer inside it; the slot is selected with a loop over the slots of its kind, which stays correct when the
// handle differs from pixel to pixel. A pooled texture's layers lie inside its slot's array: coordinates must
// stay inside the texture's own layer range.
//
// Functions (h is the handle):
//   vec4  bindlessTexture2DArray(h, vec3 uvLayer)        ...Lod(h, uvLayer, lod)   ...Grad(h, uvLayer, dx, dy)
//   vec4  bindlessTexelFetch2DArray(h, ivec3 p, int lod)  ivec2 bindlessTextureSize2D(h, int lod)
//   vec4  bindlessTexture2D(h, vec2 uv)                   ...Lod(h, uv, lod)        ...Grad(h, uv, dx, dy)
//   vec4  bindlessTexelFetch2D(h, ivec2 p, int lod)
//   vec4  bindlessTexture3D(h, vec3 uvw)                  ...Lod(h, uvw, lod)
//   vec4  bindlessTextureCube(h, vec3 dir)                ...Lod(h, dir, lod)
//   vec4  bindlessTextureCubeArray(h, vec4 dirLayer)      ...Lod(h, dirLayer, lod)
//   vec4  bindlessTexture1DArray(h, vec2 uLayer)          ...Lod(h, uLayer, lod)    bindlessTexelFetch1DArray(h, ivec2 p, int lod)
//   vec4  bindlessTexture1D(h, float u)                   ...Lod(h, u, lod)
//   uvec4 bindlessTexelFetchU2D(h, ivec2 p, int lod)      bindlessTexelFetchU2DArray(h, ivec3 p, int lod)
//   int   bindlessTextureQueryLevels2DArray(h)
//   bool  bindlessValid(h)                                 false for the handle 0
// Functions GLSL offers in fragment stages only exist where BINDLESS_FRAGMENT is defined before this text:
//   vec4  bindlessTexture2DArrayBias(h, vec3 uvLayer, bias)  vec2 bindlessTextureQueryLod2DArray(h, vec2 uv)
// Define BINDLESS_FORCE_SUBSTITUTE before this text to use the substitute even where the extension exists, and
// BINDLESS_NO_2D_ARRAY in a program that samples no texture of the 2D-array kind (it keeps 14 samplers free).

#if defined(GL_ARB_bindless_texture) && !defined(BINDLESS_FORCE_SUBSTITUTE)
#extension GL_ARB_bindless_texture : require
#define BINDLESS_NATIVE 1
#endif

bool bindlessValid(uvec2 h) { return (h.x | h.y) != 0u; }

#ifdef BINDLESS_NATIVE

vec4 bindlessTexture2DArray(uvec2 h, vec3 c) { return texture(sampler2DArray(h), c); }
vec4 bindlessTexture2DArrayLod(uvec2 h, vec3 c, float lod) { return textureLod(sampler2DArray(h), c, lod); }
vec4 bindlessTexture2DArrayGrad(uvec2 h, vec3 c, vec2 dx, vec2 dy) { return textureGrad(sampler2DArray(h), c, dx, dy); }
vec4 bindlessTexelFetch2DArray(uvec2 h, ivec3 p, int lod) { return texelFetch(sampler2DArray(h), p, lod); }
int bindlessTextureQueryLevels2DArray(uvec2 h) { return textureQueryLevels(sampler2DArray(h)); }
#ifdef BINDLESS_FRAGMENT
vec4 bindlessTexture2DArrayBias(uvec2 h, vec3 c, float bias) { return texture(sampler2DArray(h), c, bias); }
vec2 bindlessTextureQueryLod2DArray(uvec2 h, vec2 uv) { return textureQueryLod(sampler2DArray(h), uv); }
#endif
ivec2 bindlessTextureSize2D(uvec2 h, int lod) { return textureSize(sampler2DArray(h), lod).xy; }
vec4 bindlessTexture2D(uvec2 h, vec2 uv) { return texture(sampler2D(h), uv); }
vec4 bindlessTexture2DLod(uvec2 h, vec2 uv, float lod) { return textureLod(sampler2D(h), uv, lod); }
vec4 bindlessTexture2DGrad(uvec2 h, vec2 uv, vec2 dx, vec2 dy) { return textureGrad(sampler2D(h), uv, dx, dy); }
vec4 bindlessTexelFetch2D(uvec2 h, ivec2 p, int lod) { return texelFetch(sampler2D(h), p, lod); }
vec4 bindlessTexture3D(uvec2 h, vec3 c) { return texture(sampler3D(h), c); }
vec4 bindlessTexture3DLod(uvec2 h, vec3 c, float lod) { return textureLod(sampler3D(h), c, lod); }
vec4 bindlessTextureCube(uvec2 h, vec3 d) { return texture(samplerCube(h), d); }
vec4 bindlessTextureCubeLod(uvec2 h, vec3 d, float lod) { return textureLod(samplerCube(h), d, lod); }
vec4 bindlessTextureCubeArray(uvec2 h, vec4 d) { return texture(samplerCubeArray(h), d); }
vec4 bindlessTextureCubeArrayLod(uvec2 h, vec4 d, float lod) { return textureLod(samplerCubeArray(h), d, lod); }
vec4 bindlessTexture1DArray(uvec2 h, vec2 c) { return texture(sampler1DArray(h), c); }
vec4 bindlessTexture1DArrayLod(uvec2 h, vec2 c, float lod) { return textureLod(sampler1DArray(h), c, lod); }
vec4 bindlessTexelFetch1DArray(uvec2 h, ivec2 p, int lod) { return texelFetch(sampler1DArray(h), p, lod); }
vec4 bindlessTexture1D(uvec2 h, float u) { return texture(sampler1D(h), u); }
vec4 bindlessTexture1DLod(uvec2 h, float u, float lod) { return textureLod(sampler1D(h), u, lod); }
uvec4 bindlessTexelFetchU2D(uvec2 h, ivec2 p, int lod) { return texelFetch(usampler2D(h), p, lod); }
uvec4 bindlessTexelFetchU2DArray(uvec2 h, ivec3 p, int lod) { return texelFetch(usampler2DArray(h), p, lod); }

#else // substitute

// Kinds and units as the program's substitute layer assigns them (app/BindlessSubstitute.h).
#define BINDLESS_KIND_2D_ARRAY 1u
#define BINDLESS_KIND_2D 2u
#define BINDLESS_KIND_3D 3u
#define BINDLESS_KIND_CUBE 4u
#define BINDLESS_KIND_CUBE_ARRAY 5u
#define BINDLESS_KIND_1D_ARRAY 6u
#define BINDLESS_KIND_U2D_ARRAY 7u
#define BINDLESS_KIND_U2D 8u

layout(binding = 174) uniform sampler2D bindlessSlots2D[4];
layout(binding = 178) uniform sampler3D bindlessSlots3D[4];
layout(binding = 182) uniform samplerCube bindlessSlotsCube[2];
layout(binding = 184) uniform samplerCubeArray bindlessSlotsCubeArray[1];
layout(binding = 185) uniform sampler1DArray bindlessSlots1DArray[4];
layout(binding = 189) uniform usampler2DArray bindlessSlotsU2DArray[2];
layout(binding = 191) uniform usampler2D bindlessSlotsU2D[1];

uint bindlessKind(uvec2 h) { return (h.x >> 21u) & 15u; }
int bindlessSlot(uvec2 h) { return int((h.x >> 16u) & 31u); }
int bindlessLayerBase(uvec2 h) { return int(h.x & 0xFFFFu); }

vec4 bindlessSwizzle(uvec2 h, vec4 c)
{
    uint s = (h.x >> 25u) & 3u;
    if (s == 1u)
        return vec4(c.rrr, 1.0);
    if (s == 2u)
        return vec4(c.ggg, c.a);
    if (s == 3u)
        return vec4(c.rrr, c.g);
    return c;
}

// Moves a direction to (s, t, face) of a cube map as the GL cube map rules pick it.
vec3 bindlessCubeFace(vec3 d)
{
    vec3 a = abs(d);
    float ma, sc, tc, face;
    if (a.x >= a.y && a.x >= a.z) {
        ma = a.x; face = d.x >= 0.0 ? 0.0 : 1.0; sc = d.x >= 0.0 ? -d.z : d.z; tc = -d.y;
    } else if (a.y >= a.z) {
        ma = a.y; face = d.y >= 0.0 ? 2.0 : 3.0; sc = d.x; tc = d.y >= 0.0 ? d.z : -d.z;
    } else {
        ma = a.z; face = d.z >= 0.0 ? 4.0 : 5.0; sc = d.z >= 0.0 ? d.x : -d.x; tc = -d.y;
    }
    return vec3(0.5 * (sc / ma + 1.0), 0.5 * (tc / ma + 1.0), face);
}

#define BINDLESS_SELECT(count, slot, statement) \
    for (int k_ = 0; k_ < (count); ++k_) { if (k_ == (slot)) { statement; } }

// A program that samples no texture of the 2D-array kind (pools of 2D, 2D-array and cube textures, and 2D arrays
// used directly) may define BINDLESS_NO_2D_ARRAY: it then spends none of its samplers on the 14 slots of that kind,
// and handles of that kind sample as 0.
#ifdef BINDLESS_NO_2D_ARRAY
#define BINDLESS_SELECT_2DA(slot, statement)
#else
// The units of the kind a program declares (the substitute's 14 unless a measurement asks for fewer).
#ifndef BINDLESS_2D_ARRAY_SLOTS
#define BINDLESS_2D_ARRAY_SLOTS 14
#endif
layout(binding = 160) uniform sampler2DArray bindlessSlots2DArray[BINDLESS_2D_ARRAY_SLOTS];
#define BINDLESS_SELECT_2DA(slot, statement) BINDLESS_SELECT(BINDLESS_2D_ARRAY_SLOTS, slot, statement)
#endif

vec4 bindlessTexture2DArray(uvec2 h, vec3 c)
{
    int slot = bindlessSlot(h);
    vec3 p = vec3(c.xy, c.z + float(bindlessLayerBase(h)));
    vec4 r = vec4(0.0);
    BINDLESS_SELECT_2DA(slot, r = texture(bindlessSlots2DArray[k_], p))
    return bindlessSwizzle(h, r);
}

vec4 bindlessTexture2DArrayLod(uvec2 h, vec3 c, float lod)
{
    int slot = bindlessSlot(h);
    vec3 p = vec3(c.xy, c.z + float(bindlessLayerBase(h)));
    vec4 r = vec4(0.0);
    BINDLESS_SELECT_2DA(slot, r = textureLod(bindlessSlots2DArray[k_], p, lod))
    return bindlessSwizzle(h, r);
}

vec4 bindlessTexture2DArrayGrad(uvec2 h, vec3 c, vec2 dx, vec2 dy)
{
    int slot = bindlessSlot(h);
    vec3 p = vec3(c.xy, c.z + float(bindlessLayerBase(h)));
    vec4 r = vec4(0.0);
    BINDLESS_SELECT_2DA(slot, r = textureGrad(bindlessSlots2DArray[k_], p, dx, dy))
    return bindlessSwizzle(h, r);
}

vec4 bindlessTexelFetch2DArray(uvec2 h, ivec3 p, int lod)
{
    int slot = bindlessSlot(h);
    ivec3 q = ivec3(p.xy, p.z + bindlessLayerBase(h));
    vec4 r = vec4(0.0);
    BINDLESS_SELECT_2DA(slot, r = texelFetch(bindlessSlots2DArray[k_], q, lod))
    return bindlessSwizzle(h, r);
}

int bindlessTextureQueryLevels2DArray(uvec2 h)
{
    int slot = bindlessSlot(h);
    int r = 0;
    BINDLESS_SELECT_2DA(slot, r = textureQueryLevels(bindlessSlots2DArray[k_]))
    return r;
}

#ifdef BINDLESS_FRAGMENT
vec4 bindlessTexture2DArrayBias(uvec2 h, vec3 c, float bias)
{
    int slot = bindlessSlot(h);
    vec3 p = vec3(c.xy, c.z + float(bindlessLayerBase(h)));
    vec4 r = vec4(0.0);
    BINDLESS_SELECT_2DA(slot, r = texture(bindlessSlots2DArray[k_], p, bias))
    return bindlessSwizzle(h, r);
}

vec2 bindlessTextureQueryLod2DArray(uvec2 h, vec2 uv)
{
    int slot = bindlessSlot(h);
    vec2 r = vec2(0.0);
    BINDLESS_SELECT_2DA(slot, r = textureQueryLod(bindlessSlots2DArray[k_], uv))
    return r;
}
#endif

ivec2 bindlessTextureSize2D(uvec2 h, int lod)
{
    int slot = bindlessSlot(h);
    ivec2 r = ivec2(0);
    if (bindlessKind(h) == BINDLESS_KIND_2D) {
        BINDLESS_SELECT(4, slot, r = textureSize(bindlessSlots2D[k_], lod))
    } else {
        BINDLESS_SELECT_2DA(slot, r = textureSize(bindlessSlots2DArray[k_], lod).xy)
    }
    return r;
}

vec4 bindlessTexture2D(uvec2 h, vec2 uv)
{
    int slot = bindlessSlot(h);
    vec4 r = vec4(0.0);
    if (bindlessKind(h) == BINDLESS_KIND_2D) {
        BINDLESS_SELECT(4, slot, r = texture(bindlessSlots2D[k_], uv))
    } else {
        vec3 p = vec3(uv, float(bindlessLayerBase(h)));
        BINDLESS_SELECT_2DA(slot, r = texture(bindlessSlots2DArray[k_], p))
    }
    return bindlessSwizzle(h, r);
}

vec4 bindlessTexture2DLod(uvec2 h, vec2 uv, float lod)
{
    int slot = bindlessSlot(h);
    vec4 r = vec4(0.0);
    if (bindlessKind(h) == BINDLESS_KIND_2D) {
        BINDLESS_SELECT(4, slot, r = textureLod(bindlessSlots2D[k_], uv, lod))
    } else {
        vec3 p = vec3(uv, float(bindlessLayerBase(h)));
        BINDLESS_SELECT_2DA(slot, r = textureLod(bindlessSlots2DArray[k_], p, lod))
    }
    return bindlessSwizzle(h, r);
}

vec4 bindlessTexture2DGrad(uvec2 h, vec2 uv, vec2 dx, vec2 dy)
{
    int slot = bindlessSlot(h);
    vec4 r = vec4(0.0);
    if (bindlessKind(h) == BINDLESS_KIND_2D) {
        BINDLESS_SELECT(4, slot, r = textureGrad(bindlessSlots2D[k_], uv, dx, dy))
    } else {
        vec3 p = vec3(uv, float(bindlessLayerBase(h)));
        BINDLESS_SELECT_2DA(slot, r = textureGrad(bindlessSlots2DArray[k_], p, dx, dy))
    }
    return bindlessSwizzle(h, r);
}

vec4 bindlessTexelFetch2D(uvec2 h, ivec2 p, int lod)
{
    int slot = bindlessSlot(h);
    vec4 r = vec4(0.0);
    if (bindlessKind(h) == BINDLESS_KIND_2D) {
        BINDLESS_SELECT(4, slot, r = texelFetch(bindlessSlots2D[k_], p, lod))
    } else {
        ivec3 q = ivec3(p, bindlessLayerBase(h));
        BINDLESS_SELECT_2DA(slot, r = texelFetch(bindlessSlots2DArray[k_], q, lod))
    }
    return bindlessSwizzle(h, r);
}

vec4 bindlessTexture3D(uvec2 h, vec3 c)
{
    int slot = bindlessSlot(h);
    vec4 r = vec4(0.0);
    BINDLESS_SELECT(4, slot, r = texture(bindlessSlots3D[k_], c))
    return r;
}

vec4 bindlessTexture3DLod(uvec2 h, vec3 c, float lod)
{
    int slot = bindlessSlot(h);
    vec4 r = vec4(0.0);
    BINDLESS_SELECT(4, slot, r = textureLod(bindlessSlots3D[k_], c, lod))
    return r;
}

vec4 bindlessTextureCube(uvec2 h, vec3 d)
{
    int slot = bindlessSlot(h);
    vec4 r = vec4(0.0);
    if (bindlessKind(h) == BINDLESS_KIND_CUBE) {
        BINDLESS_SELECT(2, slot, r = texture(bindlessSlotsCube[k_], d))
    } else {
        vec3 f = bindlessCubeFace(d);
        vec3 p = vec3(f.xy, f.z + float(bindlessLayerBase(h)));
        BINDLESS_SELECT_2DA(slot, r = texture(bindlessSlots2DArray[k_], p))
    }
    return bindlessSwizzle(h, r);
}

vec4 bindlessTextureCubeLod(uvec2 h, vec3 d, float lod)
{
    int slot = bindlessSlot(h);
    vec4 r = vec4(0.0);
    if (bindlessKind(h) == BINDLESS_KIND_CUBE) {
        BINDLESS_SELECT(2, slot, r = textureLod(bindlessSlotsCube[k_], d, lod))
    } else {
        vec3 f = bindlessCubeFace(d);
        vec3 p = vec3(f.xy, f.z + float(bindlessLayerBase(h)));
        BINDLESS_SELECT_2DA(slot, r = textureLod(bindlessSlots2DArray[k_], p, lod))
    }
    return bindlessSwizzle(h, r);
}

vec4 bindlessTextureCubeArray(uvec2 h, vec4 d)
{
    vec4 r = vec4(0.0);
    if (bindlessSlot(h) == 0)
        r = texture(bindlessSlotsCubeArray[0], d);
    return r;
}

vec4 bindlessTextureCubeArrayLod(uvec2 h, vec4 d, float lod)
{
    vec4 r = vec4(0.0);
    if (bindlessSlot(h) == 0)
        r = textureLod(bindlessSlotsCubeArray[0], d, lod);
    return r;
}

vec4 bindlessTexture1DArray(uvec2 h, vec2 c)
{
    int slot = bindlessSlot(h);
    vec2 p = vec2(c.x, c.y + float(bindlessLayerBase(h)));
    vec4 r = vec4(0.0);
    BINDLESS_SELECT(4, slot, r = texture(bindlessSlots1DArray[k_], p))
    return bindlessSwizzle(h, r);
}

vec4 bindlessTexture1DArrayLod(uvec2 h, vec2 c, float lod)
{
    int slot = bindlessSlot(h);
    vec2 p = vec2(c.x, c.y + float(bindlessLayerBase(h)));
    vec4 r = vec4(0.0);
    BINDLESS_SELECT(4, slot, r = textureLod(bindlessSlots1DArray[k_], p, lod))
    return bindlessSwizzle(h, r);
}

vec4 bindlessTexelFetch1DArray(uvec2 h, ivec2 p, int lod)
{
    int slot = bindlessSlot(h);
    ivec2 q = ivec2(p.x, p.y + bindlessLayerBase(h));
    vec4 r = vec4(0.0);
    BINDLESS_SELECT(4, slot, r = texelFetch(bindlessSlots1DArray[k_], q, lod))
    return bindlessSwizzle(h, r);
}

vec4 bindlessTexture1D(uvec2 h, float u) { return bindlessTexture1DArray(h, vec2(u, 0.0)); }
vec4 bindlessTexture1DLod(uvec2 h, float u, float lod) { return bindlessTexture1DArrayLod(h, vec2(u, 0.0), lod); }

uvec4 bindlessTexelFetchU2DArray(uvec2 h, ivec3 p, int lod)
{
    int slot = bindlessSlot(h);
    ivec3 q = ivec3(p.xy, p.z + bindlessLayerBase(h));
    uvec4 r = uvec4(0u);
    BINDLESS_SELECT(2, slot, r = texelFetch(bindlessSlotsU2DArray[k_], q, lod))
    return r;
}

uvec4 bindlessTexelFetchU2D(uvec2 h, ivec2 p, int lod)
{
    uvec4 r = uvec4(0u);
    if (bindlessKind(h) == BINDLESS_KIND_U2D) {
        if (bindlessSlot(h) == 0)
            r = texelFetch(bindlessSlotsU2D[0], p, lod);
    } else {
        r = bindlessTexelFetchU2DArray(h, ivec3(p, 0), lod);
    }
    return r;
}

#endif
