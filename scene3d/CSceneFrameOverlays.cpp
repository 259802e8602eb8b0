// The scene's 3D overlays: the host's object tracks and tactical figures. Their per-frame records are written with
// the frame's compute work; they are drawn over the finished image, after the post-processing has copied the
// scene's depth, which their programs read at texture unit 9 to hide what lies behind the terrain.
#include "app/GLCurrent.h"
#include "render/deferred/CDeferredRenderer.h"
#include "render/tracks/CTrackManager.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/core/FramePassPlan.h"

#include <QOpenGLFunctions_4_5_Compatibility>

void CGeoScene3D_2::updateTracksStep()
{
    m_renderers.trackManager->update(m_frameCamera.viewMatrix());
}

void CGeoScene3D_2::bindOverlayTarget()
{
    // Into the final image (the post-processing target, its depth the copy) with the frame's camera block.
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const QSize size = m_renderers.deferred->renderSize();
    gl->glBindFramebuffer(GL_FRAMEBUFFER, m_renderers.deferred->outputFramebuffer());
    gl->glViewport(0, 0, size.width(), size.height());
    gl->glDisable(GL_FRAMEBUFFER_SRGB);
    gl->glBindBufferBase(GL_UNIFORM_BUFFER, 0, m_cameraBlock.buffers[m_frameSlot]);
    gl->glBindTextureUnit(9, m_renderers.deferred->depthCopy());
}

void CGeoScene3D_2::drawTracksStep()
{
    bindOverlayTarget();
    const QSize size = m_renderers.deferred->renderSize();
    m_renderers.trackManager->renderTracks(float(size.width()), float(size.height()), m_objects);
    endOverlayStep();
}

void CGeoScene3D_2::drawSymbolVolumesStep()
{
    bindOverlayTarget();
    m_renderers.trackManager->renderSymbolVolumes(m_frameCamera.viewMatrix());
    endOverlayStep();
}

void CGeoScene3D_2::drawSymbolAreasAndLinesStep()
{
    bindOverlayTarget();
    const Matrix4x4D view = m_frameCamera.viewMatrix();
    m_renderers.trackManager->renderSymbolAreas(view);
    m_renderers.trackManager->renderSymbolLines(view);
    endOverlayStep();
}

void CGeoScene3D_2::endOverlayStep()
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    gl->glDisable(GL_BLEND);
    gl->glBindTextureUnit(9, 0);
}
