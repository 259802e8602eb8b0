// The deferred renderer on llvmpipe: targets and sizes, depth reduction, pixel classification with its indirect
// arguments, tile light lists, the temporal resolve and the output post-process, read back from small frames.

#include "DeferredFixture.h"
#include "GLTestFixture.h"
#include "PreparedPrograms.h"

#include "app/CProgramPreparation.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "render/deferred/CDeferredRenderer.h"
#include "render/effects/CParticleSystem.h"
#include "render/deferred/DeferredMath.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMatrix4x4>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <vector>

using namespace deferred;
using namespace deferredtest;

namespace
{
// The frame's post-processing pass without the labels mode: the output bound, the post-process drawn into it.
void postProcessPass(CDeferredRenderer& renderer, bool grayscale, int toneMap)
{
    renderer.bindOutput(false);
    renderer.drawPostProcess(grayscale, toneMap);
}

template <typename T>
std::vector<T> readBuffer(GLuint buffer, GLintptr offset, int count)
{
    std::vector<T> data(size_t(std::max(0, count)));
    currentGLFunctions()->glGetNamedBufferSubData(buffer, offset, GLsizeiptr(count * sizeof(T)), data.data());
    return data;
}

// Texels of a single-sample float texture (components per texel as asked), rows from the bottom.
std::vector<float> readFloats(GLuint texture, GLenum format, int components, const QSize& size, int layers = 1)
{
    std::vector<float> data(size_t(size.width() * size.height() * components * layers));
    currentGLFunctions()->glGetTextureImage(texture, 0, format, GL_FLOAT, GLsizei(data.size() * 4), data.data());
    return data;
}

float sRGB(float c)
{
    c = std::clamp(c, 0.0f, 1.0f);
    return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

// The 8-bit display value of a linear colour (tone curve, sRGB).
QRgb displayed(const QVector3D& linear, int toneMap = ToneLinear)
{
    const QVector3D c = deferred::toneMap(toneMap, linear);
    return qRgb(int(std::lround(sRGB(c.x()) * 255.0f)), int(std::lround(sRGB(c.y()) * 255.0f)),
                int(std::lround(sRGB(c.z()) * 255.0f)));
}

// Colour channels within tolerance (the output is dithered by up to about one step).
::testing::AssertionResult near(QRgb actual, QRgb expected, int tolerance = 2)
{
    if (std::abs(qRed(actual) - qRed(expected)) <= tolerance && std::abs(qGreen(actual) - qGreen(expected)) <= tolerance
        && std::abs(qBlue(actual) - qBlue(expected)) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::hex << "0x" << actual << " instead of 0x" << expected;
}

// The output texture as an image, top row first.
QImage readOutput(const CDeferredRenderer& renderer)
{
    const QSize size = renderer.renderSize();
    QImage image(size, QImage::Format_RGBA8888);
    currentGLFunctions()->glGetTextureImage(renderer.outputView(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                                            GLsizei(image.sizeInBytes()), image.bits());
    return image.mirrored(false, true);
}

// Test frames use small cascades (the product's 1536 x 1536 x 4 layers take seconds to allocate here).
CDeferredRenderer::SParameters smallShadows()
{
    CDeferredRenderer::SParameters parameters;
    parameters.shadowMapSize = 128;
    return parameters;
}

void saveScreenshot(const QImage& image, const QString& name)
{
    const QByteArray dir = qgetenv("VIEWER_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        image.convertToFormat(QImage::Format_RGB32)
            .scaled(image.size() * 8)
            .save(QDir(QString::fromLocal8Bit(dir)).filePath(name)); // opaque (alpha holds luma), 8x
}
} // namespace

class DeferredGL : public GLTest
{
protected:
    void SetUp() override
    {
        GLTest::SetUp();
        ASSERT_TRUE(scene.build());
    }

    // Renderer initialised and sized, the G-buffer and water drawn, depth reduced and pixels classified.
    void prepareFrame(CDeferredRenderer& renderer, const QSize& size = QSize(64, 64), const SCamera& camera = SCamera())
    {
        ASSERT_TRUE(renderer.initialize());
        ASSERT_EQ(renderer.resize(size), size);
        scene.bindBlocks(camera);
        renderer.bindGBuffer();
        scene.drawGBuffer(renderer);
        renderer.bindWaterGBuffer();
        scene.drawWater(renderer);
        renderer.reduceDepth();
        renderer.classifyPixels();
    }

    CScene scene;
};

TEST_F(DeferredGL, TargetsFollowTheRenderSize)
{
    CDeferredRenderer::SParameters parameters = smallShadows();
    parameters.renderLimit = QSize(128, 96);
    CDeferredRenderer renderer(parameters);
    DiagnosticsShown shown; // the sample positions are start-up diagnostics
    LogCapture log;
    ASSERT_TRUE(renderer.initialize());
    EXPECT_EQ(renderer.sampleCount(), 4); // the context's maximum here; 4 requested
    EXPECT_EQ(renderer.resize(QSize(100, 70)), QSize(128, 96));
    EXPECT_EQ(renderer.requestedSize(), QSize(128, 96));
    EXPECT_EQ(renderer.tileCount(), QSize(4, 3));
    EXPECT_EQ(renderer.halfSize(), QSize(64, 48));
    EXPECT_TRUE(renderer.targetsComplete());
    const GLuint gbuffer = renderer.gbufferPacked();
    const GLuint output = renderer.outputTexture();

    // The same capped size recreates nothing; the requested size still follows the viewport.
    EXPECT_EQ(renderer.resize(QSize(200, 150)), QSize(128, 96));
    EXPECT_EQ(renderer.requestedSize(), QSize(224, 160));
    EXPECT_EQ(renderer.gbufferPacked(), gbuffer);
    EXPECT_EQ(renderer.outputTexture(), output);
    EXPECT_EQ(renderer.resize(QSize(64, 64)), QSize(64, 64));
    EXPECT_TRUE(renderer.targetsComplete());
    GLint width = 0;
    currentGLFunctions()->glGetTextureLevelParameteriv(renderer.gbufferPacked(), 0, GL_TEXTURE_WIDTH, &width);
    EXPECT_EQ(width, 64);
    GLint samples = 0;
    currentGLFunctions()->glGetTextureLevelParameteriv(renderer.gbufferDepth(), 0, GL_TEXTURE_SAMPLES, &samples);
    EXPECT_EQ(samples, 4);
    // No anisotropic filter where the renderer cannot finish one (llvmpipe): the output and the shadow moments.
    if (!anisotropicFilteringUsable()) {
        for (GLuint texture : {renderer.outputTexture(), renderer.shadows().momentsTexture()}) {
            GLfloat anisotropy = 0.0f;
            currentGLFunctions()->glGetTextureParameterfv(texture, GL_TEXTURE_MAX_ANISOTROPY, &anisotropy);
            EXPECT_EQ(anisotropy, 1.0f) << texture;
        }
    }

    // The sample positions come from the G-buffer and are logged; the filter keeps all 36 pairs.
    ASSERT_EQ(renderer.samplePositions().size(), 4u);
    EXPECT_EQ(log.count(QStringLiteral("sample position")), 8); // two resizes that made targets
    EXPECT_EQ(renderer.resolveTaps().size(), 36u);
    GLint status =
        GLint(currentGLFunctions()->glCheckNamedFramebufferStatus(renderer.pickFramebuffer(), GL_FRAMEBUFFER));
    EXPECT_EQ(status, GLint(GL_FRAMEBUFFER_COMPLETE));
    expectNoGLError("targets");
    renderer.releaseGL();
    expectNoGLError("release");
}

// Programs built on workers may come after the first resize: the temporal resolve still gets the filter's taps
// that resize worked out (without them it resolves with no taps, and the picture loses its anti-aliasing).
TEST_F(DeferredGL, ResolveFilterReachesAResolveProgramThatComesAfterTheResize)
{
    CProgramPreparation preparation(QOpenGLContext::currentContext(), 2);
    auto hold = std::make_shared<std::atomic<bool>>(true);
    preparation.setHoldBack([hold](const QString& name) { return *hold && name == QLatin1String("temporal resolve"); });
    CDeferredRenderer renderer(smallShadows());
    {
        CProgramPreparation::Scope scope(&preparation);
        ASSERT_TRUE(renderer.initialize());
    }
    renderer.resize(QSize(64, 64));
    ASSERT_EQ(renderer.resolveTaps().size(), 36u);
    EXPECT_EQ(renderer.resolveProgram(), 0u);
    *hold = false;
    QElapsedTimer clock;
    clock.start();
    while (!preparation.finished() && clock.elapsed() < 180000) {
        preparation.collect();
        QThread::msleep(5);
    }
    ASSERT_TRUE(preparation.finished());
    ASSERT_NE(renderer.resolveProgram(), 0u);
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    const GLuint program = renderer.resolveProgram();
    GLint count = -1;
    f->glGetUniformiv(program, f->glGetUniformLocation(program, "sampleCount"), &count);
    EXPECT_EQ(count, 36);
    GLfloat weight = 0.0f;
    f->glGetUniformfv(program, f->glGetUniformLocation(program, "sampleWeights[0]"), &weight);
    EXPECT_FLOAT_EQ(weight, renderer.resolveTaps()[0].weight);
    preparation.stop();
    expectNoGLError("resolve taps");
    renderer.releaseGL();
}

TEST_F(DeferredGL, ClassesRecordsAndIndirectArguments)
{
    CDeferredRenderer renderer(smallShadows());
    prepareFrame(renderer);
    const uint32_t n = 64 * 64;

    // object: 2048 left-half pixels, plus 3 for four materials, 1 for a depth step, 1 for a normal step;
    // sky: the upper right quarter and two samples of (20, 20); water classes 32 x 16 each
    const std::vector<uint32_t> counters = readBuffer<uint32_t>(renderer.classCounterBuffer(), 0, 4);
    EXPECT_EQ(counters, (std::vector<uint32_t>{2053, 512, 1025, 512}));
    const std::vector<uint32_t> indirect = readBuffer<uint32_t>(renderer.indirectBuffer(), 0, 12);
    EXPECT_EQ(indirect, (std::vector<uint32_t>{17, 1, 1, 4, 1, 1, 9, 1, 1, 4, 1, 1}));

    const std::vector<uint32_t> all = readBuffer<uint32_t>(renderer.pixelBuffer(), 0, int(5 * n));
    auto recordsOf = [&](EPixelClass c, uint32_t count) {
        std::map<std::pair<uint32_t, uint32_t>, std::multiset<uint32_t>> byPixel;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t r = all[pixelRecordIndex(c, i, n)];
            byPixel[{pixelRecordX(r), pixelRecordY(r)}].insert(pixelRecordMask(r));
        }
        return byPixel;
    };
    const auto objects = recordsOf(ObjectPixels, counters[0]);
    const auto waterObjects = recordsOf(WaterObjectPixels, counters[1]);
    const auto sky = recordsOf(SkyPixels, counters[2]);
    const auto waterSky = recordsOf(WaterSkyPixels, counters[3]);
    EXPECT_EQ(objects.size(), 2048u);
    EXPECT_EQ(waterObjects.size(), 512u);
    EXPECT_EQ(sky.size(), 1025u);
    EXPECT_EQ(waterSky.size(), 512u);

    using Masks = std::multiset<uint32_t>;
    EXPECT_EQ(objects.at({10, 10}), (Masks{0x1, 0x2, 0x4, 0x8})); // four materials: four records
    EXPECT_EQ(objects.at({20, 20}), (Masks{0xC}));
    EXPECT_EQ(sky.at({20, 20}), (Masks{0x3}));
    EXPECT_EQ(objects.at({5, 40}), (Masks{0x3, 0xC})); // depth step beyond twice the gradient
    EXPECT_EQ(objects.at({6, 40}), (Masks{0x3, 0xC})); // normals 26.6 degrees apart
    EXPECT_EQ(objects.at({7, 40}), (Masks{0xF}));      // material 0 ignores depth
    EXPECT_EQ(objects.at({0, 0}), (Masks{0xF}));
    EXPECT_EQ(objects.at({31, 63}), (Masks{0xF}));
    EXPECT_EQ(sky.at({40, 40}), (Masks{0xF})); // a sky pixel: one record, all samples
    EXPECT_EQ(sky.at({63, 63}), (Masks{0xF}));
    EXPECT_EQ(waterObjects.at({40, 20}), (Masks{0xF}));
    EXPECT_EQ(waterSky.at({40, 5}), (Masks{0xF}));
    EXPECT_EQ(objects.count({40, 20}), 0u);
    expectNoGLError("classification");
}

TEST_F(DeferredGL, DepthBoundsPerPixelTileAndFrame)
{
    CDeferredRenderer renderer(smallShadows());
    prepareFrame(renderer);
    auto bits = [](float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return u;
    };
    // min depth, min non-zero, max, max with water
    EXPECT_EQ(readBuffer<uint32_t>(renderer.minMaxDepthBuffer(), 0, 4),
              (std::vector<uint32_t>{0u, bits(0.1f), bits(0.5f), bits(0.6f)}));

    const std::vector<float> tiles = readFloats(renderer.tileDepthBounds(), GL_RGBA, 4, QSize(2, 2));
    auto tile = [&](int x, int y) {
        const float* t = &tiles[size_t((y * 2 + x) * 4)];
        return std::vector<float>(t, t + 4);
    };
    EXPECT_EQ(tile(0, 0), (std::vector<float>{0.5f, 0.5f, 1.0f, 0.0f}));     // one slice
    EXPECT_EQ(tile(0, 1), (std::vector<float>{0.1f, 0.5f, 1.0f, 32768.0f})); // slices 0 and 31: mask 0x80000001
    EXPECT_EQ(tile(1, 1), (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f}));     // all sky
    EXPECT_EQ(tile(1, 0)[1], 0.25f);

    const std::vector<float> bounds = readFloats(renderer.pixelDepthBounds(), GL_RED, 1, QSize(64, 64), 2);
    auto pixelBound = [&](int layer, int x, int y) { return bounds[size_t(layer * 64 * 64 + y * 64 + x)]; };
    EXPECT_EQ(pixelBound(0, 5, 40), 0.1f);  // farthest non-sky sample
    EXPECT_EQ(pixelBound(1, 5, 40), 0.5f);  // nearest
    EXPECT_EQ(pixelBound(0, 40, 40), 1.0f); // all sky
    EXPECT_EQ(pixelBound(1, 40, 40), 0.0f);

    const std::vector<float> velocity = readFloats(renderer.resolvedVelocity(), GL_RG, 2, QSize(64, 64));
    auto v = [&](int x, int y) {
        return std::make_pair(velocity[size_t((y * 64 + x) * 2)], velocity[size_t((y * 64 + x) * 2 + 1)]);
    };
    EXPECT_EQ(v(3, 3), std::make_pair(1.5f, -2.0f));
    EXPECT_EQ(v(40, 20), std::make_pair(0.0f, 0.0f)); // the water surface is closer
    EXPECT_EQ(v(40, 40), std::make_pair(0.0f, 0.0f)); // sky

    const std::vector<float> half = readFloats(renderer.scatteringDepth(), GL_RED, 1, QSize(32, 32));
    auto h = [&](int x, int y) { return half[size_t(y * 32 + x)]; };
    EXPECT_EQ(h(2, 2), 0.5f);   // even: the nearest, water included
    EXPECT_EQ(h(3, 2), 0.5f);   // odd: the farthest
    EXPECT_EQ(h(20, 10), 0.6f); // water in front of material 7
    EXPECT_EQ(h(21, 10), 0.25f);
    EXPECT_EQ(h(10, 10), 0.5f); // (20, 20)'s block with sky samples: even keeps the nearest
    EXPECT_EQ(h(21, 20), 0.0f); // sky
    expectNoGLError("depth reduction");
}

// ---------------------------------------------------------------- tile light lists

namespace
{
struct STestLight
{
    STestLight(const QVector3D& position, float range, int index = 0, const QMatrix3x3& frame = QMatrix3x3())
        : positionMeters(position), rangeMeters(range), lightIndex(index), rotation(frame)
    {}
    QVector3D positionMeters;
    float rangeMeters;
    int lightIndex;
    QMatrix3x3 rotation; // light frame (x forward) to camera
};

// LightInstance records (160 bytes, std430) and the light table (80-byte Light records).
struct SLightBuffers
{
    GLBuffer instances, count, table;

    explicit SLightBuffers(const std::vector<STestLight>& lights)
    {
        QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
        std::vector<float> records(std::max<size_t>(1, lights.size()) * 40, 0.0f);
        for (size_t i = 0; i < lights.size(); ++i) {
            float* r = &records[i * 40];
            for (int c = 0; c < 3; ++c)
                for (int row = 0; row < 3; ++row)
                    r[c * 4 + row] = lights[i].rotation(row, c);
            const QVector3D p = lights[i].positionMeters * float(kMetersToUnits);
            r[12] = p.x();
            r[13] = p.y();
            r[14] = p.z();
            std::memcpy(&records[i * 40 + 32], &lights[i].lightIndex, 4);
            r[35] = lights[i].rangeMeters;
        }
        instances = GLBuffer::create();
        f->glNamedBufferStorage(instances, GLsizeiptr(records.size() * 4), records.data(), 0);
        const GLuint args[4] = {GLuint(lights.size()), 1, 0, 0};
        count = GLBuffer::create();
        f->glNamedBufferStorage(count, 16, args, 0);
        // light 0: a sphere; light 1: a cone with its box ahead along x, 0.1 wide
        std::vector<float> lightTable(65520 / 4, 0.0f);
        const float box[8] = {0.0f, -0.1f, -0.1f, 0.0f, 1.0f, 0.1f, 0.1f, 0.0f};
        std::copy(std::begin(box), std::end(box), lightTable.begin() + 20 + 4);
        const int coneType = 1;
        std::memcpy(&lightTable[20 + 12], &coneType, 4);
        table = GLBuffer::create();
        f->glNamedBufferStorage(table, GLsizeiptr(lightTable.size() * 4), lightTable.data(), 0);
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 7, instances);
        f->glBindBufferBase(GL_UNIFORM_BUFFER, 15, count);
        f->glBindBufferBase(GL_UNIFORM_BUFFER, 8, table);
    }
};

// The light lists of the four tiles of a 64 x 64 frame, as sets of instance indices.
std::vector<std::vector<uint32_t>> tileLists(const CDeferredRenderer& renderer)
{
    std::vector<uint32_t> records(4);
    currentGLFunctions()->glGetTextureImage(renderer.lightTiles(), 0, GL_RED_INTEGER, GL_UNSIGNED_INT, 16,
                                            records.data());
    std::vector<std::vector<uint32_t>> lists;
    for (uint32_t r : records) {
        std::vector<uint32_t> list =
            readBuffer<uint32_t>(renderer.lightIndexBuffer(), GLintptr(lightTileOffset(r)) * 4, int(lightTileCount(r)));
        std::sort(list.begin(), list.end());
        lists.push_back(list);
    }
    return lists;
}
} // namespace

TEST_F(DeferredGL, LightListsPerTile)
{
    CDeferredRenderer renderer(smallShadows());
    prepareFrame(renderer);
    QMatrix3x3 towardsCamera; // x forward turned to +z
    towardsCamera.fill(0.0f);
    towardsCamera(2, 0) = 1.0f;
    towardsCamera(1, 1) = 1.0f;
    towardsCamera(0, 2) = -1.0f;
    {
        const SLightBuffers lights({
            {{-1, -1, -2}, 0.5f},                      // 0: on the terrain of tile (0, 0)
            {{-1, -1, -20}, 0.5f},                     // 1: far behind the terrain
            {{1, -1, -2}, 0.5f},                       // 2: in front of the surface of tile (1, 0)
            {{1, -3, -4}, 0.5f},                       // 3: on the surface of tile (1, 0)
            {{-1, -1, -2}, 0.5f, 1},                   // 4: cone ahead along x, on the terrain
            {{-1, -1, -1.8f}, 0.5f, 1, towardsCamera}, // 5: cone towards the camera: its box stops short
            {{-3, 3, -6}, 0.5f},                       // 6: tile (0, 1), between its two depth slices
            {{-3, 3, -10}, 0.5f},                      // 7: tile (0, 1), at its far slice
        });
        renderer.cullLights(8);
        const auto lists = tileLists(renderer);
        EXPECT_EQ(lists[0], (std::vector<uint32_t>{0, 4}));
        EXPECT_EQ(lists[1], (std::vector<uint32_t>{3}));
        EXPECT_EQ(lists[2], (std::vector<uint32_t>{7}));
        EXPECT_TRUE(lists[3].empty()); // all sky
    }
    {
        // 700 lights on one tile: all of them stay addressable (a 9-bit count would keep 188)
        const SLightBuffers lights(std::vector<STestLight>(700, STestLight{{-1, -1, -2}, 0.5f}));
        renderer.cullLights(700);
        EXPECT_EQ(tileLists(renderer)[0].size(), 700u);
    }
    {
        // 1100 lights: the list keeps 1024, nearest first
        std::vector<STestLight> many;
        for (int k = 0; k < 1100; ++k)
            many.push_back({{-1, -1, -(1.9f + 0.0002f * float(1099 - k))}, 0.3f});
        const SLightBuffers lights(many);
        renderer.cullLights(1100);
        uint32_t record = 0;
        currentGLFunctions()->glGetTextureSubImage(renderer.lightTiles(), 0, 0, 0, 0, 1, 1, 1, GL_RED_INTEGER,
                                                   GL_UNSIGNED_INT, 4, &record);
        ASSERT_EQ(lightTileCount(record), 1024u);
        const std::vector<uint32_t> list =
            readBuffer<uint32_t>(renderer.lightIndexBuffer(), GLintptr(lightTileOffset(record)) * 4, 1024);
        EXPECT_TRUE(std::is_sorted(list.rbegin(), list.rend())) << "higher index, nearer light";
        EXPECT_EQ(std::set<uint32_t>(list.begin(), list.end()).size(), 1024u);
        EXPECT_LT(*std::max_element(list.begin(), list.end()), 1100u);
    }
    // No lights: no list survives from the frame before.
    renderer.cullLights(0);
    for (const auto& list : tileLists(renderer))
        EXPECT_TRUE(list.empty());
    expectNoGLError("light culling");
}

TEST_F(DeferredGL, EmitterFieldListsPerTile)
{
    CDeferredRenderer renderer(smallShadows());
    prepareFrame(renderer);
    {
        LogCapture log;
        // A library that is not there: empty lists, said once.
        renderer.setParticleFieldLibrary(QStringLiteral(":/noSuchFieldBounds.glsl"));
        renderer.cullParticleFields(3);
        renderer.cullParticleFields(3);
        EXPECT_EQ(log.count(QStringLiteral("no emitter field bounds")), 1);
    }
    // A stand-in for the particle system: fields straight from a buffer of camera-space spheres.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile library(dir.filePath(QStringLiteral("fields.glsl")));
    ASSERT_TRUE(library.open(QIODevice::WriteOnly));
    library.write("layout(std430, binding = 20) readonly buffer TestFields { vec4 testFields[]; };\n"
                  "vec4 getEmitterFieldBounds(uint emitter) { return testFields[emitter]; }\n");
    library.close();
    renderer.setParticleFieldLibrary(library.fileName());

    auto sphere = [](float x, float y, float z, float r) {
        return QVector4D(QVector3D(x, y, z) * float(kMetersToUnits), r * float(kMetersToUnits));
    };
    std::vector<QVector4D> fields = {
        sphere(-1, -1, -2, 0.5f),  // 0: tile (0, 0)
        sphere(1, -3, -4, 0.5f),   // 1: tile (1, 0)
        sphere(-1, -1, -20, 0.5f), // 2: behind the terrain
        sphere(-1, -1, -2, 0.0f),  // 3: no field this frame
        sphere(-3, 3, -10, 0.5f),  // 4: tile (0, 1), its far slice
        sphere(-3, 3, -6, 0.5f),   // 5: tile (0, 1), between its slices
    };
    for (int i = 0; i < 1100; ++i)
        fields.push_back(sphere(-1, -1, -2, 0.3f)); // more than a tile keeps
    GLBuffer buffer = GLBuffer::create();
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    f->glNamedBufferStorage(buffer, GLsizeiptr(fields.size() * 16), fields.data(), 0);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 20, buffer);

    auto lists = [&]() {
        std::vector<uint32_t> counts(4);
        f->glGetTextureImage(renderer.particleTiles(), 0, GL_RED_INTEGER, GL_UNSIGNED_INT, 16, counts.data());
        std::vector<std::vector<uint32_t>> result;
        for (int t = 0; t < 4; ++t) { // tile (column t & 1, row t >> 1): region t x 1024
            std::vector<uint32_t> list = readBuffer<uint32_t>(
                renderer.particleIndexBuffer(), GLintptr(t) * kMaxEmittersPerTile * 4, int(counts[size_t(t)]));
            std::sort(list.begin(), list.end());
            result.push_back(list);
        }
        return result;
    };
    renderer.cullParticleFields(6);
    auto l = lists();
    EXPECT_EQ(l[0], (std::vector<uint32_t>{0}));
    EXPECT_EQ(l[1], (std::vector<uint32_t>{1}));
    EXPECT_EQ(l[2], (std::vector<uint32_t>{4}));
    EXPECT_TRUE(l[3].empty()); // all sky

    renderer.cullParticleFields(GLuint(fields.size()));
    l = lists();
    EXPECT_EQ(l[0].size(), 1024u); // capped at the tile's region
    EXPECT_EQ(l[1], (std::vector<uint32_t>{1}));
    expectNoGLError("emitter fields");

    // The product's library reads the particle system's fields: two emitters whose particles reach 0.5 m, in tiles
    // (0, 0) and (1, 0).
    renderer.setParticleFieldLibrary(QStringLiteral(":/particleFieldBounds.glsl"));
    CParticleSystem particles(CParticleSystem::SParameters{4});
    ASSERT_TRUE(particles.initialize(0.0));
    Emitter emitter;
    emitter.burstCount = emitter.burstCountLow = 1;
    emitter.duration = 100.0f;
    emitter.spawnerRadiusMax = emitter.spawnerRadiusMin = 0.5f;
    const auto at = [](float x, float y, float z) {
        QMatrix4x4 m;
        m.scale(float(kMetersToUnits));
        m.translate(x, y, z);
        return m;
    };
    particles.emitters().storeEmitterBlock(7, 0, emitter, -1, at(-1, -1, -2), EmitterParam());
    particles.emitters().storeEmitterBlock(8, 0, emitter, -1, at(1, -3, -4), EmitterParam());
    CParticleSystem::SFrame step;
    step.nowSeconds = 0.016;
    ASSERT_EQ(particles.update(step), 2);
    renderer.setParticleFields(particles.fieldBuffer(), particles.fieldOffset(), particles.fieldBytes());
    renderer.cullParticleFields(GLuint(particles.emitterCount()));
    l = lists();
    const auto& table = particles.emitters().slotTable();
    EXPECT_EQ(l[0], (std::vector<uint32_t>{uint32_t(table.value({7, 0}).slot)}));
    EXPECT_EQ(l[1], (std::vector<uint32_t>{uint32_t(table.value({8, 0}).slot)}));
    EXPECT_TRUE(l[2].empty());
    expectNoGLError("the particle system's fields");
}

// ---------------------------------------------------------------- the frame, resolve and output

TEST_F(DeferredGL, FrameOfFlatContentReadsBackItsColours)
{
    CDeferredRenderer renderer(smallShadows());
    ASSERT_TRUE(renderer.initialize());
    ASSERT_EQ(renderer.resize(QSize(64, 64)), QSize(64, 64));
    scene.bindBlocks();
    SPlanFrame steps = scene.frameSteps(renderer);

    for (int frame = 0; frame < 2; ++frame) { // the second frame blends the first one's history
        const SFrameRunReport report = runPlannedFrame(renderer, steps);
        EXPECT_TRUE(report.complete()) << report.describe().constData();
        const QImage image = readOutput(renderer); // top row first
        auto at = [&](int x, int y) { return image.pixel(x, 63 - y); };
        EXPECT_TRUE(near(at(16, 32), displayed(kObjectColor))) << "frame " << frame;
        EXPECT_TRUE(near(at(10, 10), displayed(kObjectColor))) << "four materials, all lit as objects";
        EXPECT_TRUE(near(at(48, 48), displayed(kSkyColor))) << "frame " << frame;
        EXPECT_TRUE(near(at(48, 24), displayed(kWaterObjectColor))) << "frame " << frame;
        EXPECT_TRUE(near(at(48, 8), displayed(kWaterSkyColor))) << "frame " << frame;
        // The image's top-right corner is sky, its bottom-left terrain: the frame is upright.
        EXPECT_TRUE(near(image.pixel(62, 1), displayed(kSkyColor)));
        EXPECT_TRUE(near(image.pixel(1, 62), displayed(kObjectColor)));
        // Alpha carries the Rec. 601 luma of the output.
        const QRgb sky = at(48, 48);
        EXPECT_NEAR(qAlpha(sky), 0.299 * qRed(sky) + 0.587 * qGreen(sky) + 0.114 * qBlue(sky), 1.5);
        if (frame == 1)
            saveScreenshot(image, QStringLiteral("deferred_frame.png"));
    }
    EXPECT_EQ(renderer.frameCounter(), 2);
    expectNoGLError("frame");
}

TEST_F(DeferredGL, ToneCurvesMatchTheCpuTable)
{
    CDeferredRenderer renderer(smallShadows());
    ASSERT_TRUE(renderer.initialize());
    ASSERT_EQ(renderer.resize(QSize(64, 64)), QSize(64, 64));
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    // 8 x 8 blocks of flat colour: greys from 0.01 up to about 40, and some colours
    std::vector<float> pixels(64 * 64 * 3);
    std::vector<QVector3D> blocks;
    for (int b = 0; b < 64; ++b) {
        const float v = 0.01f * std::pow(1.14f, float(b));
        blocks.push_back(b % 4 == 3 ? QVector3D(v, 0.5f * v, 0.1f * v) : QVector3D(v, v, v));
    }
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            for (int c = 0; c < 3; ++c)
                pixels[size_t((y * 64 + x) * 3 + c)] = blocks[size_t((y / 8) * 8 + x / 8)][c];
    f->glTextureSubImage2D(renderer.resolvedColor(), 0, 0, 0, 64, 64, GL_RGB, GL_FLOAT, pixels.data());
    const std::vector<float> stored = readFloats(renderer.resolvedColor(), GL_RGB, 3, QSize(64, 64));

    for (int curve : {0, 1, 2, 3, 4, 5, 6, 8}) {
        scene.bindBlocks(SCamera(), curve);
        postProcessPass(renderer, false, curve);
        const QImage image = readOutput(renderer);
        for (int b = 0; b < 64; ++b) {
            const int x = (b % 8) * 8 + 4;
            const int y = (b / 8) * 8 + 4;
            const float* s = &stored[size_t((y * 64 + x) * 3)];
            EXPECT_TRUE(near(image.pixel(x, 63 - y), displayed(QVector3D(s[0], s[1], s[2]), curve)))
                << "curve " << curve << " block " << b << " value " << s[0];
        }
    }
    {
        // exposure correction and pre-gamma from the global settings; greyscale
        const QByteArray settings = globalSettings(0, 2.0f, 2.0f);
        GLBuffer buffer = GLBuffer::create();
        f->glNamedBufferStorage(buffer, settings.size(), settings.constData(), 0);
        f->glBindBufferBase(GL_UNIFORM_BUFFER, 7, buffer);
        postProcessPass(renderer, true, 0);
        const QImage image = readOutput(renderer);
        const float* s = &stored[size_t((4 * 64 + 28) * 3)]; // block 3: coloured
        const QVector3D c = QVector3D(s[0], s[1], s[2]) * 2.0f;
        const float grey = luminance(c * c);
        const int expected = int(std::lround(sRGB(grey) * 255.0f));
        EXPECT_TRUE(near(image.pixel(28, 59), qRgb(expected, expected, expected)));
    }
    {
        LogCapture log;
        scene.bindBlocks();
        postProcessPass(renderer, false, 7); // no curve 7: linear, said once
        postProcessPass(renderer, false, 7);
        EXPECT_EQ(log.count(QStringLiteral("unknown tone mapping")), 1);
        const float* s = &stored[size_t((44 * 64 + 44) * 3)];
        EXPECT_TRUE(near(readOutput(renderer).pixel(44, 19), displayed(QVector3D(s[0], s[1], s[2]))));
    }
    expectNoGLError("tone curves");
}

// Each frame's post-process runs a program with its tone curve alone: the output is the one the program that
// chooses the curve by subroutine gives, for every curve, in colour and in greyscale.
TEST_F(DeferredGL, ToneCurveProgramsAsTheSubroutine)
{
    CDeferredRenderer single(smallShadows()), chosen(smallShadows());
    chosen.setToneCurvePrograms(false);
    std::vector<float> pixels(64 * 64 * 3);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const float v = 0.01f * std::pow(1.1f, float(x)) * (1.0f + 0.02f * float(y));
            const float rgb[3] = {v, v * (0.3f + 0.01f * float(y)), v * 0.1f * float(x % 7)};
            std::copy(rgb, rgb + 3, &pixels[size_t((y * 64 + x) * 3)]);
        }
    for (CDeferredRenderer* r : {&single, &chosen}) {
        ASSERT_TRUE(r->initialize());
        ASSERT_EQ(r->resize(QSize(64, 64)), QSize(64, 64));
        currentGLFunctions()->glTextureSubImage2D(r->resolvedColor(), 0, 0, 0, 64, 64, GL_RGB, GL_FLOAT,
                                                  pixels.data());
    }
    for (int curve : {0, 1, 2, 3, 4, 5, 6, 8})
        for (bool grey : {false, true}) {
            scene.bindBlocks(SCamera(), curve);
            postProcessPass(single, grey, curve);
            const QImage a = readOutput(single);
            postProcessPass(chosen, grey, curve);
            const QImage b = readOutput(chosen);
            EXPECT_EQ(a, b) << "curve " << curve << (grey ? " in greyscale" : "");
        }
    expectNoGLError("tone curve programs");
}

// A frame with a tone curve no frame used before asks the program preparation installed at the set-up for the
// curve's own program (nothing is linked in the frame) and draws with the program that chooses the curve by
// subroutine, the same picture, until it came; from then on the curve's own program draws.
TEST_F(DeferredGL, ToneCurveProgramComesFromThePreparationMeanwhileTheSubroutineDraws)
{
    CProgramPreparation preparation(QOpenGLContext::currentContext(), 2);
    auto hold = std::make_shared<std::atomic<bool>>(true);
    preparation.setHoldBack(
        [hold](const QString& name) { return *hold && name.startsWith(QLatin1String("post-process ")); });
    CDeferredRenderer renderer(smallShadows()), chosen(smallShadows());
    chosen.setToneCurvePrograms(false);
    {
        CProgramPreparation::Scope scope(&preparation);
        ASSERT_TRUE(renderer.initialize());
    }
    ASSERT_TRUE(collectPreparedPrograms(preparation, glContext())); // the programs of the set-up
    ASSERT_TRUE(chosen.initialize());
    std::vector<float> pixels(64 * 64 * 3);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = 0.02f * float(i % 97) * (1.0f + float(i % 3));
    for (CDeferredRenderer* r : {&renderer, &chosen}) {
        ASSERT_EQ(r->resize(QSize(64, 64)), QSize(64, 64));
        currentGLFunctions()->glTextureSubImage2D(r->resolvedColor(), 0, 0, 0, 64, 64, GL_RGB, GL_FLOAT,
                                                  pixels.data());
    }
    const int asked = preparation.total();
    const int curve = ToneAcesFilm;
    scene.bindBlocks(SCamera(), curve);
    postProcessPass(chosen, false, curve);
    const QImage expected = readOutput(chosen);
    for (int frame = 0; frame < 2; ++frame) {
        postProcessPass(renderer, false, curve);
        EXPECT_EQ(readOutput(renderer), expected) << "frame " << frame << " while the curve's program is held back";
    }
    EXPECT_EQ(renderer.toneCurveProgram(curve), 0u) << "linked in the frame";
    EXPECT_EQ(preparation.total(), asked + 1) << "asked once, of the preparation";

    *hold = false;
    ASSERT_TRUE(collectPreparedPrograms(preparation, glContext()));
    const GLuint own = renderer.toneCurveProgram(curve);
    ASSERT_NE(own, 0u);
    // The program that draws takes the frame's greyscale switch: set on the curve's own program, it is cleared.
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    const GLint greyscale = f->glGetUniformLocation(own, "grayscale");
    f->glProgramUniform1i(own, greyscale, 1);
    postProcessPass(renderer, false, curve);
    EXPECT_EQ(readOutput(renderer), expected);
    GLint grey = -1;
    f->glGetUniformiv(own, greyscale, &grey);
    EXPECT_EQ(grey, 0) << "the curve's own program did not draw";
    preparation.stop();
    expectNoGLError("tone curve program from the preparation");
}

// The output is sharpened on display colours: next to an edge the bright side overshoots and the dark side
// undershoots by the luma difference to the four rotated-grid taps (bilinear, so a tap half a texel off the edge
// sees the linear mean of both sides), scaled by 0.666.
TEST_F(DeferredGL, SharpeningOvershootsAtEdges)
{
    CDeferredRenderer renderer(smallShadows());
    ASSERT_TRUE(renderer.initialize());
    ASSERT_EQ(renderer.resize(QSize(64, 64)), QSize(64, 64));
    scene.bindBlocks();
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    const float dark = 0.05f, bright = 0.5f;
    const float d = sRGB(dark), b = sRGB(bright), m = sRGB(0.5f * (dark + bright));
    auto sharpened = [](float original, float blur) {
        return original + std::clamp((original - blur) * 0.666f, -0.5f, 0.5f);
    };
    // first pixel of the bright side: taps at +0.5, -1.5, +1.5, -0.5 texels see B, D, B and the mean
    const int brightEdge = int(std::lround(sharpened(b, (b + d + b + m) / 4.0f) * 255.0f));
    // last pixel of the dark side: taps see the mean, D, B, D
    const int darkEdge = int(std::lround(sharpened(d, (m + d + b + d) / 4.0f) * 255.0f));
    const int brightFlat = int(std::lround(b * 255.0f)), darkFlat = int(std::lround(d * 255.0f));
    ASSERT_GT(brightEdge, brightFlat + 20);
    ASSERT_LT(darkEdge, darkFlat - 20);

    for (bool vertical : {true, false}) {
        SCOPED_TRACE(vertical ? "edge between columns 31 and 32" : "edge between rows 31 and 32");
        std::vector<float> pixels(64 * 64 * 3);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                for (int c = 0; c < 3; ++c)
                    pixels[size_t((y * 64 + x) * 3 + c)] = (vertical ? x : y) < 32 ? dark : bright;
        f->glTextureSubImage2D(renderer.resolvedColor(), 0, 0, 0, 64, 64, GL_RGB, GL_FLOAT, pixels.data());
        postProcessPass(renderer, false, ToneLinear);
        const QImage image = readOutput(renderer);
        auto at = [&](int along, int across) { // across the edge, from the dark side; GL rows from the bottom
            return vertical ? image.pixel(across, 63 - along) : image.pixel(along, 63 - across);
        };
        for (int along : {16, 40}) {
            EXPECT_TRUE(near(at(along, 8), qRgb(darkFlat, darkFlat, darkFlat)));
            EXPECT_TRUE(near(at(along, 31), qRgb(darkEdge, darkEdge, darkEdge)));
            EXPECT_TRUE(near(at(along, 32), qRgb(brightEdge, brightEdge, brightEdge)));
            EXPECT_TRUE(near(at(along, 56), qRgb(brightFlat, brightFlat, brightFlat)));
        }
    }
    expectNoGLError("sharpening");
}

namespace
{
// Writes colour a into samples 0 and 1 and colour b into samples 2 and 3 of every lit-colour pixel.
const char* const kTwoColourLit = R"(
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0, r11f_g11f_b10f) writeonly uniform image2DMS litColor;
uniform vec3 a;
uniform vec3 b;
void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    for (int s = 0; s < 4; ++s)
        imageStore(litColor, p, s, vec4(s < 2 ? a : b, 1.0));
}
)";
} // namespace

// Fills the renderer's 64 x 64 lit colour with a compute program of the given source; its uniforms are set by
// setUniforms. False when the program does not build.
static bool fillLitColour(CDeferredRenderer& renderer, const char* source,
                          const std::function<void(QOpenGLFunctions_4_5_Compatibility*, GLuint)>& setUniforms = {})
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    const GLProgram fill =
        CShaderProgramBuilder(QStringLiteral("test lit")).addStageSource(CShaderProgramBuilder::Compute, source).build();
    if (!fill.isValid())
        return false;
    f->glUseProgram(fill);
    if (setUniforms)
        setUniforms(f, fill);
    f->glBindImageTexture(0, renderer.litColor(), 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R11F_G11F_B10F);
    f->glDispatchCompute(8, 8, 1);
    f->glUseProgram(0);
    f->glMemoryBarrier(GL_ALL_BARRIER_BITS);
    return true;
}

TEST_F(DeferredGL, ReprojectionOutsideTheScreenKeepsTheCurrentColour)
{
    CDeferredRenderer renderer(smallShadows());
    prepareFrame(renderer);
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    const QVector3D a(0.9f, 0.1f, 0.1f);
    const QVector3D b(0.1f, 0.1f, 0.9f);
    ASSERT_TRUE(fillLitColour(renderer, kTwoColourLit, [&](QOpenGLFunctions_4_5_Compatibility* g, GLuint program) {
        g->glUniform3f(g->glGetUniformLocation(program, "a"), a.x(), a.y(), a.z());
        g->glUniform3f(g->glGetUniformLocation(program, "b"), b.x(), b.y(), b.z());
    }));

    // The filter's own result: weights over colour a (samples 0, 1) and b (2, 3), each over 1 + max.
    double wa = 0.0, wb = 0.0;
    for (const SResolveTap& t : renderer.resolveTaps())
        (t.sample < 2 ? wa : wb) += t.weight / (1.0 + 0.9);
    const QVector3D current = (a * float(wa) + b * float(wb)) / float(wa + wb);

    auto resolveWithHistory = [&](const SCamera& camera, const QVector3D& h) {
        const float history[3] = {h.x(), h.y(), h.z()};
        f->glClearTexImage(renderer.historyColor(), 0, GL_RGB, GL_FLOAT, history);
        scene.bindBlocks(camera);
        renderer.resolveTemporal();
        const std::vector<float> out = readFloats(renderer.resolvedColor(), GL_RGB, 3, QSize(64, 64));
        const float* p = &out[size_t((32 * 64 + 16) * 3)]; // terrain, 2 m away
        return QVector3D(p[0], p[1], p[2]);
    };
    SCamera moved;
    moved.previousFromCamera.translate(float(100.0 * kMetersToUnits), 0.0f, 0.0f); // 100 m sideways
    const QVector3D outside = resolveWithHistory(moved, a); // a lies inside the neighbourhood's colour box
    EXPECT_NEAR(outside.x(), current.x(), 0.03f);
    EXPECT_NEAR(outside.z(), current.z(), 0.03f);
    const QVector3D still = resolveWithHistory(SCamera(), a);
    EXPECT_GT(still.x(), current.x() + 0.1f) << "a static camera blends the history in";
    // A history that is not a number or infinite is left out: the result is the filter's alone, as off the screen.
    const float infinite = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const QVector3D& h : {QVector3D(infinite, infinite, infinite), QVector3D(nan, 0.5f, 0.5f)}) {
        const QVector3D broken = resolveWithHistory(SCamera(), h);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(broken[i], outside[i]) << "history " << h.x() << " " << h.y() << " " << h.z() << " is left out";
    }
    expectNoGLError("temporal resolve");
}

namespace
{
// Lit colour that differs from pixel to pixel and sample to sample, in steps of 1/8 (exact in the 11-11-10 format).
const char* const kPatternLit = R"(
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0, r11f_g11f_b10f) writeonly uniform image2DMS litColor;
void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    for (int s = 0; s < 4; ++s) {
        vec3 c = vec3((p.x * 3 + p.y * 5 + s) % 8, (p.x * 5 + p.y * 3 + 2 * s) % 8, (p.x + p.y * 7 + 3 * s) % 8);
        imageStore(litColor, p, s, vec4((c + 1.0) / 8.0, 1.0));
    }
}
)";

QVector3D patternLit(int x, int y, int s)
{
    return (QVector3D(float((x * 3 + y * 5 + s) % 8), float((x * 5 + y * 3 + 2 * s) % 8),
                      float((x + y * 7 + 3 * s) % 8))
            + QVector3D(1.0f, 1.0f, 1.0f))
           / 8.0f;
}
} // namespace

// Every pixel's filter reads its own neighbours' samples with their own weights, clamped at the image's edges (the
// history's weight set to 0 for the test: the result is the filter's alone).
TEST_F(DeferredGL, ResolveFilterWeighsEachNeighboursSamples)
{
    CDeferredRenderer renderer(smallShadows());
    prepareFrame(renderer);
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    ASSERT_TRUE(fillLitColour(renderer, kPatternLit));
    const float history[3] = {4.0f, 4.0f, 4.0f};
    f->glClearTexImage(renderer.historyColor(), 0, GL_RGB, GL_FLOAT, history);
    const GLuint resolve = renderer.resolveProgram();
    f->glProgramUniform1f(resolve, f->glGetUniformLocation(resolve, "FrameBlendFactor"), 0.0f);
    scene.bindBlocks(SCamera());
    renderer.resolveTemporal();
    const std::vector<float> out = readFloats(renderer.resolvedColor(), GL_RGB, 3, QSize(64, 64));

    int wrong = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            QVector3D sum;
            double weightSum = 0.0;
            for (const SResolveTap& t : renderer.resolveTaps()) {
                const QVector3D c = patternLit(std::clamp(x + t.dx, 0, 63), std::clamp(y + t.dy, 0, 63), t.sample);
                const float w = t.weight / (1.0f + std::max({c.x(), c.y(), c.z()}));
                sum += w * c;
                weightSum += w;
            }
            const QVector3D expected = sum / float(weightSum);
            const float* p = &out[size_t((y * 64 + x) * 3)];
            // the 11-11-10 steps near 1 and the dither: about two steps of 1/64
            if (std::abs(p[0] - expected.x()) > 0.035f || std::abs(p[1] - expected.y()) > 0.035f
                || std::abs(p[2] - expected.z()) > 0.035f) {
                if (++wrong <= 5)
                    ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << p[0] << " " << p[1] << " " << p[2]
                                  << " instead of " << expected.x() << " " << expected.y() << " " << expected.z();
            }
        }
    }
    EXPECT_EQ(wrong, 0);
    expectNoGLError("temporal resolve");
}

TEST_F(DeferredGL, DepthCopyForOverlays)
{
    CDeferredRenderer renderer(smallShadows());
    ASSERT_TRUE(renderer.initialize());
    ASSERT_EQ(renderer.resize(QSize(64, 64)), QSize(64, 64));
    scene.bindBlocks();
    SPlanFrame steps = scene.frameSteps(renderer);
    steps.overlayDepth = true;
    runPlannedFrame(renderer, steps);
    std::vector<float> depth(64 * 64);
    currentGLFunctions()->glGetTextureImage(renderer.depthCopy(), 0, GL_DEPTH_COMPONENT, GL_FLOAT, 64 * 64 * 4,
                                            depth.data());
    EXPECT_EQ(depth[size_t(3 * 64 + 3)], 0.5f);
    EXPECT_EQ(depth[size_t(40 * 64 + 5)], 0.5f); // the nearest sample of a depth step
    EXPECT_EQ(depth[size_t(20 * 64 + 40)], 0.25f);
    EXPECT_EQ(depth[size_t(40 * 64 + 40)], 0.0f); // sky
    expectNoGLError("depth copy");
}

VIEWER_GL_TEST_MAIN()
