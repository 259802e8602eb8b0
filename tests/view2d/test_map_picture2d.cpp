// What a user sees of the 2D map: the view built by the factory in a real window against map-server-sim, driven
// by set-view commands, its frames read back. The expectations come from the tile layouts and the simulator's
// drawing (where its orientation mark, lake, wood and road lie in a tile), placed on screen through the map
// projection and the camera; nothing of the scene's own tile lists is consulted.
#include "MapCommandBytes.h"
#include "Viewer2DTestHost.h"
#include "app/FrameWnd2D.h"
#include "app/ViewFactories.h"
#include "geo/CGeoProjection.h"
#include "net/MapServerSimProcess.h"
#include "view2d/CViewer2D.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>

namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr double kMoscowLat = 55.75;
constexpr double kMoscowLon = 37.6;

// Layer word of command 3010 (bytes topographic, raster, relief; bit 0 hides, bits 1-7 percent).
constexpr qint32 kOnlyRaster = 0x0101C801;
constexpr qint32 kOnlyVector = 0x000101C8;

QByteArray layers(qint32 word)
{
    return ByteBuilder().be32(3010).be32(word).bytes();
}

bool near(QRgb pixel, QRgb expected, int tolerance)
{
    return std::abs(qRed(pixel) - qRed(expected)) <= tolerance
           && std::abs(qGreen(pixel) - qGreen(expected)) <= tolerance
           && std::abs(qBlue(pixel) - qBlue(expected)) <= tolerance;
}

// How the tile program shows an 8-bit colour channel at full opacity (the stored value taken as linear and
// encoded to sRGB).
int shown(int channel)
{
    const double c = channel / 255.0;
    const double e = c < 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 0.41666) - 0.055;
    return int(std::lround(std::clamp(e, 0.0, 1.0) * 255.0));
}

QRgb shownRaster(QRgb painted)
{
    return qRgb(shown(qRed(painted)), shown(qGreen(painted)), shown(qBlue(painted)));
}

// The simulator's raster background of a quarter and level (see its raster tiles).
QRgb rasterBackground(int quarter, int level)
{
    return QColor::fromHsv((quarter * 90 + level * 23) % 360, 70, 235).rgb();
}

bool reddish(QRgb p)
{
    return qRed(p) > 180 && qGreen(p) < 140 && qBlue(p) < 140;
}
} // namespace

class MapPicture : public Viewer2DSuite
{
protected:
    void SetUp() override
    {
        Viewer2DSuite::SetUp();
        build(false, 0, QString(), true, QSize(320, 280));
    }

    QImage frameImage() { return viewer->grabFramebuffer().convertToFormat(QImage::Format_RGB32); }

    // Screen pixel of a point of quarter square q (X, Y in 0..1).
    QPoint squarePixel(int quarter, double x, double y) const
    {
        const QPointF geo = octahedralInverse(QPointF(x, y), quarter); // (lat, lon)
        return viewer->mapCamera().worldToScreen(viewer->projection().forward(geo));
    }
    // Screen pixel of a point of a Web-Mercator vector tile given in tile units (-1..1, west to east, south to
    // north).
    QPoint vectorTilePixel(int level, quint64 x, quint64 y, double u, double v) const
    {
        const double n = std::ldexp(1.0, level);
        const QPointF world((double(x) + (u + 1.0) / 2.0) / n, (double(y) + (v + 1.0) / 2.0) / n);
        return viewer->mapCamera().worldToScreen(world);
    }
};

// One set-view command is enough for the raster layer to reach the level the view wants, tile after tile; the
// tile under the view centre then carries its orientation mark in its northern corner (low X, high Y of its
// quarter square), not in the corners a mirrored or turned image would put it in.
TEST_F(MapPicture, RasterReachesTheWantedLevelWithItsMarkInTheNorthernCorner)
{
    command(layers(kOnlyRaster) + setView(kMoscowLat, kMoscowLon, 5.0f));
    const double lat = kMoscowLat * kPi / 180.0;
    const int wanted =
        viewer->mapCamera().roundedZoomLevel() + int(std::floor(std::log2(1.0 / std::cos(lat)) + 0.5)) - 1;
    ASSERT_GT(wanted, 8);

    // The quarter square point under the view centre (quarter 2 spans longitudes 0 to 90 east).
    const double d = kMoscowLat / 90.0;
    const double x = (kMoscowLon / 90.0) * (1.0 - d), y = x + d;
    const int quarter = 2;
    const QRgb background = shownRaster(rasterBackground(quarter, wanted));

    // Nothing moves the camera after the command: every finer level has to come by itself.
    QImage image;
    const bool reached = QTest::qWaitFor(
        [&] {
            image = frameImage();
            int hits = 0;
            for (int py = 0; py < image.height(); py += 8)
                for (int px = 0; px < image.width(); px += 8)
                    hits += near(image.pixel(px, py), background, 6) ? 1 : 0;
            return hits > (image.width() / 8) * (image.height() / 8) / 4;
        },
        15000);
    ASSERT_TRUE(reached) << "level " << wanted << " never shown";

    // Inside each corner of a tile, 6% of the diagonal towards the tile's centre, for the tiles around the
    // centre's: the mark is where the northern corner is, and in no other corner.
    const double n = std::ldexp(1.0, wanted);
    const auto inside = [&](double x0, double y0, double cx, double cy) {
        const double mx = x0 + 0.5 / n, my = y0 + 0.5 / n;
        return squarePixel(quarter, cx + 0.06 * (mx - cx), cy + 0.06 * (my - cy));
    };
    int marks = 0, others = 0;
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            const double x0 = (std::floor(x * n) + dx) / n, y0 = (std::floor(y * n) + dy) / n, s = 1.0 / n;
            const QPoint north = inside(x0, y0, x0, y0 + s);
            const QPoint west = inside(x0, y0, x0, y0), east = inside(x0, y0, x0 + s, y0 + s),
                         south = inside(x0, y0, x0 + s, y0);
            EXPECT_LT(north.y(), std::min({west.y(), east.y(), south.y()})); // the northern corner is the highest
            if (image.rect().contains(north)) {
                EXPECT_TRUE(reddish(image.pixel(north))) << north.x() << "," << north.y();
                ++marks;
            }
            for (const QPoint& p : {west, east, south}) {
                if (image.rect().contains(p)) {
                    EXPECT_FALSE(reddish(image.pixel(p))) << p.x() << "," << p.y();
                    ++others;
                }
            }
        }
    }
    EXPECT_GT(marks, 0);
    EXPECT_GT(others, 0);
}

// The demo's vector tiles look like a map: the lake and the wood are filled where they lie in the tile, the road
// is one straight band across the view, and the tile's name stands at its centre.
TEST_F(MapPicture, VectorTilesShowLakeWoodStraightRoadAndTileName)
{
    command(layers(kOnlyVector) + setView(kMoscowLat, kMoscowLon, 8.0f));
    const int level = std::clamp(viewer->mapCamera().roundedZoomLevel(), 0, 25);
    const QPointF centre = viewer->projection().forward(QPointF(kMoscowLat * kPi / 180.0, kMoscowLon * kPi / 180.0));
    const double n = std::ldexp(1.0, level);
    const quint64 tx = quint64(centre.x() * n), ty = quint64(centre.y() * n);

    const QRgb lake = qRgb(0xa8, 0xcc, 0xf0), wood = qRgb(0xb8, 0xdc, 0xa8), road = qRgb(0xf7, 0xd2, 0x6a);
    const QPoint lakePoint = vectorTilePixel(level, tx, ty, -0.5, 0.26);
    const QPoint woodPoint = vectorTilePixel(level, tx, ty, 0.6, 0.25);
    QImage image;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            image = frameImage();
            return image.rect().contains(lakePoint) && near(image.pixel(lakePoint), lake, 12)
                   && image.rect().contains(woodPoint) && near(image.pixel(woodPoint), wood, 12);
        },
        15000))
        << "lake " << std::hex << image.pixel(lakePoint) << " wood " << image.pixel(woodPoint)
        << (image.save(QDir::temp().filePath("map-picture-vector.png")) ? "" : "");

    // Outside the lake and the wood: the white background.
    const QPoint open = vectorTilePixel(level, tx, ty, -0.5, -0.2);
    ASSERT_TRUE(image.rect().contains(open));
    EXPECT_TRUE(near(image.pixel(open), qRgb(255, 255, 255), 12)) << std::hex << image.pixel(open);

    // The road: one screen row (its centre line) in road colour across the whole view, and nothing of it a few
    // pixels off the line.
    const int row = vectorTilePixel(level, tx, ty, 0.0, -0.55).y();
    ASSERT_GT(row, 4);
    ASSERT_LT(row, image.height() - 5);
    int onRoad = 0;
    for (int px = 0; px < image.width(); ++px)
        onRoad += near(image.pixel(px, row), road, 24) ? 1 : 0;
    EXPECT_GT(onRoad, image.width() * 8 / 10) << "row " << row;
    for (int offset : {-8, 8}) {
        int off = 0;
        for (int px = 0; px < image.width(); ++px)
            off += near(image.pixel(px, row + offset), road, 24) ? 1 : 0;
        EXPECT_LT(off, image.width() / 20) << "offset " << offset;
    }

    // The tile's name ("L.. X.. Y..", dark text on a light halo) at the tile's centre.
    const QPoint name = vectorTilePixel(level, tx, ty, 0.0, -0.1);
    int dark = 0;
    for (int py = name.y() - 16; py <= name.y(); ++py)
        for (int px = name.x() - 30; px <= name.x() + 30; ++px)
            if (image.rect().contains(px, py) && qGray(image.pixel(px, py)) < 100)
                ++dark;
    EXPECT_GT(dark, 20);
}

// The sequence of a new user (far out, then closer twice) leaves no solid black area: no magnified piece of a
// coarse tile stays drawn once the finer tiles have come.
TEST_F(MapPicture, ZoomingInLeavesNoBlackArea)
{
    for (float halfKm : {2500.0f, 250.0f}) {
        command(setView(kMoscowLat, kMoscowLon, halfKm));
        QTest::qWait(3000);
    }
    command(setView(kMoscowLat, kMoscowLon, 25.0f));
    // A 16 x 16 block of near-black pixels: the simulator's dark captions and borders are thinner than that at
    // the level the view wants.
    const auto blackBlocks = [](const QImage& image) {
        int blocks = 0;
        for (int by = 0; by + 16 <= image.height(); by += 8)
            for (int bx = 0; bx + 16 <= image.width(); bx += 8) {
                bool black = true;
                for (int py = by; py < by + 16 && black; py += 2)
                    for (int px = bx; px < bx + 16 && black; px += 2)
                        black = qGray(image.pixel(px, py)) < 40;
                blocks += black ? 1 : 0;
            }
        return blocks;
    };
    QImage image;
    const bool clean = QTest::qWaitFor([&] { return blackBlocks(image = frameImage()) == 0; }, 10000);
    EXPECT_TRUE(clean) << blackBlocks(image) << " black blocks";
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
