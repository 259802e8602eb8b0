// The simulator's vector content in the 3D view end to end: the view as the factory builds it, fed by the
// map-server simulator over loopback, shows the sea where the simulator's terrain dips below sea level and the
// simulator's buildings where they stand. Each is found by switching it off with its visual-mode bit (water 20,
// buildings 21) and comparing the read-back frames.

#include "SimFedView3DTest.h"

#include "../tools/map-server-sim/SimTerrain.h"
#include "app/FrameWnd3D.h"
#include "net/CVisualController.h"
#include "render/objects/DynamicObjects.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/CViewer3D.h"
#include "scene3d/core/STileExchange.h"
#include "scene3d/core/FramePassPlan.h"

#include <QImage>
#include <QSignalSpy>
#include <QVector3D>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

namespace
{
using namespace host3d;

const bool kReducedAtmosphere = qputenv("VIEWER_ATMOSPHERE_PRECISION", "reduced");
// Small, but enough for the tiles a camera a few metres above the ground wants (with fewer the cache would drop
// tiles before they are processed and the view would stay coarse).
const bool kSmallTileCache = qputenv("VIEWER_SCENE_TILE_SLOTS", "256");

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

QVector3D meanColour(const QImage& image, const QImage& mask, bool inside)
{
    QVector3D sum;
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((qGray(mask.pixel(x, y)) > 0) == inside) {
                const QColor c = image.pixelColor(x, y);
                sum += QVector3D(float(c.redF()), float(c.greenF()), float(c.blueF()));
                ++n;
            }
    return n ? sum / float(n) : QVector3D();
}

std::string text(const QVector3D& c)
{
    return QStringLiteral("(%1, %2, %3)").arg(c.x()).arg(c.y()).arg(c.z()).toStdString();
}

// The connected groups of set pixels of a mask (4-neighbours): their pixel counts and centres.
struct Blob
{
    int pixels = 0;
    QPointF centre;
    bool atEdge = false;
};
QVector<Blob> blobs(const QImage& mask)
{
    QVector<Blob> out;
    QImage seen(mask.size(), QImage::Format_Grayscale8);
    seen.fill(0);
    for (int y0 = 0; y0 < mask.height(); ++y0)
        for (int x0 = 0; x0 < mask.width(); ++x0) {
            if (qGray(mask.pixel(x0, y0)) == 0 || qGray(seen.pixel(x0, y0)) != 0)
                continue;
            Blob b;
            QVector<QPoint> stack{{x0, y0}};
            seen.setPixel(x0, y0, 255);
            double sx = 0, sy = 0;
            while (!stack.isEmpty()) {
                const QPoint p = stack.takeLast();
                ++b.pixels;
                b.atEdge = b.atEdge || p.x() == 0 || p.y() == 0 || p.x() == mask.width() - 1
                           || p.y() == mask.height() - 1;
                sx += p.x();
                sy += p.y();
                for (const QPoint& n : {p + QPoint(1, 0), p - QPoint(1, 0), p + QPoint(0, 1), p - QPoint(0, 1)})
                    if (mask.rect().contains(n) && qGray(mask.pixel(n)) != 0 && qGray(seen.pixel(n)) == 0) {
                        seen.setPixel(n, 255);
                        stack.append(n);
                    }
            }
            b.centre = QPointF(sx / b.pixels, sy / b.pixels);
            out.append(b);
        }
    return out;
}

// The simulator's buildings: in every vector tile of levels 12 to 18, four of them at these places of the tile
// (tile units) with these heights to the roof's top (metres).
struct SimBuilding
{
    double u, v, height;
};
constexpr SimBuilding kSimBuildings[] = {{0.40, 0.63, 9.0}, {0.40, 0.85, 9.5}, {0.12, 0.63, 16.0}, {0.12, 0.85, 15.0}};

class Frame3DContent : public SimFedView3DTest
{
};

// South-west of the demo's foothills the simulator's hills dip below sea level along a coast that runs from
// north-west to south-east: switched off, the water leaves the sea's ground bare where the terrain lies below sea
// level and nothing changes over the land or in the sky. The simulator's buildings stand in every tile of its vector
// content: switched off, what disappears are small blobs where the simulator's footprints project, and close to
// the ground the houses of the street around the camera.
TEST_F(Frame3DContent, TheSeaAndTheBuildingsWhereTheSimulatorPutsThem)
{
    start();
    if (HasFatalFailure())
        return;
    send(timeCommand(2024, 6, 21, 9, 0));

    // 4 km off the coast over the sea (about 35 m deep here), 500 m up, looking north-east towards the land: the
    // sea fills the frame's lower part up to the coast, 4.3 to 5.2 km away across the frame.
    const double seaLatitude = 43.493, seaLongitude = 43.747;
    send(poseCommand(seaLatitude, seaLongitude, 500.0, 27.0f, -15.0f));
    const QImage sea = settle();
    const QImage dry = withMode(FrameModeBits::kWaterOff);
    send(modeCommand(0));
    save(sea, "sea");
    save(dry, "sea_water_off");
    const QImage water = differenceMask(sea, dry);
    save(water, "sea_mask");
    const int w = params.width, h = params.height;
    for (int y = 0; y < h; y += 8)
        std::printf("water in rows %d-%d: left %.2f middle %.2f right %.2f\n", y, y + 7,
                    fraction(water, QRect(0, y, w / 3, 8)), fraction(water, QRect(w / 3, y, w / 3, 8)),
                    fraction(water, QRect(2 * w / 3, y, w / 3, 8)));
    EXPECT_GT(fraction(water, QRect(0, h * 5 / 8, w, h * 3 / 8)), 0.95) << "the sea under the camera";
    EXPECT_LT(fraction(water, QRect(0, 0, w, h / 4)), 0.01) << "water in the sky";
    // The coast: along azimuths across the frame, the water ends where the simulator's terrain rises through sea
    // level (marched every 25 m): never over the land, at most the few pixels that a kilometre spans at that
    // distance short of it (the last shallow water shows its bed), and along the coast's own line across the frame.
    int coastColumns = 0;
    double nearest = 1e9, farthest = -1e9;
    for (double azimuth = 2.0; azimuth <= 52.0; azimuth += 5.0) {
        double latitude = seaLatitude, longitude = seaLongitude;
        for (double d = 0.0; d < 20000.0; d += 25.0) {
            latitude = seaLatitude + d * std::cos(azimuth * kDeg) / 6371000.0 / kDeg;
            longitude = seaLongitude + d * std::sin(azimuth * kDeg) / 6371000.0 / kDeg / std::cos(seaLatitude * kDeg);
            if (sim::terrainHeight(latitude * kDeg, longitude * kDeg) >= 0.0)
                break;
        }
        QPointF at;
        if (!project(latitude, longitude, 0.0, at) || at.x() < 1 || at.x() > w - 2)
            continue;
        // The water's top in that column: going up from the bottom, the first two rows without water.
        const int x = int(at.x());
        int top = h - 1;
        while (top > 1 && (qGray(water.pixel(x, top - 1)) != 0 || qGray(water.pixel(x, top - 2)) != 0))
            --top;
        std::printf("azimuth %.0f: the coast projects to row %.1f, the water ends at row %d\n", azimuth, at.y(), top);
        EXPECT_GE(double(top), at.y() - 1.5) << "azimuth " << azimuth << ": water over the land";
        EXPECT_LE(double(top), at.y() + 5.0) << "azimuth " << azimuth << ": the water ends short of the coast";
        nearest = std::min(nearest, double(top) - at.y());
        farthest = std::max(farthest, double(top) - at.y());
        ++coastColumns;
    }
    EXPECT_GT(coastColumns, 5);
    EXPECT_LE(farthest - nearest, 2.0) << "the water's edge does not follow the coast across the frame";
    const QVector3D waterColour = meanColour(sea, water, true), groundColour = meanColour(dry, water, true);
    EXPECT_GT((waterColour - groundColour).length(), 0.05f)
        << "water " << text(waterColour) << " ground under it " << text(groundColour);

    // Buildings: seen from 300 m above the ground at 44 N 44 E, looking north and down.
    const double ground = sim::terrainHeight(44.0 * kDeg, 44.0 * kDeg);
    send(poseCommand(44.0, 44.0, ground + 300.0, 0.0f, -35.0f));
    settle();
    const QImage town = steady();
    send(modeCommand(FrameModeBits::kBuildingsOff));
    const QImage empty = steady();
    send(modeCommand(0));
    save(town, "buildings");
    save(empty, "buildings_off");
    const QImage built = differenceMask(town, empty);
    save(built, "buildings_mask");
    // Where the simulator's buildings of the drawn tiles of levels 12 to 18 project: four in each tile.
    QVector<QPointF> expected;
    for (const STile3D_2& t : scene->frameDrawQueue().tiles) {
        if (t.level < 12 || t.level > 18)
            continue;
        const double n = std::ldexp(1.0, t.level);
        for (const SimBuilding& b : kSimBuildings) {
            const QPair<double, double> g = sim::quarterSquareToGeo(t.face, (t.x + b.u) / n, (t.y + b.v) / n);
            QPointF p;
            if (project(g.first / kDeg, g.second / kDeg, sim::terrainHeight(g.first, g.second) + b.height / 2, p))
                expected.append(p);
        }
    }
    // Every group of changed pixels inside the frame lies on one of them (groups cut by the frame's edge have their
    // centres shifted and are left out).
    int pixels = 0, placed = 0, judged = 0;
    for (const Blob& b : blobs(built)) {
        pixels += b.pixels;
        if (b.atEdge)
            continue;
        double nearest = 1e9;
        for (const QPointF& p : expected)
            nearest = std::min(nearest, std::hypot(p.x() - b.centre.x(), p.y() - b.centre.y()));
        std::printf("building of %d pixels at (%.1f, %.1f), %.1f pixels from a footprint\n", b.pixels, b.centre.x(),
                    b.centre.y(), nearest);
        judged += b.pixels;
        if (nearest < 2.5)
            placed += b.pixels;
    }
    std::printf("%d footprints of drawn tiles\n", int(expected.size()));
    EXPECT_GT(judged, 10) << "no buildings drawn"; // three houses of 7, 1 and 13 pixels here
    EXPECT_LT(pixels, w * h / 3) << "more than buildings changed";
    EXPECT_GE(placed, judged * 9 / 10) << "buildings away from the simulator's footprints";

    // 3 m above the street between the four houses of a level-18 tile, looking at them: the terrain there comes
    // from tiles finer than level 18, which carry no buildings; the houses come from the level-18 tile, still
    // listed for its vector content although finer tiles cover it.
    STile3D_2 street;
    {
        // A level-18 tile near 44 N 44 E: down from a drawn tile, always into the child nearest to that point.
        const STile3D_2* start = nullptr;
        for (const STile3D_2& t : scene->frameDrawQueue().tiles)
            if (t.level >= 12 && t.level <= 18 && (!start || t.level > start->level))
                start = &t;
        ASSERT_NE(start, nullptr);
        int face = start->face, level = start->level;
        quint32 x = start->x, y = start->y;
        const auto distanceToTarget = [](int f, int l, double u, double v) {
            const double n = std::ldexp(1.0, l);
            const QPair<double, double> g = sim::quarterSquareToGeo(f, u / n, v / n);
            return std::hypot(g.first - 44.0 * kDeg, (g.second - 44.0 * kDeg) * std::cos(44.0 * kDeg));
        };
        for (; level < 18; ++level) {
            quint32 bx = 2 * x, by = 2 * y;
            double best = 1e9;
            for (quint32 i = 0; i < 4; ++i) {
                const double d = distanceToTarget(face, level + 1, 2 * x + (i & 1) + 0.5, 2 * y + (i >> 1) + 0.5);
                if (d < best) {
                    best = d;
                    bx = 2 * x + (i & 1);
                    by = 2 * y + (i >> 1);
                }
            }
            x = bx;
            y = by;
        }
        street.face = quint8(face);
        street.level = 18;
        street.x = x;
        street.y = y;
    }
    const double n18 = std::ldexp(1.0, 18);
    const QPair<double, double> eye = sim::quarterSquareToGeo(street.face, (street.x + 0.26) / n18,
                                                              (street.y + 0.30) / n18);
    const QPair<double, double> houses = sim::quarterSquareToGeo(street.face, (street.x + 0.26) / n18,
                                                                 (street.y + 0.74) / n18);
    const double heading = std::atan2((houses.second - eye.second) * std::cos(eye.first), houses.first - eye.first);
    send(poseCommand(eye.first / kDeg, eye.second / kDeg, sim::terrainHeight(eye.first, eye.second) + 3.0,
                     float(heading / kDeg), 0.0f));
    // The simulator's bridge crosses the tile too: left out of both pictures, so that its piers hide no house. Its
    // river lies on the ground here, and its waves rise above the ground and sink under it, so that the river shows
    // in patches that come and go: the tiles settle with the water off, where a still camera's picture holds still
    // once they have come, and the water is back for the pictures compared.
    send(modeCommand(FrameModeBits::kBridgesOff | FrameModeBits::kWaterOff));
    settle();
    if (settledComplete) { // on a very busy machine the tiles may still be coming at the settle's bound
        EXPECT_TRUE(settledStill) << "the picture of a still camera keeps changing once the tiles have come";
    }
    const QImage close = withMode(FrameModeBits::kBridgesOff);
    const QImage bare = withMode(FrameModeBits::kBuildingsOff | FrameModeBits::kBridgesOff);
    send(modeCommand(0));
    save(close, "street");
    save(bare, "street_off");
    const QImage standing = differenceMask(close, bare);
    save(standing, "street_mask");
    int finest = 0, streetMask = -1, children = 0;
    for (const STile3D_2& t : scene->frameDrawQueue().tiles) {
        finest = std::max(finest, int(t.level));
        if (t.face == street.face && t.level == 18 && t.x == street.x && t.y == street.y)
            streetMask = t.mask;
        if (t.face == street.face && t.level == 19 && t.x / 2 == street.x && t.y / 2 == street.y)
            ++children;
    }
    std::printf("street tile mask %d, %d children listed, finest level %d\n", streetMask, children, finest);
    EXPECT_GT(finest, 18) << "no terrain finer than level 18 under a camera 3 m above the ground";
    EXPECT_GE(streetMask, 0) << "the level-18 tile under the camera is not listed";
    EXPECT_GT(children, 0) << "no finer tile covers the level-18 tile under the camera";
    EXPECT_LT(streetMask, 15) << "the level-18 tile under the camera is not covered by finer tiles";
    // Each of the tile's houses is drawn where its middle projects (by itself or by a house in front of it).
    int inFrame = 0, drawn = 0;
    for (const SimBuilding& b : kSimBuildings) {
        const QPair<double, double> g =
            sim::quarterSquareToGeo(street.face, (street.x + b.u) / n18, (street.y + b.v) / n18);
        QPointF p;
        if (!project(g.first / kDeg, g.second / kDeg, sim::terrainHeight(g.first, g.second) + b.height / 2, p) ||
            !QRectF(2, 2, w - 4, h - 4).contains(p))
            continue;
        ++inFrame;
        const double changed = fraction(standing, QRect(int(p.x()) - 2, int(p.y()) - 2, 5, 5));
        std::printf("house at (%.1f, %.1f): %.2f of the pixels around it changed\n", p.x(), p.y(), changed);
        if (changed > 0.5)
            ++drawn;
    }
    EXPECT_GE(inFrame, 2) << "the camera does not look at the street's houses";
    EXPECT_EQ(drawn, inFrame) << "houses of the covered level-18 tile missing close to the ground";
    EXPECT_EQ(log.count(QStringLiteral("failed to link")), 0) << log.lines().join("\n").toStdString();
}
} // namespace

VIEWER_GL_TEST_MAIN()
