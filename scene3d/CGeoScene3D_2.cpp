#include "scene3d/CGeoScene3D_2.h"

#include "scene3d/CResourceTables.h"
#include "scene3d/unprojectScreenPoint.h"

#include <QDebug>
#include <QMetaMethod>
#include <QOffscreenSurface>
#include <QOpenGLContext>

namespace
{
const char* const kWorkerNames[2] = {"resource", "query"};
} // namespace

void CGeoScene3D_2::registerSignalTypes()
{
    registerVisualTypes();
    registerTileRecordTypes();
    qRegisterMetaType<QOpenGLContext*>("QOpenGLContext*");
    qRegisterMetaType<QOffscreenSurface*>("QOffscreenSurface*");
}

CGeoScene3D_2::CGeoScene3D_2(QObject* parent) : IVisualScene(parent)
{
    registerSignalTypes();
    m_handOverTimer.setSingleShot(true);
    connect(&m_handOverTimer, &QTimer::timeout, this, &CGeoScene3D_2::checkHandOver);
}

CGeoScene3D_2::~CGeoScene3D_2() = default;

void CGeoScene3D_2::setTileAnswer(const TileAnswer& a)
{
    emit setTileResources(a);
}

void CGeoScene3D_2::setHdr(float)
{}

void CGeoScene3D_2::cancelRequests()
{
    emit resetFilter();
}

bool CGeoScene3D_2::createWorkerContexts(QOpenGLContext* viewContext, QObject* resourceWorker, QObject* queryWorker)
{
    if (!viewContext || !resourceWorker || !queryWorker) {
        qWarning() << "worker contexts: no view context or no worker";
        return false;
    }
    m_workerShareContext = std::make_unique<QOpenGLContext>();
    m_workerShareContext->setFormat(viewContext->format());
    m_workerShareContext->setShareContext(viewContext);
    if (!m_workerShareContext->create()) {
        qWarning() << "worker contexts: the shared context could not be created";
        m_workerShareContext.reset();
        resourceTables().reportMeshPoolFailure();
        return false;
    }
    m_viewContextReady = true;

    QObject* const workers[2] = {resourceWorker, queryWorker};
    bool ok = true;
    for (int i = 0; i < 2; ++i) {
        m_workerSurfaces[i] = std::make_unique<QOffscreenSurface>();
        m_workerSurfaces[i]->setFormat(viewContext->format());
        m_workerSurfaces[i]->create();
        if (!connect(workers[i], SIGNAL(ready(int)), this, SLOT(contextReady(int)), Qt::UniqueConnection)) {
            qWarning() << "worker contexts: the" << kWorkerNames[i] << "worker has no ready(int)";
            ok = false;
        }
        const QMetaObject::Connection handOver =
            connect(this, SIGNAL(createResourceContext(QOpenGLContext*, QOffscreenSurface*)), workers[i],
                    SLOT(onMainContextInitialized(QOpenGLContext*, QOffscreenSurface*)));
        if (!handOver) {
            qWarning() << "worker contexts: the" << kWorkerNames[i]
                       << "worker has no onMainContextInitialized(QOpenGLContext*, QOffscreenSurface*)";
            ok = false;
            continue;
        }
        emit createResourceContext(m_workerShareContext.get(), m_workerSurfaces[i].get());
        disconnect(handOver);
    }
    if (!m_workStarted)
        m_handOverTimer.start(m_handOverTimeoutMs);
    startWorkWhenReady();
    return ok;
}

void CGeoScene3D_2::setHandOverTimeout(int ms)
{
    m_handOverTimeoutMs = ms;
    if (m_handOverTimer.isActive())
        m_handOverTimer.start(ms);
}

void CGeoScene3D_2::contextReady(int n)
{
    if (n != 1 && n != 2) {
        qWarning() << "shared glContext" << n << "is no worker of the scene";
        return;
    }
    qDebug() << "shared glContext" << n << "ready";
    m_workerReady[n - 1] = true;
    startWorkWhenReady();
}

void CGeoScene3D_2::startWorkWhenReady()
{
    if (m_viewContextReady && m_workerReady[0] && m_workerReady[1] && !m_workStarted) {
        qDebug() << "glReady";
        m_workStarted = true;
        m_handOverTimer.stop();
        emit startWork();
    }
}

void CGeoScene3D_2::checkHandOver()
{
    if (m_workStarted)
        return;
    for (int i = 0; i < 2; ++i) {
        if (!m_workerReady[i])
            qWarning() << "shared glContext" << i + 1 << "(" << kWorkerNames[i] << "thread) not ready within"
                       << m_handOverTimeoutMs << "ms: the scene does not start its work";
    }
    if (!m_workerReady[0])
        resourceTables().reportMeshPoolFailure();
}

void CGeoScene3D_2::handOverFlushFence(GLFence fence)
{
    if (!fence.isValid())
        return;
    if (isSignalConnected(QMetaMethod::fromSignal(&CGeoScene3D_2::flushSync)))
        emit flushSync(fence.release());
    // otherwise the fence is deleted here, with the GUI thread's context current
}

void CGeoScene3D_2::freeAnswer(PreparedTileData* answer)
{
    emit releaseAnswer(answer);
}

void CGeoScene3D_2::onScreenRayIntersectionTestReady(uint, QPointF pos, float depth)
{
    Vector3D hit;
    if (unprojectScreenPoint(pos, depth, m_frameCamera.nearPlane(), m_inverseProjection,
                             m_frameCamera.inverseViewMatrix(), &hit))
        emit screenRayIntersectionRequestAnswered(hit);
}

void CGeoScene3D_2::onFirstQueryReady()
{}

GLenum finishFlushSync(void* sync, quint64 timeoutNs)
{
    GLFence fence = GLFence::adopt(sync);
    if (!fence.isValid())
        return GL_ALREADY_SIGNALED;
    GLenum result = fence.clientWait(0);
    if (result == GL_TIMEOUT_EXPIRED)
        result = fence.clientWait(timeoutNs, true);
    if (result == GL_TIMEOUT_EXPIRED)
        qWarning() << "flush fence not passed within" << timeoutNs / 1000000 << "ms";
    else if (result == GL_WAIT_FAILED)
        qWarning() << "flush fence wait failed";
    return result;
}
