/*
 * Builds an orthographic projection from the view window; update sets the scale first because
 * updateMatrices snaps the origin by it.
 */
#include "scene3d/core/COrthoCamera2D.h"

#include <cmath>

void COrthoCamera2D::update()
{
    fitMode = 0;
    if (viewportWidth > 0)
        unitsPerPixelX = viewWidth / viewportWidth;
    if (viewportHeight > 0)
        unitsPerPixelY = viewHeight / viewportHeight;
    updateMatrices();
}

void COrthoCamera2D::updateMatrices()
{
    changed = false;
    // At 0.5 units per pixel, origin 1.3 is 2.6 pixels, rounds to 3 and becomes 1.5; a zero scale
    // skips the division.
    const double ox = unitsPerPixelX != 0.0 ? std::floor(originX / unitsPerPixelX + 0.5) * unitsPerPixelX : originX;
    const double oy = unitsPerPixelY != 0.0 ? std::floor(originY / unitsPerPixelY + 0.5) * unitsPerPixelY : originY;
    const double right = fitMode == 0 ? ox + viewWidth : ox + viewportWidth * unitsPerPixelX;
    const double top = fitMode == 0 ? oy + viewHeight : oy + viewportHeight * unitsPerPixelY;
    projection.ortho(ox, right, oy, top, -1.0, 1.0);
}
