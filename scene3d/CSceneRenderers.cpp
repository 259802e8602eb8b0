/*
 * Compiles the owner's construction and destruction where the renderer types its header only
 * forward-declares are complete, as unique_ptr needs to delete them.
 */
#include "scene3d/CSceneRenderers.h"

#include "render/clouds/CAerialScattering.h"
#include "render/clouds/CCloudLayerRenderer.h"
#include "render/clouds/CVolumetricClouds.h"
#include "render/deferred/CDeferredRenderer.h"
#include "render/effects/CEffectRenderer.h"
#include "render/objects/CObjectRenderer.h"
#include "render/tracks/CTrackManager.h"
#include "render/warp/CWarpRenderer.h"
#include "scene3d/core/COverlay2D.h"
#include "scene3d/core/IHeightQueryBackend.h"
#include "terrain/buildings/CBuildingRenderer.h"
#include "terrain/maps/CSurfaceContentPasses.h"
#include "terrain/maps/CTerrainMapProcessor.h"
#include "terrain/vegetation/CForestRenderer.h"
#include "terrain/water/CWaterRenderer.h"

// Also needs the complete types: a constructor can have to destroy members already built.
CSceneRenderers::CSceneRenderers() = default;
// Dropping a renderer's include above breaks this line.
CSceneRenderers::~CSceneRenderers() = default;
