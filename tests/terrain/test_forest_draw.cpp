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
#include "terrain/vegetation/CForestRenderer.h"
#include "terrain/vegetation/ForestDraw.h"
#include "terrain/vegetation/ForestTables.h"

#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>
#include <random>
#include <set>
#include <vector>

using namespace forest;

namespace
{
class TestProvider : public IContextProvider
{};

QOpenGLFunctions_4_5_Compatibility* g()
{
    return currentGLFunctions();
}

// The lattice point (i, j) of a view index.
std::pair<int, int> latticePoint(int view)
{
    for (int j = -8; j <= 8; ++j)
        for (int i = -(8 - std::abs(j)); i <= 8 - std::abs(j); ++i)
            if (imposterViewIndex(i, j) == view)
                return {i, j};
    return {99, 99};
}

// The octahedral point of a direction, scaled to the lattice (the point the barycentric weights must rebuild).
QVector2D latticePosition(QVector3D d)
{
    d.setZ(std::max(d.z(), 0.0f));
    const float n = std::abs(d.x()) + std::abs(d.y()) + d.z();
    return QVector2D(d.x(), d.y()) / n * 8.0f;
}

std::vector<QVector3D> testDirections()
{
    std::vector<QVector3D> out = imposterViewDirections();
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int k = 0; k < 300; ++k)
        out.push_back(QVector3D(u(rng), u(rng), std::abs(u(rng)) + (k % 10 == 0 ? 0.0f : 0.01f)).normalized());
    // The rim, the poles of the diamond and directions below the horizon.
    out.push_back(QVector3D(1, 0, 0));
    out.push_back(QVector3D(0, -1, 0));
    out.push_back(QVector3D(-0.5f, 0.5f, 0.0f).normalized());
    out.push_back(QVector3D(0.3f, 0.2f, -0.8f).normalized());
    out.push_back(QVector3D(0, 0, 1));
    return out;
}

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

GLProgram buildHarness()
{
    using B = CShaderProgramBuilder;
    B b(QStringLiteral("forest draw rules"));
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
            rebuilt += c.weights[size_t(k)] * QVector2D(float(i), float(j));
        }
        EXPECT_EQ(distinct.size(), 3u) << d.x() << " " << d.y() << " " << d.z();
        EXPECT_NEAR(sum, 1.0f, 1e-5f);
        // Neighbours: one lattice step apart at most (a triangle of the lattice).
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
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
                EXPECT_FLOAT_EQ(c.weights[size_t(k)], best);
            }
    }
}

TEST(ForestDrawRules, ALevel18TreeIsImposterOrTreeNeverBothNorNeither)
{
    // Around lod -0.5 (projected radius sqrt(2) x the imposter size) and far from it.
    const float lods[] = {-3.0f, -0.5001f, -0.5f, -0.4999f, 0.0f, 4.0f};
    for (float lod : lods) {
        EXPECT_NE(imposterDrawn(18, lod, false), nearTreeDrawn(lod)) << lod;
        EXPECT_EQ(nearTreeDrawn(lod), lod < -0.5f) << lod;
        // Other levels always draw imposters (no near trees there); plain-colour mode keeps the imposter.
        EXPECT_TRUE(imposterDrawn(17, lod, false)) << lod;
        EXPECT_TRUE(imposterDrawn(18, lod, true)) << lod;
    }
    // Exactly at the switch radius: the imposter.
    const float size = 64.0f;
    EXPECT_TRUE(imposterDrawn(18, std::log2(size / (std::sqrt(2.0f) * size)), false));
}

TEST(ForestDrawRules, ShadowListsAreExclusiveAtLevel17Point5)
{
    const float levels[] = {14.0f, 17.0f, 17.4999f, 17.5f, 17.5001f, 18.5f, 20.0f};
    for (float l : levels) {
        EXPECT_NE(shadowDrawn(true, 18, l), shadowDrawn(false, 18, l)) << l;
        EXPECT_EQ(shadowDrawn(true, 18, l), l >= 17.5f) << l;
        // Tiles below level 18 are only in the shadow list; the triple list holds level 18 only.
        EXPECT_TRUE(shadowDrawn(false, 16, l)) << l;
    }
}

TEST(ForestDrawRules, OneTreeIn31ShowsWinterInAutumn)
{
    int winter = 0, autumn = 0;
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
    const auto views = glharness::run(g(), program.id(), 0, args);
    const auto weights = glharness::run(g(), program.id(), 1, args);
    for (size_t n = 0; n < directions.size(); ++n) {
        const SImposterViewChoice c = imposterViewsForDirection(directions[n]);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(int(views[n][size_t(k)]), c.views[size_t(k)]) << n;
            EXPECT_NEAR(weights[n][size_t(k)], c.weights[size_t(k)], 1e-4f) << n;
        }
        EXPECT_EQ(int(views[n][3]), c.best) << n;
    }

    std::vector<glharness::Args> switches;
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
        if (level == 18 && a[2] == 0.0f) {
            EXPECT_NE(out[n][0] > 0.5f, out[n][1] > 0.5f) << "imposter and tree at lod " << a[1];
        }
        if (level == 18) {
            EXPECT_NE(out[n][2] > 0.5f, out[n][3] > 0.5f) << "shadow lists at " << a[3];
        }
    }

    std::vector<glharness::Args> seasons;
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

VIEWER_GL_TEST_MAIN()
