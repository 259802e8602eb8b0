// The tree and imposter draws: their programs link on llvmpipe within the sampler budget; the imposter view choice,
// the imposter / 3D tree switch, the split of the shadow lists and the season rule on the CPU and the same shader
// functions on the GPU; a level-18 tile with one small species drawn into a G-buffer and read back.
#include "GLFunctionHarness.h"
#include "GLTestFixture.h"

#include "app/BindlessSubstitute.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLObject.h"
#include "app/IContextProvider.h"
#include "app/ShaderSource.h"
#include "scene3d/core/FrameCameraBlock.h"
#include "scene3d/core/FrameRecords.h"
#include "terrain/vegetation/CForestRenderer.h"
#include "terrain/vegetation/ForestDraw.h"
#include "terrain/vegetation/ForestTables.h"

#include <QDir>
#include <QImage>
#include <QMatrix4x4>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QVector3D>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <vector>

using namespace forest;

namespace
{
class TestProvider : public IContextProvider
{};

// Looks up the function table of the context that is current at the time of the call, so every
// helper that goes through it, including the G-buffer's member initialisers, needs a current
// context.
QOpenGLFunctions_4_5_Compatibility* g()
{
    return currentGLFunctions();
}

// The lattice point (i, j) of a view index.
std::pair<int, int> latticePoint(int view)
{
    // Inverts imposterViewIndex by trying every lattice point with |i| + |j| <= 8. The row j holds
    // 2 * (8 - |j|) + 1 points, which makes 145 points over the 17 rows. Searching avoids a second
    // copy of the numbering formula, so the rebuild check below relies on a single definition of
    // it.
    for (int j = -8; j <= 8; ++j)
        for (int i = -(8 - std::abs(j)); i <= 8 - std::abs(j); ++i)
            if (imposterViewIndex(i, j) == view)
                return {i, j};
    // A point far outside the diamond stands for "no such view": |99| + |99| breaks the bound of 8
    // that the caller asserts, so an unknown index stops the test instead of entering the sums.
    return {99, 99};
}

// The octahedral point of a direction, scaled to the lattice (the point the barycentric weights must rebuild).
QVector2D latticePosition(QVector3D d)
{
    // Directions below the horizon are flattened onto it, which puts them on the rim of the
    // diamond. For (0.3, 0.2, -0.8) z becomes 0, n is the sum of |x| and |y|, and the result is
    // (0.3 / 0.5 * 8, 0.2 / 0.5 * 8) = (4.8, 3.2), whose parts add up to 8. The normalised length
    // cancels out. Straight down is not a valid input, as n would be 0.
    d.setZ(std::max(d.z(), 0.0f));
    const float n = std::abs(d.x()) + std::abs(d.y()) + d.z();
    return QVector2D(d.x(), d.y()) / n * 8.0f;
}

// The directions shared by the CPU test and the shader comparison. The fixed seed repeats the same
// set on each run, so the index n printed by a failing comparison can be looked up again.
std::vector<QVector3D> testDirections()
{
    // The exact view directions come first because they are the degenerate case of the weights:
    // the point falls on a lattice corner, where one weight is 1 and the other two are 0.
    std::vector<QVector3D> out = imposterViewDirections();
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // The absolute value keeps the random directions in the upper half. Nine in ten are lifted by
    // 0.01 before normalising; each tenth one is not, so it may come as close to the horizon as
    // the generator happens to go.
    for (int k = 0; k < 300; ++k)
        out.push_back(QVector3D(u(rng), u(rng), std::abs(u(rng)) + (k % 10 == 0 ? 0.0f : 0.01f)).normalized());
    // The rim, the poles of the diamond and directions below the horizon.
    out.push_back(QVector3D(1, 0, 0));
    // On the lattice this is the corner (0, -8) of the diamond, and the direction before it is (8,
    // 0). The next one, (-0.5, 0.5, 0), lands on (-4, 4), halfway along an edge. At such places a
    // triangle can easily reach outside the lattice.
    out.push_back(QVector3D(0, -1, 0));
    out.push_back(QVector3D(-0.5f, 0.5f, 0.0f).normalized());
    // Below the horizon, so both the tested function and latticePosition have to flatten it in the
    // same way; the expected point is (4.8, 3.2).
    out.push_back(QVector3D(0.3f, 0.2f, -0.8f).normalized());
    out.push_back(QVector3D(0, 0, 1));
    return out;
}

// Gives the compute harness one entry point for several shader functions, picked by fn. The eight
// floats of an argument record arrive as a (the first four) and b (the last four), and one vec4
// comes back, so the three views and their weights need two calls, fn 0 and fn 1. Indices and
// booleans return as floats; view numbers up to 144 are exact in a float. For fn 2 the order in a
// is level, lod, plain-colour flag, camera lod level.
const char* kEvaluate = R"(
vec4 evaluate(int fn, vec4 a, vec4 b)
{
    if (fn == 0) {
        ImposterViews v = calcLayersOctahedron(a.xyz);
        return vec4(vec3(v.views), float(v.best));
    }
    if (fn == 1)
        return vec4(calcLayersOctahedron(a.xyz).weights, 0.0);
    if (fn == 2) {
        int level = int(a.x);
        return vec4(imposterDrawn(level, a.y, a.z > 0.0) ? 1.0 : 0.0, nearTreeDrawn(a.y) ? 1.0 : 0.0,
                    shadowDrawn(true, level, a.w) ? 1.0 : 0.0, shadowDrawn(false, level, a.w) ? 1.0 : 0.0);
    }
    return vec4(float(treeSeason(a.x > 0.0, a.y > 0.0, a.z, uint(a.w), b.x > 0.0, b.y > 0.0)), 0.0, 0.0, 0.0);
}
)";

// Builds the compute program that runs evaluate over a list of arguments. A failed build is
// reported here with its log, but ADD_FAILURE does not leave the function, so the invalid program
// is still returned and the caller has to assert isValid() before using it.
GLProgram buildHarness()
{
    using B = CShaderProgramBuilder;
    B b(QStringLiteral("forest draw rules"));
    // The evaluate text goes in front of the harness's main source, which calls it. The #line
    // directive restarts the numbering between them, so that compile errors in the main source
    // show its own line numbers rather than ones shifted by the text above.
    const QByteArray text = QByteArray(kEvaluate) + "\n#line 1\n" + readFileBytes(glharness::mainFile());
    b.addStageSource(B::Compute, text,
                     {QStringLiteral(":/gl/bindless.glsl"), QStringLiteral(":/deferred_header.glsl"),
                      QStringLiteral(":/frameTileBlock.glsl"), QStringLiteral(":/plantHeader.glsl"),
                      QStringLiteral(":/plantResources.glsl"), QStringLiteral(":/forestHash.glsl"),
                      QStringLiteral(":/treeImposterFunc.glsl")});
    GLProgram p = b.build();
    if (!p.isValid())
        ADD_FAILURE() << b.log().toStdString();
    return p;
}
} // namespace

// ---------------------------------------------------------------- rules on the CPU

TEST(ForestDrawRules, EachViewDirectionChoosesItsViewAndTheTopIs72)
{
    // A direction taken from the view table must find itself again. Its weight is summed over all
    // three slots because the view may sit in any of them, and a sum of 1 leaves nothing for the
    // two neighbours.
    const std::vector<QVector3D> views = imposterViewDirections();
    for (int v = 0; v < kNumImposterViews; ++v) {
        const SImposterViewChoice c = imposterViewsForDirection(views[size_t(v)]);
        EXPECT_EQ(c.best, v) << v;
        float w = 0.0f;
        for (int k = 0; k < 3; ++k)
            if (c.views[size_t(k)] == v)
                w += c.weights[size_t(k)];
        EXPECT_NEAR(w, 1.0f, 1e-5f) << v;
    }
    EXPECT_EQ(imposterViewsForDirection(QVector3D(0, 0, 1)).best, kTopImposterView);
    // Views are numbered row by row from j = -8, and within a row from the smallest i. The eight
    // rows below j = 0 hold 1 + 3 + ... + 15 = 64 points, so (-8, 0) is view 64, the centre (0, 0)
    // is 64 + 8 = 72, and the last point (0, 8) is 144.
    EXPECT_EQ(imposterViewIndex(0, 0), 72);
    EXPECT_EQ(imposterViewIndex(-8, 0), 64);
    EXPECT_EQ(imposterViewIndex(0, -8), 0);
    EXPECT_EQ(imposterViewIndex(0, 8), 144);
}

TEST(ForestDrawRules, ThreeNeighbouringViewsWithWeightsThatRebuildTheDirection)
{
    for (const QVector3D& d : testDirections()) {
        const SImposterViewChoice c = imposterViewsForDirection(d);
        float sum = 0.0f;
        QVector2D rebuilt;
        // A set drops duplicates, so a size of 3 proves that the three views differ. This must
        // hold even where the direction lies on a corner or an edge and one or two weights are 0.
        std::set<int> distinct;
        for (int k = 0; k < 3; ++k) {
            const int v = c.views[size_t(k)];
            ASSERT_GE(v, 0);
            ASSERT_LT(v, kNumImposterViews);
            distinct.insert(v);
            const auto [i, j] = latticePoint(v);
            ASSERT_LE(std::abs(i) + std::abs(j), 8) << v;
            EXPECT_GE(c.weights[size_t(k)], 0.0f);
            sum += c.weights[size_t(k)];
            // Weighting the three lattice points must give back the point of the direction itself.
            // This ties views and weights together: a right set of views with swapped weights
            // would still sum to 1 but would miss the expected position.
            rebuilt += c.weights[size_t(k)] * QVector2D(float(i), float(j));
        }
        EXPECT_EQ(distinct.size(), 3u) << d.x() << " " << d.y() << " " << d.z();
        EXPECT_NEAR(sum, 1.0f, 1e-5f);
        // Neighbours: one lattice step apart at most (a triangle of the lattice).
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
                // A spread of at most one step along each axis, together with the three views
                // being distinct, means that they are corners of one lattice cell.
                const auto pa = latticePoint(c.views[size_t(a)]), pb = latticePoint(c.views[size_t(b)]);
                EXPECT_LE(std::abs(pa.first - pb.first), 1);
                EXPECT_LE(std::abs(pa.second - pb.second), 1);
            }
        const QVector2D expected = latticePosition(d);
        EXPECT_NEAR(rebuilt.x(), expected.x(), 1e-3f) << d.x() << " " << d.y() << " " << d.z();
        EXPECT_NEAR(rebuilt.y(), expected.y(), 1e-3f) << d.x() << " " << d.y() << " " << d.z();
        // The best view carries the largest weight.
        const float best = *std::max_element(c.weights.begin(), c.weights.end());
        for (int k = 0; k < 3; ++k)
            if (c.views[size_t(k)] == c.best) {
                // Compares the weight rather than the index of the largest one, so that a tie,
                // such as a direction halfway between two views, accepts either view as the best.
                EXPECT_FLOAT_EQ(c.weights[size_t(k)], best);
            }
    }
}

TEST(ForestDrawRules, ALevel18TreeIsImposterOrTreeNeverBothNorNeither)
{
    // Around lod -0.5 (projected radius sqrt(2) x the imposter size) and far from it.
    const float lods[] = {-3.0f, -0.5001f, -0.5f, -0.4999f, 0.0f, 4.0f};
    for (float lod : lods) {
        // For two booleans "not equal" is an exclusive or. Both true would draw the tree twice,
        // both false would leave a gap while the camera crosses the switch distance. The values
        // 0.0001 either side of -0.5 probe the border itself.
        EXPECT_NE(imposterDrawn(18, lod, false), nearTreeDrawn(lod)) << lod;
        EXPECT_EQ(nearTreeDrawn(lod), lod < -0.5f) << lod;
        // Other levels always draw imposters (no near trees there); plain-colour mode keeps the imposter.
        EXPECT_TRUE(imposterDrawn(17, lod, false)) << lod;
        EXPECT_TRUE(imposterDrawn(18, lod, true)) << lod;
    }
    // Exactly at the switch radius: the imposter.
    const float size = 64.0f;
    // The argument works out to log2(1 / sqrt(2)) = -0.5. The near test is strictly "less than",
    // so equality belongs to the imposter. The size cancels out; 64 could be any positive number.
    EXPECT_TRUE(imposterDrawn(18, std::log2(size / (std::sqrt(2.0f) * size)), false));
}

TEST(ForestDrawRules, ShadowListsAreExclusiveAtLevel17Point5)
{
    const float levels[] = {14.0f, 17.0f, 17.4999f, 17.5f, 17.5001f, 18.5f, 20.0f};
    for (float l : levels) {
        // The first argument picks the list: true for the triple list, false for the shadow list.
        // A level-18 tile may stand in both lists, so at each camera level exactly one of them has
        // to cast it; with both, the shadow is drawn twice, and with neither it vanishes. The
        // level 17.5 itself goes to the triple list.
        EXPECT_NE(shadowDrawn(true, 18, l), shadowDrawn(false, 18, l)) << l;
        EXPECT_EQ(shadowDrawn(true, 18, l), l >= 17.5f) << l;
        // Tiles below level 18 are only in the shadow list; the triple list holds level 18 only.
        EXPECT_TRUE(shadowDrawn(false, 16, l)) << l;
    }
}

TEST(ForestDrawRules, OneTreeIn31ShowsWinterInAutumn)
{
    int winter = 0, autumn = 0;
    // 3100 consecutive random numbers hold each remainder of 31 exactly 100 times. Only remainder
    // 0 turns to winter, which gives 100 winter trees and leaves 30 * 100 = 3000 autumn ones.
    for (std::uint32_t r = 0; r < 31u * 100u; ++r) {
        const ETreeSeason s = treeSeason(false, true, 0.0f, r, true, true);
        winter += s == SeasonWinter ? 1 : 0;
        autumn += s == SeasonAutumn ? 1 : 0;
        EXPECT_EQ(s == SeasonWinter, r % 31u == 0u) << r;
    }
    EXPECT_EQ(winter, 100);
    EXPECT_EQ(autumn, 3000);
    struct Case
    {
        bool winterMode, autumnMode;
        float snow;
        std::uint32_t random;
        bool hasAutumn, hasWinter;
        ETreeSeason expected;
    };
    // The random number 62 is 2 * 31, a tree that would show winter in autumn if it had both
    // materials. The first two rows use it to pin the fallbacks: without a winter material it
    // stays autumn, and without an autumn material it goes to summer even though a winter material
    // exists. In winter mode the random number has no part in these rows; snow and the winter
    // material decide.
    const Case cases[] = {
        {false, true, 0.0f, 62, true, false, SeasonAutumn},  // no winter material: the autumn one
        {false, true, 0.0f, 62, false, true, SeasonSummer},  // no autumn material: summer
        {false, false, 0.0f, 31, true, true, SeasonSummer},  // summer by default
        {true, false, 0.5f, 5, true, true, SeasonWinter},    // snowed on in winter
        {true, false, 0.0f, 5, true, true, SeasonSummer},    // no snow
        {true, false, 0.5f, 5, true, false, SeasonSummer},   // no winter material
    };
    for (const Case& c : cases)
        EXPECT_EQ(treeSeason(c.winterMode, c.autumnMode, c.snow, c.random, c.hasAutumn, c.hasWinter), c.expected)
            << c.random << " " << c.hasAutumn << c.hasWinter << c.winterMode;
}

// ---------------------------------------------------------------- programs and the shader twins

class ForestDrawGL : public GLTest
{};

TEST_F(ForestDrawGL, ProgramsLinkWithinTheSamplerBudget)
{
    // Declared before the renderer, so it is destroyed after it, and the address given to
    // initialize() stays valid for the renderer's whole life.
    TestProvider provider;
    CForestRenderer renderer;
    ASSERT_TRUE(renderer.initialize(&provider));
    GLint limits[6] = {};
    g()->glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &limits[CShaderProgramBuilder::Fragment]);
    for (int p = 0; p < CForestRenderer::DrawProgramCount; ++p) {
        const auto program = CForestRenderer::EDrawProgram(p);
        EXPECT_NE(renderer.drawProgram(program), 0u) << CForestRenderer::drawProgramName(program);
        int total = 0;
        for (int s = 0; s < CShaderProgramBuilder::StageCount; ++s) {
            // The bound applies to each stage on its own, while the sum over the stages is used
            // just to show that the program samples something at all. A total of 0 would mean that
            // the samplers were not counted or were all optimised away.
            EXPECT_LE(renderer.drawProgramSamplers(program, s), 32) << CForestRenderer::drawProgramName(program);
            total += renderer.drawProgramSamplers(program, s);
        }
        EXPECT_GT(total, 0) << CForestRenderer::drawProgramName(program);
    }
    expectNoGLError("draw programs");
    // Empty lists and a zero draw bound draw nothing and leave no error.
    renderer.renderImposters(64, 64);
    renderer.renderTrees(64, 64, 0.0f, QVector2D(1, 0), 3.0f);
    renderer.renderShadows();
    expectNoGLError("empty draws");
    renderer.releaseGL();
    // A name of 0 after the release shows that the program handle is reset and does not go on
    // naming a deleted object.
    EXPECT_EQ(renderer.drawProgram(CForestRenderer::ProgramImposterTriple), 0u);
}

TEST_F(ForestDrawGL, ShaderRulesMatchTheCpu)
{
    loadSubstitutes();
    GLProgram program = buildHarness();
    ASSERT_TRUE(program.isValid());
    const std::vector<QVector3D> directions = testDirections();
    std::vector<glharness::Args> args;
    for (const QVector3D& d : directions)
        args.push_back({d.x(), d.y(), d.z(), 0, 0, 0, 0, 0});
    // The same arguments run twice, once for the view indices and once for the weights, since one
    // call returns four floats. Results keep the order of the arguments, so entry n belongs to
    // directions[n] in both.
    const auto views = glharness::run(g(), program.id(), 0, args);
    const auto weights = glharness::run(g(), program.id(), 1, args);
    for (size_t n = 0; n < directions.size(); ++n) {
        const SImposterViewChoice c = imposterViewsForDirection(directions[n]);
        for (int k = 0; k < 3; ++k) {
            // The indices must be equal, not just close: a different triangle on the GPU would
            // blend other pictures than the CPU rule names. The weights get a tolerance of 1e-4
            // for the different float arithmetic.
            EXPECT_EQ(int(views[n][size_t(k)]), c.views[size_t(k)]) << n;
            EXPECT_NEAR(weights[n][size_t(k)], c.weights[size_t(k)], 1e-4f) << n;
        }
        EXPECT_EQ(int(views[n][3]), c.best) << n;
    }

    std::vector<glharness::Args> switches;
    // Every combination of 3 levels, 5 lods, 4 camera levels and 2 plain-colour settings, 120
    // records in all. The values crowd around the two borders, lod -0.5 and camera level 17.5,
    // where a "<" written as "<=" in one of the twins would show.
    for (int level : {16, 17, 18})
        for (float lod : {-2.0f, -0.5001f, -0.5f, -0.4999f, 1.0f})
            for (float lodLevel : {17.0f, 17.4999f, 17.5f, 18.0f})
                for (float plain : {0.0f, 1.0f})
                    switches.push_back({float(level), lod, plain, lodLevel, 0, 0, 0, 0});
    const auto out = glharness::run(g(), program.id(), 2, switches);
    for (size_t n = 0; n < switches.size(); ++n) {
        const auto& a = switches[n];
        const int level = int(a[0]);
        EXPECT_EQ(out[n][0] > 0.5f, imposterDrawn(level, a[1], a[2] > 0.0f)) << n;
        EXPECT_EQ(out[n][1] > 0.5f, nearTreeDrawn(a[1])) << n;
        EXPECT_EQ(out[n][2] > 0.5f, shadowDrawn(true, level, a[3])) << n;
        EXPECT_EQ(out[n][3] > 0.5f, shadowDrawn(false, level, a[3])) << n;
        // The comparison with the CPU already implies this; it is repeated on the raw shader
        // results so that the message names the lod at which a tree is drawn twice or not at all.
        // Plain-colour mode is left out because it keeps the imposter in any case.
        if (level == 18 && a[2] == 0.0f) {
            EXPECT_NE(out[n][0] > 0.5f, out[n][1] > 0.5f) << "imposter and tree at lod " << a[1];
        }
        if (level == 18) {
            EXPECT_NE(out[n][2] > 0.5f, out[n][3] > 0.5f) << "shadow lists at " << a[3];
        }
    }

    std::vector<glharness::Args> seasons;
    // 248 random numbers contain 8 multiples of 31, so both outcomes of the autumn rule occur.
    // They travel as floats and are cast back to unsigned integers in the shader, which is exact
    // for numbers this small.
    for (std::uint32_t r = 0; r < 31u * 8u; ++r)
        seasons.push_back({0.0f, 1.0f, 0.0f, float(r), 1.0f, 1.0f, 0, 0});
    seasons.push_back({1.0f, 0.0f, 0.3f, 7.0f, 1.0f, 1.0f, 0, 0});
    seasons.push_back({0.0f, 1.0f, 0.0f, 62.0f, 0.0f, 1.0f, 0, 0});
    const auto season = glharness::run(g(), program.id(), 3, seasons);
    for (size_t n = 0; n < seasons.size(); ++n) {
        const auto& a = seasons[n];
        EXPECT_EQ(int(season[n][0]), int(treeSeason(a[0] > 0, a[1] > 0, a[2], std::uint32_t(a[3]), a[4] > 0,
                                                     a[5] > 0)))
            << n;
    }
    expectNoGLError("rules");
}

// ---------------------------------------------------------------- culling by the crown box and the emitters' wind

namespace
{
// The prototype is needed because getParticleWind is defined in a source added on its own with
// addStage. The tree matrices scale metres to units, so points and box extents stay in metres,
// while the sphere, tested in camera space, needs its radius multiplied by u. Both crown shapes
// are centred one vertRadius above the foot.
const char* kCullAndWind = R"(
vec3 getParticleWind(vec3 cameraPosition);

vec4 evaluate(int fn, vec4 a, vec4 b)
{
    if (fn == 0) {
        // A tree standing upright in the view (tree z along camera y, tree y away from the camera), its foot at
        // a (metres, camera space); b = (horRadius, vertRadius, boundingSphereRadius).
        float u = camera.metersToUnits;
        mat4 mv = mat4(vec4(u, 0.0, 0.0, 0.0), vec4(0.0, 0.0, -u, 0.0), vec4(0.0, u, 0.0, 0.0), vec4(a.xyz * u, 1.0));
        vec3 centre = (mv * vec4(0.0, 0.0, b.y, 1.0)).xyz;
        return vec4(sphereOutsideFrustum(centre, b.z * u) ? 1.0 : 0.0,
                    boxOutsideFrustum(mv, vec3(0.0, 0.0, b.y), vec3(b.x, b.x, b.y)) ? 1.0 : 0.0, 0.0, 0.0);
    }
    if (fn == 1)
        return vec4(getParticleWind(a.xyz * camera.metersToUnits), 0.0);
    // A tree turned by a.x radians about its up (camera z here), its foot 10 m ahead, in the ground wind b.xy at
    // b.z m/s.
    float u = camera.metersToUnits, c = cos(a.x), s = sin(a.x);
    mat4 mv = mat4(vec4(c * u, s * u, 0.0, 0.0), vec4(-s * u, c * u, 0.0, 0.0), vec4(0.0, 0.0, u, 0.0),
                   vec4(0.0, 10.0 * u, 0.0, 1.0));
    return vec4(windInTreeFrame(mv, b.xy, b.z), 0.0);
}
)";
} // namespace

// Trees are culled by their crown's oriented box as well as by its sphere: a tall thin tree just beyond the left
// edge of the view, whose sphere still reaches into it, is dropped. The wind the emitters blow is read from the
// particle-field lists of the point's screen tile: outward from a field's centre, falling off to its edge, nothing
// outside it, nothing from a tile that does not list the emitter, nothing without emitters.
TEST_F(ForestDrawGL, CrownBoxCullAndEmitterWindInGlsl)
{
    loadSubstitutes();
    using B = CShaderProgramBuilder;
    B b(QStringLiteral("crown box and wind"));
    b.define("PARTICLE_WIND");
    b.addStageSource(B::Compute, QByteArray(kCullAndWind) + "\n#line 1\n" + readFileBytes(glharness::mainFile()),
                     {QStringLiteral(":/gl/bindless.glsl"), QStringLiteral(":/deferred_header.glsl"),
                      QStringLiteral(":/frameTileBlock.glsl"), QStringLiteral(":/plantHeader.glsl"),
                      QStringLiteral(":/plantResources.glsl"), QStringLiteral(":/forestHash.glsl"),
                      QStringLiteral(":/treeImposterFunc.glsl")});
    b.addStage(B::Compute, QStringLiteral(":/particleWind.glsl"), {QStringLiteral(":/deferred_header.glsl")});
    b.addStage(B::Compute, QStringLiteral(":/particleFieldBounds.glsl"));
    GLProgram program = b.build();
    ASSERT_TRUE(program.isValid()) << b.log().toStdString();

    // A 90 degree camera over a 64 x 64 frame of 2 x 2 tiles of 32 pixels.
    SCameraBlock cam{};
    // A scale of 1 on both axes puts the side planes at |x| = |z|, the 90 degrees stated above. A
    // point 20 m ahead is therefore in view up to 20 m to the left or right, which the trees below
    // build on.
    cam.projectionRow[0] = 1.0f;
    cam.projectionRow[2] = 1.0f;
    cam.nearPlane = float(0.5 / 6371000.0);
    cam.unitsToMeters = 6371000.0f;
    cam.metersToUnits = float(1.0 / 6371000.0);
    cam.viewport[2] = cam.viewport[3] = 64;
    for (int i = 0; i < 4; ++i)
        cam.localToCamera[5 * i] = 1.0f; // the local frame is camera space
    GLBuffer camera = GLBuffer::create();
    g()->glNamedBufferStorage(camera, sizeof cam, &cam, 0);
    g()->glBindBufferBase(GL_UNIFORM_BUFFER, 0, camera);

    struct Tree
    {
        const char* what;
        float x, z; // foot, metres (5 m below the eye)
        bool sphereOut, boxOut;
    };
    // The left plane is x = z, so a tree axis at (-23, -20) lies 3 / sqrt(2) = 2.1 m outside it.
    // The sphere of 10 m still reaches in, but the box extends just (1 + 1) / sqrt(2) = 1.4 m
    // towards the plane, its 10 m of height running parallel to it. At x = -40 the distance is
    // 14.1 m and the sphere is out as well.
    const Tree trees[] = {{"in view", -15.0f, -20.0f, false, false},
                          {"thin and tall beyond the left edge", -23.0f, -20.0f, false, true},
                          {"far beyond the left edge", -40.0f, -20.0f, true, true},
                          {"behind the camera", 0.0f, 20.0f, true, true}};
    std::vector<glharness::Args> args;
    for (const Tree& t : trees)
        args.push_back({t.x, -5.0f, t.z, 0.0f, 1.0f, 10.0f, 10.0f, 0.0f});
    const auto culled = glharness::run(g(), program.id(), 0, args);
    for (size_t i = 0; i < args.size(); ++i) {
        EXPECT_EQ(culled[i][0] > 0.5f, trees[i].sphereOut) << trees[i].what;
        EXPECT_EQ(culled[i][1] > 0.5f, trees[i].boxOut) << trees[i].what;
    }

    // One emitter (slot 1) 10 m ahead, its field 5 m round, 8 m/s at its centre, listed by tile (1, 1) only.
    const float u = float(1.0 / 6371000.0);
    // Each emitter takes eight floats, so slot 1 starts at float 8: its centre (0, 0, -10 m), its
    // radius of 5 m and its speed of 8. Lengths are in units, the speed in m/s. Slot 0 stays all
    // zero; using slot 1 shows that the index read from the tile list is followed.
    const float fields[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -10 * u, 5 * u, 8, 0, 0, 0};
    GLBuffer fieldBuffer = GLBuffer::create(), indexBuffer = GLBuffer::create();
    g()->glNamedBufferStorage(fieldBuffer, sizeof fields, fields, 0);
    std::vector<quint32> indices(4 * 1024, 0);
    // Each tile has room for 1024 entries, and tiles are numbered row by row, so the list of tile
    // (1, 1), number 3, starts at 3 * 1024. Its single entry names emitter 1, matching the count
    // of 1 in the last texel below.
    indices[3 * 1024] = 1;
    g()->glNamedBufferStorage(indexBuffer, GLsizeiptr(indices.size() * 4), indices.data(), 0);
    const quint32 counts[4] = {0, 0, 0, 1}; // tiles (0, 0), (1, 0), (0, 1), (1, 1)
    GLTexture tiles = GLTexture::create(GL_TEXTURE_2D);
    g()->glTextureStorage2D(tiles, 1, GL_R32UI, 2, 2);
    g()->glTextureSubImage2D(tiles, 0, 0, 0, 2, 2, GL_RED_INTEGER, GL_UNSIGNED_INT, counts);
    // An integer texture must be sampled with nearest filtering. With the linear default filters
    // it counts as incomplete, and the shader would not get the counts stored here.
    g()->glTextureParameteri(tiles, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    g()->glTextureParameteri(tiles, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    g()->glBindTextureUnit(CForestRenderer::kWindTilesUnit, tiles);
    g()->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, CForestRenderer::kWindIndicesBinding, indexBuffer);
    g()->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, CForestRenderer::kWindFieldsBinding, fieldBuffer);
    g()->glProgramUniform1ui(program.id(), 21, 1024u);
    g()->glProgramUniform2i(program.id(), 22, 5, 5);
    g()->glProgramUniform1ui(program.id(), 23, 2u);
    // 2 m right of the centre (tile (1, 1): up is +y, the frame's upper half); 2 m up; beyond the field; in a tile
    // that does not list it.
    const std::vector<glharness::Args> points = {{2, 0.5f, -10, 0, 0, 0, 0, 0},
                                                 {0.5f, 2, -10, 0, 0, 0, 0, 0},
                                                 {6, 0.5f, -10, 0, 0, 0, 0, 0},
                                                 {-2, 0.5f, -10, 0, 0, 0, 0, 0}};
    const auto wind = glharness::run(g(), program.id(), 1, points);
    // The wind points away from the centre, with the speed scaled by the square of 1 - r / 5. For
    // the first point r = sqrt(2 * 2 + 0.5 * 0.5) = 2.06, the falloff squared is 0.345, and the
    // speed is 2.76 m/s, of which 2.68 goes along x. The third point has r = 6.02 and gets zero.
    // No point sits on the centre, where d / r would be undefined.
    const auto expected = [](QVector3D d) {
        const float r = d.length();
        const float falloff = 1.0f - r / 5.0f;
        return r < 5.0f ? d / r * 8.0f * falloff * falloff : QVector3D();
    };
    for (size_t i = 0; i < 3; ++i) {
        const QVector3D e = expected(QVector3D(points[i][0], points[i][1], 0.0f));
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(wind[i][size_t(k)], e[k], 1e-3f) << "point " << i << " axis " << k;
    }
    // This point is 2.06 m from the centre, as near as the first one, but it projects to pixel 32
    // - 0.2 * 32 = 25.6, in the left column of tiles. The zero therefore comes from the tile list
    // and not from the distance.
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(wind[3][size_t(k)], 0.0f) << "a tile that does not list the emitter";
    // Uniform 23 was 2 so that slots 0 and 1 counted; with 0 the same buffers and tile lists stay
    // bound, and the wind still has to be exactly zero.
    g()->glProgramUniform1ui(program.id(), 23, 0u);
    const auto none = glharness::run(g(), program.id(), 1, points);
    EXPECT_EQ(none[0][0], 0.0f) << "no emitters, no wind";

    // The ground wind in a tree's frame: every tree is turned about its up at random, and an east wind blows east
    // across each of them (in its frame turned back by its turn), whatever the turn.
    std::vector<glharness::Args> turns;
    for (float turn : {0.0f, 0.7f, 1.5708f, 3.0f})
        turns.push_back({turn, 0, 0, 0, 1.0f, 0.0f, 6.0f, 0});
    const auto treeWind = glharness::run(g(), program.id(), 2, turns);
    for (size_t i = 0; i < turns.size(); ++i) {
        const float turn = turns[i][0];
        // The wind is the camera-space vector (6, 0, 0) projected on the tree's own axes, (cos,
        // sin) and (-sin, cos). For a turn of 0.7 that gives 6 * 0.765 = 4.59 along x and -6 *
        // 0.644 = -3.87 along y. Results in metres per second also show that the matrix's tiny
        // scale is divided out.
        EXPECT_NEAR(treeWind[i][0], 6.0f * std::cos(turn), 1e-3f) << "turn " << turn;
        EXPECT_NEAR(treeWind[i][1], -6.0f * std::sin(turn), 1e-3f) << "turn " << turn;
        EXPECT_NEAR(treeWind[i][2], 0.0f, 1e-3f) << "turn " << turn;
    }
    expectNoGLError("crown box and wind");
}

// ---------------------------------------------------------------- one level-18 tile drawn and read back

namespace
{
constexpr double kUnitsPerMetre = 1.0 / 6371000.0;
constexpr int kFrame = 128;

// A plain material record (128 bytes, no maps) with linear albedo bytes.
void appendMaterial(std::vector<std::uint32_t>& table, std::uint32_t rgba)
{
    // Starts from 32 zero words and copies the floats in bit by bit, since the table is made of
    // unsigned words. The colour has red in its lowest byte: 0xFF204070 is R 0x70, G 0x40, B 0x20.
    // Each call adds exactly 32 words, so the n-th call makes material n - 1, which the indices
    // used later rely on.
    std::uint32_t m[32] = {};
    m[1] = rgba;
    float roughness = 0.5f, opacity = 1.0f, scale = 1.0f;
    std::memcpy(&m[4], &roughness, 4);
    std::memcpy(&m[5], &opacity, 4);
    std::memcpy(&m[8], &scale, 4);
    std::memcpy(&m[9], &scale, 4);
    m[12] = std::uint32_t(-1);
    table.insert(table.end(), m, m + 32);
}

// A small tree: a straight 4 m trunk carrying 12 leaves on its upper half.
void growSmallTree(CTreeGenerator& generator)
{
    // Old nodes are cleared first because the generator belongs to the renderer and may hold
    // another species. Nodes link both ways, by parent and by children, so a change to one key has
    // to be made in both places. All nodes have to be in before reset() and generate(), and the
    // result stays in the generator for addSpeciesGeometry to take.
    generator.clearNodes();
    generator.setSeed(3);
    STreeNode root;
    root.key = 0;
    root.parent = -1;
    root.children = {1};
    root.kind = 0;
    generator.insertNode(root);
    STreeNode trunk;
    trunk.key = 1;
    trunk.parent = 0;
    trunk.children = {2};
    trunk.kind = 0;
    trunk.length = 4.0f;
    trunk.radiusStart = 0.6f;
    trunk.radiusEnd = 0.3f;
    // Equal minimum and maximum angles leave no room for random variation, so the trunk grows
    // straight up and the tests can compute where its foot, crown and top appear.
    for (int i = 0; i < 3; ++i)
        trunk.angleMin[i] = trunk.angleMax[i] = 0.0f;
    trunk.segments = 2;
    generator.insertNode(trunk);
    STreeNode leaves;
    leaves.key = 2;
    leaves.parent = 1;
    leaves.kind = 1;
    leaves.count = 12;
    leaves.coordMin = 0.5f;
    leaves.coordMax = 1.0f;
    leaves.length = 1.2f;
    leaves.angleMin[0] = 30.0f;
    leaves.angleMax[0] = 100.0f;
    leaves.angleMin[1] = -180.0f;
    leaves.angleMax[1] = 180.0f;
    leaves.segments = 2;
    generator.insertNode(leaves);
    generator.reset();
    generator.generate(0);
}

// Makes a one-layer array texture with a single mip level. GL_LINEAR as the minifying filter is
// needed with it, as no smaller levels are stored. The texels must hold size * size times the
// components of pixelFormat; GL converts the floats to the stored format, also for the 8-bit mask.
GLTexture arrayTexture(GLenum format, int size, GLenum pixelFormat, const std::vector<float>& texels)
{
    GLTexture t = GLTexture::create(GL_TEXTURE_2D_ARRAY);
    g()->glTextureStorage3D(t, 1, format, size, size, 1);
    g()->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    g()->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    g()->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    g()->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    g()->glTextureSubImage3D(t, 0, 0, 0, 0, size, size, 1, pixelFormat, GL_FLOAT, texels.data());
    return t;
}

GLBuffer bufferWith(const void* data, GLsizeiptr bytes)
{
    GLBuffer b = GLBuffer::create();
    g()->glNamedBufferStorage(b, bytes, data, GL_DYNAMIC_STORAGE_BIT);
    return b;
}

// Writes through a buffer-to-buffer copy, which also works on immutable storage made without
// GL_DYNAMIC_STORAGE_BIT, where glNamedBufferSubData fails. The data always goes to offset 0, so
// entry 0 of a list or command buffer is what gets set. The temporary source may be deleted on
// return, as GL finishes the copy first.
void copyInto(GLuint target, const void* data, GLsizeiptr bytes)
{
    GLBuffer source = bufferWith(data, bytes);
    g()->glCopyNamedBufferSubData(source, target, 0, 0, bytes);
}

// QMatrix4x4 stores its elements column by column, the layout that GLSL expects of a mat4, so the
// 16 floats are copied as they are.
void storeMatrix(float* out, const QMatrix4x4& m)
{
    std::memcpy(out, m.constData(), 16 * sizeof(float));
}

// The G-buffer of the frame at a small size: emission, packed surface, velocity, reversed depth.
struct SGBuffer
{
    GLTexture emission = GLTexture::create(GL_TEXTURE_2D);
    GLTexture surface = GLTexture::create(GL_TEXTURE_2D);
    GLTexture velocity = GLTexture::create(GL_TEXTURE_2D);
    GLTexture depth = GLTexture::create(GL_TEXTURE_2D);
    GLFramebuffer fbo = GLFramebuffer::create();

    SGBuffer()
    {
        g()->glTextureStorage2D(emission, 1, GL_R11F_G11F_B10F, kFrame, kFrame);
        g()->glTextureStorage2D(surface, 1, GL_RGBA32UI, kFrame, kFrame);
        g()->glTextureStorage2D(velocity, 1, GL_RG16F, kFrame, kFrame);
        g()->glTextureStorage2D(depth, 1, GL_DEPTH_COMPONENT32F, kFrame, kFrame);
        g()->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, emission, 0);
        g()->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT1, surface, 0);
        g()->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT3, velocity, 0);
        g()->glNamedFramebufferTexture(fbo, GL_DEPTH_ATTACHMENT, depth, 0);
        // Fragment output 2 is switched off and output 3 goes to velocity. The position in this
        // array is the output location in the shader, so the GL_NONE has to stay for velocity to
        // keep its place.
        const GLenum buffers[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_NONE, GL_COLOR_ATTACHMENT3};
        g()->glNamedFramebufferDrawBuffers(fbo, 4, buffers);
    }
    void bindCleared()
    {
        g()->glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        g()->glViewport(0, 0, kFrame, kFrame);
        const GLuint zero[4] = {0, 0, 0, 0};
        const float black[4] = {0, 0, 0, 0};
        // With reversed depth 0 is infinitely far, so the buffer is cleared to 0 and nearer
        // fragments win with GL_GREATER. Clearing to 1 would reject every fragment. The depth test
        // itself is switched on by prepareFrame, and the framebuffer stays bound for the draws
        // that follow.
        const float depthZero = 0.0f;
        g()->glClearNamedFramebufferfv(fbo, GL_COLOR, 0, black);
        g()->glClearNamedFramebufferuiv(fbo, GL_COLOR, 1, zero);
        g()->glClearNamedFramebufferfv(fbo, GL_COLOR, 2, black);
        g()->glClearNamedFramebufferfv(fbo, GL_DEPTH, 0, &depthZero);
        g()->glDepthFunc(GL_GREATER);
    }
    std::vector<std::uint32_t> readSurface() const
    {
        std::vector<std::uint32_t> out(size_t(kFrame) * kFrame * 4);
        g()->glGetTextureImage(surface, 0, GL_RGBA_INTEGER, GL_UNSIGNED_INT, GLsizei(out.size() * 4), out.data());
        return out;
    }
};

// Covered pixels of a packed surface read-back (material id 2) and their albedo bytes.
struct SCoverage
{
    int count = 0;
    QVector2D centroid;
    // Starts at impossible rows, so that the first covered pixel sets both. With nothing covered
    // they stay at 128 and -1, which is why the tests assert the count before looking at the rows.
    int lowestRow = kFrame, highestRow = -1;
    QImage picture{kFrame, kFrame, QImage::Format_RGB32};
    std::vector<std::uint32_t> albedo; // per pixel, 0 where uncovered

    explicit SCoverage(const std::vector<std::uint32_t>& surface)
    {
        picture.fill(qRgb(30, 30, 60));
        albedo.assign(size_t(kFrame) * kFrame, 0u);
        for (int y = 0; y < kFrame; ++y)
            for (int x = 0; x < kFrame; ++x) {
                // The third word of a surface texel carries the material id in its top byte and
                // the albedo in the lower three, with red lowest. Cleared texels are 0 and so do
                // not count as covered.
                const std::uint32_t z = surface[size_t(y * kFrame + x) * 4 + 2];
                if ((z >> 24) != 2u)
                    continue;
                ++count;
                centroid += QVector2D(float(x), float(y));
                lowestRow = std::min(lowestRow, y);
                highestRow = std::max(highestRow, y);
                albedo[size_t(y * kFrame + x)] = z | 0xFF000000u;
                // GL rows count from the bottom and QImage rows from the top, hence the flip. The
                // row numbers kept in this struct stay in GL order, where a larger y is higher up.
                picture.setPixel(x, kFrame - 1 - y, qRgb(int(z & 0xFF), int((z >> 8) & 0xFF), int((z >> 16) & 0xFF)));
            }
        if (count)
            centroid /= float(count);
    }
    // Mean (red - green) of the covered pixels of a row band.
    float redOverGreen(int y0, int y1) const
    {
        // Tells trunk from leaves by sign: the brown material gives 0x70 - 0x40 = 48, the green
        // one 0x20 - 0xB0 = -144. A band without covered pixels returns 0, which fails both the
        // "less than 0" and the "greater than 0" checks of the tests.
        float sum = 0.0f;
        int n = 0;
        for (int y = std::max(y0, 0); y <= std::min(y1, kFrame - 1); ++y)
            for (int x = 0; x < kFrame; ++x)
                if (const std::uint32_t a = albedo[size_t(y * kFrame + x)]) {
                    sum += float(int(a & 0xFF) - int((a >> 8) & 0xFF));
                    ++n;
                }
        return n ? sum / float(n) : 0.0f;
    }
};

void savePicture(const QImage& image, const char* name)
{
    if (!qEnvironmentVariableIsEmpty("FOREST_TEST_PICTURES"))
        image.scaled(4 * kFrame, 4 * kFrame).save(QDir(qEnvironmentVariable("FOREST_TEST_PICTURES")).filePath(QLatin1String(name)));
}

// Returns the tree's model-view matrix one column per call (fn 0 to 3), as a call gives back a
// single vec4, and the place within the tile with its inside flag for fn 4.
const char* kPlaceTree = R"(
vec4 evaluate(int fn, vec4 a, vec4 b)
{
    Tile tile = tiles[0];
    TreePlace place = placeTreeInstance(tile.level, tile.ij0, uint(a.x), 1);
    mat4 m = treeModelView(tile, place);
    return fn < 4 ? m[fn] : vec4(place.uv, place.f, place.inside ? 1.0 : 0.0);
}
)";
} // namespace

// The renderer, the grown species, the material table and the captured imposters are made once for
// the whole suite, since they are costly and do not change. The maps, the instance image and the
// frame buffers are made anew for each test. Lists, counts and draw bounds live in the shared
// renderer, so what one test leaves there the next one finds.
class ForestTileDrawGL : public GLTest
{
protected:
    static void SetUpTestSuite()
    {
        GLTest::SetUpTestSuite();
        // GL objects are made here before any test's SetUp has run, so the context is made current
        // explicitly.
        glContext()->makeCurrent();
        CForestRenderer::SSettings s;
        s.imposterTextureSize = 32;
        s.forestTextureSize = 64;
        renderer = new CForestRenderer(s);
        ASSERT_TRUE(renderer->initialize(&provider));
        growSmallTree(renderer->generator());
        species = renderer->addSpeciesGeometry(renderer->generator());
        ASSERT_EQ(species, 0);
        std::vector<std::uint32_t> table;
        appendMaterial(table, 0xFF204070u); // trunk: brown (R 0x70, G 0x40, B 0x20)
        appendMaterial(table, 0xFF20B020u); // leaves: green
        // Pads the table with zero records to 512 materials, 512 * 128 bytes = 64 KiB. The two
        // records appended before it keep the indices 0 (trunk) and 1 (leaves).
        table.resize(512 * 32, 0u);
        materials = bufferWith(table.data(), GLsizeiptr(table.size() * 4));
        // The table has to be bound before the capture, which draws the tree with materials 0 and
        // 1 from it.
        g()->glBindBufferBase(GL_UNIFORM_BUFFER, 9, materials);
        imposters = renderer->captureTreeImposters({species, 0, 1, false});
        ASSERT_NE(imposters[ImposterColor].handle, 0u);
    }
    static void TearDownTestSuite()
    {
        glContext()->makeCurrent();
        // The static members are released by hand while the context is current. Left to their
        // destructors, they would go at program exit, when there is no context to delete GL
        // objects in. The imposters are released before the renderer is deleted.
        CForestRenderer::releaseImposters(imposters);
        materials.reset();
        delete renderer;
        renderer = nullptr;
        GLTest::TearDownTestSuite();
    }

    void SetUp() override
    {
        GLTest::SetUp();
        const STreeSpecies& sp = renderer->species()[0];
        TreeImposterMaterialBlock m;
        m.imposterColor = imposters[ImposterColor].handle;
        m.imposterNormal = imposters[ImposterNormal].handle;
        m.imposterDepthFront = imposters[ImposterDepthFront].handle;
        m.imposterDepthBack = imposters[ImposterDepthBack].handle;
        ASSERT_TRUE(renderer->setImposterMaterial(0, m));
        TreeResourceBlock r;
        r.imposterBBOXTex = imposters[ImposterBoundingBox].handle;
        r.imposterMaterialIndex = 0;
        r.formType = 0;
        // Two 16-bit indices share one word: trunk material 0 in the low half, branch material 1
        // in the high half, giving 0x00010000. In the next field both halves are 0xFFFF, meaning
        // that there is neither an autumn nor a winter material.
        r.trunkIndex_branchIndex = 0u | (1u << 16);
        r.branchAutumnIndex_branchWinterIndex = 0xFFFFFFFFu;
        r.boundingSphereRadius = sp.boundingSphereRadius;
        r.horRadius = sp.horRadius;
        r.vertRadius = sp.vertRadius;
        ASSERT_TRUE(renderer->setTreeResource(0, r));

        // The terrain maps of one tile: positions across 150 m of flat ground around the tile origin (0, 0, 1),
        // east along x and north along y; no height, no snow.
        const int size = 16;
        std::vector<float> coords(size_t(size * size * 4), 0.0f);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                // The map has a border of one texel around the tile. Texel x gives u = (x - 1) /
                // 13, so texel 1 is the west edge (-75 m), texel 14 the east edge (+75 m), and
                // texels 0 and 15 lie 11.5 m beyond, which lets filtering at an edge find a proper
                // neighbour. The heights along z stay 0.
                const float u = ((float(x) + 0.5f) - 1.5f) / float(size - 3);
                const float v = ((float(y) + 0.5f) - 1.5f) / float(size - 3);
                coords[size_t(y * size + x) * 4 + 0] = float((u - 0.5) * kTileMetres * kUnitsPerMetre);
                coords[size_t(y * size + x) * 4 + 1] = float((v - 0.5) * kTileMetres * kUnitsPerMetre);
            }
        coordMap = arrayTexture(GL_RGBA32F, size, GL_RGBA, coords);
        heightMap = arrayTexture(GL_R32F, size, GL_RED, std::vector<float>(size_t(size * size), 0.0f));
        surfaceMask = arrayTexture(GL_RGBA8, size, GL_RGBA, std::vector<float>(size_t(size * size * 4), 0.0f));

        // The tile's instance image: one tree (resource 0, instance 0).
        bindless::PoolSampling nearest;
        nearest.minFilter = nearest.magFilter = GL_NEAREST;
        instances = bindless::createPooledTexture(GL_TEXTURE_2D, 1, GL_R32UI, 64, 1, 1, nearest);
        ASSERT_NE(instances.handle, 0u);
        const std::vector<std::uint32_t> texels(64, 0u);
        g()->glTextureSubImage2D(instances.view, 0, 0, 0, 64, 1, GL_RED_INTEGER, GL_UNSIGNED_INT, texels.data());
        tileBuffer = GLBuffer::create();
        g()->glNamedBufferStorage(tileBuffer, sizeof(STileRecord), nullptr, GL_DYNAMIC_STORAGE_BIT);
        cameraBuffer = GLBuffer::create();
        g()->glNamedBufferStorage(cameraBuffer, sizeof(SCameraBlock), nullptr, GL_DYNAMIC_STORAGE_BIT);
        // With the identity as tile-to-camera matrix, the model-view matrix that the shader
        // returns below is the tree's matrix in the tile frame, which can then be combined with
        // any view.
        writeTile(QMatrix4x4());

        // Where the tree stands (the tile frame, units), from the shaders' own placement.
        using B = CShaderProgramBuilder;
        B b(QStringLiteral("tree place"));
        b.addStageSource(B::Compute, QByteArray(kPlaceTree) + "\n#line 1\n" + readFileBytes(glharness::mainFile()),
                         {QStringLiteral(":/gl/bindless.glsl"), QStringLiteral(":/deferred_header.glsl"),
                          QStringLiteral(":/frameTileBlock.glsl"), QStringLiteral(":/plantHeader.glsl"),
                          QStringLiteral(":/plantResources.glsl"), QStringLiteral(":/forestHash.glsl"),
                          QStringLiteral(":/treeImposterFunc.glsl")});
        GLProgram place = b.build();
        ASSERT_TRUE(place.isValid()) << b.log().toStdString();
        bindFrame();
        writeCamera(QMatrix4x4());
        float columns[16];
        for (int c = 0; c < 4; ++c) {
            const auto out = glharness::run(g(), place.id(), c, {glharness::Args{0, 0, 0, 0, 0, 0, 0, 0}});
            std::memcpy(columns + 4 * c, out[0].data(), 16);
        }
        // The columns were read into consecutive floats, but this QMatrix4x4 constructor takes its
        // values row by row, so the matrix comes out transposed and is turned back here.
        treeFrame = QMatrix4x4(columns).transposed(); // tree frame (metres) to the tile frame
        const auto where = glharness::run(g(), place.id(), 4, {glharness::Args{0, 0, 0, 0, 0, 0, 0, 0}});
        ASSERT_EQ(where[0][3], 1.0f) << "the tree lies inside its tile";
        expectNoGLError("tile set-up");
    }

    void TearDown() override
    {
        // The context is shared between tests, so the state changed by prepareFrame and
        // bindCleared (clip control, depth function, depth test, framebuffer) goes back to GL's
        // defaults. The instance image comes from a pool and has to be returned explicitly.
        bindless::releasePooledTexture(instances.view);
        g()->glBindFramebuffer(GL_FRAMEBUFFER, 0);
        g()->glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
        g()->glDepthFunc(GL_LESS);
        g()->glDisable(GL_DEPTH_TEST);
        GLTest::TearDown();
    }

    void writeTile(const QMatrix4x4& tileToCamera)
    {
        STileRecord t{};
        t.level = 18;
        t.visibilityFlag = 15;
        t.lodCount = 1;
        // The tile numbers set next go into placeTreeInstance and so decide where the tree stands.
        // With other numbers it may fall outside the tile, which the assertion at the end of SetUp
        // reports.
        t.ij0[0] = 70001;
        t.ij0[1] = 90003;
        t.origin[2] = 1.0;
        storeMatrix(t.tileToCamera, tileToCamera);
        g()->glNamedBufferSubData(tileBuffer, 0, sizeof(t), &t);
    }

    // The camera block of a 128 x 128 view with a 60 degree field, a 5 cm near plane and lod factor 2.
    void writeCamera(const QMatrix4x4& tileToCamera)
    {
        SCameraBlock c{};
        const float f = 1.0f / std::tan(float(M_PI) / 6.0f);
        const float nearUnits = float(0.05 * kUnitsPerMetre);
        // Qt takes these values row by row. Depth becomes near / distance: 1 on the near plane,
        // 0.005 at 10 m and 0 at infinity, the reversed depth that the G-buffer is cleared for.
        // The scale f is 1 / tan(30 degrees) = 1.73.
        QMatrix4x4 p(f, 0, 0, 0, 0, f, 0, 0, 0, 0, 0, nearUnits, 0, 0, -1, 0);
        storeMatrix(c.projectionMatrix, p);
        storeMatrix(c.inverseProjectionMatrix, p.inverted());
        storeMatrix(c.projectionMatrixUnjittered, p);
        storeMatrix(c.prevFrameMVP, p);
        c.projectionRow[0] = f;
        c.projectionRow[2] = f;
        c.nearPlane = nearUnits;
        c.farPlane = 1.0f;
        c.unitsToMeters = 6371000.0f;
        c.metersToUnits = float(kUnitsPerMetre);
        c.viewport[2] = c.viewport[3] = kFrame;
        c.lodFactor = 2.0f;
        c.timeStamp = 1000.0f;
        // The sun is turned into camera space with mapVector, which leaves out the translation.
        // writeCascades starts from the same vector, and the two have to stay equal for the
        // lighting and the shadow cascade to agree.
        const QVector3D sun = tileToCamera.mapVector(QVector3D(0.3f, -0.4f, 0.85f).normalized());
        c.sunDirection[0] = sun.x();
        c.sunDirection[1] = sun.y();
        c.sunDirection[2] = sun.z();
        c.shadowMapResolution[0] = c.shadowMapResolution[1] = 64;
        g()->glNamedBufferSubData(cameraBuffer, 0, sizeof(c), &c);
    }

    void bindFrame()
    {
        // Sets the binding points that the shaders read. Buffers are bound as objects, so their
        // contents may be written before or after this call; a new buffer, as writeCascades makes,
        // has to be bound again.
        g()->glBindBufferBase(GL_UNIFORM_BUFFER, 0, cameraBuffer);
        g()->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, tileBuffer);
        g()->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, CForestRenderer::kPatchBinding, renderer->patchBuffer(0));
        g()->glBindBufferBase(GL_UNIFORM_BUFFER, 9, materials);
        g()->glBindTextureUnit(0, surfaceMask);
        g()->glBindTextureUnit(2, coordMap);
        g()->glBindTextureUnit(4, heightMap);
    }

    // Looks at the crown centre from a distance (metres) towards the north, a little from above.
    QMatrix4x4 lookAtTree(float distance)
    {
        // In metres: Qt takes vectors of a few Earth-radius millionths for zero.
        const float metres = float(1.0 / kUnitsPerMetre);
        // The crown centre is one vertRadius above the foot. The tree frame maps metres to units,
        // so the result is multiplied back to metres before it goes to Qt.
        const QVector3D crown = treeFrame.map(QVector3D(0, 0, renderer->species()[0].vertRadius)) * metres;
        const QVector3D eye = crown + QVector3D(0.0f, -distance, 0.25f * distance);
        QMatrix4x4 view;
        // Qt applies the last call first: a point in units is scaled to metres, turned and moved
        // by lookAt, and scaled back to units. The two scales cancel in the rotation, so
        // directions keep their length.
        view.scale(float(kUnitsPerMetre));
        view.lookAt(eye, crown, QVector3D(0, 0, 1));
        view.scale(metres);
        return view;
    }

    // The pixel of a point of the tree frame (metres) seen through a tile-to-camera matrix.
    static QVector2D pixelOf(const QMatrix4x4& tileToCamera, const QMatrix4x4& tree, const QVector3D& p)
    {
        const QVector3D c = tileToCamera.map(tree.map(p));
        const float f = 1.0f / std::tan(float(M_PI) / 6.0f);
        // Dividing by -z gives -1 to 1 across the frame, which is mapped to 0 to 128 with y
        // counting upwards, like the rows in SCoverage. A point on the view axis lands at (64,
        // 64). The units cancel in the division, so no scale is needed.
        return QVector2D((f * c.x() / -c.z() * 0.5f + 0.5f) * kFrame, (f * c.y() / -c.z() * 0.5f + 0.5f) * kFrame);
    }

    // Prepares the frame seen through a view: tile record, camera, the triple list with the tile (one tree).
    void prepareFrame(const QMatrix4x4& view)
    {
        writeTile(view);
        writeCamera(view);
        bindFrame();
        TreeTileIndex* list = renderer->tileListEntries(TripleList);
        ASSERT_NE(list, nullptr);
        list[0].vertexHandle = instances.handle;
        list[0].tileIndex = 0;
        list[0].order = 1;
        renderer->setTileListCount(TripleList, 1);
        // One vertex, one instance: the single tree of the single tile. The entry is written
        // straight into the renderer's list, the draw command is copied to the GPU, and the list
        // count has to agree with both.
        const IndirectDrawArrays command{1u, 1u, 0u, 0u};
        copyInto(renderer->tileCommandBuffer(TripleList), &command, sizeof(command));
        // The projection already produces depths from 0 to 1. Under GL's default range of -1 to 1
        // they would be squeezed into 0.5 to 1, and most of the precision of reversed depth would
        // be lost.
        g()->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
        g()->glEnable(GL_DEPTH_TEST);
    }

    // The near-tree records of the frame: the same tree as a 3D tree.
    void prepareNearTree(const QMatrix4x4& view)
    {
        TreePointBlock t{};
        storeMatrix(t.modelView, view * treeFrame);
        // Texture index 0 in the low half, an arbitrary random index of 77 in the high half.
        t.texIndex_randomIndex = 0u | (77u << 16);
        t.alpha = 1.0f;
        copyInto(renderer->nearTreeBuffer(), &t, sizeof(t));
        const MeshBlock mesh = renderer->species()[0].mesh;
        // The commands draw one vertex per trunk or leaf record, starting at the species' offset
        // in the shared geometry buffers.
        const IndirectDrawArrays trunk{std::uint32_t(mesh.trunkCount), 1u, std::uint32_t(mesh.trunkOffset), 0u};
        const IndirectDrawArrays leaf{std::uint32_t(mesh.leafCount), 1u, std::uint32_t(mesh.leafOffset), 0u};
        copyInto(renderer->nearTrunkCommandBuffer(), &trunk, sizeof(trunk));
        copyInto(renderer->nearLeafCommandBuffer(), &leaf, sizeof(leaf));
        const std::uint32_t one = 1;
        copyInto(renderer->nearTreeCounterBuffer(), &one, sizeof(one));
        // The counter buffer gives the real number of trees, 1; this bound is merely an upper
        // limit and has to be above 0 for anything to be drawn. It stays set in the shared
        // renderer, so tests that want no near trees set it back to 0.
        renderer->setNearTreeDrawBound(64);
    }

    // Sun cascade 0 looks along the sun at the crown from 40 m, 20 m wide, depth 0..1 over 80 m; the other cascades
    // are not in use.
    void writeCascades(const QMatrix4x4& view)
    {
        const QVector3D crown = view.map(treeFrame.map(QVector3D(0, 0, renderer->species()[0].vertRadius)));
        const QVector3D sun = view.mapVector(QVector3D(0.3f, -0.4f, 0.85f).normalized());
        const float metre = float(kUnitsPerMetre);
        const QVector3D right = QVector3D::crossProduct(sun, QVector3D(0, 1, 0)).normalized();
        const QVector3D up = QVector3D::crossProduct(right, sun);
        QMatrix4x4 light;
        // An orthographic matrix built row by row from axes at right angles. Points 10 m to the
        // side of the crown reach -1 or 1, hence the width of 20 m. In depth the crown is at 0.5,
        // a point 40 m nearer to the sun at 0 and one 40 m further at 1, so smaller values are
        // closer to the light.
        light.setRow(0, QVector4D(right / (10.0f * metre), -QVector3D::dotProduct(right, crown) / (10.0f * metre)));
        light.setRow(1, QVector4D(up / (10.0f * metre), -QVector3D::dotProduct(up, crown) / (10.0f * metre)));
        light.setRow(2, QVector4D(-sun / (80.0f * metre), 0.5f + QVector3D::dotProduct(sun, crown) / (80.0f * metre)));
        light.setRow(3, QVector4D(0, 0, 0, 1));
        float projections[5][16];
        // All layers get the same light matrix. A tree drawn by mistake into an unused cascade
        // would then show up in that layer instead of falling outside its view.
        for (auto& p : projections)
            storeMatrix(p, light);
        const float inf = std::numeric_limits<float>::infinity();
        // Cascade 0 covers the distances 0 to 1 in units; the three ranges that end at infinity
        // belong to the cascades not in use.
        const float splits[4][4] = {{0.0f, 1.0f, 0, 0}, {1.0f, inf, 0, 0}, {0.0f, inf, 0, 0}, {0.0f, inf, 0, 0}};
        projectionBuffer = bufferWith(projections, sizeof(projections));
        splitBuffer = bufferWith(splits, sizeof(splits));
        g()->glBindBufferBase(GL_UNIFORM_BUFFER, 5, projectionBuffer);
        g()->glBindBufferBase(GL_UNIFORM_BUFFER, 6, splitBuffer);
    }

    static constexpr double kTileMetres = 150.0;
    static TestProvider provider;
    static CForestRenderer* renderer;
    static int species;
    static GLBuffer materials;
    static STreeImposters imposters;
    GLTexture coordMap, heightMap, surfaceMask;
    bindless::PooledTexture instances;
    GLBuffer tileBuffer, cameraBuffer, projectionBuffer, splitBuffer;
    QMatrix4x4 treeFrame;
};
TestProvider ForestTileDrawGL::provider;
CForestRenderer* ForestTileDrawGL::renderer = nullptr;
int ForestTileDrawGL::species = -1;
GLBuffer ForestTileDrawGL::materials;
STreeImposters ForestTileDrawGL::imposters;

TEST_F(ForestTileDrawGL, FarTreeIsAnImposterStandingWhereItsTreeStands)
{
    const float R = renderer->species()[0].boundingSphereRadius;
    const QMatrix4x4 view = lookAtTree(6.0f * R); // about 18 px of radius: an imposter
    prepareFrame(view);
    SGBuffer gbuffer;
    gbuffer.bindCleared();
    // The bound lives in the shared renderer and an earlier test may have left it at 64, so it is
    // set to 0 for the tree draw below to draw nothing.
    renderer->setNearTreeDrawBound(0);
    renderer->renderImposters(kFrame, kFrame);
    renderer->renderTrees(kFrame, kFrame, 980.0f, QVector2D(1, 0), 3.0f); // no near trees: nothing
    expectNoGLError("far frame");
    const SCoverage c(gbuffer.readSurface());
    savePicture(c.picture, "forest_tile_far.png");
    ASSERT_GT(c.count, 40);
    const QVector2D crown = pixelOf(view, treeFrame, QVector3D(0, 0, renderer->species()[0].vertRadius));
    const QVector2D foot = pixelOf(view, treeFrame, QVector3D(0, 0, 0));
    EXPECT_LT((c.centroid - crown).length(), 6.0f) << c.centroid.x() << "," << c.centroid.y() << " vs " << crown.x()
                                                     << "," << crown.y();
    // Upright: the tree ends at its foot below and the leaves are on top, the trunk at the bottom.
    EXPECT_NEAR(float(c.lowestRow), foot.y(), 3.0f);
    EXPECT_GT(c.highestRow, int(crown.y()));
    // The sign of red minus green proves the picture is upright: the top four rows must be green
    // leaves and the bottom three brown trunk. Coverage alone would not notice an imposter drawn
    // upside down.
    EXPECT_LT(c.redOverGreen(c.highestRow - 3, c.highestRow), 0.0f);
    EXPECT_GT(c.redOverGreen(c.lowestRow, c.lowestRow + 2), 0.0f);
}

TEST_F(ForestTileDrawGL, NearTreeIsDrawnIn3DAndItsImposterIsNot)
{
    const float R = renderer->species()[0].boundingSphereRadius;
    const QMatrix4x4 view = lookAtTree(1.8f * R); // about 60 px of radius: beyond sqrt(2) x 32
    prepareFrame(view);
    prepareNearTree(view);
    SGBuffer gbuffer;
    gbuffer.bindCleared();
    // The imposter pass runs with the tile in its list, so an empty picture shows that the size
    // rule dropped the tree: at 60 px of radius the lod is log2(32 / 60) = -0.9, below -0.5. The
    // buffer is still clear afterwards, and the 3D tree goes into it without another clear.
    renderer->renderImposters(kFrame, kFrame);
    const SCoverage imposter(gbuffer.readSurface());
    EXPECT_EQ(imposter.count, 0);
    renderer->renderTrees(kFrame, kFrame, 980.0f, QVector2D(1, 0), 3.0f);
    expectNoGLError("near frame");
    const SCoverage c(gbuffer.readSurface());
    savePicture(c.picture, "forest_tile_near.png");
    ASSERT_GT(c.count, 300);
    // The lowest point of the trunk's foot (a ring of 0.3 m) seen from above.
    float foot = float(kFrame);
    // Takes the lowest of 32 points around the ring, as the part of the foot nearest to the camera
    // appears below its centre when seen from above.
    for (int k = 0; k < 32; ++k) {
        const float a = float(k) * float(M_PI) / 16.0f;
        foot = std::min(foot, pixelOf(view, treeFrame, QVector3D(0.3f * std::cos(a), 0.3f * std::sin(a), 0)).y());
    }
    const QVector2D top = pixelOf(view, treeFrame, QVector3D(0, 0, 2.0f * renderer->species()[0].vertRadius));
    // From this close the foot may fall below the picture; the lowest row that can then be covered
    // is 0.
    EXPECT_NEAR(float(c.lowestRow), std::max(foot, 0.0f), 2.0f);
    EXPECT_LE(float(c.highestRow), top.y() + 3.0f);
    EXPECT_LT(c.redOverGreen(c.highestRow - 3, c.highestRow), 0.0f);
}

// A level-18 tree seen from afar as a triple imposter, as a point-sprite imposter and as the 3D tree it stands for:
// both imposters are as solid as the tree (no see-through crown) and about as large, at every distance.
TEST_F(ForestTileDrawGL, TripleAndPointSpriteImpostersCoverWhatTheTreeCovers)
{
    const float R = renderer->species()[0].boundingSphereRadius;
    const IndirectDrawArrays command{1u, 1u, 0u, 0u};
    // The radii on screen are about 36, 18 and 9 pixels, all below the 45 (sqrt(2) x 32) at which
    // imposters give way to the 3D tree, so both imposter kinds are drawn at each distance.
    for (float distance : {3.0f, 6.0f, 12.0f}) {
        SCOPED_TRACE(distance);
        const QMatrix4x4 view = lookAtTree(distance * R);
        prepareFrame(view);
        SGBuffer gbuffer;
        gbuffer.bindCleared();
        renderer->setNearTreeDrawBound(0);
        renderer->renderImposters(kFrame, kFrame);
        const SCoverage triple(gbuffer.readSurface());

        // Emptying the triple list leaves its entry in memory, which the next line copies. Without
        // the reset the second picture would show both kinds of imposter on top of each other.
        renderer->setTileListCount(TripleList, 0);
        renderer->tileListEntries(PointSpriteList)[0] = renderer->tileListEntries(TripleList)[0];
        renderer->setTileListCount(PointSpriteList, 1);
        copyInto(renderer->tileCommandBuffer(PointSpriteList), &command, sizeof(command));
        gbuffer.bindCleared();
        renderer->renderImposters(kFrame, kFrame);
        // prepareFrame fills the triple list but does not touch this one, so it is emptied here;
        // otherwise the sprite would also appear in the triple picture of the next distance.
        renderer->setTileListCount(PointSpriteList, 0);
        const SCoverage sprite(gbuffer.readSurface());

        gbuffer.bindCleared();
        prepareNearTree(view);
        renderer->renderTrees(kFrame, kFrame, 980.0f, QVector2D(1, 0), 3.0f);
        renderer->setNearTreeDrawBound(0);
        expectNoGLError("imposters and tree");
        const SCoverage tree(gbuffer.readSurface());
        if (distance == 6.0f) {
            savePicture(triple.picture, "forest_tile_triple.png");
            savePicture(sprite.picture, "forest_tile_sprite.png");
            savePicture(tree.picture, "forest_tile_tree.png");
        }

        ASSERT_GT(tree.count, 40);
        int tripleInside = 0, spriteInside = 0;
        // Counts the tree's pixels that each imposter covers too. This finds holes in the crown,
        // but an imposter that is too large would pass it, so the total counts are compared as
        // well. A tree of 40 pixels needs at least 32 of them covered.
        for (size_t i = 0; i < tree.albedo.size(); ++i)
            if (tree.albedo[i]) {
                tripleInside += triple.albedo[i] ? 1 : 0;
                spriteInside += sprite.albedo[i] ? 1 : 0;
            }
        EXPECT_GE(tripleInside, tree.count * 8 / 10) << tripleInside << " of " << tree.count;
        EXPECT_GE(spriteInside, tree.count * 8 / 10) << spriteInside << " of " << tree.count;
        EXPECT_NEAR(float(triple.count), float(sprite.count), 0.15f * float(sprite.count));
        EXPECT_NEAR(float(triple.count), float(tree.count), 0.2f * float(tree.count));
    }
}

TEST_F(ForestTileDrawGL, ImposterShadowFallsIntoTheUsedCascadesOnly)
{
    const float R = renderer->species()[0].boundingSphereRadius;
    const QMatrix4x4 view = lookAtTree(6.0f * R); // camera lod level about 20: the triple list casts
    prepareFrame(view);
    writeCascades(view);
    const int size = 64;
    GLTexture depth = GLTexture::create(GL_TEXTURE_2D_ARRAY);
    g()->glTextureStorage3D(depth, 1, GL_DEPTH_COMPONENT32F, size, size, 4);
    GLFramebuffer fbo = GLFramebuffer::create();
    // Attaching the whole array texture makes the framebuffer layered: the shader can choose the
    // cascade's layer, and one clear reaches all four.
    g()->glNamedFramebufferTexture(fbo, GL_DEPTH_ATTACHMENT, depth, 0);
    g()->glNamedFramebufferDrawBuffer(fbo, GL_NONE);
    ASSERT_EQ(g()->glCheckNamedFramebufferStatus(fbo, GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    g()->glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    g()->glViewport(0, 0, size, size);
    // Shadow depth is not reversed: it is cleared to 1 and the smaller value wins, the opposite of
    // the G-buffer. A texel below 1 was therefore touched by a caster.
    const float one = 1.0f;
    g()->glClearNamedFramebufferfv(fbo, GL_DEPTH, 0, &one);
    g()->glDepthFunc(GL_LESS);
    renderer->renderShadows();
    expectNoGLError("shadows");

    std::vector<float> texels(size_t(size * size * 4));
    g()->glGetTextureImage(depth, 0, GL_DEPTH_COMPONENT, GL_FLOAT, GLsizei(texels.size() * 4), texels.data());
    int covered[4] = {0, 0, 0, 0};
    QVector2D centroid;
    for (int layer = 0; layer < 4; ++layer)
        for (int i = 0; i < size * size; ++i)
            if (texels[size_t(layer * size * size + i)] < 1.0f) {
                ++covered[layer];
                if (layer == 0)
                    centroid += QVector2D(float(i % size), float(i / size));
            }
    EXPECT_GT(covered[0], 20);
    EXPECT_EQ(covered[1] + covered[2] + covered[3], 0);
    // The crown's shadow lies around the middle of the cascade (the crown centre).
    centroid /= float(std::max(covered[0], 1));
    // 64 texels span the 20 m of the cascade, so the 8 texels allowed are 2.5 m around the crown
    // centre.
    EXPECT_LT((centroid - QVector2D(size / 2.0f, size / 2.0f)).length(), 8.0f);

    // Far enough for the shadow list alone (camera lod level about 17.2): the triple list casts nothing, the shadow
    // list casts the same tree.
    const QMatrix4x4 far = lookAtTree(6.0f * R * 14.0f);
    // The records are rewritten one by one instead of through prepareFrame, so the triple list
    // still holds the tile. The empty shadow map that follows is then due to the level rule and
    // not to an empty list.
    writeTile(far);
    writeCamera(far);
    writeCascades(far);
    // The shadow of the near view is still in the map and has to be cleared for the "nothing
    // drawn" check to mean anything.
    g()->glClearNamedFramebufferfv(fbo, GL_DEPTH, 0, &one);
    renderer->renderShadows();
    g()->glGetTextureImage(depth, 0, GL_DEPTH_COMPONENT, GL_FLOAT, GLsizei(texels.size() * 4), texels.data());
    EXPECT_TRUE(std::all_of(texels.begin(), texels.end(), [](float d) { return d == 1.0f; }));
    TreeTileIndex* list = renderer->tileListEntries(ShadowList);
    list[0] = renderer->tileListEntries(TripleList)[0];
    renderer->setTileListCount(ShadowList, 1);
    const IndirectDrawArrays command{1u, 1u, 0u, 0u};
    copyInto(renderer->tileCommandBuffer(ShadowList), &command, sizeof(command));
    renderer->renderShadows();
    // The list belongs to the shared renderer, so it is emptied before the test ends.
    renderer->setTileListCount(ShadowList, 0);
    g()->glGetTextureImage(depth, 0, GL_DEPTH_COMPONENT, GL_FLOAT, GLsizei(texels.size() * 4), texels.data());
    // Looks at the first size * size texels, which are layer 0, the one cascade in use.
    EXPECT_GT(std::count_if(texels.begin(), texels.begin() + size * size, [](float d) { return d < 1.0f; }), 20);
}

VIEWER_GL_TEST_MAIN()
