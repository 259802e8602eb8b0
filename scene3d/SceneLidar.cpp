// The scene's side of the lidar sensors: the symbol graphics of sensor objects and the renderer made with the first
// sensor. The frame's two lidar steps are in CSceneFrameOverlays.cpp.

#include "scene3d/CGeoScene3D_2.h"

#include "app/GLCurrent.h"
#include "app/IContextProvider.h"
#include "app/IViewer.h"
#include "render/objects/DynamicObjects.h"
#include "scene3d/SceneObjects.h"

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

void CGeoScene3D_2::releaseLidar()
{
    if (m_renderers.lidar)
        m_renderers.lidar->releaseGL();
    // The sensors' records go with the GL objects; the symbol graphics make them again.
    for (auto it = m_lidarGraphics.cbegin(); it != m_lidarGraphics.cend(); ++it)
        if (m_renderers.lidar)
            m_renderers.lidar->setSensorType(quint64(it.key()), it->graphicsType());
}
