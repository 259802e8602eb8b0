// The 3D picture as a user sees it: the view as the factory builds it, fed by the map-server simulator with its
// aerial imagery over loopback and steered by host commands, read back frame by frame. One view runs a table of
// cases: the ground keeping its land colours and its brightness while its tiles refine from coarse to fine; the
// ground at noon darker than the sky's bright band with its raster grid showing; the sunlit flank of a ridge brighter
// than the shaded one; a level horizon at roll 0; the mountain's skyline where its terrain's silhouette projects; the
// sea at sunset drawn as water from the horizon in; a cloud at the camera's altitude in the sky; stars at night and
// none by day; a static object of the tiles (a pylon of the simulator's power line) drawn with its mesh, and its
// cables drawn with no host object in the scene; a host object standing on the terrain where it projects; the
// turning rotor of another (the simulator's wind turbine) moving frame to frame while its tower stands.

#include "SimFedView3DTest.h"

#include "../tools/map-server-sim/SimContent.h"
#include "../tools/map-server-sim/SimTerrain.h"
#include "scene3d/core/CachedTile_2.h"
#include "render/objects/CObjectAnimations.h"
#include "render/objects/CObjectRenderer.h"
#include "scene3d/core/FramePassPlan.h"

#include <QElapsedTimer>
#include <QImage>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace
{
using namespace host3d;

const bool kReducedAtmosphere = qputenv("VIEWER_ATMOSPHERE_PRECISION", "reduced");
const bool kTileCache = qputenv("VIEWER_SCENE_TILE_SLOTS", "256");
constexpr quint32 kAtmosphereOff = 1u << 5; // visual-mode bit 5
// Refinement bounds, not speed goals: for pictures that coarse tiles show (the sky, the far horizon, a cloud) and for
// the ground near the camera (the picture is judged when the bound passes).
constexpr int kCoarseMs = 30000;
constexpr int kNearMs = 60000;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

double luminance(QRgb p)
{
    return 0.2126 * qRed(p) + 0.7152 * qGreen(p) + 0.0722 * qBlue(p);
}

double meanLuminance(const QImage& image, const QRect& r)
{
    double sum = 0.0;
    int n = 0;
    for (int y = std::max(0, r.top()); y <= std::min(image.height() - 1, r.bottom()); ++y)
        for (int x = std::max(0, r.left()); x <= std::min(image.width() - 1, r.right()); ++x) {
            sum += luminance(image.pixel(x, y));
            ++n;
        }
    return n ? sum / n : 0.0;
}

double ground(double latitude, double longitude)
{
    return sim::terrainHeight(latitude * kDeg, longitude * kDeg);
}

// The row of the horizon in a column band: the row below which the picture turns from the sky to the ground, taken
// where the luminance falls most from one row to the next (mean over the band's columns).
int horizonRow(const QImage& image, int x0, int x1, int from, int to)
{
    int best = -1;
    double drop = 0.0;
    for (int y = from; y < to; ++y) {
        const double d = meanLuminance(image, QRect(x0, y, x1 - x0 + 1, 1))
                         - meanLuminance(image, QRect(x0, y + 1, x1 - x0 + 1, 1));
        if (d > drop) {
            drop = d;
            best = y + 1;
        }
    }
    return best;
}

// The first row from the top whose mean over a column band is lit (above a few levels): with the atmosphere off the
// sky is black and the sunlit ground starts at the horizon.
int firstLitRow(const QImage& image, int x0, int x1)
{
    for (int y = 0; y < image.height(); ++y)
        if (meanLuminance(image, QRect(x0, y, x1 - x0 + 1, 1)) > 6.0)
            return y;
    return -1;
}

// The point of the terrain's silhouette along an azimuth (degrees) from a camera: the terrain point (latitude,
// longitude in degrees, height in metres) seen highest above the camera's horizontal, marched along the great
// circle every 50 m out to 260 km over the simulator's own heights, with the Earth's curvature.
struct SSilhouette
{
    double latitude, longitude, height;
};
SSilhouette silhouette(double latitude, double longitude, double altitude, double azimuth)
{
    const double R = 6371000.0, lat0 = latitude * kDeg, lon0 = longitude * kDeg, az = azimuth * kDeg;
    double best = -1e9;
    SSilhouette s{latitude, longitude, altitude};
    for (double distance = 200.0; distance < 260000.0; distance += 50.0) {
        const double d = distance / R;
        const double lat = std::asin(std::sin(lat0) * std::cos(d) + std::cos(lat0) * std::sin(d) * std::cos(az));
        const double lon =
            lon0 + std::atan2(std::sin(az) * std::sin(d) * std::cos(lat0), std::cos(d) - std::sin(lat0) * std::sin(lat));
        const double height = sim::terrainHeight(lat, lon);
        const double elevation = std::atan2(height - altitude - distance * distance / (2.0 * R), distance);
        if (elevation > best) {
            best = elevation;
            s = {lat / kDeg, lon / kDeg, height};
        }
    }
    return s;
}

// Points of the sky region (rows above top) that are a few levels brighter than every pixel around them: stars.
int pointLights(const QImage& image, int top, int threshold = 24)
{
    int n = 0;
    for (int y = 2; y < top - 2; ++y)
        for (int x = 2; x < image.width() - 2; ++x) {
            const double c = luminance(image.pixel(x, y));
            double ring = 0.0;
            for (int i = -2; i <= 2; ++i)
                ring = std::max({ring, luminance(image.pixel(x + i, y - 2)), luminance(image.pixel(x + i, y + 2)),
                                 luminance(image.pixel(x - 2, y + i)), luminance(image.pixel(x + 2, y + i))});
            n += c > ring + threshold ? 1 : 0;
        }
    return n;
}

// The highest level among the drawn tiles of the scene's cache.
int highestDrawnLevel(const CGeoScene3D_2* scene)
{
    int level = -1;
    for (const CachedTilePtr& slot : scene->tileSlots())
        if (slot && slot->isLoaded())
            level = std::max(level, slot->level());
    return level;
}

// The ground in the lower part of a frame: its mean luminance and the share of its pixels that are water-blue (blue
// well above red, as the sea bed's deep water or a water surface shows).
struct SGroundLook
{
    double luminance = 0.0;
    double blue = 0.0;
};
SGroundLook groundLook(const QImage& image)
{
    SGroundLook g;
    const QRect r(0, image.height() * 3 / 5, image.width(), image.height() - image.height() * 3 / 5);
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            g.luminance += luminance(p);
            g.blue += qBlue(p) > qRed(p) + 25 ? 1.0 : 0.0;
            ++n;
        }
    g.luminance /= std::max(n, 1);
    g.blue /= std::max(n, 1);
    return g;
}

class Frame3DLook : public SimFedView3DTest
{
protected:
    Frame3DLook() : SimFedView3DTest({QStringLiteral("--imagery")}) {}

    // A pose at a height above the simulator's terrain.
    void poseAbove(double latitude, double longitude, double above, float heading, float pitch,
                   const QVector<SHostObject>& objects = {})
    {
        send(poseCommand(latitude, longitude, ground(latitude, longitude) + above, heading, pitch, objects));
    }
};

struct SLookCase
{
    const char* name;
    std::function<void()> judge;
};

TEST_F(Frame3DLook, WhatTheUserSees)
{
    start();
    if (HasFatalFailure())
        return;
    const int w = params.width, h = params.height;

    const SLookCase cases[] = {
        // The first place of a fresh view: a summer morning 200 m above the foothills, looking north-east over dry
        // land. While the tiles refine, frame after frame, from the first drawn tile of level 5 on (the coarser
        // tiles' cells of hundreds of kilometres may hold the sea) the ground stays land: no frame shows it as
        // water-blue (as the sea bed's deep water a tile took from the tile made before it), and none is much darker
        // than the ground was before (coarse to fine sharpens, it does not switch the light off).
        {"refine", [&] {
             send(timeCommand(2024, 6, 21, 6, 30));
             send(poseCommand(44.0080, 44.0130, 1210.0, 45.0f, -6.0f));
             QElapsedTimer clock;
             clock.start();
             int framesJudged = 0, calm = 0, highest = -1;
             double brightest = 0.0;
             while (clock.elapsed() < kRefineMs && calm < 8) {
                 frames(1);
                 const QImage image = grab();
                 highest = std::max(highest, highestDrawnLevel(scene));
                 const bool settled = scene->sceneReady() && scene->pendingTiles().isEmpty() && highest >= 12;
                 calm = settled ? calm + 1 : 0;
                 if (highest < 5)
                     continue;
                 const SGroundLook g = groundLook(image);
                 ++framesJudged;
                 if (g.blue > 0.5 || (brightest > 0.0 && g.luminance < 0.6 * brightest)) {
                     save(image, "look_refine_flash");
                     ADD_FAILURE() << "frame " << framesJudged << " (tiles up to level " << highest
                                   << " drawn): ground luminance " << g.luminance << " after " << brightest
                                   << ", water-blue share " << g.blue;
                     return;
                 }
                 brightest = std::max(brightest, g.luminance);
             }
             save(grab(), "look_refine");
             std::printf("%d frames judged while the tiles refined up to level %d, the ground up to %.1f\n",
                         framesJudged, highest, brightest);
             EXPECT_GE(highest, 12) << "the tiles did not refine";
             EXPECT_GT(framesJudged, 5);
         }},
        // Noon over the foothills, looking north-east over the ground to the horizon: the ground is lit but darker
        // than the bright band of the sky above the horizon.
        {"noon", [&] {
             send(timeCommand(2024, 6, 21, 9, 5));
             poseAbove(43.95, 43.95, 900.0, 45.0f, -10.0f);
             const QImage image = settle({}, kNearMs);
             save(image, "look_noon");
             const int horizon = horizonRow(image, 0, w - 1, 4, h - 4);
             ASSERT_GT(horizon, h / 8);
             double band = 0.0;
             for (int y = 0; y < horizon - 1; ++y)
                 band = std::max(band, meanLuminance(image, QRect(0, y, w, 1)));
             const double land = meanLuminance(image, QRect(0, (horizon + h) / 2, w, h - (horizon + h) / 2));
             std::printf("horizon row %d, sky band %.1f, ground %.1f\n", horizon, band, land);
             EXPECT_LT(land, band - 25.0) << "the ground is not clearly darker than the sky's bright band";
             EXPECT_GT(land, 30.0) << "the ground is dark at noon";
         }},
        // A ridge running south from the mountain's summit in the low morning sun from the east-north-east: its
        // eastern flank is lit, its western flank faces away from the sun.
        {"relief", [&] {
             send(timeCommand(2024, 6, 21, 2, 40));
             send(poseCommand(44.37, 45.0, 3900.0, 0.0f, -6.0f));
             const QImage image = settle({}, kNearMs);
             save(image, "look_relief");
             QPointF east, west;
             ASSERT_TRUE(project(44.4564, 45.0399, ground(44.4564, 45.0399), east));
             ASSERT_TRUE(project(44.4564, 44.9601, ground(44.4564, 44.9601), west));
             const double lit = meanLuminance(image, QRect(int(east.x()) - 1, int(east.y()) - 1, 3, 3));
             const double shaded = meanLuminance(image, QRect(int(west.x()) - 1, int(west.y()) - 1, 3, 3));
             std::printf("east flank at (%.1f, %.1f): %.1f, west flank at (%.1f, %.1f): %.1f\n", east.x(), east.y(),
                         lit, west.x(), west.y(), shaded);
             EXPECT_GT(lit, shaded + 15.0) << "the sunlit flank is not brighter than the one facing away";
         }},
        // Over the open sea far south of the island, 3000 m up, looking level at headings 120 and 300, the
        // atmosphere off (a black sky over the sunlit sea floor): the horizon lies on the same row at the left and
        // the right edge.
        {"horizon", [&] {
             send(timeCommand(2024, 6, 21, 9, 5));
             send(modeCommand(kAtmosphereOff));
             for (const float heading : {120.0f, 300.0f}) {
                 send(poseCommand(40.0, 44.0, 3000.0, heading, -1.0f));
                 const QImage image = settle({}, kCoarseMs);
                 save(image, QStringLiteral("look_horizon_%1").arg(int(heading)));
                 const int left = firstLitRow(image, 0, 2);
                 const int right = firstLitRow(image, w - 3, w - 1);
                 std::printf("heading %.0f: horizon at row %d on the left, %d on the right\n", double(heading), left,
                             right);
                 EXPECT_GT(left, h / 4);
                 EXPECT_LT(left, h * 3 / 4);
                 EXPECT_LE(std::abs(left - right), 1) << "heading " << heading;
             }
             send(modeCommand(0));
         }},
        // The mountain's skyline from 950 m above its eastern flank, looking west over the summit 63 km away, the
        // atmosphere off (a black sky): in every column the picture's first lit row is where the terrain's own
        // silhouette projects, saddles and notches of the ridges included (coarse distant tiles stay within a
        // pixel and a half of it).
        {"skyline", [&] {
             send(timeCommand(2024, 6, 21, 9, 5));
             send(modeCommand(kAtmosphereOff));
             const double latitude = 45.0, longitude = 45.8, altitude = 3400.0;
             send(poseCommand(latitude, longitude, altitude, 272.0f, -3.0f));
             const QImage image = settle({}, kCoarseMs);
             send(modeCommand(0));
             save(image, "look_skyline");
             int columns = 0;
             double worst = 0.0;
             for (int k = -40; k <= 40; ++k) {
                 const SSilhouette top = silhouette(latitude, longitude, altitude, 272.0 + 0.5 * k);
                 QPointF at;
                 if (!project(top.latitude, top.longitude, top.height, at) || at.x() < 2 || at.x() > w - 3)
                     continue;
                 const int lit = firstLitRow(image, int(at.x()), int(at.x()));
                 const double off = double(lit) + 0.5 - at.y();
                 worst = std::max(worst, std::abs(off));
                 ++columns;
                 EXPECT_LE(std::abs(off), 1.5) << "column " << at.x() << ": the skyline at row " << lit
                                               << ", the terrain's silhouette at " << at.y();
             }
             std::printf("%d columns, the skyline within %.1f px of the terrain's silhouette\n", columns, worst);
             EXPECT_GT(columns, w / 4);
         }},
        // Sunset, 600 m above the sea off the coast, looking west-south-west over the open sea: the band under the
        // horizon, 30 to 90 km away where only coarse tiles are drawn, is water that mirrors the bright sky, not the
        // dark sea bed (the picture without the water is darker there).
        {"sea", [&] {
             send(timeCommand(2024, 6, 21, 16, 48));
             send(poseCommand(43.55, 43.30, 600.0, 250.0f, -2.0f));
             const QImage with = settle({}, kCoarseMs);
             const QImage without = withMode(FrameModeBits::kWaterOff);
             send(modeCommand(0));
             save(with, "look_sea");
             save(without, "look_sea_off");
             const int horizon = horizonRow(with, 0, w - 1, 4, h - 4);
             ASSERT_GT(horizon, h / 8);
             ASSERT_LT(horizon, h - h / 4);
             const QRect band(0, horizon + 2, w, std::max(2, h / 16));
             const double changed = fraction(differenceMask(with, without), band);
             const double lit = meanLuminance(with, band), dark = meanLuminance(without, band);
             std::printf("horizon row %d: %.2f of the band under it changed with the water, %.1f against %.1f\n",
                         horizon, changed, lit, dark);
             EXPECT_GT(changed, 0.5) << "the far sea is not drawn as water";
             EXPECT_GT(lit, dark + 10.0) << "the far sea does not mirror the sky";
             // Every row from under the horizon down to the middle distance is water: no level of tiles between
             // the far and the near ones leaves the sea bed bare (a dark line under the horizon).
             const QImage water = differenceMask(with, without);
             double worst = 1.0;
             int worstRow = -1;
             for (int y = horizon + 2; y < std::min(h, horizon + h / 4); ++y) {
                 const double row = fraction(water, QRect(0, y, w, 1));
                 if (worstRow < 0 || row < worst) {
                     worst = row;
                     worstRow = y;
                 }
             }
             std::printf("the least water in a row under the horizon: %.2f (row %d)\n", worst, worstRow);
             EXPECT_GT(worst, 0.8) << "row " << worstRow << " shows the bare sea bed under the horizon";
         }},
        // A cloud field at the camera's altitude ahead: the sky changes where it stands.
        {"cloud", [&] {
             send(timeCommand(2024, 6, 21, 9, 5));
             send(poseCommand(43.90, 44.30, 2500.0, 0.0f, 2.0f));
             const QImage clear = settle({}, kCoarseMs);
             // A dense cloud (type 8) 10 km ahead, 16 km across, from 1200 m below the camera to 1400 m above it.
             SHostCloud cloud;
             cloud.latitude = 43.99;
             cloud.longitude = 44.30;
             cloud.height = float(1800.0 - ground(43.99, 44.30));
             cloud.depth = 1500.0f;
             cloud.radiusKm = 8.0f;
             cloud.type = 8;
             send(cloudListCommand({cloud}));
             frames(12);
             const QImage cloudy = settle({}, kCoarseMs);
             send(cloudListCommand({}));
             save(clear, "look_cloud_off");
             save(cloudy, "look_cloud");
             const QImage changed = differenceMask(clear, cloudy);
             const int horizon = horizonRow(clear, 0, w - 1, 4, h - 4);
             const double sky = fraction(changed, QRect(0, 0, w, std::max(1, horizon - 2)));
             std::printf("%.2f of the sky changed\n", sky);
             EXPECT_GT(sky, 0.05) << "the cloud does not show in the sky";
         }},
        // The sky to the north, 30 degrees up (nothing but sky in the frame): stars at night, none at noon.
        {"stars", [&] {
             send(poseCommand(44.0, 44.0, 1500.0, 0.0f, 30.0f));
             send(timeCommand(2024, 6, 21, 19, 40));
             const QImage night = settle({}, kCoarseMs);
             send(timeCommand(2024, 6, 21, 9, 5));
             frames(8);
             const QImage day = settle({}, kCoarseMs);
             save(night, "look_night");
             save(day, "look_day");
             // The top three quarters of the frame hold nothing but sky.
             const int atNight = pointLights(night, h * 3 / 4), byDay = pointLights(day, h * 3 / 4);
             std::printf("%d star pixels at night, %d by day\n", atNight, byDay);
             EXPECT_GE(atNight, 3) << "no stars at night";
             EXPECT_EQ(byDay, 0) << "stars in the daylight sky";
         }},
        // A pylon of the simulator's power line (a static object of the tiles at 44 N 44 E, 20 m high) 90 m ahead
        // of a camera 20 m above the ground, looking across the line: its tower stands where it projects (its
        // upper part, over the house in front of its foot), drawn with its own mesh and material, not by its
        // cables alone. Then, 8 m off the middle of the span to the next pylon, looking across it and up at the
        // sky: both pylons are out of view, and the cables cross the whole frame. No host object is in the scene
        // yet: the tiles' pylons and their cables need none.
        {"pylon", [&] {
             send(timeCommand(2024, 6, 21, 9, 5));
             const double n = 16384.0;
             const auto pylonAt = [n](double u) {
                 const QPair<double, double> g = sim::quarterSquareToGeo(2, (4093.0 + u) / n, (12103.0 + 0.25) / n);
                 return QPointF(g.first / kDeg, g.second / kDeg);
             };
             const QPointF pylon = pylonAt(0.4333), next = pylonAt(0.7667);
             const double latitude = pylon.x(), longitude = pylon.y();
             const double back = 90.0 / 6371000.0 / kDeg * std::sqrt(0.5);
             const double cameraLatitude = latitude - back, cameraLongitude = longitude - back / std::cos(latitude * kDeg);
             poseAbove(cameraLatitude, cameraLongitude, 20.0, 45.0f, 3.0f);
             const QImage with = settle({}, kNearMs);
             EXPECT_EQ(scene->lastFrameInputs().preparedObjects, 0) << "a host object in the scene";
             const QImage without = withMode(FrameModeBits::kObjectsOff);
             send(modeCommand(0));
             save(with, "look_pylon");
             save(without, "look_pylon_off");
             QPointF middle;
             ASSERT_TRUE(project(latitude, longitude, ground(latitude, longitude) + 14.0, middle));
             const QImage standing = differenceMask(with, without);
             const double there = fraction(standing, QRect(int(middle.x()), int(middle.y()) - 2, 1, 5));
             const double elsewhere = fraction(standing, QRect(0, 0, w, h));
             std::printf("pylon at (%.1f, %.1f): %.2f changed there, %.3f in the frame\n", middle.x(), middle.y(),
                         there, elsewhere);
             EXPECT_GT(there, 0.6) << "the pylon's tower is not where it projects";
             EXPECT_LT(elsewhere, 0.1) << "more than the street's objects changed";

             // The span: 8 m off its middle on the street's side, 16 m above the ground (the cables hang at 18 to
             // 20 m, 1.5 cm thick: half a pixel here, drawn as thin lines), looking back across it and up at them
             // against the sky.
             const double cosLatitude = std::cos(latitude * kDeg);
             const double north = next.x() - pylon.x(), east = (next.y() - pylon.y()) * cosLatitude;
             const double length = std::hypot(north, east);
             const double spanLatitude = 0.5 * (pylon.x() + next.x()), spanLongitude = 0.5 * (pylon.y() + next.y());
             // Across the line towards the street (the lamps then stand behind the camera).
             const QPair<double, double> street = sim::quarterSquareToGeo(2, (4093.0 + 0.6) / n, (12103.0 + 0.5) / n);
             const double towards = (-east * (street.first / kDeg - spanLatitude)
                                     + north * (street.second / kDeg - spanLongitude) * cosLatitude) > 0.0 ? 1.0 : -1.0;
             const double sideNorth = -east / length * towards, sideEast = north / length * towards;
             const double off = 8.0 / 6371000.0 / kDeg;
             const float heading = float(std::atan2(-sideEast, -sideNorth) / kDeg);
             send(poseCommand(spanLatitude + sideNorth * off, spanLongitude + sideEast * off / cosLatitude,
                              ground(spanLatitude, spanLongitude) + 16.0, heading, 10.0f));
             const QImage span = settle({}, kNearMs);
             EXPECT_EQ(scene->lastFrameInputs().preparedObjects, 0) << "a host object in the scene";
             EXPECT_GT(scene->lastFrameInputs().powerLineNodes, 0);
             const std::vector<EFramePass>& ran = scene->lastFrameReport().ran;
             EXPECT_NE(std::find(ran.begin(), ran.end(), EFramePass::PowerLines), ran.end())
                 << "the cables are not drawn without a host object";
             const QImage bare = withMode(FrameModeBits::kObjectsOff);
             send(modeCommand(0));
             save(span, "look_cables");
             save(bare, "look_cables_off");
             const QImage cables = differenceMask(span, bare);
             int crossed = 0;
             for (int x = 0; x < w; ++x)
                 crossed += fraction(cables, QRect(x, 0, 1, h)) > 0.0 ? 1 : 0;
             std::printf("heading %.0f: cables in %d of %d columns\n", double(heading), crossed, w);
             EXPECT_GT(crossed, w * 9 / 10) << "the cables do not cross the frame";
         }},
        // A host object on the terrain (the altitude counted from the ground) 300 m ahead of a camera 60 m above
        // the ground: the simulator's box building stands where its middle projects.
        {"object", [&] {
             send(timeCommand(2024, 6, 21, 9, 5));
             SHostObject box;
             box.id = 77;
             box.type = 3; // the simulator's box building (10 x 10 m, 8 m high)
             box.latitude = 44.0027;
             box.longitude = 44.0;
             box.variant = 0;
             box.flags = 1u << 30;
             poseAbove(44.0, 44.0, 60.0, 0.0f, -6.0f, {box});
             const QImage with = settle({}, kNearMs);
             const QImage without = withMode(FrameModeBits::kObjectsOff);
             send(modeCommand(0));
             save(with, "look_object");
             save(without, "look_object_off");
             QPointF middle;
             ASSERT_TRUE(project(box.latitude, box.longitude, ground(box.latitude, box.longitude) + 4.0, middle));
             const QImage standing = differenceMask(with, without);
             const double there = fraction(standing, QRect(int(middle.x()) - 1, int(middle.y()) - 1, 3, 3));
             const double elsewhere = fraction(standing, QRect(0, 0, w, h));
             std::printf("object at (%.1f, %.1f): %.2f changed there, %.3f in the frame\n", middle.x(), middle.y(),
                         there, elsewhere);
             EXPECT_GT(there, 0.6) << "the object is not where it projects";
             EXPECT_LT(elsewhere, 0.1) << "more than the object changed";
         }},
        // The wind turbine under the same tile of level 14 (a static object of its tile of level 17, which is drawn
        // from here, whose hub and blades turn with the rotor's animation that the tile brings), 75 m north of a
        // camera at the hub's height, which looks north at its rotor: between two pictures whose rotor angles differ
        // by a third to two thirds of the blades' spacing, the rotor's disc changes and little else does; the tower
        // below the disc stands still.
        {"turbine", [&] {
             send(timeCommand(2024, 6, 21, 9, 5));
             const double n = std::ldexp(1.0, sim::Turbine::kLevel), cells = n / 16384.0;
             const double x = 4093.0 * cells + sim::Turbine::kCellX + sim::Turbine::kU;
             const double y = 12103.0 * cells + sim::Turbine::kCellY + sim::Turbine::kV;
             const QPair<double, double> at = sim::quarterSquareToGeo(2, x / n, y / n);
             const double latitude = at.first / kDeg, longitude = at.second / kDeg;
             const double base = ground(latitude, longitude);
             const double metre = 1.0 / 6371000.0 / kDeg; // degrees of latitude
             const double hubLatitude = latitude + sim::Turbine::kHubY * metre;
             send(modeCommand(FrameModeBits::kObjectsOff));
             send(poseCommand(latitude - 75.0 * metre, longitude, base + sim::Turbine::kHubHeight, 0.0f, -4.0f));
             const QImage without = settle({}, kNearMs);
             send(modeCommand(0));
             frames(10);
             // The rotor's angle of the picture just grabbed (the frame a grab draws runs the scripts first).
             const auto rotorAngle = [&] {
                 const auto& commands = scene->objectRenderer()->animations().staticCommands();
                 const auto it = commands.constFind(sim::Turbine::kRotorAnimation);
                 const bool none = it == commands.constEnd() || !*it || (*it)->isEmpty();
                 return none ? std::nan("") : double((*it)->at(0).value);
             };
             const QImage first = grab();
             const double a = rotorAngle();
             QImage second = first;
             double b = a;
             const auto apart = [&] {
                 const double d = std::fmod(std::fmod(b - a, 120.0) + 120.0, 120.0);
                 return d >= 40.0 && d <= 80.0;
             };
             for (int i = 0; i < 60 && !apart(); ++i) {
                 frames(1);
                 second = grab();
                 b = rotorAngle();
             }
             save(without, "look_turbine_off");
             save(first, "look_turbine_a");
             save(second, "look_turbine_b");
             std::printf("rotor at %.1f and %.1f degrees\n", a, b);
             EXPECT_TRUE(apart()) << "the rotor's angle does not advance";

             QPointF hub, tip, towerLow, towerHigh;
             ASSERT_TRUE(project(hubLatitude, longitude, base + sim::Turbine::kHubHeight, hub));
             ASSERT_TRUE(project(hubLatitude, longitude, base + sim::Turbine::kHubHeight + sim::Turbine::kBladeLength,
                                 tip));
             ASSERT_TRUE(project(latitude, longitude, base + 2.0, towerLow));
             // (The tower up to 8 m: above about 10 m the blades' shadows in the noon sun cross it.)
             ASSERT_TRUE(project(latitude, longitude, base + 8.0, towerHigh));
             const int radius = int(std::ceil(std::abs(hub.y() - tip.y()))) + 2;
             const QRect disc(int(hub.x()) - radius, int(hub.y()) - radius, 2 * radius + 1, 2 * radius + 1);
             const QRect tower(int(towerLow.x()), int(towerHigh.y()), 1, int(towerLow.y() - towerHigh.y()) + 1);
             const QImage moved = differenceMask(first, second);
             const QImage standing = differenceMask(second, without);
             const double inDisc = fraction(moved, disc) * disc.width() * disc.height();
             const double outside = fraction(moved, QRect(0, 0, w, h)) * w * h - inDisc;
             std::printf("rotor disc %d,%d %dx%d: %.0f pixels moved, %.0f outside; tower %.2f drawn, %.2f moved\n",
                         disc.x(), disc.y(), disc.width(), disc.height(), inDisc, outside, fraction(standing, tower),
                         fraction(moved, tower));
             EXPECT_GE(inDisc, 20.0) << "the rotor does not turn";
             EXPECT_LE(outside, 0.01 * w * h) << "more than the rotor moved";
             EXPECT_GT(fraction(standing, tower), 0.6) << "the tower is not where it projects";
             EXPECT_LT(fraction(moved, tower), 0.1) << "the tower moved";
         }},
    };
    // LOOK_CASES=name,name runs only the named cases (all of them when unset).
    const QStringList only = qEnvironmentVariable("LOOK_CASES").split(',', Qt::SkipEmptyParts);
    for (const SLookCase& c : cases) {
        if (!only.isEmpty() && !only.contains(QLatin1String(c.name)))
            continue;
        SCOPED_TRACE(c.name);
        std::printf("case %s\n", c.name);
        c.judge();
    }
    EXPECT_EQ(log.count(QStringLiteral("failed to link")), 0) << log.lines().join("\n").toStdString();
}
} // namespace

VIEWER_GL_TEST_MAIN()
