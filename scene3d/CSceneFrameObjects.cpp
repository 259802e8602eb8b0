// The frame's object steps: the static animation of a frame, the host's objects prepared against the frame camera,
// the visible tiles' static objects gathered and drawn into the G-buffer, the shadow casters and local shadow maps,
// and the object effects (procedural shapes, cables, rotors, glow sprites, smoke trails, particles, afterburners
// and the halos of lights in haze).
#include "app/BindlessSubstitute.h"
#include "app/BindlessTexture.h"
#include "app/GLCurrent.h"
#include "net/ReliefTileCodec.h"
#include "net/VisualClock.h"
#include "render/deferred/CDeferredRenderer.h"
#include "render/deferred/CShadowCascades.h"
#include "render/effects/CEffectRenderer.h"
#include "render/objects/CObjectAnimations.h"
#include "render/objects/CObjectRenderer.h"
#include "render/objects/CObjectTypeCache.h"
#include "render/objects/ObjectPlacement.h"
#include "scene3d/CSceneFrame.h"
#include "scene3d/CSceneHostState.h"
#include "scene3d/CSceneRenderers.h"
#include "scene3d/SceneObjects.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/FrameCameraBlock.h"
#include "scene3d/core/FramePassPlan.h"
#include "scene3d/core/PreparedTileData.h"
#include "scene3d/core/TileObjectResources.h"
#include "terrain/maps/CSurfaceContentPasses.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

void CSceneFrame::animateObjects(double timeMs)
{
    if (!m_renderers.objectRenderer)
        return;
    m_renderers.objectRenderer->animations().runStaticScripts(timeMs, m_host.typeTemplateValues());
    m_renderers.objectRenderer->animateStaticTypes();
}

void CSceneFrame::prepareObjectsStep()
{
    // Every frame, also with the objects hidden: the labels, video frames and ground symbols of the host's objects
    // are placed from the prepared poses.
    CObjectRenderer* r = m_renderers.objectRenderer.get();
    if (!r || !r->isInitialized())
        return;

    // The host's objects (the scene's own entries, the camera and the weather, have ids of 0 and below).
    QVector<SDynamicObject> queue;
    queue.reserve(m_objects.size());
    for (auto it = m_objects.cbegin(); it != m_objects.cend(); ++it)
        if (it.key() > 0)
            queue.append(sceneobjects::dynamicObject(it.key(), it.value()));
    SObjectFrameCamera camera;
    camera.view = m_frameState.view;
    camera.projection = m_frameState.projection;
    camera.viewportWidth = m_renderSize.width();
    camera.viewportHeight = m_renderSize.height();
    camera.fieldOfView = m_frameCamera.horizontalFov();
    const DrawQueue& q = m_drawQueue;
    auto lookup = [&q](const SDynamicObject& o, SObjectTilePosition& p) {
        const auto location = q.objectLocations.constFind(qint64(o.id));
        if (location == q.objectLocations.constEnd() || location->tileIndex < 0
            || location->tileIndex >= q.objectTiles.size())
            return false;
        const STile3D_2& tile = q.objectTiles[location->tileIndex];
        const CachedTile_2* cached = tile.tile().get();
        const double n = std::ldexp(1.0, tile.level);
        p.slot = location->tileIndex;
        p.u = float(location->x * n - double(tile.x));
        p.v = float(location->y * n - double(tile.y));
        p.reliefHeight = 0.0f;
        if (cached && cached->heightGrid && (cached->flags & CachedTile_2::ReliefDecoded))
            p.reliefHeight = reliefHeightAt(reinterpret_cast<const qint32*>(cached->heightGrid), p.u, p.v);
        return true;
    };
    r->prepareObjects(queue, camera, lookup, m_host.visualMode().flags, visualClockSeconds());
}

void CSceneFrame::gatherObjectsStep()
{
    CObjectRenderer* r = m_renderers.objectRenderer.get();
    if (!r || !r->isInitialized())
        return;
    // The records of the prepared objects and of the visible tiles' static objects, culled.
    const int recorded = std::max(0, std::min(int(m_drawQueue.tiles.size()), m_firstFurtherTileRecord));
    QVector<std::shared_ptr<const STileObjects>> tiles;
    tiles.reserve(recorded);
    for (int i = 0; i < recorded; ++i) {
        const CachedTile_2* cached = m_drawQueue.tiles[i].tile().get();
        tiles.append(cached && cached->isLoaded() ? cached->resources.objects : nullptr);
    }
    r->buildFrameBuffers(tiles);
}

void CSceneFrame::drawObjectsStep()
{
    CObjectRenderer* r = m_renderers.objectRenderer.get();
    if (!r || !r->isInitialized())
        return;
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const GLuint gbuffer = setGBufferOutputs(EGBufferOutputs::SurfaceAndVelocity);
    r->drawObjects();
    gl->glBindFramebuffer(GL_FRAMEBUFFER, gbuffer);
}

void CSceneFrame::drawObjectShadowCasters()
{
    // Into the sun cascades (bound with their light projections): the frame's objects culled against the cascades
    // and the local shadow maps, then the sun-shadow casters drawn.
    CObjectRenderer* r = m_renderers.objectRenderer.get();
    if (!r || !r->isInitialized())
        return;
    r->cullShadowCasters(false, (m_frameInputs.visualFlags & FrameModeBits::kLocalShadowsOff) != 0);
    r->drawShadowCasters();
}

void CSceneFrame::drawObjectLocalShadows()
{
    CObjectRenderer* r = m_renderers.objectRenderer.get();
    if (!r || !r->isInitialized() || !m_renderers.deferred)
        return;
    CShadowCascades& shadows = m_renderers.deferred->shadows();
    r->renderLocalShadowMaps(shadows.computeResolveProgram(), shadows.exponents());
}

void CSceneFrame::drawObjectEffects()
{
    CObjectRenderer* objects = m_renderers.objectRenderer.get();
    if (!m_renderers.effects || !objects || !objects->isInitialized())
        return;
    // Procedural shapes and rotor discs into the G-buffer (its object draw buffers are set), with the motion
    // transform of this frame's camera block.
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const GLuint gbuffer = setGBufferOutputs(EGBufferOutputs::SurfaceAndVelocity);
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
    if (m_renderers.effects->rotorCount() > 0) {
        bindMaterialBuffer();
        bindless::bindSlots();
        m_renderers.effects->drawRotors(*objects);
    }
}

void CSceneFrame::drawPowerLinesStep()
{
    // The cables between the pylons of the visible tiles' power lines, on the frame's tile records (bound at
    // storage 3 for the frame), into the G-buffer.
    CObjectRenderer* objects = m_renderers.objectRenderer.get();
    if (!m_renderers.effects || !objects || !objects->isInitialized())
        return;
    const GLuint gbuffer = setGBufferOutputs(EGBufferOutputs::SurfaceAndVelocity);
    currentGLFunctions()->glBindFramebuffer(GL_FRAMEBUFFER, gbuffer);
    m_renderers.effects->drawPowerLines(*objects, m_renderSize);
}

void CSceneFrame::drawLightImpostersStep()
{
    CObjectRenderer* objects = m_renderers.objectRenderer.get();
    if (!m_renderers.effects || !objects || !objects->isInitialized())
        return;
    // Glow sprites add to the emission only.
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const GLuint gbuffer = setGBufferOutputs(EGBufferOutputs::Emission);
    gl->glBindFramebuffer(GL_FRAMEBUFFER, gbuffer);
    bindLightBuffer();
    m_renderers.effects->drawLightImposters(*objects);
    setGBufferOutputs(EGBufferOutputs::SurfaceAndVelocity);
}

int CSceneFrame::drawSmokeAndParticles()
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

void CSceneFrame::drawAfterburnersStep()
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

bool CSceneFrame::drawVolumetricLightHalos()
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
    gl->glBindBufferBase(GL_UNIFORM_BUFFER, 7, m_gl.globalSettingsBuffer);
    const bool drawn = m_renderers.effects->drawVolumetricLights(*objects, m_renderers.deferred->scatteringDepth());
    gl->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(framebuffer));
    gl->glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    if (drawn) {
        gl->glBindTextureUnit(26, objects->volumetricDepth());
        gl->glBindTextureUnit(27, objects->volumetricColor());
    }
    return drawn;
}
