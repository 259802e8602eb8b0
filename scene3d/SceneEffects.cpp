// The scene's object effects: the effect renderer's life next to the object renderer's, the glow sprites of the
// visible lights in the G-buffer's emission, and the smoke trails and particles of the host's objects laid over the
// lit frame.
#include "scene3d/CGeoScene3D_2.h"

#include "app/GLCurrent.h"
#include "net/VisualClock.h"
#include "render/deferred/CDeferredRenderer.h"
#include "render/effects/CEffectRenderer.h"
#include "render/objects/CObjectRenderer.h"
#include "scene3d/CResourceTables.h"
#include "scene3d/FramePassPlan.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

void CGeoScene3D_2::initEffects()
{
    m_effects = std::make_unique<CEffectRenderer>(&m_globalSettings);
    if (!m_effects->initialize(visualClockSeconds()))
        qWarning() << "scene: the effect renderer could not start; effects are not drawn";
    makeCurrent();
}

void CGeoScene3D_2::releaseEffects()
{
    if (!m_effects)
        return;
    makeCurrent();
    m_effects->releaseGL();
}

void CGeoScene3D_2::drawEffectsGeometry()
{
    CObjectRenderer* objects = m_objectRenderer.get();
    const quint32 mode = m_visualMode.flags;
    if (!m_effects || !objects || !objects->isInitialized()
        || (mode & (FrameModeBits::kObjectsOff | FrameModeBits::kLightsHidden)))
        return;
    bindLightBuffer();
    m_effects->drawLightImposters(*objects);
}

void CGeoScene3D_2::drawEffectsForward()
{
    CObjectRenderer* objects = m_objectRenderer.get();
    const quint32 mode = m_visualMode.flags;
    if (!m_effects || !objects || !objects->isInitialized()
        || (mode & (FrameModeBits::kObjectsOff | FrameModeBits::kEffectsOff)))
        return;
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    GLint framebuffer = 0;
    GLint viewport[4] = {0, 0, 0, 0};
    gl->glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
    gl->glGetIntegerv(GL_VIEWPORT, viewport);
    objects->setRenderSize(m_renderSize);

    const CObjectTable& table = m_objects;
    auto positionOf = [&table](quint64 id, double& latitude, double& longitude, double& altitude) {
        const auto it = table.constFind(qint64(id));
        if (it == table.constEnd())
            return false;
        latitude = it->state.latitude;
        longitude = it->state.longitude;
        altitude = it->state.altitude;
        return true;
    };
    m_effects->updateSmokeTrails(*objects, positionOf, m_frameState.view, visualClockMs());
    m_effects->renderSmokeTrails(*objects);
    m_effects->updateParticles(*objects, visualClockSeconds(), m_deferred ? m_deferred->scatteringDepth() : 0);

    gl->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(framebuffer));
    gl->glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    m_effects->composite(*objects);
}
