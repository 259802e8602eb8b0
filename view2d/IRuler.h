#pragma once

#include <QPair>
#include <QPointF>

class IContextProvider;

// The distance ruler of the 2D view: two map points, the geodesic distance between them and the line drawn
// over the map.
class IRuler
{
public:
    virtual ~IRuler();
    virtual void setActive(bool active) = 0;
    // Map points on the normalised Web-Mercator plane.
    virtual void setStartPoint(const QPointF& mapPoint) = 0;
    virtual void setEndPoint(const QPointF& mapPoint) = 0;
    virtual bool isActive() const = 0;
    // (start, end) map points.
    virtual QPair<QPointF, QPointF> points() const = 0;
    // Length in map units.
    virtual double mapLength() const = 0;
    // Geodesic distance in metres; also updates the azimuth.
    virtual double distance() = 0;
    // Initial azimuth of the last distance, degrees clockwise from north.
    virtual float azimuth() const = 0;
    virtual void setContextProvider(IContextProvider* provider) = 0;
    virtual void resetContextProvider() = 0;
    // Draws the ruler into the provider's output framebuffer (the provider's context current).
    virtual void draw() = 0;
};
