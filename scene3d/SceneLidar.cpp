// The scene's side of the lidar sensors: the symbol graphics of sensor objects, the renderer made with the first
// sensor, and the frame's two lidar steps (the depth cube maps before the lighting, the scan lines and cube fields
// among the 3D overlays).

#include "scene3d/CGeoScene3D_2.h"

#include "app/GLCurrent.h"
#include "app/IContextProvider.h"
#include "app/IViewer.h"
#include "render/deferred/CDeferredRenderer.h"
#include "render/objects/CObjectRenderer.h"
#include "render/objects/DynamicObjects.h"
#include "scene3d/core/FramePassPlan.h"
#include "scene3d/SceneObjects.h"
#include "terrain/buildings/CBuildingRenderer.h"
#include "terrain/maps/CTerrainMapProcessor.h"

#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>

void CGeoScene3D_2::setLidarSymbolGraphics(qulonglong n, const SVisualObjectSymbolGraphicsSettings& c)
{
    const int type = c.graphicsType();
    const bool sensor = type == 2 || type == 3;
    // An object that was a sensor keeps its record when its type changes; it is drawn no more.
    if (!sensor && !m_lidarGraphics.contains(qint64(n)))
        return;
    qint64 oldest = 0;
    if (m_lidarOrder.touch(qint64(n), &oldest)) {
        // The sensor set longest ago makes room (its cube goes with it).
        m_lidarGraphics.remove(oldest);
        m_lidarSensors.remove(oldest);
        if (m_renderers.lidar) {
            makeCurrent();
            m_renderers.lidar->removeSensor(quint64(oldest));
        }
    }
    m_lidarGraphics.insert(qint64(n), c);
    if (!m_renderers.lidar)
        m_renderers.lidar = std::make_unique<CLidarRenderer>(m_lidarParameters);
    m_renderers.lidar->setSensorType(n, type);
}

void CGeoScene3D_2::prepareLidarFrame()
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

void CGeoScene3D_2::renderLidarDepthMaps()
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

void CGeoScene3D_2::renderLidarOverlays()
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

void CGeoScene3D_2::releaseLidar()
{
    if (m_renderers.lidar)
        m_renderers.lidar->releaseGL();
    // The sensors' records go with the GL objects; the symbol graphics make them again.
    for (auto it = m_lidarGraphics.cbegin(); it != m_lidarGraphics.cend(); ++it)
        if (m_renderers.lidar)
            m_renderers.lidar->setSensorType(quint64(it.key()), it->graphicsType());
}
