// The frame's steps of what stands on the terrain besides the forests: the buildings and bridges (gathered with the
// frame's compute work, drawn into the G-buffer and the sun cascades) and the water (its waves simulated before
// the G-buffer, its surface drawn into the water G-buffer over the visible tiles that carry water).
#include "app/GLCurrent.h"
#include "app/IContextProvider.h"
#include "render/deferred/CDeferredRenderer.h"
#include "scene3d/CSceneFrame.h"
#include "scene3d/CSceneHostState.h"
#include "scene3d/CSceneRenderers.h"
#include "scene3d/core/FramePassPlan.h"
#include "terrain/buildings/CBuildingRenderer.h"
#include "terrain/maps/CSurfaceContentPasses.h"
#include "terrain/maps/CSurfaceTypeTables.h"
#include "terrain/maps/CTerrainMapProcessor.h"
#include "terrain/water/CWaterRenderer.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>

QVector<STile3D_2> CSceneFrame::recordedVisibleTiles() const
{
    // Only visible tiles with a tile record of this frame (the records' index is the shaders' tile index).
    const int recorded = std::min(int(m_drawQueue.tiles.size()), m_firstFurtherTileRecord);
    return m_drawQueue.tiles.mid(0, std::max(recorded, 0));
}

void CSceneFrame::gatherBuildingsStep()
{
    CBuildingRenderer* r = m_renderers.buildings.get();
    if (!r || !r->isInitialized())
        return;
    const QSize size = m_renderers.deferred->renderSize();
    m_renderers.terrainMaps->bindMaps();
    r->gatherBuildings(recordedVisibleTiles(), float(size.width()), float(size.height()));
}

void CSceneFrame::gatherBridgesStep()
{
    CBuildingRenderer* r = m_renderers.buildings.get();
    if (!r || !r->isInitialized())
        return;
    r->gatherBridges(recordedVisibleTiles());
}

// The building renderer's draws into the G-buffer with its draw buffers (0, 1, -, 3); the surface list (0, 1, -, -)
// again afterwards.
void CSceneFrame::drawBuildingGeometry(bool bridges)
{
    CBuildingRenderer* r = m_renderers.buildings.get();
    if (!r || !r->isInitialized() || !(bridges ? r->hasBridges() : r->hasBuildings()))
        return;
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const QSize size = m_renderers.deferred->renderSize();
    const GLuint gbuffer = setGBufferOutputs(EGBufferOutputs::SurfaceAndVelocity);
    gl->glBindFramebuffer(GL_FRAMEBUFFER, gbuffer);
    gl->glBindBufferBase(GL_UNIFORM_BUFFER, 7, m_gl.globalSettingsBuffer);
    m_renderers.terrainMaps->bindMaps();
    if (bridges) {
        r->renderBridges();
    } else {
        const bool winter = tile3d::seasonOfMonth(m_exchange->sceneMonth.load(std::memory_order_relaxed)) == 0;
        // Snow on roofs is region 0's first splatting material, once a tile has described region 0.
        const CSurfaceTypeTables& tables = m_renderers.terrainMaps->tables();
        r->setSnowMaterial(tables.regionHash().contains(0) ? tables.region(0).splattingMaterials[0] : -1);
        r->renderBuildings(float(size.width()), float(size.height()), winter, CSceneHostState::plainColorSwitch());
    }
    setGBufferOutputs(EGBufferOutputs::Surface);
    gl->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    gl->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

void CSceneFrame::drawBuildingShadows()
{
    if (m_renderers.buildings && m_renderers.buildings->hasBuildings()) {
        const int size = m_renderers.deferred->parameters().shadowMapSize;
        m_renderers.buildings->renderShadows(size, size);
    }
}

void CSceneFrame::simulateWaterStep()
{
    // Plain colour draws the water flat: nothing to simulate (the renderer skips it itself).
    m_renderers.water->setPlainColor(CSceneHostState::plainColorSwitch());
    m_renderers.water->simulateWaves();
}

void CSceneFrame::drawWaterStep()
{
    // The water G-buffer is bound and cleared. Only the visible tiles' records carry water for the surface.
    const int visible = std::min(int(m_drawQueue.tiles.size()), m_firstFurtherTileRecord);
    if (visible <= 0)
        return;
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    // What the surface stages read: the camera block (uniform 0), the tile records (storage 3), the water bodies
    // (uniform 12) and the terrain map arrays (units 0-10). The geometry step's renderers may have bound others.
    gl->glBindBufferBase(GL_UNIFORM_BUFFER, 0, m_cameraBlock.buffers[m_frameSlot]);
    gl->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 3, m_tileBlock.buffers[m_frameSlot], 0,
                          GLsizeiptr(visible) * kTileRecordBytes);
    m_renderers.terrainMaps->bindMaps();
    m_renderers.terrainMaps->tables().bindWater(12);
    const bool wireframe = (m_host.visualMode().flags & FrameModeBits::kWireframe) != 0;
    if (wireframe)
        gl->glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
    m_renderers.water->setPlainColor(CSceneHostState::plainColorSwitch());
    m_renderers.water->drawSurface(visible, kTileRecordBytes, scenedraw::kTerrainTilesPerDraw);
    if (wireframe)
        gl->glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
}
