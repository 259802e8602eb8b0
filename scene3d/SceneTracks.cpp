// The scene's 3D overlays: the host's object tracks and tactical figures. Their per-frame records are written with
// the frame's compute work; they are drawn over the finished image, after the post-processing has copied the
// scene's depth, which their programs read at texture unit 9 to hide what lies behind the terrain.
#include "app/GLCurrent.h"
#include "render/deferred/CDeferredRenderer.h"
#include "render/tracks/CTrackManager.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/FramePassPlan.h"

#include <QOpenGLFunctions_4_5_Compatibility>

void CGeoScene3D_2::updateTracksStep(const SFramePassPlan& plan)
{
    m_trackManager->setFrameSlot(m_frameSlot);
    if (plan.runs(EFramePass::UpdateTracks))
        m_trackManager->update(m_frameCamera.viewMatrix());
}

void CGeoScene3D_2::drawOverlayStep(const SFramePassPlan& plan)
{
    const bool tracks = plan.runs(EFramePass::Tracks);
    const bool volumes = plan.runs(EFramePass::SymbolVolumes);
    const bool areasAndLines = plan.runs(EFramePass::SymbolAreasAndLines);
    if (!tracks && !volumes && !areasAndLines)
        return;
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const QSize size = m_deferred->renderSize();
    // Into the final image (the post-processing target, its depth the copy) with the frame's camera block.
    gl->glBindFramebuffer(GL_FRAMEBUFFER, m_deferred->outputFramebuffer());
    gl->glViewport(0, 0, size.width(), size.height());
    gl->glDisable(GL_FRAMEBUFFER_SRGB);
    gl->glBindBufferBase(GL_UNIFORM_BUFFER, 0, m_cameraBlock.buffers[m_frameSlot]);
    gl->glBindTextureUnit(9, m_deferred->depthCopy());
    const Matrix4x4D view = m_frameCamera.viewMatrix();
    if (tracks)
        m_trackManager->renderTracks(float(size.width()), float(size.height()), m_objects);
    if (volumes)
        m_trackManager->renderSymbolVolumes(view);
    if (areasAndLines) {
        m_trackManager->renderSymbolAreas(view);
        m_trackManager->renderSymbolLines(view);
    }
    gl->glDisable(GL_BLEND);
    gl->glBindTextureUnit(9, 0);
}
