#pragma once

// A view that owns nothing: for code under test that takes an IViewer while the test owns the context and keeps
// it current. It hands out the camera it is given (none by default) and no output framebuffer of its own; a test
// whose code draws into the view's output overrides outputFramebuffer and bindOutputFramebuffer.

#include "app/IViewer.h"

#include <QColor>

class StubViewer : public IViewer
{
public:
    void makeCurrent() override {}
    bool isCurrent() const override { return true; }
    void setCurrentFunctions() override {}
    SGLExtensionTable* setCurrentExtensions() override { return nullptr; }
    void bindOutputFramebuffer() override {}
    GLuint outputFramebuffer() const override { return 0; }
    void startLogging() override {}
    void stopLogging() override {}
    void beginGpuTimer() override {}
    void endGpuTimer() override {}
    bool hasSparseTexture() const override { return false; }
    void bindVertexArray() override {}
    void* auxiliaryObject() override { return nullptr; }
    ICamera* camera() override { return cameraObject; }
    void auxiliaryNotify() override {}
    QWidget* widget() override { return nullptr; }
    QColor backgroundColor() const override { return Qt::white; }
    void update() override {}
    int logicalDpiX() const override { return 96; }
    int logicalDpiY() const override { return 96; }

    ICamera* cameraObject = nullptr;
};
