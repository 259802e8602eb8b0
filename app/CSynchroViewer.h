#pragma once

#include "app/GLObject.h"
#include "app/IContextProvider.h"
#include "app/IViewer.h"
#include "app/SFenceSlot.h"
#include "app/SGLExtensionTable.h"

#include <QColor>
#include <QOpenGLDebugMessage>
#include <QOpenGLWidget>
#include <QSurfaceFormat>

class QOpenGLDebugLogger;
class QOpenGLFunctions_4_5_Compatibility;
class CGpuTimer;

// The OpenGL widget both views derive from. It asks for a 4.5 compatibility-profile context and refuses to run
// without one, keeps the view's GL function object and extension table and publishes them as the current ones,
// runs the debug logger, measures GPU time per frame and reads finished frames back through a ring of three
// persistently mapped buffers.
class CSynchroViewer : public QOpenGLWidget, public IViewer, public IContextProvider
{
    Q_OBJECT

public:
    CSynchroViewer(QSurfaceFormat format, QWidget* parent, bool srgb, bool debugContext, bool synchronousLogging);
    ~CSynchroViewer() override;

    // IViewer
    void makeCurrent() override;
    bool isCurrent() const override;
    void setCurrentFunctions() override;
    SGLExtensionTable* setCurrentExtensions() override;
    void bindOutputFramebuffer() override;
    GLuint outputFramebuffer() const override;
    void startLogging() override;
    void stopLogging() override;
    void beginGpuTimer() override;
    void endGpuTimer() override;
    bool hasSparseTexture() const override;
    void bindVertexArray() override;
    QWidget* widget() override;
    QColor backgroundColor() const override;
    using QOpenGLWidget::update;
    void update() override;
    int logicalDpiX() const override;
    int logicalDpiY() const override;

    // Stores the flag and disables the widget; while set, painting does nothing.
    virtual void setViewDisabled(bool disabled);

    QOpenGLFunctions_4_5_Compatibility* glFunctions() const { return functions; }
    SGLExtensionTable* extensionTable() { return &extensions; }
    QOpenGLDebugLogger* debugLogger() const { return logger; }
    CGpuTimer* gpuTimerObject() const { return gpuTimer; }
    void setBackgroundColor(const QColor& color) { background = color; }

    // Bytes of one read-back frame at the current size: width rounded up to 32 pixels, times height, times 4.
    static int frameBytesFor(int width, int height);

protected:
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;
    // While a view's set-up lets the window system's events through (CSetUpEventPump), paints and resizes that reach
    // it are put off until the set-up has ended.
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    virtual void initializeScene() = 0;
    virtual void resizeScene(int w, int h) = 0;
    virtual void drawScene() = 0;

    // Frame read-back: copy the output framebuffer into the staging pack buffer, copy that into the ring's current
    // slot and fence it, and take the ring's current slot (the frame copied three copies earlier), or null.
    virtual void readFrameToPackBuffer();
    virtual void* takeRingFrame();
    virtual void copyPackBufferToRing();

    void initDebugLogger();
    // Without an OpenGL 4.5 compatibility context: the warning box, then the program ends with exit code 1.
    void refuseMissingOpenGL();

    const SFenceSlot& ringSlot(int i) const { return readBackRing[i]; }
    int currentRingIndex() const { return ringIndex; }
    GLuint stagingPackBuffer() const { return packBuffer; }
    int stagingPackBufferSize() const { return packBufferSize; }
    GLenum frameReadFormat() const { return readFormat; }
    GLenum frameReadType() const { return readType; }

private slots:
    void handleLoggedMessage(const QOpenGLDebugMessage& message);

private:
    // Drops the read-back ring's fences and buffers and the staging pack buffer.
    void releaseReadBack();
    void setUpGL();

    bool disabled = false;
    bool paintPutOff = false;
    bool resizePutOff = false;
    GLVertexArray vertexArray;
    GLFramebuffer depthFramebuffer;
    GLRenderbuffer depthRenderbuffer;
    bool eyeFlag = true;
    bool debugContext;
    bool synchronousLogging;
    bool sparseTexture = false;
    CGpuTimer* gpuTimer = nullptr;
    QOpenGLFunctions_4_5_Compatibility* functions = nullptr;
    QOpenGLDebugLogger* logger = nullptr;
    SGLExtensionTable extensions;
    QColor background;
    SFenceSlot readBackRing[3];
    int ringIndex = 0;
    GLenum readType = GL_UNSIGNED_BYTE;
    GLenum readFormat = GL_BGRA;
    GLBuffer packBuffer;
    int packBufferSize = 0;
    int outputMode = 0; // a stereo output device (mode 3) is never selected by this program
};
