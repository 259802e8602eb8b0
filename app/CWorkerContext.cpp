/*
 * Gives a worker thread a GL context that shares objects with another one and keeps the thread's
 * current function and extension tables in step with it. Creation resolves the tables and leaves
 * the context not current, so a separate makeCurrent() has to precede GL work. Each way out
 * withdraws the tables before the context goes, so that no stale pointer stays published.
 */
#include "app/CWorkerContext.h"

#include "app/GLCurrent.h"
#include "app/GLObject.h"

#include <QDebug>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>

CWorkerContext::CWorkerContext(QOpenGLContext* share)
    : m_share(share), m_ownSurface(std::make_unique<QOffscreenSurface>()), m_surface(m_ownSurface.get())
{
    if (share)
        m_surface->setFormat(share->format());
    m_surface->create();
}

CWorkerContext::CWorkerContext(QOpenGLContext* share, QOffscreenSurface* surface) : m_share(share), m_surface(surface)
{}

CWorkerContext::~CWorkerContext()
{
    // Normally destroy() ran on the worker thread; a context left over is not current anywhere by now.
    destroy();
    if (m_ownSurface)
        m_ownSurface->destroy();
}

bool CWorkerContext::create()
{
    // A repeated call starts afresh, and after a failure no half-made context is left.
    destroy();
    if (!m_share || !m_share->isValid()) {
        qWarning() << "worker GL context: no valid context to share";
        return false;
    }
    m_context = std::make_unique<QOpenGLContext>();
    m_context->setFormat(m_share->format());
    m_context->setShareContext(m_share);
    if (!m_context->create() || !m_context->makeCurrent(m_surface)) {
        qWarning() << "worker GL context: the shared context cannot be made";
        m_context.reset();
        return false;
    }
    m_functions = m_context->versionFunctions<QOpenGLFunctions_4_5_Compatibility>();
    // The functions can only be resolved while the context is current, hence the makeCurrent above
    // and the doneCurrent on both ways out.
    if (!m_functions || !m_functions->initializeOpenGLFunctions()) {
        qWarning() << "worker GL context: no OpenGL 4.5 compatibility functions";
        m_functions = nullptr;
        m_context->doneCurrent();
        m_context.reset();
        return false;
    }
    m_extensions = SGLExtensionTable();
    m_extensions.conservativeRaster = m_context->hasExtension(QByteArrayLiteral("GL_NV_conservative_raster"));
    m_extensions.fillRectangle = m_context->hasExtension(QByteArrayLiteral("GL_NV_fill_rectangle"));
    m_context->doneCurrent();
    return true;
}

bool CWorkerContext::makeCurrent()
{
    if (!m_context || !m_functions) {
        qWarning() << "worker GL context: made current before it was created";
        return false;
    }
    if (!m_context->makeCurrent(m_surface)) {
        qWarning() << "worker GL context: cannot be made current";
        return false;
    }
    // Published only once the context is current, so a failed call leaves the thread's tables
    // unchanged.
    setCurrentGLFunctions(m_functions);
    setCurrentGLExtensions(&m_extensions);
    collectGLGarbage();
    return true;
}

void CWorkerContext::doneCurrent()
{
    // Tables that another context has published since then are left in place.
    if (currentGLFunctions() == m_functions)
        setCurrentGLFunctions(nullptr);
    if (currentGLExtensions() == &m_extensions)
        setCurrentGLExtensions(nullptr);
    if (isCurrent())
        m_context->doneCurrent();
}

void CWorkerContext::destroy()
{
    if (!m_context)
        return;
    doneCurrent();
    m_context.reset();
    // The function object belongs to the context and went with it; clearing the pointer also makes
    // isCreated() false.
    m_functions = nullptr;
}

bool CWorkerContext::isCurrent() const
{
    return m_context && QOpenGLContext::currentContext() == m_context.get();
}
