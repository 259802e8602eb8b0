#pragma once

#include "geo/ICamera2D.h"

// Camera of the 2D map view over the normalised Web-Mercator plane (x 0..1 west to east, y 0..1 south to
// north). upp (world units per pixel) is always 2^(-zoom - 8): zoom 0 shows the whole world in 256 pixels.
class CGeoCamera2D : public ICamera2D
{
public:
    static constexpr double kMinZoom = 0.0;
    static constexpr double kMaxZoom = 25.0;

    CGeoCamera2D();

    double aspectRatio() const override;
    int width() const override;
    int height() const override;
    void resize(int width, int height) override;

    float rotation() const override { return m_rotation; }
    int roundedZoomLevel() const override;
    double zoomLevel() const override { return m_zoom; }
    double unitsPerPixel() const override { return m_unitsPerPixel; }
    QPointF origin() const override { return m_origin; }
    QPointF center() const override;
    QRectF visibleRect() const override;
    QPolygonF visiblePolygon() const override;
    void fitWorldRect() override;
    void setWorldRect(const QRectF& rect) override { m_worldRect = rect; }
    void setOrigin(const QPointF& origin) override { m_origin = origin; }
    void setRotation(float degrees) override { m_rotation = degrees; }
    void setCenter(const QPointF& center) override;
    void setUnitsPerPixel(double unitsPerPixel) override;
    // World point of the centre of a pixel.
    QPointF screenToWorld(const QPoint& pixel) const override;
    // Pixel that contains a world point (the inverse of screenToWorld for every pixel).
    QPoint worldToScreen(const QPointF& world) const override;
    // Zooms by steps eighths of a level (positive steps zoom out), keeping the world point at the
    // lower-left corner of the given pixel under it.
    void zoomAt(int steps, const QPoint& pixel) override;
    // Moves the view against a pixel drag, turned by the map rotation.
    void pan(const QPoint& pixelOffset) override;
    void pageDown() override;
    void pageUp() override;
    void pageLeft() override;
    void pageRight() override;
    QRect viewport() const override { return m_viewport; }
    void setViewport(const QRect& viewport) override { m_viewport = viewport; }
    void setViewport(int x, int y, int width, int height) override;
    const Matrix4x4D& transform() const override { return m_transform; }

    QRectF worldRect() const { return m_worldRect; }

private:
    // Half the visible width and height in world units.
    QPointF halfExtent() const { return QPointF(width() * m_unitsPerPixel / 2.0, height() * m_unitsPerPixel / 2.0); }

    QRectF m_worldRect{0.0, 0.0, 1.0, 1.0};
    QPointF m_origin;
    double m_unitsPerPixel = 1.0 / 1024.0;
    QRect m_viewport{QPoint(0, 0), QPoint(799, 599)};
    double m_zoom = 2.0;
    float m_rotation = 0.0f;
    Matrix4x4D m_transform;
};
