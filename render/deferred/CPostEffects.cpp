#include "render/deferred/CPostEffects.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "render/deferred/DeferredMath.h"

#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cmath>

namespace
{
const QString kHeader = QStringLiteral(":/deferred_header.glsl");
const QString kFullScreen = QStringLiteral(":/gl/fullscreen.vsh");

GLProgram fullScreenProgram(const QString& name, const QStringList& fragmentSources, bool header)
{
    CShaderProgramBuilder builder(name);
    builder.addStage(CShaderProgramBuilder::Vertex, kFullScreen);
    for (const QString& source : fragmentSources)
        builder.addStage(CShaderProgramBuilder::Fragment, source, header ? QStringList{kHeader} : QStringList{});
    return builder.build();
}

void setResolution(QOpenGLFunctions_4_5_Compatibility* f, GLuint program, int w, int h)
{
    f->glUniform4f(f->glGetUniformLocation(program, "resolution"), float(w), float(h), 1.0f / float(w),
                   1.0f / float(h));
}
} // namespace

bool CPostEffects::initialize()
{
    m_downsample =
        fullScreenProgram(QStringLiteral("bloom downsample"), {QStringLiteral(":/bloomDownsample.frag")}, false);
    m_upsample = fullScreenProgram(QStringLiteral("bloom upsample"), {QStringLiteral(":/bloomUpsample.frag")}, false);
    m_bloomBlit = fullScreenProgram(QStringLiteral("bloom composite"), {QStringLiteral(":/bloomBlit.frag")}, true);
    m_coc = fullScreenProgram(QStringLiteral("depth of field CoC"),
                              {QStringLiteral(":/gBuffer_func.glsl"), QStringLiteral(":/dofCoc.frag")}, true);
    m_dofBlur = fullScreenProgram(QStringLiteral("depth of field blur"),
                                  {QStringLiteral(":/noise.glsl"), QStringLiteral(":/dofBlur.frag")}, true);
    m_signalNoise = fullScreenProgram(QStringLiteral("signal noise"),
                                      {QStringLiteral(":/noise.glsl"), QStringLiteral(":/signalNoise.fsh")}, true);
    m_framebuffer = GLFramebuffer::create();
    m_vertexArray = GLVertexArray::create();
    return m_downsample.isValid() && m_upsample.isValid() && m_bloomBlit.isValid() && m_coc.isValid()
           && m_dofBlur.isValid() && m_signalNoise.isValid();
}

void CPostEffects::releaseGL()
{
    m_downsample = GLProgram();
    m_upsample = GLProgram();
    m_bloomBlit = GLProgram();
    m_coc = GLProgram();
    m_dofBlur = GLProgram();
    m_signalNoise = GLProgram();
    m_bloomChain = GLTexture();
    m_cocTarget = GLTexture();
    m_noiseCopy = GLTexture();
    m_framebuffer = GLFramebuffer();
    m_vertexArray = GLVertexArray();
    m_size = QSize();
}

void CPostEffects::resize(const QSize& renderSize)
{
    if (renderSize == m_size || renderSize.isEmpty())
        return;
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
    m_cocTarget = GLTexture::create(GL_TEXTURE_2D);
    f->glTextureStorage2D(m_cocTarget, 1, GL_RGBA16F, renderSize.width(), renderSize.height());
    m_noiseCopy = GLTexture::create(GL_TEXTURE_2D);
    f->glTextureStorage2D(m_noiseCopy, 1, GL_R11F_G11F_B10F, renderSize.width(), renderSize.height());
    for (GLuint t : {GLuint(m_cocTarget), GLuint(m_noiseCopy)}) {
        f->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        f->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        f->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        f->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
}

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
    if (!m_coc.isValid() || !m_dofBlur.isValid() || m_size.isEmpty())
        return;
    if (!std::isfinite(nearMeters) || !std::isfinite(farMeters) || !(farMeters > nearMeters))
        return;
    m_cocCentre = 0.5f * (nearMeters + farMeters);
    m_cocHalfRange = 0.5f * (farMeters - nearMeters);
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    f->glDisable(GL_BLEND);
    f->glDisable(GL_DEPTH_TEST);
    f->glDisable(GL_STENCIL_TEST);
    f->glDisable(GL_CULL_FACE);
    f->glViewport(0, 0, m_size.width(), m_size.height());
    f->glNamedFramebufferTexture(m_framebuffer, GL_COLOR_ATTACHMENT0, m_cocTarget, 0);
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    f->glBindTextureUnit(0, resolved);
    f->glBindTextureUnit(1, nearestDepth);
    f->glUseProgram(m_coc);
    f->glUniform2f(f->glGetUniformLocation(m_coc, "cocParams"), m_cocCentre, m_cocHalfRange);
    drawPass();
    f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_FRAMEBUFFER_BARRIER_BIT);
    f->glBindFramebuffer(GL_FRAMEBUFFER, resolvedFbo);
    f->glBindTextureUnit(0, m_cocTarget);
    f->glUseProgram(m_dofBlur);
    drawPass();
    f->glUseProgram(0);
}

void CPostEffects::renderBloom(GLuint resolved, GLuint resolvedFbo)
{
    if (!m_downsample.isValid() || !m_upsample.isValid() || !m_bloomBlit.isValid() || m_size.isEmpty())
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
    f->glUniform1f(f->glGetUniformLocation(m_downsample, "invHighlight"),
                   std::isinf(m_bloom.highlight) || !(m_bloom.highlight > 0.0f) ? 0.0f : 1.0f / m_bloom.highlight);
    const GLint levelLocation = f->glGetUniformLocation(m_downsample, "level");
    const float clear[4] = {0, 0, 0, 0};
    for (int i = 0; i < m_levels; ++i) {
        const int w = std::max(1, m_size.width() >> i);
        const int h = std::max(1, m_size.height() >> i);
        f->glNamedFramebufferTexture(m_framebuffer, GL_COLOR_ATTACHMENT0, m_bloomChain, i);
        f->glViewport(0, 0, w, h);
        f->glClearNamedFramebufferfv(m_framebuffer, GL_COLOR, 0, clear);
        setResolution(f, m_downsample, w, h);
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
    f->glTextureParameteri(m_bloomChain, GL_TEXTURE_BASE_LEVEL, 0);
    f->glTextureParameteri(m_bloomChain, GL_TEXTURE_MAX_LEVEL, 1000);
    // Composite: SRC_ALPHA, ONE onto the resolved colour.
    f->glBlendFunc(GL_SRC_ALPHA, GL_ONE);
    f->glBindFramebuffer(GL_FRAMEBUFFER, resolvedFbo);
    f->glViewport(0, 0, m_size.width(), m_size.height());
    f->glUseProgram(m_bloomBlit);
    const float strength = std::clamp(m_bloom.strength, 0.0f, 1.0f);
    const float perLevel = strength / float(m_levels);
    f->glUniform4f(f->glGetUniformLocation(m_bloomBlit, "bloom"), perLevel, m_bloom.dirt ? 1.0f - perLevel : 1.0f, 0.0f,
                   0.0f);
    f->glBindTextureUnit(0, m_bloomChain);
    drawPass();
    f->glDisable(GL_BLEND);
    f->glUseProgram(0);
}

void CPostEffects::renderSignalNoise(float level, GLuint resolved, GLuint resolvedFbo)
{
    if (!m_signalNoise.isValid() || m_size.isEmpty() || !(level > 0.0f))
        return;
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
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
    f->glUniform1f(f->glGetUniformLocation(m_signalNoise, "factor"), std::min(level, 1.0f));
    drawPass();
    f->glUseProgram(0);
}
