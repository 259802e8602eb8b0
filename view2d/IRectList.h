#pragma once

#include <QRectF>

// An ordered list of rectangles as the rectangle tree reads it. The order of the operations is part of the
// interface.
class IRectList
{
public:
    // Rectangle of item i: (x, y) the minimum corner, width and height not negative.
    virtual QRectF rect(int index) const = 0;
    virtual int count() const = 0;

protected:
    ~IRectList() = default;
};
