// The sky and the season in the 3D view end to end: the view as the factory builds it, fed by the map-server
// simulator over loopback, read back frame by frame. A table of scene states: the full moon of 2024-01-25 where it
// stands at 45 N at local midnight (a bright round disc in a dark sky, the moon's texture shipped with the program),
// and the simulator's cone in January and in July (the simulator's winter block covers the ground above its snow
// line with snow: white where the cone rises above it in January, the bare ground in July; the change of season
// renews the tiles).

#include "SimFedView3DTest.h"

#include "../tools/map-server-sim/SimContent.h"
#include "../tools/map-server-sim/SimTerrain.h"
#include "app/FrameWnd3D.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/CViewer3D.h"
#include "scene3d/core/FrameCameraBlock.h"
#include "scene3d/core/FramePassPlan.h"

#include <QImage>
#include <QVector3D>

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace
{
using namespace host3d;

const bool kReducedAtmosphere = qputenv("VIEWER_ATMOSPHERE_PRECISION", "reduced");
const bool kSmallTileCache = qputenv("VIEWER_SCENE_TILE_SLOTS", "256");

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

// Command 1001: the display frustum (degrees), no screen value, no switches.
QByteArray screenCommand(float left, float right, float top, float bottom)
{
    QByteArray block;
    putCode(block, 1001);
    for (float v : {left, right, top, bottom, 0.0f})
        putFloat(block, v);
    putLE(block, quint32(0));
    return block;
}

float luminance(QRgb p)
{
    return (0.2126f * qRed(p) + 0.7152f * qGreen(p) + 0.0722f * qBlue(p)) / 255.0f;
}

// min / max of the channels: 1 for grey and white, low for saturated colours.
float whiteness(QRgb p)
{
    const int hi = std::max({qRed(p), qGreen(p), qBlue(p)}), lo = std::min({qRed(p), qGreen(p), qBlue(p)});
    return hi > 0 ? float(lo) / float(hi) : 0.0f;
}

// 1 for a snow pixel (bright and without a hue), 0 otherwise: pale map colours are bright but keep their hue.
float snow(QRgb p)
{
    return whiteness(p) > 0.96f && luminance(p) > 0.85f ? 1.0f : 0.0f;
}

class Frame3DSkySeason : public SimFedView3DTest
{
protected:
    // Heading and pitch (degrees) that look from the geodetic point along a world direction.
    static QPointF headingPitch(double latitude, double longitude, const Vector3D& d)
    {
        const double la = latitude * kDeg, lo = longitude * kDeg;
        const QVector3D up(float(std::cos(la) * std::sin(lo)), float(std::sin(la)), float(std::cos(la) * std::cos(lo)));
        const QVector3D east = QVector3D::crossProduct(QVector3D(0, 1, 0), up).normalized();
        const QVector3D north = QVector3D::crossProduct(up, east);
        const QVector3D v(float(d.x), float(d.y), float(d.z));
        return QPointF(std::atan2(QVector3D::dotProduct(v, east), QVector3D::dotProduct(v, north)) / kDeg,
                       std::asin(std::clamp(double(QVector3D::dotProduct(v.normalized(), up)), -1.0, 1.0)) / kDeg);
    }
    // Where an eye-space direction lands in the frame (pixels, rows from the top).
    QPointF projectDirection(const Vector3D& eye) const
    {
        const Matrix4x4D& p = scene->frameState().projection;
        const double x = p(0, 0) * eye.x + p(0, 1) * eye.y + p(0, 2) * eye.z;
        const double y = p(1, 0) * eye.x + p(1, 1) * eye.y + p(1, 2) * eye.z;
        const double w = -eye.z;
        return QPointF((x / w * 0.5 + 0.5) * params.width, (0.5 - y / w * 0.5) * params.height);
    }

    // The full moon, looked at through a 6 degree frustum: a bright disc of the moon's size where its direction
    // projects, round and lit across (not a crescent), in a dark sky.
    void checkFullMoon(const QImage& frame, double radiusPixels)
    {
        const QPointF centre = projectDirection(scene->frameState().moonEye);
        std::printf("moon at (%.1f, %.1f), radius %.1f px, night %d\n", centre.x(), centre.y(), radiusPixels,
                    int(scene->frameState().night));
        EXPECT_TRUE(scene->frameState().night);
        EXPECT_TRUE(frame.rect().adjusted(20, 20, -20, -20).contains(centre.toPoint())) << "the moon is in view";
        double inner = 0.0, ring = 0.0, left = 0.0, right = 0.0;
        int innerCount = 0, ringCount = 0, leftCount = 0, rightCount = 0;
        for (int y = 0; y < frame.height(); ++y)
            for (int x = 0; x < frame.width(); ++x) {
                const double dx = x + 0.5 - centre.x(), dy = y + 0.5 - centre.y();
                const double r = std::hypot(dx, dy) / radiusPixels;
                const float l = luminance(frame.pixel(x, y));
                if (r < 0.7) {
                    inner += l;
                    ++innerCount;
                    (dx < 0 ? left : right) += l;
                    ++(dx < 0 ? leftCount : rightCount);
                } else if (r > 1.6 && r < 2.5) {
                    ring += l;
                    ++ringCount;
                }
            }
        ASSERT_GT(innerCount, 0);
        ASSERT_GT(ringCount, 0);
        inner /= innerCount;
        ring /= ringCount;
        left /= std::max(leftCount, 1);
        right /= std::max(rightCount, 1);
        std::printf("moon disc %.3f (left %.3f, right %.3f), sky around it %.3f\n", inner, left, right, ring);
        EXPECT_GT(inner, 0.25) << "a bright disc";
        EXPECT_GT(inner, 4.0 * ring + 0.05) << "brighter than the sky around it";
        EXPECT_GT(std::min(left, right), 0.6 * std::max(left, right)) << "lit across: the moon is full";
        // Round and of the moon's size: the bright pixels (above half the disc's level) fill the disc.
        int bright = 0;
        double sx = 0.0, sy = 0.0;
        for (int y = 0; y < frame.height(); ++y)
            for (int x = 0; x < frame.width(); ++x)
                if (luminance(frame.pixel(x, y)) > 0.5 * inner) {
                    ++bright;
                    sx += x + 0.5;
                    sy += y + 0.5;
                }
        const double area = kPi * radiusPixels * radiusPixels;
        std::printf("%d bright pixels, disc area %.0f\n", bright, area);
        EXPECT_GT(bright, 0.6 * area);
        EXPECT_LT(bright, 1.5 * area);
        if (bright > 0) {
            EXPECT_LT(std::hypot(sx / bright - centre.x(), sy / bright - centre.y()), 2.0) << "centred on the moon";
        }
    }

    // The mean of a pixel function over the frame's lower half (the ground, looking down).
    static float groundMean(const QImage& frame, float (*f)(QRgb))
    {
        double sum = 0.0;
        int n = 0;
        for (int y = frame.height() / 2; y < frame.height(); ++y)
            for (int x = 0; x < frame.width(); ++x, ++n)
                sum += f(frame.pixel(x, y));
        return n ? float(sum / n) : 0.0f;
    }
};

TEST_F(Frame3DSkySeason, FullMoonAndSnowByTheScenesTime)
{
    start();
    if (HasFatalFailure())
        return;
    struct Case
    {
        const char* name;
        QByteArray time;
        std::function<void()> run;
    };
    float januaryWhiteness = 0.0f, januarySnow = 0.0f;
    const double snowGround = sim::terrainHeight(44.4 * kDeg, 45.0 * kDeg);
    ASSERT_GT(snowGround, sim::Content::kSnowLineHigh + 500.0);
    const std::vector<Case> cases = {
        {"full moon at 45 N, local midnight", timeCommand(2024, 1, 25, 18, 0),
         [&] {
             // Local midnight at 90 E is 18:00 UT; the moon was full at 17:54 UT. Look at it from 1 km up.
             const double latitude = 45.0, longitude = 90.0;
             const double ground = sim::terrainHeight(latitude * kDeg, longitude * kDeg);
             send(screenCommand(-3.0f, 3.0f, 2.4f, -2.4f));
             frames(4);
             const QPointF aim = headingPitch(latitude, longitude, scene->frameState().moonWorld);
             std::printf("moon at heading %.2f, pitch %.2f\n", aim.x(), aim.y());
             EXPECT_GT(aim.y(), 45.0) << "the full moon stands high at midnight in January";
             send(poseCommand(latitude, longitude, ground + 1000.0, float(aim.x()), float(aim.y())));
             // Without bloom the disc's edge is the moon's own.
             send(modeCommand(FrameModeBits::kBloomOff));
             const QImage frame = settle();
             send(modeCommand(0));
             save(frame, "moon");
             const double pixelsPerRadian = 0.5 * params.width / std::tan(3.0 * kDeg);
             checkFullMoon(frame, std::asin(2.0 * 1737100.0 / (SFrameCameraState::kMoonDistance * 6371000.0))
                                      * pixelsPerRadian);
             send(screenCommand(-30.0f, 30.0f, 24.0f, -24.0f));
         }},
        {"January: snow above the snow line", timeCommand(2024, 1, 20, 9, 0),
         [&] {
             // On the cone's southern flank, 2.6 km above sea level and well above the simulator's snow line, 300 m
             // over the ground, looking north and down at it.
             send(poseCommand(44.4, 45.0, snowGround + 300.0, 0.0f, -40.0f));
             // The morning comes with the frames after the command (on a loaded machine only after a while).
             ASSERT_TRUE(waitUntil([&] { return !scene->frameState().night; }, kTilesMs));
             const QImage frame = settle();
             save(frame, "snow_january");
             januaryWhiteness = groundMean(frame, whiteness);
             januarySnow = groundMean(frame, snow);
             std::printf("January: ground whiteness %.3f, luminance %.3f, snow pixels %.3f\n", januaryWhiteness,
                         groundMean(frame, luminance), januarySnow);
             EXPECT_GT(januaryWhiteness, 0.85) << "snow on the ground";
             EXPECT_GT(januarySnow, 0.8) << "snow on the ground";
         }},
        {"July: no snow", timeCommand(2024, 7, 20, 9, 0),
         [&] {
             // The same place: the new season has every tile made again, without the winter block's snow.
             send(poseCommand(44.4, 45.0, snowGround + 300.0, 0.0f, -40.0f));
             ASSERT_TRUE(waitUntil([&] { return !scene->frameState().night; }, kTilesMs));
             const QImage frame = settle();
             save(frame, "snow_july");
             const float july = groundMean(frame, snow);
             std::printf("July: ground whiteness %.3f, luminance %.3f, snow pixels %.3f\n",
                         groundMean(frame, whiteness), groundMean(frame, luminance), july);
             EXPECT_LT(july, januarySnow - 0.5) << "the January snow stayed";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::printf("-- %s\n", c.name);
        send(c.time);
        c.run();
        if (HasFatalFailure())
            return;
    }
    EXPECT_EQ(log.count(QStringLiteral("failed to link")), 0) << log.lines().join("\n").toStdString();
}
} // namespace

VIEWER_GL_TEST_MAIN()
