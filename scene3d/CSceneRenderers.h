#pragma once

#include "render/lidar/CLidarRenderer.h"

#include <memory>

class CAerialScattering;
class CBuildingRenderer;
class CCloudLayerRenderer;
class CDeferredRenderer;
class CEffectRenderer;
class CObjectRenderer;
class COverlay2D;
class CSurfaceContentPasses;
class CTerrainMapProcessor;
class CTrackManager;
class CVolumetricClouds;
class CWarpRenderer;
class CWaterRenderer;
class IHeightQueryBackend;
namespace forest
{
class CForestRenderer;
}

// The renderers of the 3D scene's image, owned in one place. The scene makes each (with the scene, at init or
// with the first use, as noted) and releases their GL objects in its clean-up; this owner only holds them and
// destroys them in the reverse order of the list below.
struct CSceneRenderers
{
    CSceneRenderers();
    ~CSceneRenderers();
    CSceneRenderers(const CSceneRenderers&) = delete;
    CSceneRenderers& operator=(const CSceneRenderers&) = delete;

    std::unique_ptr<CObjectRenderer> objectRenderer; // objects, their effects and light maps (init; null before)
    std::unique_ptr<CEffectRenderer> effects;        // glow sprites, smoke trails and particles (init)
    std::unique_ptr<CBuildingRenderer> buildings;    // buildings and bridges (init)
    std::unique_ptr<forest::CForestRenderer> forest; // forests, trees and grass (init)
    std::unique_ptr<CWaterRenderer> water;           // the FFT water (with the scene, its GL objects by init)
    std::unique_ptr<CDeferredRenderer> deferred;     // G-buffer, lighting, post-process and output (with the scene)
    std::unique_ptr<CTrackManager> trackManager;     // object tracks and tactical figures (with the scene)
    std::unique_ptr<COverlay2D> overlay;             // the 2D overlay scene's output (attachOverlayScene)
    // Projector warp output, made from the last accepted display channel; the scene presents through it when it is
    // ready.
    std::unique_ptr<CWarpRenderer> warp;
    // Clouds and the aerial scattering of the frame's volumetrics step (with the scene).
    std::unique_ptr<CVolumetricClouds> volumetricClouds;
    std::unique_ptr<CCloudLayerRenderer> cloudLayerRenderer;
    std::unique_ptr<CAerialScattering> aerialScattering;
    std::unique_ptr<CLidarRenderer> lidar; // made with the first lidar sensor
    // The terrain maps of the tile cache, the splatting and compression of their surface maps, and the processor's
    // height queries (with the scene).
    std::unique_ptr<CTerrainMapProcessor> terrainMaps;
    std::unique_ptr<CSurfaceContentPasses> surfacePasses;
    std::unique_ptr<IHeightQueryBackend> terrainHeights;
};
