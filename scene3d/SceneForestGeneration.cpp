// The scene's forest tile steps: the surface-map processor's hand-over of a rendered tile to the tree generation
// (its density parent's forest mask, the region hash). The frame's forest tile lists and near trees are in
// CSceneFrameVegetation.cpp.
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/STile3D_2.h"
#include "terrain/maps/CSurfaceContentPasses.h"
#include "terrain/maps/CTerrainMapProcessor.h"
#include "terrain/vegetation/CForestRenderer.h"
#include "terrain/vegetation/TileVegetation.h"

#include "app/GLCurrent.h"

#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <vector>

void CGeoScene3D_2::initForestGeneration()
{
    forest::CForestRenderer* renderer = m_renderers.forest.get();
    if (!renderer || !m_renderers.surfacePasses)
        return;
    renderer->setRegionHash(&m_renderers.terrainMaps->regionHash());
    m_renderers.surfacePasses->setForestGeneration([renderer](const SSurfacePassContext& context, GLuint buildingMask,
                                                    GLuint mask, GLuint material, GLuint region) {
        if (!renderer->isInitialized() || !context.tile || !context.tile->tile())
            return;
        const STile3D_2& node = *context.tile;
        forest::STileForest* record = node.tile()->resources.forest.get();
        if (!record)
            return;
        // The density map is the forest mask of the tile's density parent (the nearest tile with one).
        const CachedTile_2* parent = node.sourceB.get();
        const bool dense = parent && parent->resources.forestMask.isValid();
        record->densityMap = dense ? parent->resources.forestMask.id() : 0;
        record->densityParentLevel = quint8(dense ? parent->level() & 31 : 0);
        if (context.processor)
            renderer->setRegionHash(&context.processor->regionHash());
        forest::SForestTileSource source;
        source.level = node.level;
        source.x = node.x;
        source.y = node.y;
        renderer->generateTileForest(*record, source, buildingMask, mask, material, region);
        record->densityMap = 0; // the parent's mask may be replaced later; it is read only here
        // The tile's box, and those of its ancestors (which hold it in the tile selection), reach up to its tallest
        // tree and out to its widest crown.
        const int ancestors = int(std::min<quint32>(node.ancestorCount, STile3D_2::kHandleCount - 1));
        for (int i = 0; i <= ancestors; ++i)
            if (CachedTile_2* c = node.handles[size_t(i)].get())
                c->raiseTreeReach(record->maxTreeHeight, record->maxTreeRadius);
    });
}
