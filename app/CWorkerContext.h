#pragma once

#include "app/SGLExtensionTable.h"

#include <memory>

class QOffscreenSurface;
class QOpenGLContext;
class QOpenGLFunctions_4_5_Compatibility;

// The GL context of a worker thread (the 3D view's resource and query threads, test workers): it shares the view's
// context and draws into an offscreen surface.
//
// Construct it on the GUI thread (the offscreen surface must be made there) with the context to share. On the
// worker thread call create() (the context is made there and belongs to that thread), then makeCurrent() and
// doneCurrent() around each GL slot, and destroy() before the thread ends. Destroy the object itself on the GUI
// thread again. The context owns its function object and extension table; makeCurrent() publishes them as the
// thread's current ones (GLCurrent.h) and deletes the GL objects dropped since for this context and its share
// group (collectGLGarbage); doneCurrent() withdraws them.
class CWorkerContext
{
public:
    explicit CWorkerContext(QOpenGLContext* share);
    // On a surface someone else made on the GUI thread and keeps (the 3D scene hands its workers one each): this
    // form makes nothing at construction, so it may be constructed and destroyed on the worker thread.
    CWorkerContext(QOpenGLContext* share, QOffscreenSurface* surface);
    ~CWorkerContext();
    CWorkerContext(const CWorkerContext&) = delete;
    CWorkerContext& operator=(const CWorkerContext&) = delete;

    // On the worker thread: makes the context in the share context's format. False (logged) when the share
    // context is gone, the context cannot be made or it offers no OpenGL 4.5 compatibility functions.
    bool create();
    // Makes the context current on the calling thread and publishes its tables; false (logged) when it cannot.
    bool makeCurrent();
    void doneCurrent();
    // On the worker thread: releases and deletes the context (GL objects of this context go with it).
    void destroy();

    bool isCreated() const { return m_functions != nullptr; }
    bool isCurrent() const;
    QOpenGLContext* context() const { return m_context.get(); }
    QOffscreenSurface* surface() const { return m_surface; }
    QOpenGLFunctions_4_5_Compatibility* functions() const { return m_functions; }
    SGLExtensionTable* extensions() { return &m_extensions; }

private:
    QOpenGLContext* m_share;
    std::unique_ptr<QOffscreenSurface> m_ownSurface;
    QOffscreenSurface* m_surface = nullptr;
    std::unique_ptr<QOpenGLContext> m_context;
    QOpenGLFunctions_4_5_Compatibility* m_functions = nullptr;
    SGLExtensionTable m_extensions;
};
