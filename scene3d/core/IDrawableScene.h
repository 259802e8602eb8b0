#pragma once

#include <QRect>
#include <QtGui/qopengl.h>

class IContextProvider;
class QPainter;
struct RawOpenVRCamera;

// The drawing side of the 3D scene, called by the 3D view on the GUI thread with the view's GL context current.
// The order of the operations is part of the interface.
class IDrawableScene
{
public:
    virtual ~IDrawableScene() = default;

    virtual void init(IContextProvider* view) = 0;                             // 0
    virtual void cleanup() = 0;                                                // 1
    virtual void updateTiles() = 0;                                            // 2
    virtual void drawFrame(int eye) = 0;                                       // 3
    virtual void beginFrame(const RawOpenVRCamera* stereo) = 0;                // 4: null in mono
    virtual void paintOverlay(QPainter* painter) = 0;                          // 5
    virtual void present(GLuint targetFramebuffer, const QRect& viewport) = 0; // 6
    virtual void bindResultTexture(uint unit) = 0;                             // 7
    virtual void processPendingTiles(float budgetMs) = 0;                      // 8
    // What the view asks before a paint that would work on the tiles alone (see CViewer3D::paintsTilesOnly): the
    // camera stands where the last frame drawn saw it (its view and projection unchanged; false before the first
    // frame), and processPendingTiles has work waiting. A scene that answers false is drawn at every paint.
    virtual bool cameraStill() const { return false; }   // 9
    virtual bool tileWorkWaits() const { return false; } // 10
    // The scene has reported itself ready (it has every tile it wants and its last frame left nothing out): the view
    // then draws at every paint.
    virtual bool sceneReady() const { return false; } // 11
};
