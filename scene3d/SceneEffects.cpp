// The scene's object effects: the effect renderer's life next to the object renderer's, the procedural shapes,
// cables and rotors and the glow sprites of the visible lights in the G-buffer, the smoke trails and particles of the
// host's objects for the aerial scattering, and the afterburners over the lit frame.
#include "scene3d/CGeoScene3D_2.h"

#include "app/GLCurrent.h"
#include "net/VisualClock.h"
#include "render/deferred/CDeferredRenderer.h"
#include "render/effects/CEffectRenderer.h"
#include "render/objects/CObjectRenderer.h"
#include "app/BindlessSubstitute.h"
#include "app/BindlessTexture.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/FrameCameraBlock.h"
#include "scene3d/core/FramePassPlan.h"
#include "scene3d/core/PreparedTileData.h"
#include "terrain/maps/CSurfaceContentPasses.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QSet>

#include <cstring>

void CGeoScene3D_2::initEffects()
{
    CEffectRenderer::SParameters sizes;
    sizes.emitterSlots = m_sizes.emitterSlots;
    sizes.lightMapSize = m_sizes.lightMapSize;
    m_renderers.effects = std::make_unique<CEffectRenderer>(&m_host.globalSettings(), sizes);
    if (!m_renderers.effects->initialize(visualClockSeconds()))
        qWarning() << "scene: the effect renderer could not start; effects are not drawn";
    makeCurrent();
    // The tile light maps stamp the object light maps' footprints.
    CEffectRenderer* effects = m_renderers.effects.get();
    const GlobalVisualSettings* settings = &m_host.globalSettings();
    m_renderers.surfacePasses->setLightMapSource([effects, settings] {
        CSurfaceContentPasses::SLightMapInputs in;
        if (effects->lightMaps().isReady())
            in.footprints = effects->lightMaps().array();
        in.intensityFactor = settings->lightmapIntensityFactor;
        return in;
    });
    // Each footprint's light brings its distribution texture, when it has one.
    effects->lightMaps().setLightPreparation([](int light) {
        const quint64 handle = resourceTables().readLightEntry(light).distributionHandle;
        if (handle != 0)
            makeTextureHandlesResident(QVector<quint64>{handle});
    });
}

void CGeoScene3D_2::updateTileLightMaps(PreparedTileData* data)
{
    if (!data || !m_renderers.effects || data->vectorTile.field8.isEmpty())
        return;
    // The vector tile's light-map requests: (slot, object type id) pairs.
    QVector<QPair<quint16, quint16>> requests;
    requests.reserve(data->vectorTile.field8.size());
    for (const auto& r : data->vectorTile.field8)
        requests.append({quint16(r.first), quint16(r.second)});
    CObjectLightMaps& maps = m_renderers.effects->lightMaps();
    maps.setIntensityFactor(m_host.globalSettings().artificialLightIntensityFactor);
    maps.updateLightMaps(
        requests, [](quint16 type) { return resourceTables().readTileResourceEntry(type).parts; },
        [this] {
            makeCurrent();
            bindLightBuffer();
            bindless::bindSlots();
        });
}

void CGeoScene3D_2::releaseEffects()
{
    if (!m_renderers.effects)
        return;
    makeCurrent();
    m_renderers.surfacePasses->setLightMapSource({});
    m_renderers.effects->releaseGL();
}

void CGeoScene3D_2::drawObjectEffects()
{
    CObjectRenderer* objects = m_renderers.objectRenderer.get();
    if (!m_renderers.effects || !objects || !objects->isInitialized())
        return;
    // Procedural shapes and rotor discs into the G-buffer (its object draw buffers are set), with the motion
    // transform of this frame's camera block.
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const GLuint gbuffer = m_renderers.deferred->gbufferFramebuffer();
    const GLenum objectBuffers[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_NONE, GL_COLOR_ATTACHMENT3};
    gl->glNamedFramebufferDrawBuffers(gbuffer, 4, objectBuffers);
    gl->glBindFramebuffer(GL_FRAMEBUFFER, gbuffer);
    QMatrix4x4 cameraSide;
    const SCameraBlock* block = reinterpret_cast<const SCameraBlock*>(m_cameraBlock.data(m_frameSlot));
    if (block)
        std::memcpy(cameraSide.data(), block->prevFrameMVP, sizeof block->prevFrameMVP);
    QSet<quint64> handles;
    CResourceTables& tables = resourceTables();
    m_renderers.effects->gatherEffectRecords(*objects, cameraSide,
                                   [&](quint16 m) { tables.readModelEntry(m).collectTextureHandles(handles); });
    if (m_renderers.effects->proceduralCount() + m_renderers.effects->afterburnerCount()
            + m_renderers.effects->rotorCount()
        > 0) {
        QVector<quint64> resident(handles.begin(), handles.end());
        resident.removeAll(0);
        makeTextureHandlesResident(resident);
    }
    if (m_renderers.effects->proceduralCount() > 0) {
        bindMaterialBuffer();
        bindless::bindSlots();
        m_renderers.effects->drawProceduralObjects(*objects);
    }
    // Power-line cables on the frame's tile records (bound at storage 3 for the frame).
    if (objects->frameCounts().powerLineNodes > 0)
        m_renderers.effects->drawPowerLines(*objects, m_renderSize);
    if (m_renderers.effects->rotorCount() > 0) {
        bindMaterialBuffer();
        bindless::bindSlots();
        m_renderers.effects->drawRotors(*objects);
    }
}

void CGeoScene3D_2::drawLightImpostersStep()
{
    CObjectRenderer* objects = m_renderers.objectRenderer.get();
    if (!m_renderers.effects || !objects || !objects->isInitialized())
        return;
    // Glow sprites add to the emission only.
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const GLuint gbuffer = m_renderers.deferred->gbufferFramebuffer();
    const GLenum emissionOnly[4] = {GL_COLOR_ATTACHMENT0, GL_NONE, GL_NONE, GL_NONE};
    gl->glNamedFramebufferDrawBuffers(gbuffer, 4, emissionOnly);
    gl->glBindFramebuffer(GL_FRAMEBUFFER, gbuffer);
    bindLightBuffer();
    m_renderers.effects->drawLightImposters(*objects);
    const GLenum objectBuffers[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_NONE, GL_COLOR_ATTACHMENT3};
    gl->glNamedFramebufferDrawBuffers(gbuffer, 4, objectBuffers);
}

int CGeoScene3D_2::drawSmokeAndParticles()
{
    // The smoke trails and particles of the host's objects into the object renderer's smoke (layer 0) and particle
    // (layer 1) images, which the aerial scattering composites with the air and the clouds. Returns the particle
    // emitters simulated.
    CObjectRenderer* objects = m_renderers.objectRenderer.get();
    if (!m_renderers.effects || !objects || !objects->isInitialized())
        return 0;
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
    m_renderers.effects->updateSmokeTrails(*objects, positionOf, m_frameState.view, visualClockMs());
    m_renderers.effects->renderSmokeTrails(*objects);
    bindModelBuffer(); // the particle passes read the emitters' materials
    const int emitters = m_renderers.effects->updateParticles(
        *objects, visualClockSeconds(), m_renderers.deferred ? m_renderers.deferred->scatteringDepth() : 0);
    // The emitters' fields for the next particle-field culling (and the wind of trees and grass).
    const CParticleSystem& particles = m_renderers.effects->particles();
    if (m_renderers.deferred)
        m_renderers.deferred->setParticleFields(particles.fieldBuffer(), particles.fieldOffset(),
                                                particles.fieldBytes());
    m_frameEffects.smoke = m_renderers.effects->smokeDrawn();
    m_frameEffects.particles = m_renderers.effects->particlesDrawn();
    gl->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(framebuffer));
    gl->glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    return emitters;
}

void CGeoScene3D_2::drawAfterburnersStep()
{
    // Afterburners with the transparent effects over the lit colour; their materials' textures are resident since
    // the object effects of the G-buffer.
    CObjectRenderer* objects = m_renderers.objectRenderer.get();
    if (!m_renderers.effects || !objects || !objects->isInitialized() || m_renderers.effects->afterburnerCount() <= 0)
        return;
    bindMaterialBuffer();
    bindless::bindSlots();
    m_renderers.effects->drawAfterburners(*objects, m_renderSize, visualClockMs());
}

bool CGeoScene3D_2::drawVolumetricLightHalos()
{
    CObjectRenderer* objects = m_renderers.objectRenderer.get();
    const quint32 mode = m_host.visualMode().flags;
    const quint32 off = FrameModeBits::kObjectsOff | FrameModeBits::kLightsHidden | FrameModeBits::kVolumetricLightsOff;
    if (!m_renderers.effects || !objects || !objects->isInitialized() || !m_renderers.deferred || (mode & off)
        || objects->frameCounts().lightNodes <= 0)
        return false;
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    GLint framebuffer = 0;
    GLint viewport[4] = {0, 0, 0, 0};
    gl->glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
    gl->glGetIntegerv(GL_VIEWPORT, viewport);
    objects->setRenderSize(m_renderSize);
    bindLightBuffer();
    bindless::bindSlots();
    gl->glBindBufferBase(GL_UNIFORM_BUFFER, 7, m_globalSettingsBuffer);
    const bool drawn = m_renderers.effects->drawVolumetricLights(*objects, m_renderers.deferred->scatteringDepth());
    gl->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(framebuffer));
    gl->glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    if (drawn) {
        gl->glBindTextureUnit(26, objects->volumetricDepth());
        gl->glBindTextureUnit(27, objects->volumetricColor());
    }
    return drawn;
}
