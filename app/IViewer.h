#pragma once

#include <QColor>
#include <QVector3D>
#include <QVector4D>
#include <QtGui/qopengl.h>

class QWidget;
class ICamera;
struct SGLExtensionTable;

// What a view offers its scene and renderers: its GL context and function tables, debug logging, GPU timing,
// capabilities, the camera, the widget and its metrics. The order of the operations is part of the interface.
class IViewer
{
public:
    // Publishes the view's function object and extension table as the current ones, then makes the view's
    // context current. Every GL entry point outside the frame calls this first.
    virtual void makeCurrent() = 0;
    virtual bool isCurrent() const = 0;
    virtual void setCurrentFunctions() = 0;
    virtual SGLExtensionTable* setCurrentExtensions() = 0;
    virtual void bindOutputFramebuffer() = 0;
    virtual GLuint outputFramebuffer() const = 0;
    virtual void startLogging() = 0;
    virtual void stopLogging() = 0;
    virtual void beginGpuTimer() = 0;
    virtual void endGpuTimer() = 0;
    virtual bool hasSparseTexture() const = 0;
    // Binds the view's own empty vertex array (draws whose vertices come from the vertex index).
    virtual void bindVertexArray() = 0;
    virtual ~IViewer() = default;
    // Kept for other callers: both views return null.
    virtual void* auxiliaryObject() = 0;
    // The 2D view returns its 2D camera, the 3D view null.
    virtual ICamera* camera() = 0;
    // Kept for other callers: (0, 0, 1, 0).
    virtual QVector4D auxiliaryRect() const { return QVector4D(0.0f, 0.0f, 1.0f, 0.0f); }
    // Kept for other callers: three zero values each.
    virtual QVector3D auxiliaryVectorA() const { return QVector3D(); }
    virtual QVector3D auxiliaryVectorB() const { return QVector3D(); }
    // Kept for other callers: both views do nothing.
    virtual void auxiliaryNotify() = 0;
    virtual QWidget* widget() = 0;
    virtual QColor backgroundColor() const = 0;
    virtual void auxiliaryHookA() {}
    // Schedules a repaint of the view.
    virtual void update() = 0;
    virtual int logicalDpiX() const = 0;
    virtual int logicalDpiY() const = 0;
    virtual void auxiliaryHookB() {}
    virtual void auxiliaryHookC() {}
    virtual void auxiliaryHookD() {}
};
