/*
 * Gives OpenGL tests a real context, a small framebuffer to draw into and helpers for worker
 * threads, logs, message boxes and child processes. One context is made by the first suite that
 * needs it, kept in a global and made current again before each test; runGLTests deletes it at the
 * end. The offscreen target reaches GL through the currently published function object, so a
 * context must have been published first. Log lines live in globals behind a mutex, because
 * messages can come from several threads. The worker and the box closer both rely on Qt event
 * loops to get their work done.
 */
#include "GLTestFixture.h"

#include "app/CWorkerContext.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "app/SGLExtensionTable.h"

#include <QApplication>
#include <QMessageBox>
#include <QMutex>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QOpenGLShaderProgram>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <execinfo.h>
#include <unistd.h>

// ---- GLTestContext ----

GLTestContext::GLTestContext() = default;

GLTestContext::~GLTestContext()
{
    // The published pointers are withdrawn only where they are still this context's own, so what
    // another context has published since stays in place. Afterwards the members go in reverse
    // order of declaration: the context is destroyed before the surface it was current on.
    if (ctx && QOpenGLContext::currentContext() == ctx.get()) {
        if (currentGLFunctions() == funcs)
            setCurrentGLFunctions(nullptr);
        if (currentGLExtensions() == table.get())
            setCurrentGLExtensions(nullptr);
        ctx->doneCurrent();
    }
}

bool GLTestContext::create(bool debugContext)
{
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(4, 5);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    format.setOption(QSurfaceFormat::DeprecatedFunctions);
    if (debugContext)
        format.setOption(QSurfaceFormat::DebugContext);
    format.setDepthBufferSize(24);
    format.setStencilBufferSize(8);

    surface = std::make_unique<QOffscreenSurface>();
    surface->setFormat(format);
    surface->create();
    ctx = std::make_unique<QOpenGLContext>();
    ctx->setFormat(format);
    // The context has to be current from here on, because resolving the functions and asking for
    // extensions below both work on the current context.
    if (!ctx->create() || !ctx->makeCurrent(surface.get()))
        return false;
    funcs = ctx->versionFunctions<QOpenGLFunctions_4_5_Compatibility>();
    if (!funcs || !funcs->initializeOpenGLFunctions())
        return false;
    table = std::make_unique<SGLExtensionTable>();
    table->fillRectangle = ctx->hasExtension(QByteArrayLiteral("GL_NV_fill_rectangle"));
    table->conservativeRaster = ctx->hasExtension(QByteArrayLiteral("GL_NV_conservative_raster"));
    // The context is already current at this point; the call is made for the publishing, so a
    // create() that failed earlier leaves the published pointers as they were.
    makeCurrent();
    return true;
}

void GLTestContext::makeCurrent()
{
    if (!ctx)
        return;
    setCurrentGLFunctions(funcs);
    setCurrentGLExtensions(table.get());
    ctx->makeCurrent(surface.get());
}

void GLTestContext::doneCurrent()
{
    if (ctx)
        ctx->doneCurrent();
}

// ---- GLOffscreenTarget ----

GLOffscreenTarget::GLOffscreenTarget(int width, int height) : w(width), h(height)
{
    // The objects are made and filled by name, without binding them, so the constructor changes no
    // binding before the final bind().
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    f->glCreateTextures(GL_TEXTURE_2D, 1, &color);
    f->glTextureStorage2D(color, 1, GL_RGBA8, w, h);
    f->glCreateRenderbuffers(1, &depth);
    f->glNamedRenderbufferStorage(depth, GL_DEPTH24_STENCIL8, w, h);
    f->glCreateFramebuffers(1, &fbo);
    f->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, color, 0);
    f->glNamedFramebufferRenderbuffer(fbo, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth);
    bind();
}

GLOffscreenTarget::~GLOffscreenTarget()
{
    // Without published functions nothing can be deleted, so a target that outlives them skips the
    // calls instead of using a null pointer.
    if (QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions()) {
        f->glDeleteFramebuffers(1, &fbo);
        f->glDeleteRenderbuffers(1, &depth);
        f->glDeleteTextures(1, &color);
    }
}

void GLOffscreenTarget::bind()
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    f->glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    f->glViewport(0, 0, w, h);
}

QImage GLOffscreenTarget::readImage() const
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    QImage image(w, h, QImage::Format_RGBA8888);
    // With a pixel pack buffer bound, the pointer given to the read would be taken as an offset
    // into that buffer. Alignment 4 and row length 0 match QImage's rows: at four bytes per pixel
    // a row of 5 pixels takes 20 bytes in both, with no padding.
    f->glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
    f->glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    f->glGetTextureImage(color, 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(image.sizeInBytes()), image.bits());
    // GL delivers the bottom row first, so the image is flipped vertically and not horizontally.
    return image.mirrored(false, true);
}

QRgb GLOffscreenTarget::pixel(int x, int y) const
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    uchar p[4] = {0, 0, 0, 0};
    f->glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    f->glGetTextureSubImage(color, 0, x, y, 0, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, 4, p);
    return qRgba(p[0], p[1], p[2], p[3]);
}

// ---- GLTestWorker ----

struct GLTestWorker::Impl
{
    QThread thread;
    QObject* runner = nullptr; // lives in thread
};

GLTestWorker::GLTestWorker(QOpenGLContext* share)
    : impl(std::make_unique<Impl>()), worker(std::make_unique<CWorkerContext>(share))
{
    // The runner has no parent, since an object with one cannot be moved to another thread. Calls
    // queued to it run in the event loop of impl->thread, and it is deleted there once that thread
    // finishes.
    impl->runner = new QObject;
    impl->runner->moveToThread(&impl->thread);
    QObject::connect(&impl->thread, &QThread::finished, impl->runner, &QObject::deleteLater);
    impl->thread.start();
    // Run without makeCurrent(), as there is no context to make current until create() has
    // returned. run() waits, so created is set before the constructor ends.
    run([this]() { created = worker->create(); }, false);
}

GLTestWorker::~GLTestWorker()
{
    // The context is destroyed on its own thread while the event loop still runs; after quit() a
    // queued call would no longer be served. The wait then lets the thread end before Impl
    // destroys the QThread object.
    run([this]() { worker->destroy(); }, false);
    impl->thread.quit();
    impl->thread.wait(30000);
}

// Must be called from a thread other than the worker's: a call from inside work would block the
// very event loop that has to serve it, until the 30 s are over.
bool GLTestWorker::run(const std::function<void()>& work, bool current)
{
    // Shared with the queued call, which may outlive a wait that timed out.
    struct State
    {
        QSemaphore done;
        bool ok = true;
        std::function<void()> work;
    };
    // The state holds its own copy of the function, so the caller's may be a temporary.
    auto state = std::make_shared<State>();
    state->work = work;
    CWorkerContext* context = worker.get();
    QMetaObject::invokeMethod(
        impl->runner,
        [state, context, current]() {
            if (current && !context->makeCurrent()) {
                state->ok = false;
            } else {
                state->work();
                if (current)
                    context->doneCurrent();
            }
            // Released on both paths, so a context that cannot be made current is reported at once
            // through ok and not by a timeout.
            state->done.release();
        },
        Qt::QueuedConnection);
    if (!state->done.tryAcquire(1, 30000)) {
        ADD_FAILURE() << "the worker thread did not finish its work within 30 s";
        return false;
    }
    return state->ok;
}

// ---- programs ----

std::unique_ptr<QOpenGLShaderProgram> buildGLProgram(const QList<QPair<QOpenGLShader::ShaderType, QByteArray>>& stages)
{
    // Compiling and linking need a current context. On an early return the unique_ptr deletes the
    // half-built program.
    auto program = std::make_unique<QOpenGLShaderProgram>();
    for (const auto& stage : stages) {
        if (!program->addShaderFromSourceCode(stage.first, stage.second)) {
            ADD_FAILURE() << "shader compile failed:\n" << program->log().toStdString();
            return nullptr;
        }
    }
    if (!program->link()) {
        ADD_FAILURE() << "program link failed:\n" << program->log().toStdString();
        return nullptr;
    }
    return program;
}

// ---- LogCapture ----

namespace
{
QMutex gLogMutex;
QStringList gLogLines;
// Number of LogCapture objects alive. Nested captures share one list of lines: an inner one sees
// what the outer has gathered, and clear() on either empties it for both.
int gCaptureDepth = 0;
QtMessageHandler gPreviousHandler = nullptr;

void captureHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        // The lock covers the append only, so the previous handler runs without it.
        QMutexLocker lock(&gLogMutex);
        gLogLines.append(message);
    }
    if (qEnvironmentVariableIsSet("VIEWER_TEST_ECHO_LOG") && gPreviousHandler)
        gPreviousHandler(type, context, message);
}
} // namespace

LogCapture::LogCapture()
{
    QMutexLocker lock(&gLogMutex);
    // Only the outermost capture clears the lines and installs the handler. With two nested, the
    // depth goes 0, 1, 2, 1, 0 and the handler is swapped once each way; installing it twice would
    // record captureHandler as its own predecessor.
    if (gCaptureDepth++ == 0) {
        gLogLines.clear();
        gPreviousHandler = qInstallMessageHandler(captureHandler);
    }
}

LogCapture::~LogCapture()
{
    QMutexLocker lock(&gLogMutex);
    if (--gCaptureDepth == 0)
        qInstallMessageHandler(gPreviousHandler);
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&gLogMutex);
    return gLogLines;
}

int LogCapture::count(const QString& substring) const
{
    QMutexLocker lock(&gLogMutex);
    int n = 0;
    for (const QString& line : qAsConst(gLogLines))
        if (line.contains(substring))
            ++n;
    return n;
}

void LogCapture::clear()
{
    QMutexLocker lock(&gLogMutex);
    gLogLines.clear();
}

// ---- MessageBoxCloser ----

struct MessageBoxCloser::Impl
{
    QTimer timer;
    QStringList seen;
    std::function<void(const QString&)> onSeen;
};

MessageBoxCloser::MessageBoxCloser(std::function<void(const QString&)> onSeen) : impl(std::make_unique<Impl>())
{
    Impl* d = impl.get();
    d->onSeen = std::move(onSeen);
    // A modal box runs an event loop of its own, in which this timer keeps firing; that is how a
    // box is closed while the code that opened it is still blocked. The lambda may hold the raw
    // pointer because the timer belongs to the same Impl and ends with it.
    QObject::connect(&d->timer, &QTimer::timeout, [d]() {
        const auto widgets = QApplication::topLevelWidgets();
        for (QWidget* w : widgets) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box && box->isVisible()) {
                d->seen.append(box->windowTitle() + QLatin1Char('|') + box->text());
                if (d->onSeen)
                    d->onSeen(d->seen.last());
                // Without a default button the first one is pressed; value(0) gives null for a box
                // without buttons, which is then closed directly.
                QAbstractButton* button = box->defaultButton() ? static_cast<QAbstractButton*>(box->defaultButton())
                                                               : box->buttons().value(0);
                if (button)
                    button->click();
                else
                    box->close();
            }
        }
    });
    d->timer.start(20);
}

MessageBoxCloser::~MessageBoxCloser() = default;

QStringList MessageBoxCloser::seen() const
{
    return impl->seen;
}

// ---- child processes ----

QStringList runGLTestChild(const char* argument, const QString& extensionOverride)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MESA_EXTENSION_OVERRIDE"), extensionOverride);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(argument)});
    if (!child.waitForStarted(10000)) {
        ADD_FAILURE() << "the child did not start";
        return {};
    }
    if (!child.waitForFinished(60000)) {
        child.kill();
        // Waits for the killed child to be gone before the QProcess is destroyed.
        child.waitForFinished(5000);
        ADD_FAILURE() << "the child hung";
        return {};
    }
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    // A wrong exit code fails the test but does not return, so the caller still gets the lines
    // printed up to then.
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

std::unique_ptr<MessageBoxCloser> printingBoxCloser(int& count)
{
    // The counter is held by reference and must outlive the closer.
    return std::make_unique<MessageBoxCloser>([&count](const QString& text) {
        ++count;
        std::printf("BOX:%s\n", text.toUtf8().constData());
        // The child's standard output is a pipe, so the line is flushed at once; otherwise it
        // could be lost if the process ends abruptly after the box.
        std::fflush(stdout);
    });
}

// ---- GLTest ----

namespace
{
GLTestContext* gSharedContext = nullptr;
}

void GLTest::SetUpTestSuite()
{
    if (!gSharedContext) {
        gSharedContext = new GLTestContext;
        if (!gSharedContext->create(true)) {
            // Left null after a failure, so SetUp() fails each test with a message, and the next
            // suite tries again.
            delete gSharedContext;
            gSharedContext = nullptr;
        }
    }
}

void GLTest::TearDownTestSuite()
{
    // The context stays for the next suite; it goes with the process.
}

void GLTest::SetUp()
{
    ASSERT_NE(gSharedContext, nullptr) << "no OpenGL 4.5 compatibility context (run under xvfb-run)";
    // A test may have left another context or none current. GL state set by earlier tests stays;
    // only their pending errors are dropped, so that they are not blamed on this test.
    gSharedContext->makeCurrent();
    while (gl()->glGetError() != GL_NO_ERROR) {
    }
}

GLTestContext* GLTest::glContext()
{
    return gSharedContext;
}

QOpenGLFunctions_4_5_Compatibility* GLTest::gl()
{
    return gSharedContext ? gSharedContext->functions() : nullptr;
}

SGLExtensionTable* GLTest::ext()
{
    return gSharedContext ? gSharedContext->extensions() : nullptr;
}

void GLTest::loadSubstitutes()
{
    MessageBoxCloser closer; // a context that can carry nothing would show the boxes
    loadARBBindlessTexture();
    loadARBSparseBuffer();
    loadARBSparseTexture();
}

GLenum GLTest::expectNoGLError(const char* where)
{
    const GLenum error = gl()->glGetError();
    EXPECT_EQ(error, static_cast<GLenum>(GL_NO_ERROR)) << "GL error 0x" << std::hex << error << " at " << where;
    // Drains the remaining errors, so the next check reports only what happened after this one.
    while (gl()->glGetError() != GL_NO_ERROR) {
    }
    return error;
}

namespace
{
// A test that dies by a signal (an abort from the allocator, a fault) prints its stack first, so a failure seen once
// in a long run says where it happened.
void printStackAndDie(int signal)
{
    static const char header[] = "\n*** fatal signal; stack:\n";
    if (write(STDERR_FILENO, header, sizeof(header) - 1) < 0) {
        // nothing better to do while dying
    }
    void* frames[64];
    // Writes straight to the descriptor without calling malloc, which matters when the signal came
    // from a damaged heap.
    backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
    // With the default action restored, the raised signal ends the process as it would have
    // without this handler, so the parent still sees the real cause of death.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}
} // namespace

int runGLTests(int argc, char** argv)
{
    // Line by line: the output of a test that dies shows how far it got.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) // the sanitizers report these themselves
    for (const int s : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        std::signal(s, printStackAndDie);
#endif
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Deleted while app still exists, because the context and its surface depend on the
    // application object, which is destroyed when this function returns.
    delete gSharedContext;
    gSharedContext = nullptr;
    return result;
}
