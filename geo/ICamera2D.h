/*
 * Abstract interface for reading and changing a 2D map view. A concrete camera supplies the pure
 * functions here and the four size operations of ICamera, while the reserved ones have bodies and
 * may be left alone. Pixel points are integers and world points floating-point, so converting a
 * world point to the screen and back need not return the same point.
 */
#pragma once

#include "geo/ICamera.h"
#include "geo/Matrix4x4D.h"

#include <QPoint>
#include <QPointF>
#include <QPolygonF>
#include <QRect>
#include <QRectF>

// Camera of a 2D map: maps between viewport pixels (x right, y down) and the world plane (y up).
class ICamera2D : public ICamera
{
public:
    virtual float rotation() const = 0;
    virtual int roundedZoomLevel() const = 0;
    virtual double zoomLevel() const = 0;
    virtual double unitsPerPixel() const = 0;
    virtual QPointF origin() const = 0;
    virtual QPointF center() const = 0;
    virtual QRectF visibleRect() const = 0;
    virtual QPolygonF visiblePolygon() const = 0;
    virtual void fitWorldRect() = 0;
    virtual void setWorldRect(const QRectF& rect) = 0;
    virtual void setOrigin(const QPointF& origin) = 0;
    virtual void setRotation(float degrees) = 0;
    virtual void setCenter(const QPointF& center) = 0;
    virtual void setUnitsPerPixel(double unitsPerPixel) = 0;
    // Returns a null rectangle unless overridden.
    virtual QRectF reservedRect() const { return QRectF(); }
    virtual QPointF screenToWorld(const QPoint& pixel) const = 0;
    virtual QPoint worldToScreen(const QPointF& world) const = 0;
    virtual QPoint reservedPoint() const { return QPoint(0, 0); }
    virtual QPointF reservedPointF() const { return QPointF(0.0, 0.0); }
    virtual void zoomAt(int steps, const QPoint& pixel) = 0;
    virtual void reserved1() {}
    virtual void reserved2() {}
    virtual void pan(const QPoint& pixelOffset) = 0;
    virtual void pageDown() = 0;
    virtual void pageUp() = 0;
    virtual void pageLeft() = 0;
    virtual void pageRight() = 0;
    virtual QRect viewport() const = 0;
    // Both overloads are pure, so overriding just one leaves the class abstract.
    virtual void setViewport(const QRect& viewport) = 0;
    virtual void setViewport(int x, int y, int width, int height) = 0;
    // Returned by reference, so the implementation needs a matrix that outlives the call.
    virtual const Matrix4x4D& transform() const = 0;
};
