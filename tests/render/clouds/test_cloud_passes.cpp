// Cloud passes on llvmpipe: the cloud shader functions against their CPU forms in a function harness, the cloud
// layer's shells, the volumetric march with its temporal fill, the aerial scattering pass, and 64 x 64 lit frames
// under a clear and an overcast sky read back from the output.
#include "../AtmosphereTestSupport.h"
#include "../DeferredFixture.h"
#include "../LitFrameScene.h"
#include "CloudTestSupport.h"
#include "GLFunctionHarness.h"
#include "app/BindlessSubstitute.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "net/VisualTypes.h"
#include "render/clouds/CAerialScattering.h"
#include "render/clouds/CCloudLayerRenderer.h"
#include "render/clouds/CVolumetricClouds.h"
#include "render/clouds/CloudMath.h"
#include "render/deferred/CDeferredRenderer.h"

#include <QColor>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QVector4D>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace cloudtest;

namespace
{
std::vector<float> readFloats(GLuint texture, GLenum format, int components, int texels, int level = 0)
{
    std::vector<float> data(size_t(texels) * size_t(components));
    auto* f = currentGLFunctions();
    f->glMemoryBarrier(GL_ALL_BARRIER_BITS);
    f->glGetTextureImage(texture, level, format, GL_FLOAT, GLsizei(data.size() * 4), data.data());
    return data;
}

double saturation(const QImage& image, int x0, int y0, int x1, int y1)
{
    double sum = 0.0;
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const QColor c = image.pixelColor(x, y);
            const int hi = std::max({c.red(), c.green(), c.blue()});
            const int lo = std::min({c.red(), c.green(), c.blue()});
            sum += hi > 0 ? double(hi - lo) / hi : 0.0;
            ++n;
        }
    return sum / n;
}
} // namespace

class CloudPasses : public AtmosphereModelTest
{
public:
    // One lit-frame scene (its renderer and programs) for the suite.
    static void SetUpTestSuite()
    {
        AtmosphereModelTest::SetUpTestSuite();
        sharedScene = new litframe::CScene(*model);
        sceneBuilt = sharedScene->build();
    }
    static void TearDownTestSuite()
    {
        delete sharedScene;
        sharedScene = nullptr;
        AtmosphereModelTest::TearDownTestSuite();
    }

protected:
    void SetUp() override
    {
        AtmosphereModelTest::SetUp();
        ASSERT_TRUE(sceneBuilt);
        scene = sharedScene;
        ASSERT_TRUE(scattering.initialize());
        ASSERT_TRUE(volumetric.initialize());
        records = GLBuffer::create();
    }
    void TearDown() override
    {
        scattering.releaseGL();
        volumetric.releaseGL();
        AtmosphereModelTest::TearDown();
    }
    void setRecords(const QByteArray& bytes)
    {
        records = GLBuffer::create();
        currentGLFunctions()->glNamedBufferData(records, std::max(1, bytes.size()), bytes.constData(),
                                                GL_STATIC_DRAW);
        recordCount = bytes.size() / 208;
    }
    // Binds the frame blocks of a 64 x 64 lit frame and sizes the cloud targets; returns the render size.
    QSize prepare(const QVector3D& sun, bool useClouds)
    {
        CDeferredRenderer& r = scene->deferredRenderer();
        r.resize(QSize(64, 64));
        scene->bindFrameBlocks(litCamera(r.renderSize(), sun, useClouds));
        volumetric.resize(r.halfSize());
        return r.renderSize();
    }
    CVolumetricClouds::SFrame frame(GLuint scatteringDepth, const QSize& renderSize) const
    {
        CVolumetricClouds::SFrame f;
        f.cloudRecords = records;
        f.cloudCount = recordCount;
        f.scatteringDepth = scatteringDepth;
        f.renderSize = renderSize;
        return f;
    }
    // A half-size all-sky scattering depth.
    GLTexture skyDepth(const QSize& half)
    {
        GLTexture t = GLTexture::create(GL_TEXTURE_2D);
        auto* f = currentGLFunctions();
        f->glTextureStorage2D(t, 1, GL_R32F, half.width(), half.height());
        const float zero = 0.0f;
        f->glClearTexImage(t, 0, GL_RED, GL_FLOAT, &zero);
        return t;
    }
    // The frame's volumetrics: clouds (when records exist), then the scattering pass with the cloud inputs.
    std::function<void()> volumetrics(bool sphere = false, CCloudLayerRenderer* layer = nullptr)
    {
        return [this, sphere, layer] {
            CDeferredRenderer& r = scene->deferredRenderer();
            volumetric.render(frame(r.scatteringDepth(), r.renderSize()));
            volumetric.bindForScattering();
            if (layer)
                layer->bindForScattering();
            CAerialScattering::SSwitches s;
            s.cloudSphere = sphere;
            scattering.dispatch(r, s);
        };
    }

    static inline litframe::CScene* sharedScene = nullptr;
    static inline bool sceneBuilt = false;
    litframe::CScene* scene = nullptr;
    CAerialScattering scattering;
    CVolumetricClouds volumetric;
    GLBuffer records;
    int recordCount = 0;
};

TEST_F(CloudPasses, ProgramsStayInTheSamplerBudget)
{
    // Built above; a program over the budget would not have built. The layer renderer too.
    CCloudLayerRenderer layer;
    EXPECT_TRUE(layer.initialize());
    EXPECT_EQ(layer.loadedCloudImages(), 16);
    EXPECT_EQ(layer.loadedCirrusImages(), 4);
    EXPECT_EQ(layer.noiseVectors(), clouds::kNoiseVectors);
    GLint64 bytes = 0;
    currentGLFunctions()->glGetNamedBufferParameteri64v(layer.noiseBuffer(), GL_BUFFER_SIZE, &bytes);
    EXPECT_EQ(bytes, 262144);
    layer.releaseGL();
    expectNoGLError("cloud programs");
}

TEST_F(CloudPasses, ShaderFunctionsMatchTheirCpuForms)
{
    // Harness functions: 0 cloud height, 1 cloud zone of a cloud overhead, 2 cellular F1 and fbm, 3 compositing of
    // up to two layers with a constant-extinction air.
    const QByteArray evaluate = R"(
void airSegment(float from, float to, out vec3 T, out vec3 S)
{
    float t = exp(-0.1 * (min(to, 100.0) - from));
    T = vec3(t);
    S = vec3(0.5 * (1.0 - t));
}
vec4 evaluate(int fn, vec4 a, vec4 b)
{
    if (fn == 0)
        return vec4(getCloudHeight(a.xyz), 0.0, 0.0, 0.0);
    if (fn == 1) {
        CloudVolume v;
        v.shape = getCloudShape(8);
        v.bottom = 0.9;
        v.top = 3.1;
        v.halfThickness = 1.1;
        v.radius = 50.0;
        v.toLocal = mat4(1.0);
        v.earthCentre = vec3(0.0, -(6371.0 + 0.002), 0.0);
        v.centre = vec3(0.0, 1.998, 0.0);
        vec2 zone;
        bool hit = getCloudZone(v, a.xyz, normalize(b.xyz), zone);
        return vec4(hit ? 1.0 : 0.0, zone, 0.0);
    }
    if (fn == 2)
        return vec4(cellularF1(a.xyz), fbm_worley(a.xyz, 8), 0.0, 0.0);
    resetScatteringLayers();
    addScatteringLayer(a.xx, vec3(a.y), vec3(a.z));
    if (b.w > 0.0)
        addScatteringLayer(b.xx, vec3(b.y), vec3(b.z));
    sortScatteringLayers();
    vec3 T, S;
    compositeScatteringLayers(a.w, T, S);
    return vec4(S.x, T.x, 0.0, 0.0);
}
)";
    using B = CShaderProgramBuilder;
    B builder(QStringLiteral("cloud harness"));
    builder.useBindless();
    for (const QString& header : AtmosphereGLModel::shaderHeaders())
        builder.addHeader(header);
    GLProgram program = builder.addHeader(QStringLiteral(":/cloud.glsl"))
                            .addHeader(QStringLiteral(":/perlin.glsl"))
                            .addHeader(QStringLiteral(":/scattering_composite.glsl"))
                            .addStageSource(B::Compute, evaluate + [] {
                                QFile f(glharness::mainFile());
                                f.open(QIODevice::ReadOnly);
                                return f.readAll();
                            }())
                            .build();
    ASSERT_TRUE(program.isValid());
    auto* f = currentGLFunctions();

    std::vector<glharness::Args> heights = {{0, 0, 1.5}, {30, 40, 1}, {-12, 7, 2.5}};
    auto out = glharness::run(f, program, 0, heights);
    for (size_t i = 0; i < heights.size(); ++i)
        EXPECT_NEAR(out[i][0], clouds::cloudHeight(heights[i][0], heights[i][1], heights[i][2]), 1e-4) << i;

    std::vector<glharness::Args> rays = {{0, 0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, -1, 0}, {0, 0, 0, 0, 0.5, 0, -1},
                                         {0, 5, 0, 0, 0, -1, 0}, {0, 0, 0, 0, 0.05, 0, -1}};
    out = glharness::run(f, program, 1, rays);
    for (size_t i = 0; i < rays.size(); ++i) {
        std::array<double, 3> d{rays[i][4], rays[i][5], rays[i][6]};
        const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (double& c : d)
            c /= len;
        double z0, z1;
        const bool hit = clouds::cloudZone({rays[i][0], rays[i][1], rays[i][2]}, d, {0.0, 1.998, 0.0}, 50.0,
                                           {0.0, -(6371.0 + 0.002), 0.0}, 0.9, 3.1, z0, z1);
        EXPECT_EQ(out[i][0] > 0.5f, hit) << i;
        if (hit) {
            EXPECT_NEAR(out[i][1], z0, 2e-3 * std::max(1.0, z0)) << i;
            EXPECT_NEAR(out[i][2], z1, 2e-3 * std::max(1.0, z1)) << i;
        }
    }

    std::vector<glharness::Args> points = {{0.25, 0.5, 1.0}, {3.7, -2.2, 1.0}, {0.05, 12.5, 1.0}, {40.1, 7.3, 1.0}};
    out = glharness::run(f, program, 2, points);
    for (size_t i = 0; i < points.size(); ++i) {
        EXPECT_NEAR(out[i][0], clouds::cellularF1(points[i][0], points[i][1], points[i][2]), 1e-4) << i;
        EXPECT_NEAR(out[i][1], clouds::fbmWorley(points[i][0], points[i][1], points[i][2], 8), 1e-3) << i;
    }

    // Layers (distance, transmittance, scattering) and the end distance; a second layer when b.w > 0.
    std::vector<glharness::Args> layers = {{5, 0.5, 1, 10, 2, 0.25, 2, 1},
                                           {2, 0.25, 2, 10, 5, 0.5, 1, 1},
                                           {3, 0.5, 1, 3, 3, 0.1, 5, 1},
                                           {1, 0.0005, 1, 50, 2, 1, 100, 1},
                                           {4, 0.8, 0.3, 1e30f, 0, 0, 0, 0}};
    out = glharness::run(f, program, 3, layers);
    const clouds::AirFunction air = [](double a, double b, std::array<double, 3>& T, std::array<double, 3>& S) {
        const double t = std::exp(-0.1 * (std::min(b, 100.0) - a));
        T = {t, t, t};
        S = {0.5 * (1 - t), 0.5 * (1 - t), 0.5 * (1 - t)};
    };
    for (size_t i = 0; i < layers.size(); ++i) {
        const glharness::Args& a = layers[i];
        std::vector<clouds::SScatteringLayer> list(1);
        list[0].start = list[0].end = a[0];
        list[0].transmittance = {a[1], a[1], a[1]};
        list[0].scattering = {a[2], a[2], a[2]};
        if (a[7] > 0) {
            clouds::SScatteringLayer l;
            l.start = l.end = a[4];
            l.transmittance = {a[5], a[5], a[5]};
            l.scattering = {a[6], a[6], a[6]};
            list.push_back(l);
        }
        const clouds::SComposite c = clouds::compositeLayers(list, a[3], air);
        EXPECT_NEAR(out[i][0], c.scattering[0], 1e-4 * std::max(1.0, c.scattering[0])) << i;
        EXPECT_NEAR(out[i][1], c.transmittance[0], 1e-5) << i;
    }
    expectNoGLError("cloud harness");
}

TEST_F(CloudPasses, LayerShellsOfTheSelectedLayer)
{
    CCloudLayerRenderer layer;
    ASSERT_TRUE(layer.initialize());
    const QSize size = prepare(litframe::directionAt(40.0, 20.0), true);
    layer.resizeTarget(size / 2);
    const int texels = (size.width() / 2) * (size.height() / 2);
    // Camera at the north pole, 2 m up, looking level; a layer at 3 km over the pole, 40 km wide, dense.
    Matrix4x4D view;
    view.translate(0.0, -(1.0 + 2.0 / kR), 0.0);
    SVisualCloud cloud;
    cloud.latitude = 90.0;
    cloud.height = 2900.0f;
    cloud.value24 = 40.0f;
    cloud.typeWord = 14u | (100u << 10);
    SVisualCloud other;
    other.typeWord = 8u;

    // No layer in the list: nothing drawn, the target stays empty.
    EXPECT_FALSE(layer.render({}, view, 100.0f));
    EXPECT_FALSE(layer.render({other}, view, 100.0f));
    ASSERT_TRUE(layer.render({other, cloud}, view, 100.0f));
    const std::vector<float> coverage = readFloats(layer.coverageArray(), GL_RED, 1, texels * 2);
    const std::vector<float> depth = readFloats(layer.depthArray(), GL_DEPTH_COMPONENT, 1, texels * 2);
    const int w = size.width() / 2, h = size.height() / 2;
    // Seen from below the whole cap is the far shell (layer 0): the upper rows are covered, the lower ones (the
    // ground direction) are not, and the near shell (layer 1) stays empty.
    int upper = 0, lower = 0, nearShell = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float c = coverage[size_t(y * w + x)];
            if (c > 0.0f && y >= h / 2 + 2) {
                ++upper;
                EXPECT_GT(depth[size_t(y * w + x)], 0.0f);
            }
            if (c > 0.0f && y < h / 2)
                ++lower;
            if (coverage[size_t(texels + y * w + x)] > 0.0f)
                ++nearShell;
        }
    EXPECT_GT(upper, w * 2) << "the cap covers the sky";
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(nearShell, 0);
    // The cap's depth matches its height: straight ahead at 45 degrees up the cap is about 3 km / sin 45 away.
    const float d45 = depth[size_t((h - 1) * w + w / 2)];
    if (d45 > 0.0f) {
        const double distanceMeters = deferredtest::kNearMeters / d45 / std::cos(M_PI / 4.0);
        EXPECT_NEAR(distanceMeters, 3000.0 / std::sin(M_PI / 4.0), 300.0);
    }
    // The list emptied: the next frame draws nothing and leaves no stale shell behind.
    EXPECT_FALSE(layer.render({}, view, 100.0f));
    const std::vector<float> after = readFloats(layer.coverageArray(), GL_RED, 1, texels * 2);
    EXPECT_EQ(*std::max_element(after.begin(), after.end()), 0.0f);
    layer.releaseGL();
    expectNoGLError("cloud layer");
}

TEST_F(CloudPasses, MissingCloudImagesLeaveTheirLayersEmpty)
{
    QTemporaryDir dir;
    QImage image(8, 8, QImage::Format_RGBA8888);
    image.fill(QColor(200, 100, 50, 255));
    ASSERT_TRUE(image.save(dir.filePath("Clouds_1.png")));
    ASSERT_TRUE(image.save(dir.filePath("Clouds_3.png")));
    CCloudLayerRenderer::SParameters p;
    p.imagePrefix = dir.path() + "/";
    p.cloudImages = 3;
    CCloudLayerRenderer layer(p);
    ASSERT_TRUE(layer.initialize()) << "missing images and noise do not stop the renderer";
    EXPECT_EQ(layer.loadedCloudImages(), 2);
    EXPECT_EQ(layer.cirrusImageArray(), 0u);
    EXPECT_EQ(layer.noiseVectors(), 0);
    std::vector<float> texels = readFloats(layer.cloudImageArray(), GL_RGBA, 4, 8 * 8 * 3);
    EXPECT_NEAR(texels[0], 200.0f / 255.0f, 1e-3);
    EXPECT_EQ(texels[size_t(8 * 8 * 4)], 0.0f) << "layer 2 is empty";
    EXPECT_NEAR(texels[size_t(2 * 8 * 8 * 4)], 200.0f / 255.0f, 1e-3);
    layer.releaseGL();
}

TEST_F(CloudPasses, MarchCoversEachBlockInFourFramesAndFillsTheRest)
{
    const QSize size = prepare(litframe::directionAt(40.0, 20.0), true);
    const QSize half = scene->deferredRenderer().halfSize();
    GLTexture depth = skyDepth(half);
    setRecords(cloudRecord(0, 10, 1000.0f, 60.0f, 1500.0f, 8));
    const int texels = half.width() * half.height();
    for (int f = 0; f < 4; ++f) {
        EXPECT_EQ(volumetric.frameCounter(), f);
        volumetric.render(frame(depth, size));
        const std::vector<float> current = readFloats(volumetric.currentColor(), GL_RGBA, 4, texels);
        int marched = 0;
        for (int i = 0; i < texels; ++i) {
            if (current[size_t(4 * i + 3)] <= 0.0f)
                continue;
            const int x = i % half.width(), y = i / half.width();
            const QPoint expected = clouds::marchedTexel(x / 2, y / 2, f);
            EXPECT_EQ(QPoint(x, y), expected) << "frame " << f;
            ++marched;
        }
        EXPECT_GT(marched, 10) << "frame " << f;
    }
    // After four frames every texel looking up into the layer holds a cloud with a depth range in front of it.
    const std::vector<float> color = readFloats(volumetric.colorHistory(), GL_RGBA, 4, texels);
    const std::vector<float> range = readFloats(volumetric.depthHistory(), GL_RG, 2, texels);
    // Texels that were not marched last keep the bounds of the cloud zone, and most of the sky is cloudy; the
    // marched ones keep the bounds of what their march met (the zone's where it met nothing).
    int cloudy = 0, upper = 0;
    for (int y = half.height() / 2 + 1; y < half.height(); ++y)
        for (int x = 0; x < half.width(); ++x) {
            const size_t i = size_t(y * half.width() + x);
            ++upper;
            cloudy += color[4 * i + 3] > 0.05f ? 1 : 0;
            if (QPoint(x, y) != clouds::marchedTexel(x / 2, y / 2, 3)) {
                EXPECT_LT(range[2 * i], 0.0f) << x << " " << y;
                EXPECT_LE(range[2 * i + 1], range[2 * i]) << "the far bound lies beyond the near one";
            }
        }
    EXPECT_GT(cloudy, upper / 2);
    // Straight down there is no cloud: the cleared values stay.
    for (int x = 0; x < half.width(); ++x) {
        EXPECT_EQ(color[size_t(4 * x + 3)], 0.0f);
        EXPECT_EQ(range[size_t(2 * x)], 0.0f);
    }
    expectNoGLError("cloud march");
}

// Broken cumulus (type 11) over a still camera: each texel's colour after the temporal fill is what its own last
// march found. A texel whose march met no cloud inside the cloud zone stays clear; it does not take the colour of a
// cloudy texel of its block in the frames after (bright dots in the gaps between the clouds).
TEST_F(CloudPasses, ATexelWhoseMarchMetNoCloudStaysClear)
{
    const QSize size = prepare(litframe::directionAt(40.0, 20.0), true);
    const QSize half = scene->deferredRenderer().halfSize();
    GLTexture depth = skyDepth(half);
    setRecords(cloudRecord(0, 10, 1000.0f, 60.0f, 1500.0f, 11));
    const int texels = half.width() * half.height();
    std::vector<float> lastMarch(size_t(4 * texels), -1.0f);
    int gapsLeft = 0, cloudsLeft = 0, gapsSeen = 0;
    for (int f = 0; f < 12; ++f) {
        volumetric.render(frame(depth, size));
        const std::vector<float> marched = readFloats(volumetric.currentColor(), GL_RGBA, 4, texels);
        const std::vector<float> range = readFloats(volumetric.depthHistory(), GL_RG, 2, texels);
        const std::vector<float> color = readFloats(volumetric.colorHistory(), GL_RGBA, 4, texels);
        for (int i = 0; i < texels; ++i) {
            const int x = i % half.width(), y = i / half.width();
            if (QPoint(x, y) == clouds::marchedTexel(x / 2, y / 2, f))
                std::copy_n(marched.begin() + 4 * i, 4, lastMarch.begin() + 4 * i);
            if (f < 4 || range[size_t(2 * i + 1)] == 0.0f)
                continue; // not yet marched since the start, or outside the cloud zone
            const float own = lastMarch[size_t(4 * i + 3)], shown = color[size_t(4 * i + 3)];
            // (The reprojection of a still camera lands on the texel itself up to rounding: a trace of a
            // neighbour is allowed.)
            if (own == 0.0f) {
                ++gapsSeen;
                gapsLeft += shown > 0.02f ? 1 : 0;
            } else if (own > 0.1f) {
                cloudsLeft += shown > 0.02f ? 0 : 1;
            }
        }
    }
    EXPECT_GT(gapsSeen, texels / 20) << "the cumulus leave gaps";
    EXPECT_EQ(gapsLeft, 0) << "texel-frames showing a cloud where their own march met none";
    EXPECT_EQ(cloudsLeft, 0) << "texel-frames showing no cloud where their own march met one";
    expectNoGLError("cloud gaps");
}

TEST_F(CloudPasses, EveryRecordIsMarchedAndNoneWithoutRecords)
{
    const QSize size = prepare(litframe::directionAt(40.0, 20.0), true);
    const QSize half = scene->deferredRenderer().halfSize();
    GLTexture depth = skyDepth(half);
    const int texels = half.width() * half.height();
    auto covered = [&] {
        const std::vector<float> c = readFloats(volumetric.colorHistory(), GL_RGBA, 4, texels);
        int n = 0;
        for (int i = 0; i < texels; ++i)
            n += c[size_t(4 * i + 3)] > 0.05f ? 1 : 0;
        return n;
    };
    // Record 0 is far away (behind the camera's horizon); record 1 lies overhead.
    setRecords(cloudRecord(-900, 0, 1000.0f, 30.0f, 1500.0f, 8) + cloudRecord(0, 10, 1000.0f, 60.0f, 1500.0f, 8));
    for (int f = 0; f < 4; ++f)
        volumetric.render(frame(depth, size));
    EXPECT_GT(covered(), texels / 4) << "the second record is marched too";
    // The cloud list emptied: no record, nothing left of the previous frames.
    setRecords(QByteArray());
    volumetric.render(frame(depth, size));
    EXPECT_EQ(covered(), 0);
    // A bounded march: one density sample per texel cannot get past the first big step.
    CVolumetricClouds::SParameters p;
    p.maxSteps = 1;
    CVolumetricClouds limited(p);
    ASSERT_TRUE(limited.initialize());
    limited.resize(half);
    setRecords(cloudRecord(0, 10, 1000.0f, 60.0f, 1500.0f, 8));
    for (int f = 0; f < 4; ++f)
        limited.render(frame(depth, size));
    const std::vector<float> c = readFloats(limited.colorHistory(), GL_RGBA, 4, texels);
    EXPECT_EQ(*std::max_element(c.begin(), c.end()), 0.0f);
    limited.releaseGL();
    expectNoGLError("cloud records");
}

// On the substitute the march reads the cloud textures through samplers at their slots' units; the results (colour,
// depth range and the cloud shadow on surfaces) are those of the march through the substitute's functions, frame
// by frame.
TEST_F(CloudPasses, MarchThroughSlotSamplersMatchesTheBindlessFunctions)
{
    ASSERT_TRUE(bindless::substituteActive());
    const QSize size = prepare(litframe::directionAt(40.0, 20.0), true);
    const QSize half = scene->deferredRenderer().halfSize();
    // Surfaces at growing distances in the lower three quarters, sky above.
    std::vector<float> depths(size_t(half.width() * half.height()), 0.0f);
    for (int y = 0; y < half.height() * 3 / 4; ++y)
        for (int x = 0; x < half.width(); ++x)
            depths[size_t(y * half.width() + x)] = 1e-5f * float(1 + y);
    GLTexture depth = GLTexture::create(GL_TEXTURE_2D);
    auto* f = currentGLFunctions();
    f->glTextureStorage2D(depth, 1, GL_R32F, half.width(), half.height());
    f->glTextureSubImage2D(depth, 0, 0, 0, half.width(), half.height(), GL_RED, GL_FLOAT, depths.data());
    setRecords(cloudRecord(0, 10, 1000.0f, 60.0f, 1500.0f, 8) + cloudRecord(3, 5, 600.0f, 8.0f, 900.0f, 11));
    CVolumetricClouds::SParameters p;
    p.slotSamplers = false;
    CVolumetricClouds general(p);
    ASSERT_TRUE(general.initialize());
    general.resize(half);
    const int texels = half.width() * half.height();
    int shadowed = 0, cloudy = 0;
    for (int frameIndex = 0; frameIndex < 4; ++frameIndex) {
        volumetric.render(frame(depth, size));
        general.render(frame(depth, size));
        const std::vector<float> color = readFloats(volumetric.currentColor(), GL_RGBA, 4, texels);
        EXPECT_EQ(color, readFloats(general.currentColor(), GL_RGBA, 4, texels)) << "frame " << frameIndex;
        EXPECT_EQ(readFloats(volumetric.currentDepth(), GL_RG, 2, texels),
                  readFloats(general.currentDepth(), GL_RG, 2, texels))
            << "frame " << frameIndex;
        const std::vector<float> shadow = readFloats(volumetric.cloudShadow(), GL_RED, 1, texels);
        EXPECT_EQ(shadow, readFloats(general.cloudShadow(), GL_RED, 1, texels)) << "frame " << frameIndex;
        for (int i = 0; i < texels; ++i) {
            shadowed += shadow[size_t(i)] > 0.0f ? 1 : 0;
            cloudy += color[size_t(4 * i + 3)] > 0.0f ? 1 : 0;
        }
    }
    EXPECT_GT(shadowed, texels / 4) << "surfaces under the clouds are shadowed";
    EXPECT_GT(cloudy, 10) << "the marched texels meet the clouds";
    general.releaseGL();
    expectNoGLError("cloud march through slot samplers");
}

// On the bindless substitute the scattering pass reads the atmosphere tables through samplers at their slots'
// units; its results (scattering, transmittance with the shadow, the depth layer) over surfaces and sky, with a
// cloud layer, are those of the pass through the bindless functions.
TEST_F(CloudPasses, ScatteringThroughSlotSamplersMatchesTheBindlessFunctions)
{
    const QSize size = prepare(litframe::directionAt(25.0, 20.0), true);
    CDeferredRenderer& r = scene->deferredRenderer();
    const QSize half = r.halfSize();
    std::vector<float> depths(size_t(half.width() * half.height()), 0.0f);
    for (int y = 0; y < half.height() / 2; ++y)
        for (int x = 0; x < half.width(); ++x)
            depths[size_t(y * half.width() + x)] = 1e-6f * float(1 + y + x);
    auto* f = currentGLFunctions();
    f->glTextureSubImage2D(r.scatteringDepth(), 0, 0, 0, half.width(), half.height(), GL_RED, GL_FLOAT,
                           depths.data());
    setRecords(cloudRecord(0, 10, 1000.0f, 60.0f, 1500.0f, 8));
    for (int frameIndex = 0; frameIndex < 4; ++frameIndex)
        volumetric.render(frame(r.scatteringDepth(), size));
    volumetric.bindForScattering();
    CAerialScattering general;
    general.setTableSlotSamplers(false);
    ASSERT_TRUE(general.initialize());
    const int texels = half.width() * half.height();
    const auto results = [&](CAerialScattering& pass) {
        pass.dispatch(r, CAerialScattering::SSwitches());
        std::vector<float> all = readFloats(r.scatteringResult(0), GL_RGBA, 4, texels);
        const std::vector<float> t = readFloats(r.scatteringResult(1), GL_RGBA, 4, texels);
        const std::vector<float> z = readFloats(r.scatteringDepthLayer(), GL_RED, 1, texels);
        all.insert(all.end(), t.begin(), t.end());
        all.insert(all.end(), z.begin(), z.end());
        return all;
    };
    const std::vector<float> direct = results(scattering);
    EXPECT_EQ(direct, results(general));
    int lit = 0;
    for (int i = 0; i < texels; ++i)
        lit += direct[size_t(4 * i)] > 0.0f ? 1 : 0;
    EXPECT_GT(lit, texels / 2) << "the air scatters light";
    general.releaseGL();
    expectNoGLError("scattering through slot samplers");
}

TEST_F(CloudPasses, OvercastFrameIsGreyerThanAClearOne)
{
    const QVector3D sun = litframe::directionAt(40.0, 30.0);
    const QVector3D moon = litframe::directionAt(-40.0, 0.0);
    const QSize size = prepare(sun, true);
    litframe::SContent content;
    content.cameraBlock = litCamera(size, sun, true);
    content.volumetrics = volumetrics();
    content.frames = 6;
    setRecords(QByteArray());
    const litframe::SResult clear = scene->render(QSize(64, 64), sun, moon, content);
    setRecords(cloudRecord(0, 10, 1000.0f, 80.0f, 1500.0f, 8));
    const litframe::SResult overcast = scene->render(QSize(64, 64), sun, moon, content);
    ASSERT_TRUE(clear.ok && overcast.ok);
    clear.image.convertToFormat(QImage::Format_RGB888).scaled(256, 256).save(VIEWER_BIN_DIR "/cloud_frame_clear.png");
    overcast.image.convertToFormat(QImage::Format_RGB888)
        .scaled(256, 256)
        .save(VIEWER_BIN_DIR "/cloud_frame_overcast.png");
    // Sky rows 0-20 (the image's top): blue when clear, grey under the overcast.
    const double clearSky = saturation(clear.image, 0, 0, 64, 20);
    const double overcastSky = saturation(overcast.image, 0, 0, 64, 20);
    EXPECT_GT(clearSky, 0.3);
    EXPECT_LT(overcastSky, clearSky - 0.15) << clearSky << " " << overcastSky;
    // The frame without a cloud matches the stand-in's path without layers (the tables' sky and air).
    litframe::SContent standIn;
    standIn.cameraBlock = content.cameraBlock;
    standIn.frames = 6;
    const litframe::SResult reference = scene->render(QSize(64, 64), sun, moon, standIn);
    ASSERT_TRUE(reference.ok);
    int differing = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const QColor a = clear.image.pixelColor(x, y), b = reference.image.pixelColor(x, y);
            if (std::abs(a.red() - b.red()) > 6 || std::abs(a.green() - b.green()) > 6
                || std::abs(a.blue() - b.blue()) > 6)
                ++differing;
        }
    EXPECT_LT(differing, 64) << "pixels that differ from the path without layers";
    expectNoGLError("overcast frame");
}

TEST_F(CloudPasses, ShellsBehindTheSurfaceAreDroppedAndNoNaNReachesTheImage)
{
    const QVector3D sun = litframe::directionAt(40.0, 30.0);
    const QVector3D moon = litframe::directionAt(-40.0, 0.0);
    const QSize size = prepare(sun, true);
    const QSize half = size / 2;
    auto* f = currentGLFunctions();
    // Shell inputs: every texel has a shell 100 km away with full coverage (far shell only).
    GLTexture shellDepth = GLTexture::create(GL_TEXTURE_2D_ARRAY), shellCoverage = GLTexture::create(GL_TEXTURE_2D_ARRAY);
    f->glTextureStorage3D(shellDepth, 1, GL_R32F, half.width(), half.height(), 2);
    f->glTextureStorage3D(shellCoverage, 1, GL_R16F, half.width(), half.height(), 2);
    const float nearPlane = float(deferredtest::kNearMeters / kR); // the fixture camera's near plane
    std::vector<float> d(size_t(half.width() * half.height() * 2), 0.0f), c(d.size(), 0.0f);
    for (size_t i = 0; i < d.size() / 2; ++i) {
        d[i] = nearPlane / float(100000.0 / kR);
        c[i] = 1.0f;
    }
    f->glTextureSubImage3D(shellDepth, 0, 0, 0, 0, half.width(), half.height(), 2, GL_RED, GL_FLOAT, d.data());
    f->glTextureSubImage3D(shellCoverage, 0, 0, 0, 0, half.width(), half.height(), 2, GL_RED, GL_FLOAT, c.data());
    // A marched-cloud input whose colour is not a number everywhere, in front of everything.
    GLTexture nanColor = GLTexture::create(GL_TEXTURE_2D), nanDepth = GLTexture::create(GL_TEXTURE_2D);
    f->glTextureStorage2D(nanColor, 1, GL_RGBA16F, half.width(), half.height());
    f->glTextureStorage2D(nanDepth, 1, GL_RG32F, half.width(), half.height());
    const float nan[4] = {std::numeric_limits<float>::quiet_NaN(), 1.0f, 1.0f, 0.5f};
    const float zRange[2] = {float(-0.5 / kR), float(-1.0 / kR)};
    f->glClearTexImage(nanColor, 0, GL_RGBA, GL_FLOAT, nan);
    f->glClearTexImage(nanDepth, 0, GL_RG, GL_FLOAT, zRange);

    litframe::SContent content;
    content.cameraBlock = litCamera(size, sun, true);
    content.frames = 2;
    setRecords(QByteArray());
    bool withShell = false, withNaN = false;
    std::vector<float> results[3];
    int run = 0;
    content.volumetrics = [&] {
        CDeferredRenderer& r = scene->deferredRenderer();
        volumetric.render(frame(r.scatteringDepth(), r.renderSize()));
        volumetric.bindForScattering();
        if (withNaN) {
            f->glBindTextureUnit(CVolumetricClouds::kDepthUnit, nanDepth);
            f->glBindTextureUnit(CVolumetricClouds::kColorUnit, nanColor);
        }
        f->glBindTextureUnit(CCloudLayerRenderer::kDepthUnit, shellDepth);
        f->glBindTextureUnit(CCloudLayerRenderer::kCoverageUnit, shellCoverage);
        CAerialScattering::SSwitches s;
        s.cloudSphere = withShell;
        scattering.dispatch(r, s);
        results[run] = readFloats(r.scatteringResult(1), GL_RGBA, 4, half.width() * half.height());
    };
    ASSERT_TRUE(scene->render(QSize(64, 64), sun, moon, content).ok);
    withShell = true;
    run = 1;
    ASSERT_TRUE(scene->render(QSize(64, 64), sun, moon, content).ok);
    // Ground texels (the lower half, surface closer than 100 km) ignore the shell; sky texels are covered by it.
    for (int x = 0; x < half.width(); ++x) {
        const size_t ground = size_t(2 * half.width() + x) * 4, sky = size_t((half.height() - 2) * half.width() + x) * 4;
        EXPECT_NEAR(results[1][ground], results[0][ground], 1e-6) << x;
        EXPECT_GT(results[0][sky], 0.5f) << x;
        EXPECT_LT(results[1][sky], 0.01f) << x << ": the opaque shell stops the transmittance";
    }
    withShell = false;
    withNaN = true;
    run = 2;
    const litframe::SResult nanFrame = scene->render(QSize(64, 64), sun, moon, content);
    ASSERT_TRUE(nanFrame.ok);
    const std::vector<float> s =
        readFloats(scene->deferredRenderer().scatteringResult(0), GL_RGBA, 4, half.width() * half.height());
    for (float v : s)
        ASSERT_TRUE(std::isfinite(v));
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const QColor p = nanFrame.image.pixelColor(x, y);
            EXPECT_FALSE(p.red() > 200 && p.green() < 40 && p.blue() < 40) << "no red marker at " << x << " " << y;
        }
    expectNoGLError("scattering layers");
}

VIEWER_GL_TEST_MAIN()
