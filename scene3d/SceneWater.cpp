// The scene's water: the FFT ocean's GL objects live with the scene's; the frame simulates its waves and draws its
// surface (CSceneFrameBuildings.cpp).
#include "scene3d/CGeoScene3D_2.h"

#include "terrain/water/CWaterRenderer.h"

void CGeoScene3D_2::initWater()
{
    // A failure is logged by the renderer; the frame then skips the water passes (and says so once).
    m_renderers.water->initialize();
    m_renderers.water->setPlainColor(plainColorSwitch());
}

void CGeoScene3D_2::releaseWater()
{
    m_renderers.water->releaseGL();
}
