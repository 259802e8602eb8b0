#include "scene3d/core/unprojectScreenPoint.h"

#include <cmath>

bool unprojectScreenPoint(const QPointF& pos, float depth, double nearPlane, const Matrix4x4D& inverseProjection,
                          const Matrix4x4D& inverseView, Vector3D* world)
{
    if (!(depth > 0.0f) || !std::isfinite(depth))
        return false;
    const double d = nearPlane / double(depth);
    const double nx = 2.0 * pos.x() - 1.0;
    const double ny = 2.0 * pos.y() - 1.0;
    // The view-space direction through the point at view z = -1 (the ndc z term is 0), scaled to z = -d.
    const Matrix4x4D& m = inverseProjection;
    const double x = (m(0, 0) * nx + m(0, 1) * ny + m(0, 3)) * d;
    const double y = (m(1, 0) * nx + m(1, 1) * ny + m(1, 3)) * d;
    *world = inverseView.mapPoint(Vector3D(x, y, -d));
    return true;
}
