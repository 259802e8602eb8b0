#pragma once

#include <QPointF>

#include <cmath>

// Floor, then truncated to a 32-bit int.
int floorToInt(double v);
double log2d(double v);
double tanDegrees(double degrees);
QPointF negatePoint(const QPointF& p);

// atan2(y, x), through the cheaper atan(y / x) when x > 0 (the same angle there).
inline double atan2Fast(double y, double x)
{
    return x > 0.0 ? std::atan(y / x) : std::atan2(y, x);
}
