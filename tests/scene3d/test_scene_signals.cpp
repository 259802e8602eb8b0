// The scene's signals and slots towards its workers: the meta-object, what the operations that only hand work on
// emit (and nothing else), the screen-ray answer, the hand-over of the worker contexts with the start hand-shake
// and its time-out, and the flush fences that cross to the resource thread without leaking.

#include "GLTestFixture.h"
#include "tests/scene3d/core/RecordingVisualScene.h"
#include "WaitUntil.h"

#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/core/CResourceTables.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaMethod>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>

using namespace scenetest;

namespace
{

// The scene with the slot bodies of other parts of the scene left empty, and its frame camera reachable.
class TestScene : public CGeoScene3D_2
{
public:
    // The three references alias the scene's own frame state, so what a test writes through them
    // is what the scene's slots read. They can be bound here because the base class is fully
    // constructed before the members of TestScene are initialised.
    CGeoCamera3D& m_frameCamera = frame().frameCamera();
    Matrix4x4D& m_inverseProjection = frame().inverseProjection();
    Matrix4x4D& m_projection = frame().projection();

    void attachOverlayScene(IOverlayScene2D*, int) override {}
    void setWarpChannel(const SWarpChannel&) override {}
    void setTime(const SVisualTime&) override {}
    void setScreenSettings(const SVisualScreen&) override {}
    void setAtmosphere(const SVisualAtmosphere&) override {}
    void setWinds(const QList<SVisualWind>&) override {}
    void setClouds(const QList<SVisualCloud>&) override {}
    void setFogs(const QList<SVisualFog>&) override {}
    void setObjectAnimation(const SVisualObjectHead&, const QByteArray&) override {}
    void setObjectTrack(qulonglong, const QVector<SVisualObjectTrackPoint>&, const SVisualObjectTrackSettings&) override
    {}
    void setObjectLabel(qulonglong, const QStringList&, const SVisualObjectLabelSettings&) override {}
    void setObjectSymbolGraphics(qulonglong, const SVisualObjectSymbolGraphicsSettings&) override {}
    void setObjectVideoFrame(qulonglong, const SVisualObjectVideoFrameSettings&, const QByteArray&) override {}
    void setEventLabel(const SVisualPoint&, const QStringList&, const QColor&) override {}
    void setVisualMode(const SVisualMode&) override {}
    void setSymbolLines(const QList<SSymbolFigure>&) override {}
    void setSymbolAreas(const QList<SSymbolFigure>&) override {}
    void setSymbolVolumes(const QList<SSymbolFigure>&) override {}
    void clean(const SVisualClean&) override {}
    void setObjectXml(ushort, const QString&) override {}
    void requestTerrainAltitude(const SVisualTerrainAltitudeRequest&) override {}
    void requestTerrainIntersection(const SVisualTerrainIntersectionRequest&) override {}
    void requestScreenRayIntersection(const QPoint&) override {}
    void setObjectData(const Object3DAnswerData&) override {}
    void addTime(qlonglong) override {}
    void setStars(const QList<SStarData>&) override {}
    void setGlobalSettings(const GlobalVisualSettings&) override {}
    void init(IContextProvider*) override {}
    void cleanup() override {}
    void updateTiles() override {}
    void drawFrame(int) override {}
    void beginFrame(const RawOpenVRCamera*) override {}
    void paintOverlay(QPainter*) override {}
    void present(GLuint, const QRect&) override {}
    void bindResultTexture(uint) override {}
    void processPendingTiles(float) override {}
    void onPushTile(TProcessedTile) override {}
    void onRayIntersectionTilesReady(uint, QList<STile3D_2>) override {}
    void onIntersectionTestReady(uint, float, uint) override {}
    void updateTileCache(PreparedTileData*) override {}
    // The fence arrives as a bare pointer. The temporary GLFence takes it over and ends with the
    // statement, so the otherwise empty body does not leave the fence without an owner.
    void updateObjectCache(Object3DAnswerData, void* sync) override { GLFence::adopt(sync); }
    void processHeightRequests() override {}
    void processObjects(DrawQueue) override {}
};

// A spy on every signal of the scene, IVisualScene's included.
class AllSignals
{
public:
    explicit AllSignals(QObject* object)
    {
        // metaObject() is virtual, and TestScene has no Q_OBJECT of its own, so this is the
        // meta-object of CGeoScene3D_2.
        const QMetaObject* mo = object->metaObject();
        // Method indices run through the base classes first. Starting at QObject's count skips
        // destroyed() and objectNameChanged() but keeps what IVisualScene declares.
        for (int i = QObject::staticMetaObject.methodCount(); i < mo->methodCount(); ++i) {
            const QMetaMethod m = mo->method(i);
            if (m.methodType() == QMetaMethod::Signal)
                spies.emplace_back(m.methodSignature(), std::make_unique<QSignalSpy>(object, m));
        }
    }
    // "signature xcount" of every signal that fired.
    QStringList fired() const
    {
        // The list follows the order of the meta-object, not the order of emission, and the counts
        // add up from construction on. Expected lists in the tests therefore grow from step to
        // step and must name the signals in declaration order.
        QStringList out;
        for (const auto& [signature, spy] : spies)
            if (spy->count() > 0)
                out << QStringLiteral("%1 x%2").arg(QString::fromLatin1(signature)).arg(spy->count());
        return out;
    }
    // The signature must be spelled as the meta-object normalises it, such as
    // "releaseAnswer(PreparedTileData*)". An unknown one throws, which fails the test instead of
    // handing back a spy that never counts.
    QSignalSpy& spy(const char* signature) const
    {
        for (const auto& [s, spy] : spies)
            if (s == signature)
                return *spy;
        throw std::runtime_error(signature);
    }

private:
    // A QSignalSpy is a QObject and can be neither copied nor moved, so the vector holds pointers
    // and can grow without touching the spies or their connections.
    std::vector<std::pair<QByteArray, std::unique_ptr<QSignalSpy>>> spies;
};

TEST(SceneSignals, MetaObjectContinuesTheSceneInterfaceInItsFixedOrder)
{
    // The order is that of the method indices: moc numbers a class's signals before its slots, so
    // the 14 signals take local indices 0 to 13 and the 11 slots 14 to 24. A method added to or
    // moved within the scene's header must be entered at the same place here.
    const char* const expected[] = {
        "flushSync(void*)",
        "resetCache()",
        "insertTilesToCache(PreparedTileData*)",
        "updateTilesToDraw(const RawOpenVRCamera*)",
        "resetFilter()",
        "createResourceContext(QOpenGLContext*,QOffscreenSurface*)",
        "setTileResources(TileAnswer)",
        "setObjectResources(Object3DAnswerData)",
        "selectRayIntersectionTiles(uint,Vector3D,Vector3D)",
        "waitForIntersectionTest(uint,void*,uint)",
        "waitForScreenRayIntersectionTest(uint,QPointF,void*,uint)",
        "releaseAnswer(PreparedTileData*)",
        "linkedObjectHeightChanged(qulonglong)",
        "reliefHeightUnderCameraChanged(float)",
        "onPushTile(TProcessedTile)",
        "contextReady(int)",
        "freeAnswer(PreparedTileData*)",
        "onScreenRayIntersectionTestReady(uint,QPointF,float)",
        "onRayIntersectionTilesReady(uint,QList<STile3D_2>)",
        "onIntersectionTestReady(uint,float,uint)",
        "onFirstQueryReady()",
        "updateTileCache(PreparedTileData*)",
        "updateObjectCache(Object3DAnswerData,void*)",
        "processHeightRequests()",
        "processObjects(DrawQueue)",
    };
    const QMetaObject& mo = CGeoScene3D_2::staticMetaObject;
    // The scene's own methods must begin right where IVisualScene's end, so no class with methods
    // of its own may come between the two. The next line pins the interface itself to 38 methods
    // beyond QObject's.
    EXPECT_EQ(mo.methodOffset(), IVisualScene::staticMetaObject.methodCount());
    EXPECT_EQ(mo.methodOffset() - QObject::staticMetaObject.methodCount(), 38);
    // An assertion rather than an expectation, because the loop below indexes both lists with the
    // same i.
    ASSERT_EQ(mo.methodCount() - mo.methodOffset(), int(std::size(expected)));
    for (int i = 0; i < int(std::size(expected)); ++i) {
        const QMetaMethod m = mo.method(mo.methodOffset() + i);
        EXPECT_EQ(m.methodSignature(), QByteArray(expected[i]));
        EXPECT_EQ(m.methodType(), i < 14 ? QMetaMethod::Signal : QMetaMethod::Slot) << expected[i];
    }
    TestScene scene;
    QObject* object = &scene;
    EXPECT_EQ(object->qt_metacast("CGeoScene3D_2"), static_cast<void*>(&scene));
    EXPECT_EQ(object->qt_metacast("IVisualScene"), static_cast<void*>(&scene));
    // A secondary base may start at another address than the object itself, so the expected
    // pointer has to pass through IDrawableScene* before it becomes void*. The two casts above
    // expect the address of the scene unchanged.
    EXPECT_EQ(object->qt_metacast("IDrawableScene"), static_cast<void*>(static_cast<IDrawableScene*>(&scene)));
}

TEST(SceneSignals, OperationsThatHandWorkOnEmitTheirOneSignalAndNothingElse)
{
    TestScene scene;
    // The scene's own resource manager would free the fake prepared tile below.
    QObject::disconnect(&scene, &CGeoScene3D_2::releaseAnswer, nullptr, nullptr);
    // Made after the disconnect above: that call drops whatever is connected to releaseAnswer, and
    // would take the spy's own connection with it.
    AllSignals emitted(&scene);

    // The scene lives on the calling thread, so invokeMethod runs the slot directly and its
    // emissions can be read on the next line without an event loop. This slot is missing from the
    // list of the scene's own methods above, so it is one the interface declares.
    QMetaObject::invokeMethod(&scene, "onRequestCanceled");
    EXPECT_EQ(emitted.fired(), QStringList{QStringLiteral("resetFilter() x1")});

    STileServerData tile;
    tile.key = 77;
    const TileAnswer tiles{{quint8(3), {tile}}};
    QMetaObject::invokeMethod(&scene, "onTilesUpdated", Q_ARG(TileAnswer, tiles));
    EXPECT_EQ(emitted.fired(),
              (QStringList{QStringLiteral("resetFilter() x1"), QStringLiteral("setTileResources(TileAnswer) x1")}));
    // The spy keeps the arguments as QVariants: the first at(0) picks the emission, the second its
    // argument. The group number 3 and the tile key 77 must come through the relay unchanged.
    const TileAnswer relayed = qvariant_cast<TileAnswer>(emitted.spy("setTileResources(TileAnswer)").at(0).at(0));
    ASSERT_EQ(relayed.size(), 1);
    EXPECT_EQ(relayed[0].first, 3);
    EXPECT_EQ(relayed[0].second[0].key, 77);

    QMetaObject::invokeMethod(&scene, "onHdrChanged", Q_ARG(float, 3.5f)); // changes nothing, emits nothing
    // A made-up address that is only compared, never dereferenced. It shows that freeAnswer passes
    // on the very pointer it was given.
    auto* answer = reinterpret_cast<PreparedTileData*>(quintptr(0x1234560));
    QMetaObject::invokeMethod(&scene, "freeAnswer", Q_ARG(PreparedTileData*, answer));
    EXPECT_EQ(emitted.fired(),
              (QStringList{QStringLiteral("resetFilter() x1"), QStringLiteral("setTileResources(TileAnswer) x1"),
                           QStringLiteral("releaseAnswer(PreparedTileData*) x1")}));
    EXPECT_EQ(qvariant_cast<PreparedTileData*>(emitted.spy("releaseAnswer(PreparedTileData*)").at(0).at(0)), answer);
    QMetaObject::invokeMethod(&scene, "onFirstQueryReady");
    // Still the same three signals: onFirstQueryReady added none.
    EXPECT_EQ(emitted.fired().size(), 3);
}

TEST(SceneSignals, AScreenRayThatHitsNothingIsNotAnsweredAndTheCentreHitIsOnTheViewAxisAtNear)
{
    TestScene scene;
    scene.m_frameCamera.setAutoFit(false);
    scene.m_frameCamera.setFrustumAngles(-30.0f, 30.0f, 20.0f, -20.0f);
    scene.m_frameCamera.resize(320, 240);
    scene.m_frameCamera.setPosition(55.0, 37.0, 1200.0);
    scene.m_frameCamera.setOrientation(40.0, -10.0, 0.0);
    scene.m_frameCamera.update();
    const double nearPlane = scene.m_frameCamera.nearPlane();
    ASSERT_GT(nearPlane, 0.0);
    // The frame's reverse-depth projection of the same frustum.
    double p[16] = {};
    // With elements stored column by column, p[11] = -1 makes clip w the distance in front of the
    // eye, and p[14] makes clip z the constant near distance. Depth is thus near / distance: 1 at
    // the near plane, 0.5 at twice that distance, and 0 only at infinity. The half angles of 30
    // and 20 degrees match the frustum set above.
    p[0] = 1.0 / std::tan(30.0 * M_PI / 180.0);
    p[5] = 1.0 / std::tan(20.0 * M_PI / 180.0);
    p[11] = -1.0;
    p[14] = nearPlane;
    scene.m_projection = Matrix4x4D(p);
    // No frame is drawn in this test, so both matrices are filled by hand, and they must stay
    // inverses of each other.
    scene.m_inverseProjection = scene.m_projection.inverted();

    QSignalSpy answers(&scene, &IVisualScene::screenRayIntersectionRequestAnswered);
    // Depth 0 is what an untouched reverse-depth buffer holds, a point at infinity, so request 5
    // must stay without an answer. Request 6 below has depth 1, which is the near plane.
    QMetaObject::invokeMethod(&scene, "onScreenRayIntersectionTestReady", Q_ARG(uint, 5u),
                              Q_ARG(QPointF, QPointF(0.5, 0.5)), Q_ARG(float, 0.0f));
    EXPECT_EQ(answers.count(), 0);
    QMetaObject::invokeMethod(&scene, "onScreenRayIntersectionTestReady", Q_ARG(uint, 6u),
                              Q_ARG(QPointF, QPointF(0.5, 0.5)), Q_ARG(float, 1.0f));
    ASSERT_EQ(answers.count(), 1);
    const Vector3D hit = qvariant_cast<Vector3D>(answers.at(0).at(0));
    const Matrix4x4D inverseView = scene.m_frameCamera.inverseViewMatrix();
    // The origin of view space mapped to the world is the eye, and view space looks along -Z. This
    // gives the expected axis independently of the projection that the slot inverts.
    const Vector3D eye = inverseView.mapPoint(Vector3D());
    const Vector3D axis = (inverseView.mapPoint(Vector3D(0.0, 0.0, -1.0)) - eye).normalized();
    // The distance from the eye equals the near distance only on the axis, since a point of the
    // near plane away from the centre lies further off. The tolerance is relative to the near
    // distance.
    EXPECT_NEAR((hit - eye).length(), nearPlane, nearPlane * 1e-6);
    EXPECT_NEAR(dotProduct((hit - eye).normalized(), axis), 1.0, 1e-9);
}

// A GL worker as the resource and query managers are: it lives on its own thread, makes its own context there
// from the context it is handed, reports ready(n) and, as the resource manager, waits for flush fences.
class FakeWorker : public QObject
{
    Q_OBJECT

public:
    FakeWorker(int number, bool fails) : m_number(number), m_fails(fails) {}
    ~FakeWorker() override
    {
        // Runs on the worker's thread, through deleteLater. GL objects can only be deleted with a
        // context current, so the garbage is collected before m_context goes. The surface is
        // borrowed and must still exist here. A worker that failed has neither and skips this.
        if (m_context && m_surface) {
            m_context->makeCurrent(m_surface);
            collectGLGarbage();
            m_context->doneCurrent();
        }
    }

    // Written on the worker's thread and polled by the test on the GUI thread, hence atomic.
    std::atomic<int> handOvers{0};
    std::atomic<int> reports{0};
    std::atomic<int> flushes{0};
    std::atomic<GLenum> lastFlushResult{0};

signals:
    void ready(int n);

public slots:
    void onMainContextInitialized(QOpenGLContext* mainContext, QOffscreenSurface* surface)
    {
        ++handOvers;
        // A failing worker counts the hand-over but makes no context and never reports, so the
        // scene can learn of it only through its time-out.
        if (m_fails)
            return;
        m_surface = surface;
        m_context = std::make_unique<QOpenGLContext>();
        // Format and share context take effect only when create() is called, so both are set
        // first. Sharing is what lets this thread wait for and delete fences made in the view's
        // context.
        m_context->setFormat(mainContext->format());
        m_context->setShareContext(mainContext);
        if (m_context->create() && m_context->makeCurrent(surface)) {
            // The report is emitted before it is counted. Once a test sees reports at 1, the ready
            // signal has already been posted to the scene's thread, which the time-out test below
            // relies on.
            emit ready(m_number);
            ++reports;
        }
    }
    void onFlushSync(void* sync)
    {
        m_context->makeCurrent(m_surface);
        // The result is stored before the count goes up, so a test that has seen flushes reach 5
        // reads the result of the fifth fence and not an earlier one.
        lastFlushResult = finishFlushSync(sync);
        ++flushes;
    }

private:
    int m_number;
    bool m_fails;
    QOffscreenSurface* m_surface = nullptr;
    std::unique_ptr<QOpenGLContext> m_context;
};

class WorkerThread
{
public:
    WorkerThread(int number, bool fails = false) : worker(new FakeWorker(number, fails))
    {
        // The worker has no parent, which moveToThread requires. From here on its queued slots run
        // on the new thread, and so does its deletion: finished() triggers deleteLater, and the
        // thread handles that before it ends.
        worker->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
        thread.start();
    }
    ~WorkerThread()
    {
        // Waiting here ensures that the worker and its context are gone before objects declared
        // earlier in the test are destroyed. The limit of 10 s turns a stuck thread into a
        // reported failure first.
        thread.quit();
        EXPECT_TRUE(thread.wait(10000));
    }
    QThread thread;
    // Freed by its own thread as that ends, so the pointer must not be used after the destructor's
    // wait.
    FakeWorker* worker;
};

class SceneWorkersGL : public GLTest
{};

TEST_F(SceneWorkersGL, EachWorkerTakesOneContextAndWorkStartsOnceBothAreReady)
{
    DiagnosticsShown shown; // the lines read below are developer diagnostics
    LogCapture log;
    TestScene scene; // made first, so that the workers end before the surfaces it owns
    WorkerThread resource(1);
    WorkerThread query(2);
    // The spy is connected before the hand-over, so a start that comes early is counted too.
    QSignalSpy started(&scene, &IVisualScene::startWork);
    ASSERT_TRUE(scene.createWorkerContexts(glContext()->context(), resource.worker, query.worker));
    ASSERT_TRUE(waitUntil([&] { return started.count() > 0; }));
    // Delivers what is still queued, so that a second, wrong start would show up in the count
    // below.
    QCoreApplication::processEvents();
    EXPECT_EQ(started.count(), 1);
    EXPECT_TRUE(scene.isWorking());
    EXPECT_EQ(resource.worker->handOvers, 1);
    EXPECT_EQ(query.worker->handOvers, 1);
    EXPECT_EQ(log.count(QStringLiteral("shared glContext 1 ready")), 1);
    EXPECT_EQ(log.count(QStringLiteral("shared glContext 2 ready")), 1);
    EXPECT_EQ(log.count(QStringLiteral("glReady")), 1);

    // A late or repeated report starts nothing again, in either order.
    QMetaObject::invokeMethod(&scene, "contextReady", Q_ARG(int, 2));
    QMetaObject::invokeMethod(&scene, "contextReady", Q_ARG(int, 1));
    EXPECT_EQ(started.count(), 1);
}

TEST_F(SceneWorkersGL, ReportsInEitherOrderAndBeforeTheHandOverStartWorkOnce)
{
    TestScene scene;
    QSignalSpy started(&scene, &IVisualScene::startWork);
    QMetaObject::invokeMethod(&scene, "contextReady", Q_ARG(int, 2));
    QMetaObject::invokeMethod(&scene, "contextReady", Q_ARG(int, 1));
    EXPECT_EQ(started.count(), 0); // no view context yet: the hand-over has not happened
    WorkerThread resource(1);
    WorkerThread query(2);
    ASSERT_TRUE(scene.createWorkerContexts(glContext()->context(), resource.worker, query.worker));
    // Read before events are processed: the early reports were remembered, and
    // createWorkerContexts itself starts the work.
    EXPECT_EQ(started.count(), 1);
    QCoreApplication::processEvents();
    ASSERT_TRUE(waitUntil([&] { return resource.worker->handOvers == 1 && query.worker->handOvers == 1; }));
    // handOvers goes up at the top of the worker's slot, before the context is made and reported.
    // The pause gives those reports time to reach the queue; they repeat the two sent by hand and
    // must not start work again.
    QThread::msleep(20);
    QCoreApplication::processEvents(); // the workers' own reports
    EXPECT_EQ(started.count(), 1);
}

// The hand-over time-out fires while both reports still wait in the GUI thread's queue (the thread was busy with
// the view's GL set-up past the time-out): they count, nothing failed.
TEST_F(SceneWorkersGL, ReportsQueuedWhenTheTimeOutFiresCount)
{
    LogCapture log;
    TestScene scene;
    WorkerThread resource(1);
    WorkerThread query(2);
    QSignalSpy started(&scene, &IVisualScene::startWork);
    ASSERT_TRUE(scene.createWorkerContexts(glContext()->context(), resource.worker, query.worker));
    QElapsedTimer clock;
    clock.start();
    while ((resource.worker->reports == 0 || query.worker->reports == 0) && clock.elapsed() < 20000)
        QThread::msleep(5); // no event loop: the reports stay queued
    auto* timer = scene.findChild<QTimer*>(QStringLiteral("handOverTimer"));
    ASSERT_NE(timer, nullptr);
    // The timer must still be running: the hand-over started it, and the reports that would end
    // the wait have not been delivered.
    ASSERT_TRUE(timer->isActive());
    // A QTimer that receives a timer event with its own id emits timeout() at once. This puts the
    // time-out ahead of the queued reports without waiting for the real interval.
    QTimerEvent timeout(timer->timerId());
    QCoreApplication::sendEvent(timer, &timeout);
    QCoreApplication::processEvents();
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(log.count(QStringLiteral("not ready within")), 0);
}

TEST_F(SceneWorkersGL, FlushFencesAreDeletedByTheResourceThreadOrAtOnceWithoutAReceiver)
{
    TestScene scene;
    // The fake worker stands in for the scene's own resource manager, which takes no context here.
    QObject::disconnect(&scene, &CGeoScene3D_2::flushSync, nullptr, nullptr);
    WorkerThread resource(1);
    WorkerThread query(2);
    QSignalSpy started(&scene, &IVisualScene::startWork);
    // Without a receiver the fence goes at once.
    {
        const int before = glObjectCounts().live;
        GLFence fence = GLFence::insert();
        // The raw handle is read before the move, because handOverFlushFence takes over the fence
        // and the local object can no longer be asked.
        const GLsync sync = fence.get();
        ASSERT_TRUE(sync);
        scene.handOverFlushFence(std::move(fence));
        EXPECT_FALSE(gl()->glIsSync(sync));
        EXPECT_EQ(glObjectCounts().live, before);
    }
    ASSERT_TRUE(scene.createWorkerContexts(glContext()->context(), resource.worker, query.worker));
    ASSERT_TRUE(waitUntil([&] { return started.count() == 1; }));
    // Connected only after both workers have reported, since onFlushSync uses the worker's context
    // without checking that it exists. The receiver lives on another thread, so each emission is
    // queued and the fence is waited for there.
    QObject::connect(&scene, &CGeoScene3D_2::flushSync, resource.worker, &FakeWorker::onFlushSync);

    const int before = glObjectCounts().live;
    QVector<GLsync> syncs;
    for (int i = 0; i < 5; ++i) {
        GLFence fence = GLFence::insert();
        syncs << fence.get();
        scene.handOverFlushFence(std::move(fence));
    }
    ASSERT_TRUE(waitUntil([&] { return resource.worker->flushes == 5; }));
    const GLenum result = resource.worker->lastFlushResult;
    // Both values mean success: the fence had been reached before the wait began, or was reached
    // during it. A time-out or a failed wait would give another value.
    EXPECT_TRUE(result == GL_ALREADY_SIGNALED || result == GL_CONDITION_SATISFIED) << result;
    gl()->glFinish();
    // Sync objects belong to the whole share group, so the view's context can tell that the
    // worker's thread has deleted them.
    for (GLsync sync : syncs)
        EXPECT_FALSE(gl()->glIsSync(sync));
    const SGLObjectCounts counts = glObjectCounts();
    EXPECT_EQ(counts.live, before);
    // Nothing may be left queued for later deletion either: the five fences were really deleted,
    // not just set aside.
    EXPECT_EQ(counts.queued, 0);
    EXPECT_EQ(finishFlushSync(nullptr), GLenum(GL_ALREADY_SIGNALED)); // null: nothing to wait for
}

// Last in this program: it leaves the process-wide mesh pool marked as never coming.
TEST_F(SceneWorkersGL, AWorkerWhoseContextFailsIsReportedInsteadOfWaitedForEndlessly)
{
    DiagnosticsShown shown; // the lines read below are developer diagnostics
    LogCapture log;
    TestScene scene;
    WorkerThread resource(1, true);
    WorkerThread query(2);
    QSignalSpy started(&scene, &IVisualScene::startWork);
    // Long enough that the time-out cannot strike before the query worker has reported. Shortening
    // it to 0 further down then ends the wait that is already running, with only worker 1
    // outstanding.
    scene.setHandOverTimeout(60000);
    ASSERT_TRUE(scene.createWorkerContexts(glContext()->context(), resource.worker, query.worker));
    ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("shared glContext 2 ready")); }));
    scene.setHandOverTimeout(0); // the wait for the resource thread ends now
    ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("not ready within 0 ms")); }));
    // One ready context of two is not enough to start work.
    EXPECT_EQ(started.count(), 0);
    EXPECT_FALSE(scene.isWorking());
    EXPECT_EQ(log.count(QStringLiteral("not ready within")), 1); // only the resource thread's
    EXPECT_TRUE(log.contains(QStringLiteral("shared glContext 1")));
    QElapsedTimer timer;
    timer.start();
    // The failed hand-over has marked the mesh pool as never coming, so a caller allowing 60 s
    // gets false straight away. The bound of 5 s below leaves room for a slow machine yet stays
    // far from the full wait.
    EXPECT_FALSE(resourceTables().waitForMeshPool(60000)); // answered at once
    EXPECT_LT(timer.elapsed(), 5000);
}

} // namespace

#include "test_scene_signals.moc"

VIEWER_GL_TEST_MAIN()
