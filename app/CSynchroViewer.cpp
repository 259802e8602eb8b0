/*
 * Runs a GL widget through set-up, resizing and painting, and leaves the picture itself to the
 * scene hooks of a derived class. Set-up fetches the 4.5 function object first, because the later
 * steps and the hooks call through it. Resizing and painting publish this view's tables as the
 * current ones before they hand over to the scene. A finished frame is read back in two copies,
 * from the output framebuffer to a staging buffer and from there to one of three mapped slots,
 * each guarded by a fence. A resize drops these buffers, and the next read-back makes them again
 * at the new size.
 */
#include "app/CSynchroViewer.h"

#include "app/BindlessSubstitute.h"
#include "app/CGpuTimer.h"
#include "app/CSetUpEventPump.h"
#include "app/DiagnosticsLog.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "app/GpuBufferSupport.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMessageBox>
#include <QOpenGLContext>
#include <QOpenGLDebugLogger>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QResizeEvent>
#include <QTimer>

#include <cstdlib>

CSynchroViewer::CSynchroViewer(QSurfaceFormat format, QWidget* parent, bool srgb, bool debugContext,
                               bool synchronousLogging)
    : QOpenGLWidget(parent, Qt::WindowFlags()), debugContext(debugContext), synchronousLogging(synchronousLogging)
{
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setUpdateBehavior(QOpenGLWidget::NoPartialUpdate);

    format.setSwapInterval(1);
    if (debugContext)
        format.setOption(QSurfaceFormat::DebugContext);
    // Without this option Qt asks GLX for a forward-compatible context, which some drivers answer with a core
    // profile even when the compatibility profile was requested.
    if (format.profile() == QSurfaceFormat::CompatibilityProfile)
        format.setOption(QSurfaceFormat::DeprecatedFunctions);
    if (srgb) {
        format.setColorSpace(QSurfaceFormat::sRGBColorSpace);
        setTextureFormat(GL_SRGB8);
    }
    // The format must be complete by now: Qt creates the context from it later, and options set
    // after that have no effect.
    setFormat(format);
}

CSynchroViewer::~CSynchroViewer()
{
    // Without a function object set-up made no GL objects, so there is nothing to delete.
    // Otherwise the context has to be current first: vertex arrays and framebuffers belong to one
    // context and are not shared.
    if (functions) {
        makeCurrent();
        releaseReadBack();
        vertexArray.reset();
        depthFramebuffer.reset();
        depthRenderbuffer.reset();
    }
    delete gpuTimer;
    gpuTimer = nullptr;
    if (currentGLFunctions() == functions)
        setCurrentGLFunctions(nullptr);
    // The table is a member of this object, so a pointer left published would dangle. The
    // comparison leaves a table alone that another view has published in the meantime.
    if (currentGLExtensions() == &extensions)
        setCurrentGLExtensions(nullptr);
    if (functions)
        doneCurrent();
}

int CSynchroViewer::frameBytesFor(int width, int height)
{
    // Rounds up to a multiple of 32 pixels. A width of 100 gives 131 / 32 = 4 blocks, so 128
    // pixels or 512 bytes a row; with a height of 50 the frame takes 25600 bytes.
    const int rowPixels = (width + 31) / 32 * 32;
    return rowPixels * height * 4;
}

// ---- IViewer ----

void CSynchroViewer::makeCurrent()
{
    setCurrentGLFunctions(functions);
    setCurrentGLExtensions(&extensions);
    QOpenGLWidget::makeCurrent();
    // Deleting GL objects needs a current context, so this comes after the base class call.
    collectGLGarbage();
}

bool CSynchroViewer::isCurrent() const
{
    // Before the widget is initialized context() is null, and the answer is false.
    return context() && QOpenGLContext::currentContext() == context();
}

void CSynchroViewer::setCurrentFunctions()
{
    setCurrentGLFunctions(functions);
}

SGLExtensionTable* CSynchroViewer::setCurrentExtensions()
{
    setCurrentGLExtensions(&extensions);
    return &extensions;
}

void CSynchroViewer::bindOutputFramebuffer()
{
    functions->glBindFramebuffer(GL_FRAMEBUFFER, outputFramebuffer());
}

GLuint CSynchroViewer::outputFramebuffer() const
{
    // The widget draws into a framebuffer of its own, not into 0, and Qt makes a new one on a
    // resize. Ask again for each use instead of keeping the name.
    return defaultFramebufferObject();
}

void CSynchroViewer::startLogging()
{
    if (logger)
        logger->startLogging(synchronousLogging ? QOpenGLDebugLogger::SynchronousLogging
                                                : QOpenGLDebugLogger::AsynchronousLogging);
}

void CSynchroViewer::stopLogging()
{
    if (logger)
        logger->stopLogging();
}

void CSynchroViewer::beginGpuTimer()
{
    if (gpuTimer)
        gpuTimer->beginFrame();
}

void CSynchroViewer::endGpuTimer()
{
    if (gpuTimer)
        gpuTimer->endFrame();
}

bool CSynchroViewer::hasSparseTexture() const
{
    return sparseTexture;
}

void CSynchroViewer::bindVertexArray()
{
    functions->glBindVertexArray(vertexArray);
}

QWidget* CSynchroViewer::widget()
{
    return this;
}

QColor CSynchroViewer::backgroundColor() const
{
    return background;
}

void CSynchroViewer::update()
{
    QOpenGLWidget::update();
}

int CSynchroViewer::logicalDpiX() const
{
    return QOpenGLWidget::logicalDpiX();
}

int CSynchroViewer::logicalDpiY() const
{
    return QOpenGLWidget::logicalDpiY();
}

void CSynchroViewer::setViewDisabled(bool value)
{
    disabled = value;
    QWidget::setDisabled(value);
}

// ---- GL hooks ----

void CSynchroViewer::initializeGL()
{
    {
        // The inner block ends the scope before the put-off events are dealt with below, so they
        // are not put off a second time.
        CSetUpEventPump::Scope setUp;
        setUpGL();
    }
    if (resizePutOff) {
        resizePutOff = false;
        // However many resizes were put off, one event with the present size stands for them. It
        // is posted, not sent, so that it arrives from the event loop after this hook has
        // returned.
        QCoreApplication::postEvent(this, new QResizeEvent(size(), size()));
    }
    if (paintPutOff) {
        paintPutOff = false;
        update();
    }
}

void CSynchroViewer::paintEvent(QPaintEvent* event)
{
    if (CSetUpEventPump::setUpRunning()) {
        paintPutOff = true;
        return;
    }
    QOpenGLWidget::paintEvent(event);
}

void CSynchroViewer::resizeEvent(QResizeEvent* event)
{
    if (CSetUpEventPump::setUpRunning()) {
        resizePutOff = true;
        return;
    }
    QOpenGLWidget::resizeEvent(event);
}

void CSynchroViewer::setUpGL()
{
    functions = context()->versionFunctions<QOpenGLFunctions_4_5_Compatibility>();
    if (!functions) {
        // The box runs its modal loop only once the widget has finished setting itself up: a paint that reached
        // the widget from inside this hook would find its framebuffer not yet made. Until the program ends the
        // view draws nothing.
        disabled = true;
        // With this as the context object, the call is dropped if the widget is destroyed before
        // the timer fires.
        QTimer::singleShot(0, this, [this] { refuseMissingOpenGL(); });
        return;
    }
    functions->initializeOpenGLFunctions();
    setCurrentGLFunctions(functions);
    setCurrentGLExtensions(&extensions);

    // Comes before the first GL objects are made, so that driver messages about their creation are
    // logged too.
    if (debugContext)
        initDebugLogger();

    depthFramebuffer = GLFramebuffer::create();
    depthRenderbuffer = GLRenderbuffer::create();
    // The named entry points leave the current framebuffer and renderbuffer bindings as they are.
    functions->glNamedRenderbufferStorage(depthRenderbuffer, GL_DEPTH_COMPONENT24, 1, 1);
    functions->glNamedFramebufferRenderbuffer(depthFramebuffer, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER,
                                              depthRenderbuffer);

    gpuTimer = new CGpuTimer(functions);
    vertexArray = GLVertexArray::create();

    sparseTexture = loadARBSparseTexture();
    extensions.conservativeRaster = context()->hasExtension(QByteArrayLiteral("GL_NV_conservative_raster"));
    extensions.fillRectangle = context()->hasExtension(QByteArrayLiteral("GL_NV_fill_rectangle"));

    // Last, so that the scene's set-up finds the timer, the vertex array and the extension flags
    // ready.
    initializeScene();
}

void CSynchroViewer::refuseMissingOpenGL()
{
    QMessageBox box(QMessageBox::Information, QStringLiteral("Предупреждение"),
                    QStringLiteral("Видеоадаптер не поддерживает OpenGL %1.%2. Приложение будет закрыто").arg(4).arg(5),
                    QMessageBox::Ok, this);
    // Blocks in its own event loop until the box is answered; only then is the application told to
    // leave its main loop.
    box.exec();
    QCoreApplication::exit(1);
}

void CSynchroViewer::initDebugLogger()
{
    // The logger then stays null, which startLogging() and stopLogging() check for.
    if (!context()->hasExtension(QByteArrayLiteral("GL_KHR_debug")))
        return;
    logger = new QOpenGLDebugLogger(this);
    logger->initialize();
    logger->disableMessages(QOpenGLDebugMessage::AnySource, QOpenGLDebugMessage::AnyType,
                            QOpenGLDebugMessage::NotificationSeverity);
    qCDebug(lcStartupDiagnostics) << "opengl logger initialized";
    // Connected before logging starts, so that the first messages already reach the handler.
    connect(logger, &QOpenGLDebugLogger::messageLogged, this, &CSynchroViewer::handleLoggedMessage);
    startLogging();
}

namespace
{
// A debug-output message the console shows: an error, undefined or deprecated behaviour, or anything of high
// severity. The driver's performance hints (the shader variants it compiles), portability notes, markers and
// groups are of use to a developer only.
bool isOperatorMessage(const QOpenGLDebugMessage& message)
{
    // Severity is tested before type: a performance message of high severity counts, one of medium
    // severity does not, and an error counts at low severity too.
    if (message.severity() == QOpenGLDebugMessage::HighSeverity)
        return true;
    switch (message.type()) {
    case QOpenGLDebugMessage::ErrorType:
    case QOpenGLDebugMessage::UndefinedBehaviorType:
    case QOpenGLDebugMessage::DeprecatedBehaviorType:
        return true;
    default:
        return false;
    }
}
} // namespace

void CSynchroViewer::handleLoggedMessage(const QOpenGLDebugMessage& message)
{
    if (isOperatorMessage(message))
        qWarning() << message.severity() << message.message();
    else
        qCDebug(lcGLDriver) << message.severity() << message.type() << message.message();
}

// Also resets the sizes to zero, which is what makes the next read-back allocate again. The ring
// index may stay where it is, since all three slots are empty afterwards.
void CSynchroViewer::releaseReadBack()
{
    for (SFenceSlot& slot : readBackRing)
        slot = SFenceSlot();
    packBuffer.reset();
    packBufferSize = 0;
}

void CSynchroViewer::resizeGL(int w, int h)
{
    if (!functions)
        return; // no usable context: the program is about to end

    // Both tables: the scene's resize may reach extension entries, and another view may have published its own.
    setCurrentGLFunctions(functions);
    setCurrentGLExtensions(&extensions);
    // The buffers were allocated for the old size with immutable storage, which cannot be resized.
    releaseReadBack();

    GLint format = 0;
    GLint type = 0;
    functions->glGetNamedFramebufferParameteriv(defaultFramebufferObject(), GL_IMPLEMENTATION_COLOR_READ_FORMAT,
                                                &format);
    functions->glGetNamedFramebufferParameteriv(defaultFramebufferObject(), GL_IMPLEMENTATION_COLOR_READ_TYPE, &type);
    // Format and type are taken over as a pair. If either query leaves zero, the previous pair
    // stays, at first GL_BGRA with GL_UNSIGNED_BYTE.
    if (format && type) {
        readFormat = static_cast<GLenum>(format);
        readType = static_cast<GLenum>(type);
    }
    resizeScene(w, h);
}

void CSynchroViewer::paintGL()
{
    if (disabled || !functions)
        return;
    setCurrentGLFunctions(functions);
    setCurrentGLExtensions(&extensions);
    // GL objects dropped since the last frame where this context was not current.
    collectGLGarbage();
    functions->glClearColor(static_cast<float>(background.redF()), static_cast<float>(background.greenF()),
                            static_cast<float>(background.blueF()), static_cast<float>(background.alphaF()));
    functions->glClearDepth(1.0);
    functions->glClearStencil(0);
    // The write masks limit glClear as well. They are opened here because a mask narrowed during
    // the last frame would still be in force.
    functions->glDepthMask(GL_TRUE);
    functions->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    functions->glStencilMask(0xFFFFFFFF);
    // Texture pools made on a worker context since the last frame get their units on this context.
    if (bindless::substituteActive())
        bindless::bindSlots();
    drawScene();
    functions->glEnable(GL_FRAMEBUFFER_SRGB);
}

// ---- frame read-back ----

void CSynchroViewer::readFrameToPackBuffer()
{
    const int w = width();
    const int h = height();
    // Must be the same rounding as in frameBytesFor(): this one sets the row stride of the read,
    // the other the size of the buffer, and the rows would no longer fit if they differed.
    const int rowPixels = (w + 31) / 32 * 32;
    const int frameBytes = frameBytesFor(w, h);
    if (frameBytes <= 0)
        return;
    // Only a size of zero leads to an allocation, so a new frame size takes effect through
    // releaseReadBack().
    if (packBufferSize == 0) {
        packBufferSize = frameBytes;
        if (frameBytes > gpubuffer::kCapacityLogThreshold)
            gpubuffer::logResourceCapacity(frameBytes);
        packBuffer = GLBuffer::create();
        // With no flags the storage can be neither mapped nor written by the CPU. It is filled by
        // glReadPixels and read by the copy into the ring.
        functions->glNamedBufferStorage(packBuffer, frameBytes, nullptr, 0);
    }
    // The last frame's content is given up, so the driver need not keep it for the sake of the new
    // read.
    functions->glInvalidateBufferData(packBuffer);
    bindOutputFramebuffer();
    functions->glReadBuffer(GL_COLOR_ATTACHMENT0);
    functions->glPixelStorei(GL_PACK_ALIGNMENT, 4);
    functions->glPixelStorei(GL_PACK_ROW_LENGTH, rowPixels);
    functions->glBindBuffer(GL_PIXEL_PACK_BUFFER, packBuffer);
    // While a pack buffer is bound the null pointer means offset 0 in that buffer, and the call
    // need not wait for the pixels.
    functions->glReadPixels(0, 0, w, h, readFormat, readType, nullptr);
    // Left bound, the buffer would make a later glReadPixels take its client pointer for an
    // offset; the row length would likewise change its stride.
    functions->glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    functions->glPixelStorei(GL_PACK_ROW_LENGTH, 0);
}

void CSynchroViewer::copyPackBufferToRing()
{
    if (!packBuffer.isValid())
        return;
    SFenceSlot& slot = readBackRing[ringIndex];
    const int frameBytes = packBufferSize;
    // A slot gets its buffer at its first use after a release. It stays mapped from then on, so
    // later rounds only copy.
    if (slot.byteSize < 1) {
        slot.byteSize = frameBytes;
        slot.buffer = GLBuffer::create();
        const GLbitfield flags = GL_MAP_READ_BIT | GL_MAP_PERSISTENT_BIT;
        functions->glNamedBufferStorage(slot.buffer, frameBytes, nullptr, flags);
        slot.mapped = functions->glMapNamedBufferRange(slot.buffer, 0, frameBytes, flags);
    }
    slot.fence.reset(); // the frame it guarded was never taken
    functions->glBindBuffer(GL_COPY_READ_BUFFER, packBuffer);
    functions->glBindBuffer(GL_COPY_WRITE_BUFFER, slot.buffer);
    functions->glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0, frameBytes);
    functions->glBindBuffer(GL_COPY_READ_BUFFER, 0);
    functions->glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
    // The mapping is not coherent, so this barrier is needed for the CPU to see the copied bytes.
    // It has to stand between the copy and the fence: a signalled fence then means the bytes are
    // visible.
    functions->glMemoryBarrier(GL_CLIENT_MAPPED_BUFFER_BARRIER_BIT);
    slot.fence = GLFence::insert(false);
    // Moves on to the oldest slot. Copies 1, 2 and 3 fill slots 0, 1 and 2 and the index returns
    // to 0, so takeRingFrame() gets copy 1 until copy 4 overwrites it.
    ringIndex = (ringIndex + 1) % 3;
}

void* CSynchroViewer::takeRingFrame()
{
    // The index is not moved here, so a second call without a copy in between looks at the same
    // slot. Take the frame before the next copy, which reuses this slot.
    SFenceSlot& slot = readBackRing[ringIndex];
    // Holds for the first frames after a start or a resize, until the ring has gone round once.
    if (slot.byteSize <= 0)
        return nullptr;
    if (slot.fence.isValid()) {
        if (slot.fence.isSignalled()) {
            slot.fence.reset();
        } else {
            qDebug() << "waiting for frame!!!";
        }
    }
    return slot.wait();
}
