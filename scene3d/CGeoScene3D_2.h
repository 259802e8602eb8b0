#pragma once

#include "scene3d/IVisualScene.h"
#include "scene3d/PreparedTileData.h"
#include "scene3d/STile3D_2.h"
#include "scene3d/STileExchange.h"

#include "app/GLObject.h"

#include "geo/CGeoCamera3D.h"
#include "geo/Matrix4x4D.h"

#include <QList>
#include <QPointF>
#include <QPointer>
#include <QTimer>

#include <memory>

class QOffscreenSurface;
class QOpenGLContext;

// The 3D scene. Besides the controller's interface (IVisualScene) it talks to its three workers only through the
// signals and slots below: the tile manager on the tile thread, the resource manager on the resource thread and
// the query resource manager on the query thread. Every connection to a worker is queued; pointers to prepared
// tiles and GL fences cross as plain values and take their ownership with them.
//
// The meta-object order continues IVisualScene's and is part of the interface: signals 0-13, slots 14-24.
class CGeoScene3D_2 : public IVisualScene
{
    Q_OBJECT

public:
    explicit CGeoScene3D_2(QObject* parent = nullptr);
    ~CGeoScene3D_2() override;

    // Registers every type that crosses threads in the scene's signals (the constructor does it too).
    static void registerSignalTypes();

    // Operations of IUpdatableVisualScene that only hand work on to the workers.
    void setTileAnswer(const TileAnswer& a) override; // emits setTileResources
    void setHdr(float val) override;                  // does nothing
    void cancelRequests() override;                   // emits resetFilter, nothing else

    // Hands GL contexts to the two GL workers (resource manager first, then query manager), with the view's
    // context current: one context that shares objects with viewContext and one offscreen surface per worker,
    // both made here on the GUI thread. Each worker's ready(int) is connected to contextReady(int), and
    // createResourceContext to the worker's onMainContextInitialized(QOpenGLContext*, QOffscreenSurface*) only
    // around its own emission, so each worker receives exactly one call. When both have not reported ready
    // within the hand-over time-out, the missing ones are logged and a missing resource context is reported to
    // the resource tables (so nothing waits for its mesh pool). Returns false (logged) when the shared context
    // cannot be made or a worker lacks the slot or signal.
    bool createWorkerContexts(QOpenGLContext* viewContext, QObject* resourceWorker, QObject* queryWorker);
    // How long the hand-over waits for both workers (product default 10 s); while it waits, the wait ends ms from
    // now.
    void setHandOverTimeout(int ms);
    bool isWorking() const { return m_workStarted; }

    // Passes a fence of the GUI thread's context to the resource thread with flushSync. The receiver owns the
    // fence from then on; without a receiver the fence is deleted here.
    void handOverFlushFence(GLFence fence);

signals:
    void flushSync(void* sync);                                                          // 0
    void resetCache();                                                                   // 1: never emitted
    void insertTilesToCache(PreparedTileData*);                                          // 2
    void updateTilesToDraw(const RawOpenVRCamera* stereo);                               // 3
    void resetFilter();                                                                  // 4
    void createResourceContext(QOpenGLContext* mainContext, QOffscreenSurface* surface); // 5
    void setTileResources(TileAnswer answer);                                            // 6
    void setObjectResources(Object3DAnswerData answer);                                  // 7
    void selectRayIntersectionTiles(uint, Vector3D, Vector3D);                           // 8
    void waitForIntersectionTest(uint, void*, uint);                                     // 9
    void waitForScreenRayIntersectionTest(uint, QPointF, void*, uint);                   // 10
    void releaseAnswer(PreparedTileData*);                                               // 11
    void linkedObjectHeightChanged(qulonglong);                                          // 12
    void reliefHeightUnderCameraChanged(float h);                                        // 13

public slots:
    virtual void onPushTile(TProcessedTile) = 0;                                   // 14
    void contextReady(int);                                                        // 15
    void freeAnswer(PreparedTileData* answer);                                     // 16
    void onScreenRayIntersectionTestReady(uint id, QPointF pos, float depth);      // 17
    virtual void onRayIntersectionTilesReady(uint id, QList<STile3D_2> tiles) = 0; // 18
    virtual void onIntersectionTestReady(uint id, float distance, uint matID) = 0; // 19
    void onFirstQueryReady();                                                      // 20: does nothing
    virtual void updateTileCache(PreparedTileData*) = 0;                           // 21
    // The slot owns sync (a fence of the resource context, or null): GLFence::adopt it.
    virtual void updateObjectCache(Object3DAnswerData answer, void* sync) = 0; // 22
    virtual void processHeightRequests() = 0;                                  // 23
    virtual void processObjects(DrawQueue tileExchange) = 0;                   // 24

protected:
    // The frame's camera and projection: the screen-ray answer unprojects with them.
    CGeoCamera3D m_frameCamera;
    Matrix4x4D m_projection;
    Matrix4x4D m_inverseProjection;

private:
    void checkHandOver();
    void startWorkWhenReady();

    std::unique_ptr<QOpenGLContext> m_workerShareContext;
    std::unique_ptr<QOffscreenSurface> m_workerSurfaces[2];
    QTimer m_handOverTimer;
    int m_handOverTimeoutMs = 10000;
    bool m_viewContextReady = false;
    bool m_workerReady[2] = {false, false}; // resource (1), query (2)
    bool m_workStarted = false;
};

// The resource thread's side of flushSync: takes over the fence, waits for it (first without, then with the
// flush bit, at most timeoutNs) and deletes it. A null fence is nothing to wait for. Returns the wait's result
// (GL_ALREADY_SIGNALED, GL_CONDITION_SATISFIED, GL_TIMEOUT_EXPIRED logged, GL_WAIT_FAILED logged).
GLenum finishFlushSync(void* sync, quint64 timeoutNs = 2000000000ull);
