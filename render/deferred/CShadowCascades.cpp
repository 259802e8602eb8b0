/*
 * Fits shadow cascades to the visible depths on the GPU, draws casters into a layered multisampled
 * depth array and turns that into filterable moments with mipmaps. A frame calls reducePartitions,
 * bindCasterTarget, the caster draws, resolve and bindForLookup in this order, since each step
 * uses what the one before wrote. Split ranges and projections stay in GPU buffers: compute
 * shaders write them as storage buffers, and later stages read them at uniform bindings 6 and 5.
 * Between bindCasterTarget and resolve the context holds a standard depth setup instead of the
 * scene's reversed one.
 */
#include "render/deferred/CShadowCascades.h"

#include "app/CProgramPreparation.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "render/TextureSampling.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
const QString kHeader = QStringLiteral(":/deferred_header.glsl");

constexpr int kCascades = deferred::kMaxShadowCascades;
// Eight 4-byte values per cascade for the bounds, 16 bytes per cascade for the ranges, and 64
// bytes, the size of a 4 x 4 float matrix, for each projection, of which there is one more than
// cascades. The shaders' blocks have to agree with these sizes.
constexpr int kSplitBoundsBytes = kCascades * 8 * 4;
constexpr int kSplitRangeBytes = kCascades * 16;
constexpr int kProjectionBytes = (kCascades + 1) * 64;
} // namespace

// A side of at least 1 keeps the logarithm in initialize finite and the textures valid.
CShadowCascades::CShadowCascades(int mapSize) : m_mapSize(std::max(1, mapSize))
{}

CShadowCascades::~CShadowCascades() = default;

// Can be called again, as it releases the old objects first. With a program preparation installed
// it returns true while programs are still to come, so isReady decides whether the cascades can be
// used.
bool CShadowCascades::initialize(int samples)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    if (!f)
        return false;
    releaseGL();
    // A side of 1024 has 11 possible levels and gets 4; a side of 4 gets 3.
    m_levels = std::min(4, static_cast<int>(std::floor(std::log2(m_mapSize))) + 1);

    m_depth = GLTexture::create(GL_TEXTURE_2D_MULTISAMPLE_ARRAY);
    f->glTextureStorage3DMultisample(m_depth, samples, GL_DEPTH_COMPONENT32F, m_mapSize, m_mapSize, kCascades, GL_TRUE);
    m_moments = GLTexture::create(GL_TEXTURE_2D_ARRAY);
    f->glTextureStorage3D(m_moments, m_levels, GL_RGBA32F, m_mapSize, m_mapSize, kCascades);
    f->glTextureParameteri(m_moments, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    f->glTextureParameteri(m_moments, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    f->glTextureParameteri(m_moments, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    f->glTextureParameteri(m_moments, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    if (anisotropicFilteringUsable())
        f->glTextureParameterf(m_moments, GL_TEXTURE_MAX_ANISOTROPY, 8.0f);

    m_casterFbo = GLFramebuffer::create();
    // Attaching the array texture without naming a layer makes the framebuffer layered, so one
    // draw can reach all cascades. It has no colour attachment, hence the draw buffer GL_NONE.
    f->glNamedFramebufferTexture(m_casterFbo, GL_DEPTH_ATTACHMENT, m_depth, 0);
    f->glNamedFramebufferDrawBuffer(m_casterFbo, GL_NONE);
    m_momentsFbo = GLFramebuffer::create();
    f->glNamedFramebufferTexture(m_momentsFbo, GL_COLOR_ATTACHMENT0, m_moments, 0);
    m_complete = true;
    // Both framebuffers are checked, so each failure is logged; the outcome is kept in m_complete
    // and does not stop the setup.
    for (const auto& fbo : {std::make_pair(GLuint(m_casterFbo), "shadow cascades"),
                            std::make_pair(GLuint(m_momentsFbo), "shadow moments")}) {
        const GLenum status = f->glCheckNamedFramebufferStatus(fbo.first, GL_FRAMEBUFFER);
        if (status != GL_FRAMEBUFFER_COMPLETE) {
            qWarning().nospace() << "deferred renderer: framebuffer \"" << fbo.second << "\" incomplete, status 0x"
                                 << Qt::hex << status;
            m_complete = false;
        }
    }

    m_splitBounds = GLBuffer::create();
    // Without storage flags the application can neither map nor update these buffers; shaders and
    // GPU-side clears fill them.
    f->glNamedBufferStorage(m_splitBounds, kSplitBoundsBytes, nullptr, 0);
    m_splitRanges = GLBuffer::create();
    f->glNamedBufferStorage(m_splitRanges, kSplitRangeBytes, nullptr, 0);
    m_projections = GLBuffer::create();
    f->glNamedBufferStorage(m_projections, kProjectionBytes, nullptr, 0);
    clear();
    m_vertexArray = GLVertexArray::create();

    // The split, partition and resolve programs come when the program preparation has built them (at once without
    // one); the frame waits for them (isReady). The downsample program is built here: the level targets follow it.
    const auto into = [](GLProgram* target) { return [target](GLProgram p) { *target = std::move(p); }; };
    // Copied by value, since the callback may run after this method has returned.
    const QVector2D exponents = m_exponents;
    // Asks for the functions of the context current when it runs, which may not be the one here.
    // glProgramUniform2f needs no bound program, and a location of -1 is ignored.
    const auto setExponents = [exponents](GLuint program) {
        QOpenGLFunctions_4_5_Compatibility* g = currentGLFunctions();
        g->glProgramUniform2f(program, g->glGetUniformLocation(program, "lightSpaceExponents"), exponents.x(),
                              exponents.y());
    };
    prepareProgram(CShaderProgramBuilder(QStringLiteral("shadow split"))
                       .addStage(CShaderProgramBuilder::Compute, QStringLiteral(":/gBuffer_func.glsl"), {kHeader})
                       .addStage(CShaderProgramBuilder::Compute, QStringLiteral(":/shadowComputeSplit.csh"), {kHeader}),
                   into(&m_splitProgram));
    // The partitions come once a worker has dispatched them over a depth-bounds array like the frame's
    // (warmUpPartitions): the view's first dispatch finds the renderer's compiled variant in the shader cache.
    const QSize warmUpSize = preparedWarmUpSize();
    CProgramPreparation::Warm warmPartitions;
    if (!warmUpSize.isEmpty())
        warmPartitions = [warmUpSize](GLuint program) { warmUpPartitions(program, warmUpSize); };
    // 8 threads of 4 pixels each make a group 32 pixels wide and high. reducePartitions divides
    // the render size by the same 32, so the two must change together.
    prepareProgram(
        CShaderProgramBuilder(QStringLiteral("shadow partitions"))
            .define("REDUCE_BOUNDS_BLOCK_X", 8)
            .define("REDUCE_BOUNDS_BLOCK_Y", 8)
            .define("PIXELS_PER_THREAD_X", 4)
            .define("PIXELS_PER_THREAD_Y", 4)
            .addStage(CShaderProgramBuilder::Compute, QStringLiteral(":/gBuffer_func.glsl"), {kHeader})
            .addStage(CShaderProgramBuilder::Compute, QStringLiteral(":/shadowReducePartitions.csh"), {kHeader}),
        into(&m_partitionProgram), {}, std::move(warmPartitions));
    prepareProgram(CShaderProgramBuilder(QStringLiteral("shadow resolve"))
                       .addStage(CShaderProgramBuilder::Vertex, QStringLiteral(":/gl/fullscreen.vsh"))
                       .addStage(CShaderProgramBuilder::Geometry, QStringLiteral(":/shadowResolve.gsh"), {kHeader})
                       .addStage(CShaderProgramBuilder::Fragment, QStringLiteral(":/shadow_func.glsl"), {kHeader})
                       .addStage(CShaderProgramBuilder::Fragment, QStringLiteral(":/shadowResolve.fsh")),
                   into(&m_drawResolveProgram), setExponents);
    // The mipmaps of the cascades in use, where every level halves the one above exactly.
    if (m_levels > 1 && m_mapSize % (1 << (m_levels - 1)) == 0) {
        // The side must be divisible by 2 to the power of (levels - 1): with 4 levels 1024 % 8 is
        // 0 and passes, while 1020 % 8 is 4 and leaves the mipmaps to glGenerateTextureMipmap.
        m_downsampleProgram =
            CShaderProgramBuilder(QStringLiteral("shadow downsample"))
                .addStage(CShaderProgramBuilder::Vertex, QStringLiteral(":/gl/fullscreen.vsh"))
                .addStage(CShaderProgramBuilder::Geometry, QStringLiteral(":/shadowResolve.gsh"), {kHeader})
                .addStage(CShaderProgramBuilder::Fragment, QStringLiteral(":/shadowDownsample.fsh"))
                .build();
        for (int level = 0; level < m_levels && m_downsampleProgram.isValid(); ++level) {
            GLuint view = 0;
            // glTextureView wants a name that has no texture object yet, so it comes from
            // glGenTextures. Each view shows one level as its own level 0, which lets a pass read
            // one level while it draws the next.
            f->glGenTextures(1, &view);
            f->glTextureView(view, GL_TEXTURE_2D_ARRAY, m_moments, GL_RGBA32F, GLuint(level), 1, 0, kCascades);
            m_levelViews[size_t(level)] = GLTexture::adopt(view);
            f->glTextureParameteri(view, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            f->glTextureParameteri(view, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            if (level == 0)
                continue;
            // Level 0 gets a view but no framebuffer here, since m_momentsFbo already draws it.
            m_levelFbos[size_t(level)] = GLFramebuffer::create();
            f->glNamedFramebufferTexture(m_levelFbos[size_t(level)], GL_COLOR_ATTACHMENT0, m_moments, level);
            if (f->glCheckNamedFramebufferStatus(m_levelFbos[size_t(level)], GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
                qWarning() << "deferred renderer: shadow moments level" << level
                           << "cannot be drawn; its mipmaps are generated instead";
                // Ends the loop through its condition and makes resolve generate the mipmaps for
                // all levels.
                m_downsampleProgram.reset();
            }
        }
    }
    // resolve() does not dispatch this one; local shadow maps are resolved with a program from
    // this source, and isReady waits for it too.
    prepareProgram(CShaderProgramBuilder(QStringLiteral("shadow resolve (compute)"))
                       .addStage(CShaderProgramBuilder::Compute, QStringLiteral(":/shadow_func.glsl"), {kHeader})
                       .addStage(CShaderProgramBuilder::Compute, QStringLiteral(":/shadowResolve.csh")),
                   into(&m_computeResolveProgram), setExponents);
    if (CProgramPreparation::current())
        return true; // failures are logged as the programs come
    return isReady();
}

void CShadowCascades::warmUpPartitions(GLuint program, const QSize& size)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    if (!f || size.isEmpty())
        return;
    // The per-pixel depth bounds as the deferred renderer makes them: two R32F layers, nearest, clamped.
    GLTexture bounds = GLTexture::create(GL_TEXTURE_2D_ARRAY);
    f->glTextureStorage3D(bounds, 1, GL_R32F, size.width(), size.height(), 2);
    setTextureSampling(bounds, GL_NEAREST, GL_NEAREST);
    GLBuffer buffers[4];
    for (GLBuffer& b : buffers) {
        b = GLBuffer::create();
        f->glNamedBufferStorage(b, 4096, nullptr, GL_DYNAMIC_STORAGE_BIT);
        // New storage is undefined, so zeros give the shader defined input.
        f->glClearNamedBufferData(b, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, nullptr);
    }
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 4, buffers[0]);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, buffers[1]);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, buffers[2]);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 9, buffers[3]);
    f->glBindTextureUnit(9, bounds);
    f->glUseProgram(program);
    f->glDispatchCompute(1, 1, 1);
    f->glUseProgram(0);
    // Takes the local texture and buffers off the binding points before they are destroyed on
    // return.
    f->glBindTextureUnit(9, 0);
    for (GLuint binding : {1u, 2u, 9u})
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, 0);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 4, 0);
    f->glFinish();
}

// The downsample program is left out because resolve can do without it.
bool CShadowCascades::isReady() const
{
    return m_splitProgram.isValid() && m_partitionProgram.isValid() && m_drawResolveProgram.isValid()
           && m_computeResolveProgram.isValid();
}

void CShadowCascades::releaseGL()
{
    m_depth.reset();
    m_moments.reset();
    m_casterFbo.reset();
    m_momentsFbo.reset();
    m_splitBounds.reset();
    m_splitRanges.reset();
    m_projections.reset();
    m_splitProgram.reset();
    m_partitionProgram.reset();
    m_drawResolveProgram.reset();
    m_computeResolveProgram.reset();
    m_downsampleProgram.reset();
    for (GLTexture& view : m_levelViews)
        view.reset();
    for (GLFramebuffer& fbo : m_levelFbos)
        fbo.reset();
    m_vertexArray.reset();
    m_complete = false;
}

// Repeats one infinite float over the whole buffer. A range that starts at infinity contains no
// finite depth, so this is the state until reducePartitions writes real ranges.
void CShadowCascades::clear()
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    if (!f || !m_splitRanges.isValid())
        return;
    const float infinite = std::numeric_limits<float>::infinity();
    f->glClearNamedBufferData(m_splitRanges, GL_R32F, GL_RED, GL_FLOAT, &infinite);
}

// Runs the split program in mode 0, reduces the pixels' bounds per partition, and runs the split
// program again in mode 1 on the result. Returns without touching the buffers while either program
// is invalid, so the ranges keep their former content.
void CShadowCascades::reducePartitions(bool useLiSPSM, GLuint minMaxDepthBuffer, GLuint pixelDepthBounds,
                                       const QSize& renderSize)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    if (!f || !m_splitProgram.isValid() || !m_partitionProgram.isValid())
        return;
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 4, minMaxDepthBuffer);
    f->glBindTextureUnit(9, pixelDepthBounds);
    // Starts each run from zeros, which also replaces the infinities of clear().
    for (GLuint buffer : {GLuint(m_splitBounds), GLuint(m_splitRanges), GLuint(m_projections)})
        f->glClearNamedBufferData(buffer, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, nullptr);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, m_splitRanges);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, m_projections);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 9, m_splitBounds);

    f->glUseProgram(m_splitProgram);
    f->glUniform1i(f->glGetUniformLocation(m_splitProgram, "mode"), 0);
    f->glDispatchCompute(1, 1, 1);
    // The next dispatch reads what this one wrote; without the barrier it could see old values.
    f->glMemoryBarrier(GL_UNIFORM_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT);

    f->glUseProgram(m_partitionProgram);
    // Rounds up so that partial groups at the right and bottom edges are covered: 1920 x 1080
    // gives 60 x 34 groups.
    f->glDispatchCompute(GLuint((renderSize.width() + 31) / 32), GLuint((renderSize.height() + 31) / 32), 1);
    f->glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);

    f->glUseProgram(m_splitProgram);
    f->glUniform1i(f->glGetUniformLocation(m_splitProgram, "mode"), 1);
    f->glUniform1i(f->glGetUniformLocation(m_splitProgram, "useLISPSM"), useLiSPSM ? 1 : 0);
    f->glUniform3f(1, float(m_mapSize), float(m_mapSize), float(m_mapSize));
    f->glDispatchCompute(1, 1, 1);
    f->glMemoryBarrier(GL_UNIFORM_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT);
    f->glUseProgram(0);
    // The same buffers now become uniform blocks for the caster and lookup stages.
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 5, m_projections);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 6, m_splitRanges);
}

// Every call needs a later resolve, which takes back the polygon offset, depth clamp, clip range,
// depth function and colour mask set here.
void CShadowCascades::bindCasterTarget()
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    if (!f)
        return;
    f->glMemoryBarrier(GL_UNIFORM_BARRIER_BIT);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 5, m_projections);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 6, m_splitRanges);
    f->glEnable(GL_POLYGON_OFFSET_FILL);
    // With standard depth a positive offset moves casters away from the light, which reduces false
    // self-shadowing.
    f->glPolygonOffset(1.0f, 1.0f);
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_casterFbo);
    f->glEnable(GL_MULTISAMPLE);
    f->glViewport(0, 0, m_mapSize, m_mapSize);
    f->glDepthMask(GL_TRUE);
    f->glDepthFunc(GL_LESS);
    // Casters in front of the near plane are flattened onto it instead of being clipped, so they
    // still throw shadows.
    f->glEnable(GL_DEPTH_CLAMP);
    f->glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
    f->glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    f->glEnable(GL_DEPTH_TEST);
    f->glDisable(GL_STENCIL_TEST);
    f->glDisable(GL_SCISSOR_TEST);
    const float one = 1.0f;
    // Clears every layer to the farthest depth. Depth writes have to be on and the scissor test
    // off by now, because both limit a clear.
    f->glClearNamedFramebufferfv(m_casterFbo, GL_DEPTH, 0, &one);
}

void CShadowCascades::resolve()
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    if (!f)
        return;
    // The scene's state comes back before the program test, so it is restored even when nothing
    // can be resolved.
    f->glDisable(GL_POLYGON_OFFSET_FILL);
    f->glDisable(GL_DEPTH_CLAMP);
    f->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    f->glDepthFunc(GL_GREATER);
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    if (!m_drawResolveProgram.isValid())
        return;
    // The old moments are dropped, as this frame draws its own; layers that are not drawn have
    // undefined content afterwards.
    f->glInvalidateTexImage(m_moments, 0);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 6, m_splitRanges);
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_momentsFbo);
    f->glDisable(GL_CULL_FACE);
    f->glDisable(GL_STENCIL_TEST);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glDisable(GL_DEPTH_TEST);
    f->glDisable(GL_BLEND);
    f->glViewport(0, 0, m_mapSize, m_mapSize);
    f->glBindTextureUnit(8, m_depth);
    f->glUseProgram(m_drawResolveProgram);
    f->glBindVertexArray(m_vertexArray);
    drawFullScreenQuad();
    if (m_downsampleProgram.isValid()) {
        // Each level from the one above, for the cascades in use only.
        f->glUseProgram(m_downsampleProgram);
        // For a side of 1024 the passes draw 512, 256 and 128. Each reads the level just written,
        // so the order cannot change.
        for (int level = 1; level < m_levels; ++level) {
            f->glBindFramebuffer(GL_FRAMEBUFFER, m_levelFbos[size_t(level)]);
            f->glViewport(0, 0, m_mapSize >> level, m_mapSize >> level);
            f->glBindTextureUnit(8, m_levelViews[size_t(level - 1)]);
            drawFullScreenQuad();
        }
        f->glViewport(0, 0, m_mapSize, m_mapSize);
    }
    f->glBindVertexArray(0);
    f->glUseProgram(0);
    if (!m_downsampleProgram.isValid())
        f->glGenerateTextureMipmap(m_moments);
    // The depth samples are no longer needed once the moments exist. Nothing may read m_depth
    // until casters have been drawn again.
    f->glInvalidateTexImage(m_depth, 0);
}

// Comes after resolve, which leaves the depth or a level view on texture unit 8, where the moments
// belong for the lookup.
void CShadowCascades::bindForLookup()
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    if (!f)
        return;
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 5, m_projections);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 6, m_splitRanges);
    f->glBindTextureUnit(8, m_moments);
}
