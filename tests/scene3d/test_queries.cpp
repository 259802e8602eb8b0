// Terrain-intersection and screen-ray queries without the GPU: the geodetic frame of a ray, the test camera, the
// answer records, the screen texel of a pixel, and the scene's query pipeline through the real tile thread (one
// query in flight, answers in request order, id 0 and level rays at a pole answered as misses).

#include "GLTestFixture.h"
#include "SceneTestView.h"
#include "WaitUntil.h"

#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/SceneQueries.h"

#include <QSignalSpy>

#include <cmath>

using namespace rayquery;

namespace
{
constexpr double kDeg = M_PI / 180.0;

void expectNear(const Vector3D& a, const Vector3D& b, double tolerance, const char* what)
{
    EXPECT_NEAR(a.x, b.x, tolerance) << what;
    EXPECT_NEAR(a.y, b.y, tolerance) << what;
    EXPECT_NEAR(a.z, b.z, tolerance) << what;
}

bool finite(const Vector3D& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}
} // namespace

TEST(RayQueries, GeodeticRoundTripOnTheScaledSphere)
{
    const struct
    {
        double lat, lon, alt;
    } cases[] = {{0, 0, 0}, {45.5, -120.25, 1234.5}, {-33.9, 151.2, -400.0}, {89.999, 10.0, 8848.0},
                 {0.0, 180.0, 100000.0}, {-60.0, -179.5, 0.25}};
    for (const auto& c : cases) {
        const Vector3D p = geodeticToGeocentric(c.lat, c.lon, c.alt);
        EXPECT_NEAR(p.length(), 1.0 + c.alt / 6371000.0, 1e-15) << c.lat << " " << c.lon;
        const double r = p.length();
        expectNear(p / r,
                   Vector3D(std::cos(c.lat * kDeg) * std::sin(c.lon * kDeg), std::sin(c.lat * kDeg),
                            std::cos(c.lat * kDeg) * std::cos(c.lon * kDeg)),
                   1e-15, "axes");
        double lat = 0, lon = 0, alt = 0;
        geocentricToGeodetic(p, &lat, &lon, &alt);
        EXPECT_NEAR(lat, c.lat, 1e-9);
        EXPECT_NEAR(std::remainder(lon - c.lon, 360.0), 0.0, 1e-9);
        EXPECT_NEAR(alt, c.alt, 1e-6);
    }
    double lat = 1, lon = 1, alt = 1;
    geocentricToGeodetic(Vector3D(), &lat, &lon, &alt);
    EXPECT_EQ(lat, 0.0);
    EXPECT_EQ(alt, 0.0);
}

TEST(RayQueries, HeadingAndPitchInTheLocalFrame)
{
    // At latitude 0, longitude 0: east is +x, north +y, up +z.
    const Vector3D p0 = geodeticToGeocentric(0.0, 0.0, 0.0);
    expectNear(rayDirection(p0, 90.0, 0.0), Vector3D(1, 0, 0), 1e-12, "heading 90 is east");
    expectNear(rayDirection(p0, 0.0, 0.0), Vector3D(0, 1, 0), 1e-12, "heading 0 is north");
    expectNear(rayDirection(p0, 180.0, 0.0), Vector3D(0, -1, 0), 1e-12, "heading 180 is south");
    expectNear(rayDirection(p0, 0.0, 90.0), Vector3D(0, 0, 1), 1e-12, "pitch 90 is up");

    // Elsewhere: unit length, the pitch is the angle above the horizon, heading 90 runs along the parallel.
    const Vector3D p = geodeticToGeocentric(48.0, 11.0, 500.0);
    const Vector3D up = p.normalized();
    const Vector3D d = rayDirection(p, 30.0, -20.0);
    EXPECT_NEAR(d.length(), 1.0, 1e-12);
    EXPECT_NEAR(dotProduct(d, up), std::sin(-20.0 * kDeg), 1e-12);
    const Vector3D east = rayDirection(p, 90.0, 0.0);
    EXPECT_NEAR(east.y, 0.0, 1e-12);
    EXPECT_NEAR(dotProduct(east, up), 0.0, 1e-12);
    EXPECT_GT(dotProduct(east, crossProduct(Vector3D(0, 1, 0), up)), 0.0);

    // At a pole there is no east: only the vertical component remains, and no NaN anywhere.
    const Vector3D pole = geodeticToGeocentric(90.0, 0.0, 0.0);
    for (double heading : {0.0, 45.0, 270.0}) {
        const Vector3D down = rayDirection(pole, heading, -30.0);
        ASSERT_TRUE(finite(down)) << heading;
        expectNear(down.normalized(), Vector3D(0, -1, 0), 1e-9, "down at the pole");
        ASSERT_TRUE(finite(rayDirection(pole, heading, 0.0)));
    }
    SVisualTerrainIntersectionRequest level;
    level.requestId = 4;
    level.latitude = 90.0;
    const SRayIntersectionQuery q = queryFor(level);
    EXPECT_TRUE(finite(q.start));
    EXPECT_EQ(q.direction, Vector3D()); // nothing to test: answered as a miss
}

TEST(RayQueries, TheTestCameraLooksAlongTheRayAlsoWhenItIsVertical)
{
    const Vector3D start = geodeticToGeocentric(30.0, 40.0, 2000.0);
    for (double pitch : {-90.0, -60.0, 0.0, 89.0}) {
        SRayIntersectionQuery q;
        q.id = 1;
        q.start = start;
        q.direction = rayDirection(start, 10.0, pitch);
        const SRayCamera c = rayCamera(q);
        const Vector3D eye = c.view.map(start);
        const Vector3D far = c.view.map(start + q.direction * kRayLength);
        ASSERT_TRUE(finite(eye) && finite(far)) << pitch;
        expectNear(eye, Vector3D(), 1e-12, "the start is the eye");
        expectNear(far, Vector3D(0, 0, -kRayLength), 1e-12, "the ray is the view axis");
        // The reach of the ray is the depth range of the box.
        double in[4] = {0, 0, -kRayLength, 1}, out[4];
        c.projection.mapVector4(in, out);
        EXPECT_NEAR(out[2] / out[3], 1.0, 1e-9);
        in[0] = kHalfWidth;
        in[2] = 0.0;
        c.projection.mapVector4(in, out);
        EXPECT_NEAR(out[0] / out[3], 1.0, 1e-9);
        EXPECT_NEAR(out[2] / out[3], -1.0, 1e-9);
    }
}

TEST(RayQueries, AnswersCarryTheHitPointOrOnlyTheId)
{
    SRayIntersectionQuery q;
    q.id = 77;
    q.start = geodeticToGeocentric(10.0, 20.0, 1500.0);
    q.direction = -q.start.normalized();
    const SVisualTerrainAnswer hit = answerFor(q, float(1000.0 / 6371000.0), 0x1A3);
    EXPECT_EQ(hit.requestId, 77u);
    EXPECT_EQ(hit.valid, 1);
    EXPECT_EQ(hit.surfaceFlag, 0xA3);
    EXPECT_NEAR(hit.latitude, 10.0, 1e-9);
    EXPECT_NEAR(hit.longitude, 20.0, 1e-9);
    EXPECT_NEAR(hit.height, 500.0, 1e-3);

    // The pick target cleared (0), behind the start, past the reach, not a number: a miss with zeros.
    for (float distance : {0.0f, -1e-5f, float(kRayLength * 1.01), std::nanf("")}) {
        const SVisualTerrainAnswer miss = answerFor(q, distance, 5);
        EXPECT_EQ(miss.requestId, 77u);
        EXPECT_EQ(miss.valid, 0) << distance;
        EXPECT_EQ(miss.surfaceFlag, 0);
        EXPECT_EQ(miss.latitude, 0.0);
        EXPECT_EQ(miss.longitude, 0.0);
        EXPECT_EQ(miss.height, 0.0f);
    }
}

TEST(RayQueries, ScreenPixelsToDepthTexels)
{
    // The depth texture has its origin bottom-left and may be larger than the view (whole 32-pixel tiles).
    const struct
    {
        QSize viewport, depth;
        QPoint pixel, texel;
    } cases[] = {
        {{320, 240}, {320, 240}, {0, 0}, {0, 239}},     // top-left
        {{320, 240}, {320, 240}, {319, 239}, {319, 0}}, // bottom-right
        {{80, 64}, {96, 64}, {0, 0}, {0, 63}},
        {{80, 64}, {96, 64}, {79, 63}, {95, 0}},
        {{80, 64}, {96, 64}, {40, 32}, {48, 31}},
        {{80, 64}, {96, 64}, {500, -20}, {95, 63}}, // outside the view: clamped
    };
    for (const auto& c : cases) {
        const QPointF point = normalisedScreenPoint(c.pixel, c.viewport);
        EXPECT_EQ(depthTexel(point, c.depth), c.texel) << c.pixel.x() << "," << c.pixel.y();
    }
    EXPECT_EQ(normalisedScreenPoint(QPoint(0, 0), QSize(4, 2)), QPointF(0.125, 0.75));
}

namespace
{
class QueryScene : public CGeoScene3D_2
{
public:
    using CGeoScene3D_2::CGeoScene3D_2;
    using CGeoScene3D_2::m_queryReady;
};

SVisualTerrainIntersectionRequest request(quint32 id, double lat, double pitch)
{
    SVisualTerrainIntersectionRequest r;
    r.requestId = id;
    r.latitude = lat;
    r.longitude = 30.0;
    r.altitude = 1000.0f;
    r.angle1 = 45.0f;
    r.angle2 = float(pitch);
    return r;
}
} // namespace

class RayQueryScene : public GLTest
{};

// Requests waiting behind the one in flight are bounded: one more drops the oldest waiting one (never the one in
// flight), which gets no answer.
TEST_F(RayQueryScene, WaitingRequestsAreBounded)
{
    QueryScene scene(nullptr, smallSceneSizes(4, 16));
    QSignalSpy answers(&scene, &IVisualScene::terrainRequestAnswered);
    scene.m_queryReady = true;
    for (int id = 1; id <= CGeoScene3D_2::kMaxRayQueries + 2; ++id)
        scene.requestTerrainIntersection(request(quint32(id), 10.0, -45.0));
    ASSERT_EQ(scene.rayQueries().size(), CGeoScene3D_2::kMaxRayQueries);
    EXPECT_EQ(scene.rayQueries().first().id, 1u); // in flight
    EXPECT_EQ(scene.rayQueries().at(1).id, 4u);   // 2 and 3 were dropped
    ASSERT_TRUE(waitUntil([&] { return scene.rayQueries().isEmpty(); }, 60000));
    EXPECT_EQ(answers.count(), CGeoScene3D_2::kMaxRayQueries);
}

// With no tile loaded the tile thread answers every ray with an empty list: each request is answered as a miss
// with its own id, in request order, one at a time; id 0 and a level ray at the pole do not hold anything up.
TEST_F(RayQueryScene, RequestsAreAnsweredInOrderOneAtATime)
{
    QueryScene scene(nullptr, smallSceneSizes(4, 16));
    QSignalSpy answers(&scene, &IVisualScene::terrainRequestAnswered);
    QSignalSpy selects(&scene, &CGeoScene3D_2::selectRayIntersectionTiles);

    scene.requestTerrainIntersection(request(9, 10.0, -45.0)); // before the first tile data: dropped
    EXPECT_EQ(selects.count(), 0);
    EXPECT_TRUE(scene.rayQueries().isEmpty());

    scene.m_queryReady = true;
    const quint32 ids[] = {5, 0, 7, 8, 11};
    scene.requestTerrainIntersection(request(5, 10.0, -45.0));
    scene.requestTerrainIntersection(request(0, 10.0, -45.0));
    scene.requestTerrainIntersection(request(7, 90.0, 0.0)); // level at the pole
    scene.requestTerrainIntersection(request(8, 12.0, -10.0));
    scene.requestTerrainIntersection(request(11, 12.0, 30.0));
    // Only the first is in flight so far.
    ASSERT_EQ(selects.count(), 1);
    EXPECT_EQ(selects.at(0).at(0).toUInt(), 5u);
    EXPECT_EQ(scene.rayQueries().size(), 5);

    ASSERT_TRUE(waitUntil([&] { return answers.count() == 5; }, 10000));
    for (int i = 0; i < 5; ++i) {
        const auto a = qvariant_cast<SVisualTerrainAnswer>(answers.at(i).at(0));
        EXPECT_EQ(a.requestId, ids[i]);
        EXPECT_EQ(a.valid, 0);
        EXPECT_EQ(a.height, 0.0f);
    }
    EXPECT_TRUE(scene.rayQueries().isEmpty());
    // The tile thread saw the testable queries and, at the end, the closing id 0.
    QList<uint> selected;
    for (const QList<QVariant>& s : selects)
        selected.append(s.at(0).toUInt());
    EXPECT_EQ(selected, (QList<uint>{5u, 8u, 11u, 0u}));

    // The closing id 0 gets no answer from the tile thread; a new request starts again at once.
    QCoreApplication::processEvents();
    EXPECT_EQ(answers.count(), 5);
    scene.requestTerrainIntersection(request(12, 1.0, -5.0));
    ASSERT_TRUE(waitUntil([&] { return answers.count() == 6; }, 10000));
    EXPECT_EQ(qvariant_cast<SVisualTerrainAnswer>(answers.at(5).at(0)).requestId, 12u);
}

TEST_F(RayQueryScene, TheTestResultAnswersTheQueryInFlight)
{
    QueryScene scene(nullptr, smallSceneSizes(4, 16));
    scene.m_queryReady = true;
    QSignalSpy answers(&scene, &IVisualScene::terrainRequestAnswered);
    scene.requestTerrainIntersection(request(21, 10.0, -90.0));
    scene.requestTerrainIntersection(request(22, 10.0, -90.0));
    // The result of the query in flight, as the query thread reports it (the id it carries does not matter).
    scene.onIntersectionTestReady(999, float(400.0 / 6371000.0), 3);
    ASSERT_GE(answers.count(), 1);
    const auto a = qvariant_cast<SVisualTerrainAnswer>(answers.at(0).at(0));
    EXPECT_EQ(a.requestId, 21u);
    EXPECT_EQ(a.valid, 1);
    EXPECT_EQ(a.surfaceFlag, 3);
    EXPECT_NEAR(a.latitude, 10.0, 1e-6);
    EXPECT_NEAR(a.longitude, 30.0, 1e-6);
    EXPECT_NEAR(a.height, 600.0f, 0.05f);
    ASSERT_TRUE(waitUntil([&] { return answers.count() == 2; }, 10000));
    EXPECT_EQ(qvariant_cast<SVisualTerrainAnswer>(answers.at(1).at(0)).requestId, 22u);
    // A late result with nothing in flight changes nothing.
    scene.onIntersectionTestReady(1, 0.001f, 1);
    EXPECT_EQ(answers.count(), 2);
}

VIEWER_GL_TEST_MAIN()
