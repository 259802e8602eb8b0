#pragma once

#include "geo/ICamera3DParams.h"
#include "geo/Vector3D.h"

#include <QPoint>

// A 3D camera that the mouse steers: wheel zoom, pan and rotation by pixel offsets, and its frustum.
class ICamera3D : public ICamera3DParams
{
public:
    virtual void zoom(int wheelDelta) = 0;
    virtual void pan(const QPoint& pixelOffset) = 0;
    virtual void rotate(const QPoint& pixelOffset) = 0;
    // The point a target-following camera looks at (world coordinates, Earth radii); others ignore it.
    virtual void setTarget(const Vector3D& target) = 0;
    // Rebuilds the view and the projection after a batch of changes.
    virtual void update() = 0;
    // Distance of the eye from the Earth's centre in metres.
    virtual double distanceFromCenter() const = 0;
    // Frustum angles in degrees from the view axis (left and bottom negative); nothing is recomputed.
    virtual void setFrustumAngles(float left, float right, float top, float bottom) = 0;
    // The farthest distance worth drawing (Earth radii).
    virtual double clipDistance() const = 0;
};
