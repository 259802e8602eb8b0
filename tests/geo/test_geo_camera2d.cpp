// 2D map camera: zoom, pan, rotation and the pixel/world conversions.
#include "geo/CGeoCamera2D.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{

// Units per pixel are 2^(-zoom - 8): the world is one unit wide and covers 256 pixels at zoom 0,
// so 1024 pixels at zoom 2.
constexpr double kUpp2 = 1.0 / 1024.0; // zoom 2

} // namespace

TEST(CGeoCamera2D, Defaults)
{
    const CGeoCamera2D cam;
    EXPECT_EQ(cam.width(), 800);
    EXPECT_EQ(cam.height(), 600);
    EXPECT_EQ(cam.viewport(), QRect(0, 0, 800, 600));
    EXPECT_DOUBLE_EQ(cam.aspectRatio(), 800.0 / 600.0);
    EXPECT_EQ(cam.zoomLevel(), 2.0);
    EXPECT_EQ(cam.roundedZoomLevel(), 2);
    EXPECT_EQ(cam.unitsPerPixel(), kUpp2);
    EXPECT_EQ(cam.rotation(), 0.0f);
    EXPECT_EQ(cam.worldRect(), QRectF(0, 0, 1, 1));
    // The flag is checked, not the elements: an unrotated camera must hand out a matrix that is
    // marked as identity.
    EXPECT_EQ(cam.transform().flags(), quint32(Matrix4x4D::Identity));
    EXPECT_EQ(cam.center(), QPointF(0.5, 0.5));
    // Half the viewport, 400 by 300 pixels, lies on either side of the centre. The view is 800 /
    // 1024 = 0.78125 units wide.
    EXPECT_EQ(cam.visibleRect(),
              QRectF(QPointF(0.5 - 400.0 / 1024, 0.5 - 300.0 / 1024), QPointF(0.5 + 400.0 / 1024, 0.5 + 300.0 / 1024)));
}

TEST(CGeoCamera2D, SetUnitsPerPixel)
{
    struct Case
    {
        double upp;
        double zoom;
    };
    // The zoom is -log2(upp) - 8, rounded to eighths and clamped to 0..25. An exponent of -10.0625
    // gives 2.0625, halfway between eighths, and goes up to 2.125; -10.06 gives 2.06 and goes down
    // to 2.0; -40 gives 32 and stops at 25.
    const Case cases[] = {
        {std::exp2(-10), 2},      {1.0, 0},
        {std::exp2(-40), 25},     {std::exp2(-10.0625), 2.125},
        {std::exp2(-10.06), 2.0}, {std::exp2(-13.5), 5.5},
        {std::exp2(-8.1), 0.125},
    };
    for (const Case& c : cases) {
        CGeoCamera2D cam;
        const QPointF origin = cam.origin();
        cam.setUnitsPerPixel(c.upp);
        EXPECT_EQ(cam.zoomLevel(), c.zoom) << c.upp;
        // The scale is recomputed from the rounded zoom, so it can differ from the value passed
        // in.
        EXPECT_EQ(cam.unitsPerPixel(), std::exp2(-c.zoom - 8)) << c.upp;
        // The origin stays put, so this setter scales about the lower-left corner and the centre
        // moves.
        EXPECT_EQ(cam.origin(), origin);
    }
    // Zero, negative, NaN and infinite scales have no usable logarithm and must leave the camera
    // as it was.
    for (double bad : {0.0, -1.0, std::nan(""), HUGE_VAL}) {
        CGeoCamera2D cam;
        cam.setUnitsPerPixel(bad);
        EXPECT_EQ(cam.zoomLevel(), 2.0) << bad;
        EXPECT_EQ(cam.unitsPerPixel(), kUpp2) << bad;
    }
}

TEST(CGeoCamera2D, ZoomAtClampsAndKeepsTheCursorPoint)
{
    struct Case
    {
        double startUpp;
        int steps;
        QPoint pixel;
        double zoom;
    };
    // One step is an eighth of a zoom level and positive steps zoom out: 8 steps from zoom 2 give
    // 1, and -3 steps give 2.375.
    const Case cases[] = {
        {std::exp2(-32), -30, QPoint(100, 200), 25}, // from 24 stops at 25
        {kUpp2, 300, QPoint(799, 0), 0},             // from 2 stops at 0
        {kUpp2, 8, QPoint(400, 300), 1},
        {kUpp2, -3, QPoint(0, 599), 2.375}, // no rounding to whole eighths needed
        {kUpp2, 3, QPoint(13, 17), 1.625},
    };
    for (const Case& c : cases) {
        CGeoCamera2D cam;
        cam.setUnitsPerPixel(c.startUpp);
        cam.setCenter(QPointF(0.3, 0.6));
        const QPointF before = cam.screenToWorld(c.pixel);
        // World point at the lower-left corner of the pixel.
        const double py = cam.height() - 1 - c.pixel.y();
        // The corner is the exact fixed point of the zoom. World y grows upwards and pixel y
        // downwards, so row 599 has py = 0.
        const QPointF corner = cam.origin() + QPointF(c.pixel.x(), py) * cam.unitsPerPixel();
        cam.zoomAt(c.steps, c.pixel);
        EXPECT_EQ(cam.zoomLevel(), c.zoom) << c.steps;
        EXPECT_DOUBLE_EQ(cam.unitsPerPixel(), std::exp2(-c.zoom - 8));
        const QPointF cornerAfter = cam.origin() + QPointF(c.pixel.x(), py) * cam.unitsPerPixel();
        EXPECT_NEAR(cornerAfter.x(), corner.x(), 1e-12);
        EXPECT_NEAR(cornerAfter.y(), corner.y(), 1e-12);
        // The point under the cursor stays within a pixel.
        const QPointF after = cam.screenToWorld(c.pixel);
        // screenToWorld returns the pixel centre, half a pixel off the fixed corner, and that half
        // changes size with the zoom. From zoom 2 to 1 it grows from 0.5/1024 to 0.5/512, a shift
        // of a quarter of the new pixel.
        EXPECT_LE(std::fabs(after.x() - before.x()), cam.unitsPerPixel());
        EXPECT_LE(std::fabs(after.y() - before.y()), cam.unitsPerPixel());
    }
    CGeoCamera2D half;
    // Four steps in give 2.5, which rounds up to 3; one step back gives 2.375, which rounds to 2.
    half.zoomAt(-4, QPoint(0, 0));
    EXPECT_EQ(half.zoomLevel(), 2.5);
    EXPECT_EQ(half.roundedZoomLevel(), 3);
    half.zoomAt(1, QPoint(0, 0));
    EXPECT_EQ(half.roundedZoomLevel(), 2);
}

// Every pixel converted to the world and back is the same pixel, at any zoom and origin.
TEST(CGeoCamera2D, ScreenWorldRoundTrip)
{
    // The scales are zooms 2, 12, 25 and 0, so both ends of the range are covered.
    for (double upp : {kUpp2, std::exp2(-20), std::exp2(-33), std::exp2(-8)}) {
        for (const QPointF& centre : {QPointF(0.5, 0.5), QPointF(0.123456789, 0.987654321), QPointF(1e-3, 0.7)}) {
            CGeoCamera2D cam;
            cam.setUnitsPerPixel(upp);
            cam.setCenter(centre);
            for (int y = 0; y < cam.height(); y += 23)
                for (int x = 0; x < cam.width(); x += 17)
                    ASSERT_EQ(cam.worldToScreen(cam.screenToWorld(QPoint(x, y))), QPoint(x, y)) << upp;
            // The row stride of 23 ends at 598, so the bottom row is reached only by these
            // corners.
            for (const QPoint& p : {QPoint(0, 0), QPoint(799, 0), QPoint(0, 599), QPoint(799, 599)})
                EXPECT_EQ(cam.worldToScreen(cam.screenToWorld(p)), p) << upp;
        }
    }
    // Pixel centres and corners by the stated rules.
    const CGeoCamera2D cam;
    EXPECT_EQ(cam.screenToWorld(QPoint(0, 599)), cam.origin() + QPointF(0.5, 0.5) * kUpp2);
    EXPECT_EQ(cam.worldToScreen(cam.origin()), QPoint(0, 599));
    EXPECT_EQ(cam.worldToScreen(cam.origin() + QPointF(0.999, 0.999) * kUpp2), QPoint(0, 599));
    // A pixel owns its lower and left edges but not its upper and right ones: an offset of 0.999
    // stays in the pixel, 1.0 goes one to the right and one up.
    EXPECT_EQ(cam.worldToScreen(cam.origin() + QPointF(1.0, 1.0) * kUpp2), QPoint(1, 598));
    // A NaN coordinate must map to a defined pixel, since converting NaN to int is undefined in
    // C++.
    EXPECT_EQ(cam.worldToScreen(QPointF(std::nan(""), 1e300)).x(), 0);
}

TEST(CGeoCamera2D, ResizeKeepsCentre)
{
    CGeoCamera2D cam;
    cam.setCenter(QPointF(0.31, 0.77));
    cam.resize(1024, 768);
    EXPECT_EQ(cam.viewport(), QRect(0, 0, 1024, 768));
    EXPECT_NEAR(cam.center().x(), 0.31, 1e-15);
    EXPECT_NEAR(cam.center().y(), 0.77, 1e-15);
    // A window of zero height must give an aspect ratio of 0 instead of a division by zero.
    cam.setViewport(0, 0, 100, 0);
    EXPECT_EQ(cam.height(), 0);
    EXPECT_EQ(cam.aspectRatio(), 0.0);
    cam.setViewport(QRect(0, 0, 640, 480));
    EXPECT_EQ(cam.width(), 640);
}

TEST(CGeoCamera2D, PanFollowsRotation)
{
    struct Case
    {
        float rotation;
        QPoint drag;
        QPointF move; // in pixels of world units
    };
    // The origin moves against the drag so that the map follows the mouse; dragging down raises
    // it, because pixel y points down. The move is then turned by the rotation: at 90 degrees
    // (-10, 0) becomes (0, -10), at 180 degrees (-3, -4) becomes (3, 4).
    const Case cases[] = {
        {0, QPoint(10, 0), QPointF(-10, 0)},
        {0, QPoint(0, 10), QPointF(0, 10)},
        {90, QPoint(10, 0), QPointF(0, -10)}, // a rightward drag becomes a vertical move
        {180, QPoint(3, -4), QPointF(3, 4)},
    };
    for (const Case& c : cases) {
        CGeoCamera2D cam;
        cam.setRotation(c.rotation);
        const QPointF o = cam.origin();
        cam.pan(c.drag);
        EXPECT_NEAR((cam.origin().x() - o.x()) / kUpp2, c.move.x(), 1e-9) << c.rotation;
        EXPECT_NEAR((cam.origin().y() - o.y()) / kUpp2, c.move.y(), 1e-9) << c.rotation;
    }
}

TEST(CGeoCamera2D, PagesFitAndPolygon)
{
    CGeoCamera2D cam;
    const QPointF o = cam.origin();
    cam.pageUp();
    // A page is half the viewport, so half of the previous view stays visible.
    EXPECT_EQ(cam.origin(), o + QPointF(0, 300 * kUpp2));
    cam.pageDown();
    cam.pageRight();
    EXPECT_EQ(cam.origin(), o + QPointF(400 * kUpp2, 0));
    cam.pageLeft();
    EXPECT_EQ(cam.origin(), o);

    cam.setRotation(90);
    const QPolygonF poly = cam.visiblePolygon();
    // The outline has four corners and repeats the first one to close the polygon.
    ASSERT_EQ(poly.size(), 5);
    EXPECT_EQ(poly.first(), poly.last());
    const QRectF b = poly.boundingRect();
    // A quarter turn swaps the sides: the 800-pixel width now spans world y.
    EXPECT_NEAR(b.width(), 600 * kUpp2, 1e-12);
    EXPECT_NEAR(b.height(), 800 * kUpp2, 1e-12);
    EXPECT_NEAR(b.center().x(), 0.5, 1e-12);
    EXPECT_NEAR(b.center().y(), 0.5, 1e-12);

    cam.setWorldRect(QRectF(0, 0, 1, 1));
    cam.fitWorldRect();
    // One world unit over the shorter side needs 1/600 per pixel; the fit uses twice that, so the
    // world fills half of that side. This scale bypasses the rounding of setUnitsPerPixel.
    EXPECT_EQ(cam.unitsPerPixel(), 2.0 / 600);
    EXPECT_EQ(cam.zoomLevel(), 2.0); // not updated
    EXPECT_NEAR(cam.center().x(), 0.5, 1e-15);
    EXPECT_NEAR(cam.center().y(), 0.5, 1e-15);
    cam.setViewport(0, 0, 10, 0);
    cam.fitWorldRect();
    // Without any height the fit falls back to one unit per pixel.
    EXPECT_EQ(cam.unitsPerPixel(), 1.0);
}
