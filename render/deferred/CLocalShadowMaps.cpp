/*
 * Renders shadow maps for local lights one after another through a single multisampled depth
 * target, and turns each into filterable moments in a texture supplied by the caller. render sets
 * the state in begin, runs renderMap for each light and restores the main depth convention in end.
 * Since the depth target and the query are shared, a light's moments must be resolved before the
 * next light is drawn.
 */
#include "render/deferred/CLocalShadowMaps.h"

#include "app/GLCurrent.h"
#include "render/deferred/DeferredMath.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>

CLocalShadowMaps::CLocalShadowMaps(int size, int maxMaps) : m_size(std::max(16, size)), m_maxMaps(std::max(0, maxMaps))
{}

CLocalShadowMaps::~CLocalShadowMaps() = default;

// Can be called again, for instance with another sample count, because it releases the earlier
// objects first. Returns false without a current context's functions or when the framebuffer is
// incomplete.
bool CLocalShadowMaps::initialize(int samples)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    if (!f)
        return false;
    releaseGL();
    m_depth = GLTexture::create(GL_TEXTURE_2D_MULTISAMPLE);
    f->glTextureStorage2DMultisample(m_depth, samples, GL_DEPTH_COMPONENT24, m_size, m_size, GL_TRUE);
    GLuint view = 0;
    f->glGenTextures(1, &view);
    // The same depth seen as an array of one layer, the form in which the resolve program gets it
    // at unit 8.
    f->glTextureView(view, GL_TEXTURE_2D_MULTISAMPLE_ARRAY, m_depth, GL_DEPTH_COMPONENT24, 0, 1, 0, 1);
    m_depthView = GLTexture::adopt(view);
    m_fbo = GLFramebuffer::create();
    f->glNamedFramebufferTexture(m_fbo, GL_DEPTH_ATTACHMENT, m_depth, 0);
    f->glNamedFramebufferDrawBuffer(m_fbo, GL_NONE);
    m_query = GLQuery::create(GL_ANY_SAMPLES_PASSED);
    const GLenum status = f->glCheckNamedFramebufferStatus(m_fbo, GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        qWarning().nospace() << "deferred renderer: framebuffer \"local shadow\" incomplete, status 0x" << Qt::hex
                             << status;
        return false;
    }
    return true;
}

void CLocalShadowMaps::releaseGL()
{
    m_query.reset();
    m_fbo.reset();
    m_depthView.reset();
    m_depth.reset();
}

// Lights past the cap get no map: with a count of 6 and a cap of 4, indices 0 to 3 are drawn, so
// the caller's order decides. The warning appears once per object, not each frame.
void CLocalShadowMaps::render(int count, const std::function<GLuint(int)>& momentsOf, GLuint resolveProgram,
                              const QVector2D& exponents, const std::function<void(int)>& drawCasters)
{
    if (count <= 0 || !m_fbo.isValid())
        return;
    if (count > m_maxMaps && !m_warnedCap) {
        qWarning() << "local shadows:" << count << "lights ask for a shadow map, only" << m_maxMaps << "get one";
        m_warnedCap = true;
    }
    begin();
    for (int i = 0; i < std::min(count, m_maxMaps); ++i)
        renderMap(i, momentsOf ? momentsOf(i) : 0, resolveProgram, exponents, drawCasters);
    end();
}

// Uses conventional depth, with -1 to 1 clip space, GL_LESS and 1 as the farthest, unlike the
// reversed depth elsewhere. The depth mask and scissor set here also govern the clear in
// renderMap, so this must come first. Alpha to coverage lets cut-out casters cover part of a
// pixel's samples.
void CLocalShadowMaps::begin()
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    if (!f)
        return;
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_fbo);
    f->glEnable(GL_MULTISAMPLE);
    f->glViewport(0, 0, m_size, m_size);
    f->glDepthMask(GL_TRUE);
    f->glDepthFunc(GL_LESS);
    f->glDisable(GL_DEPTH_CLAMP);
    f->glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
    f->glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    f->glEnable(GL_DEPTH_TEST);
    f->glDisable(GL_STENCIL_TEST);
    f->glDisable(GL_SCISSOR_TEST);
    f->glEnable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glDisable(GL_CULL_FACE);
}

void CLocalShadowMaps::renderMap(int index, GLuint momentsTexture, GLuint resolveProgram, const QVector2D& exponents,
                                 const std::function<void(int)>& drawCasters)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    if (!f || !m_fbo.isValid() || momentsTexture == 0)
        return;
    f->glInvalidateTexImage(m_depth, 0);
    const float one = 1.0f;
    f->glClearNamedFramebufferfv(m_fbo, GL_DEPTH, 0, &one);
    // Counts only the casters' draws. drawCasters must not begin a GL_ANY_SAMPLES_PASSED query of
    // its own, since queries of one target can't nest.
    f->glBeginQuery(GL_ANY_SAMPLES_PASSED, m_query);
    if (drawCasters)
        drawCasters(index);
    f->glEndQuery(GL_ANY_SAMPLES_PASSED);

    // The moments of the farthest depth, in the order the lookups read: positive warp, its square, negative warp,
    // its square.
    const QPointF far = deferred::evsmWarp(1.0f, exponents.x(), exponents.y());
    const float farMoments[4] = {float(far.x()), float(far.x() * far.x()), float(far.y()), float(far.y() * far.y())};
    // Written before the resolve because that may be skipped: a light without casters, or a
    // missing program, then leaves a map that is farthest everywhere. A warp of (3, -2) would fill
    // it with (3, 9, -2, 4).
    f->glClearTexImage(momentsTexture, 0, GL_RGBA, GL_FLOAT, farMoments);

    if (resolveProgram) {
        f->glMemoryBarrier(GL_FRAMEBUFFER_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT);
        // Skips the dispatch when no caster sample passed. GL_QUERY_NO_WAIT avoids a stall, at the
        // price that the dispatch may run anyway while the result is pending.
        f->glBeginConditionalRender(m_query, GL_QUERY_NO_WAIT);
        f->glUseProgram(resolveProgram);
        f->glUniform2f(f->glGetUniformLocation(resolveProgram, "lightSpaceExponents"), exponents.x(), exponents.y());
        f->glBindTextureUnit(8, m_depthView);
        f->glBindImageTexture(1, momentsTexture, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA32F);
        // Rounds up so that a partial block at the edge gets a group too: 1024 gives 64 groups a
        // side, 1000 gives 63.
        f->glDispatchCompute(GLuint((m_size + 15) / 16), GLuint((m_size + 15) / 16), 1);
        f->glEndConditionalRender();
        f->glUseProgram(0);
        f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT
                           | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    }
    // The clear and the resolve write level 0 alone, so the smaller levels are rebuilt last, even
    // for an empty map; they would otherwise keep older shadows.
    f->glGenerateTextureMipmap(momentsTexture);
}

// Brings back reversed depth and colour writes. Framebuffer, viewport and culling stay as begin
// left them, so the next pass sets its own.
void CLocalShadowMaps::end()
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    if (!f)
        return;
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    f->glDepthFunc(GL_GREATER);
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}
