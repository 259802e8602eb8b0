// The simulator's vector content in the 3D view end to end: the view as the factory builds it, fed by the
// map-server simulator over loopback, shows the sea where the simulator's terrain dips below sea level and the
// simulator's buildings where they stand. Each is found by switching it off with its visual-mode bit (water 20,
// buildings 21) and comparing the read-back frames.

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
#include "scene3d/STileExchange.h"
#include "scene3d/FramePassPlan.h"

#include <QImage>
#include <QSignalSpy>
#include <QVector3D>
#include <QtEndian>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

namespace
{
const bool kReducedAtmosphere = qputenv("VIEWER_ATMOSPHERE_PRECISION", "reduced");
// Small, but enough for the tiles a camera a few metres above the ground wants (with fewer the cache would drop
// tiles before they are processed and the view would stay coarse).
const bool kSmallTileCache = qputenv("VIEWER_SCENE_TILE_SLOTS", "256");

// Bounds for hangs on a loaded machine, not speed goals.
constexpr int kStartMs = 90000;
constexpr int kTilesMs = 180000;
constexpr int kRefineMs = 120000;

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

class Frame3DContent : public FactoryView3DTest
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
    // After a new pose: frames go on until the scene has the tiles it wants and the picture stays the same over a
    // few frames but for the waves (or the bounds pass; the test then judges the last picture).
    QImage settle()
    {
        QSignalSpy ready(scene, &IVisualScene::readyChanged);
        EXPECT_TRUE(waitUntil([&] { return scene->framesDrawn() > 0; }, kTilesMs));
        // A new place makes tiles missing first; then they come until the scene has what it wants and has
        // processed them.
        const auto seen = [&ready](bool value) {
            for (const QList<QVariant>& args : ready)
                if (args.value(0).toBool() == value)
                    return true;
            return false;
        };
        waitUntil([&] { return seen(false); }, 20000);
        const bool complete = waitUntil(
            [&] {
                return !ready.isEmpty() && ready.last().value(0).toBool() && scene->pendingTiles().isEmpty();
            },
            kRefineMs);
        std::printf("tiles %s\n", complete ? "complete" : "still coming");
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
    // The picture with a visual-mode flag word, after a few frames.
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
    // Where a point lands in the frame (pixels, rows from the top), with the frame camera's matrices; false when it
    // lies behind the camera.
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

    SimProcess sim;
    LogCapture log;
    std::unique_ptr<QWidget> host;
    SMap3DViewParams params;
    FrameWnd3D* frame = nullptr;
    CGeoScene3D_2* scene = nullptr;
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
    // sea fills the frame's lower part, and the coast comes in on the right first, where the land is nearer.
    send(poseCommand(43.493, 43.747, 500.0, 27.0f, -15.0f));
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
    const QRect coast(0, h * 13 / 32, w, h / 8);
    const double left = fraction(water, coast.adjusted(0, 0, -w * 2 / 3, 0));
    const double right = fraction(water, coast.adjusted(w * 2 / 3, 0, 0, 0));
    EXPECT_GT(left - right, 0.25) << "the coast: water " << left << " on the left, " << right << " on the right";
    const QVector3D waterColour = meanColour(sea, water, true), groundColour = meanColour(dry, water, true);
    EXPECT_GT((waterColour - groundColour).length(), 0.05f)
        << "water " << text(waterColour) << " ground under it " << text(groundColour);

    // Buildings: seen from 300 m above the ground at 44 N 44 E, looking north and down.
    const double ground = sim::terrainHeight(44.0 * kDeg, 44.0 * kDeg);
    send(poseCommand(44.0, 44.0, ground + 300.0, 0.0f, -35.0f));
    const QImage town = settle();
    const QImage empty = withMode(FrameModeBits::kBuildingsOff);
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
    EXPECT_GT(judged, 20) << "no buildings drawn";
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
    // The simulator's bridge crosses the tile too: left out of both pictures, so that its piers hide no house.
    send(modeCommand(FrameModeBits::kBridgesOff));
    const QImage close = settle();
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
