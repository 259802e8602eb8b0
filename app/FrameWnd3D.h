#pragma once

#include "app/SMapViewParams.h"

#include "ui_Frame3DWnd.h"

#include <QWidget>

class CGeoScene3D_2;
class CViewer3D;
class CVisualController;
class QThread;
struct SSharedCameraState;

// Frame of the 3D view. It builds and owns the view: the shared camera state, the visual controller on a thread of
// its own, the 3D scene with its worker threads and the OpenGL widget in mapLayout, wired together with the host.
class FrameWnd3D : public QWidget, public Ui::UIFrame3DWnd
{
    Q_OBJECT
public:
    // Longest the frame waits for the controller's thread when it closes.
    static constexpr int kControllerStopMs = 5000;

    FrameWnd3D(QWidget* host, const SMap3DViewParams& params);
    ~FrameWnd3D() override;

    // The end of a program that quits and ends its process right after: stops the controller (its links and
    // workers, within what is left of the quit deadline) and then the scene's worker threads, and releases nothing
    // else (the shared state stays with the scene). The frame may still be destroyed afterwards.
    void stopForQuit();

    SSharedCameraState* sharedState() const { return m_state; }
    CGeoScene3D_2* scene() const { return m_scene; }
    CViewer3D* viewer() const { return m_viewer; }
    CVisualController* controller() const { return m_controller; }
    QThread* controllerThread() const { return m_controllerThread; }

private:
    // Ends the controller's thread (the controller is deleted there) and waits for it at most waitMs; false when
    // the controller is left running (it still uses the shared state).
    bool stopController(int waitMs);

    SSharedCameraState* m_state = nullptr;
    CGeoScene3D_2* m_scene = nullptr;
    void* m_plugins[2] = {nullptr, nullptr}; // optional frame sinks; this program sets none
    QThread* m_controllerThread = nullptr;
    bool m_controllerLeftRunning = false;
    CVisualController* m_controller = nullptr; // lives on m_controllerThread, deleted there
    CViewer3D* m_viewer = nullptr;             // a child of the frame
};
