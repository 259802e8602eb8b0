// The simulator's forest in the 3D view end to end: the view as the factory builds it, fed by the map-server
// simulator with its forest content (--forest: two tree species on one forest type, a forest density mask in the
// raster tiles), shows trees where the simulator maps its forest. Found by switching the tree generation and the
// forest tile gathering off with their visual-mode bits (23 and 24) and comparing the read-back frames.

#include "FactoryView3DTest.h"
#include "GLTestFixture.h"
#include "WaitUntil.h"
#include "net/MapServerSimProcess.h"

#include "../tools/map-server-sim/SimTerrain.h"
#include "app/FrameWnd3D.h"
#include "net/CVisualController.h"
#include "render/objects/DynamicObjects.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/CViewer3D.h"
#include "scene3d/CachedTile_2.h"
#include "scene3d/FramePassPlan.h"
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
const bool kReducedAtmosphere = qputenv("VIEWER_ATMOSPHERE_PRECISION", "reduced");
const bool kSmallTileCache = qputenv("VIEWER_SCENE_TILE_SLOTS", "160");

// Bounds for hangs on a loaded machine, not speed goals.
constexpr int kStartMs = 90000;
constexpr int kTilesMs = 180000;
constexpr int kRefineMs = 150000;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

template <typename T>
void putLE(QByteArray& out, T value)
{
    const T le = qToLittleEndian(value);
    out.append(reinterpret_cast<const char*>(&le), int(sizeof(T)));
}
void putFloat(QByteArray& out, float v)
{
    quint32 bits = 0;
    std::memcpy(&bits, &v, 4);
    putLE(out, bits);
}
void putDouble(QByteArray& out, double v)
{
    quint64 bits = 0;
    std::memcpy(&bits, &v, 8);
    putLE(out, bits);
}
void putCode(QByteArray& out, qint32 code)
{
    char b[4];
    qToBigEndian(code, b);
    out.append(b, 4);
}

// Command 1002: the scene's date and time (year, month, day, hour, minute, float seconds).
QByteArray timeCommand(quint16 year, quint8 month, quint8 day, quint8 hour, quint8 minute)
{
    QByteArray block;
    putCode(block, 1002);
    putLE(block, year);
    block.append(char(month)).append(char(day)).append(char(hour)).append(char(minute));
    putFloat(block, 0.0f);
    return block;
}

// Command 1000: the camera pose (degrees, metres above sea level) and no object updates.
QByteArray poseCommand(double latitude, double longitude, double altitude, float heading, float pitch)
{
    QByteArray block;
    putCode(block, 1000);
    putDouble(block, latitude);
    putDouble(block, longitude);
    putFloat(block, float(altitude));
    putFloat(block, heading);
    putFloat(block, pitch);
    for (int i = 0; i < 4; ++i)
        putFloat(block, 0.0f); // roll and the three motion words
    putCode(block, 0);
    return block;
}

// Command 1021: the visual-mode flag word (host-driven camera) and no object.
QByteArray modeCommand(quint32 flags)
{
    QByteArray block;
    putCode(block, 1021);
    putLE(block, flags);
    putLE(block, quint64(0));
    return block;
}

// Pixels whose colours differ by more than a few levels in some channel.
QImage differenceMask(const QImage& a, const QImage& b, int threshold = 12)
{
    QImage mask(a.size(), QImage::Format_Grayscale8);
    mask.fill(0);
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const int d = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                    std::abs(qBlue(p) - qBlue(q))});
            if (d > threshold)
                mask.setPixel(x, y, 255);
        }
    return mask;
}

double fraction(const QImage& mask, const QRect& r)
{
    int n = 0, all = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            n += qGray(mask.pixel(x, y)) > 0 ? 1 : 0;
            ++all;
        }
    return all ? double(n) / all : 0.0;
}

// The simulator's forest area in every vector tile of levels 13 to 18 (tile units; the content's rectangle
// 0.55..0.92 x 0.6..0.95 is given on the tile's square with a margin of 1/62 of its side).
constexpr double kForestU0 = (0.55 * 64.0 - 1.0) / 62.0, kForestU1 = (0.92 * 64.0 - 1.0) / 62.0;
constexpr double kForestV0 = (0.60 * 64.0 - 1.0) / 62.0, kForestV1 = (0.95 * 64.0 - 1.0) / 62.0;
// The simulator's tallest tree (species 0) in metres, with room for the crown's spread.
constexpr double kTallestTree = 10.0;

class Frame3DForest : public FactoryView3DTest
{
protected:
    void start()
    {
        ASSERT_TRUE(sim.started());
        writeServers(sim);
        host = std::make_unique<QWidget>();
        params = viewParams();
        frame = showView(host.get(), params);
        ASSERT_NE(frame, nullptr);
        ASSERT_TRUE(waitUntil([&] { return frame->scene()->isWorking(); }, kStartMs))
            << log.lines().join("\n").toStdString();
        scene = frame->scene();
    }
    void send(const QByteArray& block)
    {
        QMetaObject::invokeMethod(frame->controller(), "onMapRequest", Qt::QueuedConnection, Q_ARG(QByteArray, block));
    }
    void frames(int n)
    {
        const quint64 drawn = scene->framesDrawn();
        ASSERT_TRUE(waitUntil([&] { return scene->framesDrawn() >= drawn + quint64(n); }, kStartMs));
    }
    QImage grab()
    {
        return frame->viewer()->grabFramebuffer().convertToFormat(QImage::Format_RGB888);
    }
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
    // After the pose: frames go on until the scene has the tiles it wants, the nearest forest tiles have their
    // trees, and the picture stays the same over a few frames.
    QImage settle()
    {
        QSignalSpy ready(scene, &IVisualScene::readyChanged);
        EXPECT_TRUE(waitUntil([&] { return scene->framesDrawn() > 0; }, kTilesMs));
        const auto seen = [&ready](bool value) {
            for (const QList<QVariant>& args : ready)
                if (args.value(0).toBool() == value)
                    return true;
            return false;
        };
        waitUntil([&] { return seen(false); }, 20000);
        const bool complete = waitUntil(
            [&] {
                return !ready.isEmpty() && ready.last().value(0).toBool() && scene->pendingTiles().isEmpty()
                       && plantedForestTiles() > 0;
            },
            kRefineMs);
        std::printf("tiles %s (%d pending), %d planted forest tiles\n",
                    complete ? "complete" : "still coming", int(scene->pendingTiles().size()), plantedForestTiles());
        QImage last = grab();
        for (int i = 0; i < 30; ++i) {
            frames(4);
            const QImage next = grab();
            const double changed = fraction(differenceMask(last, next, 24), next.rect());
            last = next;
            if (changed < 0.002)
                break;
        }
        return last;
    }
    QImage withMode(quint32 flags)
    {
        send(modeCommand(flags));
        frames(6);
        return grab();
    }
    static void save(const QImage& image, const QString& name)
    {
        image.scaled(image.size() * 2).save(QStringLiteral(VIEWER_BIN_DIR "/frame3d_%1.png").arg(name));
    }
    // Where a point lands in the frame (pixels, rows from the top); false when it lies behind the camera.
    bool project(double latitude, double longitude, double altitude, QPointF& pixel) const
    {
        const Matrix4x4D pose = composeObjectPose(latitude, longitude, altitude, 0.0, 0.0, 0.0);
        const Vector3D eye = scene->frameState().view.map(pose.map(Vector3D{0.0, 0.0, 0.0}));
        const Matrix4x4D& p = scene->frameState().projection;
        const double x = p(0, 0) * eye.x + p(0, 1) * eye.y + p(0, 2) * eye.z + p(0, 3);
        const double y = p(1, 0) * eye.x + p(1, 1) * eye.y + p(1, 2) * eye.z + p(1, 3);
        const double w = p(3, 0) * eye.x + p(3, 1) * eye.y + p(3, 2) * eye.z + p(3, 3);
        if (w <= 0.0)
            return false;
        pixel = QPointF((x / w * 0.5 + 0.5) * params.width, (0.5 - y / w * 0.5) * params.height);
        return true;
    }
    // The screen outline of the forest rectangle of a drawn tile, from its ground up to the tallest tree: the
    // convex hull of a grid of its points on the ground and lifted, those in front of the camera (empty when none).
    QPolygonF forestOutline(const STile3D_2& t) const
    {
        const double n = std::ldexp(1.0, t.level);
        QVector<QPointF> points;
        constexpr int kSteps = 8;
        for (int i = 0; i <= kSteps; ++i)
            for (int j = 0; j <= kSteps; ++j) {
                const double u = kForestU0 + (kForestU1 - kForestU0) * i / kSteps;
                const double v = kForestV0 + (kForestV1 - kForestV0) * j / kSteps;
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

    SimProcess sim{QStringList{"--forest"}};
    LogCapture log;
    std::unique_ptr<QWidget> host;
    SMap3DViewParams params;
    FrameWnd3D* frame = nullptr;
    CGeoScene3D_2* scene = nullptr;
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
