// The scene's tree and imposter draws: the forest renderer's imposters and near trees into the G-buffer, and its
// imposter shadows into the sun cascades, with the season, plain-colour mode, wind and clock of the frame.
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/FramePassPlan.h"
#include "scene3d/core/STileExchange.h"
#include "render/deferred/CDeferredRenderer.h"
#include "terrain/maps/CTerrainMapProcessor.h"
#include "terrain/vegetation/CForestRenderer.h"

#include "app/GLCurrent.h"

#include <QOpenGLFunctions_4_5_Compatibility>

void CGeoScene3D_2::drawForestGeometry(bool trees)
{
    forest::CForestRenderer* r = m_renderers.forest.get();
    if (!r || !r->isInitialized() || !m_renderers.deferred)
        return;
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const int season = tile3d::seasonOfMonth(m_exchange->sceneMonth.load(std::memory_order_relaxed));
    r->setSeasonModes(season == 0, season == 3, plainColorSwitch());
    const QSize size = m_renderers.deferred->renderSize();
    const GLuint gbuffer = m_renderers.deferred->gbufferFramebuffer();
    // Emission, the packed surface and (for the swaying trees) the velocity.
    const GLenum buffers[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_NONE, GL_COLOR_ATTACHMENT3};
    gl->glNamedFramebufferDrawBuffers(gbuffer, 4, buffers);
    gl->glBindFramebuffer(GL_FRAMEBUFFER, gbuffer);
    m_renderers.terrainMaps->bindMaps();
    if (!trees) {
        r->renderImposters(size.width(), size.height());
    } else {
        bindModelBuffer();
        const QPointF wind = m_host.groundWindDirection() * double(m_host.groundWindSpeed());
        r->renderTrees(size.width(), size.height(), float(m_frameState.previousFrameTime),
                       QVector2D(float(wind.x()), float(wind.y())), m_host.groundWindSpeed());
    }
    const GLenum surfaceBuffers[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_NONE, GL_NONE};
    gl->glNamedFramebufferDrawBuffers(gbuffer, 4, surfaceBuffers);
    gl->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    gl->glDisable(GL_CULL_FACE);
    gl->glEnable(GL_MULTISAMPLE);
}

void CGeoScene3D_2::drawForestShadows()
{
    forest::CForestRenderer* r = m_renderers.forest.get();
    if (!r || !r->isInitialized())
        return;
    m_renderers.terrainMaps->bindMaps();
    r->renderShadows();
    currentGLFunctions()->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
}
