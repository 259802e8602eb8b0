#pragma once

#include "geo/Matrix4x4D.h"
#include "geo/Vector3D.h"

#include <QPointF>

// Turns the depth that a screen-ray test found under a screen point back into a geocentric position (Earth
// radii). pos is the point in normalised screen coordinates (0..1 in both axes), depth the reverse depth-buffer
// value there (view z = -nearPlane / depth; 0 is the sky), inverseProjection the inverse of the frame's
// projection matrix and inverseView the camera's inverse view matrix. Returns false, leaving *world alone, when
// the depth is 0 (nothing was hit) or not a finite positive value.
bool unprojectScreenPoint(const QPointF& pos, float depth, double nearPlane, const Matrix4x4D& inverseProjection,
                          const Matrix4x4D& inverseView, Vector3D* world);
