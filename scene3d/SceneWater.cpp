// The scene's water: the FFT ocean's GL objects live with the scene's, its waves are simulated once a frame before
// the G-buffer and its surface is drawn into the water G-buffer over the visible tiles that carry water.
#include "app/GLCurrent.h"
#include "terrain/water/CWaterRenderer.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/core/FramePassPlan.h"
#include "terrain/maps/CTerrainMapProcessor.h"

#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>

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

void CGeoScene3D_2::simulateWaterStep()
{
    // Plain colour draws the water flat: nothing to simulate (the renderer skips it itself).
    m_renderers.water->setPlainColor(plainColorSwitch());
    m_renderers.water->simulateWaves();
}

void CGeoScene3D_2::drawWaterStep()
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
    m_renderers.water->setPlainColor(plainColorSwitch());
    m_renderers.water->drawSurface(visible);
    if (wireframe)
        gl->glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
}
