#pragma once

// A small 2D view for the scene and object-layer tests: the OpenGL view base with a map camera over the
// normalised Web-Mercator plane. Tests plug their drawing in through the two hooks; frames are read back with
// grabFramebuffer().

#include "app/CSynchroViewer.h"
#include "geo/CGeoCamera2D.h"
#include "geo/CGeoProjection.h"

#include <QApplication>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QTest>

#include <functional>

class Scene2DTestViewer : public CSynchroViewer
{
public:
    static QSurfaceFormat viewFormat()
    {
        QSurfaceFormat f;
        f.setVersion(4, 5);
        f.setProfile(QSurfaceFormat::CompatibilityProfile);
        f.setStencilBufferSize(8);
        return f;
    }

    Scene2DTestViewer() : CSynchroViewer(viewFormat(), nullptr, false, false, true)
    {
        projection.setProjection(CGeoProjection::WebMercatorUnit, QPointF(), QPointF(), 1.0);
        setBackgroundColor(Qt::white);
    }

    // Shows the view at the given size and waits until its GL context exists.
    bool open(int w, int h)
    {
        resize(w, h);
        show();
        return QTest::qWaitFor([&]() { return initialised && isValid(); }, 10000);
    }

    void* auxiliaryObject() override { return nullptr; }
    ICamera* camera() override { return &mapCamera; }
    void auxiliaryNotify() override {}

    CGeoCamera2D mapCamera;
    CGeoProjection projection;
    std::function<void()> onInitialize;
    std::function<void()> onDraw;
    bool initialised = false;

protected:
    void initializeScene() override
    {
        if (onInitialize)
            onInitialize();
        initialised = true;
    }
    void resizeScene(int w, int h) override { mapCamera.resize(w, h); }
    void drawScene() override
    {
        QOpenGLFunctions_4_5_Compatibility* gl = glFunctions();
        gl->glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        if (onDraw)
            onDraw();
    }
};
