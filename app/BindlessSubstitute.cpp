/*
 * Emulates texture handles with ordinary texture units: a handle encodes a kind, slot and layer,
 * and each slot is one unit holding either a pool array or a directly used texture. The install
 * functions put the sub* functions into the extension table, while createPooledTexture hands out
 * views onto free pool layers and opens a new pool when none fits. State is kept per share group
 * in gStates under gMutex. A change of a slot's texture raises the group's generation, and
 * bindSlotsLocked compares it with the number stored on the current context to decide whether to
 * rebind. A context therefore needs bindSlots or a residency call before it draws.
 */
#include "app/BindlessSubstitute.h"

#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "app/SGLExtensionTable.h"

#include <QDebug>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QSet>
#include <QVector>

#include <algorithm>

namespace bindless
{
namespace
{
// Second dimension of slotTable; no kBudget slotCount may exceed it, because the loops over slots
// index the table up to slotCount.
constexpr int kMaxSlots = 16;
// Dynamic property on each QOpenGLContext with the generation it last bound. It sits on the
// context, not in GroupState, because unit bindings belong to one context while textures are
// shared.
constexpr char kBoundGenerationProperty[] = "_viewer_bindless_bound_generation";

// What two textures must have in common to share a pool. Sampling is part of it because the unit
// holds the pool texture itself, so the pool's own wrap and filter state applies to reads through
// a handle, not the view's.
struct PoolKey
{
    Kind kind = KindNone;
    GLenum internalFormat = 0;
    int width = 0;
    int height = 0;
    int levels = 0;
    PoolSampling sampling;

    bool operator==(const PoolKey& o) const
    {
        return kind == o.kind && internalFormat == o.internalFormat && width == o.width && height == o.height
               && levels == o.levels && sampling.wrapS == o.sampling.wrapS && sampling.wrapT == o.sampling.wrapT
               && sampling.minFilter == o.sampling.minFilter && sampling.magFilter == o.sampling.magFilter
               && sampling.anisotropy == o.sampling.anisotropy && sampling.border == o.sampling.border;
    }
};

// One texture unit of the budget: a pool (layers handed out to views) or a texture used directly.
struct Slot
{
    // 0 marks the slot as free; freeSlotIndex relies on it.
    GLuint texture = 0;
    bool pool = false;
    PoolKey key;
    // One entry per layer of the pool's capacity, 1 while a view covers the layer.
    QVector<quint8> usedLayers; // pools only
};

struct ViewInfo
{
    Kind kind = KindNone;
    int slot = 0;
    int firstLayer = 0;
    int layerCount = 0;
    // Kept so that sweepDeleted and releasePooledTexture can end the residency of a view.
    quint64 handle = 0;
};

// Everything the substitute knows about one share group (textures are shared across it).
struct GroupState
{
    Slot slotTable[KindCount][kMaxSlots];
    QHash<GLuint, quint64> handleOfTexture; // views and textures used directly
    QHash<GLuint, ViewInfo> views;
    QSet<quint64> residentTextures;
    // Image handles only pass through the residency bookkeeping; they own no slot.
    QSet<quint64> imageHandles;
    QSet<quint64> residentImages;
    quint32 serial = 0;
    // Raised whenever a slot gets or loses its texture. Handing out layers of an existing pool
    // leaves it alone, since the unit still holds the same texture.
    quint64 generation = 1;
    GLuint resampleProgram = 0; // fills shared shapes
};

// Guards gStates, the states in it and the two settings below. It is not recursive: public
// functions that take it must not be called while it is held.
QMutex gMutex;
QHash<QOpenGLContextGroup*, GroupState*> gStates;
qint64 gPoolByteBudget = 64ll * 1024 * 1024;
int gSharedShapeLimit = 1024;

// Caller holds gMutex.
GroupState* stateOfCurrentGroup()
{
    // Creates the state on the first call for a share group; null only without a current context.
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (!context)
        return nullptr;
    QOpenGLContextGroup* group = context->shareGroup();
    auto it = gStates.find(group);
    if (it != gStates.end())
        return it.value();
    GroupState* state = new GroupState;
    gStates.insert(group, state);
    // Runs when the share group goes away and frees just the bookkeeping, as the GL objects end
    // with the group. If resetSubstitute has already removed the entry, take gives null and the
    // delete does nothing.
    QObject::connect(group, &QObject::destroyed, [group]() {
        QMutexLocker lock(&gMutex);
        delete gStates.take(group);
    });
    return state;
}

QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

quint64 nextHandle(GroupState* state, Kind kind, int slot, int layer, Swizzle swizzle)
{
    // The serial makes a reused slot and layer yield a different handle from the earlier one. Only
    // its low 31 bits go in, so a serial of 0x80000001 is encoded as 1.
    ++state->serial;
    return makeHandle(kind, slot, layer, swizzle, state->serial & 0x7FFFFFFFu);
}

bool isUnsignedFormat(GLenum f)
{
    // Unsigned integer textures need their own sampler types in GLSL, hence the separate KindU
    // kinds.
    switch (f) {
    case GL_R8UI:
    case GL_R16UI:
    case GL_R32UI:
    case GL_RG8UI:
    case GL_RG16UI:
    case GL_RG32UI:
    case GL_RGB8UI:
    case GL_RGB16UI:
    case GL_RGB32UI:
    case GL_RGBA8UI:
    case GL_RGBA16UI:
    case GL_RGBA32UI:
    case GL_RGB10_A2UI:
        return true;
    default:
        return false;
    }
}

bool isSignedIntegerFormat(GLenum f)
{
    // Used by subGetTextureHandle to refuse a handle, because no kind stands for signed integer
    // samplers.
    switch (f) {
    case GL_R8I:
    case GL_R16I:
    case GL_R32I:
    case GL_RG8I:
    case GL_RG16I:
    case GL_RG32I:
    case GL_RGB8I:
    case GL_RGB16I:
    case GL_RGB32I:
    case GL_RGBA8I:
    case GL_RGBA16I:
    case GL_RGBA32I:
        return true;
    default:
        return false;
    }
}

// Approximate bytes per texel, used only to size pools.
double bytesPerTexel(GLenum f)
{
    // Block-compressed formats count block bytes over 16 texels: a DXT1 block of 8 bytes gives
    // 0.5, a DXT5 block of 16 bytes gives 1. The three-channel float formats are counted as if
    // they had four channels, and unlisted formats, GL_RGBA8 among them, as 4 bytes.
    switch (f) {
    case GL_R8:
    case GL_R8UI:
    case GL_R8I:
    case 0x8FBD:
        return 1;
    case GL_RG8:
    case GL_R16F:
    case GL_R16:
    case GL_R16UI:
    case 0x8FBE:
        return 2;
    case GL_RGBA16F:
    case GL_RG32F:
    case GL_RGB16F:
    case GL_RG32UI:
    case GL_RGBA16:
    case GL_RGBA16UI:
        return 8;
    case GL_RGBA32F:
    case GL_RGB32F:
    case GL_RGBA32UI:
        return 16;
    case GL_COMPRESSED_RGB_S3TC_DXT1_EXT:
    case GL_COMPRESSED_SRGB_S3TC_DXT1_EXT:
    case GL_COMPRESSED_RED_RGTC1:
        return 0.5;
    case GL_COMPRESSED_RGBA_S3TC_DXT5_EXT:
    case GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT:
    case GL_COMPRESSED_RG_RGTC2:
    case GL_COMPRESSED_RGBA_BPTC_UNORM:
    case GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM:
        return 1;
    default:
        return 4;
    }
}

GLenum arrayTargetOf(Kind kind)
{
    return kind == Kind1DArray ? GL_TEXTURE_1D_ARRAY : GL_TEXTURE_2D_ARRAY;
}

int unitOf(Kind kind, int slot)
{
    // The absolute texture unit of a slot: kBudget holds unit numbers relative to kFirstUnit.
    return kFirstUnit + kBudget[kind].firstUnit + slot;
}

void applySampling(GLuint texture, const PoolSampling& s, bool twoDimensional)
{
    auto* f = gl();
    f->glTextureParameteri(texture, GL_TEXTURE_WRAP_S, static_cast<GLint>(s.wrapS));
    // In a 1D array the second coordinate selects the layer, so wrapping in T has no meaning
    // there.
    if (twoDimensional)
        f->glTextureParameteri(texture, GL_TEXTURE_WRAP_T, static_cast<GLint>(s.wrapT));
    f->glTextureParameteri(texture, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(s.minFilter));
    f->glTextureParameteri(texture, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(s.magFilter));
    if (s.anisotropy > 1.0f && anisotropicFilteringUsable())
        f->glTextureParameterf(texture, GL_TEXTURE_MAX_ANISOTROPY, s.anisotropy);
    // The border is transparent black.
    if (s.border) {
        const GLfloat zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        f->glTextureParameterfv(texture, GL_TEXTURE_BORDER_COLOR, zero);
    }
}

void applySwizzle(GLuint texture, Swizzle swizzle)
{
    // Starts from the identity mapping and overwrites channels: SwizzleGreyAlpha turns a
    // two-channel texel (r, g) into (r, r, r, g). This affects reads through the texture or view
    // itself; a pool is shared by views with different swizzles and stays unswizzled, so the
    // swizzle also goes into the handle.
    GLint mask[4] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA};
    switch (swizzle) {
    case SwizzleGreyOpaque:
        mask[1] = mask[2] = GL_RED;
        mask[3] = GL_ONE;
        break;
    case SwizzleGreenGrey:
        mask[0] = mask[2] = GL_GREEN;
        break;
    case SwizzleGreyAlpha:
        mask[1] = mask[2] = GL_RED;
        mask[3] = GL_GREEN;
        break;
    case SwizzleNone:
        return;
    }
    gl()->glTextureParameteriv(texture, GL_TEXTURE_SWIZZLE_RGBA, mask);
}

// Finds a run of free layers in a pool slot; -1 when there is none.
int findFreeRun(const Slot& slot, int count)
{
    // Counts consecutive free layers and starts over at each used one. With layers 1 0 0 1 0 0 0
    // and a count of 3, the run reaches 3 at index 6 and the result is 6 - 3 + 1 = 4. The count
    // must be at least 1.
    int run = 0;
    for (int i = 0; i < slot.usedLayers.size(); ++i) {
        run = slot.usedLayers[i] ? 0 : run + 1;
        if (run == count)
            return i - count + 1;
    }
    return -1;
}

int freeSlotIndex(const GroupState* state, Kind kind)
{
    for (int s = 0; s < kBudget[kind].slotCount; ++s)
        if (state->slotTable[kind][s].texture == 0)
            return s;
    return -1;
}

// Caller holds gMutex. Gives back the layers of views and the units of textures of one kind that were deleted
// with glDeleteTextures instead of being released, and the units of empty pools; run when a kind has no room left.
void sweepDeleted(GroupState* state, Kind kind)
{
    auto* f = gl();
    if (!f)
        return;
    // Views come first: clearing their layers here is what lets the second loop recognise a pool
    // as empty.
    for (auto it = state->views.begin(); it != state->views.end();) {
        if (it->kind == kind && !f->glIsTexture(it.key())) {
            Slot& s = state->slotTable[kind][it->slot];
            std::fill(s.usedLayers.begin() + it->firstLayer, s.usedLayers.begin() + it->firstLayer + it->layerCount,
                      quint8(0));
            state->residentTextures.remove(it->handle);
            state->handleOfTexture.remove(it.key());
            // erase returns the next entry, so the iterator moves on only in the other branch.
            it = state->views.erase(it);
        } else {
            ++it;
        }
    }
    for (int i = 0; i < kBudget[kind].slotCount; ++i) {
        Slot& s = state->slotTable[kind][i];
        if (s.pool && std::find(s.usedLayers.cbegin(), s.usedLayers.cend(), quint8(1)) == s.usedLayers.cend()) {
            f->glDeleteTextures(1, &s.texture); // an empty pool gives its unit to another shape
            s = Slot();
            ++state->generation;
        } else if (s.texture && !s.pool && !f->glIsTexture(s.texture)) {
            // The name must leave handleOfTexture too; otherwise a new texture that GL gives the
            // same name would receive the old handle, whose slot is now free.
            const quint64 handle = state->handleOfTexture.take(s.texture);
            state->residentTextures.remove(handle);
            s = Slot();
            ++state->generation;
        }
    }
}

// Caller holds gMutex. Binds every slot of the group on the current context when it changed since the last time.
void bindSlotsLocked(GroupState* state)
{
    QOpenGLContext* context = QOpenGLContext::currentContext();
    auto* f = gl();
    if (!context || !f || !state)
        return;
    // A context that has never bound anything has no valid property and always binds. One that
    // stored 4 while the group is at 5 rebinds the whole range and stores 5.
    const QVariant bound = context->property(kBoundGenerationProperty);
    if (bound.isValid() && bound.toULongLong() == state->generation)
        return;
    // Free slots stay 0 in this list, so glBindTextures also clears units whose texture is gone.
    // The KindNone row is skipped because it has no units.
    GLuint names[kUnitCount] = {};
    for (int k = 1; k < static_cast<int>(KindCount); ++k)
        for (int s = 0; s < kBudget[k].slotCount; ++s)
            names[kBudget[k].firstUnit + s] = state->slotTable[k][s].texture;
    f->glBindTextures(kFirstUnit, kUnitCount, names);
    context->setProperty(kBoundGenerationProperty, QVariant::fromValue<qulonglong>(state->generation));
}

Kind directKindOf(GLenum target, bool isUnsigned)
{
    // Unsigned formats are served only as 2D textures and 2D arrays. Targets not listed, such as
    // GL_TEXTURE_1D or multisample textures, get KindNone and with it no handle.
    switch (target) {
    case GL_TEXTURE_2D_ARRAY:
        return isUnsigned ? KindU2DArray : Kind2DArray;
    case GL_TEXTURE_2D:
        return isUnsigned ? KindU2D : Kind2D;
    case GL_TEXTURE_3D:
        return isUnsigned ? KindNone : Kind3D;
    case GL_TEXTURE_CUBE_MAP:
        return isUnsigned ? KindNone : KindCube;
    case GL_TEXTURE_CUBE_MAP_ARRAY:
        return isUnsigned ? KindNone : KindCubeArray;
    case GL_TEXTURE_1D_ARRAY:
        return isUnsigned ? KindNone : Kind1DArray;
    default:
        return KindNone;
    }
}

// The target a texture was created with: the drivers this layer serves do not all answer GL_TEXTURE_TARGET,
// so the texture is bound on a spare unit below the substitute's range with each candidate target until one is
// accepted. Returns 0 when none is. The refused binds are expected errors: debug output is off meanwhile, so a
// debug context does not report them as faults.
GLenum probeTarget(GLuint texture)
{
    // The texture must already have a target, which the glIsTexture check in subGetTextureHandle
    // ensures. A name that was generated but never bound would accept the first candidate and
    // become a 2D texture.
    auto* f = gl();
    const bool debugOutput = f->glIsEnabled(GL_DEBUG_OUTPUT);
    if (debugOutput)
        f->glDisable(GL_DEBUG_OUTPUT);
    static const GLenum candidates[] = {GL_TEXTURE_2D,
                                        GL_TEXTURE_2D_ARRAY,
                                        GL_TEXTURE_CUBE_MAP,
                                        GL_TEXTURE_3D,
                                        GL_TEXTURE_1D_ARRAY,
                                        GL_TEXTURE_CUBE_MAP_ARRAY,
                                        GL_TEXTURE_1D,
                                        GL_TEXTURE_RECTANGLE,
                                        GL_TEXTURE_2D_MULTISAMPLE,
                                        GL_TEXTURE_2D_MULTISAMPLE_ARRAY,
                                        GL_TEXTURE_BUFFER};
    GLint active = GL_TEXTURE0;
    f->glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    // Errors left from earlier calls are cleared first, or the first candidate would look refused
    // whatever its target.
    while (f->glGetError() != GL_NO_ERROR) {
    }
    // This unit serves as scratch: each target tried on it is left with no texture bound. Only the
    // active unit number is put back at the end.
    f->glActiveTexture(GL_TEXTURE0 + kFirstUnit - 1);
    GLenum found = 0;
    for (GLenum target : candidates) {
        f->glBindTexture(target, texture);
        const bool accepted = f->glGetError() == GL_NO_ERROR;
        f->glBindTexture(target, 0);
        if (accepted) {
            found = target;
            break;
        }
    }
    f->glActiveTexture(static_cast<GLenum>(active));
    if (debugOutput)
        f->glEnable(GL_DEBUG_OUTPUT);
    return found;
}

// ---- substitute entry points ----

GLuint64 APIENTRY subGetTextureHandle(GLuint texture)
{
    QMutexLocker lock(&gMutex);
    GroupState* state = stateOfCurrentGroup();
    auto* f = gl();
    if (!state || !f || texture == 0)
        return 0;
    // A texture keeps one handle for as long as it is registered. Views from createPooledTexture
    // are registered as well, so asking again for their handle does not take up a unit.
    const auto known = state->handleOfTexture.constFind(texture);
    if (known != state->handleOfTexture.constEnd())
        return known.value();
    if (!f->glIsTexture(texture))
        return 0;
    const GLenum target = probeTarget(texture);
    GLint format = 0;
    f->glGetTextureLevelParameteriv(texture, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    const GLenum internalFormat = static_cast<GLenum>(format);
    const Kind kind =
        isSignedIntegerFormat(internalFormat) ? KindNone : directKindOf(target, isUnsignedFormat(internalFormat));
    if (kind == KindNone) {
        qWarning() << "bindless substitute: textures of target" << Qt::hex << target << "format" << format
                   << "cannot be sampled through a handle; create them with bindless::createPooledTexture";
        return 0;
    }
    int slot = freeSlotIndex(state, kind);
    // The sweep asks GL about each known texture of the kind, so it waits until no unit is free. A
    // second failure means that live textures fill the whole budget.
    if (slot < 0) {
        sweepDeleted(state, kind);
        slot = freeSlotIndex(state, kind);
    }
    if (slot < 0) {
        qWarning() << "bindless substitute: all" << kBudget[kind].slotCount << "units of kind" << kind
                   << "are taken; texture" << texture << "gets no handle";
        return 0;
    }
    Slot& s = state->slotTable[kind][slot];
    s.texture = texture;
    s.pool = false;
    const quint64 handle = nextHandle(state, kind, slot, 0, SwizzleNone);
    state->handleOfTexture.insert(texture, handle);
    // Nothing is bound here; the raised generation makes the next residency call or bindSlots do
    // it, in whichever context of the group that happens.
    ++state->generation;
    return handle;
}

void APIENTRY subMakeTextureHandleResident(GLuint64 handle)
{
    QMutexLocker lock(&gMutex);
    GroupState* state = stateOfCurrentGroup();
    if (!state || handle == 0)
        return;
    // Residency is recorded for the whole share group, whereas the binding that follows reaches
    // only the current context.
    state->residentTextures.insert(handle);
    bindSlotsLocked(state);
}

void APIENTRY subMakeTextureHandleNonResident(GLuint64 handle)
{
    QMutexLocker lock(&gMutex);
    // Drops only the residency entry. The texture keeps its slot and stays bound until it is
    // released or swept.
    if (GroupState* state = stateOfCurrentGroup())
        state->residentTextures.remove(handle);
}

GLboolean APIENTRY subIsTextureHandleResident(GLuint64 handle)
{
    QMutexLocker lock(&gMutex);
    GroupState* state = stateOfCurrentGroup();
    if (!state)
        return GL_FALSE;
    // Residency is also the moment the current context gets the slot textures bound.
    bindSlotsLocked(state);
    // In a second context of the group the answer can be true at once, because the set is shared;
    // this is why the slots are bound before answering.
    return state->residentTextures.contains(handle) ? GL_TRUE : GL_FALSE;
}

GLuint64 APIENTRY subGetImageHandle(GLuint texture, GLint, GLboolean, GLint, GLenum)
{
    QMutexLocker lock(&gMutex);
    GroupState* state = stateOfCurrentGroup();
    if (!state || texture == 0)
        return 0;
    // Level, layer and format are ignored, and each call gives a new handle, even for the same
    // texture. KindNone keeps image handles apart from texture handles, so subUniformHandleui64
    // ignores them.
    const quint64 handle = nextHandle(state, KindNone, 0, 0, SwizzleNone);
    state->imageHandles.insert(handle);
    return handle;
}

void APIENTRY subMakeImageHandleResident(GLuint64 handle, GLenum)
{
    QMutexLocker lock(&gMutex);
    // Handles that subGetImageHandle did not give out in this group are ignored.
    if (GroupState* state = stateOfCurrentGroup())
        if (state->imageHandles.contains(handle))
            state->residentImages.insert(handle);
}

void APIENTRY subMakeImageHandleNonResident(GLuint64 handle)
{
    QMutexLocker lock(&gMutex);
    if (GroupState* state = stateOfCurrentGroup())
        state->residentImages.remove(handle);
}

// A sampler uniform set from a handle samples the handle's slot texture (a pooled texture's layer offset is
// carried only by handles read in the shader).
void APIENTRY subUniformHandleui64(GLint location, GLuint64 handle)
{
    // Needs no lock, since the unit follows from the handle's bits alone. The range check matters
    // because kind indexes kBudget in unitOf.
    const Kind kind = handleKind(handle);
    if (kind == KindNone || kind >= KindCount || !gl())
        return;
    gl()->glUniform1i(location, unitOf(kind, handleSlot(handle)));
}

// The page commitment functions do nothing, for committing and decommitting alike, so storage
// stays as it was allocated.
void APIENTRY subBufferPageCommitment(GLenum, GLintptr, GLsizeiptr, GLboolean)
{}
void APIENTRY subNamedBufferPageCommitment(GLuint, GLintptr, GLsizeiptr, GLboolean)
{}
void APIENTRY subTexPageCommitment(GLenum, GLint, GLint, GLint, GLint, GLsizei, GLsizei, GLsizei, GLboolean)
{}
void APIENTRY subTexturePageCommitment(GLuint, GLint, GLint, GLint, GLint, GLsizei, GLsizei, GLsizei, GLboolean)
{}

bool contextCarriesSubstitute()
{
    QOpenGLContext* context = QOpenGLContext::currentContext();
    auto* f = gl();
    if (!context || !f)
        return false;
    // Version 4.4 covers both glTextureView (4.3) and glBindTextures (4.4), which the pools and
    // bindSlotsLocked call. Versions compare as pairs, so 4.3 is below 4.4 and then needs the
    // extension.
    const QSurfaceFormat format = context->format();
    if (format.version() < qMakePair(4, 4) && !context->hasExtension(QByteArrayLiteral("GL_ARB_texture_view")))
        return false;
    GLint units = 0;
    f->glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &units);
    // The whole unit range must exist, including the units of slots that are still empty, because
    // glBindTextures covers it in one call.
    return units >= kFirstUnit + kUnitCount;
}

SGLExtensionTable* tableForInstall()
{
    return currentGLExtensions();
}
} // namespace

void setPoolByteBudget(qint64 bytes)
{
    QMutexLocker lock(&gMutex);
    // Affects only pools created later. At the minimum of 1 byte a new pool gets exactly as many
    // layers as the request that opens it.
    gPoolByteBudget = qMax<qint64>(bytes, 1);
}

qint64 poolByteBudget()
{
    QMutexLocker lock(&gMutex);
    return gPoolByteBudget;
}

bool substituteActive()
{
    // Looks at the table of the current context, so the answer can differ between contexts.
    const SGLExtensionTable* t = currentGLExtensions();
    return t && t->glGetTextureHandleARB == &subGetTextureHandle;
}

static bool currentHas(const char* name)
{
    // Reads the context's own extension list rather than the function table, so the native*
    // answers stay the same after a substitute is installed.
    QOpenGLContext* context = QOpenGLContext::currentContext();
    return context && context->hasExtension(QByteArray(name));
}

bool nativeBindlessTexture()
{
    return currentHas("GL_ARB_bindless_texture");
}
bool nativeSparseBuffer()
{
    return currentHas("GL_ARB_sparse_buffer");
}
bool nativeSparseTexture()
{
    return currentHas("GL_ARB_sparse_texture");
}

bool installBindlessSubstitute()
{
    SGLExtensionTable* t = tableForInstall();
    // On failure the table is left untouched.
    if (!t || !contextCarriesSubstitute())
        return false;
    // The entries are replaced together because the substitute's handles mean nothing to a
    // driver's functions, nor a driver's handles to these. Handles should therefore be requested
    // only after the install.
    t->glGetTextureHandleARB = &subGetTextureHandle;
    t->glMakeTextureHandleResidentARB = &subMakeTextureHandleResident;
    t->glMakeTextureHandleNonResidentARB = &subMakeTextureHandleNonResident;
    t->glIsTextureHandleResidentARB = &subIsTextureHandleResident;
    t->glGetImageHandleARB = &subGetImageHandle;
    t->glMakeImageHandleResidentARB = &subMakeImageHandleResident;
    t->glMakeImageHandleNonResidentARB = &subMakeImageHandleNonResident;
    t->glUniformHandleui64ARB = &subUniformHandleui64;
    return true;
}

bool installSparseBufferSubstitute()
{
    SGLExtensionTable* t = tableForInstall();
    // No check of texture units here, as the sparse substitutes use none.
    if (!t || !gl())
        return false;
    t->glBufferPageCommitmentARB = &subBufferPageCommitment;
    t->glNamedBufferPageCommitmentEXT = &subNamedBufferPageCommitment;
    return true;
}

bool installSparseTextureSubstitute()
{
    SGLExtensionTable* t = tableForInstall();
    if (!t || !gl())
        return false;
    t->glTexPageCommitmentARB = &subTexPageCommitment;
    t->glTexturePageCommitmentEXT = &subTexturePageCommitment;
    return true;
}

PooledTexture createPooledTexture(GLenum target, int levels, GLenum internalFormat, int width, int height, int layers,
                                  const PoolSampling& sampling, Swizzle swizzle)
{
    // Stays zero in both fields on failure, so callers can test view.
    PooledTexture result;
    auto* f = gl();
    if (!f || levels < 1 || width < 1 || height < 1 || layers < 1)
        return result;
    const bool oneDimensional = target == GL_TEXTURE_1D || target == GL_TEXTURE_1D_ARRAY;
    // The target overrides the caller's layer count where it fixes the number: a single texture
    // takes one layer, a cube map six consecutive ones. For arrays, layers is used as given, and
    // for cube map arrays it counts faces.
    if (target == GL_TEXTURE_2D || target == GL_TEXTURE_1D)
        layers = 1;
    if (target == GL_TEXTURE_CUBE_MAP)
        layers = 6;
    if (oneDimensional)
        height = 1;

    // This path takes no lock and touches no group state.
    if (!substituteActive()) {
        // Real bindless (or none at all): a plain texture and its handle.
        f->glCreateTextures(target, 1, &result.view);
        switch (target) {
        case GL_TEXTURE_1D:
            f->glTextureStorage1D(result.view, levels, internalFormat, width);
            break;
        case GL_TEXTURE_1D_ARRAY:
        case GL_TEXTURE_2D:
        case GL_TEXTURE_CUBE_MAP:
            // A 1D array keeps its layer count in the height argument of the 2D storage call.
            f->glTextureStorage2D(result.view, levels, internalFormat, width,
                                  target == GL_TEXTURE_1D_ARRAY ? layers : height);
            break;
        default:
            f->glTextureStorage3D(result.view, levels, internalFormat, width, height, layers);
            break;
        }
        applySampling(result.view, sampling, !oneDimensional);
        applySwizzle(result.view, swizzle);
        const SGLExtensionTable* t = currentGLExtensions();
        // Without a handle function the texture is still returned, with handle 0.
        if (t && t->glGetTextureHandleARB)
            result.handle = t->glGetTextureHandleARB(result.view);
        return result;
    }

    QMutexLocker lock(&gMutex);
    GroupState* state = stateOfCurrentGroup();
    if (!state)
        return result;
    // 2D textures, cube maps and their arrays all live in 2D array pools; a view with the
    // requested target is cut from the pool afterwards.
    Kind kind = oneDimensional ? Kind1DArray : (isUnsignedFormat(internalFormat) ? KindU2DArray : Kind2DArray);
    PoolKey key;
    key.kind = kind;
    key.internalFormat = internalFormat;
    key.width = width;
    key.height = height;
    key.levels = levels;
    key.sampling = sampling;
    // Done before the pool search, so unsigned textures that differ only in the requested filters
    // share a pool.
    if (isUnsignedFormat(internalFormat)) { // integer textures are never filtered
        key.sampling.minFilter = GL_NEAREST;
        key.sampling.magFilter = GL_NEAREST;
    }

    int slot = -1;
    int first = -1;
    // The first pass searches the pools as they are. Only if that fails and no unit is free does
    // the second pass sweep and search again, since the sweep may have freed layers in a matching
    // pool.
    for (int pass = 0; pass < 2 && first < 0; ++pass) {
        if (pass == 1) {
            if (freeSlotIndex(state, kind) >= 0)
                break; // room for a new pool: no need to look for deleted textures
            sweepDeleted(state, kind);
        }
        for (int s = 0; s < kBudget[kind].slotCount && first < 0; ++s) {
            const Slot& candidate = state->slotTable[kind][s];
            if (candidate.texture && candidate.pool && candidate.key == key) {
                first = findFreeRun(candidate, layers);
                if (first >= 0)
                    slot = s;
            }
        }
    }
    if (first < 0) {
        // The sweep may instead have emptied a unit by deleting an unused pool, so a slot can be
        // found here even when none was free before.
        slot = freeSlotIndex(state, kind);
        if (slot < 0) {
            qWarning() << "bindless substitute: all" << kBudget[kind].slotCount << "units of kind" << kind
                       << "are taken; no pool for a" << width << "x" << height << "texture of format" << Qt::hex
                       << internalFormat;
            return result;
        }
        // Size of one layer with all its levels. For 1024 x 1024 GL_RGBA8 with 11 levels it is
        // 5592404 bytes, so a 64 MiB budget gives 12 layers, provided the limit allows that many.
        double layerBytes = 0.0;
        for (int l = 0, w = width, h = height; l < levels; ++l, w = qMax(1, w / 2), h = qMax(1, h / 2))
            layerBytes += w * static_cast<double>(h) * bytesPerTexel(internalFormat);
        GLint maxLayers = kMaxPoolLayers;
        f->glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &maxLayers);
        const int limit = qMin(kMaxPoolLayers, static_cast<int>(maxLayers));
        const int wanted = static_cast<int>(
            qBound(1.0, static_cast<double>(gPoolByteBudget) / qMax(layerBytes, 1.0), static_cast<double>(limit)));
        // The budget is a target, not a cap: a request for 20 layers where 12 were wanted gets a
        // pool of 20. Only the limit can make a request fail.
        const int capacity = qMin(limit, qMax(layers, wanted));
        if (layers > capacity) {
            qWarning() << "bindless substitute:" << layers << "layers exceed the pool limit" << limit;
            return result;
        }
        GLuint pool = 0;
        // Clears older errors so that the check after the allocation sees only its own.
        while (f->glGetError() != GL_NO_ERROR) {
        }
        f->glCreateTextures(arrayTargetOf(kind), 1, &pool);
        if (kind == Kind1DArray)
            f->glTextureStorage2D(pool, levels, internalFormat, width, capacity);
        else
            f->glTextureStorage3D(pool, levels, internalFormat, width, height, capacity);
        // The slot is filled in only after this check, so a failed allocation leaves the table and
        // the generation unchanged.
        if (f->glGetError() != GL_NO_ERROR) {
            f->glDeleteTextures(1, &pool);
            qWarning() << "bindless substitute: pool allocation failed:" << capacity << "layers of" << width << "x"
                       << height << "format" << Qt::hex << internalFormat;
            return result;
        }
        // Shaders that read through a handle sample the pool, so it needs the sampling state as
        // much as the view does.
        applySampling(pool, key.sampling, kind != Kind1DArray);
        Slot& s = state->slotTable[kind][slot];
        s.texture = pool;
        s.pool = true;
        s.key = key;
        s.usedLayers = QVector<quint8>(capacity, 0);
        ++state->generation;
        // A new pool is empty and has at least the requested number of layers, so the run starts
        // at 0.
        first = 0;
    }

    Slot& s = state->slotTable[kind][slot];
    GLuint view = 0;
    // glTextureView requires a name without a target, so glGenTextures is used; a name from
    // glCreateTextures would already have one.
    f->glGenTextures(1, &view);
    // The view renumbers layers: its layer 0 is layer first of the pool. Callers upload through
    // the view and need not know the offset, while the handle carries first for the shader.
    f->glTextureView(view, target, s.texture, internalFormat, 0, levels, first, layers);
    applySampling(view, key.sampling, !oneDimensional);
    applySwizzle(view, swizzle);
    std::fill(s.usedLayers.begin() + first, s.usedLayers.begin() + first + layers, quint8(1));

    ViewInfo info;
    info.kind = kind;
    info.slot = slot;
    info.firstLayer = first;
    info.layerCount = layers;
    info.handle = nextHandle(state, kind, slot, first, swizzle);
    state->views.insert(view, info);
    // Makes a later glGetTextureHandleARB on this view return the same handle instead of treating
    // it as a texture used directly.
    state->handleOfTexture.insert(view, info.handle);
    // Needed at once only if a new pool was opened; otherwise the generation matches and nothing
    // is bound. The handle is not made resident here.
    bindSlotsLocked(state);
    result.view = view;
    result.handle = info.handle;
    return result;
}

// Handles three cases: a pooled view returns its layers, a directly used texture returns its unit,
// and a texture without a handle is simply deleted. Without a current context or functions nothing
// happens, and the texture remains.
void releasePooledTexture(GLuint view)
{
    if (view == 0)
        return;
    QMutexLocker lock(&gMutex);
    GroupState* state = stateOfCurrentGroup();
    auto* f = gl();
    if (!state || !f)
        return;
    const auto it = state->views.find(view);
    if (it != state->views.end()) {
        Slot& s = state->slotTable[it->kind][it->slot];
        // The pool itself stays, even when empty, for the next texture of the same shape. Only
        // sweepDeleted or resetSubstitute deletes it.
        std::fill(s.usedLayers.begin() + it->firstLayer, s.usedLayers.begin() + it->firstLayer + it->layerCount,
                  quint8(0));
        state->residentTextures.remove(it->handle);
        state->views.erase(it);
    } else {
        // A texture used directly gives its unit back.
        const quint64 handle = state->handleOfTexture.value(view);
        const Kind kind = handleKind(handle);
        // An unknown texture yields handle 0 and skips this block, so no slot is cleared by
        // mistake.
        if (handle && kind != KindNone && kind < KindCount) {
            state->slotTable[kind][handleSlot(handle)] = Slot();
            state->residentTextures.remove(handle);
            ++state->generation;
        }
    }
    state->handleOfTexture.remove(view);
    // For a pooled view this ends only the view; the storage belongs to the pool, which still
    // holds it.
    f->glDeleteTextures(1, &view);
}

void bindSlots()
{
    // Cheap to call before each draw, since bindSlotsLocked returns early while the generation is
    // unchanged.
    if (!QOpenGLContext::currentContext())
        return;
    QMutexLocker lock(&gMutex);
    bindSlotsLocked(stateOfCurrentGroup());
}

void resetSubstitute()
{
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (!context)
        return;
    QMutexLocker lock(&gMutex);
    // Taking the entry out makes the next use start from a fresh state. Handles given out before
    // no longer refer to anything.
    GroupState* state = gStates.take(context->shareGroup());
    if (!state)
        return;
    if (auto* f = gl()) {
        for (auto it = state->views.cbegin(); it != state->views.cend(); ++it) {
            const GLuint view = it.key();
            f->glDeleteTextures(1, &view);
        }
        for (int k = 1; k < static_cast<int>(KindCount); ++k)
            for (int s = 0; s < kBudget[k].slotCount; ++s)
                if (state->slotTable[k][s].pool)
                    f->glDeleteTextures(1, &state->slotTable[k][s].texture);
        if (state->resampleProgram)
            f->glDeleteProgram(state->resampleProgram);
    }
    // A fresh state counts its generation from 1 again, so an old value left here could match it:
    // after a stored 3, the third generation of the new state would be taken as already bound.
    context->setProperty(kBoundGenerationProperty, QVariant());
    delete state;
}
} // namespace bindless

namespace bindless
{
namespace
{
// Texture unit of the source while a shared shape is filled: the spare unit below the substitute's range.
constexpr int kResampleSourceUnit = kFirstUnit - 1;

// One texel of level `size` of the shape per invocation, resampled from the source with the derivatives of one
// texel of that level (so the source's own levels are blended trilinearly), encoded to sRGB for sRGB shapes
// (written through an RGBA8 view).
const char kResampleSource[] = R"(#version 450
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 159) uniform sampler2DArray source;
layout(rgba8, binding = 0) uniform writeonly image2DArray target;
layout(location = 0) uniform int size;
layout(location = 1) uniform int encodeSrgb;
vec3 toSrgb(vec3 c)
{
    c = clamp(c, 0.0, 1.0);
    return mix(c * 12.92, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, greaterThan(c, vec3(0.0031308)));
}
void main()
{
    ivec3 p = ivec3(gl_GlobalInvocationID);
    if (p.x >= size || p.y >= size)
        return;
    float texel = 1.0 / float(size);
    vec4 c = textureGrad(source, vec3((vec2(p.xy) + 0.5) * texel, float(p.z)), vec2(texel, 0.0), vec2(0.0, texel));
    if (encodeSrgb != 0)
        c.rgb = toSrgb(c.rgb);
    imageStore(target, p, c);
}
)";

// Caller holds gMutex. The group's resample program, built on first use; 0 (logged) when it does not build.
GLuint resampleProgramLocked(GroupState* state)
{
    // One program serves the whole share group, as programs are shared between its contexts.
    auto* f = gl();
    if (state->resampleProgram || !f)
        return state->resampleProgram;
    const GLuint shader = f->glCreateShader(GL_COMPUTE_SHADER);
    const char* text = kResampleSource;
    f->glShaderSource(shader, 1, &text, nullptr);
    f->glCompileShader(shader);
    const GLuint program = f->glCreateProgram();
    f->glAttachShader(program, shader);
    f->glLinkProgram(program);
    // The shader is only marked for deletion while attached, and goes away with the program.
    f->glDeleteShader(shader);
    GLint linked = GL_FALSE;
    f->glGetProgramiv(program, GL_LINK_STATUS, &linked);
    // A compile error also ends up here, because a program with an uncompiled shader does not
    // link. resampleProgram stays 0, so the next call tries again.
    if (!linked) {
        char log[1024] = {};
        f->glGetProgramInfoLog(program, sizeof log, nullptr, log);
        qWarning() << "bindless substitute: the shared-shape resample program does not build:" << log;
        f->glDeleteProgram(program);
        return 0;
    }
    state->resampleProgram = program;
    return program;
}
} // namespace

void setSharedShapeLimit(int size)
{
    QMutexLocker lock(&gMutex);
    // A limit below the smallest shared size still yields that size in sharedShapeSize.
    gSharedShapeLimit = size;
}

int sharedShapeLimit()
{
    QMutexLocker lock(&gMutex);
    return gSharedShapeLimit;
}

int sharedShapeSize(int width, int height)
{
    const int side = qMax(width, height);
    // Takes gMutex, so sharedShapeSize must not be called with it held.
    const int limit = sharedShapeLimit();
    int chosen = kSharedShapeSizes[0];
    // Picks the smallest size that covers the longer side, or the largest within the limit; this
    // needs the sizes in ascending order. If they were 256, 512 and 1024 with a limit of 512, a
    // 300 x 200 image would get 512, and so would one of 2000 x 100.
    for (int size : kSharedShapeSizes) {
        if (size > limit)
            break;
        chosen = size;
        if (size >= side)
            break;
    }
    return chosen;
}

PooledTexture createSharedShapeTexture(GLuint source, int width, int height, int layers, bool srgb,
                                       const PoolSampling& sampling)
{
    // The source must be a 2D array texture with at least the given number of layers. Its width
    // and height only choose the size: each layer is stretched over the full square, so texture
    // coordinates from 0 to 1 keep their meaning.
    auto* f = gl();
    if (!f || source == 0 || width < 1 || height < 1 || layers < 1)
        return PooledTexture();
    const int size = sharedShapeSize(width, height);
    // A full chain down to 1 x 1: size 512 is halved nine times, which gives 10 levels.
    int levels = 1;
    for (int s = size; s > 1; s >>= 1)
        ++levels;
    // Fixing the filters lets textures that differ only in them share a pool. Wrap, anisotropy and
    // border still come from the caller.
    PoolSampling shape = sampling;
    shape.minFilter = GL_LINEAR_MIPMAP_LINEAR;
    shape.magFilter = GL_LINEAR;
    const PooledTexture result =
        createPooledTexture(GL_TEXTURE_2D_ARRAY, levels, srgb ? GL_SRGB8_ALPHA8 : GL_RGBA8, size, size, layers, shape);
    if (!result.view)
        return result;
    GLuint program = 0;
    {
        // Taken only now because createPooledTexture locks gMutex itself.
        QMutexLocker lock(&gMutex);
        if (GroupState* state = stateOfCurrentGroup())
            program = resampleProgramLocked(state);
    }
    if (!program)
        return result; // the texture exists, unfilled; the log says why

    // The shape is written through an RGBA8 view (sRGB formats cannot be image formats); state the caller had on
    // the image unit and the program is put back.
    GLuint target = 0;
    f->glGenTextures(1, &target);
    f->glTextureView(target, GL_TEXTURE_2D_ARRAY, result.view, GL_RGBA8, 0, levels, 0, layers);
    GLint previousProgram = 0;
    f->glGetIntegerv(GL_CURRENT_PROGRAM, &previousProgram);
    // The six values that glBindImageTexture needs to restore image unit 0, apart from the unit
    // itself.
    GLint image[6] = {};
    f->glGetIntegeri_v(GL_IMAGE_BINDING_NAME, 0, &image[0]);
    f->glGetIntegeri_v(GL_IMAGE_BINDING_LEVEL, 0, &image[1]);
    f->glGetIntegeri_v(GL_IMAGE_BINDING_LAYERED, 0, &image[2]);
    f->glGetIntegeri_v(GL_IMAGE_BINDING_LAYER, 0, &image[3]);
    f->glGetIntegeri_v(GL_IMAGE_BINDING_ACCESS, 0, &image[4]);
    f->glGetIntegeri_v(GL_IMAGE_BINDING_FORMAT, 0, &image[5]);

    f->glUseProgram(program);
    // The shader declares its source at binding 159, which must equal kResampleSourceUnit; change
    // the two together.
    f->glBindTextureUnit(kResampleSourceUnit, source);
    f->glUniform1i(1, srgb ? 1 : 0);
    // Every level is resampled from the source, not from the level above, so the dispatches do not
    // depend on each other and need no barrier in between.
    for (int level = 0; level < levels; ++level) {
        const int s = qMax(1, size >> level);
        f->glBindImageTexture(0, target, level, GL_TRUE, 0, GL_WRITE_ONLY, GL_RGBA8);
        f->glUniform1i(0, s);
        // Rounds up to whole groups of 8 x 8: a level of 4 still gets one group, and the shader
        // drops the invocations beyond its size. The third dimension runs one group per layer.
        f->glDispatchCompute(GLuint((s + 7) / 8), GLuint((s + 7) / 8), GLuint(layers));
    }
    // Makes the image writes visible to later texture reads and image accesses; without it a draw
    // could sample unfinished levels.
    f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    f->glBindTextureUnit(kResampleSourceUnit, 0);
    f->glBindImageTexture(0, GLuint(image[0]), image[1], GLboolean(image[2]), image[3], GLenum(image[4]),
                          GLenum(image[5] ? image[5] : GL_R8));
    f->glUseProgram(GLuint(previousProgram));
    // Removes only the temporary RGBA8 view; result.view keeps the storage and its contents.
    f->glDeleteTextures(1, &target);
    return result;
}
} // namespace bindless
