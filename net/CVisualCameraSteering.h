#pragma once

#include "net/VisualTypes.h"

#include <QObject>
#include <QPoint>

class CLookAtCamera;
class CManagedCamera;
struct SSharedCameraState;

// Steers the 3D view's cameras from the view's mouse and keyboard input, for the visual controller (which owns
// the cameras and the visual mode and runs this on its thread).
//
// Host-driven mode: a left drag pans and a right drag rotates the shared camera directly, the wheel zooms it,
// until the next pose replaces its state; the arrow keys change its offsets. Free and attached modes: a left
// drag orbits the look-at camera and the wheel zooms it; a double click in free mode asks for the point under
// the mouse (select). A middle drag moves the scene's time (addTime), key R sets a hazy atmosphere. Nothing moves
// unless the view is interactive. Every change of the shared camera is made under the shared state's write lock.
class CVisualCameraSteering : public QObject
{
    Q_OBJECT

public:
    CVisualCameraSteering(SSharedCameraState* state, CManagedCamera* hostCamera, CLookAtCamera* lookAtCamera,
                          const SVisualMode* mode, QObject* parent = nullptr);

    void setInteractive(bool on) { m_interactive = on; }
    // With a UDP command port the host camera's frustum follows the window (60 degrees across its longer side),
    // and without interactive input a resize changes nothing.
    void setUdpCommandPort(quint16 port) { m_udpPort = port; }

    void wheel(int delta);
    void press(QPoint pos) { m_lastMouse = pos; }
    void release(QPoint pos) { m_lastMouse = pos; }
    // buttons: bit 1 left, bit 2 right, bit 4 middle.
    void move(uint buttons, QPoint pos);
    void doubleClick(QPoint pos);
    void keyPress(int key);
    void resize(int w, int h);

signals:
    void addTime(qlonglong seconds);
    void select(QPoint pos);
    void atmosphereChanged(SVisualAtmosphere atmosphere);

private:
    bool lookAtMode() const;
    void copyLookAtToShared();

    SSharedCameraState* m_state = nullptr;
    CManagedCamera* m_hostCamera = nullptr;
    CLookAtCamera* m_lookAtCamera = nullptr;
    const SVisualMode* m_mode = nullptr;
    bool m_interactive = false;
    quint16 m_udpPort = 0;
    QPoint m_lastMouse;
};
