/*
 * Allocates the textures, buffers and framebuffers of the deferred pipeline in immutable storage,
 * which can't be resized, so a new render size means new objects. Creation goes in three steps:
 * createFixedTargets makes the framebuffers, still empty except for the pick one,
 * createSizedTargets allocates what depends on the size, and createFramebuffers attaches it and
 * checks the result. Between resizes swapHistory exchanges two of the textures and moves one
 * attachment. The helpers use the functions of the current context, so the context has to be
 * current for these steps.
 */
#include "render/deferred/CDeferredTargets.h"

#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "render/TextureSampling.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <utility>

using namespace deferred;

namespace
{
constexpr GLenum kMaxAnisotropy = 0x84FE; // GL_TEXTURE_MAX_ANISOTROPY
// Four bytes for each 32-bit index, with a full list reserved for every tile however few lights
// reach it.
constexpr int kLightIndexBytesPerTile = kMaxLightsPerTile * 4;

QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

// Magnification has no mipmap modes, so a filter other than GL_NEAREST becomes GL_LINEAR there:
// GL_LINEAR_MIPMAP_LINEAR would magnify with GL_LINEAR. The new storage has undefined content
// until something clears or draws it.
GLTexture texture2D(GLenum format, const QSize& size, GLenum filter, int levels = 1)
{
    GLTexture t = GLTexture::create(GL_TEXTURE_2D);
    gl()->glTextureStorage2D(t, levels, format, size.width(), size.height());
    setTextureSampling(t, filter, filter == GL_NEAREST ? GL_NEAREST : GL_LINEAR);
    return t;
}

GLTexture textureArray(GLenum format, const QSize& size, int layers, GLenum filter)
{
    GLTexture t = GLTexture::create(GL_TEXTURE_2D_ARRAY);
    gl()->glTextureStorage3D(t, 1, format, size.width(), size.height(), layers);
    setTextureSampling(t, filter, filter);
    return t;
}

// Multisample textures have no filter state, and setting one is a GL error, so no sampling is set
// here. Fixed sample locations (GL_TRUE) must agree across the attachments of a framebuffer, as
// must the sample count, or it is incomplete.
GLTexture textureMultisample(GLenum format, const QSize& size, int samples)
{
    GLTexture t = GLTexture::create(GL_TEXTURE_2D_MULTISAMPLE);
    gl()->glTextureStorage2DMultisample(t, samples, format, size.width(), size.height(), GL_TRUE);
    return t;
}

// A view of one layer (or the whole of a 2D texture) in another format of its class.
GLTexture textureView(GLuint source, GLenum target, GLenum format, GLuint layer, GLenum filter)
{
    // glTextureView needs a name that has no target yet, so it comes from glGenTextures;
    // glCreateTextures would already have given it one. The source must have immutable storage,
    // which the view shares without a copy.
    GLuint name = 0;
    gl()->glGenTextures(1, &name);
    gl()->glTextureView(name, target, source, format, 0, 1, layer, 1);
    GLTexture view = GLTexture::adopt(name);
    setTextureSampling(view, filter, filter == GL_NEAREST ? GL_NEAREST : GL_LINEAR);
    return view;
}

// With no storage flags the CPU can neither map the buffer nor update it with
// glNamedBufferSubData; shaders, clears and GPU copies fill it. Its content is undefined at first.
GLBuffer immutableBuffer(GLsizeiptr bytes)
{
    GLBuffer b = GLBuffer::create();
    gl()->glNamedBufferStorage(b, bytes, nullptr, 0);
    return b;
}

// Null data makes glClearTexImage fill level 0 with zeros. The format has to suit the texture:
// GL_RGB with GL_FLOAT works for float colour, not for integer or depth formats.
void clearTexture(GLuint texture, GLenum format)
{
    gl()->glClearTexImage(texture, 0, format, GL_FLOAT, nullptr);
}
} // namespace

bool CDeferredTargets::createFixedTargets()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    m_gbufferFbo = GLFramebuffer::create();
    m_waterFbo = GLFramebuffer::create();
    m_pickFbo = GLFramebuffer::create();
    m_litFbo = GLFramebuffer::create();
    m_resolvedFbo = GLFramebuffer::create();
    m_outputFbo = GLFramebuffer::create();
    m_vertexArray = GLVertexArray::create();
    m_classCounters = immutableBuffer(16);
    // An indirect dispatch reads three 32-bit group counts, 12 bytes, so the four lighting classes
    // take 4 x 12 = 48.
    m_indirect = immutableBuffer(48);
    m_minMaxDepth = immutableBuffer(16);
    m_lightCounter = immutableBuffer(4);

    // The pick target of the terrain intersection queries.
    m_pickDepth = texture2D(GL_DEPTH_COMPONENT24, QSize(1, 1), GL_NEAREST);
    m_pickColor = texture2D(GL_RGB32UI, QSize(1, 1), GL_NEAREST);
    f->glNamedFramebufferTexture(m_pickFbo, GL_DEPTH_ATTACHMENT, m_pickDepth, 0);
    f->glNamedFramebufferTexture(m_pickFbo, GL_COLOR_ATTACHMENT1, m_pickColor, 0);
    // Fragment output 1 lands in the pick colour and output 0 is dropped, the same slot that the
    // G-buffer gives its packed target.
    const GLenum pickBuffers[2] = {GL_NONE, GL_COLOR_ATTACHMENT1};
    f->glNamedFramebufferDrawBuffers(m_pickFbo, 2, pickBuffers);
    return checkFramebuffer(m_pickFbo, "pick");
}

void CDeferredTargets::createSizedTargets(const SRenderSizes& sizes, int samples)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const QSize size = sizes.render;
    const QSize tiles = sizes.tiles;
    const QSize half = sizes.half;
    const int tileCount = tiles.width() * tiles.height();
    // The cast comes before the product, so the pixel count and the byte sizes derived from it are
    // computed in the width of GLsizeiptr rather than int.
    const GLsizeiptr pixels = GLsizeiptr(size.width()) * size.height();

    m_lightTiles = texture2D(GL_R32UI, tiles, GL_NEAREST);
    m_particleTiles = texture2D(GL_R32UI, tiles, GL_NEAREST);
    // The vegetation reads the particle-field lists of the frame before: new ones hold no field until a culling.
    const GLuint none = 0;
    f->glClearTexImage(m_particleTiles, 0, GL_RED_INTEGER, GL_UNSIGNED_INT, &none);
    m_lightIndices = immutableBuffer(GLsizeiptr(tileCount) * kLightIndexBytesPerTile);
    // Every tile owns a fixed region, so the list of tile t starts at index t x
    // kMaxEmittersPerTile and no allocation between tiles is needed.
    m_particleIndices = immutableBuffer(GLsizeiptr(tileCount) * kMaxEmittersPerTile * 4);
    m_pixelBuffer = immutableBuffer(pixels * kPixelRecordsPerPixel * 4);

    m_pixelDepthBounds = textureArray(GL_R32F, size, 2, GL_NEAREST);
    // Layer 0 holds the farthest depth and layer 1 the nearest. The views let a pass bind one of
    // them as a plain 2D texture while the array stays available as a whole.
    m_depthBoundsViews[0] = textureView(m_pixelDepthBounds, GL_TEXTURE_2D, GL_R32F, 0, GL_NEAREST);
    m_depthBoundsViews[1] = textureView(m_pixelDepthBounds, GL_TEXTURE_2D, GL_R32F, 1, GL_NEAREST);
    m_depthBoundsViews[2] = textureView(m_pixelDepthBounds, GL_TEXTURE_2D, GL_R32F, 1, GL_NEAREST);
    m_depthCopy = texture2D(GL_DEPTH_COMPONENT32F, size, GL_NEAREST);
    m_tileDepthBounds = texture2D(GL_RGBA32F, tiles, GL_NEAREST);
    m_scatteringDepth = texture2D(GL_R32F, half, GL_NEAREST);
    m_scatteringResults[0] = textureArray(GL_RGBA16F, half, 1, GL_LINEAR);
    m_scatteringResults[1] = textureArray(GL_RGBA16F, half, 1, GL_LINEAR);
    m_scatteringDepthLayer = texture2D(GL_R32F, half, GL_NEAREST);

    m_gbufferPacked = textureMultisample(GL_RGBA32UI, size, samples);
    m_gbufferVelocity = textureMultisample(GL_RG16F, size, samples);
    m_resolvedVelocity = texture2D(GL_RG16F, size, GL_NEAREST);
    m_gbufferDepth = textureMultisample(GL_DEPTH_COMPONENT32F, size, samples);
    m_gbufferEmission = textureMultisample(GL_R11F_G11F_B10F, size, samples);
    m_litColor = textureMultisample(GL_R11F_G11F_B10F, size, samples);
    // New storage is undefined, so the lit colour starts black.
    clearTexture(m_litColor, GL_RGB);
    m_resolved = texture2D(GL_R11F_G11F_B10F, size, GL_LINEAR);
    m_history = texture2D(GL_R11F_G11F_B10F, size, GL_LINEAR);
    // Both colours of the temporal pair are cleared, since swapHistory makes either one the
    // history: garbage in it could otherwise be blended into later frames.
    clearTexture(m_history, GL_RGB);
    clearTexture(m_resolved, GL_RGB);

    m_output = texture2D(GL_SRGB8_ALPHA8, size, GL_LINEAR);
    f->glTextureParameteri(m_output, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    if (anisotropicFilteringUsable())
        f->glTextureParameterf(m_output, kMaxAnisotropy, 16.0f);
    // The view reads and writes the same texels as RGBA8, thus without the sRGB conversion. It is
    // also the way to use them as a shader image, because sRGB formats can't be bound as one.
    m_outputView = textureView(m_output, GL_TEXTURE_2D, GL_RGBA8, 0, GL_LINEAR);

    m_waterPacked = texture2D(GL_RGBA32UI, size, GL_NEAREST);
    m_waterDepth = texture2D(GL_DEPTH_COMPONENT32F, size, GL_NEAREST);
    const float zero = 0.0f;
    // Depth is reversed, so 0 is the farthest value: the target holds no water surface until a
    // water pass draws one.
    f->glClearTexImage(m_waterDepth, 0, GL_DEPTH_COMPONENT, GL_FLOAT, &zero);
}

// The framebuffers survive this, so createSizedTargets and createFramebuffers must run before they
// are drawn into again. Views and their sources may go in either order, as GL keeps shared storage
// until the last of its names is gone.
void CDeferredTargets::releaseSizedTargets()
{
    for (GLTexture* t : {&m_gbufferDepth,
                         &m_gbufferEmission,
                         &m_gbufferPacked,
                         &m_gbufferVelocity,
                         &m_waterPacked,
                         &m_waterDepth,
                         &m_litColor,
                         &m_resolved,
                         &m_history,
                         &m_resolvedVelocity,
                         &m_depthBoundsViews[0],
                         &m_depthBoundsViews[1],
                         &m_depthBoundsViews[2],
                         &m_pixelDepthBounds,
                         &m_depthCopy,
                         &m_tileDepthBounds,
                         &m_scatteringDepth,
                         &m_scatteringDepthLayer,
                         &m_scatteringResults[0],
                         &m_scatteringResults[1],
                         &m_lightTiles,
                         &m_particleTiles,
                         &m_outputView,
                         &m_output})
        t->reset();
    m_lightIndices.reset();
    m_particleIndices.reset();
    m_pixelBuffer.reset();
}

// Needs the framebuffers of createFixedTargets and the textures of createSizedTargets. Run it
// again after each new set of sized targets, since the attachments name the textures themselves.
bool CDeferredTargets::createFramebuffers()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glNamedFramebufferTexture(m_gbufferFbo, GL_DEPTH_ATTACHMENT, m_gbufferDepth, 0);
    f->glNamedFramebufferTexture(m_gbufferFbo, GL_COLOR_ATTACHMENT0, m_gbufferEmission, 0);
    f->glNamedFramebufferTexture(m_gbufferFbo, GL_COLOR_ATTACHMENT1, m_gbufferPacked, 0);
    f->glNamedFramebufferTexture(m_gbufferFbo, GL_COLOR_ATTACHMENT3, m_gbufferVelocity, 0);
    // The position in this array is the fragment output location: outputs 0, 1 and 3 go to
    // emission, packed data and velocity, and output 2 is discarded.
    const GLenum gbufferBuffers[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_NONE, GL_COLOR_ATTACHMENT3};
    f->glNamedFramebufferDrawBuffers(m_gbufferFbo, 4, gbufferBuffers);

    f->glNamedFramebufferTexture(m_waterFbo, GL_DEPTH_ATTACHMENT, m_waterDepth, 0);
    f->glNamedFramebufferTexture(m_waterFbo, GL_COLOR_ATTACHMENT0, m_waterPacked, 0);
    const GLenum waterBuffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    f->glNamedFramebufferDrawBuffers(m_waterFbo, 2, waterBuffers);

    f->glNamedFramebufferTexture(m_litFbo, GL_COLOR_ATTACHMENT0, m_litColor, 0);
    // The lit colour shares the G-buffer's depth, so forward passes are tested against the scene
    // without a copy. Both textures therefore need the same size and sample count.
    f->glNamedFramebufferTexture(m_litFbo, GL_DEPTH_ATTACHMENT, m_gbufferDepth, 0);
    f->glNamedFramebufferTexture(m_resolvedFbo, GL_COLOR_ATTACHMENT0, m_resolved, 0);
    f->glNamedFramebufferTexture(m_outputFbo, GL_COLOR_ATTACHMENT0, m_output, 0);
    // Detaches a depth copy that an earlier bindOutput may have left, which would belong to the
    // old size.
    f->glNamedFramebufferTexture(m_outputFbo, GL_DEPTH_ATTACHMENT, 0, 0);

    bool complete = checkFramebuffer(m_pickFbo, "pick");
    // The check stands left of the && so that it runs even after a failure, and every incomplete
    // framebuffer gets logged.
    complete = checkFramebuffer(m_gbufferFbo, "G-buffer") && complete;
    complete = checkFramebuffer(m_waterFbo, "water G-buffer") && complete;
    complete = checkFramebuffer(m_litFbo, "lit colour") && complete;
    complete = checkFramebuffer(m_resolvedFbo, "resolved colour") && complete;
    complete = checkFramebuffer(m_outputFbo, "output") && complete;
    return complete;
}

bool CDeferredTargets::checkFramebuffer(GLuint framebuffer, const char* name)
{
    const GLenum status = gl()->glCheckNamedFramebufferStatus(framebuffer, GL_FRAMEBUFFER);
    if (status == GL_FRAMEBUFFER_COMPLETE)
        return true;
    qWarning().nospace() << "deferred renderer: framebuffer \"" << name << "\" incomplete, status 0x" << Qt::hex
                         << status;
    return false;
}

void CDeferredTargets::releaseGL()
{
    releaseSizedTargets();
    for (GLFramebuffer* fbo : {&m_gbufferFbo, &m_waterFbo, &m_pickFbo, &m_litFbo, &m_resolvedFbo, &m_outputFbo})
        fbo->reset();
    m_vertexArray.reset();
    for (GLBuffer* b : {&m_classCounters, &m_indirect, &m_minMaxDepth, &m_lightCounter})
        b->reset();
    m_pickDepth.reset();
    m_pickColor.reset();
}

// Exchanges the names only, no pixels: the colour just resolved becomes the history, and the older
// one is overwritten by the next resolve. Names fetched from resolvedColor or historyColor before
// the call have changed roles after it.
void CDeferredTargets::swapHistory()
{
    std::swap(m_resolved, m_history);
    // The attachment names a texture, not the member, so without this the next resolve would draw
    // into the history it reads. There is nothing to attach to before createFixedTargets or after
    // releaseGL.
    if (m_resolvedFbo.isValid())
        gl()->glNamedFramebufferTexture(m_resolvedFbo, GL_COLOR_ATTACHMENT0, m_resolved, 0);
}
