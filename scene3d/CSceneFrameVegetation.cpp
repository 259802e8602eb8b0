// The frame's forest steps: the forest renderer's frame (slot, counts, grass frame, wind), the grass and the forest
// tile lists built with the frame's compute work, the near trees generated, the imposters, trees and grass drawn into
// the G-buffer and the imposter shadows into the sun cascades, with the season, plain-colour mode, wind and clock of
// the frame.
#include "scene3d/CSceneFrame.h"
#include "scene3d/CSceneHostState.h"
#include "scene3d/CSceneRenderers.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/FramePassPlan.h"
#include "scene3d/core/STileExchange.h"
#include "render/deferred/CDeferredRenderer.h"
#include "terrain/maps/CTerrainMapProcessor.h"
#include "terrain/vegetation/CForestRenderer.h"

#include "app/GLCurrent.h"

#include <QOpenGLFunctions_4_5_Compatibility>
#include "scene3d/core/CachedTile_2.h"
#include "render/effects/CEffectRenderer.h"
#include "terrain/maps/CSurfaceContentPasses.h"
#include "terrain/vegetation/TileVegetation.h"
#include "app/IContextProvider.h"
#include <QDebug>
#include <QVector2D>
#include <algorithm>
#include "scene3d/core/STile3D_2.h"
#include <vector>

void CSceneFrame::drawForestGeometry(bool trees)
{
    forest::CForestRenderer* r = m_renderers.forest.get();
    if (!r || !r->isInitialized() || !m_renderers.deferred)
        return;
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const int season = tile3d::seasonOfMonth(m_exchange->sceneMonth.load(std::memory_order_relaxed));
    r->setSeasonModes(season == 0, season == 3, CSceneHostState::plainColorSwitch());
    const QSize size = m_renderers.deferred->renderSize();
    // Emission, the packed surface and (for the swaying trees) the velocity.
    const GLuint gbuffer = setGBufferOutputs(EGBufferOutputs::SurfaceAndVelocity);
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
    setGBufferOutputs(EGBufferOutputs::Surface);
    gl->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    gl->glDisable(GL_CULL_FACE);
    gl->glEnable(GL_MULTISAMPLE);
}

void CSceneFrame::drawForestShadows()
{
    forest::CForestRenderer* r = m_renderers.forest.get();
    if (!r || !r->isInitialized())
        return;
    m_renderers.terrainMaps->bindMaps();
    r->renderShadows();
    currentGLFunctions()->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
}

namespace
{
// The visible tiles of the forest levels with a forest record and a tile record of this frame (the record's index
// is the shaders' tile index).
std::vector<forest::SForestTileEntry> forestEntries(const QVector<STile3D_2>& tiles, int recorded)
{
    std::vector<forest::SForestTileEntry> entries;
    entries.reserve(size_t(std::max(recorded, 0)));
    for (int i = 0; i < recorded; ++i) {
        const STile3D_2& t = tiles[i];
        forest::STileForest* record = t.tile() ? t.tile()->resources.forest.get() : nullptr;
        if (record && t.level >= forest::CForestRenderer::kForestMinLevel
            && t.level <= forest::CForestRenderer::kForestBaseLevel)
            entries.push_back({int(t.level), record, i});
    }
    return entries;
}
} // namespace

void CSceneFrame::beginForestFrame()
{
    if (!m_renderers.forest || !m_renderers.forest->isInitialized())
        return;
    // Records of tiles that left the cache since the last frame.
    forest::releaseRetiredTileForests();
    m_renderers.forest->setFrameSlot(m_frameSlot);
    m_renderers.forest->resetFrameCounts();
    const bool winter =
        m_exchange && tile3d::seasonOfMonth(m_exchange->sceneMonth.load(std::memory_order_relaxed)) == 0;
    m_renderers.forest->setGrassFrame(
        winter, QVector2D(float(m_host.groundWindDirection().x()), float(m_host.groundWindDirection().y())),
        m_host.groundWindSpeed());
    m_renderers.forest->setGroundNormalMaps(m_renderers.terrainMaps->normalMapSwitch());
    // The particle emitters' wind: the field lists the deferred renderer culled in the last frame and the particle
    // system's fields of that frame (its update of this frame comes later, into the next slot of its fields).
    forest::CForestRenderer::SWindEmitters wind;
    if (m_fieldEmitters > 0 && m_renderers.effects && m_renderers.effects->particles().isReady()
        && m_renderers.deferred) {
        CParticleSystem& particles = m_renderers.effects->particles();
        wind.emitterCount = std::min(m_fieldEmitters, particles.emitterCount());
        wind.fieldTiles = m_renderers.deferred->particleTiles();
        wind.fieldIndices = m_renderers.deferred->particleIndexBuffer();
        wind.fields = particles.fieldBuffer();
        wind.fieldsOffset = particles.fieldOffset();
        wind.fieldsBytes = particles.fieldBytes();
    }
    m_renderers.forest->setWindEmitters(wind);
}

void CSceneFrame::buildGrassStep()
{
    if (!m_renderers.forest || !m_renderers.forest->isInitialized())
        return;
    // Plain colour draws no grass.
    m_renderers.forest->buildGrass(CSceneHostState::plainColorSwitch() ? QVector<STile3D_2>() : recordedVisibleTiles());
}

void CSceneFrame::drawGrassStep()
{
    if (!m_renderers.forest || !m_renderers.forest->isInitialized())
        return;
    m_renderers.terrainMaps->bindMaps();
    m_renderers.forest->renderGrass();
}

void CSceneFrame::gatherForestTilesStep()
{
    forest::CForestRenderer* renderer = m_renderers.forest.get();
    if (!renderer || !renderer->isInitialized())
        return;
    const int recorded = std::max(0, std::min(int(m_drawQueue.tiles.size()), m_firstFurtherTileRecord));
    renderer->gatherTiles(forestEntries(m_drawQueue.tiles, recorded));
}

void CSceneFrame::generateTreesStep()
{
    forest::CForestRenderer* renderer = m_renderers.forest.get();
    if (!renderer || !renderer->isInitialized())
        return;
    const int recorded = std::max(0, std::min(int(m_drawQueue.tiles.size()), m_firstFurtherTileRecord));
    // The near trees read the camera block, the tile records and the terrain maps.
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (gl && recorded > 0) {
        gl->glBindBufferBase(GL_UNIFORM_BUFFER, 0, m_cameraBlock.buffers[m_frameSlot]);
        gl->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 3, m_tileBlock.buffers[m_frameSlot], 0,
                              GLsizeiptr(recorded) * kTileRecordBytes);
        m_renderers.terrainMaps->bindMaps();
    }
    const bool winter = tile3d::seasonOfMonth(m_exchange->sceneMonth.load(std::memory_order_relaxed)) == 0;
    renderer->generateTrees(forestEntries(m_drawQueue.tiles, recorded), winter, CSceneHostState::plainColorSwitch());
}
