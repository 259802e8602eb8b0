/*
 * Changes a resolved HDR colour in place through chains of full-screen passes, each drawing into
 * textures that a later one samples. initialize has to come first, as it makes the programs,
 * framebuffers and vertex array; resize then allocates the targets, and the three render calls
 * return early while the size is empty or their programs have not come. Depth of field and bloom
 * share one framebuffer that gets new attachments from pass to pass, so nothing may rely on what
 * an earlier pass left attached. The render calls switch blending, depth test, stencil test and
 * culling off and leave them off.
 */
#include "render/deferred/CPostEffects.h"
#include "app/CProgramPreparation.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "render/TextureSampling.h"
#include "render/deferred/DeferredMath.h"

#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cmath>

namespace
{
const QString kHeader = QStringLiteral(":/deferred_header.glsl");
const QString kFullScreen = QStringLiteral(":/gl/fullscreen.vsh");

// Adds the fragment sources in list order, so a helper such as noise.glsl stands before the pass's
// own source. With header set, each source gets the header, not just the first.
CShaderProgramBuilder fullScreenBuilder(const QString& name, const QStringList& fragmentSources, bool header)
{
    CShaderProgramBuilder builder(name);
    builder.addStage(CShaderProgramBuilder::Vertex, kFullScreen);
    for (const QString& source : fragmentSources)
        builder.addStage(CShaderProgramBuilder::Fragment, source, header ? QStringList{kHeader} : QStringList{});
    return builder;
}

// Fills resolution with the target size and its reciprocals, for 960 x 540 about (960, 540,
// 0.00104, 0.00185). glUniform4f writes to the program in use, and program serves only for the
// lookup, so the caller must have made it current. Neither side may be 0; the callers clamp both
// to at least 1.
void setResolution(QOpenGLFunctions_4_5_Compatibility* f, GLuint program, int w, int h)
{
    f->glUniform4f(f->glGetUniformLocation(program, "resolution"), float(w), float(h), 1.0f / float(w),
                   1.0f / float(h));
}
} // namespace

// With a program preparation installed this returns true before the programs are there, so callers
// have to ask the ready methods; without one it is true only if all three effects are complete.
// Must run before resize, which attaches the combine texture to m_combineFbo.
bool CPostEffects::initialize()
{
    // Each program comes when the program preparation has built it (at once without one); the passes wait for
    // theirs (bloomReady, depthOfFieldReady, noiseReady).
    struct SProgram
    {
        GLProgram* target;
        const char* name;
        QStringList sources;
        bool header;
    };
    const SProgram programs[] = {
        {&m_downsample, "bloom downsample", {QStringLiteral(":/bloomDownsample.frag")}, false},
        {&m_upsample, "bloom upsample", {QStringLiteral(":/bloomUpsample.frag")}, false},
        {&m_bloomBlit, "bloom composite", {QStringLiteral(":/bloomBlit.frag")}, true},
        {&m_coc, "depth of field CoC", {QStringLiteral(":/gBuffer_func.glsl"), QStringLiteral(":/dofCoc.frag")}, true},
        {&m_dofBlur, "depth of field blur", {QStringLiteral(":/noise.glsl"), QStringLiteral(":/dofBlur.frag")}, true},
        {&m_dofMipmap, "depth of field mipmap", {QStringLiteral(":/dofMipmap.frag")}, false},
        {&m_dofTiles, "depth of field tiles", {QStringLiteral(":/dofTiles.frag")}, false},
        {&m_dofDilate, "depth of field dilate", {QStringLiteral(":/dofDilate.frag")}, false},
        {&m_dofMedian, "depth of field median", {QStringLiteral(":/dofMedian.frag")}, false},
        {&m_dofCombine, "depth of field combine", {QStringLiteral(":/dofCombine.frag")}, false},
        {&m_signalNoise, "signal noise", {QStringLiteral(":/noise.glsl"), QStringLiteral(":/signalNoise.fsh")}, true},
    };
    // The bloom's last program comes once the worker has drawn the whole bloom with the state the frame draws it
    // with (warmUpBloom): the view's first bloom then finds the renderer's compiled variants in the shader cache.
    const QSize warmUpSize = preparedWarmUpSize();
    for (const SProgram& p : programs) {
        // Copied out of the table because the callback may run after this function has returned
        // and the table is gone. It points into this object, which has to stay alive at the same
        // address until its programs have come.
        GLProgram* target = p.target;
        CProgramPreparation::Warm warm;
        // bloomReady stays false until the composite arrives, so hanging the warm-up on this
        // program holds back the real bloom. The program passed in is ignored, since warmUpBloom
        // builds its own three.
        if (target == &m_bloomBlit && !warmUpSize.isEmpty())
            warm = [warmUpSize](GLuint) { warmUpBloom(warmUpSize); };
        prepareProgram(
            fullScreenBuilder(QString::fromLatin1(p.name), p.sources, p.header),
            [target](GLProgram program) { *target = std::move(program); }, {}, std::move(warm));
    }
    m_framebuffer = GLFramebuffer::create();
    m_combineFbo = GLFramebuffer::create();
    m_vertexArray = GLVertexArray::create();
    if (CProgramPreparation::current())
        return true; // failures are logged as the programs come
    return bloomReady() && depthOfFieldReady() && noiseReady();
}

// Runs renderBloom on a temporary object with default settings, whose strength of 1 gets past the
// early return there. Framebuffers and vertex arrays are not shared between contexts, so it
// creates its own on the current one. The picture is thrown away with the locals.
void CPostEffects::warmUpBloom(const QSize& size)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    if (!f || size.isEmpty())
        return;
    // Programs of its own, from the same sources (the shader cache knows a program by its code, not its name).
    CPostEffects effects;
    effects.m_downsample =
        fullScreenBuilder(QStringLiteral("bloom downsample"), {QStringLiteral(":/bloomDownsample.frag")}, false).build();
    effects.m_upsample =
        fullScreenBuilder(QStringLiteral("bloom upsample"), {QStringLiteral(":/bloomUpsample.frag")}, false).build();
    effects.m_bloomBlit =
        fullScreenBuilder(QStringLiteral("bloom composite"), {QStringLiteral(":/bloomBlit.frag")}, true).build();
    effects.m_framebuffer = GLFramebuffer::create();
    effects.m_vertexArray = GLVertexArray::create();
    // Allocates the bloom chain and sets m_size; without it renderBloom would return at once.
    effects.resize(size);
    // The resolved colour as the deferred renderer makes it, with its framebuffer.
    GLTexture resolved = GLTexture::create(GL_TEXTURE_2D);
    f->glTextureStorage2D(resolved, 1, GL_R11F_G11F_B10F, size.width(), size.height());
    setTextureSampling(resolved, GL_LINEAR, GL_LINEAR);
    GLFramebuffer resolvedFbo = GLFramebuffer::create();
    f->glNamedFramebufferTexture(resolvedFbo, GL_COLOR_ATTACHMENT0, resolved, 0);
    // A new context starts with a -1..1 clip depth and multisampling on, so both are set to the
    // frame's state before drawing.
    f->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    f->glDisable(GL_MULTISAMPLE);
    effects.renderBloom(resolved, resolvedFbo);
    f->glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Waits until the draws have run, so the warm-up is over when this returns and not merely
    // queued.
    f->glFinish();
}

bool CPostEffects::bloomReady() const
{
    return m_downsample.isValid() && m_upsample.isValid() && m_bloomBlit.isValid();
}

// All seven programs are needed, because each stage feeds a later one and only the last writes the
// result.
bool CPostEffects::depthOfFieldReady() const
{
    return m_coc.isValid() && m_dofBlur.isValid() && m_dofMipmap.isValid() && m_dofTiles.isValid()
           && m_dofDilate.isValid() && m_dofMedian.isValid() && m_dofCombine.isValid();
}

bool CPostEffects::noiseReady() const
{
    return m_signalNoise.isValid();
}

// Clearing m_size matters twice: the render calls then return early, and the next resize does not
// take an unchanged size as a sign that the targets still exist. The settings in m_bloom are kept.
void CPostEffects::releaseGL()
{
    m_downsample = GLProgram();
    m_upsample = GLProgram();
    m_bloomBlit = GLProgram();
    m_coc = GLProgram();
    m_dofBlur = GLProgram();
    m_signalNoise = GLProgram();
    for (GLProgram* p : {&m_dofMipmap, &m_dofTiles, &m_dofDilate, &m_dofMedian, &m_dofCombine})
        p->reset();
    m_bloomChain = GLTexture();
    m_noiseCopy = GLTexture();
    for (GLTexture* t : {&m_dofColor, &m_dofCoc, &m_dofDilated, &m_blurColor, &m_blurAlpha, &m_medianColor,
                         &m_medianAlpha, &m_combine, &m_dofReduction[0], &m_dofReduction[1], &m_dofReduction[2],
                         &m_dofReduction[3]})
        t->reset();
    m_aligned = QSize();
    m_dofMips = 0;
    m_framebuffer = GLFramebuffer();
    m_combineFbo = GLFramebuffer();
    m_vertexArray = GLVertexArray();
    m_size = QSize();
}

// An unchanged or empty size keeps the present targets. Texture storage is immutable, so another
// size needs new texture objects.
void CPostEffects::resize(const QSize& renderSize)
{
    if (renderSize == m_size || renderSize.isEmpty())
        return;
    // m_bloom.levels is read only in this method, so a change made through bloomSettings counts
    // from the next new size. The passes go by m_levels, the number of levels allocated.
    m_size = renderSize;
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    // The render scale stays 1: the bloom chain starts at the render size.
    m_levels = deferred::bloomLevelsFor(m_bloom.levels, renderSize.width());
    m_bloomChain = GLTexture::create(GL_TEXTURE_2D);
    f->glTextureStorage2D(m_bloomChain, m_levels, GL_R11F_G11F_B10F, renderSize.width(), renderSize.height());
    f->glTextureParameteri(m_bloomChain, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST);
    f->glTextureParameteri(m_bloomChain, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    f->glTextureParameteri(m_bloomChain, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    f->glTextureParameteri(m_bloomChain, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    m_noiseCopy = GLTexture::create(GL_TEXTURE_2D);
    // glCopyImageSubData converts nothing and needs compatible formats, so the copy has the format
    // of the resolved colour.
    f->glTextureStorage2D(m_noiseCopy, 1, GL_R11F_G11F_B10F, renderSize.width(), renderSize.height());
    f->glTextureParameteri(m_noiseCopy, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    f->glTextureParameteri(m_noiseCopy, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    f->glTextureParameteri(m_noiseCopy, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    f->glTextureParameteri(m_noiseCopy, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    createDepthOfFieldTargets(renderSize);
}

// Makes two families of targets: colour, CoC and tiles follow the aligned size, while gather,
// median and combine follow the plain render size.
void CPostEffects::createDepthOfFieldTargets(const QSize& renderSize)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    auto texture = [f](GLenum format, int w, int h, int levels, GLenum minFilter, GLenum magFilter) {
        GLTexture t = GLTexture::create(GL_TEXTURE_2D);
        f->glTextureStorage2D(t, levels, format, std::max(1, w), std::max(1, h));
        f->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, minFilter);
        f->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, magFilter);
        f->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        f->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        return t;
    };
    // The 16-aligned size, up to four mip levels, one tile per 16 x 16 pixels.
    m_aligned = QSize((renderSize.width() + 15) / 16 * 16, (renderSize.height() + 15) / 16 * 16);
    // An aligned side is at least 16, so log2 plus 1 is at least 5 and the clamp yields 4 levels.
    // For 1920 x 1080, (1080 + 15) / 16 gives 68 tile rows, so the aligned size is 1920 x 1088.
    const int smaller = std::min(m_aligned.width(), m_aligned.height());
    m_dofMips = std::clamp(int(std::floor(std::log2(double(smaller)))) + 1, 1, 4);
    const int aw = m_aligned.width(), ah = m_aligned.height();
    m_dofColor = texture(GL_R11F_G11F_B10F, aw, ah, m_dofMips, GL_LINEAR_MIPMAP_NEAREST, GL_NEAREST);
    m_dofCoc = texture(GL_R16F, aw, ah, m_dofMips, GL_NEAREST_MIPMAP_NEAREST, GL_NEAREST);
    // Every channel of the CoC texture reads as red; without the swizzle green and blue would read
    // 0 and alpha 1.
    const GLint swizzle[4] = {GL_RED, GL_RED, GL_RED, GL_RED};
    f->glTextureParameteriv(m_dofCoc, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    // Sides that are multiples of 16 halve exactly four times: 1920 x 1088 gives 960 x 544, 480 x
    // 272, 240 x 136 and 120 x 68, so no row or column is lost on the way to the tiles.
    for (int i = 0; i < 4; ++i)
        m_dofReduction[i] = texture(GL_RG16F, aw >> (i + 1), ah >> (i + 1), 1, GL_NEAREST, GL_NEAREST);
    m_dofDilated = texture(GL_RG16F, aw >> 4, ah >> 4, 1, GL_NEAREST, GL_NEAREST);
    const int w = renderSize.width(), h = renderSize.height();
    m_blurColor = texture(GL_R11F_G11F_B10F, w, h, 1, GL_LINEAR, GL_LINEAR);
    m_blurAlpha = texture(GL_R8, w, h, 1, GL_LINEAR, GL_LINEAR);
    m_medianColor = texture(GL_R11F_G11F_B10F, w, h, 1, GL_LINEAR, GL_LINEAR);
    m_medianAlpha = texture(GL_R8, w, h, 1, GL_LINEAR, GL_LINEAR);
    m_combine = texture(GL_R11F_G11F_B10F, w, h, 1, GL_LINEAR, GL_LINEAR);
    f->glNamedFramebufferTexture(m_combineFbo, GL_COLOR_ATTACHMENT0, m_combine, 0);
}

// A color1 of 0 detaches the second attachment and turns its draw buffer off. A smaller texture
// left there from an earlier pass would otherwise limit the area drawn, or could be the one now
// being sampled.
void CPostEffects::attach(GLuint color0, int level0, GLuint color1, int level1)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    f->glNamedFramebufferTexture(m_framebuffer, GL_COLOR_ATTACHMENT0, color0, level0);
    f->glNamedFramebufferTexture(m_framebuffer, GL_COLOR_ATTACHMENT1, color1, level1);
    const GLenum one[2] = {GL_COLOR_ATTACHMENT0, GL_NONE};
    const GLenum two[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    f->glNamedFramebufferDrawBuffers(m_framebuffer, 2, color1 ? two : one);
}

// Draws with the class's own vertex array, so attributes enabled elsewhere play no part. Program,
// viewport, framebuffer and textures must be set before.
void CPostEffects::drawPass()
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    f->glBindVertexArray(m_vertexArray);
    drawFullScreenQuad();
    f->glBindVertexArray(0);
}

void CPostEffects::renderDepthOfField(float nearMeters, float farMeters, GLuint resolved, GLuint resolvedFbo,
                                      GLuint nearestDepth)
{
    if (!m_coc.isValid() || !m_dofBlur.isValid() || !m_dofMipmap.isValid() || !m_dofTiles.isValid()
        || !m_dofDilate.isValid() || !m_dofMedian.isValid() || !m_dofCombine.isValid() || m_size.isEmpty())
        return;
    // Equal or reversed distances, infinities and NaN end here, before any GL state or the stored
    // CoC values change.
    if (!std::isfinite(nearMeters) || !std::isfinite(farMeters) || !(farMeters > nearMeters))
        return;
    // A range of 47 to 53 metres gives a centre of 50 and a half range of 3.
    m_cocCentre = 0.5f * (nearMeters + farMeters);
    m_cocHalfRange = 0.5f * (farMeters - nearMeters);
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    const GLbitfield barrier = GL_TEXTURE_FETCH_BARRIER_BIT | GL_FRAMEBUFFER_BARRIER_BIT;
    f->glDisable(GL_BLEND);
    f->glDisable(GL_DEPTH_TEST);
    f->glDisable(GL_STENCIL_TEST);
    f->glDisable(GL_CULL_FACE);
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    const int aw = m_aligned.width(), ah = m_aligned.height();
    // Colour and CoC at the aligned size.
    attach(m_dofColor, 0, m_dofCoc, 0);
    // Covers the whole aligned area, so the strip beyond the render size (rows 1080 to 1087 in the
    // example of 1088) holds defined values for the mip levels and tiles.
    f->glViewport(0, 0, aw, ah);
    f->glBindTextureUnit(0, resolved);
    f->glBindTextureUnit(1, nearestDepth);
    f->glUseProgram(m_coc);
    f->glUniform2f(f->glGetUniformLocation(m_coc, "cocParams"), m_cocCentre, m_cocHalfRange);
    drawPass();
    f->glMemoryBarrier(barrier);
    // Mip chain: average colour, most foreground CoC.
    f->glUseProgram(m_dofMipmap);
    for (int level = 1; level < m_dofMips; ++level) {
        attach(m_dofColor, level, m_dofCoc, level);
        f->glViewport(0, 0, std::max(1, aw >> level), std::max(1, ah >> level));
        f->glTextureParameteri(m_dofColor, GL_TEXTURE_BASE_LEVEL, 0);
        // The level being drawn belongs to the same texture as the one read. Ending the sampled
        // range at level - 1 keeps the target out of it; otherwise the pass would be a feedback
        // loop with undefined results.
        f->glTextureParameteri(m_dofColor, GL_TEXTURE_MAX_LEVEL, level - 1);
        f->glTextureParameteri(m_dofCoc, GL_TEXTURE_MAX_LEVEL, level - 1);
        f->glBindTextureUnit(0, m_dofColor);
        f->glBindTextureUnit(1, m_dofCoc);
        f->glUniform1i(f->glGetUniformLocation(m_dofMipmap, "mip"), level - 1);
        drawPass();
        f->glMemoryBarrier(barrier);
    }
    // Opens the full chains again, which the gather samples.
    f->glTextureParameteri(m_dofColor, GL_TEXTURE_MAX_LEVEL, m_dofMips - 1);
    f->glTextureParameteri(m_dofCoc, GL_TEXTURE_MAX_LEVEL, m_dofMips - 1);
    // Min/max tiles: four 2 x 2 reductions, then the 3 x 3 dilation.
    f->glUseProgram(m_dofTiles);
    for (int i = 0; i < 4; ++i) {
        attach(m_dofReduction[i], 0);
        f->glViewport(0, 0, std::max(1, aw >> (i + 1)), std::max(1, ah >> (i + 1)));
        if (i == 0) {
            // The first reduction starts from the full-size CoC alone, so the coarser levels are
            // shut out until the loop is done.
            f->glTextureParameteri(m_dofCoc, GL_TEXTURE_MAX_LEVEL, 0);
            f->glBindTextureUnit(0, m_dofCoc);
        } else {
            f->glBindTextureUnit(0, m_dofReduction[i - 1]);
        }
        f->glUniform1i(f->glGetUniformLocation(m_dofTiles, "firstPass"), i == 0 ? 1 : 0);
        drawPass();
        f->glMemoryBarrier(barrier);
    }
    f->glTextureParameteri(m_dofCoc, GL_TEXTURE_MAX_LEVEL, m_dofMips - 1);
    attach(m_dofDilated, 0);
    f->glViewport(0, 0, std::max(1, aw >> 4), std::max(1, ah >> 4));
    f->glUseProgram(m_dofDilate);
    f->glBindTextureUnit(0, m_dofReduction[3]);
    drawPass();
    f->glMemoryBarrier(barrier);
    // Ring gather at the render size.
    const int w = m_size.width(), h = m_size.height();
    attach(m_blurColor, 0, m_blurAlpha, 0);
    f->glViewport(0, 0, w, h);
    f->glUseProgram(m_dofBlur);
    f->glUniform4f(f->glGetUniformLocation(m_dofBlur, "ringCounts"), 5.0f, 5.0f, 5.0f, 0.0f);
    // The gather draws at the render size but samples textures of the aligned size, hence the
    // reciprocals of aw and ah and not of w and h.
    f->glUniform2f(f->glGetUniformLocation(m_dofBlur, "cocToTexelScale"), 1.0f / float(aw), 1.0f / float(ah));
    f->glUniform1f(f->glGetUniformLocation(m_dofBlur, "cocToPixelScale"), 1.0f);
    f->glBindTextureUnit(0, m_dofColor);
    f->glBindTextureUnit(1, m_dofCoc);
    f->glBindTextureUnit(2, m_dofDilated);
    drawPass();
    f->glMemoryBarrier(barrier);
    // 3 x 3 median on the tiles that are not trivial (the default mode).
    attach(m_medianColor, 0, m_medianAlpha, 0);
    f->glUseProgram(m_dofMedian);
    f->glBindTextureUnit(0, m_blurColor);
    f->glBindTextureUnit(1, m_blurAlpha);
    f->glBindTextureUnit(2, m_dofDilated);
    drawPass();
    f->glMemoryBarrier(barrier);
    // Combine, then into the resolved colour.
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_combineFbo);
    // Median and combine set no viewport: they rely on the render-size one from the gather.
    f->glUseProgram(m_dofCombine);
    f->glBindTextureUnit(0, resolved);
    f->glBindTextureUnit(1, m_medianColor);
    f->glBindTextureUnit(2, m_medianAlpha);
    f->glBindTextureUnit(3, m_dofDilated);
    drawPass();
    f->glMemoryBarrier(barrier);
    f->glUseProgram(0);
    // The combine samples the resolved colour and so cannot draw into it; its result is copied
    // back here, with equal rectangles and therefore no scaling.
    f->glBlitNamedFramebuffer(m_combineFbo, resolvedFbo, 0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_LINEAR);
    f->glBindFramebuffer(GL_FRAMEBUFFER, resolvedFbo);
}

// Goes down the chain from the resolved colour, back up while adding each level to the one above,
// and then blends level 0 onto the resolved colour. Ends with resolvedFbo bound and blending off.
void CPostEffects::renderBloom(GLuint resolved, GLuint resolvedFbo)
{
    if (!m_downsample.isValid() || !m_upsample.isValid() || !m_bloomBlit.isValid() || m_size.isEmpty())
        return;
    // Without strength the composite adds nothing.
    if (!(m_bloom.strength > 0.0f))
        return;
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    f->glDisable(GL_BLEND);
    f->glDisable(GL_DEPTH_TEST);
    f->glDisable(GL_STENCIL_TEST);
    f->glDisable(GL_CULL_FACE);
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    f->glUseProgram(m_downsample);
    f->glUniform1i(f->glGetUniformLocation(m_downsample, "prefilter"), m_bloom.prefilter ? 1 : 0);
    f->glUniform1f(f->glGetUniformLocation(m_downsample, "threshold"), m_bloom.threshold);
    // An infinite, zero, negative or NaN highlight gives 0; the default of 1000 gives 0.001.
    f->glUniform1f(f->glGetUniformLocation(m_downsample, "invHighlight"),
                   std::isinf(m_bloom.highlight) || !(m_bloom.highlight > 0.0f) ? 0.0f : 1.0f / m_bloom.highlight);
    const GLint levelLocation = f->glGetUniformLocation(m_downsample, "level");
    const float clear[4] = {0, 0, 0, 0};
    for (int i = 0; i < m_levels; ++i) {
        // Follows the mip size rule of halving, rounding down and stopping at 1: a height of 1080
        // gives 540, 270, 135 and 67.
        const int w = std::max(1, m_size.width() >> i);
        const int h = std::max(1, m_size.height() >> i);
        f->glNamedFramebufferTexture(m_framebuffer, GL_COLOR_ATTACHMENT0, m_bloomChain, i);
        f->glViewport(0, 0, w, h);
        f->glClearNamedFramebufferfv(m_framebuffer, GL_COLOR, 0, clear);
        setResolution(f, m_downsample, w, h);
        // The first pass gets -1, as it reads the resolved colour and not a level of the chain.
        f->glUniform1i(levelLocation, i - 1);
        f->glBindTextureUnit(0, i == 0 ? resolved : GLuint(m_bloomChain));
        if (i > 0) {
            // Only the level read is sampled: the others may be written.
            f->glTextureParameteri(m_bloomChain, GL_TEXTURE_BASE_LEVEL, i - 1);
            f->glTextureParameteri(m_bloomChain, GL_TEXTURE_MAX_LEVEL, i - 1);
        }
        drawPass();
        f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_FRAMEBUFFER_BARRIER_BIT);
    }
    f->glEnable(GL_BLEND);
    f->glBlendFunc(GL_ONE, GL_ONE);
    f->glUseProgram(m_upsample);
    // With five levels, 4 is added to 3, then 3 to 2, 2 to 1 and 1 to 0. The order matters, since
    // each step passes on what the coarser levels have already gathered. One level alone skips the
    // loop.
    for (int i = m_levels - 1; i >= 1; --i) {
        const int w = std::max(1, m_size.width() >> (i - 1));
        const int h = std::max(1, m_size.height() >> (i - 1));
        f->glNamedFramebufferTexture(m_framebuffer, GL_COLOR_ATTACHMENT0, m_bloomChain, i - 1);
        f->glViewport(0, 0, w, h);
        setResolution(f, m_upsample, w, h);
        f->glUniform1i(f->glGetUniformLocation(m_upsample, "level"), i);
        f->glTextureParameteri(m_bloomChain, GL_TEXTURE_BASE_LEVEL, i);
        f->glTextureParameteri(m_bloomChain, GL_TEXTURE_MAX_LEVEL, i);
        f->glBindTextureUnit(0, m_bloomChain);
        drawPass();
        f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_FRAMEBUFFER_BARRIER_BIT);
    }
    // The last step leaves the range at level 1 only; the composite needs level 0, which holds the
    // sum.
    f->glTextureParameteri(m_bloomChain, GL_TEXTURE_BASE_LEVEL, 0);
    f->glTextureParameteri(m_bloomChain, GL_TEXTURE_MAX_LEVEL, 1000);
    // Composite: SRC_ALPHA, ONE onto the resolved colour.
    f->glBlendFunc(GL_SRC_ALPHA, GL_ONE);
    f->glBindFramebuffer(GL_FRAMEBUFFER, resolvedFbo);
    f->glViewport(0, 0, m_size.width(), m_size.height());
    f->glUseProgram(m_bloomBlit);
    const float strength = std::clamp(m_bloom.strength, 0.0f, 1.0f);
    // Level 0 has gathered m_levels contributions, so the strength is shared among them: strength
    // 1 with five levels gives 0.2, and with dirt the second value is 0.8.
    const float perLevel = strength / float(m_levels);
    f->glUniform4f(f->glGetUniformLocation(m_bloomBlit, "bloom"), perLevel, m_bloom.dirt ? 1.0f - perLevel : 1.0f, 0.0f,
                   0.0f);
    f->glBindTextureUnit(0, m_bloomChain);
    drawPass();
    f->glDisable(GL_BLEND);
    f->glUseProgram(0);
}

// A level of 0 or less, or NaN, draws nothing. The shader reads a copy because sampling the
// texture being drawn into would be a feedback loop.
void CPostEffects::renderSignalNoise(float level, GLuint resolved, GLuint resolvedFbo)
{
    if (!m_signalNoise.isValid() || m_size.isEmpty() || !(level > 0.0f))
        return;
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    // Makes earlier shader writes to the resolved colour visible to the copy and to the drawing
    // that follows.
    f->glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT | GL_FRAMEBUFFER_BARRIER_BIT);
    f->glCopyImageSubData(resolved, GL_TEXTURE_2D, 0, 0, 0, 0, m_noiseCopy, GL_TEXTURE_2D, 0, 0, 0, 0, m_size.width(),
                          m_size.height(), 1);
    f->glDisable(GL_BLEND);
    f->glDisable(GL_DEPTH_TEST);
    f->glDisable(GL_STENCIL_TEST);
    f->glDisable(GL_CULL_FACE);
    f->glBindFramebuffer(GL_FRAMEBUFFER, resolvedFbo);
    f->glViewport(0, 0, m_size.width(), m_size.height());
    f->glBindTextureUnit(5, m_noiseCopy);
    f->glUseProgram(m_signalNoise);
    // Levels above 1 count as 1, so 0.25 stays 0.25 and 3 becomes 1.
    f->glUniform1f(f->glGetUniformLocation(m_signalNoise, "factor"), std::min(level, 1.0f));
    drawPass();
    f->glUseProgram(0);
}
