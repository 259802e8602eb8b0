#pragma once

#include <QPointF>

// Floor, then truncated to a 32-bit int.
int floorToInt(double v);
double log2d(double v);
double tanDegrees(double degrees);
QPointF negatePoint(const QPointF &p);
