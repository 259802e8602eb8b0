// Which context is current on which kind of thread: the view's on the GUI thread while it paints, a worker
// context's own on its thread during its GL slot, none on threads without a context (map-server workers and the
// like); and extension loaders on a worker thread, which never open a widget there.

#include "GLTestFixture.h"

#include "app/CSynchroViewer.h"
#include "app/CWorkerContext.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "app/GLObject.h"
#include "net/CDataManagerExt.h"
#include "net/WorkerShutdown.h"

#include <QApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QSemaphore>
#include <QTest>
#include <QThread>

#include <cstdio>
#include <thread>

namespace
{
// What a thread sees as current.
struct SCurrent
{
    QOpenGLContext* context = nullptr;
    QOpenGLFunctions_4_5_Compatibility* functions = nullptr;
    SGLExtensionTable* extensions = nullptr;
};

SCurrent current()
{
    return SCurrent{QOpenGLContext::currentContext(), currentGLFunctions(), currentGLExtensions()};
}

class ProbeViewer : public CSynchroViewer
{
public:
    ProbeViewer() : CSynchroViewer(viewFormat(), nullptr, false, false, false) {}

    static QSurfaceFormat viewFormat()
    {
        QSurfaceFormat f;
        f.setVersion(4, 5);
        f.setProfile(QSurfaceFormat::CompatibilityProfile);
        return f;
    }

    int initialized = 0;
    int draws = 0;
    SCurrent seen;
    GLuint probe = 0; // a buffer name whose existence each paint records
    bool probeAlive = false;

    void* auxiliaryObject() override { return nullptr; }
    ICamera* camera() override { return nullptr; }
    void auxiliaryNotify() override {}

protected:
    void initializeScene() override { ++initialized; }
    void resizeScene(int, int) override {}
    void drawScene() override
    {
        ++draws;
        seen = current();
        probeAlive = probe != 0 && glFunctions()->glIsBuffer(probe);
    }
};
} // namespace

class GLWorkerContext : public GLTest
{};

// A worker context publishes its own function object and table on its thread while current and withdraws them
// afterwards; the GUI thread's stay untouched.
TEST_F(GLWorkerContext, PublishesItsOwnTablesOnlyWhileCurrent)
{
    GLTestWorker worker(glContext()->context());
    ASSERT_TRUE(worker.isValid());
    CWorkerContext& context = worker.context();
    EXPECT_NE(context.functions(), gl());
    EXPECT_EQ(context.context()->shareGroup(), glContext()->context()->shareGroup());
    EXPECT_EQ(context.surface()->thread(), QThread::currentThread()) << "the surface is made on the GUI thread";

    SCurrent during;
    SCurrent outside{reinterpret_cast<QOpenGLContext*>(1), nullptr, nullptr};
    QThread* workerThread = nullptr;
    ASSERT_TRUE(worker.run([&]() {
        during = current();
        workerThread = QThread::currentThread();
        EXPECT_TRUE(context.isCurrent());
    }));
    ASSERT_TRUE(worker.run([&]() { outside = current(); }, false));
    EXPECT_EQ(during.context, context.context());
    EXPECT_EQ(during.functions, context.functions());
    EXPECT_EQ(during.extensions, context.extensions());
    EXPECT_EQ(context.context()->thread(), workerThread) << "the context is made on the worker thread";
    EXPECT_EQ(outside.context, nullptr);
    EXPECT_EQ(outside.functions, nullptr);
    EXPECT_EQ(outside.extensions, nullptr);
    const SCurrent gui = current();
    EXPECT_EQ(gui.context, glContext()->context());
    EXPECT_EQ(gui.functions, gl());
    EXPECT_EQ(gui.extensions, ext());
}

TEST_F(GLWorkerContext, WithoutAValidShareContextNothingIsMade)
{
    LogCapture log;
    CWorkerContext orphan(nullptr);
    EXPECT_FALSE(orphan.create());
    EXPECT_FALSE(orphan.isCreated());
    EXPECT_FALSE(orphan.makeCurrent());
    EXPECT_TRUE(log.contains(QStringLiteral("worker GL context: no valid context to share")));
    EXPECT_EQ(QOpenGLContext::currentContext(), glContext()->context());
}

// The GUI thread paints with the view's context and collects what was dropped for it meanwhile; a map-server
// worker thread never has a context.
TEST_F(GLWorkerContext, TheViewPaintsWithItsContextAndWorkersHaveNone)
{
    ProbeViewer view;
    view.resize(64, 48);
    view.show();
    ASSERT_TRUE(QTest::qWaitFor([&]() { return view.initialized > 0 && view.draws > 0; }, 10000));

    view.makeCurrent();
    GLBuffer dropped = GLBuffer::create();
    const GLuint name = dropped;
    ASSERT_NE(name, 0u);
    view.doneCurrent();
    view.probe = name;
    std::thread([moved = std::move(dropped)]() mutable { moved.reset(); }).join();
    view.seen = SCurrent();
    const int draws = view.draws;
    view.update();
    ASSERT_TRUE(QTest::qWaitFor([&]() { return view.draws > draws; }, 10000));
    EXPECT_EQ(view.seen.context, view.context());
    EXPECT_EQ(view.seen.functions, view.glFunctions());
    EXPECT_EQ(view.seen.extensions, view.extensionTable());
    EXPECT_FALSE(view.probeAlive) << "the paint deletes what was dropped for the view's context";
    view.makeCurrent();
    EXPECT_EQ(glObjectCounts().queued, 0);

    // A map-server worker on its own thread.
    QThread* thread = new QThread;
    auto* worker = new CDataManagerExt(QStringLiteral("127.0.0.1"), 1, 1, 1);
    worker->moveToThread(thread);
    QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    thread->start();
    QSemaphore probed;
    SCurrent onWorker{reinterpret_cast<QOpenGLContext*>(1), nullptr, nullptr};
    QMetaObject::invokeMethod(
        worker,
        [&]() {
            onWorker = current();
            probed.release();
        },
        Qt::QueuedConnection);
    ASSERT_TRUE(probed.tryAcquire(1, 10000));
    EXPECT_EQ(onWorker.context, nullptr);
    EXPECT_EQ(onWorker.functions, nullptr);
    EXPECT_EQ(stopWorkersTogether({SWorkerThread{worker, thread}}, "context probe"), 0);
    glContext()->makeCurrent();
}

// A loader that finds its extension missing on a worker thread logs there; the GUI thread shows the box once.
TEST(GLWorkerLoaders, AMissingExtensionOnAWorkerIsShownOnceByTheGuiThread)
{
    const QStringList lines = runGLTestChild("--worker-loader-child", QStringLiteral("-GL_ARB_indirect_parameters"));
    const QStringList expected = {
        QStringLiteral("RESULT worker 0 0"),
        QStringLiteral("BOXES DURING 0"),
        QStringLiteral("LOGGED 2"),
        QStringLiteral("BOX:Предупреждение|Видеоадаптер не поддерживает расширение OpenGL GL_ARB_indirect_parameters"),
        QStringLiteral("BOXES 1"),
    };
    EXPECT_EQ(lines, expected) << lines.join(QLatin1Char('\n')).toStdString();
}

namespace
{
int workerLoaderChild(int argc, char** argv)
{
    QApplication app(argc, argv);
    GLTestContext gui;
    if (!gui.create())
        return 3;
    int boxes = 0;
    const auto closer = printingBoxCloser(boxes);
    LogCapture log;
    bool first = true;
    bool second = true;
    {
        GLTestWorker worker(gui.context());
        if (!worker.isValid())
            return 4;
        worker.run([&]() {
            first = loadARBIndirectParameters();
            second = loadARBIndirectParameters();
        });
    }
    std::printf("RESULT worker %d %d\n", first ? 1 : 0, second ? 1 : 0);
    std::printf("BOXES DURING %d\n", boxes);
    std::printf("LOGGED %d\n", log.count(QStringLiteral(
                                   "OpenGL extension GL_ARB_indirect_parameters is missing on a worker context")));
    std::fflush(stdout);
    // The GUI thread shows the box when its event loop runs; give a second box time to appear if there were one.
    (void)QTest::qWaitFor([&]() { return boxes > 0; }, 10000);
    QTest::qWait(300);
    std::printf("BOXES %d\n", boxes);
    std::fflush(stdout);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (qstrcmp(argv[i], "--worker-loader-child") == 0)
            return workerLoaderChild(argc, argv);
    return runGLTests(argc, argv);
}
