#pragma once

#include "net/VisualTypes.h"

#include <QVector>

// Triangulates the inside of a closed ring of points in the (longitude, latitude) plane: a constrained Delaunay
// triangulation of the ring's edges (including the closing edge from the last point to the first) with the
// triangles outside the ring removed and no vertex added for quality.
//
// Every index refers to the given points. Where edges of the ring cross, the crossing point is not one of the
// figure's points, so triangles touching it are left out. Fewer than three usable points, non-finite
// coordinates, repeated or collinear points give fewer (or no) triangles, never a failure. A repeated point
// takes the index of its first occurrence.
// A ring whose edges cross costs up to one constructed point per crossing; rings with more points than this
// that cross themselves get no triangles (with a log line).
constexpr int kMaxCrossingRingPoints = 256;

QVector<SSymbolTriangle> triangulateFigure(const QVector<SVisualPoint>& points);
