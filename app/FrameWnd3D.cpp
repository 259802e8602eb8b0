#include "app/FrameWnd3D.h"

#include "app/SViewServerSettings.h"
#include "net/CVisualController.h"
#include "net/SSharedCameraState.h"
#include "net/VisualTypes.h"
#include "net/VisualViewWiring.h"
#include "net/WorkerShutdown.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/CViewer3D.h"

#include <QDebug>
#include <QSurfaceFormat>
#include <QThread>

#include <algorithm>

FrameWnd3D::FrameWnd3D(QWidget* host, const SMap3DViewParams& params) : QWidget(host, Qt::WindowFlags())
{
    setupUi(this);
    m_state = new SSharedCameraState;

    const SViewServerSettings3D& servers = viewServerSettings3D();
    m_controller = new CVisualController(QSize(params.width, params.height), m_state, params.appDir, params.record);
    m_controller->setInteractive(params.interactive);
    m_controller->setUdpCommandPort(params.port);
    if (params.controllerMode) {
        m_controller->setControllerMode(true);
        m_controller->setControllerHost(servers.controllerHost, servers.controllerPort);
    } else {
        m_controller->setControllerMode(false);
        m_controller->setReliefServer(servers.reliefHost, servers.reliefPort);
        m_controller->setRasterServer(servers.rasterHost, servers.rasterPort);
        m_controller->setVectorServer(servers.visualHost, servers.visualPort);
    }

    m_scene = new CGeoScene3D_2(m_state, sceneSizesFromEnvironment());

    QSurfaceFormat format;
    format.setVersion(4, 5);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    m_viewer = new CViewer3D(format, host);
    m_viewer->setScene(m_scene);
    m_viewer->setFrameGrabbing(false);
    mapLayout->addWidget(m_viewer);
    CViewer3D* viewer = m_viewer;
    m_scene->setStartFailureHandler([viewer](const QString& text) { viewer->showStatus(text); });
    CGeoScene3D_2* scene = m_scene;
    m_viewer->setStartupText([scene] { return scene->startupStatus().text(); });
    // The surface maps wait for the atmosphere's first tables (a picture needs both): their programs sample the
    // units of the bindless substitute the tables' textures take, and a software rasteriser compiles a program
    // again, for seconds and on this thread, at its first draw after one of those units got its texture.
    m_viewer->setTileWorkAllowed([scene] { return scene->atmosphereTablesReady(); });

    registerVisualTypes();

    m_controllerThread = new QThread;
    SVisualViewParts parts;
    parts.host = host;
    parts.viewer = m_viewer;
    parts.controller = m_controller;
    parts.scene = m_scene;
    parts.controllerThread = m_controllerThread; // its finished() deletes the controller
    connectVisualView(parts);
    m_controller->moveToThread(m_controllerThread);
    m_controllerThread->start(QThread::InheritPriority);
    // The host is heard from now on, while the scene still starts: its quit, its queries (1100 answers 0 until the
    // scene is ready) and its commands, which the connections above carry to the scene.
    CVisualController* controller = m_controller;
    QMetaObject::invokeMethod(
        m_controller, [controller] { controller->openCommandPort(); }, Qt::QueuedConnection);
}

FrameWnd3D::~FrameWnd3D()
{
    // The scene first: its clean-up runs in the viewer's context, and the viewer is still alive here. A worker
    // thread of the scene that does not stop is left running, and the shared state it reads stays allocated.
    bool stateInUse = false;
    if (m_scene) {
        m_scene->stopWorkerThreads();
        stateInUse = m_scene->workersLeftRunning();
        delete m_scene;
        m_scene = nullptr;
    }
    stateInUse = !stopController(kControllerStopMs) || stateInUse;
    if (!stateInUse)
        delete m_state;
    m_state = nullptr;
}

void FrameWnd3D::stopForQuit()
{
    // What peers see goes first: the controller's links end (stop requests to the map servers, the recording
    // written, the command port closed); then the scene's worker threads stop. The shared camera state stays: the
    // scene's threads read it until they have stopped, and the scene keeps it. The GL objects and the memory of the
    // view go with the process.
    const int left = quitTimeLeftMs();
    stopController(left >= 0 ? std::min(left, kControllerStopMs) : kControllerStopMs);
    if (m_scene)
        m_scene->stopWorkerThreads();
}

bool FrameWnd3D::stopController(int waitMs)
{
    if (!m_controllerThread)
        return !m_controllerLeftRunning;
    m_controllerThread->quit();
    if (m_controllerThread->wait(unsigned(std::max(0, waitMs)))) {
        delete m_controllerThread;
    } else {
        // The controller is still inside a network wait: it and the shared state it uses are left to it, and
        // the thread is deleted once it ends.
        qWarning() << "3D view: the controller thread did not stop within" << waitMs << "ms; left running";
        connect(m_controllerThread, &QThread::finished, m_controllerThread, &QObject::deleteLater);
        m_controllerLeftRunning = true;
    }
    m_controllerThread = nullptr;
    m_controller = nullptr;
    return !m_controllerLeftRunning;
}
