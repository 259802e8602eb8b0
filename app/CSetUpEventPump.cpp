#include "app/CSetUpEventPump.h"

#include "app/GLCurrent.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QThread>

namespace
{
// GUI thread only (the scopes and the pump check it).
int gDepth = 0;
bool gPumping = false;
QElapsedTimer gSincePump;

// The window system takes a window close for user input: a pump lets user input through as well, and this filter
// drops it (the views show nothing during their set-up and are not ready for it).
class CInputDrop : public QObject
{
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
        case QEvent::TabletPress:
        case QEvent::TabletMove:
        case QEvent::TabletRelease:
            return true;
        default:
            return QObject::eventFilter(watched, event);
        }
    }
};

bool onGuiThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}
} // namespace

CSetUpEventPump::Scope::Scope()
{
    if (onGuiThread())
        ++gDepth;
}

CSetUpEventPump::Scope::~Scope()
{
    if (onGuiThread() && gDepth > 0)
        --gDepth;
}

bool CSetUpEventPump::setUpRunning()
{
    return onGuiThread() && gDepth > 0;
}

void CSetUpEventPump::pump()
{
    if (gPumping || !setUpRunning())
        return;
    if (gSincePump.isValid() && gSincePump.elapsed() < kIntervalMs)
        return;
    gPumping = true;
    QOpenGLContext* context = QOpenGLContext::currentContext();
    QSurface* surface = context ? context->surface() : nullptr;
    GLint drawFramebuffer = 0;
    GLint readFramebuffer = 0;
    if (context) {
        context->functions()->glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFramebuffer);
        context->functions()->glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
    }
    QOpenGLFunctions_4_5_Compatibility* functions = currentGLFunctions();
    SGLExtensionTable* extensions = currentGLExtensions();

    {
        CInputDrop drop;
        QCoreApplication::instance()->installEventFilter(&drop);
        QCoreApplication::processEvents(QEventLoop::X11ExcludeTimers);
        QCoreApplication::instance()->removeEventFilter(&drop);
    }

    // Drawing the window's other widgets may have made another context current.
    if (context && QOpenGLContext::currentContext() != context && context->makeCurrent(surface)) {
        context->functions()->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(drawFramebuffer));
        context->functions()->glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(readFramebuffer));
    }
    setCurrentGLFunctions(functions);
    setCurrentGLExtensions(extensions);
    gSincePump.start();
    gPumping = false;
}
