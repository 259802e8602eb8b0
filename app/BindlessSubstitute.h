#pragma once

#include <QtGlobal>
#include <QtGui/qopengl.h>

// Substitute for GL_ARB_bindless_texture, GL_ARB_sparse_buffer and GL_ARB_sparse_texture on contexts without them
// (the design is written down in docs/bindless-substitute.md).
//
// Handles stay 64-bit and non-zero; the low word says where the texture lives:
//   bits 0-15  first layer inside its slot texture
//   bits 16-20 slot inside its kind
//   bits 21-24 kind (BindlessKind)
//   bits 25-26 swizzle applied in the shader (BindlessSwizzle)
// the high word is a serial number, so that every handle is distinct. Slot s of kind k is bound to texture unit
// kFirstUnit + the kind's first unit + s on every context that draws with handles; units below kFirstUnit stay
// free for the fixed units the passes use. The GLSL side is ":/gl/bindless.glsl".

namespace bindless
{
enum Kind : quint32
{
    KindNone = 0,
    Kind2DArray = 1,   // sampler2DArray: pools of 2D/2D-array/cube textures, and 2D arrays used directly
    Kind2D = 2,        // sampler2D: 2D textures used directly
    Kind3D = 3,        // sampler3D
    KindCube = 4,      // samplerCube: cube maps used directly
    KindCubeArray = 5, // samplerCubeArray
    Kind1DArray = 6,   // sampler1DArray: pools of 1D/1D-array textures, and 1D arrays used directly
    KindU2DArray = 7,  // usampler2DArray: pools of unsigned-integer 2D textures, and such arrays used directly
    KindU2D = 8,       // usampler2D: unsigned-integer 2D textures used directly
    KindCount = 9
};

enum Swizzle : quint32
{
    SwizzleNone = 0,
    SwizzleGreyOpaque = 1, // rgb = r, a = 1
    SwizzleGreenGrey = 2,  // rb = g
    SwizzleGreyAlpha = 3   // rgb = r, a = g
};

// Unit budget: the substitute uses the 32 units from kFirstUnit (160) up to 191, the top of the combined units
// of a 4.5 context; a program that samples a kind through handles spends that kind's slot count of its 32
// per-stage samplers.
constexpr int kFirstUnit = 160;
struct KindBudget
{
    int firstUnit; // relative to kFirstUnit
    int slotCount;
};
constexpr KindBudget kBudget[KindCount] = {
    {0, 0},  // none
    {0, 14}, // 2D array   units 160-173
    {14, 4}, // 2D         units 174-177
    {18, 4}, // 3D         units 178-181
    {22, 2}, // cube       units 182-183
    {24, 1}, // cube array unit  184
    {25, 4}, // 1D array   units 185-188
    {29, 2}, // u 2D array units 189-190
    {31, 1}, // u 2D       unit  191
};
constexpr int kUnitCount = 32;

constexpr quint64 makeHandle(Kind kind, int slot, int layer, Swizzle swizzle, quint32 serial)
{
    return (static_cast<quint64>(serial | 0x80000000u) << 32) | (static_cast<quint64>(swizzle & 3u) << 25)
           | (static_cast<quint64>(kind & 15u) << 21) | (static_cast<quint64>(slot & 31) << 16)
           | static_cast<quint64>(layer & 0xFFFF);
}
constexpr Kind handleKind(quint64 h)
{
    return static_cast<Kind>((h >> 21) & 15u);
}
constexpr int handleSlot(quint64 h)
{
    return static_cast<int>((h >> 16) & 31u);
}
constexpr int handleLayer(quint64 h)
{
    return static_cast<int>(h & 0xFFFFu);
}
constexpr Swizzle handleSwizzle(quint64 h)
{
    return static_cast<Swizzle>((h >> 25) & 3u);
}

// Pool sizing: a pool is allocated for at least the layers asked for and at most kMaxPoolLayers, aiming at
// poolByteBudget() bytes (default 64 MiB; change it before the first pool is made).
constexpr int kMaxPoolLayers = 2048;
void setPoolByteBudget(qint64 bytes);
qint64 poolByteBudget();

// True when the current context uses the substitute for bindless textures (set by loadARBBindlessTexture).
bool substituteActive();
// Whether the current context offers the real extensions.
bool nativeBindlessTexture();
bool nativeSparseBuffer();
bool nativeSparseTexture();

// Sampler parameters of a pooled texture; textures share a pool only when these, the format, the size and the
// level count agree.
struct PoolSampling
{
    GLenum wrapS = GL_CLAMP_TO_EDGE;
    GLenum wrapT = GL_CLAMP_TO_EDGE;
    GLenum minFilter = GL_LINEAR_MIPMAP_LINEAR;
    GLenum magFilter = GL_LINEAR;
    float anisotropy = 1.0f;
    bool border = false; // border colour (0, 0, 0, 0)
};

// Creates a texture that lives inside a pool and returns its view name and handle: target GL_TEXTURE_2D,
// GL_TEXTURE_2D_ARRAY, GL_TEXTURE_CUBE_MAP (6 layers), GL_TEXTURE_1D or GL_TEXTURE_1D_ARRAY. The view can be
// uploaded to, rendered into, mip-mapped and bound like any texture; sampling through the handle sees its
// content. Returns {0, 0} (logged) when no slot is left. Only on the substitute.
struct PooledTexture
{
    GLuint view = 0;
    quint64 handle = 0;
};
PooledTexture createPooledTexture(GLenum target, int levels, GLenum internalFormat, int width, int height, int layers,
                                  const PoolSampling& sampling, Swizzle swizzle = SwizzleNone);
// Returns a pooled texture's layers to its pool and deletes its view.
void releasePooledTexture(GLuint view);

// Shared shapes. Textures sampled only through normalised coordinates (material maps) come in any size and in 16
// formats, far more shapes than the 14 slots of the 2D-array kind could hold as pools of their own. On the
// substitute such a texture is stored resampled into a shared shape instead: RGBA8 (or SRGB8_ALPHA8 for the sRGB
// formats), square, of the smallest of the sizes 64, 256, 1024, 4096 (up to sharedShapeLimit()) that holds its
// larger side, with a full mip chain made from the source's levels by trilinear resampling. The source's swizzle is
// applied while resampling. Sampling at a normalised coordinate then gives what the source gives there (up to the
// resolution of the shape); textureSize and texelFetch see the shape, not the source.
constexpr int kSharedShapeSizes[] = {64, 256, 1024, 4096};
// The largest shared size (default 1024): larger textures are stored at this size.
void setSharedShapeLimit(int size);
int sharedShapeLimit();
int sharedShapeSize(int width, int height);
// Creates the shared-shape texture of a source 2D-array texture (width x height x layers, complete, sampled with
// the caller's sampling) and fills it from the source, which stays the caller's. srgb: the source's format decodes
// sRGB. Returns {0, 0} (logged) when no pool can be had. Only on the substitute.
PooledTexture createSharedShapeTexture(GLuint source, int width, int height, int layers, bool srgb,
                                       const PoolSampling& sampling);

// Binds every slot texture to its unit on the current context (cheap when nothing changed since the last call
// on this context). Residency calls do it; call it before any draw that samples handles.
void bindSlots();

// Fills the bindless, sparse-buffer or sparse-texture entries of the current extension table with the substitute.
// Returns false when the context cannot carry the substitute (no texture views or too few combined units).
bool installBindlessSubstitute();
bool installSparseBufferSubstitute();
bool installSparseTextureSubstitute();

// Drops every pool and handle of the current context's share group (used by tests and at view destruction).
void resetSubstitute();
} // namespace bindless
