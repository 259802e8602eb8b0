/*
 * Turns mouse, wheel, key and resize input into camera changes and signals. The visual mode
 * decides the path: in free and attached mode the private look-at camera is changed, updated and
 * then copied into the shared camera, otherwise the shared camera is changed directly. Drags work
 * on the difference to m_lastMouse, so press must set it before the first move.
 */
#include "net/CVisualCameraSteering.h"

#include "net/SSharedCameraState.h"

#include "geo/CLookAtCamera.h"
#include "geo/CManagedCamera.h"

#include <QWriteLocker>

namespace
{
constexpr uint kLeftButton = 1u;
constexpr uint kRightButton = 2u;
constexpr uint kMiddleButton = 4u;
constexpr qlonglong kSecondsPerPixel = 60; // a middle drag of one pixel down adds a minute
} // namespace

CVisualCameraSteering::CVisualCameraSteering(SSharedCameraState* state, CManagedCamera* hostCamera,
                                             CLookAtCamera* lookAtCamera, const SVisualMode* mode, QObject* parent)
    : QObject(parent), m_state(state), m_hostCamera(hostCamera), m_lookAtCamera(lookAtCamera), m_mode(mode)
{}

bool CVisualCameraSteering::lookAtMode() const
{
    return m_mode->cameraMode() == SVisualMode::Free || m_mode->cameraMode() == SVisualMode::Attached;
}

// (shared state locked)
void CVisualCameraSteering::copyLookAtToShared()
{
    m_lookAtCamera->copyStateTo(m_state->camera);
}

void CVisualCameraSteering::wheel(int delta)
{
    if (!m_interactive)
        return;
    QWriteLocker lock(&m_state->lock);
    if (!lookAtMode()) {
        m_state->camera.zoom(delta);
        m_state->camera.update();
    } else {
        m_lookAtCamera->zoom(delta);
        m_lookAtCamera->update();
        // Readers of the shared state see the look-at camera's change only through this copy,
        // which must follow update().
        copyLookAtToShared();
    }
}

void CVisualCameraSteering::move(uint buttons, QPoint pos)
{
    if (!m_interactive)
        return;
    const QPoint d = pos - m_lastMouse;
    if (buttons & kLeftButton) {
        QWriteLocker lock(&m_state->lock);
        if (lookAtMode()) {
            m_lookAtCamera->orbit(d.x(), d.y());
            m_lookAtCamera->update();
            copyLookAtToShared();
        } else {
            m_state->camera.pan(d);
            m_state->camera.update();
        }
        m_lastMouse = pos;
    } else if (buttons & kRightButton) {
        if (lookAtMode())
            return; // not even the drag origin moves
        QWriteLocker lock(&m_state->lock);
        m_state->camera.rotate(d);
        m_lastMouse = pos;
        m_state->camera.update();
    } else if (buttons & kMiddleButton) {
        m_lastMouse = pos;
        // Window y grows downwards, so a drag of 5 pixels down emits 300 seconds and one upwards a
        // negative number.
        emit addTime(qlonglong(d.y()) * kSecondsPerPixel);
    }
}

void CVisualCameraSteering::doubleClick(QPoint pos)
{
    if (m_interactive && m_mode->cameraMode() == SVisualMode::Free)
        emit select(pos);
}

void CVisualCameraSteering::keyPress(int key)
{
    if (!m_interactive)
        return;
    // Handled before the lock is taken, so slots connected to the signal do not run while this
    // thread holds it.
    if (key == Qt::Key_R) {
        SVisualAtmosphere atmosphere;
        atmosphere.aerosol = 150.0f;
        atmosphere.secondValue = 30.0f;
        atmosphere.flag = 10;
        emit atmosphereChanged(atmosphere);
        return;
    }
    QWriteLocker lock(&m_state->lock);
    switch (key) {
    case Qt::Key_Left:
        m_state->camera.addOffset1(-1.0f);
        break;
    case Qt::Key_Right:
        m_state->camera.addOffset1(1.0f);
        break;
    case Qt::Key_Up:
        m_state->camera.addOffset2(1.0f);
        break;
    case Qt::Key_Down:
        m_state->camera.addOffset2(-1.0f);
        break;
    default:
        break;
    }
}

void CVisualCameraSteering::resize(int w, int h)
{
    if (m_udpPort != 0 && !m_interactive)
        return;
    // A minimised or not yet laid out window can report zero, which would make the division by the
    // longer side below meaningless.
    if (w <= 0 || h <= 0)
        return;
    QWriteLocker lock(&m_state->lock);
    m_hostCamera->resize(w, h);
    m_lookAtCamera->resize(w, h);
    if (m_interactive) {
        m_state->camera.resize(w, h);
        m_state->camera.update();
    }
    if (m_udpPort != 0) {
        // The longer side gets 30 degrees to each side and the shorter one its share: 1600 x 800
        // gives -30 to 30 across and 15 to -15 from top to bottom.
        const float a = float(qMax(w, h));
        m_hostCamera->setFrustumAngles(-30.0f * w / a, 30.0f * w / a, 30.0f * h / a, -30.0f * h / a);
        m_hostCamera->update();
    }
}
