// The scene's building steps: the building renderer's life in the view's context, its type tables fed from
// prepared tiles, the building map's inputs for the surface passes, and the frame's gathers and draws of buildings
// and bridges (G-buffer and sun cascades). The resource thread's part (the tiles' lists and footprint buffers) is
// called from CResourceManager.
#include "terrain/buildings/CBuildingRenderer.h"
#include "render/deferred/CDeferredRenderer.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/core/FramePassPlan.h"
#include "terrain/maps/CSurfaceContentPasses.h"
#include "terrain/maps/CSurfaceTypeTables.h"
#include "terrain/maps/CTerrainMapProcessor.h"

#include "app/GLCurrent.h"
#include "app/IContextProvider.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>

void CGeoScene3D_2::initBuildings()
{
    m_renderers.buildings = std::make_unique<CBuildingRenderer>();
    if (!m_renderers.buildings->initialize(viewerOf(m_provider)))
        qWarning() << "scene: the building renderer could not start; buildings and bridges are not drawn";
    makeCurrent();
    CBuildingRenderer* renderer = m_renderers.buildings.get();
    m_renderers.surfacePasses->setBuildingMapSource(
        [renderer](const SSurfacePassContext& context, CSurfaceContentPasses::SBuildingMapInputs* in) {
            const PreparedTileData* d = context.ownData ? context.ownData : context.data;
            if (!renderer->isInitialized() || !d || renderer->buildingTypeCount() <= 0)
                return false;
            using P = PreparedTileData;
            in->settings = renderer->buildingTypeBuffer();
            in->typeCount = renderer->buildingTypeCount();
            in->vertices = d->buffers[P::BuildingVertexBuffer].name;
            in->quadRecords = d->buffers[P::BuildingQuadBuffer].name;
            in->quadCount = int(d->buffers[P::BuildingQuadBuffer].count);
            in->polygonRecords = d->buffers[P::BuildingPolygonBuffer].name;
            in->roofIndices = d->buffers[P::BuildingIndexBuffer].name;
            in->polygonCommands = d->buffers[P::BuildingCommandBuffer].name;
            in->polygonCount = int(d->buffers[P::BuildingCommandBuffer].count);
            in->makeHandlesResident = [renderer] { renderer->makeBuildingHandlesResident(); };
            return in->vertices != 0;
        });
}

void CGeoScene3D_2::releaseBuildings()
{
    if (!m_renderers.buildings)
        return;
    makeCurrent();
    m_renderers.buildings->releaseGL();
    m_renderers.surfacePasses->setBuildingMapSource({});
}

void CGeoScene3D_2::updateBuildingTypes(PreparedTileData* data)
{
    if (m_renderers.buildings && m_renderers.buildings->isInitialized())
        m_renderers.buildings->updateTileCache(data);
}

QVector<STile3D_2> CGeoScene3D_2::recordedVisibleTiles() const
{
    // Only visible tiles with a tile record of this frame (the records' index is the shaders' tile index).
    const int recorded = std::min(int(m_drawQueue.tiles.size()), m_firstFurtherTileRecord);
    return m_drawQueue.tiles.mid(0, std::max(recorded, 0));
}

void CGeoScene3D_2::gatherBuildingsStep()
{
    CBuildingRenderer* r = m_renderers.buildings.get();
    if (!r || !r->isInitialized())
        return;
    const QSize size = m_renderers.deferred->renderSize();
    m_renderers.terrainMaps->bindMaps();
    r->gatherBuildings(recordedVisibleTiles(), float(size.width()), float(size.height()));
}

void CGeoScene3D_2::gatherBridgesStep()
{
    CBuildingRenderer* r = m_renderers.buildings.get();
    if (!r || !r->isInitialized())
        return;
    r->gatherBridges(recordedVisibleTiles());
}

// The building renderer's draws into the G-buffer with its draw buffers (0, 1, -, 3); the surface list (0, 1, -, -)
// again afterwards.
void CGeoScene3D_2::drawBuildingGeometry(bool bridges)
{
    CBuildingRenderer* r = m_renderers.buildings.get();
    if (!r || !r->isInitialized() || !(bridges ? r->hasBridges() : r->hasBuildings()))
        return;
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const QSize size = m_renderers.deferred->renderSize();
    const GLuint gbuffer = m_renderers.deferred->gbufferFramebuffer();
    const GLenum buffers[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_NONE, GL_COLOR_ATTACHMENT3};
    gl->glNamedFramebufferDrawBuffers(gbuffer, 4, buffers);
    gl->glBindFramebuffer(GL_FRAMEBUFFER, gbuffer);
    gl->glBindBufferBase(GL_UNIFORM_BUFFER, 7, m_globalSettingsBuffer);
    m_renderers.terrainMaps->bindMaps();
    if (bridges) {
        r->renderBridges();
    } else {
        const bool winter = tile3d::seasonOfMonth(m_exchange->sceneMonth.load(std::memory_order_relaxed)) == 0;
        // Snow on roofs is region 0's first splatting material, once a tile has described region 0.
        const CSurfaceTypeTables& tables = m_renderers.terrainMaps->tables();
        r->setSnowMaterial(tables.regionHash().contains(0) ? tables.region(0).splattingMaterials[0] : -1);
        r->renderBuildings(float(size.width()), float(size.height()), winter, plainColorSwitch());
    }
    const GLenum surfaceBuffers[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_NONE, GL_NONE};
    gl->glNamedFramebufferDrawBuffers(gbuffer, 4, surfaceBuffers);
    gl->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    gl->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

void CGeoScene3D_2::drawBuildingShadows()
{
    if (m_renderers.buildings && m_renderers.buildings->hasBuildings()) {
        const int size = m_renderers.deferred->parameters().shadowMapSize;
        m_renderers.buildings->renderShadows(size, size);
    }
}
