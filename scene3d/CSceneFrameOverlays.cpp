// The frame's 3D overlays: the host's object tracks and tactical figures, the lidar sensors' steps (the depth cube
// maps before the lighting, the scan lines and cube fields among the overlays) and the ground symbols. The tracks'
// per-frame records are written with the frame's compute work; the overlays are drawn over the finished image, after
// the post-processing has copied the scene's depth, which their programs read at texture unit 9 to hide what lies
// behind the terrain.
#include "app/GLCurrent.h"
#include "render/deferred/CDeferredRenderer.h"
#include "render/tracks/CTrackManager.h"
#include "scene3d/CSceneFrame.h"
#include "scene3d/CSceneHostState.h"
#include "scene3d/CSceneRenderers.h"
#include "scene3d/core/FramePassPlan.h"

#include <QOpenGLFunctions_4_5_Compatibility>
#include "app/IContextProvider.h"
#include "app/IViewer.h"
#include "render/objects/CObjectRenderer.h"
#include "render/objects/DynamicObjects.h"
#include "scene3d/SceneObjects.h"
#include "terrain/buildings/CBuildingRenderer.h"
#include "terrain/maps/CTerrainMapProcessor.h"
#include <algorithm>
#include "net/SSharedCameraState.h"
#include <QPainter>
#include <QReadLocker>

void CSceneFrame::updateTracksStep()
{
    m_renderers.trackManager->update(m_frameCamera.viewMatrix());
}

void CSceneFrame::bindOverlayTarget()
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

void CSceneFrame::drawTracksStep()
{
    bindOverlayTarget();
    const QSize size = m_renderers.deferred->renderSize();
    m_renderers.trackManager->renderTracks(float(size.width()), float(size.height()), m_objects);
    endOverlayStep();
}

void CSceneFrame::drawSymbolVolumesStep()
{
    bindOverlayTarget();
    m_renderers.trackManager->renderSymbolVolumes(m_frameCamera.viewMatrix());
    endOverlayStep();
}

void CSceneFrame::drawSymbolAreasAndLinesStep()
{
    bindOverlayTarget();
    const Matrix4x4D view = m_frameCamera.viewMatrix();
    m_renderers.trackManager->renderSymbolAreas(view);
    m_renderers.trackManager->renderSymbolLines(view);
    endOverlayStep();
}

void CSceneFrame::endOverlayStep()
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    gl->glDisable(GL_BLEND);
    gl->glBindTextureUnit(9, 0);
}

void CSceneFrame::prepareLidarFrame()
{
    // The objects with symbol graphics as the lidar passes read them: their symbol graphics, their state (the
    // prepared pose, or the pose of their entry when the object renderer did not prepare them) and whether they
    // have a symbol screen record (labels mode, queued).
    const bool labelsMode = (m_host.visualMode().flags & 0x7u) == 0x7u;
    QHash<quint64, const SObjectFrameState*> prepared;
    if (m_renderers.objectRenderer && m_renderers.objectRenderer->isInitialized())
        for (const SObjectFrameState* s : m_renderers.objectRenderer->frameObjects())
            prepared.insert(s->id, s);
    QHash<quint64, CLidarRenderer::SObjectFrame> frame;
    for (auto it = m_lidarGraphics.cbegin(); it != m_lidarGraphics.cend(); ++it) {
        CLidarRenderer::SObjectFrame o;
        o.graphics = it.value();
        const auto entry = m_objects.constFind(it.key());
        if (it.key() > 0 && entry != m_objects.constEnd()) {
            const SDynamicObject d = sceneobjects::dynamicObject(it.key(), entry.value());
            o.hasState = true;
            if (const SObjectFrameState* s = prepared.value(quint64(it.key()))) {
                o.objectToCamera = s->objectToCamera;
            } else {
                double h = d.altitude;
                if (d.absolute)
                    h = d.absoluteAltitude;
                else if (d.flags & SDynamicObject::TerrainFollowing)
                    h = double(d.altitude) + std::max(0.0f, d.groundOffset);
                o.objectToCamera =
                    m_frameState.view * composeObjectPose(d.latitude, d.longitude, h, d.heading, d.pitch, d.roll);
            }
            o.hasScreenRecord = labelsMode;
            o.latitude = d.latitude;
            o.longitude = d.longitude;
            o.altitude = d.altitude;
        }
        frame.insert(quint64(it.key()), o);
    }
    m_renderers.lidar->setFrameObjects(frame);
}

void CSceneFrame::renderLidarDepthMaps()
{
    if (!m_renderers.lidar)
        return;
    m_renderers.lidar->setFrameSlot(m_frameSlot);
    prepareLidarFrame();
    CLidarRenderer::SDepthSources sources;
    IViewer* viewer = viewerOf(m_provider);
    const int tiles = std::min(int(m_drawQueue.tiles.size()), m_firstFurtherTileRecord);
    if (viewer && tiles > 0 && (m_host.visualMode().flags & FrameModeBits::kTerrainOff) == 0) {
        sources.terrainTiles = tiles;
        sources.bindTerrain = [this, viewer] {
            m_renderers.terrainMaps->bindMaps();
            viewer->bindVertexArray();
        };
    }
    // The frame's buildings and bridges as their renderer gathered them.
    const bool buildings = (m_host.visualMode().flags & FrameModeBits::kBuildingsOff) == 0;
    const bool bridges = (m_host.visualMode().flags & FrameModeBits::kBridgesOff) == 0;
    if (m_renderers.buildings && m_renderers.buildings->isInitialized() && (buildings || bridges)) {
        CBuildingRenderer* renderer = m_renderers.buildings.get();
        sources.drawBuildings = [renderer, buildings, bridges](const float* view, const float* projection,
                                                               float range) {
            renderer->renderCubeDepth(view, projection, range, buildings, bridges);
        };
    }
    if (m_renderers.objectRenderer && m_renderers.objectRenderer->isInitialized()
        && (m_host.visualMode().flags & FrameModeBits::kObjectsOff) == 0)
        sources.objects = m_renderers.objectRenderer.get();
    m_renderers.lidar->renderDepthCubeMaps(sources);
}

void CSceneFrame::renderLidarOverlays()
{
    if (!m_renderers.lidar || !m_renderers.deferred)
        return;
    prepareLidarFrame();
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const QSize size = m_renderers.deferred->renderSize();
    gl->glBindFramebuffer(GL_FRAMEBUFFER, m_renderers.deferred->outputFramebuffer());
    gl->glViewport(0, 0, size.width(), size.height());
    gl->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    gl->glDepthRange(0.0, 1.0);
    gl->glDepthMask(GL_FALSE);
    m_renderers.lidar->renderScanLines(m_frameState.view, m_frameState.localToWorld);
    m_renderers.lidar->renderCubes(m_frameState.view, m_frameState.localToWorld);
    gl->glDepthMask(GL_TRUE);
    gl->glDisable(GL_DEPTH_TEST);
}

void CSceneFrame::drawSymbolGraphics()
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (!gl || !m_renderers.deferred || m_host.annotations().symbolGraphics().isEmpty())
        return;
    const QSize size = m_renderers.deferred->renderSize();
    gl->glBindFramebuffer(GL_FRAMEBUFFER, m_renderers.deferred->outputFramebuffer());
    gl->glViewport(0, 0, size.width(), size.height());
    if (m_cameraBlock.isValid())
        gl->glBindBufferRange(GL_UNIFORM_BUFFER, 0, m_cameraBlock.buffers[m_frameSlot], 0, kCameraBlockBytes);
    m_host.annotations().drawSymbols(m_frameState.view, m_frameState.localToWorld,
                                     m_renderers.deferred->nearestDepthView());
}
