#pragma once

#include <QObject>
#include <QPointF>

#include <functional>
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

    // One poll of a fence handed over by the scene: the glClientWaitSync result with a zero time-out. Tests hold
    // fences back with a poll of their own (null: GL's again).
    using FencePoll = std::function<unsigned int(void* sync)>;
    void setFencePoll(FencePoll poll) { m_fencePoll = std::move(poll); }
    // The longest a fence is polled before the result is read anyway (logged).
    static constexpr int kDefaultFenceWaitMs = 2000;
    void setFenceWaitLimit(int ms) { m_fenceWaitMs = ms; }

signals:
    void intersectionTestReady(uint id, float distance, uint matID);
    void screenRayIntersectionTestReady(uint id, QPointF pos, float depth);
    void ready(int n); // 2 once the context is current

public slots:
    // Makes this thread's context from the view's context on the given surface (made on the GUI thread), logs
    // "queryContext" with the outcome and emits ready(2) only when the context is current.
    void onMainContextInitialized(QOpenGLContext* mainContext, QOffscreenSurface* surface);
    // Wait for the fence (bounded), read the one-texel result texture (RG32F: distance, material), delete both and
    // report: intersectionTestReady(id, distance, material rounded half up).
    void onWaitForIntersectionTest(uint id, void* syncID, uint texID);
    // The same for a screen point's depth (an R32F texel): screenRayIntersectionTestReady(id, pos, depth).
    void onWaitForScreenRayIntersectionTest(uint id, QPointF pos, void* syncID, uint texID);

private:
    // Polls and deletes the fence; false when it did not pass in time or the wait failed.
    bool waitAndDelete(void* sync);
    // Reads count floats of texture level 0 as format and deletes the texture; zeros without a context.
    void readAndDelete(uint texture, unsigned int format, int count, float* out);

    std::unique_ptr<CWorkerContext> m_context;
    FencePoll m_fencePoll;
    int m_fenceWaitMs = kDefaultFenceWaitMs;
};
