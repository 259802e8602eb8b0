// Warp and blend meshes of a projector channel on the CPU: the default grid, a moved control point, grid sizes that
// do not divide the map, the edge-blend ramp, and the channels that must be refused.
#include "net/SWarpChannel.h"
#include "render/warp/WarpMeshes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace warp;

namespace
{
// The map is one row-major run, row 0 at the top and column 0 at the left. Nothing here checks the
// range, so row and column must stay within 0 to 80, and callers need a map of full size.
Vec2f at(const std::vector<Vec2f>& map, int row, int column)
{
    return map[size_t(row) * kMapSize + column];
}

// The accepted baseline for the refusal cases: all edges are enabled and each curve holds exactly
// as many points as its count says. Changing the count or a curve alone breaks that agreement.
SWarpChannel channelWithEdges()
{
    SWarpChannel c;
    for (SWarpEdge& e : c.edges) {
        e.enabled = true;
        e.count = 3;
        e.curveA = {QPointF(0, 0), QPointF(0.5, 0.8), QPointF(1, 1)};
        e.curveB = {QPointF(0, 0.1), QPointF(0.5, 0.9), QPointF(1, 1.1)};
    }
    return c;
}
} // namespace

TEST(WarpMeshes, DefaultGridIsTheIdentityAndCornersLookAlongTheFrustum)
{
    const SWarpChannel c;
    // An empty text from channelProblem means the channel is usable.
    ASSERT_TRUE(channelProblem(c).isEmpty());
    const auto map = buildWarpMap(c);
    // Stops the test on a short map, because at() would read past its end.
    ASSERT_EQ(map.size(), size_t(kMapEntries));
    for (int r = 0; r < kMapSize; ++r)
        for (int col = 0; col < kMapSize; ++col) {
            // Columns 0, 40 and 80 give x = -1, 0 and 1. Rows run downwards while y points up, so
            // row 0 gives y = 1 and row 80 gives -1.
            EXPECT_NEAR(at(map, r, col)[0], col / 40.0 - 1.0, 1e-6) << r << "," << col;
            EXPECT_NEAR(at(map, r, col)[1], 1.0 - r / 40.0, 1e-6) << r << "," << col;
        }

    const auto dirs = buildDirectionMap(c);
    // The default frustum opens 30 degrees to each side, with y forward and z up. The top-left
    // corner looks along (-t, 1, t), of length n = sqrt(1 + 2/3) = 1.291, so its unit direction is
    // about (-0.447, 0.775, 0.447).
    const double t = std::tan(30.0 * M_PI / 180.0);
    const double n = std::sqrt(1.0 + 2.0 * t * t);
    struct Corner { int index; double x, z; } corners[] = {
        {0, -t, t}, {80, t, t}, {80 * kMapSize, -t, -t}, {kMapEntries - 1, t, -t}};
    for (const Corner& k : corners) {
        EXPECT_NEAR(dirs[size_t(k.index)][0], k.x / n, 1e-6) << k.index;
        EXPECT_NEAR(dirs[size_t(k.index)][1], 1.0 / n, 1e-6) << k.index;
        EXPECT_NEAR(dirs[size_t(k.index)][2], k.z / n, 1e-6) << k.index;
    }
    for (const Vec3f& d : dirs)
        ASSERT_NEAR(d[0] * d[0] + d[1] * d[1] + d[2] * d[2], 1.0, 1e-5);
}

TEST(WarpMeshes, MovedCentrePointBendsTheMeshThroughIt)
{
    SWarpChannel c;
    // Index 4 is row 1, column 1 of the default 3 x 3 grid, which lands on map entry (40, 40).
    c.controlPoints[4] = QPointF(0.2, 0.1);
    const auto map = buildWarpMap(c);
    // The values fit a Catmull-Rom spline whose missing outer neighbour is extrapolated as 2 *
    // edge - next. Halfway from border to centre, x = (0.2 + 9 * 0 + 9 * 0.2 - 0) / 16 = 0.125,
    // which is 0.625 of the move where straight lines would give 0.5. Halfway in both directions
    // the share is 0.625 * 0.625 = 0.390625, so (20, 20) has x = -0.5 + 0.078125.
    struct Case { int r, col; double x, y; } cases[] = {
        {40, 40, 0.2, 0.1},
        {20, 40, 0.125, 0.5625},
        {20, 20, -0.421875, 0.5390625},
        {60, 60, 0.578125, -0.4609375},
        {0, 0, -1.0, 1.0}, // the border points stay
        {80, 80, 1.0, -1.0},
    };
    for (const Case& k : cases) {
        EXPECT_NEAR(at(map, k.r, k.col)[0], k.x, 1e-6) << k.r << "," << k.col;
        EXPECT_NEAR(at(map, k.r, k.col)[1], k.y, 1e-6) << k.r << "," << k.col;
    }
}

TEST(WarpMeshes, GridSizesFillTheWholeMap)
{
    // 2 x 2 reproduces the bilinear mapping of its four points; 4 x 4 (3 cells do not divide 80) still reaches the
    // last row and column instead of leaving them at zero.
    SWarpChannel two;
    two.columns = two.rows = 2;
    // The grid has to be rebuilt after its size changes, since the number of control points must
    // equal columns x rows.
    two.resetGrid();
    two.controlPoints[3] = QPointF(0.6, -0.8); // bottom-right pulled in
    const auto bilinear = buildWarpMap(two);
    for (int r = 0; r <= 80; r += 16)
        for (int col = 0; col <= 80; col += 16) {
            // u runs to the right and v downwards. At u = v = 0.5 the formulas give (-0.1, 0.05),
            // and at u = v = 1 the moved corner itself.
            const double u = col / 80.0, v = r / 80.0;
            const double x = (1 - v) * (-1 + 2 * u) + v * ((1 - u) * -1 + u * 0.6);
            const double y = (1 - v) * 1 + v * (-0.8 * u + -1 * (1 - u));
            EXPECT_NEAR(at(bilinear, r, col)[0], x, 1e-6) << r << "," << col;
            EXPECT_NEAR(at(bilinear, r, col)[1], y, 1e-6) << r << "," << col;
        }

    SWarpChannel four;
    four.columns = four.rows = 4;
    four.resetGrid();
    const auto identity = buildWarpMap(four);
    for (int r = 0; r < kMapSize; ++r)
        for (int col = 0; col < kMapSize; ++col) {
            ASSERT_NEAR(at(identity, r, col)[0], col / 40.0 - 1.0, 1e-6) << r << "," << col;
            ASSERT_NEAR(at(identity, r, col)[1], 1.0 - r / 40.0, 1e-6) << r << "," << col;
        }
    const auto dirs = buildDirectionMap(four);
    // The bottom-right direction has y of about 0.775, whereas an entry left unfilled would be
    // zero.
    EXPECT_GT(dirs.back()[1], 0.5f);
}

TEST(WarpMeshes, BlendRampPassesThroughItsPoints)
{
    const QVector<QPointF> ramp = {QPointF(0, 0), QPointF(0.5, 0.8), QPointF(1, 1)};
    for (const auto& ab : {std::pair<int, int>(1, 3), std::pair<int, int>(3, 1)}) {
        const QVector<QPointF> out = buildBlendRamp(ramp, ab.first, ab.second);
        // Three points make 2 segments of 40 steps that share their joint: 2 * 40 + 1 = 81. The
        // middle point therefore sits at index 40.
        ASSERT_EQ(out.size(), 81);
        // QPointF compares with a small tolerance, so rounding in the spline does not fail these
        // checks.
        EXPECT_EQ(out[0], QPointF(0, 0));
        EXPECT_EQ(out[40], QPointF(0.5, 0.8));
        EXPECT_EQ(out[80], QPointF(1, 1));
        for (int i = 1; i < out.size(); ++i)
            EXPECT_GT(out[i].x(), out[i - 1].x()) << i; // monotone, no loop or overshoot back
    }

    const QVector<QPointF> two = {QPointF(0, 0), QPointF(1, 0.5)};
    // Two points come back unchanged; curveSamples does the filling in, and sample 40 of 0 to 80
    // is the midpoint (0.5, 0.25).
    EXPECT_EQ(buildBlendRamp(two, 1, 2), two);
    const auto line = curveSamples(two);
    ASSERT_EQ(line.size(), size_t(kCurveSamples));
    EXPECT_FLOAT_EQ(line[40][0], 0.5f);
    EXPECT_FLOAT_EQ(line[40][1], 0.25f);

    // Four points give 3 segments of 27 samples (79 points); the upload still gets 81 from first to last.
    const QVector<QPointF> four = {QPointF(0, 0), QPointF(0.3, 0.5), QPointF(0.7, 0.9), QPointF(1, 1)};
    const QVector<QPointF> curve = buildBlendRamp(four, 1, 4);
    ASSERT_EQ(curve.size(), 79);
    const auto samples = curveSamples(curve);
    EXPECT_FLOAT_EQ(samples.front()[0], 0.0f);
    EXPECT_FLOAT_EQ(samples.back()[0], 1.0f);
    EXPECT_FLOAT_EQ(samples.back()[1], 1.0f);
}

TEST(WarpMeshes, UnusableChannelsAreRefused)
{
    // The baseline must pass first, or the refusals below would prove nothing about the spoiled
    // field.
    ASSERT_TRUE(channelProblem(channelWithEdges()).isEmpty());
    struct Case
    {
        const char* name;
        // Grid cases call resetGrid so that the points match the new size and only the size itself
        // is at fault; 2 x 4 skips it, leaving 9 points for 8 places. The frustum angles are
        // measured outwards, so left = -30 puts the left side onto the right one at 30 and leaves
        // no width.
        std::function<void(SWarpChannel&)> spoil;
    } cases[] = {
        {"one column", [](SWarpChannel& c) { c.columns = 1; c.resetGrid(); }},
        {"one row", [](SWarpChannel& c) { c.rows = 1; c.resetGrid(); }},
        {"no grid", [](SWarpChannel& c) { c.columns = c.rows = 0; c.resetGrid(); }},
        {"points not columns x rows", [](SWarpChannel& c) { c.controlPoints.removeLast(); }},
        {"directions not columns x rows", [](SWarpChannel& c) { c.controlDirections.append(SWarpDirection()); }},
        {"columns x rows not the count", [](SWarpChannel& c) { c.columns = 2; c.rows = 4; }},
        {"edge count 1", [](SWarpChannel& c) { c.edges[SWarpChannel::Left].count = 1; }},
        {"disabled edge count 0", [](SWarpChannel& c) { c.edges[SWarpChannel::Top].enabled = false; c.edges[SWarpChannel::Top].count = 0; }},
        {"curve shorter than its count", [](SWarpChannel& c) { c.edges[SWarpChannel::Right].curveB.removeLast(); }},
        {"curve longer than its count", [](SWarpChannel& c) { c.edges[SWarpChannel::Bottom].curveA.append(QPointF(2, 2)); }},
        {"repeated curve point", [](SWarpChannel& c) { c.edges[SWarpChannel::Top].curveA[1] = QPointF(0, 0); }},
        {"frustum angle 90", [](SWarpChannel& c) { c.top = 90.0; }},
        {"frustum angle over 90", [](SWarpChannel& c) { c.left = 120.0; }},
        {"frustum angle -90", [](SWarpChannel& c) { c.bottom = -90.0; }},
        {"frustum angle NaN", [](SWarpChannel& c) { c.right = std::nan(""); }},
        {"empty frustum", [](SWarpChannel& c) { c.left = -30.0; }},
    };
    for (const Case& k : cases) {
        // A new channel for each case keeps one case's damage out of the next.
        SWarpChannel c = channelWithEdges();
        k.spoil(c);
        EXPECT_FALSE(channelProblem(c).isEmpty()) << k.name;
        // A refused channel never divides by zero: the maps stay zero-filled and finite.
        for (const Vec2f& p : buildWarpMap(c))
            ASSERT_TRUE(p[0] == 0.0f && p[1] == 0.0f) << k.name;
    }

    // Disabled edges keep whatever curves they carry (the default record has none).
    SWarpChannel c = channelWithEdges();
    c.edges[SWarpChannel::Top].enabled = false;
    // The count stays 3 while curveA is empty: curve lengths matter only on enabled edges, though
    // the count is checked on disabled ones too, as the case with count 0 shows.
    c.edges[SWarpChannel::Top].curveA.clear();
    EXPECT_TRUE(channelProblem(c).isEmpty());
}
