#pragma once

#include <QObject>
#include <QPointF>

#include <memory>

class CWorkerContext;
class QOffscreenSurface;
class QOpenGLContext;

// The worker object of the 3D scene's query thread: it owns a GL context that shares objects with the view's,
// made on this thread from the context and surface the scene hands over. The scene creates it, moves it to the
// query thread and talks to it only through queued signals; it is deleted on its thread when that thread finishes.
class CQueryResourceManager : public QObject
{
    Q_OBJECT

public:
    explicit CQueryResourceManager(QObject* parent = nullptr);
    ~CQueryResourceManager() override;

    // The worker context, null before onMainContextInitialized or when it failed.
    CWorkerContext* workerContext() const { return m_context.get(); }

signals:
    void intersectionTestReady(uint id, float distance, uint matID);
    void screenRayIntersectionTestReady(uint id, QPointF pos, float depth);
    void ready(int n); // 2 once the context is current

public slots:
    // Makes this thread's context from the view's context on the given surface (made on the GUI thread), logs
    // "queryContext" with the outcome and emits ready(2) only when the context is current.
    void onMainContextInitialized(QOpenGLContext* mainContext, QOffscreenSurface* surface);

private:
    std::unique_ptr<CWorkerContext> m_context;
};
