/*
 * Checks three map cameras that share one view model on a sphere of radius 1, where heights and
 * distances are fractions of the earth radius. The base camera rebuilds its view when position or
 * orientation is set, the managed camera holds such changes back until update(), and the look-at
 * camera works from an eye and a target and derives the base fields from them. The helpers read
 * the eye and its axes back from the inverse view matrix, so the tests compare the resulting view
 * and not just stored angles. Expected directions come from the local north, east and vertical at
 * a position.
 */
#include "geo/CGeoCamera3D.h"
#include "geo/CLookAtCamera.h"
#include "geo/CManagedCamera.h"
#include "geo/Geocentric.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
// World unit in metres: dividing metres by it gives world lengths, so 500 m is about 7.85e-5.
constexpr double kR = 6371000.0;
// Dividing by kDeg turns radians into degrees; these are about 43.5748 and 39.7286.
constexpr double kDefaultLatDeg = 0.7605242946393734 / kDeg;
constexpr double kDefaultLonDeg = 0.6933940638843878 / kDeg;

Vector3D eyePosition(const CGeoCamera3D& camera)
{
    // The inverse view maps eye space to the world, and the eye is the origin of eye space.
    return camera.inverseViewMatrix().translation();
}

// World direction of an eye-space axis.
Vector3D worldDirection(const CGeoCamera3D& camera, const Vector3D& eyeAxis)
{
    // mapPoint also applies the translation, so the eye position is subtracted to leave a pure
    // direction. The axis may have any length but zero.
    const Matrix4x4D inverse = camera.inverseViewMatrix();
    return (inverse.mapPoint(eyeAxis) - inverse.translation()).normalized();
}

Vector3D forward(const CGeoCamera3D& camera)
{
    // The camera looks along negative z in eye space, as in OpenGL.
    return worldDirection(camera, Vector3D(0, 0, -1));
}

Vector3D eyeUp(const CGeoCamera3D& camera)
{
    return worldDirection(camera, Vector3D(0, 1, 0));
}

// Local north and east at a geodetic position (radians).
Vector3D northAt(double lat, double lon)
{
    // Derivative of the position by latitude. The y axis runs through the poles, longitude 0 lies
    // on +z and 90 degrees east on +x; at latitude and longitude 0 north is (0, 1, 0).
    return Vector3D(-std::sin(lat) * std::sin(lon), std::cos(lat), -std::sin(lat) * std::cos(lon));
}

Vector3D eastAt(double, double lon)
{
    // East is horizontal at any latitude, so that argument is unused and kept just to match
    // northAt.
    return Vector3D(std::cos(lon), 0.0, -std::sin(lon));
}

double angleDeg(const Vector3D& a, const Vector3D& b)
{
    const double c = dotProduct(a.normalized(), b.normalized());
    // Rounding can push the cosine of nearly parallel vectors just past 1, where acos returns NaN.
    return std::acos(std::max(-1.0, std::min(1.0, c))) / kDeg;
}

// Geodetic degrees and metres of a world point.
void toGeo(const Vector3D& p, double& latDeg, double& lonDeg, double& altM)
{
    const double r = p.length();
    // Reverses geoToUnitSphere, but returns degrees and metres where that takes radians and radii.
    // The point must not be the centre, which has no direction.
    latDeg = std::asin(p.y / r) / kDeg;
    lonDeg = std::atan2(p.x, p.z) / kDeg;
    altM = (r - 1.0) * kR;
}

void expectVectorNear(const Vector3D& a, const Vector3D& b, double tolerance, const char* what)
{
    // A tolerance of 0 asks for equal components; callers use it where both sides come from the
    // same calculation.
    EXPECT_NEAR(a.x, b.x, tolerance) << what;
    EXPECT_NEAR(a.y, b.y, tolerance) << what;
    EXPECT_NEAR(a.z, b.z, tolerance) << what;
}

void expectMatrixNear(const Matrix4x4D& a, const Matrix4x4D& b, double tolerance, const char* what)
{
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(a.constData()[i], b.constData()[i], tolerance) << what << " element " << i;
}

TEST(GeoCamera3D, Defaults)
{
    const CGeoCamera3D camera;
    EXPECT_DOUBLE_EQ(camera.latitude(), 0.7605242946393734);
    EXPECT_DOUBLE_EQ(camera.longitude(), 0.6933940638843878);
    EXPECT_NEAR(camera.altitude(), 500.0, 1e-9);
    EXPECT_EQ(camera.pitch(), -10.0);
    EXPECT_EQ(camera.width(), 1024);
    EXPECT_EQ(camera.height(), 768);
    EXPECT_EQ(camera.viewport(), QRect(0, 0, 1024, 768));
    EXPECT_FLOAT_EQ(camera.frustumLeft(), -30.0f);
    EXPECT_FLOAT_EQ(camera.frustumRight(), 30.0f);
    // With 1024 by 768 pixels the top follows from the 30 degrees at the side: atan(tan 30 /
    // (4/3)) = 23.413.
    EXPECT_NEAR(camera.frustumTop(), 23.413, 5e-4);
    EXPECT_FLOAT_EQ(camera.frustumBottom(), -camera.frustumTop());
    // 2^-26 of the radius is about 9.5 cm.
    EXPECT_EQ(camera.nearPlane(), std::ldexp(1.0, -26));
    // The far plane lies at the horizon, sqrt(h * (h + 2)) for a height h in radii. For 500 m that
    // is 0.012529, close to 80 km.
    EXPECT_NEAR(camera.farPlane(), 0.012529, 1e-6);
    EXPECT_NEAR(camera.farPlane() * kR, 79822.0, 5.0);

    // 10 degrees below the horizon, towards north.
    const double lat = camera.latitude();
    const double lon = camera.longitude();
    expectVectorNear(eyePosition(camera), geoToUnitSphere(lat, lon, 500.0 / kR), 1e-12, "position");
    const Vector3D radial = geoToUnitSphere(lat, lon, 0.0);
    // The view axis is built from local north and the vertical; a pitch of -10 degrees tips it
    // below the horizontal.
    const Vector3D expected = northAt(lat, lon) * std::cos(10 * kDeg) - radial * std::sin(10 * kDeg);
    expectVectorNear(forward(camera), expected, 1e-9, "view axis");
}

TEST(GeoCamera3D, FarPlaneAndClipDistanceByAltitude)
{
    // The horizon distance has a floor of 1000 m. At 5 cm the horizon is about 798 m away, so the
    // floor applies; at -250 m the product under the root is negative and the floor avoids a NaN.
    const struct
    {
        double altitudeM;
        double far;
    } cases[] = {
        {500.0, std::sqrt(500.0 / kR * (500.0 / kR + 2.0))},
        {10000.0, std::sqrt(10000.0 / kR * (10000.0 / kR + 2.0))},
        {0.0, 1000.0 / kR},
        {-250.0, 1000.0 / kR},
        {0.05, 1000.0 / kR},
    };
    for (const auto& c : cases) {
        CGeoCamera3D camera;
        camera.setAltitude(c.altitudeM);
        EXPECT_NEAR(camera.farPlane(), c.far, 1e-15) << c.altitudeM;
        EXPECT_NEAR(camera.clipDistance(), c.far, 1e-15) << c.altitudeM;
        // This distance is in metres, unlike the far plane above, which is in radii.
        EXPECT_NEAR(camera.distanceFromCenter(), kR + c.altitudeM, 1e-6) << c.altitudeM;
    }
}

TEST(GeoCamera3D, FrustumFitsTheViewport)
{
    CGeoCamera3D camera;
    camera.resize(1920, 1080);
    EXPECT_EQ(camera.width(), 1920);
    EXPECT_EQ(camera.viewport(), QRect(0, 0, 1920, 1080));
    EXPECT_FLOAT_EQ(camera.frustumLeft(), -30.0f);
    EXPECT_FLOAT_EQ(camera.frustumRight(), 30.0f);
    // In landscape the horizontal half angle stays at 30 degrees and the vertical one follows,
    // here about 17.99.
    const double top = std::atan(std::tan(30 * kDeg) / (1920.0 / 1080.0)) / kDeg;
    EXPECT_NEAR(camera.frustumTop(), top, 1e-5);
    EXPECT_NEAR(camera.verticalFov(), 2 * top, 1e-5);
    EXPECT_NEAR(camera.horizontalFov(), 60.0, 1e-6);

    // Portrait: the vertical angle rules.
    camera.resize(600, 800);
    // The portrait fit starts from the top angle left by the previous resize, so the order of the
    // two resizes matters. The side becomes atan(tan 17.99 * 0.75), about 13.69 degrees.
    EXPECT_NEAR(camera.frustumTop(), top, 1e-5);
    EXPECT_NEAR(camera.frustumRight(), std::atan(std::tan(top * kDeg) * 0.75) / kDeg, 1e-5);
    EXPECT_FLOAT_EQ(camera.frustumLeft(), -camera.frustumRight());

    // Without auto-fit the angles stay as given, with it setFieldOfView is refitted.
    camera.setAutoFit(false);
    camera.setFieldOfView(90.0, 40.0);
    camera.resize(320, 256);
    EXPECT_FLOAT_EQ(camera.frustumRight(), 45.0f);
    EXPECT_FLOAT_EQ(camera.frustumTop(), 20.0f);
    camera.setAutoFit(true);
    camera.setFieldOfView(90.0, 40.0);
    // The requested 40 degrees of height give way to the aspect ratio 320 / 256 = 1.25: half of 90
    // degrees has tangent 1, so the top is atan(0.8), about 38.66.
    EXPECT_NEAR(camera.frustumTop(), std::atan(1.0 / 1.25) / kDeg, 1e-5);
}

TEST(GeoCamera3D, ProjectionAndFrustumPlanes)
{
    CGeoCamera3D camera;
    // Auto-fit must be off, or the resize below would replace the lopsided angles.
    camera.setAutoFit(false);
    // The order is left, right, top, bottom. Four different values expose swapped sides, which a
    // symmetric frustum would hide.
    camera.setFrustumAngles(-40.0f, 20.0f, 25.0f, -10.0f);
    camera.resize(320, 256);
    const Matrix4x4D p = camera.projectionMatrix();
    const double n = camera.nearPlane();
    const double f = camera.farPlane();

    // Corners of the near plane and depths of the near and far planes land on the clip-space limits.
    const auto ndc = [&](const Vector3D& e) { return p.mapPoint(e); };
    // A tangent times the distance gives the offset from the axis at that depth. The mapped point
    // is already divided by w, with the near plane at -1 and the far plane at 1.
    expectVectorNear(ndc(Vector3D(std::tan(-40 * kDeg) * n, std::tan(25 * kDeg) * n, -n)), Vector3D(-1, 1, -1), 1e-9,
                     "near top left");
    expectVectorNear(ndc(Vector3D(std::tan(20 * kDeg) * f, std::tan(-10 * kDeg) * f, -f)), Vector3D(1, -1, 1), 1e-9,
                     "far bottom right");
    expectMatrixNear(camera.inverseProjectionMatrix() * p, Matrix4x4D(), 1e-9, "inverse projection");
    const QMatrix4x4 pf = camera.projectionMatrixF();
    EXPECT_FLOAT_EQ(pf(0, 0), float(p(0, 0)));
    // Row 3, column 2 makes w the negated eye z, which gives the perspective division.
    EXPECT_FLOAT_EQ(pf(3, 2), -1.0f);

    // Side plane normals point inwards and contain the frustum edges.
    const auto planes = camera.frustumPlaneNormals();
    expectVectorNear(planes[0], Vector3D(0, 0, -1), 0, "near");
    expectVectorNear(planes[1], Vector3D(0, 0, 1), 0, "far");
    // The edges are listed as left, right, bottom, top, matching planes 2 to 5 after near and far.
    const Vector3D edges[4] = {Vector3D(std::tan(-40 * kDeg), 0, -1), Vector3D(std::tan(20 * kDeg), 0, -1),
                               Vector3D(0, std::tan(-10 * kDeg), -1), Vector3D(0, std::tan(25 * kDeg), -1)};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(planes[2 + i].length(), 1.0, 1e-12) << i;
        // A zero product means the edge lies in the plane; the positive product below with the
        // view axis shows that the normal points inwards.
        EXPECT_NEAR(dotProduct(planes[2 + i], edges[i]), 0.0, 1e-12) << i;
        EXPECT_GT(dotProduct(planes[2 + i], Vector3D(0, 0, -1)), 0.0) << i;
    }
    for (const Vector3D& v : camera.secondPlaneBlock())
        EXPECT_EQ(v, Vector3D());

    // A degenerate frustum gives the identity.
    camera.setFrustumAngles(10.0f, 10.0f, 20.0f, -20.0f);
    camera.update();
    EXPECT_EQ(camera.projectionMatrix(), Matrix4x4D());
}

TEST(GeoCamera3D, PositionRoundTrip)
{
    // Covers both hemispheres, points near each pole, both sides of the 180-degree meridian and a
    // height below the sphere.
    const double cases[][3] = {{0, 0, 0},
                               {43.5748323, 39.7285534, 500},
                               {-33.9, 151.2, 12000},
                               {89.5, -120, 100},
                               {-89.9, 10, 0},
                               {12, 179.9, 3},
                               {12, -179.9, 3},
                               {60, -75, -20}};
    for (const auto& c : cases) {
        CGeoCamera3D camera;
        camera.setPosition(c[0], c[1], c[2]);
        EXPECT_NEAR(camera.latitude(), c[0] * kDeg, 1e-12) << c[0] << " " << c[1];
        EXPECT_NEAR(camera.longitude(), c[1] * kDeg, 1e-12) << c[0] << " " << c[1];
        EXPECT_NEAR(camera.altitude(), c[2], 1e-6);
        expectVectorNear(eyePosition(camera), geoToUnitSphere(c[0] * kDeg, c[1] * kDeg, c[2] / kR), 1e-12, "eye");
        // Heading and pitch leave the position alone.
        camera.setOrientation(75.0, -30.0, 0.0);
        EXPECT_NEAR(camera.latitude(), c[0] * kDeg, 1e-12);
        EXPECT_NEAR(camera.longitude(), c[1] * kDeg, 1e-12);
        EXPECT_EQ(camera.pitch(), -30.0);
    }
}

TEST(GeoCamera3D, HeadingTurnsFromNorthTowardsEast)
{
    CGeoCamera3D camera;
    camera.setPosition(20.0, 30.0, 1000.0);
    camera.setOrientation(90.0, 0.0, 0.0);
    expectVectorNear(forward(camera), eastAt(20 * kDeg, 30 * kDeg), 1e-9, "heading 90");
    camera.setOrientation(0.0, 0.0, 0.0);
    expectVectorNear(forward(camera), northAt(20 * kDeg, 30 * kDeg), 1e-9, "heading 0");
    camera.setOrientation(0.0, -90.0, 0.0);
    // Straight down is the reversed local vertical, which has length 1 at height 0.
    expectVectorNear(forward(camera), -geoToUnitSphere(20 * kDeg, 30 * kDeg, 0), 1e-9, "straight down");
}

TEST(GeoCamera3D, MouseRotation)
{
    // 200 pixels to the right turn the heading by 10 degrees.
    CGeoCamera3D turned;
    turned.setPosition(50.0, 8.0, 300.0);
    turned.rotate(QPoint(200, 0));
    CGeoCamera3D reference;
    reference.setPosition(50.0, 8.0, 300.0);
    // The mouse moved sideways only, so the reference keeps the default pitch of -10 degrees.
    reference.setOrientation(10.0, -10.0, 0.0);
    expectMatrixNear(turned.viewMatrix(), reference.viewMatrix(), 1e-12, "heading by mouse");

    // The pitch falls by 0.05 degree per pixel and stops at the limits.
    const struct
    {
        int dy;
        double pitch;
    } cases[] = {{100, -15.0}, {-100, -5.0}, {-10000, 90.0}, {10000, -90.0}};
    for (const auto& c : cases) {
        CGeoCamera3D camera;
        camera.rotateByMouse(QPoint(0, c.dy));
        EXPECT_NEAR(camera.pitch(), c.pitch, 1e-12) << c.dy;
    }
}

TEST(GeoCamera3D, ZoomAndPanMeasureTheHeightAboveGround)
{
    CGeoCamera3D camera;
    camera.setAltitude(1000.0);
    camera.setGroundHeight(float(200.0 / kR));
    camera.zoom(120);
    // The ground height is stored as a float, which can be off by about 1e-5 m at 200 m, more than
    // the tolerance below. The expected value therefore takes the same route through float.
    const double ground = double(float(200.0 / kR)) * kR;
    // Zoom scales the height above ground by exp(delta * 0.0005), not the altitude itself: about
    // 800 m become 849.5 m, so the altitude ends near 1049.5 m.
    EXPECT_NEAR(camera.altitude() - ground, (1000.0 - ground) * std::exp(0.06), 1e-6);
    camera.zoom(-120);
    EXPECT_NEAR(camera.altitude(), 1000.0, 1e-6);
    // The far plane must be recomputed whenever zoom changes the altitude.
    EXPECT_NEAR(camera.farPlane(), camera.horizonDistance(), 1e-15);

    // Below the ground the camera first goes to 1 m above it.
    camera.setGroundHeight(float(1500.0 / kR));
    // A delta of 0 scales by 1, so what remains visible is the lift from 1000 m to 1 m above the
    // 1500 m ground.
    camera.zoom(0);
    EXPECT_NEAR(camera.altitude(), double(float(1500.0 / kR)) * kR + 1.0, 1e-6);

    // Pan moves the position over the sphere and keeps the altitude.
    CGeoCamera3D panned;
    panned.setPosition(10.0, 20.0, 5000.0);
    panned.pan(QPoint(0, 100));
    EXPECT_NEAR(panned.altitude(), 5000.0, 1e-6);
    // Each pixel moves by a tenth of a degree times the height in radii, so the pan slows down
    // near the ground. Here 100 pixels give about 0.00785 degrees.
    const double step = 5000.0 / kR * 0.1 * 100; // degrees
    // Only directions are compared, so the missing altitude of the reference point doesn't matter.
    EXPECT_NEAR(angleDeg(eyePosition(panned), geoToUnitSphere(10 * kDeg, 20 * kDeg, 0)), step, 1e-9);
}

TEST(GeoCamera3D, GeoToScreen)
{
    CGeoCamera3D camera;
    camera.resize(320, 256);
    camera.setPosition(45.0, 10.0, 2000.0);
    camera.setOrientation(30.0, -20.0, 0.0);
    const Vector3D eye = eyePosition(camera);
    const Vector3D axis = forward(camera);
    double lat, lon, alt;

    toGeo(eye + axis * (1000.0 / kR), lat, lon, alt);
    // The middle of the view rounds to x = floor(160.5) = 160 and, with rows counted from the top,
    // y = 256 - 128 - 1 = 127.
    EXPECT_EQ(camera.geoToScreen(lat, lon, alt), QPoint(160, 127));
    // A point behind the eye would still project to a pixel after the division by w, so it must be
    // reported as (-1, -1).
    toGeo(eye - axis * (1000.0 / kR), lat, lon, alt);
    EXPECT_EQ(camera.geoToScreen(lat, lon, alt), QPoint(-1, -1));
    // 40 degrees to the right of the axis lies outside the 30-degree half angle.
    const Vector3D right = worldDirection(camera, Vector3D(1, 0, 0));
    toGeo(eye + (axis + right * std::tan(40 * kDeg)) * (1000.0 / kR), lat, lon, alt);
    EXPECT_EQ(camera.geoToScreen(lat, lon, alt), QPoint(-1, -1));
    // 15 degrees right and up: x = (tan 15 / tan 30 / 2 + 1/2) w, y counted downwards.
    const Vector3D up = eyeUp(camera);
    // The sum isn't a unit vector, which doesn't matter: the pixel depends on the ratios to the
    // axis part.
    toGeo(eye + (axis + right * std::tan(15 * kDeg) + up * std::tan(15 * kDeg)) * (1000.0 / kR), lat, lon, alt);
    const double tanTop = std::tan(camera.frustumTop() * kDeg);
    // The expected pixel is (234, 53): tan 15 / tan 30 is 0.4641, which gives 0.732 * 320 = 234.3,
    // and the row is 256 - 202 - 1.
    const int x = int(std::floor((std::tan(15 * kDeg) / std::tan(30 * kDeg) * 0.5 + 0.5) * 320 + 0.5));
    const int y = 256 - int(std::floor((std::tan(15 * kDeg) / tanTop * 0.5 + 0.5) * 256 + 0.5)) - 1;
    EXPECT_EQ(camera.geoToScreen(lat, lon, alt), QPoint(x, y));

    // Looking straight down with heading 0: north is up and east is right on the screen.
    camera.setOrientation(0.0, -90.0, 0.0);
    EXPECT_EQ(camera.geoToScreen(45.0, 10.0, 0.0), QPoint(160, 127));
    const QPoint north = camera.geoToScreen(45.001, 10.0, 0.0);
    const QPoint east = camera.geoToScreen(45.0, 10.001, 0.0);
    EXPECT_EQ(north.x(), 160);
    EXPECT_LT(north.y(), 127);
    EXPECT_GT(east.x(), 160);
    EXPECT_EQ(east.y(), 127);
}

TEST(GeoCamera3D, HorizonVisibility)
{
    CGeoCamera3D camera;
    camera.setPosition(0.0, 0.0, 500.0);
    const double horizon = std::sqrt(500.0 / kR * (500.0 / kR + 2.0));
    // At 500 m the horizon lies about 0.72 degrees away, so 0.5 is visible on the sphere and 0.8
    // isn't. A point 1000 m high adds its own 1.02 degrees, which puts the limit near 1.73,
    // between 1.3 and 1.9. A point below the sphere directly under the camera counts as visible.
    const struct
    {
        double lonDeg, altM;
        bool visible;
    } cases[] = {{0.5, 0, true}, {0.8, 0, false}, {1.3, 1000, true}, {1.9, 1000, false}, {0.0, -100, true}};
    for (const auto& c : cases) {
        // Starts at an impossible value, because the distance must be filled in for hidden points
        // too. It is the straight line in radii.
        double distance = -1.0;
        EXPECT_EQ(camera.isGeoPointVisible(0.0, c.lonDeg, c.altM, distance), c.visible) << c.lonDeg;
        const Vector3D p = geoToUnitSphere(0.0, c.lonDeg * kDeg, c.altM / kR);
        EXPECT_NEAR(distance, (p - geoToUnitSphere(0, 0, 500.0 / kR)).length(), 1e-12);
    }
    EXPECT_NEAR(camera.horizonDistance(), horizon, 1e-15);
}

TEST(GeoCamera3D, LookAtGeoPointAndEyeTransform)
{
    CGeoCamera3D camera;
    camera.resize(320, 256);
    camera.setPosition(45.0, 10.0, 3000.0);
    const QuaternionD orientation = camera.orientation();
    // The second target lies exactly below the camera, where the view axis is parallel to the
    // local vertical and gives no sideways direction by itself.
    for (const auto& target : {std::array<double, 3>{45.05, 10.02, 100.0}, std::array<double, 3>{45.0, 10.0, 0.0}}) {
        camera.lookAtGeoPoint(target[0], target[1], target[2]);
        EXPECT_EQ(camera.geoToScreen(target[0], target[1], target[2]), QPoint(160, 127));
        // Aiming changes the view alone; orientation and pitch keep describing the old pose, which
        // lets update() restore it.
        EXPECT_EQ(camera.orientation(), orientation);
        EXPECT_EQ(camera.pitch(), -10.0);
    }
    // The next update returns to the pose.
    camera.update();
    EXPECT_NEAR(dotProduct(forward(camera), northAt(45 * kDeg, 10 * kDeg)), std::cos(10 * kDeg), 1e-9);

    // An eye 0.065 m to the right of the head moves the eye along the camera's own x axis.
    const Vector3D before = eyePosition(camera);
    const Vector3D right = worldDirection(camera, Vector3D(1, 0, 0));
    Matrix4x4D pose;
    // The pose is in metres, although the view matrix works in radii.
    pose.translate(0.065, 0.0, 0.0);
    camera.applyEyeTransform(pose);
    // Scaled back to metres, so the tolerance is a tenth of a micrometre.
    expectVectorNear((eyePosition(camera) - before) * kR, right * 0.065, 1e-7, "eye offset");
    // Both matrices have to follow the eye; if one were left behind, their product would not be
    // the identity.
    expectMatrixNear(camera.viewMatrix() * camera.inverseViewMatrix(), Matrix4x4D(), 1e-9, "view inverse");
}

TEST(GeoCamera3D, CopyStateLeavesOwnerFields)
{
    CGeoCamera3D source;
    source.resize(640, 480);
    source.setPosition(-20.0, 100.0, 750.0);
    source.setOrientation(45.0, -30.0, 0.0);
    source.setGroundHeight(0.5f);
    source.addOffset1(3.0f);
    source.shiftUpdateTimes(12.5);

    CGeoCamera3D target;
    // The target gets values of its own that differ from the source, so an unwanted overwrite
    // would be noticed.
    target.setGroundHeight(0.25f);
    target.addOffset2(-1.0f);
    source.copyStateTo(target);
    // The matrices are compared for equality because they are copied, not rebuilt.
    EXPECT_EQ(target.viewMatrix(), source.viewMatrix());
    EXPECT_EQ(target.inverseViewMatrix(), source.inverseViewMatrix());
    EXPECT_EQ(target.projectionMatrix(), source.projectionMatrix());
    EXPECT_EQ(target.projectionMatrixF(), source.projectionMatrixF());
    EXPECT_EQ(target.viewport(), source.viewport());
    EXPECT_EQ(target.latitude(), source.latitude());
    EXPECT_EQ(target.pitch(), -30.0);
    EXPECT_EQ(target.orientation(), source.orientation());
    EXPECT_EQ(target.farPlane(), source.farPlane());
    EXPECT_EQ(target.groundHeight(), 0.25f);
    // addOffset1 feeds index 0 and addOffset2 index 1, so neither the source's 3.0 nor a reset of
    // -1.0 may appear here.
    EXPECT_EQ(target.offset(0), 0.0f);
    EXPECT_EQ(target.offset(1), -1.0f);
    EXPECT_EQ(target.latestUpdateTime(), 0.0);

    // Plain assignment copies everything.
    CGeoCamera3D copy;
    copy = source;
    EXPECT_EQ(copy.groundHeight(), 0.5f);
    EXPECT_EQ(copy.offset(0), 3.0f);
    EXPECT_EQ(copy.latestUpdateTime(), 12.5);
}

TEST(ManagedCamera, DefaultsAndHostPose)
{
    CManagedCamera camera;
    // Unlike the base camera, this one starts looking straight down and without auto-fit.
    EXPECT_EQ(camera.pitch(), -90.0);
    EXPECT_EQ(camera.heading(), 0.0f);
    EXPECT_EQ(camera.roll(), 0.0f);
    EXPECT_FALSE(camera.autoFit());
    const Vector3D radial = geoToUnitSphere(kDefaultLatDeg * kDeg, kDefaultLonDeg * kDeg, 0.0);
    expectVectorNear(forward(camera), -radial, 1e-9, "straight down");
    expectVectorNear(eyeUp(camera), northAt(kDefaultLatDeg * kDeg, kDefaultLonDeg * kDeg), 1e-9, "north up");

    // Position and orientation wait for update().
    const Matrix4x4D before = camera.viewMatrix();
    camera.setPosition(10.0, 20.0, 1000.0);
    camera.setOrientation(90.0, 0.0, 0.0);
    // A setter that rebuilt the matrix at once would already show the new position here.
    EXPECT_EQ(camera.viewMatrix(), before);
    camera.update();
    expectVectorNear(eyePosition(camera), geoToUnitSphere(10 * kDeg, 20 * kDeg, 1000.0 / kR), 1e-12, "eye");
    expectVectorNear(forward(camera), eastAt(10 * kDeg, 20 * kDeg), 1e-9, "looks east");
    EXPECT_EQ(camera.heading(), 90.0f);

    // Roll turns the image about the view axis: with 90 degrees the eye's up lies along east-west.
    camera.setOrientation(0.0, 0.0, 90.0);
    camera.update();
    expectVectorNear(forward(camera), northAt(10 * kDeg, 20 * kDeg), 1e-9, "roll keeps the axis");
    // The absolute value leaves open which way a positive roll turns.
    EXPECT_NEAR(std::fabs(dotProduct(eyeUp(camera), eastAt(10 * kDeg, 20 * kDeg))), 1.0, 1e-9);
}

TEST(ManagedCamera, ChannelYawTurnsAboutTheEyeVertical)
{
    // With a level view the eye's vertical is also the local vertical, so both give the same turn.
    // At -45 degrees they differ: a yaw of 30 about the local vertical would move the axis by
    // about 21 degrees only.
    for (double pitch : {0.0, -45.0}) {
        CManagedCamera host;
        host.setPosition(10.0, 20.0, 1000.0);
        host.setOrientation(90.0, pitch, 0.0);
        host.update();
        CManagedCamera channel = host;
        // The first offset is the pitch and the third the yaw, in degrees.
        channel.setChannelOffsets(0.0f, 0.0f, 30.0f);
        channel.update();
        EXPECT_NEAR(angleDeg(forward(channel), forward(host)), 30.0, 1e-9) << pitch;
        expectVectorNear(eyeUp(channel), eyeUp(host), 1e-9, "eye vertical kept");
        // Positive yaw turns to the right.
        EXPECT_GT(dotProduct(forward(channel), worldDirection(host, Vector3D(1, 0, 0))), 0.0);
        // The pose itself is untouched.
        EXPECT_EQ(channel.latitude(), host.latitude());
        // Offsets are applied on top of the pose, so the channel still reports the host's own
        // position and pitch.
        EXPECT_EQ(channel.pitch(), pitch);
    }
    // Level and heading 90 + yaw 30 looks like heading 120.
    CManagedCamera a;
    // A level camera is needed for this comparison, because a yaw equals a heading change only
    // where the two vertical axes coincide.
    a.setPosition(10.0, 20.0, 1000.0);
    a.setOrientation(90.0, 0.0, 0.0);
    a.setChannelOffsets(0.0f, 0.0f, 30.0f);
    a.update();
    CManagedCamera b;
    b.setPosition(10.0, 20.0, 1000.0);
    b.setOrientation(120.0, 0.0, 0.0);
    b.update();
    expectMatrixNear(a.viewMatrix(), b.viewMatrix(), 1e-12, "yaw as heading");

    // Channel pitch tilts the view up.
    CManagedCamera tilted;
    tilted.setPosition(10.0, 20.0, 1000.0);
    tilted.setOrientation(0.0, 0.0, 0.0);
    tilted.setChannelOffsets(10.0f, 0.0f, 0.0f);
    tilted.update();
    // The product with the local vertical is the sine of the elevation, and it is positive when
    // the view points above the horizon.
    EXPECT_NEAR(dotProduct(forward(tilted), geoToUnitSphere(10 * kDeg, 20 * kDeg, 0)), std::sin(10 * kDeg), 1e-9);

    // copyViewTo hands over only the orientation and the view.
    CGeoCamera3D shared;
    shared.setGroundHeight(0.125f);
    a.copyViewTo(shared);
    EXPECT_EQ(shared.viewMatrix(), a.viewMatrix());
    EXPECT_EQ(shared.inverseViewMatrix(), a.inverseViewMatrix());
    EXPECT_EQ(shared.orientation(), a.orientation());
    // The ground height belongs to the receiving camera, so a camera that shares its view must not
    // overwrite it.
    EXPECT_EQ(shared.groundHeight(), 0.125f);
}

TEST(LookAtCamera, DefaultsLookStraightDown)
{
    CLookAtCamera camera;
    const Vector3D below = geoToUnitSphere(43.5748323 * kDeg, 39.7285534 * kDeg, 0.0);
    expectVectorNear(camera.target(), below, 0, "target");
    expectVectorNear(camera.eye(), geoToUnitSphere(43.5748323 * kDeg, 39.7285534 * kDeg, 500.0 / kR), 0, "eye");
    // The pitch is derived from eye and target here, so it carries rounding and gets a wider
    // tolerance than a stored angle.
    EXPECT_NEAR(camera.pitch(), -90.0, 1e-5);
    EXPECT_NEAR(camera.altitude(), 500.0, 1e-6);
    EXPECT_NEAR(camera.latitude(), 43.5748323 * kDeg, 1e-12);
    EXPECT_NEAR(camera.frustumTop(), 23.413, 5e-4);
    // Looking down, the local vertical runs along the view axis and can't serve as the up vector;
    // it has to be perpendicular to it.
    EXPECT_NEAR(dotProduct(camera.upVector(), below), 0.0, 1e-12);
    EXPECT_NEAR(camera.upVector().length(), 1.0, 1e-12);
    expectVectorNear(forward(camera), -below, 1e-9, "down");
    EXPECT_EQ(camera.geoToScreen(43.5748323, 39.7285534, 0.0), QPoint(512, 383));
    // Deriving the fields a second time must not drift from the first result.
    camera.update();
    EXPECT_NEAR(camera.pitch(), -90.0, 1e-5);
}

// The recomputed base fields reproduce the view through the base formula.
void expectBaseFormulaHolds(const CLookAtCamera& camera, const char* what)
{
    Matrix4x4D view;
    // At a pitch of -90 this rotation is zero and the camera faces the centre of the sphere; at 0
    // it turns by -90 degrees towards the horizon. A point passes through these calls in reverse:
    // the orientation first, then the shift by one radius plus the altitude, then the pitch. That
    // order keeps the pitch from moving the eye.
    view.rotate(-90.0 - camera.pitch(), 1.0, 0.0, 0.0);
    view.translate(0.0, 0.0, -1.0 - camera.altitudeRadii());
    view.rotateQuaternion(camera.orientation());
    expectMatrixNear(view, camera.viewMatrix(), 1e-9, what);
}

TEST(LookAtCamera, ZoomAndOrbit)
{
    CLookAtCamera camera;
    camera.setPosition(30.0, 60.0, 2000.0);
    // The target lies 0.01 degrees north of the point below the eye, about 1.1 km, which gives an
    // oblique view from 2000 m.
    camera.setTargetGeo(30.01, 60.0, 0.0);
    camera.update();
    expectBaseFormulaHolds(camera, "oblique");
    const double distance = (camera.target() - camera.eye()).length();

    camera.zoom(120);
    EXPECT_NEAR((camera.target() - camera.eye()).length(), distance * std::exp(0.06), 1e-14);
    camera.zoom(-240);
    // The factors multiply: 0.06 from the first call and -0.12 from this one leave exp(-0.06) of
    // the starting distance.
    EXPECT_NEAR((camera.target() - camera.eye()).length(), distance * std::exp(-0.06), 1e-14);
    // These deltas give exponents of about a million, where exp overflows to infinity or
    // underflows to 0. At distance 0 the view direction would be lost.
    for (int delta : {-2000000000, 2000000000}) {
        camera.zoom(delta);
        const double d = (camera.target() - camera.eye()).length();
        EXPECT_TRUE(std::isfinite(d) && d > 0.0) << delta;
    }

    CLookAtCamera orbiting;
    orbiting.resize(320, 256);
    orbiting.setPosition(30.0, 60.0, 2000.0);
    orbiting.setTargetGeo(30.01, 60.0, 0.0);
    orbiting.update();
    // The vertical at the target is the axis of a sideways orbit.
    const Vector3D n = orbiting.target().normalized();
    const Vector3D v0 = orbiting.eye() - orbiting.target();
    orbiting.orbit(200, 0);
    const Vector3D v1 = orbiting.eye() - orbiting.target();
    EXPECT_NEAR(v1.length(), v0.length(), 1e-15);
    // An unchanged length and an unchanged part along the vertical together mean a pure turn about
    // that vertical.
    EXPECT_NEAR(dotProduct(v1, n), dotProduct(v0, n), 1e-15);
    // Removes the vertical part, so that the angle is measured in the horizontal plane; between
    // the full offsets it would be smaller than 10 degrees.
    const Vector3D h0 = v0 - n * dotProduct(v0, n);
    const Vector3D h1 = v1 - n * dotProduct(v1, n);
    EXPECT_NEAR(angleDeg(h0, h1), 10.0, 1e-6);
    orbiting.update();
    orbiting.orbit(0, 100);
    EXPECT_NEAR((orbiting.eye() - orbiting.target()).length(), v0.length(), 1e-15);
    // A vertical drag turns the whole offset, so the full vectors are compared: 100 pixels at 0.05
    // degrees give 5.
    EXPECT_NEAR(angleDeg(orbiting.eye() - orbiting.target(), v1), 5.0, 1e-6);
    orbiting.update();
    expectBaseFormulaHolds(orbiting, "after orbit");
    double lat, lon, alt;
    toGeo(orbiting.target(), lat, lon, alt);
    // Orbiting moves the eye around the target, so the target has to stay in the middle pixel.
    EXPECT_EQ(orbiting.geoToScreen(lat, lon, alt), QPoint(160, 127));
}

TEST(LookAtCamera, TargetHandling)
{
    CLookAtCamera camera;
    camera.setPosition(10.0, 10.0, 1000.0);
    // The target falls on the eye and leaves no view direction; update() then replaces it with the
    // centre of the sphere.
    camera.setTargetGeo(10.0, 10.0, 1000.0);
    camera.update();
    EXPECT_EQ(camera.target(), Vector3D(0, 0, 0));
    expectVectorNear(forward(camera), -camera.eye().normalized(), 1e-12, "looks at the centre");
    EXPECT_NEAR(camera.pitch(), -90.0, 1e-5);

    camera.setTargetGeo(10.02, 10.0, 0.0);
    camera.update();
    const Vector3D offset = camera.target() - camera.eye();
    camera.moveTargetGeo(-5.0, 100.0, 50.0);
    expectVectorNear(camera.target(), geoToUnitSphere(-5 * kDeg, 100 * kDeg, 50.0 / kR), 0, "moved target");
    // The eye moves by the same vector as the target, so distance and view direction survive the
    // jump.
    expectVectorNear(camera.target() - camera.eye(), offset, 1e-15, "offset kept");

    camera.setTarget(Vector3D(0.1, 0.2, 0.9));
    // A target is taken as given and not moved onto the sphere; this one lies inside it, about
    // 0.927 from the centre.
    EXPECT_EQ(camera.target(), Vector3D(0.1, 0.2, 0.9));
    camera.setUpVector(Vector3D(0, 0, 3));
    // The up vector is scaled to length 1, so callers may pass any length but zero.
    EXPECT_EQ(camera.upVector(), Vector3D(0, 0, 1));
}
} // namespace
