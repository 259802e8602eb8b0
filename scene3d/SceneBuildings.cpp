// The scene's building steps: the building renderer's life in the view's context, its type tables fed from
// prepared tiles and the building map's inputs for the surface passes. The resource thread's part (the tiles' lists
// and footprint buffers) is called from CResourceManager; the frame's gathers and draws are in
// CSceneFrameBuildings.cpp.
#include "terrain/buildings/CBuildingRenderer.h"
#include "scene3d/CGeoScene3D_2.h"
#include "terrain/maps/CSurfaceContentPasses.h"
#include "terrain/maps/CSurfaceTypeTables.h"

#include "app/GLCurrent.h"
#include "app/IContextProvider.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>

void CGeoScene3D_2::initBuildings()
{
    CBuildingRenderer::SParameters parameters;
    parameters.capacities = buildings::gatherCapacitiesForRecords(m_sizes.buildingRecords);
    m_renderers.buildings = std::make_unique<CBuildingRenderer>(parameters);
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
