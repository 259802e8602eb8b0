// Sun shadow cascades and local shadow maps on llvmpipe: cascade splits from the frame's depth range, a caster's
// shadow through partitions, projection, caster draw, EVSM resolve and lookup, and a local map without casters.

#include "DeferredFixture.h"
#include "GLTestFixture.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "render/deferred/CDeferredRenderer.h"
#include "render/deferred/CLocalShadowMaps.h"
#include "render/deferred/DeferredMath.h"

#include <QOpenGLFunctions_4_5_Compatibility>

#include <QString>
#include <cmath>
#include <cstring>
#include <vector>

using namespace deferred;
using namespace deferredtest;

namespace
{
const QString kHeader = QStringLiteral(":/deferred_header.glsl");

template <typename T>
std::vector<T> readBuffer(GLuint buffer, int count)
{
    std::vector<T> data(static_cast<size_t>(count));
    currentGLFunctions()->glGetNamedBufferSubData(buffer, 0, GLsizeiptr(count * sizeof(T)), data.data());
    return data;
}

uint32_t bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// A quad in camera space (corners a, b, c, d) drawn into every cascade layer with that cascade's projection.
const char* const kCasterVertex = R"(
uniform vec3 corners[4];
out vec4 cameraPosition;
void main()
{
    const int order[4] = int[4](0, 1, 3, 2);
    cameraPosition = vec4(corners[order[gl_VertexID]], 1.0);
}
)";
const char* const kCasterGeometry = R"(
layout(triangles, invocations = 4) in;
layout(triangle_strip, max_vertices = 3) out;
in vec4 cameraPosition[];
void main()
{
    for (int i = 0; i < 3; ++i) {
        gl_Layer = gl_InvocationID;
        gl_Position = lightProjection[gl_InvocationID] * cameraPosition[i];
        EmitVertex();
    }
    EndPrimitive();
}
)";
const char* const kCasterFragment = "void main() {}\n";

// The cascade shadow at each pixel's nearest surface (1 for the sky).
const char* const kLookup = R"(
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 9) uniform sampler2D nearestDepth;
layout(binding = 2, r32f) writeonly uniform image2D shadowOut;
void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    vec2 size = vec2(textureSize(nearestDepth, 0));
    float d = texelFetch(nearestDepth, p, 0).r;
    float light = 1.0;
    if (d > 0.0) {
        vec3 position = getViewPosition(vec2(p) + 0.5, d, size);
        vec3 dx = getViewPosition(vec2(p) + vec2(1.5, 0.5), d, size) - position;
        vec3 dy = getViewPosition(vec2(p) + vec2(0.5, 1.5), d, size) - position;
        light = getCascadeShadow(position, dx, dy);
    }
    imageStore(shadowOut, p, vec4(light));
}
)";

// Every depth sample of the cascades, sample-major per texel: ((layer x size + y) x size + x) x samples + sample.
const char* const kCopySamples = R"(
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 8) uniform sampler2DMSArray cascadeDepth;
layout(std430, binding = 20) writeonly buffer Samples { float samples[]; };
void main()
{
    ivec3 size = textureSize(cascadeDepth);
    ivec3 p = ivec3(gl_GlobalInvocationID);
    int n = textureSamples(cascadeDepth);
    for (int s = 0; s < n; ++s)
        samples[((p.z * size.y + p.y) * size.x + p.x) * n + s] = texelFetch(cascadeDepth, p, s).r;
}
)";

CDeferredRenderer::SParameters smallShadows(int size = 128)
{
    CDeferredRenderer::SParameters parameters;
    parameters.shadowMapSize = size;
    return parameters;
}

class ShadowGL : public GLTest
{
protected:
    void SetUp() override
    {
        GLTest::SetUp();
        ASSERT_TRUE(scene.build());
        using B = CShaderProgramBuilder;
        caster = B(QStringLiteral("test caster"))
                     .addStageSource(B::Vertex, kCasterVertex)
                     .addStageSource(B::Geometry, kCasterGeometry, {kHeader})
                     .addStageSource(B::Fragment, kCasterFragment)
                     .build();
        lookup = B(QStringLiteral("test shadow lookup"))
                     .addStage(B::Compute, QStringLiteral(":/gBuffer_func.glsl"), {kHeader})
                     .addStage(B::Compute, QStringLiteral(":/shadow_func.glsl"), {kHeader})
                     .addStageSource(B::Compute, kLookup, {kHeader})
                     .build();
        ASSERT_TRUE(caster.isValid());
        ASSERT_TRUE(lookup.isValid());
        vertexArray = GLVertexArray::create();
    }

    void drawCaster(const std::vector<QVector3D>& cornersMeters)
    {
        QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
        std::vector<float> c;
        for (const QVector3D& v : cornersMeters)
            for (int i = 0; i < 3; ++i)
                c.push_back(float(v[i] * kMetersToUnits));
        f->glUseProgram(caster);
        f->glUniform3fv(f->glGetUniformLocation(caster, "corners"), 4, c.data());
        f->glBindVertexArray(vertexArray);
        f->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        f->glBindVertexArray(0);
        f->glUseProgram(0);
    }

    // Light reaching each pixel's nearest surface, rows from the bottom.
    std::vector<float> shadowAtPixels(CDeferredRenderer& renderer)
    {
        QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
        const QSize size = renderer.renderSize();
        GLTexture out = GLTexture::create(GL_TEXTURE_2D);
        f->glTextureStorage2D(out, 1, GL_R32F, size.width(), size.height());
        renderer.shadows().bindForLookup();
        f->glBindTextureUnit(9, renderer.nearestDepthView());
        f->glBindImageTexture(2, out, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32F);
        f->glUseProgram(lookup);
        f->glUniform1i(f->glGetUniformLocation(lookup, "shadowsOff"), 0);
        f->glUniform2f(f->glGetUniformLocation(lookup, "lightSpaceExponents"), 42.0f, 42.0f);
        f->glDispatchCompute(GLuint(size.width() / 8), GLuint(size.height() / 8), 1);
        f->glUseProgram(0);
        f->glMemoryBarrier(GL_ALL_BARRIER_BITS);
        std::vector<float> light(size_t(size.width() * size.height()));
        f->glGetTextureImage(out, 0, GL_RED, GL_FLOAT, GLsizei(light.size() * 4), light.data());
        return light;
    }

    CScene scene;
    GLProgram caster, lookup;
    GLVertexArray vertexArray;
};
} // namespace

TEST_F(ShadowGL, CascadesFitTheVisibleDepthRange)
{
    CDeferredRenderer renderer(smallShadows());
    ASSERT_TRUE(renderer.initialize());
    renderer.resize(QSize(64, 64));
    scene.bindBlocks();
    struct Case
    {
        float nearestDepth, farthestDepth; // with a 1 m near plane: distances 1/depth metres
        std::vector<float> boundsMeters;
    };
    const Case cases[] = {
        {1.0f, 1.0f / 1024.0f, {10.0f, 31.81083f, 101.1929f, 321.903f, 1024.0f}}, // 2^10: near raised to 10 m
        {1.0f, 0.25f, {1.0f, 2.0f, 4.0f}},                                        // 2^2: two cascades
        {0.0f, 1.0f, {}},                                                         // only sky: none
    };
    for (const Case& c : cases) {
        const GLuint counters[4] = {0u, bits(c.farthestDepth), bits(c.nearestDepth), bits(c.nearestDepth)};
        currentGLFunctions()->glClearNamedBufferData(renderer.minMaxDepthBuffer(), GL_RGBA32UI, GL_RGBA_INTEGER,
                                                     GL_UNSIGNED_INT, counters);
        renderer.reduceShadowPartitions(false);
        const std::vector<float> ranges = readBuffer<float>(renderer.shadows().splitRangeBuffer(), 16);
        const size_t cascades = c.boundsMeters.empty() ? 0 : c.boundsMeters.size() - 1;
        for (size_t i = 0; i < 4; ++i) {
            if (i < cascades) {
                EXPECT_NEAR(ranges[i * 4] / kMetersToUnits, c.boundsMeters[i], c.boundsMeters[i] * 1e-4);
                EXPECT_NEAR(ranges[i * 4 + 1] / kMetersToUnits, c.boundsMeters[i + 1], c.boundsMeters[i + 1] * 1e-4);
            } else {
                EXPECT_TRUE(std::isinf(ranges[i * 4 + 1])) << "cascade " << i << " is not used";
            }
        }
    }
    expectNoGLError("cascade splits");
}

TEST_F(ShadowGL, CasterShadowsTheTerrainBehindIt)
{
    const CDeferredRenderer::SParameters parameters = smallShadows(256);
    struct Case
    {
        const char* name;
        bool useLiSPSM;
        QVector3D towardsLight; // camera space
        float shift;            // the shadow's offset along y at the terrain, metres
    };
    const Case cases[] = {
        {"light from behind the camera", false, QVector3D(0, 0, 1), 0.0f},
        {"light from above, orthographic", false, QVector3D(0, 1, 1).normalized(), -0.5f},
        {"light from above, warped", true, QVector3D(0, 1, 1).normalized(), -0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDeferredRenderer renderer(parameters);
        // light space: z towards the light, y along the view direction across it
        const QVector3D z = c.towardsLight;
        QVector3D y = QVector3D(0, 0, -1) - QVector3D::dotProduct(QVector3D(0, 0, -1), z) * z;
        y = y.lengthSquared() > 1e-6f ? y.normalized() : QVector3D(0, 1, 0);
        const QVector3D x = QVector3D::crossProduct(y, z);
        SCamera camera;
        camera.cameraToLight =
            QMatrix4x4(x.x(), x.y(), x.z(), 0, y.x(), y.y(), y.z(), 0, z.x(), z.y(), z.z(), 0, 0, 0, 0, 1);
        ASSERT_TRUE(renderer.initialize());
        ASSERT_EQ(renderer.resize(QSize(64, 64)), QSize(64, 64));
        scene.bindBlocks(camera);
        SPlanFrame steps = scene.frameSteps(renderer);
        steps.sunShadows = true;
        steps.useLiSPSM = c.useLiSPSM;
        // A board 0.5 m in front of the terrain (2 m away), over x < -1 m, y from -0.5 to 1.5 m.
        steps.shadowCasters = [&] {
            drawCaster({{-9, -0.5f, -1.5f}, {-1, -0.5f, -1.5f}, {-1, 1.5f, -1.5f}, {-9, 1.5f, -1.5f}});
        };
        runPlannedFrame(renderer, steps);
        const std::vector<float> light = shadowAtPixels(renderer);
        auto at = [&](float xMeters, float yMeters) { // terrain point 2 m away -> pixel
            const int px = int((xMeters / 2.0f * 0.5f + 0.5f) * 64.0f);
            const int py = int((yMeters / 2.0f * 0.5f + 0.5f) * 64.0f);
            return light[size_t(py * 64 + px)];
        };
        EXPECT_LT(at(-1.5f, 0.5f + c.shift), 0.1f) << "behind the board";
        EXPECT_GT(at(-0.5f, 0.5f + c.shift), 0.9f) << "beside it";
        EXPECT_GT(at(-1.5f, 1.8f + c.shift), 0.9f) << "above its shadow";
        EXPECT_GT(at(-1.5f, -0.8f + c.shift), 0.9f) << "below its shadow";
        EXPECT_EQ(light[size_t(48 * 64 + 48)], 1.0f) << "sky";
        // Cascade projections exist for the valid cascades only.
        const std::vector<float> projections = readBuffer<float>(renderer.shadows().lightProjectionBuffer(), 80);
        EXPECT_NE(projections[0], 0.0f);
        expectNoGLError(c.name);
    }
}

// A box between the light and the terrain: the resolved moments of every valid cascade are, texel by texel, the
// sample average of the EVSM moments of its depth samples (in the order p, p^2, q, q^2), every mip level the average
// of the four texels under it; and the lit frame finds the box's shadow on the terrain where the light puts it.
TEST_F(ShadowGL, ResolvedMomentsOfABoxAreTheAverageOfTheirSamples)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    constexpr int kSize = 128;
    CDeferredRenderer renderer(smallShadows(kSize));
    ASSERT_TRUE(renderer.initialize());
    ASSERT_EQ(renderer.resize(QSize(64, 64)), QSize(64, 64));
    const int samples = renderer.sampleCount();
    const QVector3D z = QVector3D(0, 1, 1).normalized(); // towards the light: above and behind the camera
    const QVector3D y = QVector3D(0, 1, -1).normalized();
    const QVector3D x = QVector3D::crossProduct(y, z);
    SCamera camera;
    camera.cameraToLight = QMatrix4x4(x.x(), x.y(), x.z(), 0, y.x(), y.y(), y.z(), 0, z.x(), z.y(), z.z(), 0, 0, 0, 0, 1);
    scene.bindBlocks(camera);

    const GLProgram copy = CShaderProgramBuilder(QStringLiteral("test sample copy"))
                               .addStageSource(CShaderProgramBuilder::Compute, kCopySamples)
                               .build();
    ASSERT_TRUE(copy.isValid());
    GLBuffer depthSamples = GLBuffer::create();
    const size_t sampleCount = size_t(kMaxShadowCascades) * kSize * kSize * size_t(samples);
    f->glNamedBufferStorage(depthSamples, GLsizeiptr(sampleCount * 4), nullptr, 0);

    SPlanFrame steps = scene.frameSteps(renderer);
    steps.sunShadows = true;
    // The box: x -1.6..-1.0 m, y 0.2..0.8 m, z -1.7..-1.3 m (the terrain is at z = -2 m); every face drawn.
    const float x0 = -1.6f, x1 = -1.0f, y0 = 0.2f, y1 = 0.8f, z0 = -1.7f, z1 = -1.3f;
    steps.shadowCasters = [&] {
        drawCaster({{x0, y0, z0}, {x1, y0, z0}, {x1, y1, z0}, {x0, y1, z0}});
        drawCaster({{x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}});
        drawCaster({{x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z1}});
        drawCaster({{x0, y1, z0}, {x1, y1, z0}, {x1, y1, z1}, {x0, y1, z1}});
        drawCaster({{x0, y0, z0}, {x0, y1, z0}, {x0, y1, z1}, {x0, y0, z1}});
        drawCaster({{x1, y0, z0}, {x1, y1, z0}, {x1, y1, z1}, {x1, y0, z1}});
        // what the resolve reads, kept for the comparison
        f->glBindTextureUnit(8, renderer.shadows().depthTexture());
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 20, depthSamples);
        f->glUseProgram(copy);
        f->glDispatchCompute(kSize / 8, kSize / 8, GLuint(kMaxShadowCascades));
        f->glUseProgram(0);
        f->glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    };
    runPlannedFrame(renderer, steps);

    const std::vector<float> depth = readBuffer<float>(depthSamples, int(sampleCount));
    const std::vector<float> ranges = readBuffer<float>(renderer.shadows().splitRangeBuffer(), 16);
    const int levels = renderer.shadows().cascadeLevels();
    ASSERT_EQ(levels, 4);
    std::vector<std::vector<float>> moments(static_cast<size_t>(levels));
    for (int level = 0; level < levels; ++level) {
        const int side = kSize >> level;
        moments[size_t(level)].resize(size_t(kMaxShadowCascades * side * side * 4));
        f->glGetTextureImage(renderer.shadows().momentsTexture(), level, GL_RGBA, GL_FLOAT,
                             GLsizei(moments[size_t(level)].size() * 4), moments[size_t(level)].data());
    }
    int validCascades = 0;
    int mixedTexels = 0; // texels whose samples differ (edges of the box)
    for (int layer = 0; layer < kMaxShadowCascades; ++layer) {
        if (!(ranges[size_t(layer * 4 + 1)] < 3e38f && ranges[size_t(layer * 4)] < ranges[size_t(layer * 4 + 1)]))
            continue; // not a cascade of this frame: never looked up
        ++validCascades;
        std::vector<double> expected(size_t(kSize * kSize * 4));
        for (int t = 0; t < kSize * kSize; ++t) {
            const float* d = &depth[(size_t(layer) * kSize * kSize + size_t(t)) * size_t(samples)];
            bool mixed = false;
            for (int s = 0; s < samples; ++s) {
                const QPointF w = evsmWarp(d[s]);
                const double m[4] = {w.x(), w.x() * w.x(), w.y(), w.y() * w.y()};
                for (int c = 0; c < 4; ++c)
                    expected[size_t(t * 4 + c)] += m[c] / samples;
                mixed = mixed || d[s] != d[0];
            }
            mixedTexels += mixed ? 1 : 0;
        }
        for (int level = 0; level < levels; ++level) {
            const int side = kSize >> level;
            if (level > 0) { // the average of the four texels under each texel
                std::vector<double> next(size_t(side * side * 4));
                for (int j = 0; j < side; ++j)
                    for (int i = 0; i < side; ++i)
                        for (int c = 0; c < 4; ++c) {
                            double sum = 0.0;
                            for (int k = 0; k < 4; ++k)
                                sum += expected[size_t(((2 * j + k / 2) * 2 * side + 2 * i + k % 2) * 4 + c)];
                            next[size_t((j * side + i) * 4 + c)] = sum / 4.0;
                        }
                expected.swap(next);
            }
            const float* got = &moments[size_t(level)][size_t(layer) * size_t(side * side * 4)];
            int wrong = 0;
            for (int t = 0; t < side * side * 4; ++t)
                if (std::fabs(got[t] - expected[size_t(t)]) > 1e-4 * std::fabs(expected[size_t(t)]) + 1e-30)
                    if (wrong++ < 3)
                        ADD_FAILURE() << "cascade " << layer << " level " << level << " texel " << t / 4 << " moment "
                                      << t % 4 << ": " << got[t] << " instead of " << expected[size_t(t)];
            EXPECT_EQ(wrong, 0) << "cascade " << layer << " level " << level;
        }
    }
    EXPECT_GE(validCascades, 1);
    EXPECT_GT(mixedTexels, 0) << "the box's edges cross texels";

    const std::vector<float> light = shadowAtPixels(renderer);
    auto at = [&](float xMeters, float yMeters) { // terrain point 2 m away -> pixel
        const int px = int((xMeters / 2.0f * 0.5f + 0.5f) * 64.0f);
        const int py = int((yMeters / 2.0f * 0.5f + 0.5f) * 64.0f);
        return light[size_t(py * 64 + px)];
    };
    // Seen from the terrain the box lies 0.3 to 0.7 m up along y: its shadow covers y -0.5..0.5 m under it.
    EXPECT_LT(at(-1.3f, 0.0f), 0.1f) << "under the box";
    EXPECT_GT(at(-0.5f, 0.0f), 0.9f) << "beside it";
    EXPECT_GT(at(-1.3f, 1.2f), 0.9f) << "above its shadow";
    EXPECT_GT(at(-1.3f, -1.0f), 0.9f) << "below its shadow";
    expectNoGLError("box shadow");
}

// Frames after a shadowed one: the visual mode and night decide whether sun and local shadows are drawn, and a
// frame without sun shadows leaves no cascade of the earlier frame to be looked up.
TEST_F(ShadowGL, VisualModeAndNightSwitchShadows)
{
    CDeferredRenderer renderer(smallShadows(256));
    ASSERT_TRUE(renderer.initialize());
    ASSERT_EQ(renderer.resize(QSize(64, 64)), QSize(64, 64));
    scene.bindBlocks(); // light along the view axis, from behind the camera
    SPlanFrame steps = scene.frameSteps(renderer);
    steps.sunShadows = true;
    steps.shadowCasters = [&] {
        drawCaster({{-9, -0.5f, -1.5f}, {-1, -0.5f, -1.5f}, {-1, 1.5f, -1.5f}, {-9, 1.5f, -1.5f}});
    };
    // The local shadow maps are those of the frame's lights: one stand-in light.
    scene.bindLights(1);
    steps.lightCount = 1;
    int localPasses = 0;
    steps.localShadows = [&] { ++localPasses; };
    auto behindTheBoard = [&] { return shadowAtPixels(renderer)[size_t(40 * 64 + 8)]; }; // terrain at (-1.5, 0.5) m

    EXPECT_EQ(shadowAtPixels(renderer)[size_t(40 * 64 + 8)], 1.0f) << "before any frame: no cascade";
    struct Case
    {
        const char* name;
        uint32_t visualMode;
        bool night;
        bool sun, local;
    };
    const Case cases[] = {
        {"day", 0, false, true, true},           {"shadows off", kVisualShadowsOff, false, false, true},
        {"night", 0, true, false, true},         {"sensor mode 1", 1, false, false, true},
        {"sensor mode 2", 2, false, true, true}, {"local shadows off", kVisualLocalShadowsOff, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sunShadowsOn(c.visualMode, c.night), c.sun);
        steps.visualMode = c.visualMode;
        steps.night = c.night;
        localPasses = 0;
        runPlannedFrame(renderer, steps);
        if (c.sun)
            EXPECT_LT(behindTheBoard(), 0.1f);
        else
            EXPECT_EQ(behindTheBoard(), 1.0f);
        EXPECT_EQ(localPasses, c.local ? 1 : 0);
        // every case after a shadowed frame: the next one starts from cascades that exist
        steps.visualMode = 0;
        steps.night = false;
        runPlannedFrame(renderer, steps);
        ASSERT_LT(behindTheBoard(), 0.1f);
    }
    expectNoGLError("shadow switches");
}

TEST_F(ShadowGL, LocalMapWithoutCastersKeepsClearedMoments)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    CLocalShadowMaps maps(64);
    ASSERT_TRUE(maps.initialize(4));
    CDeferredRenderer renderer(smallShadows());
    ASSERT_TRUE(renderer.initialize());
    const GLuint resolve = renderer.shadows().computeResolveProgram();
    ASSERT_NE(resolve, 0u);
    GLTexture moments = GLTexture::create(GL_TEXTURE_2D);
    f->glTextureStorage2D(moments, 7, GL_RGBA32F, 64, 64);

    // A caster over the left half at depth 0.5 (clip z 0), drawn straight in clip space.
    const GLProgram quad = CShaderProgramBuilder(QStringLiteral("test local caster"))
                               .addStageSource(CShaderProgramBuilder::Vertex,
                                               "void main() { vec2 c = vec2(gl_VertexID & 1, gl_VertexID >> 1);\n"
                                               "gl_Position = vec4(c.x - 1.0, c.y * 2.0 - 1.0, 0.0, 1.0); }\n")
                               .addStageSource(CShaderProgramBuilder::Fragment, "void main() {}\n")
                               .build();
    ASSERT_TRUE(quad.isValid());
    auto readLevel = [&](int level, int size) {
        std::vector<float> texels(size_t(size * size * 4));
        f->glGetTextureImage(moments, level, GL_RGBA, GL_FLOAT, GLsizei(texels.size() * 4), texels.data());
        return texels;
    };
    const QPointF far = evsmWarp(1.0f);
    const float cleared[4] = {float(far.x()), float(far.x() * far.x()), float(far.y()), float(far.y() * far.y())};
    auto expectCleared = [&](const float* t, const char* what) {
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(t[i], cleared[i], std::fabs(cleared[i]) * 1e-5) << what << " moment " << i;
    };

    maps.begin();
    int drawnFor = -1;
    maps.renderMap(3, moments, resolve, renderer.shadows().exponents(), [&](int index) { drawnFor = index; });
    maps.end();
    EXPECT_EQ(drawnFor, 3);
    std::vector<float> level0 = readLevel(0, 64);
    expectCleared(&level0[0], "no caster, texel (0, 0)");
    expectCleared(&level0[size_t((40 * 64 + 50) * 4)], "no caster, texel (50, 40)");
    expectCleared(&readLevel(6, 1)[0], "no caster, last mip");

    maps.begin();
    maps.renderMap(0, moments, resolve, renderer.shadows().exponents(), [&](int) {
        f->glUseProgram(quad);
        f->glBindVertexArray(vertexArray);
        f->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        f->glBindVertexArray(0);
        f->glUseProgram(0);
    });
    maps.end();
    level0 = readLevel(0, 64);
    const float* covered = &level0[size_t((32 * 64 + 10) * 4)];
    EXPECT_NEAR(covered[0], 1.0f, 1e-5f); // exp(42 (2 * 0.5 - 1))
    EXPECT_NEAR(covered[2], -1.0f, 1e-5f);
    expectCleared(&level0[size_t((32 * 64 + 50) * 4)], "beside the caster");

    // More lights with a shadow map than slots: the first ones get theirs, the rest are said once and left out.
    CLocalShadowMaps capped(64, 2);
    ASSERT_TRUE(capped.initialize(4));
    std::vector<int> drawn;
    LogCapture log;
    for (int frame = 0; frame < 2; ++frame)
        capped.render(
            3, [&](int) { return moments.id(); }, resolve, renderer.shadows().exponents(),
            [&](int index) { drawn.push_back(index); });
    EXPECT_EQ(drawn, (std::vector<int>{0, 1, 0, 1}));
    EXPECT_EQ(log.count(QStringLiteral("only 2 get one")), 1);
    expectNoGLError("local shadow map");
}

VIEWER_GL_TEST_MAIN()
