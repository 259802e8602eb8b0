// The 3D scene's side of drawing: the frame's snapshot and image (the frame, CSceneFrame, draws them once a tile is
// drawable), the finished image put on the view's target (through the warp or the overlay, blitted or scaled) and
// bound for whoever reads it.
#include "scene3d/CGeoScene3D_2.h"

#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "geo/GeoConstants.h"
#include "render/clouds/CAerialScattering.h"
#include "render/deferred/CDeferredRenderer.h"
#include "render/warp/CWarpRenderer.h"
#include "scene3d/core/COverlay2D.h"
#include "scene3d/core/IOverlayScene2D.h"

#include <QOpenGLFunctions_4_5_Compatibility>

void CGeoScene3D_2::beginFrame(const RawOpenVRCamera* stereo)
{
    m_stereoCamera = stereo;
    m_frame->beginFrame(stereo);
}

void CGeoScene3D_2::drawFrame(int eye)
{
    m_frame->drawFrame(eye);
}

GLuint CGeoScene3D_2::scatteringProgram() const
{
    return m_renderers.aerialScattering ? m_renderers.aerialScattering->program() : 0;
}

void CGeoScene3D_2::present(GLuint targetFramebuffer, const QRect& viewport)
{
    if (viewport.isEmpty() || !m_renderers.deferred || !m_renderers.deferred->isInitialized())
        return;
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (!m_tileHandOver->tilesReady() && m_renderers.deferred->outputTexture()) {
        // No frame has been drawn yet: the image is black, not whatever its texture held.
        const GLubyte black[4] = {0, 0, 0, 255};
        gl->glClearTexImage(m_renderers.deferred->outputTexture(), 0, GL_RGBA, GL_UNSIGNED_BYTE, black);
    }
    if (m_renderers.overlay && !m_renderers.overlay->context())
        m_renderers.overlay->initialize();
    if (m_pendingWarpChannel)
        applyWarpChannel();
    if (m_renderers.warp && m_renderers.warp->isReady()) {
        // Projector output: the image through the channel's warp, the overlay's viewports as indication windows.
        if (m_renderers.overlay) {
            QList<SWarpWindow> windows;
            for (const SOverlayViewport& v : m_renderers.overlay->renderPerViewport())
                windows.append({v.rect, v.texture});
            m_renderers.warp->renderWarp(viewport, m_renderers.deferred->outputTexture());
            const float value = m_renderers.overlay->scene()
                                    ? m_renderers.overlay->scene()->valueForId(m_renderers.overlay->id())
                                    : 0.0f;
            m_renderers.warp->renderIndication(windows, value);
        } else {
            m_renderers.warp->renderWarp(viewport, m_renderers.deferred->outputTexture());
        }
        m_renderers.warp->present(targetFramebuffer, viewport);
        return;
    }
    if (m_renderers.overlay) {
        const QSize size = m_renderers.deferred->renderSize();
        // The camera keeps its frustum angles in degrees; the overlay takes radians.
        const double toRadians = geo::kDegToRad;
        m_renderers.overlay->renderOverImage(
            m_renderers.deferred->outputFramebuffer(), QRect(QPoint(0, 0), size), m_frame->projection(),
            float((m_frame->frameCamera().frustumRight() - m_frame->frameCamera().frustumLeft()) * toRadians),
            float((m_frame->frameCamera().frustumTop() - m_frame->frameCamera().frustumBottom()) * toRadians));
    }
    gl->glDisable(GL_FRAMEBUFFER_SRGB);
    const QSize size = m_renderers.deferred->renderSize();
    if (size == viewport.size()) {
        gl->glNamedFramebufferTexture(m_renderers.deferred->outputFramebuffer(), GL_COLOR_ATTACHMENT0,
                                      m_renderers.deferred->outputView(), 0);
        gl->glBlitNamedFramebuffer(m_renderers.deferred->outputFramebuffer(), targetFramebuffer, 0, 0, size.width(),
                                   size.height(), viewport.left(), viewport.top(), viewport.right() + 1,
                                   viewport.bottom() + 1, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        return;
    }
    if (!m_renderers.deferred->blitProgram())
        return; // the copy program failed to build (logged)
    gl->glBindFramebuffer(GL_FRAMEBUFFER, targetFramebuffer);
    gl->glDisable(GL_DEPTH_TEST);
    gl->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl->glDisable(GL_BLEND);
    gl->glDisable(GL_CULL_FACE);
    gl->glDisable(GL_STENCIL_TEST);
    gl->glDisable(GL_MULTISAMPLE);
    gl->glViewport(viewport.x(), viewport.y(), viewport.width(), viewport.height());
    gl->glUseProgram(m_renderers.deferred->blitProgram());
    gl->glBindTextureUnit(0, m_renderers.deferred->outputView());
    gl->glBindVertexArray(m_renderers.deferred->vertexArray());
    drawFullScreenQuad();
    gl->glBindVertexArray(0);
    gl->glUseProgram(0);
}

void CGeoScene3D_2::bindResultTexture(uint unit)
{
    if (m_renderers.deferred && m_renderers.deferred->outputView())
        currentGLFunctions()->glBindTextureUnit(unit, m_renderers.deferred->outputView());
}
