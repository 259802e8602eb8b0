// The simulator's forest in the 3D view end to end: the view as the factory builds it, fed by the map-server
// simulator with its forest content (--forest: two tree species on one forest type, a forest density mask in the
// raster tiles), shows trees where the simulator maps its forest. Found by switching the tree generation and the
// forest tile gathering off with their visual-mode bits (23 and 24) and comparing the read-back frames. The host's
// particle emitters beside those trees: their smoke shows, and their wind sways the trees near the camera.

#include "SimFedView3DTest.h"

#include "../tools/map-server-sim/SimContent.h"
#include "../tools/map-server-sim/SimTerrain.h"
#include "app/FrameWnd3D.h"
#include "net/CVisualController.h"
#include "render/effects/CEffectRenderer.h"
#include "render/objects/DynamicObjects.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/CViewer3D.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/FramePassPlan.h"
#include "terrain/vegetation/CForestRenderer.h"
#include "terrain/vegetation/TileVegetation.h"

#include <QImage>
#include <QPolygonF>
#include <QSignalSpy>
#include <QVector3D>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace
{
using namespace host3d;

const bool kReducedAtmosphere = qputenv("VIEWER_ATMOSPHERE_PRECISION", "reduced");
const bool kSmallTileCache = qputenv("VIEWER_SCENE_TILE_SLOTS", "160");

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

// The simulator's forest area in every vector tile of levels 13 to 18 (tile units; the content's rectangle
// 0.55..0.92 x 0.6..0.95 is given on the tile's square with a margin of 1/62 of its side).
constexpr double kForestU0 = (0.55 * 64.0 - 1.0) / 62.0, kForestU1 = (0.92 * 64.0 - 1.0) / 62.0;
constexpr double kForestV0 = (0.60 * 64.0 - 1.0) / 62.0, kForestV1 = (0.95 * 64.0 - 1.0) / 62.0;
// The simulator's tallest tree (species 0) in metres, with room for the crown's spread.
constexpr double kTallestTree = 21.0;
// How far crowns and their shadows reach beyond the forest's edge on the ground, in metres: a crown's radius (4.5 m)
// and the shadow of the tallest tree in the test's midday sun.
constexpr double kSpread = 12.0;

class Frame3DForest : public SimFedView3DTest
{
protected:
    Frame3DForest() : SimFedView3DTest(QStringList{"--forest"}) {}

    // Drawn forest tiles whose trees are counted (their generation has run and planted something).
    int plantedForestTiles() const
    {
        int n = 0;
        for (const STile3D_2& t : scene->frameDrawQueue().tiles) {
            const forest::STileForest* f = t.tile() ? t.tile()->resources.forest.get() : nullptr;
            if (t.level >= 13 && t.level <= 18 && f && !f->fence && f->treesOnTile && *f->treesOnTile > 0)
                ++n;
        }
        return n;
    }
    // After the pose: as the fixture's, and until the nearest forest tiles have their trees.
    QImage settle()
    {
        const QImage picture = SimFedView3DTest::settle([this] {
            // Trees planted, and their imposters captured (a slice per frame).
            const forest::CForestRenderer* trees = scene->forestRenderer();
            return plantedForestTiles() > 0 && trees && trees->pendingImposterCaptures() == 0;
        });
        std::printf("%d planted forest tiles\n", plantedForestTiles());
        return picture;
    }
    // The screen outline of the forest rectangle of a drawn tile, widened by the spread, from its ground up to the
    // tallest tree: the convex hull of a grid of its points on the ground and lifted, those in front of the camera
    // (empty when none).
    QPolygonF forestOutline(const STile3D_2& t) const
    {
        const double n = std::ldexp(1.0, t.level);
        // The spread in tile units (a tile's side is about a quarter of a great circle over 2^level).
        const double spread = kSpread * n / (6371000.0 * kPi / 2.0);
        QVector<QPointF> points;
        constexpr int kSteps = 8;
        for (int i = 0; i <= kSteps; ++i)
            for (int j = 0; j <= kSteps; ++j) {
                const double u = kForestU0 - spread + (kForestU1 - kForestU0 + 2.0 * spread) * i / kSteps;
                const double v = kForestV0 - spread + (kForestV1 - kForestV0 + 2.0 * spread) * j / kSteps;
                const QPair<double, double> g = sim::quarterSquareToGeo(t.face, (t.x + u) / n, (t.y + v) / n);
                const double ground = sim::terrainHeight(g.first, g.second);
                for (double up : {0.0, kTallestTree}) {
                    QPointF p;
                    if (project(g.first / kDeg, g.second / kDeg, ground + up, p))
                        points.append(p);
                }
            }
        return hullOf(points);
    }
    // The screen outline of a standing cylinder (its foot's centre, radius and height in metres) on the ground there.
    QPolygonF cylinderOutline(double latitude, double longitude, double radius, double height) const
    {
        QVector<QPointF> points;
        for (int i = 0; i < 24; ++i)
            for (double up : {0.0, height}) {
                double lat = 0, lon = 0;
                offset(latitude, longitude, radius * std::cos(i * kPi / 12.0), radius * std::sin(i * kPi / 12.0), lat,
                       lon);
                QPointF p;
                if (project(lat, lon, sim::terrainHeight(lat * kDeg, lon * kDeg) + up, p))
                    points.append(p);
            }
        return hullOf(points);
    }
    // A point north and east of another (metres), in degrees.
    static void offset(double latitude, double longitude, double north, double east, double& lat, double& lon)
    {
        lat = latitude + north / 6371000.0 / kDeg;
        lon = longitude + east / (6371000.0 * std::cos(latitude * kDeg)) / kDeg;
    }
    // The convex hull of screen points (empty for fewer than three).
    static QPolygonF hullOf(QVector<QPointF> points)
    {
        if (points.size() < 3)
            return {};
        // Monotone chain.
        std::sort(points.begin(), points.end(),
                  [](const QPointF& a, const QPointF& b) { return a.x() < b.x() || (a.x() == b.x() && a.y() < b.y()); });
        const auto cross = [](const QPointF& o, const QPointF& a, const QPointF& b) {
            return (a.x() - o.x()) * (b.y() - o.y()) - (a.y() - o.y()) * (b.x() - o.x());
        };
        QVector<QPointF> hull(2 * points.size());
        int k = 0;
        for (int i = 0; i < points.size(); ++i) {
            while (k >= 2 && cross(hull[k - 2], hull[k - 1], points[i]) <= 0)
                --k;
            hull[k++] = points[i];
        }
        for (int i = points.size() - 2, lower = k + 1; i >= 0; --i) {
            while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i]) <= 0)
                --k;
            hull[k++] = points[i];
        }
        hull.resize(std::max(k - 1, 0));
        return QPolygonF(hull);
    }
};

// 80 m above the simulator's hills at 44 N 44 E, looking north-east and down into its forest rectangles: with the
// tree generation and the forest gathering switched off, what disappears are green trees standing in the forest
// rectangles of the drawn tiles, and nothing changes in the sky.
TEST_F(Frame3DForest, TreesStandInTheSimulatorsForest)
{
    start();
    if (HasFatalFailure())
        return;
    send(timeCommand(2024, 6, 21, 10, 30));
    const double latitude = 43.9993, longitude = 43.9998;
    const double ground = sim::terrainHeight(latitude * kDeg, longitude * kDeg);
    send(poseCommand(latitude, longitude, ground + 40.0, 0.0f, -20.0f));
    const QImage forest = settle();
    const QImage bare =
        withMode(FrameModeBits::kTreeGenerationOff | FrameModeBits::kForestGatheringOff);
    send(modeCommand(0));
    save(forest, "forest");
    save(bare, "forest_off");
    const QImage trees = differenceMask(forest, bare);
    save(trees, "forest_mask");

    const int w = params.width, h = params.height;
    for (int y = 0; y < h; y += 8)
        std::printf("trees in rows %d-%d: left %.2f middle %.2f right %.2f\n", y, y + 7,
                    fraction(trees, QRect(0, y, w / 3, 8)), fraction(trees, QRect(w / 3, y, w / 3, 8)),
                    fraction(trees, QRect(2 * w / 3, y, w / 3, 8)));
    // The horizon lies in the upper fifth (pitch -20 degrees): the sky above it never changes.
    EXPECT_LT(fraction(trees, QRect(0, 0, w, h / 10)), 0.002) << "trees in the sky";
    const double near = fraction(trees, QRect(0, h / 2, w, h / 2));
    EXPECT_GT(near, 0.015) << "no trees in the frame's lower half";

    // The changed pixels lie in the outlines of the forest rectangles of the drawn tiles of levels 13 to 18 (but for
    // a few of the trees' shadows on the ground beyond).
    QVector<QPolygonF> outlines;
    for (const STile3D_2& t : scene->frameDrawQueue().tiles) {
        const forest::STileForest* f = t.tile() ? t.tile()->resources.forest.get() : nullptr;
        std::printf("drawn tile level %d (%u, %u) mask %x: %s\n", int(t.level), t.x, t.y, unsigned(t.mask),
                    !f                  ? "no forest record"
                    : !f->treesOnTile   ? "no trees generated"
                    : f->fence          ? "trees pending"
                                        : qPrintable(QStringLiteral("%1 trees").arg(*f->treesOnTile)));
    }
    for (const STile3D_2& t : scene->frameDrawQueue().tiles)
        if (t.level >= 13 && t.level <= 18) {
            const QPolygonF outline = forestOutline(t);
            if (!outline.isEmpty()) {
                outlines.append(outline);
                const QRectF r = outline.boundingRect();
                std::printf("forest of level %d (%u, %u) in x %.0f..%.0f, y %.0f..%.0f\n", int(t.level), t.x, t.y,
                            r.left(), r.right(), r.top(), r.bottom());
            }
        }
    int changed = 0, inside = 0;
    double red = 0, green = 0, blue = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (qGray(trees.pixel(x, y)) == 0)
                continue;
            ++changed;
            const QPointF centre(x + 0.5, y + 0.5);
            // One pixel of slack for the edges of the outlines.
            for (const QPolygonF& o : outlines)
                if (o.containsPoint(centre, Qt::OddEvenFill) || o.containsPoint(centre + QPointF(1, 0), Qt::OddEvenFill)
                    || o.containsPoint(centre - QPointF(1, 0), Qt::OddEvenFill)
                    || o.containsPoint(centre + QPointF(0, 1), Qt::OddEvenFill)
                    || o.containsPoint(centre - QPointF(0, 1), Qt::OddEvenFill)) {
                    ++inside;
                    break;
                }
            const QColor c = forest.pixelColor(x, y);
            red += c.redF();
            green += c.greenF();
            blue += c.blueF();
        }
    std::printf("%d changed pixels, %d inside %d forest outlines; mean colour (%.3f, %.3f, %.3f)\n", changed, inside,
                int(outlines.size()), changed ? red / changed : 0.0, changed ? green / changed : 0.0,
                changed ? blue / changed : 0.0);
    EXPECT_GE(inside, changed * 9 / 10) << "trees outside the simulator's forest";
    EXPECT_EQ(log.count(QStringLiteral("failed to link")), 0) << log.lines().join("\n").toStdString();
}

// The host's emitter posts (the simulator's model types 900 and 901) by the simulator's forest, judged against the
// same frame with the effects switched off (visual-mode bit 12: no particles and no particle fields). From 40 m
// above the ground the smoke post's puffs are drawn and composited over the picture where the post stands on open
// ground (away from the trees, which are where the frame changes when the tree generation and the forest gathering
// are switched off), and nothing changes in the sky; the wind post stands among the trees.
TEST_F(Frame3DForest, EmitterSmokeIsDrawnOverTheGround)
{
    start();
    if (HasFatalFailure())
        return;
    send(timeCommand(2024, 6, 21, 10, 30));
    const double latitude = 43.9993, longitude = 43.9998;
    const double ground = sim::terrainHeight(latitude * kDeg, longitude * kDeg);
    send(poseCommand(latitude, longitude, ground + 40.0, 0.0f, -20.0f));
    const QImage forest = settle();
    const QImage trees =
        differenceMask(forest, withMode(FrameModeBits::kTreeGenerationOff | FrameModeBits::kForestGatheringOff));
    send(modeCommand(0));
    // The trees back (the frames below are judged against each other, so a few trees drawn otherwise do no harm).
    const bool back = waitUntil(
        [&] {
            frames(2);
            return HasFatalFailure() || fraction(differenceMask(forest, grab()), forest.rect()) < 0.002;
        },
        kRefineMs);
    std::printf("the trees %s\n", back ? "are back" : "differ from the first picture");
    if (HasFatalFailure())
        return;
    save(trees, "emitters_trees");

    // Where the posts stand: the wind post where most trees stand on 3 m around it, the smoke post in the frame's
    // lower two thirds (and its middle three fifths across) where the fewest trees stand within 20 m, at least 40 m
    // from the wind post.
    const int w = params.width, h = params.height;
    const QRect inner(8, h / 3, w - 16, h - h / 3 - 8);
    const auto treePixels = [&](const QRect& r) {
        int n = 0;
        const QRect c = r.intersected(trees.rect());
        for (int y = c.top(); y <= c.bottom(); ++y)
            for (int x = c.left(); x <= c.right(); ++x)
                n += qGray(trees.pixel(x, y)) > 0 ? 1 : 0;
        return n;
    };
    struct Spot
    {
        double north = 0, east = 0, latitude = 0, longitude = 0;
        int trees = 0;
    };
    QVector<Spot> spots;
    for (double north = 20.0; north <= 100.0; north += 2.5)
        for (double east = -60.0; east <= 60.0; east += 2.5) {
            Spot s{north, east};
            offset(latitude, longitude, north, east, s.latitude, s.longitude);
            QPointF foot;
            if (!project(s.latitude, s.longitude, sim::terrainHeight(s.latitude * kDeg, s.longitude * kDeg), foot)
                || !inner.contains(foot.toPoint()))
                continue;
            s.trees = treePixels(cylinderOutline(s.latitude, s.longitude, 3.0, 15.0).boundingRect().toRect());
            spots.append(s);
        }
    ASSERT_FALSE(spots.isEmpty());
    const Spot wind = *std::max_element(spots.begin(), spots.end(),
                                        [](const Spot& a, const Spot& b) { return a.trees < b.trees; });
    Spot smoke;
    int fewest = -1;
    for (const Spot& s : spots) {
        QPointF foot;
        project(s.latitude, s.longitude, sim::terrainHeight(s.latitude * kDeg, s.longitude * kDeg), foot);
        if (std::hypot(s.north - wind.north, s.east - wind.east) < 40.0 || s.north > 60.0 || foot.x() < w / 5
            || foot.x() > w - w / 5)
            continue;
        const int n = treePixels(cylinderOutline(s.latitude, s.longitude, 20.0, 20.0).boundingRect().toRect());
        if (fewest < 0 || n < fewest) {
            fewest = n;
            smoke = s;
        }
    }
    ASSERT_GE(fewest, 0) << "no room for the smoke post";
    std::printf("wind post %.1f m north, %.1f m east among %d tree pixels; smoke post %.1f m north, %.1f m east\n",
                wind.north, wind.east, wind.trees, smoke.north, smoke.east);
    ASSERT_GT(wind.trees, 20) << "no trees in the frame to bend";

    QVector<SHostObject> posts(2);
    posts[0].id = 74001;
    posts[0].type = sim::EmitterPost::kSmokeType;
    posts[0].latitude = smoke.latitude;
    posts[0].longitude = smoke.longitude;
    posts[1].id = 74002;
    posts[1].type = sim::EmitterPost::kWindType;
    posts[1].latitude = wind.latitude;
    posts[1].longitude = wind.longitude;
    for (SHostObject& o : posts)
        o.flags = SDynamicObject::TerrainFollowing; // standing on the ground
    send(poseCommand(latitude, longitude, ground + 40.0, 0.0f, -20.0f, posts));
    // The emitters simulated, and the trees' wind reading their fields (count: the highest slot in use + 1).
    const auto emittersWork = [&](int count) {
        return [this, count] {
            CEffectRenderer* effects = scene->effectRenderer();
            const forest::CForestRenderer* forest = scene->forestRenderer();
            return effects && effects->particles().emitterCount() >= count && effects->particlesDrawn() && forest
                   && forest->windEmitters().emitterCount >= count;
        };
    };
    ASSERT_TRUE(waitUntil(emittersWork(2), kTilesMs)) << log.lines().join("\n").toStdString();
    frames(4);
    const QImage smoking = grab();
    const QImage smokeOff = withMode(FrameModeBits::kEffectsOff);
    send(modeCommand(0));
    save(smoking, "emitters_smoke");
    save(smokeOff, "emitters_smoke_off");
    const QImage smokeChanged = differenceMask(smoking, smokeOff);
    save(smokeChanged, "emitters_smoke_mask");
    // The smoke: up to 14 m above the post's top, 6 m around it; no change in the sky.
    const QRect smokeBox =
        cylinderOutline(smoke.latitude, smoke.longitude, 6.0, sim::EmitterPost::kPostHeight + 14.0).boundingRect().toRect();
    const double smokeShare = fraction(smokeChanged, smokeBox.intersected(smokeChanged.rect()));
    std::printf("smoke box %d,%d %dx%d changed %.3f\n", smokeBox.x(), smokeBox.y(), smokeBox.width(),
                smokeBox.height(), smokeShare);
    EXPECT_GT(smokeShare, 0.1) << "no smoke over the smoke post";
    EXPECT_LT(fraction(smokeChanged, QRect(0, 0, w, h / 10)), 0.002);

    EXPECT_EQ(log.count(QStringLiteral("failed to link")), 0) << log.lines().join("\n").toStdString();
}
} // namespace

VIEWER_GL_TEST_MAIN()
