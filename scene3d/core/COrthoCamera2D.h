// The small orthographic camera of the 3D view's 2D overlay: a view window in 2D world units shown on a viewport
// of whole pixels.
#pragma once

#include "geo/Matrix4x4D.h"

class COrthoCamera2D
{
public:
    int viewportWidth = 800; // pixels
    int viewportHeight = 600;
    double originX = 0.0; // view window, 2D world units
    double originY = 0.0;
    double viewWidth = 0.0;
    double viewHeight = 0.0;
    int fitMode = 0; // 0: the view window fills the viewport; otherwise the viewport's pixels at the scale
    double unitsPerPixelX = 1.0;
    double unitsPerPixelY = 1.0;
    bool changed = true;
    Matrix4x4D projection;

    bool hasViewport() const { return viewportWidth > 0 && viewportHeight > 0; }
    void setViewport(int width, int height)
    {
        viewportWidth = width;
        viewportHeight = height;
    }
    void setViewWindow(double x, double y, double width, double height)
    {
        originX = x;
        originY = y;
        viewWidth = width;
        viewHeight = height;
    }

    // Fit mode 0, units per pixel from the view window and the viewport, then updateMatrices().
    void update();
    // Projection from the view window with its origin snapped to whole pixels (halves up); clears the changed flag.
    void updateMatrices();
};
