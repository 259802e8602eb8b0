#pragma once

#include <QRectF>
#include <QVector>

// A search index over the rectangles of an IRectList. The order of the operations is part of the interface.
class IRectTree
{
public:
    virtual ~IRectTree() = default;
    // Union of all rectangles; (+inf, +inf, -inf, -inf) as (x, y, width, height) when there are none.
    virtual QRectF boundingRect() const = 0;
    // Indices of the items whose rectangles touch or overlap the query rectangle (edges count).
    virtual QVector<int> intersecting(const QRectF& query) const = 0;
};
