/*
 * Maps between viewport pixels and a y-up world plane through a lower-left origin and a scale in
 * world units per pixel; the centre and the visible area are derived from these two and the
 * viewport at each call. A change of scale or viewport size therefore keeps the lower-left corner
 * fixed unless the origin is adjusted too, as resize and zoomAt do. The rotation enters only in
 * the visible polygon and in pan.
 */
#include "geo/CGeoCamera2D.h"

#include "geo/GeoConstants.h"

#include <algorithm>
#include <cmath>

namespace
{

// Turns counter-clockwise in the y-up world: (1, 0) by 90 degrees becomes (0, 1).
QPointF rotated(const QPointF& v, double degrees)
{
    const double r = degrees * geo::kDegToRad;
    const double c = std::cos(r);
    const double s = std::sin(r);
    return QPointF(v.x() * c - v.y() * s, v.x() * s + v.y() * c);
}

} // namespace

CGeoCamera2D::CGeoCamera2D()
{
    m_origin = QPointF(0.5, 0.5) - halfExtent();
}

double CGeoCamera2D::aspectRatio() const
{
    const int h = height();
    return h == 0 ? 0.0 : double(width()) / double(h);
}

int CGeoCamera2D::width() const
{
    return m_viewport.width();
}

int CGeoCamera2D::height() const
{
    return m_viewport.height();
}

void CGeoCamera2D::resize(int w, int h)
{
    // The centre depends on the old half extent, so it must be read before the edges move.
    const QPointF c = center();
    // QRect edges are inclusive: left 0 and width 800 give right 799.
    m_viewport.setRight(m_viewport.left() + w - 1);
    m_viewport.setBottom(m_viewport.top() + h - 1);
    setCenter(c);
}

int CGeoCamera2D::roundedZoomLevel() const
{
    return static_cast<int>(std::floor(m_zoom + 0.5));
}

QPointF CGeoCamera2D::center() const
{
    return origin() + halfExtent();
}

QRectF CGeoCamera2D::visibleRect() const
{
    return QRectF(m_origin, QSizeF(width() * m_unitsPerPixel, height() * m_unitsPerPixel));
}

QPolygonF CGeoCamera2D::visiblePolygon() const
{
    const QRectF r = visibleRect();
    const QPointF c = r.center();
    const double x0 = r.x(), y0 = r.y(), x1 = r.x() + r.width(), y1 = r.y() + r.height();
    // Counter-clockwise from the lower left, with the first corner repeated to close the ring.
    const QPointF corners[5] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}};
    QPolygonF poly;
    poly.reserve(5);
    for (const QPointF& p : corners)
        poly << rotated(p - c, m_rotation) + c;
    return poly;
}

void CGeoCamera2D::fitWorldRect()
{
    const int h = height();
    // The visible height becomes twice that of the world rectangle: height 1 in 600 pixels gives
    // 1/300 unit per pixel.
    m_unitsPerPixel = h == 0 ? 1.0 : 2.0 * m_worldRect.height() / h;
    m_origin = m_worldRect.center() - halfExtent();
}

void CGeoCamera2D::setCenter(const QPointF& c)
{
    m_origin = c - halfExtent();
}

void CGeoCamera2D::setUnitsPerPixel(double u)
{
    // The negated test also rejects NaN.
    if (!(u > 0.0) || !std::isfinite(u))
        return;
    // Snaps to the nearest eighth of a level: u = 0.001 is level 1.966 or 15.73 eighths, rounded
    // to 16, so zoom 2 and 1/1024 unit per pixel.
    double zoom = std::floor(8.0 * (-std::log2(u) - 8.0) + 0.5) / 8.0;
    zoom = std::clamp(zoom, kMinZoom, kMaxZoom);
    m_zoom = zoom;
    m_unitsPerPixel = std::exp2(-zoom - 8.0);
}

QPointF CGeoCamera2D::screenToWorld(const QPoint& p) const
{
    return QPointF((p.x() - m_viewport.left() + 0.5) * m_unitsPerPixel + m_origin.x(),
                   (height() - p.y() - 0.5) * m_unitsPerPixel + m_origin.y());
}

QPoint CGeoCamera2D::worldToScreen(const QPointF& q) const
{
    // The pixel whose area holds the point: column fx from the left edge, row fy from the bottom edge.
    const double fx = std::floor((q.x() - m_origin.x()) / m_unitsPerPixel);
    const double fy = std::floor((q.y() - m_origin.y()) / m_unitsPerPixel);
    const double limit = 2147483647.0;
    // Casting a double outside the int range is undefined, hence the clamp; NaN passes through it
    // and becomes 0 below.
    const double px = std::clamp(m_viewport.left() + fx, -limit, limit);
    const double py = std::clamp(m_viewport.bottom() - fy, -limit, limit);
    return QPoint(std::isnan(px) ? 0 : static_cast<int>(px), std::isnan(py) ? 0 : static_cast<int>(py));
}

void CGeoCamera2D::zoomAt(int steps, const QPoint& p)
{
    m_zoom = std::clamp(m_zoom - steps / 8.0, kMinZoom, kMaxZoom);
    const double py = height() - 1 - p.y();
    // The pixel offset is added at the old scale and subtracted at the new one, so the scale must
    // change between the two. From zoom 2 to 3, 100 pixels from the left, x moves by 100/1024 -
    // 100/2048 = 0.0488.
    m_origin += QPointF(p.x() * m_unitsPerPixel, py * m_unitsPerPixel);
    m_unitsPerPixel = std::exp2(-m_zoom - 8.0);
    m_origin -= QPointF(p.x() * m_unitsPerPixel, py * m_unitsPerPixel);
}

void CGeoCamera2D::pan(const QPoint& d)
{
    // Pixel y grows downwards and world y northwards, so only x changes sign and the map follows
    // the drag.
    m_origin += rotated(QPointF(-d.x() * m_unitsPerPixel, d.y() * m_unitsPerPixel), m_rotation);
}

void CGeoCamera2D::pageDown()
{
    setOrigin(origin() - QPointF(0.0, halfExtent().y()));
}

void CGeoCamera2D::pageUp()
{
    setOrigin(origin() + QPointF(0.0, halfExtent().y()));
}

void CGeoCamera2D::pageLeft()
{
    setOrigin(origin() - QPointF(halfExtent().x(), 0.0));
}

void CGeoCamera2D::pageRight()
{
    setOrigin(origin() + QPointF(halfExtent().x(), 0.0));
}

void CGeoCamera2D::setViewport(int x, int y, int w, int h)
{
    // Unlike resize, this leaves the origin alone, so the lower-left world point is kept rather
    // than the centre.
    m_viewport = QRect(QPoint(x, y), QPoint(x + w - 1, y + h - 1));
}
