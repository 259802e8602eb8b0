// Tactical figures: the draw records built from the controller's lists (closed outlines, triangle indices checked,
// volumes of whole triangles only), the plane and segment rules, cleaning by kind and id; on llvmpipe the
// tessellated segment counts, the walls and cover of an area, and areas and lit volumes read back at 64 x 64.

#include "test_track_frame.h"

#include "render/tracks/CTrackManager.h"
#include "render/tracks/TrackMath.h"

#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>

using namespace tracktest;

namespace
{
SVisualPoint vp(double lat, double lon, float alt = 0.0f)
{
    SVisualPoint p;
    p.latitude = lat;
    p.longitude = lon;
    p.altitude = alt;
    return p;
}

// (Copied element by element: QVector's initializer-list path trips a false overflow warning of g++ 12.)
SSymbolFigure figure(quint32 colour, const std::vector<SVisualPoint>& points,
                     const std::vector<SSymbolTriangle>& tris = {})
{
    SSymbolFigure f;
    f.colour = colour;
    for (const SVisualPoint& p : points)
        f.points.append(p);
    for (const SSymbolTriangle& t : tris)
        f.triangles.append(t);
    return f;
}

SSymbolTriangle tri(qint32 a, qint32 b, qint32 c)
{
    SSymbolTriangle t;
    t.a = a;
    t.b = b;
    t.c = c;
    return t;
}

// Degrees of longitude along the equator for a length in km.
double lonForKm(double km)
{
    return km / (kEarth / 1000.0) / kDeg;
}

// A square of about 1.1 km a side in the north-west quarter of a view centred at (0, 0).
std::vector<SVisualPoint> square()
{
    return {vp(0.01, -0.03), vp(0.01, -0.01), vp(0.03, -0.01), vp(0.03, -0.03)};
}

class FigureGL : public GLTest
{
public:
    static void SetUpTestSuite()
    {
        GLTest::SetUpTestSuite();
        glContext()->makeCurrent();
        loadSubstitutes();
    }

protected:
    // Primitives the tessellation made while draw ran.
    static GLuint primitives(const std::function<void()>& draw)
    {
        auto* g = gl();
        GLuint query = 0;
        g->glGenQueries(1, &query);
        g->glBeginQuery(GL_PRIMITIVES_GENERATED, query);
        draw();
        g->glEndQuery(GL_PRIMITIVES_GENERATED);
        GLuint n = 0;
        g->glGetQueryObjectuiv(query, GL_QUERY_RESULT, &n);
        g->glDeleteQueries(1, &query);
        return n;
    }

    Provider provider;
};
} // namespace

TEST(FigureRecords, AreasVolumesAndLines)
{
    CTacticalFigures f; // no context: records only
    // An area of n points: n + 1 vertices (the outline closed), its triangles with indices moved by the vertices
    // before it; a triangle reaching past the figure's points is left out.
    f.setSymbolAreas({figure(0x80FF0000u, square(), {tri(0, 1, 2), tri(0, 2, 3)}),
                      figure(0xFF00FF00u, {vp(1, 1), vp(1, 2), vp(2, 2)}, {tri(0, 1, 3), tri(0, 1, 2), tri(-1, 0, 1)})});
    const std::vector<SFigureRange>& areas = f.ranges(CTacticalFigures::Areas);
    ASSERT_EQ(areas.size(), 2u);
    EXPECT_EQ(areas[0].vertexCount, 5);
    EXPECT_EQ(areas[0].triangleCount, 2);
    EXPECT_EQ(areas[1].firstVertex, 5);
    EXPECT_EQ(areas[1].vertexCount, 4);
    EXPECT_EQ(areas[1].firstTriangle, 2);
    EXPECT_EQ(areas[1].triangleCount, 1);
    EXPECT_EQ(f.areaIndices(), (std::vector<quint32>{0, 1, 2, 0, 2, 3, 5, 6, 7}));
    EXPECT_FLOAT_EQ(areas[0].color[0], 1.0f);
    EXPECT_NEAR(areas[0].color[3], 128.0 / 255.0, 1e-6);
    const std::vector<double>& positions = f.positions(CTacticalFigures::Areas);
    ASSERT_EQ(positions.size(), 9u * 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(positions[16 + size_t(i)], positions[size_t(i)]) << "the outline ends at its first point";

    // Volumes: whole triangles only; each vertex carries its triangle's normal.
    f.setSymbolVolumes({figure(0xFFFFFFFFu, {vp(0, 0), vp(0, 1), vp(1, 0), vp(1, 1)}),
                        figure(0xFFFFFFFFu, {vp(0, 0), vp(0, 1), vp(1, 0)})});
    ASSERT_EQ(f.ranges(CTacticalFigures::Volumes).size(), 1u);
    EXPECT_EQ(f.ranges(CTacticalFigures::Volumes)[0].vertexCount, 3);
    ASSERT_EQ(f.volumeNormals().size(), 12u);
    const Vector3D n(f.volumeNormals()[0], f.volumeNormals()[1], f.volumeNormals()[2]);
    EXPECT_NEAR(n.length(), 1.0, 1e-12);
    EXPECT_GT(dotProduct(n, geo(0.3, 0.3, 0)), 0.99); // up, for points going east then north

    // Lines, and lists that empty their kind.
    f.setSymbolLines({figure(0xFF000000u, {vp(0, 0), vp(0, 1), vp(0, 2)}), figure(0xFF000000u, {vp(0, 0)})});
    ASSERT_EQ(f.ranges(CTacticalFigures::Lines).size(), 2u);
    EXPECT_EQ(f.ranges(CTacticalFigures::Lines)[1].firstVertex, 3);
    f.setSymbolLines({});
    EXPECT_TRUE(f.ranges(CTacticalFigures::Lines).empty());
}

TEST(FigureRecords, CleanByKindAndId)
{
    CTrackManager m;
    const QList<SSymbolFigure> one{figure(0xFFFFFFFFu, {vp(0, 0), vp(0, 1), vp(1, 0)})};
    m.setSymbolLines(one);
    m.setSymbolAreas(one);
    m.setSymbolVolumes(one);
    SVisualClean c;
    c.flags = SVisualClean::SymbolAreas | SVisualClean::SymbolLines | SVisualClean::SymbolVolumes;
    c.objectId = 5;
    m.clean(c); // figures are cleaned only all at once
    EXPECT_EQ(m.figures().ranges(CTacticalFigures::Areas).size(), 1u);
    c.flags = SVisualClean::SymbolAreas;
    c.objectId = 0;
    m.clean(c);
    EXPECT_TRUE(m.figures().ranges(CTacticalFigures::Areas).empty());
    EXPECT_TRUE(m.figures().list(CTacticalFigures::Areas).isEmpty());
    EXPECT_EQ(m.figures().ranges(CTacticalFigures::Lines).size(), 1u);
    EXPECT_EQ(m.figures().ranges(CTacticalFigures::Volumes).size(), 1u);
    c.flags = SVisualClean::SymbolLines | SVisualClean::SymbolVolumes | SVisualClean::Tracks;
    m.clean(c);
    EXPECT_TRUE(m.figures().ranges(CTacticalFigures::Lines).empty());
    EXPECT_TRUE(m.figures().ranges(CTacticalFigures::Volumes).empty());
}

TEST(FigureGeometry, PlaneAndSegments)
{
    using tracks::computeFigurePlane;
    const Vector3D o(0, 0, 0);
    const Vector3D p = computeFigurePlane(o, Vector3D(2, 0, 0), Vector3D(0, 3, 0));
    EXPECT_EQ(p, Vector3D(0, 0, 1));
    EXPECT_EQ(computeFigurePlane(o, Vector3D(1, 1, 1), Vector3D(2, 2, 2)), Vector3D(0, 0, 0));
    EXPECT_EQ(computeFigurePlane(o, o, Vector3D(1, 0, 0)), Vector3D(0, 0, 0));

    const struct
    {
        double km;
        int segments;
    } cases[] = {{0.0, 2}, {10.0, 2}, {90.0, 2}, {120.0, 3}, {3120.0, 63}, {10000.0, 64}};
    for (const auto& c : cases)
        EXPECT_EQ(tracks::figureEdgeSegments(geo(0, 0, 0), geo(0, lonForKm(c.km), 0)), c.segments) << c.km << " km";
}

TEST_F(FigureGL, EdgesAreTessellatedOneSegmentPer50Km)
{
    CTrackManager m;
    ASSERT_TRUE(m.initialize(&provider));
    Frame f(0.0, 0.0, 8000.0);
    for (const auto& c : {std::make_pair(10.0, 2u), std::make_pair(120.0, 3u), std::make_pair(10000.0, 64u)}) {
        m.setSymbolLines({figure(0xFFFFFFFFu, {vp(0, 0), vp(0, lonForKm(c.first))})});
        EXPECT_EQ(primitives([&] { m.renderSymbolLines(f.view); }), c.second) << c.first << " km";
    }
    // Three edges of a line of four points; a line of one point draws nothing.
    m.setSymbolLines({figure(0xFFFFFFFFu, {vp(0, 0), vp(0, 0.01), vp(0.01, 0.01), vp(0.01, 0)}),
                      figure(0xFFFFFFFFu, {vp(0, 0)})});
    EXPECT_EQ(primitives([&] { m.renderSymbolLines(f.view); }), 6u);

    // An area of n points draws n walls and its triangles: four walls and two cover triangles of a small square
    // are twice the two walls of a two-point outline plus 2.
    m.setSymbolAreas({figure(0xFF00FF00u, {vp(0.01, -0.03), vp(0.01, -0.01)})});
    const GLuint twoWalls = primitives([&] { m.renderSymbolAreas(f.view); });
    EXPECT_GT(twoWalls, 0u);
    m.setSymbolAreas({figure(0xFF00FF00u, square(), {tri(0, 1, 2), tri(0, 2, 3)})});
    EXPECT_EQ(primitives([&] { m.renderSymbolAreas(f.view); }), 2 * twoWalls + 2);
    // An empty list: nothing.
    m.setSymbolAreas({});
    EXPECT_EQ(primitives([&] { m.renderSymbolAreas(f.view); }), 0u);
    expectNoGLError("figure edges");
    m.releaseGL();
}

TEST_F(FigureGL, AreaAndVolumeAppearWhereTheyLie)
{
    CTrackManager m;
    ASSERT_TRUE(m.initialize(&provider));
    {
        // The square lies north-west of the view's centre: top left with north up.
        m.setSymbolAreas({figure(0xFF00FF00u, square(), {tri(0, 1, 2), tri(0, 2, 3)})});
        Frame f(0.0, 0.0, 8000.0);
        m.renderSymbolAreas(f.view);
        f.target.readImage().save(QStringLiteral("figure_area.png"));
        EXPECT_EQ(f.target.pixel(23, 41), qRgba(0, 255, 0, 255));
        EXPECT_EQ(f.target.pixel(41, 23), qRgba(0, 0, 0, 255));
        EXPECT_EQ(f.target.pixel(23, 23), qRgba(0, 0, 0, 255));
        EXPECT_EQ(f.target.pixel(41, 41), qRgba(0, 0, 0, 255));
    }
    {
        // Behind the scene: nothing.
        Frame f(0.0, 0.0, 8000.0, 1.0f);
        m.renderSymbolAreas(f.view);
        EXPECT_EQ(f.target.pixel(23, 41), qRgba(0, 0, 0, 255));
    }
    // A volume triangle facing up, lit from above (full colour) and from below (sqrt(0.1) of it).
    const float fromAbove[3] = {0, 0, 1};
    const float fromBelow[3] = {0, 0, -1};
    m.setSymbolVolumes({figure(0xFFC08040u, {vp(-0.01, -0.01), vp(-0.01, 0.01), vp(0.02, 0.0)})});
    for (const auto& c : {std::make_pair(fromAbove, 1.0), std::make_pair(fromBelow, std::sqrt(0.1))}) {
        Frame f(0.0, 0.0, 8000.0, 0.0f, c.first);
        m.renderSymbolVolumes(f.view);
        const QRgb p = f.target.pixel(32, 33);
        EXPECT_NEAR(qRed(p), 192 * c.second, 2);
        EXPECT_NEAR(qGreen(p), 128 * c.second, 2);
        EXPECT_NEAR(qBlue(p), 64 * c.second, 2);
        EXPECT_EQ(f.target.pixel(32, 50), qRgba(0, 0, 0, 255));
    }
    {
        // A volume of four points is refused (one line); nothing is drawn.
        LogCapture log;
        m.setSymbolVolumes({figure(0xFFC08040u, {vp(-0.01, -0.01), vp(-0.01, 0.01), vp(0.02, 0.0), vp(0, 0)})});
        EXPECT_EQ(log.count(QStringLiteral("multiple of 3")), 1);
        Frame f(0.0, 0.0, 8000.0);
        m.renderSymbolVolumes(f.view);
        EXPECT_EQ(f.target.pixel(32, 33), qRgba(0, 0, 0, 255));
    }
    expectNoGLError("figure draws");
    m.releaseGL();
}

VIEWER_GL_TEST_MAIN()
