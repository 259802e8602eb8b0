// The simulator's forest in the 3D view end to end: the view as the factory builds it, fed by the map-server
// simulator with its forest content (--forest: two tree species on one forest type, a forest density mask in the
// raster tiles), shows trees where the simulator maps its forest. Found by switching the tree generation and the
// forest tile gathering off with their visual-mode bits (23 and 24) and comparing the read-back frames.

#include "SimFedView3DTest.h"

#include "../tools/map-server-sim/SimTerrain.h"
#include "app/FrameWnd3D.h"
#include "net/CVisualController.h"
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
} // namespace

VIEWER_GL_TEST_MAIN()
