/*
 * Runs the GPU passes of a deferred frame, one method per pass, on textures and buffers owned by
 * the targets object. Data goes from the G-buffers through depth reduction, pixel classification,
 * shadows and tile culling to the lit colour, then through the temporal resolve and post effects
 * to the output texture. Passes hand results on through fixed texture, image and buffer binding
 * points, so they depend on the order of calls and on a current GL context. initialize and then
 * resize must come before any frame work. Several passes return early while their program is not
 * valid.
 */
#include "render/deferred/CDeferredRenderer.h"

#include "app/DiagnosticsLog.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "app/IViewer.h"
#include "render/deferred/IDeferredLighting.h"

#include <QDebug>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <utility>

using namespace deferred;

namespace
{
// The function table of the current context, asked for anew at each use. It can be null:
// initialize tests for that, and the other methods use the result directly, so they need a current
// context.
QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

// Fills mip level 0 with zeros, which is what GL does for a null data pointer. The clear needs no
// framebuffer and ignores scissor and write masks, so it works whatever state the last draw left.
void clearTexture(GLuint texture, GLenum format)
{
    gl()->glClearTexImage(texture, 0, format, GL_FLOAT, nullptr);
}
} // namespace

// The names stand in the order of EPass, because the pass value is the index. A pass added to the
// enum without a name here leaves a null pointer at the end of the table; a name too many does not
// compile. Values outside the range give "unknown".
const char* CDeferredRenderer::passName(EPass pass)
{
    static const char* const kNames[PassCount] = {"pre-exposure",
                                                  "depth reduction",
                                                  "pixel classification",
                                                  "shadow partitions",
                                                  "shadow resolve",
                                                  "light culling",
                                                  "particle-field culling",
                                                  "lighting",
                                                  "temporal resolve",
                                                  "depth copy",
                                                  "post-process",
                                                  "depth of field",
                                                  "bloom",
                                                  "signal noise"};
    return pass >= 0 && pass < PassCount ? kNames[pass] : "unknown";
}

CDeferredRenderer::CDeferredRenderer() : CDeferredRenderer(SParameters())
{}

// The shadow map size goes to the shadows here, at construction; the sample count and the render
// limit are read from the stored parameters later, by initialize and resize.
CDeferredRenderer::CDeferredRenderer(const SParameters& parameters)
    : m_parameters(parameters), m_shadows(parameters.shadowMapSize)
{}

// Defined here, where IDeferredLighting is a complete type, which the owning pointer needs to
// delete it.
CDeferredRenderer::~CDeferredRenderer() = default;

// Takes ownership; a lighting held before is destroyed by the move. Null is allowed and leaves the
// renderer without a lighting pass.
void CDeferredRenderer::setLighting(std::unique_ptr<IDeferredLighting> lighting)
{
    m_lighting = std::move(lighting);
    // A lighting that arrives late catches up with the renderer: it is initialised only if the
    // renderer already is, and resized only if that succeeded and sized targets exist. Otherwise
    // initialize and resize reach it later.
    if (m_lighting && m_initialized && m_lighting->initialize(*this) && !m_firstResize)
        m_lighting->resize(*this);
}

// Lowers the request to the smallest of four driver limits, since colour, depth and integer
// textures can each have their own. A request of 8 with an integer limit of 4 gives 4.
int CDeferredRenderer::clampedSamples(int requested) const
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    int limit = requested;
    for (GLenum query :
         {GL_MAX_SAMPLES, GL_MAX_COLOR_TEXTURE_SAMPLES, GL_MAX_DEPTH_TEXTURE_SAMPLES, GL_MAX_INTEGER_SAMPLES}) {
        GLint value = 0;
        f->glGetIntegerv(query, &value);
        limit = std::min(limit, int(value));
    }
    // Never below one sample: a request of 0 or less ends as 1, and is logged as clamped too.
    limit = std::max(1, limit);
    if (limit != requested)
        qDebug() << "deferred renderer: samples" << requested << "clamped to" << limit;
    return limit;
}

// Can be called again: everything of an earlier run is released first. The sized targets are not
// made here, so a resize has to follow before passReady reports any pass as ready.
bool CDeferredRenderer::initialize(IViewer* view)
{
    if (view)
        view->makeCurrent();
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!f) {
        qWarning() << "deferred renderer: no current GL context to initialise in";
        return false;
    }
    // Released before the new context is stored, as releaseGL also resets the context and the
    // state flags.
    releaseGL();
    m_context = QOpenGLContext::currentContext();
    m_frameCounter = 0;
    m_samples = clampedSamples(m_parameters.samples);

    m_complete = m_targets.createFixedTargets();

    // Each call stands left of "&& ok", so it runs even after an earlier failure. The result is
    // false if one of them failed, yet the rest is still set up.
    bool ok = m_programs.initialize(m_samples);
    ok = m_shadows.initialize(m_samples) && ok;
    ok = m_post.initialize() && ok;
    // Set whatever ok says: a missing program only makes its pass return early, and resize would
    // refuse to work without this flag. It is also set before the lighting is initialised with
    // this renderer.
    m_initialized = true;
    m_firstResize = true;
    m_sizes = SRenderSizes();
    if (m_lighting)
        ok = m_lighting->initialize(*this) && ok;
    return ok;
}

// Returns the size to render at, which can differ from the viewport because of the render limit.
// Targets are rebuilt only when that size changes, or on the first call after initialize.
QSize CDeferredRenderer::resize(const QSize& viewport)
{
    const SRenderSizes sizes = renderSizesFor(viewport, m_parameters.renderLimit);
    // Stored ahead of both early returns, because different viewports can lead to the same render
    // size and the rounded size must still follow the latest one.
    m_sizes.rounded = sizes.rounded;
    if (!m_initialized) {
        qWarning() << "deferred renderer: resize before initialize";
        return sizes.render;
    }
    if (!m_firstResize && sizes.render == m_sizes.render)
        return m_sizes.render;
    m_sizes = sizes;
    // After initialize there is nothing sized to release yet; later calls free the old targets
    // before the new ones are made, so both sets do not take memory at once.
    if (!m_firstResize)
        m_targets.releaseSizedTargets();
    m_targets.createSizedTargets(m_sizes, m_samples);
    // The light tile texture is new and has not been cleared, so the lists no longer count as
    // empty until cullLights clears them.
    m_lightListsEmpty = false;
    // The framebuffers attach the sized textures, so they come after createSizedTargets. This
    // replaces the value that initialize took from the fixed targets.
    m_complete = m_targets.createFramebuffers() && m_shadows.complete();
    // The limit per tile depends on the tile count. cullLights passes it to the shader, and a
    // value below the usual maximum is logged because lights may then be missing from crowded
    // tiles.
    m_lightsPerTile = lightsPerTileFor(m_sizes.tiles.width() * m_sizes.tiles.height());
    if (m_lightsPerTile < kMaxLightsPerTile)
        qWarning() << "deferred renderer:" << m_sizes.tiles.width() * m_sizes.tiles.height()
                   << "light tiles: each keeps at most" << m_lightsPerTile << "lights";
    m_firstResize = false;
    // Needs the new G-buffer framebuffer, whose sample positions it reads.
    updateSamplePattern();
    m_post.resize(m_sizes.render);
    if (m_lighting)
        m_lighting->resize(*this);
    return m_sizes.render;
}

// Reads the sample positions the driver really uses in the G-buffer and derives the temporal
// resolve's filter taps from them. The G-buffer is bound for the query and the earlier draw
// framebuffer is bound again afterwards.
void CDeferredRenderer::updateSamplePattern()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    GLint previous = 0;
    f->glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previous);
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_targets.gbufferFramebuffer());
    GLint samples = 0;
    f->glGetIntegerv(GL_SAMPLES, &samples);
    m_samplePositions.clear();
    // A framebuffer without multisampling reports 0 samples. The loop still runs once and keeps
    // the pixel centre (0.5, 0.5), so the filter always gets at least one position.
    for (GLint i = 0; i < std::max(1, samples); ++i) {
        GLfloat position[2] = {0.5f, 0.5f};
        if (samples > 0)
            f->glGetMultisamplefv(GL_SAMPLE_POSITION, GLuint(i), position);
        m_samplePositions.emplace_back(position[0], position[1]);
        qCDebug(lcStartupDiagnostics) << "deferred renderer: sample position" << i << position[0] << position[1];
    }
    f->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previous));

    m_programs.setResolveTaps(resolveFilterTaps(m_samplePositions));
}

// Returns to the state before initialize and can be called when nothing was created, as initialize
// does on its first run. The lighting goes first, while the renderer's targets it was given still
// exist. The lighting object itself is kept, so a later initialize sets it up again.
void CDeferredRenderer::releaseGL()
{
    if (m_lighting)
        m_lighting->releaseGL();
    m_post.releaseGL();
    m_targets.releaseGL();
    m_lightListsEmpty = false;
    m_programs.releaseGL();
    m_shadows.releaseGL();
    // Assigning a fresh timer drops what the old one held, so no timer carries over into the next
    // context.
    for (GLGroupTimer& timer : m_timers)
        timer = GLGroupTimer();
    m_initialized = false;
    m_complete = false;
    m_firstResize = true;
    m_context = nullptr;
}

// ---------------------------------------------------------------- frame

void CDeferredRenderer::runPreexposure(GLuint preexposeBuffer)
{
    if (!m_programs.preexposeProgram().isValid() || preexposeBuffer == 0)
        return;
    GLDebugGroup group(passName(PassPreexposure), &passTimer(PassPreexposure));
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // The old contents are given up, so the driver need not wait for earlier readers. The shader
    // must therefore write all it wants read later.
    f->glInvalidateBufferData(preexposeBuffer);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, preexposeBuffer);
    f->glUseProgram(m_programs.preexposeProgram());
    f->glDispatchCompute(1, 1, 1);
    f->glUseProgram(0);
    // The buffer is written as shader storage and then read as a uniform block at binding 3.
    // Without this barrier later shaders could read it before the write is visible.
    f->glMemoryBarrier(GL_UNIFORM_BARRIER_BIT);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 3, preexposeBuffer);
}

// Prepares the main geometry pass. Depth is reversed: 0 is far, larger is nearer, hence the clear
// to 0 and the GL_GREATER test. For example, a surface at 0.3 replaces the cleared 0, and one at
// 0.5 then replaces it.
void CDeferredRenderer::bindGBuffer()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // Velocity and emission start at zero so that pixels nobody draws hold defined values. The
    // packed target is only invalidated, so undrawn pixels there hold undefined data.
    clearTexture(m_targets.gbufferVelocity(), GL_RG);
    clearTexture(m_targets.gbufferEmission(), GL_RGB);
    f->glInvalidateTexImage(m_targets.gbufferPacked(), 0);
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_targets.gbufferFramebuffer());
    f->glDisable(GL_SCISSOR_TEST);
    f->glDisable(GL_STENCIL_TEST);
    f->glDisable(GL_MULTISAMPLE);
    f->glDisable(GL_BLEND);
    f->glDepthMask(GL_TRUE);
    f->glEnable(GL_DEPTH_TEST);
    f->glDepthFunc(GL_GREATER);
    f->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    f->glDepthRange(0.0, 1.0);
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glViewport(0, 0, m_sizes.render.width(), m_sizes.render.height());
    const float zero = 0.0f;
    // The clear obeys the scissor test and the depth mask, so it comes after both were set above;
    // otherwise part or all of the old depth could remain.
    f->glClearNamedFramebufferfv(m_targets.gbufferFramebuffer(), GL_DEPTH, 0, &zero);
    f->glMemoryBarrier(GL_ALL_BARRIER_BITS);
}

// The same reversed depth set-up for the water layer, with its own framebuffer and depth. The
// state is set again in full because the draws in between may have changed it. Colour is
// invalidated, so only water depth tells where water was drawn.
void CDeferredRenderer::bindWaterGBuffer()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_targets.waterFramebuffer());
    const GLenum colour0 = GL_COLOR_ATTACHMENT0;
    f->glInvalidateNamedFramebufferData(m_targets.waterFramebuffer(), 1, &colour0);
    f->glDisable(GL_BLEND);
    f->glDisable(GL_SCISSOR_TEST);
    f->glDepthMask(GL_TRUE);
    f->glDisable(GL_DEPTH_CLAMP);
    f->glEnable(GL_DEPTH_TEST);
    f->glDepthFunc(GL_GREATER);
    f->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    f->glDepthRange(0.0, 1.0);
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glDisable(GL_MULTISAMPLE);
    f->glViewport(0, 0, m_sizes.render.width(), m_sizes.render.height());
    const float zero = 0.0f;
    f->glClearNamedFramebufferfv(m_targets.waterFramebuffer(), GL_DEPTH, 0, &zero);
}

// Condenses the scene and water depth into bounds per pixel, per tile and for the whole view, and
// writes the resolved velocity and the scattering depth as well. Shadow partitions, both tile
// cullings and the temporal resolve read these results, so it runs before them.
void CDeferredRenderer::reduceDepth()
{
    if (!m_programs.depthReductionProgram().isValid())
        return;
    GLDebugGroup group(passName(PassDepthReduction), &passTimer(PassDepthReduction));
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_FRAMEBUFFER_BARRIER_BIT);
    for (GLuint t : {m_targets.pixelDepthBounds(), m_targets.resolvedVelocity(), m_targets.tileDepthBounds(),
                     m_targets.scatteringDepth()})
        f->glInvalidateTexImage(t, 0);
    const GLuint initial[4] = {0x7F7FFFFFu, 0x7F7FFFFFu, 0u, 0u}; // FLT_MAX, FLT_MAX, 0, 0
    // The values are the bit patterns of floats, written as integers so that they reach the buffer
    // unchanged. The 16 byte pattern is repeated over the buffer. A minimum starts at the largest
    // finite float and a maximum at 0, so depths found later can replace both.
    f->glClearNamedBufferData(m_targets.minMaxDepthBuffer(), GL_RGBA32UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT, initial);
    f->glBindTextureUnit(14, m_targets.gbufferDepth());
    f->glBindTextureUnit(15, m_targets.waterDepth());
    f->glBindTextureUnit(1, m_targets.gbufferVelocity());
    // Bound with all its layers (GL_TRUE), unlike the other outputs, which are bound as single
    // images.
    f->glBindImageTexture(0, m_targets.pixelDepthBounds(), 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_R32F);
    f->glBindImageTexture(1, m_targets.resolvedVelocity(), 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RG16F);
    f->glBindImageTexture(5, m_targets.tileDepthBounds(), 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA32F);
    f->glBindImageTexture(3, m_targets.scatteringDepth(), 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32F);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 4, m_targets.minMaxDepthBuffer());
    f->glUseProgram(m_programs.depthReductionProgram());
    f->glUniform2i(22, 5, 5);
    // One work group for each light tile.
    f->glDispatchCompute(GLuint(m_sizes.tiles.width()), GLuint(m_sizes.tiles.height()), 1);
    f->glUseProgram(0);
    f->glMemoryBarrier(GL_UNIFORM_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT
                       | GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);
    // The bounds written as storage are offered to later shaders as a uniform block; the uniform
    // barrier above makes that read valid.
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 4, m_targets.minMaxDepthBuffer());
}

// Sorts the pixels into classes with one program run twice: the first run fills the pixel buffer
// and the class counters, the second turns the counters into indirect dispatch arguments. The
// lighting then starts only as many groups per class as are needed, without the CPU reading the
// counts back.
void CDeferredRenderer::classifyPixels()
{
    if (!m_programs.classifyProgram().isValid())
        return;
    GLDebugGroup group(passName(PassClassification), &passTimer(PassClassification));
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // Null data clears to zero. The counters must start there each frame, or the counts of the
    // last frame would be added to.
    f->glClearNamedBufferData(m_targets.classCounterBuffer(), GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, nullptr);
    f->glInvalidateBufferData(m_targets.pixelBuffer());
    f->glInvalidateBufferData(m_targets.indirectBuffer());
    f->glBindTextureUnit(12, m_targets.gbufferPacked());
    f->glBindTextureUnit(13, m_targets.waterPacked());
    f->glBindTextureUnit(14, m_targets.gbufferDepth());
    f->glBindTextureUnit(15, m_targets.waterDepth());
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 10, m_targets.pixelBuffer());
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 11, m_targets.classCounterBuffer());
    f->glUseProgram(m_programs.classifyProgram());
    const GLint writeIndirect = f->glGetUniformLocation(m_programs.classifyProgram(), "writeIndirect");
    f->glUniform1i(writeIndirect, 0);
    f->glUniform1ui(f->glGetUniformLocation(m_programs.classifyProgram(), "PIXEL_BUFFER_SIZE"),
                    GLuint(m_sizes.render.width() * m_sizes.render.height()));
    // The division truncates: a height of 1080 would give 67 groups and lose 8 rows, so the render
    // size has to be a multiple of 16 for the count to be exact.
    f->glDispatchCompute(GLuint(m_sizes.render.width() / 16), GLuint(m_sizes.render.height() / 16), 1);
    // The second run reads the counters the first one wrote, so those writes must be visible
    // before it starts.
    f->glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_ATOMIC_COUNTER_BARRIER_BIT);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 12, m_targets.indirectBuffer());
    f->glUniform1i(writeIndirect, 1);
    f->glDispatchCompute(1, 1, 1);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 12, 0);
    f->glUseProgram(0);
    // The command barrier is for glDispatchComputeIndirect, which reads its group counts from the
    // buffer just written.
    f->glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_COMMAND_BARRIER_BIT);
}

// Fits the shadow partitions to the depths really visible, so it needs the buffers and the
// per-pixel bounds that reduceDepth wrote this frame.
void CDeferredRenderer::reduceShadowPartitions(bool useLiSPSM)
{
    GLDebugGroup group(passName(PassShadowPartitions), &passTimer(PassShadowPartitions));
    m_shadows.reducePartitions(useLiSPSM, m_targets.minMaxDepthBuffer(), m_targets.pixelDepthBounds(), m_sizes.render);
}

void CDeferredRenderer::bindShadowCasterTarget()
{
    m_shadows.bindCasterTarget();
}

// Works on what was drawn since bindShadowCasterTarget, and so comes after the casters and before
// the lighting binds the shadows for lookup.
void CDeferredRenderer::resolveShadowCascades()
{
    GLDebugGroup group(passName(PassShadowResolve), &passTimer(PassShadowResolve));
    m_shadows.resolve();
}

// Builds the list of lights for each tile from the tile depth bounds of reduceDepth. With no
// lights, or no program yet, the cleared tiles remain and the lighting finds empty lists.
void CDeferredRenderer::cullLights(GLuint lightCount)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // No list of an earlier frame may survive, with or without lights now.
    const GLuint zero = 0;
    f->glClearTexImage(m_targets.lightTiles(), 0, GL_RED_INTEGER, GL_UNSIGNED_INT, &zero);
    // Set as soon as the tiles are cleared and taken back only when the culling really runs, so
    // the flag is right on the early return too.
    m_lightListsEmpty = true;
    if (lightCount == 0 || !m_programs.lightCullingProgram().isValid())
        return;
    m_lightListsEmpty = false;
    GLDebugGroup group(passName(PassLightCulling), &passTimer(PassLightCulling));
    f->glClearNamedBufferData(m_targets.lightCounterBuffer(), GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, nullptr);
    f->glInvalidateBufferData(m_targets.lightIndexBuffer());
    f->glBindTextureUnit(9, m_targets.tileDepthBounds());
    f->glBindImageTexture(2, m_targets.lightTiles(), 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32UI);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, m_targets.lightIndexBuffer());
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 13, m_targets.lightCounterBuffer());
    f->glUseProgram(m_programs.lightCullingProgram());
    f->glUniform1ui(21, GLuint(m_lightsPerTile));
    f->glDispatchCompute(GLuint(m_sizes.tiles.width()), GLuint(m_sizes.tiles.height()), 1);
    f->glUseProgram(0);
    f->glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT
                       | GL_TEXTURE_FETCH_BARRIER_BIT);
}

// Tells whether a pass could run now; nothing is ready until the first resize has made the
// targets. For the particle-field culling and the depth copy the question also requests the
// program, so asking early lets it be there by the time it is needed.
bool CDeferredRenderer::passReady(EPass pass)
{
    if (!m_initialized || m_firstResize)
        return false;
    switch (pass) {
    case PassPreexposure:
        return m_programs.preexposeProgram().isValid();
    case PassDepthReduction:
        return m_programs.depthReductionProgram().isValid();
    case PassClassification:
        return m_programs.classifyProgram().isValid();
    case PassLightCulling:
        return m_programs.lightCullingProgram().isValid();
    case PassParticleFieldCulling:
        return m_programs.ensureParticleFieldProgram();
    case PassLighting:
        return m_lighting != nullptr && m_lighting->isReady();
    case PassTemporalResolve:
        return m_programs.resolveProgram().isValid();
    case PassDepthCopy:
        return m_programs.ensureCopyDepthProgram();
    case PassPostProcess:
        return m_programs.postProcessProgram().isValid();
    default:
        return true; // the shadow and post-effect passes check their own programs
    }
}

void CDeferredRenderer::setParticleFieldLibrary(const QString& file)
{
    m_programs.setParticleFieldLibrary(file);
}

// The counterpart of cullLights for particle emitters. It uses the same texture unit 9, image unit
// 2 and storage binding 2, so each of the two binds its own resources, and bindLightingInputs
// later puts the light index buffer back at binding 2.
void CDeferredRenderer::cullParticleFields(GLuint emitterCount)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const GLuint zero = 0;
    f->glClearTexImage(m_targets.particleTiles(), 0, GL_RED_INTEGER, GL_UNSIGNED_INT, &zero);
    if (emitterCount == 0 || !m_programs.ensureParticleFieldProgram())
        return;
    GLDebugGroup group(passName(PassParticleFieldCulling), &passTimer(PassParticleFieldCulling));
    f->glInvalidateBufferData(m_targets.particleIndexBuffer());
    f->glBindTextureUnit(9, m_targets.tileDepthBounds());
    f->glBindImageTexture(2, m_targets.particleTiles(), 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32UI);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, m_targets.particleIndexBuffer());
    // A range of zero bytes is an error in GL, so without emitter data the binding is left as it
    // is.
    if (m_particleFields && m_particleFieldsBytes > 0)
        f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, kParticleFieldsBinding, m_particleFields,
                             m_particleFieldsOffset, m_particleFieldsBytes);
    f->glUseProgram(m_programs.particleFieldProgram());
    f->glUniform1ui(4, emitterCount);
    f->glUniform1ui(21, GLuint(kMaxEmittersPerTile));
    f->glDispatchCompute(GLuint(m_sizes.tiles.width()), GLuint(m_sizes.tiles.height()), 1);
    f->glUseProgram(0);
    f->glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT
                       | GL_TEXTURE_FETCH_BARRIER_BIT);
}

// Gathers the results of the earlier passes at the bindings the lighting shaders read. The barrier
// comes first because most of them were written by compute shaders as images or storage.
void CDeferredRenderer::bindLightingInputs()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT
                       | GL_COMMAND_BARRIER_BIT);
    f->glBindTextureUnit(16, m_targets.gbufferEmission());
    f->glBindTextureUnit(11, m_targets.historyColor());
    f->glBindTextureUnit(6, m_targets.lightTiles());
    m_shadows.bindForLookup();
    f->glBindTextureUnit(12, m_targets.gbufferPacked());
    f->glBindTextureUnit(13, m_targets.waterPacked());
    f->glBindTextureUnit(14, m_targets.gbufferDepth());
    f->glBindTextureUnit(15, m_targets.waterDepth());
    f->glBindTextureUnit(17, m_targets.scatteringResult(0));
    f->glBindTextureUnit(18, m_targets.scatteringResult(1));
    f->glBindTextureUnit(19, m_targets.scatteringDepthLayer());
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, m_targets.lightIndexBuffer());
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 10, m_targets.pixelBuffer());
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 11, m_targets.classCounterBuffer());
    f->glBindImageTexture(0, m_targets.litColor(), 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R11F_G11F_B10F);
    // Stays bound for the dispatchPixelClass calls of the lighting; bindLitColor unbinds it.
    f->glBindBuffer(GL_DISPATCH_INDIRECT_BUFFER, m_targets.indirectBuffer());
}

// Starts the lighting groups of one class. The offset counts bytes into the bound indirect buffer,
// so bindLightingInputs and classifyPixels must have run and the class's compute program must be
// in use.
void CDeferredRenderer::dispatchPixelClass(EPixelClass pixelClass)
{
    gl()->glDispatchComputeIndirect(GLintptr(indirectDispatchOffset(pixelClass)));
}

void CDeferredRenderer::renderLighting(uint32_t visualMode, bool night)
{
    if (m_lighting) {
        GLDebugGroup group(passName(PassLighting), &passTimer(PassLighting));
        bindLightingInputs();
        m_lighting->render(*this, visualMode, night);
    }
    // Done even without a lighting, so that the caller's following draws find the lit framebuffer
    // bound either way.
    bindLitColor();
}

// Switches from compute writes to drawing on top of the lit colour, with the reversed depth
// convention. Depth test, depth mask and blending are not touched here; the draws that follow
// choose them.
void CDeferredRenderer::bindLitColor()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glMemoryBarrier(GL_FRAMEBUFFER_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT);
    f->glBindBuffer(GL_DISPATCH_INDIRECT_BUFFER, 0);
    f->glDisable(GL_CULL_FACE);
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_targets.litFramebuffer());
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glViewport(0, 0, m_sizes.render.width(), m_sizes.render.height());
    f->glDisable(GL_DEPTH_CLAMP);
    f->glDepthFunc(GL_GREATER);
    f->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    f->glDepthRange(0.0, 1.0);
}

// Blends the lit colour with the history, using the velocity from reduceDepth, into the resolved
// colour that the post effects and drawPostProcess read.
void CDeferredRenderer::resolveTemporal()
{
    if (!m_programs.resolveProgram().isValid())
        return;
    GLDebugGroup group(passName(PassTemporalResolve), &passTimer(PassTemporalResolve));
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_FRAMEBUFFER_BARRIER_BIT);
    // The emission is not needed after the lighting, so its contents are dropped here. The
    // lighting reads it at unit 16 and therefore has to be finished before this pass.
    f->glInvalidateTexImage(m_targets.gbufferEmission(), 0);
    f->glInvalidateTexImage(m_targets.resolvedColor(), 0);
    f->glBindTextureUnit(1, m_targets.resolvedVelocity());
    f->glBindTextureUnit(2, m_targets.historyColor());
    f->glBindTextureUnit(15, m_targets.waterDepth());
    f->glBindImageTexture(0, m_targets.resolvedColor(), 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R11F_G11F_B10F);
    // The lit colour and the nearest depth are read as images (cheaper than texel fetches on llvmpipe).
    f->glBindImageTexture(1, m_targets.litColor(), 0, GL_FALSE, 0, GL_READ_ONLY, GL_R11F_G11F_B10F);
    f->glBindImageTexture(2, m_targets.nearestDepthView(), 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32F);
    f->glUseProgram(m_programs.resolveProgram());
    // As in classifyPixels, the group count is exact only for render sizes that are multiples of
    // 16.
    f->glDispatchCompute(GLuint(m_sizes.render.width() / 16), GLuint(m_sizes.render.height() / 16), 1);
    f->glUseProgram(0);
    f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_FRAMEBUFFER_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT);
}

// Makes the output texture the draw target. Without the depth copy a 0 detaches the depth
// attachment, so one left from an earlier call is not tested against.
void CDeferredRenderer::bindOutput(bool withDepthCopy)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT);
    // The output view may have been attached for a blit since (present); the sRGB texture is the target here.
    f->glNamedFramebufferTexture(m_targets.outputFramebuffer(), GL_COLOR_ATTACHMENT0, m_targets.outputTexture(), 0);
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_targets.outputFramebuffer());
    f->glViewport(0, 0, m_sizes.render.width(), m_sizes.render.height());
    f->glNamedFramebufferTexture(m_targets.outputFramebuffer(), GL_DEPTH_ATTACHMENT,
                                 withDepthCopy ? m_targets.depthCopy() : 0u, 0);
}

void CDeferredRenderer::copyOverlayDepth()
{
    // The scene's nearest depth into the depth copy, through the output framebuffer (its depth attachment).
    bindOutput(true);
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!m_programs.ensureCopyDepthProgram())
        return;
    GLDebugGroup group(passName(PassDepthCopy), &passTimer(PassDepthCopy));
    const float zero = 0.0f;
    // Cleared to the far value 0 before the copy with GL_GREATER: a depth of 0.2 passes and is
    // stored, while an empty pixel of 0 fails and leaves the same 0.
    f->glClearTexImage(m_targets.depthCopy(), 0, GL_DEPTH_COMPONENT, GL_FLOAT, &zero);
    f->glDepthFunc(GL_GREATER);
    f->glDepthMask(GL_TRUE);
    f->glEnable(GL_DEPTH_TEST);
    f->glDisable(GL_BLEND);
    // The output colour is attached to the same framebuffer and must not be touched by the depth
    // quad. The mask is opened again at the end for the draws that follow.
    f->glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    f->glBindTextureUnit(5, m_targets.nearestDepthView());
    f->glUseProgram(m_programs.copyDepthProgram());
    f->glBindVertexArray(m_targets.vertexArray());
    f->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    f->glBindVertexArray(0);
    f->glUseProgram(0);
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

// Draws the resolved colour through a tone curve over the whole output. It does not bind the
// output framebuffer, so bindOutput has to come first; the old picture is invalidated.
void CDeferredRenderer::drawPostProcess(bool grayscale, int toneMap)
{
    if (!m_programs.postProcessProgram().isValid())
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    GLDebugGroup group(passName(PassPostProcess), &passTimer(PassPostProcess));
    const GLenum colour0 = GL_COLOR_ATTACHMENT0;
    f->glInvalidateNamedFramebufferData(m_targets.outputFramebuffer(), 1, &colour0);
    f->glBindTextureUnit(0, m_targets.resolvedColor());
    f->glDisable(GL_DEPTH_TEST);
    f->glDisable(GL_STENCIL_TEST);
    // The shader's values are stored as they are, without GL encoding them for the sRGB target.
    f->glDisable(GL_FRAMEBUFFER_SRGB);
    f->glDisable(GL_BLEND);
    f->glDisable(GL_CULL_FACE);
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    if (!isToneMap(toneMap)) {
        // There is no curve 7 (nor any beyond 8): an unknown index from the settings shows the linear image.
        if (m_warnedToneMap != toneMap)
            qWarning() << "deferred renderer: unknown tone mapping" << toneMap << "- linear used";
        // Remembers the last unknown index so that it is not logged every frame: 7, 7, 7 warns
        // once, but 7, 9, 7 warns three times.
        m_warnedToneMap = toneMap;
        toneMap = ToneLinear;
    }
    // The program can change from frame to frame, from the one with every curve to the
    // single-curve one once it has come, so uniforms are looked up and set on each draw.
    const GLuint program = m_programs.postProcessProgramFor(toneMap);
    f->glUseProgram(program);
    f->glUniform1i(f->glGetUniformLocation(program, "grayscale"), grayscale ? 1 : 0);
    f->glUniform1i(f->glGetUniformLocation(program, "sharpen"), 1);
    // Only the program with every curve picks one by subroutine, with the curve's index as the
    // subroutine's index. GL forgets this choice at each glUseProgram, so it is set after it every
    // time.
    if (program == m_programs.postProcessProgram()) {
        const GLuint subroutine = GLuint(toneMap);
        f->glUniformSubroutinesuiv(GL_FRAGMENT_SHADER, 1, &subroutine);
    }
    f->glBindVertexArray(m_targets.vertexArray());
    drawFullScreenQuad();
    f->glBindVertexArray(0);
    f->glUseProgram(0);
}

// Comes after the lighting and the temporal resolve, which both read the current history.
void CDeferredRenderer::swapHistory()
{
    m_targets.swapHistory();
}

// The three effects below read the resolved colour and draw back into its framebuffer, so they
// belong between resolveTemporal and drawPostProcess. Before the first resize there are no sized
// targets to work on.
void CDeferredRenderer::renderDepthOfField(float nearMeters, float farMeters)
{
    if (m_firstResize)
        return;
    GLDebugGroup group(passName(PassDepthOfField), &passTimer(PassDepthOfField));
    m_post.renderDepthOfField(nearMeters, farMeters, m_targets.resolvedColor(), m_targets.resolvedFramebuffer(),
                              m_targets.nearestDepthView());
}

// A bloom factor of zero would add nothing, so the whole pass is saved.
void CDeferredRenderer::renderBloom(bool bloomFactorZero)
{
    if (m_firstResize || bloomFactorZero)
        return;
    GLDebugGroup group(passName(PassBloom), &passTimer(PassBloom));
    m_post.renderBloom(m_targets.resolvedColor(), m_targets.resolvedFramebuffer());
}

void CDeferredRenderer::renderSignalNoise(float level)
{
    if (m_firstResize)
        return;
    GLDebugGroup group(passName(PassSignalNoise), &passTimer(PassSignalNoise));
    m_post.renderSignalNoise(level, m_targets.resolvedColor(), m_targets.resolvedFramebuffer());
}
