#pragma once

#include "view2d/SPlacedLabel.h"

#include <QList>
#include <QPolygonF>
#include <QVector>

struct SCachedTexTile;

// What the label placement needs of the camera.
struct SLabelView
{
    QPolygonF visiblePolygon; // the visible rectangle turned by the map rotation
    double unitsPerPixel = 1.0;
    float rotation = 0.0f; // degrees
};

// The placed labels of the candidates of the tiles drawn whole (quarter mask 15), in placement order: ascending
// priority, and among equal priorities the later candidate first. Labels outside the visible polygon are left
// out (markers excepted), as are candidates whose text does not fit and that have no fallback.
QVector<SPlacedLabel> placeLabels(const QList<SCachedTexTile*>& tiles, const SLabelView& view);

// Greedy collision pass over placed labels in order: a label is accepted when it collides with no label accepted
// before it. Rectangles that only touch collide; path labels collide through their turned text boxes. Returns the
// indices of the accepted labels in order.
QVector<int> acceptLabels(const QVector<SPlacedLabel>& labels);
