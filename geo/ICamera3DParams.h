#pragma once

#include "geo/ICamera.h"
#include "geo/Matrix4x4D.h"

#include <QMatrix4x4>

// The parameter part of a 3D camera: field of view, clip distances and the view and projection matrices.
// Lengths are Earth radii, angles degrees.
class ICamera3DParams : public ICamera
{
public:
    virtual double horizontalFov() const = 0;
    virtual double verticalFov() const = 0;
    virtual double nearPlane() const = 0;
    virtual double farPlane() const = 0;
    virtual QMatrix4x4 projectionMatrixF() const = 0;
    virtual Matrix4x4D projectionMatrix() const = 0;
    virtual Matrix4x4D inverseProjectionMatrix() const = 0;
    virtual Matrix4x4D viewMatrix() const = 0;
    virtual Matrix4x4D inverseViewMatrix() const = 0;
};
