// Deferred lighting passes: program build on llvmpipe within the sampler budget, the upsample weights, the water
// table, thermal factors, and lit frames of sky and terrain at noon, dusk and night read back from the output.
#include "AtmosphereTestSupport.h"
#include "DeferredFixture.h"
#include "app/BindlessSubstitute.h"
#include "app/CShaderProgramBuilder.h"
#include "net/VisualTypes.h"
#include "render/deferred/AtmosphereGLModel.h"
#include "render/deferred/CDeferredLighting.h"
#include "render/deferred/CDeferredRenderer.h"

#include <QColor>
#include <QImage>
#include <QVector4D>

#include <cmath>
#include <cstring>

TEST(DeferredLightingTables, UpsampleWeights)
{
    const std::array<float, 36> w = CDeferredLighting::upsampleWeights();
    const float set0[9] = {0.569783f, 0.731616f, 0.345591f, 0.731616f, 0.939413f,
                           0.443747f, 0.345591f, 0.443747f, 0.209611f};
    for (int n = 0; n < 9; ++n)
        EXPECT_NEAR(w[size_t(n)], set0[n], 1e-6) << n;
    // The other sets are set 0 mirrored: set 1 in x, set 2 in y, set 3 in both.
    for (int n = 0; n < 9; ++n) {
        const int x = n % 3, y = n / 3;
        EXPECT_FLOAT_EQ(w[size_t(9 + n)], w[size_t(y * 3 + (2 - x))]) << n;
        EXPECT_FLOAT_EQ(w[size_t(18 + n)], w[size_t((2 - y) * 3 + x)]) << n;
        EXPECT_FLOAT_EQ(w[size_t(27 + n)], w[size_t((2 - y) * 3 + (2 - x))]) << n;
    }
}

TEST(DeferredLightingTables, WaterTableAndThermalFactors)
{
    const auto& t = CDeferredLighting::waterScatteringCoefficients();
    EXPECT_FLOAT_EQ(t[0][0], 0.36f);
    EXPECT_FLOAT_EQ(t[3][3], 0.219f);
    EXPECT_FLOAT_EQ(t[9][3], 20.0f);
    EXPECT_FLOAT_EQ(t[7][2], 1.23f);
    EXPECT_EQ(CDeferredLighting::thermoFactorFor(1), 1.0f);
    EXPECT_EQ(CDeferredLighting::thermoFactorFor(2 | 0x100), 0.3f);
    EXPECT_EQ(CDeferredLighting::thermoFactorFor(7), 0.0f);
    EXPECT_EQ(CDeferredLighting::thermoFactorFor(0), 0.0f);
}

namespace
{
struct SFrameResult
{
    QImage image; // top row first
    bool ok = false;
};

// What a lit frame shows besides ground and sky.
struct SFrameContent
{
    uint32_t visualMode = 0;
    float lightIntensity = 0.0f; // a white sphere light 1.5 m above the ground, 6 m ahead (0: none)
    bool lake = false;           // a water surface over the lower-right part of the ground
};

// Sun (or moon) direction in the camera frame: elevation above the horizon and azimuth to the right of the view.
QVector3D directionAt(double elevationDegrees, double azimuthDegrees)
{
    const double e = elevationDegrees * M_PI / 180.0;
    const double a = azimuthDegrees * M_PI / 180.0;
    return QVector3D(float(std::cos(e) * std::sin(a)), float(std::sin(e)), float(-std::cos(e) * std::cos(a)));
}

void putBytes(QByteArray& block, int offset, const void* data, int bytes)
{
    std::memcpy(block.data() + offset, data, size_t(bytes));
}
} // namespace

// A 64 x 64 frame through the real deferred renderer: flat ground 2 m below the camera, looking level, the sky above;
// a stand-in fills the scattering results and the exposure; the lighting passes shade; resolve and post-process.
class LitFrame : public AtmosphereGLTest
{
public:
    static void SetUpTestSuite()
    {
        AtmosphereGLTest::SetUpTestSuite();
        provider = new TestContextProvider;
        model = new AtmosphereGLModel(SAtmospherePrecision::reduced());
        model->initialize(provider);
    }
    static void TearDownTestSuite()
    {
        model->releaseGL();
        delete model;
        delete provider;
        AtmosphereGLTest::TearDownTestSuite();
    }

protected:
    void SetUp() override
    {
        AtmosphereGLTest::SetUp();
        ASSERT_TRUE(model->isInitialized());
        using B = CShaderProgramBuilder;
        const QString dir = QStringLiteral(VIEWER_SOURCE_DIR "/tests/render/");
        ground = B(QStringLiteral("lit frame ground"))
                     .addStage(B::Vertex, QStringLiteral(":/gl/fullscreen.vsh"))
                     .addStage(B::Fragment, dir + "lit_frame_ground.fsh",
                               {QStringLiteral(":/deferred_header.glsl"), QStringLiteral(":/gBuffer_func.glsl")})
                     .build();
        lake = B(QStringLiteral("lit frame lake"))
                   .addStage(B::Vertex, QStringLiteral(":/gl/fullscreen.vsh"))
                   .addStage(B::Fragment, dir + "lit_frame_lake.fsh",
                             {QStringLiteral(":/deferred_header.glsl"), QStringLiteral(":/gBuffer_func.glsl")})
                   .build();
        B fill(QStringLiteral("scattering stand-in"));
        B expose(QStringLiteral("exposure stand-in"));
        for (B* b : {&fill, &expose}) {
            b->useBindless();
            for (const QString& header : AtmosphereGLModel::shaderHeaders())
                b->addHeader(header);
        }
        scatteringFill = fill.addHeader(QStringLiteral(":/gBuffer_func.glsl"))
                             .addStage(B::Compute, dir + "scattering_fill.csh")
                             .build();
        exposure = expose.addStage(B::Compute, dir + "preexposure_fill.csh").build();
        ASSERT_TRUE(ground.isValid() && lake.isValid() && scatteringFill.isValid() && exposure.isValid());
        vertexArray = GLVertexArray::create();
        for (GLBuffer* b : {&cameraBuffer, &settingsBuffer, &preexposeBuffer, &lightTable, &lightInstances, &lightCount})
            *b = GLBuffer::create();
        gl()->glNamedBufferStorage(preexposeBuffer, 16, nullptr, 0);
        GlobalVisualSettings settings;
        QByteArray s(128, '\0');
        std::memcpy(s.data(), &settings, sizeof(settings));
        gl()->glNamedBufferStorage(settingsBuffer, s.size(), s.constData(), 0);
    }

    SFrameResult render(const QVector3D& sun, const QVector3D& moon, const SFrameContent& content = SFrameContent())
    {
        SFrameResult result;
        CDeferredRenderer renderer;
        if (!renderer.initialize())
            return result;
        renderer.setLighting(std::make_unique<CDeferredLighting>());
        renderer.resize(QSize(64, 64));
        auto* lighting = static_cast<CDeferredLighting*>(renderer.lighting());
        EXPECT_TRUE(lighting->isReady());

        // Camera 2 m above the ground, looking level along -z, 90 degrees of view; the zenith along +y.
        deferredtest::SCamera cam;
        QByteArray block = deferredtest::cameraBlock(cam);
        const QVector4D sun4(sun, 1.0f), moon4(moon, 1.0f);
        const QVector4D centre(0.0f, float(-(1.0 + 2.0 / 6371000.0)), 0.0f, 1.0f);
        putBytes(block, 192, &sun4, 16);
        putBytes(block, 208, &moon4, 16);
        putBytes(block, 224, &centre, 16);
        const QMatrix4x4 local;
        const int viewport[4] = {0, 0, 64, 64};
        putBytes(block, 160, viewport, 16);
        auto* f = gl();
        f->glNamedBufferData(cameraBuffer, block.size(), block.constData(), GL_DYNAMIC_DRAW);
        f->glBindBufferBase(GL_UNIFORM_BUFFER, 0, cameraBuffer);
        f->glBindBufferBase(GL_UNIFORM_BUFFER, 7, settingsBuffer);
        model->bindUniformBuffers(1);
        bindless::bindSlots();

        // Exposure and main light.
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, preexposeBuffer);
        f->glUseProgram(exposure);
        f->glDispatchCompute(1, 1, 1);
        f->glMemoryBarrier(GL_UNIFORM_BARRIER_BIT);
        f->glBindBufferBase(GL_UNIFORM_BUFFER, 3, preexposeBuffer);

        CDeferredRenderer::SFrameSteps steps;
        steps.visualMode = content.visualMode;
        if (content.lightIntensity > 0.0f) {
            bindLight(content.lightIntensity);
            steps.lightCount = 1;
        }
        if (content.lake)
            steps.water = [&] {
                f->glBindVertexArray(vertexArray);
                f->glUseProgram(lake);
                f->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
            };
        steps.toneMap = 6;
        steps.geometry = [&] {
            f->glBindVertexArray(vertexArray);
            f->glUseProgram(ground);
            f->glEnable(GL_MULTISAMPLE);
            f->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
            f->glDisable(GL_MULTISAMPLE);
        };
        steps.volumetrics = [&] {
            f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
            f->glBindTextureUnit(20, renderer.scatteringDepth());
            f->glBindImageTexture(0, renderer.scatteringResult(0), 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA16F);
            f->glBindImageTexture(1, renderer.scatteringResult(1), 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA16F);
            f->glBindImageTexture(3, renderer.scatteringDepthLayer(), 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32F);
            f->glUseProgram(scatteringFill);
            f->glUniform2f(f->glGetUniformLocation(scatteringFill, "renderSize"), 64.0f, 64.0f);
            const QSize half = renderer.halfSize();
            f->glDispatchCompute(GLuint((half.width() + 7) / 8), GLuint((half.height() + 3) / 4), 1);
            f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
        };
        // A few frames: the temporal resolve starts from an empty history (valid from the second frame on).
        for (int frame = 0; frame < 4; ++frame)
            renderer.renderFrame(steps);
        f->glFinish();
        QImage image(64, 64, QImage::Format_RGBA8888);
        f->glGetTextureImage(renderer.outputView(), 0, GL_RGBA, GL_UNSIGNED_BYTE, image.sizeInBytes(), image.bits());
        result.image = image.mirrored();
        result.ok = expectNoGLError("lit frame") == GL_NO_ERROR;
        renderer.releaseGL();
        return result;
    }

    // The frame without its alpha (luma), four times enlarged, beside the test programs for a look.
    static void save(const QImage& image, const char* name)
    {
        image.convertToFormat(QImage::Format_RGB888)
            .scaled(256, 256)
            .save(QStringLiteral(VIEWER_BIN_DIR "/") + QLatin1String(name) + QStringLiteral(".png"));
    }

    // Mean colour of a rectangle of the image (top-left origin).
    static QVector3D mean(const QImage& image, int x0, int y0, int x1, int y1)
    {
        QVector3D sum;
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                const QColor c = image.pixelColor(x, y);
                sum += QVector3D(c.red(), c.green(), c.blue());
                ++n;
            }
        return sum / float(n);
    }

    static TestContextProvider* provider;
    static AtmosphereGLModel* model;
    // One white sphere light (light table entry 0) and its instance: 1.5 m above the ground, 6 m ahead, 20 m range.
    void bindLight(float intensity)
    {
        const float m = float(1.0 / 6371000.0);
        QByteArray table(819 * 80, '\0');
        const float light[8] = {0.7f, 0.7f, 0.1f, 20.0f, -1.0f, -1.0f, -1.0f, 0.0f};
        std::memcpy(table.data(), light, sizeof(light));
        const float boxMax[4] = {1.0f, 1.0f, 1.0f, 0.0f};
        std::memcpy(table.data() + 32, boxMax, sizeof(boxMax));
        const qint32 type = 0;
        const quint32 flags = 0, color = 0xFFFFFFFFu;
        std::memcpy(table.data() + 48, &type, 4);
        std::memcpy(table.data() + 52, &flags, 4);
        std::memcpy(table.data() + 56, &color, 4);
        std::memcpy(table.data() + 60, &intensity, 4);
        // Light frame to camera: a translation (mat4x3 in std430: four columns of vec3, each padded to 16 bytes).
        QByteArray instance(160, '\0');
        const float x = 0.0f, y = -0.5f * m, z = -6.0f * m;
        const float toCamera[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 0};
        const float toLight[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -x, -y, -z, 0};
        std::memcpy(instance.data(), toCamera, 64);
        std::memcpy(instance.data() + 64, toLight, 64);
        const qint32 ints[2] = {0, 0};
        std::memcpy(instance.data() + 128, ints, 8);
        const float values[5] = {0.1f, 20.0f, intensity, 0.0f, 0.0f};
        std::memcpy(instance.data() + 136, values, 20);
        const qint32 noShadow = -1;
        std::memcpy(instance.data() + 156, &noShadow, 4);
        const quint32 count[4] = {1, 0, 0, 0};
        auto* f = gl();
        f->glNamedBufferData(lightTable, table.size(), table.constData(), GL_STATIC_DRAW);
        f->glNamedBufferData(lightInstances, instance.size(), instance.constData(), GL_STATIC_DRAW);
        f->glNamedBufferData(lightCount, 16, count, GL_STATIC_DRAW);
        f->glBindBufferBase(GL_UNIFORM_BUFFER, 8, lightTable);
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 7, lightInstances);
        f->glBindBufferBase(GL_UNIFORM_BUFFER, 15, lightCount);
    }

    GLProgram ground, lake, scatteringFill, exposure;
    GLVertexArray vertexArray;
    GLBuffer cameraBuffer, settingsBuffer, preexposeBuffer, lightTable, lightInstances, lightCount;
};

TestContextProvider* LitFrame::provider = nullptr;
AtmosphereGLModel* LitFrame::model = nullptr;

TEST_F(LitFrame, NoonDuskAndNight)
{
    const QVector3D below = directionAt(-40.0, 0.0);
    const SFrameResult noon = render(directionAt(60.0, 20.0), below);
    const SFrameResult dusk = render(directionAt(1.5, 25.0), below);
    const SFrameResult night = render(directionAt(-40.0, 0.0), directionAt(30.0, -20.0));
    ASSERT_TRUE(noon.ok && dusk.ok && night.ok);
    save(noon.image, "lit_frame_noon");
    save(dusk.image, "lit_frame_dusk");
    save(night.image, "lit_frame_night");

    // Sky: rows 0-24 (above the horizon at row 32); ground: rows 40-63 right of the corner mark.
    const QVector3D noonSky = mean(noon.image, 0, 0, 64, 24);
    const QVector3D noonGround = mean(noon.image, 16, 40, 64, 64);
    EXPECT_GT(noonSky.z(), noonSky.x() + 20) << "noon sky " << noonSky.x() << " " << noonSky.y() << " " << noonSky.z();
    EXPECT_GT(noonSky.z(), 120.0f);
    EXPECT_GT(noonGround.y(), noonGround.z()) << "the ground is green";
    EXPECT_GT(noonGround.y(), 40.0f);
    // The mark in the lower-left corner is darker than the ground beside it.
    const QVector3D mark = mean(noon.image, 0, 58, 6, 64);
    EXPECT_LT(mark.y(), noonGround.y() * 0.6f);

    // Dusk: the sky near the low sun (right of centre, just above the horizon) is red-dominant.
    const QVector3D nearSun = mean(dusk.image, 40, 24, 56, 31);
    EXPECT_GT(nearSun.x(), nearSun.z()) << "dusk near the sun " << nearSun.x() << " " << nearSun.y() << " "
                                        << nearSun.z();
    const QVector3D duskLeft = mean(dusk.image, 0, 24, 16, 31);
    EXPECT_GT(nearSun.x(), duskLeft.x()) << "brighter toward the sun";

    // Night: everything dark.
    const QVector3D nightSky = mean(night.image, 0, 0, 64, 24);
    const QVector3D nightGround = mean(night.image, 16, 40, 64, 64);
    EXPECT_LT(std::max({nightSky.x(), nightSky.y(), nightSky.z()}), 40.0f);
    EXPECT_LT(std::max({nightGround.x(), nightGround.y(), nightGround.z()}), 40.0f);
    EXPECT_LT(nightSky.z(), noonSky.z() / 3);
}

TEST_F(LitFrame, LocalLightLightsTheGroundBelowIt)
{
    const QVector3D sunBelow = directionAt(-40.0, 0.0);
    const QVector3D moonBelow = directionAt(-40.0, 90.0);
    SFrameContent lit;
    lit.lightIntensity = 0.02f;
    const SFrameResult withLight = render(sunBelow, moonBelow, lit);
    lit.visualMode = CDeferredLighting::kLightsHidden;
    const SFrameResult hidden = render(sunBelow, moonBelow, lit);
    const SFrameResult none = render(sunBelow, moonBelow);
    ASSERT_TRUE(withLight.ok && hidden.ok && none.ok);
    save(withLight.image, "lit_frame_local_light");
    // The ground below the light (6 m ahead, 2 m down: 18 degrees below the view axis, rows 41-44 at the centre) is
    // bright; ground beyond the light's 20 m range (rows 33-35) stays dark; hidden lights and no lights look the same.
    const QVector3D below = mean(withLight.image, 28, 41, 36, 45);
    const QVector3D far = mean(withLight.image, 16, 33, 48, 35);
    EXPECT_GT(below.y(), 60.0f) << below.x() << " " << below.y() << " " << below.z();
    EXPECT_LT(far.y(), 15.0f);
    const QVector3D hiddenBelow = mean(hidden.image, 28, 41, 36, 45);
    const QVector3D noneBelow = mean(none.image, 28, 41, 36, 45);
    EXPECT_LT(hiddenBelow.y(), 20.0f);
    EXPECT_NEAR(hiddenBelow.y(), noneBelow.y(), 2.0f);
}

TEST_F(LitFrame, LakeReflectsTheSky)
{
    SFrameContent content;
    content.lake = true;
    const SFrameResult frame = render(directionAt(60.0, 20.0), directionAt(-40.0, 0.0), content);
    ASSERT_TRUE(frame.ok);
    save(frame.image, "lit_frame_lake");
    // The lake (lower right) is darker than the grass beside it (it absorbs most light that enters it) and its
    // colour leans to blue and green where the grass leans to red and green.
    const QVector3D water = mean(frame.image, 44, 40, 64, 56);
    const QVector3D grass = mean(frame.image, 16, 40, 36, 56);
    EXPECT_LT(water.y(), grass.y()) << water.x() << " " << water.y() << " " << water.z();
    EXPECT_GT(water.z() / std::max(water.x(), 1.0f), 1.5f * grass.z() / std::max(grass.x(), 1.0f));
    EXPECT_GT(water.y(), 20.0f);
}

TEST_F(LitFrame, ThermalSensorModeIsGrey)
{
    SFrameContent content;
    content.visualMode = 1; // sensor mode 1
    const SFrameResult frame = render(directionAt(60.0, 20.0), directionAt(-40.0, 0.0), content);
    ASSERT_TRUE(frame.ok);
    save(frame.image, "lit_frame_thermal");
    for (int y = 0; y < 64; y += 3)
        for (int x = 0; x < 64; x += 3) {
            const QColor c = frame.image.pixelColor(x, y);
            // grey up to the dither of the 11-11-10 and 8-bit targets
            ASSERT_LE(std::abs(c.red() - c.green()), 6) << x << "," << y;
            ASSERT_LE(std::abs(c.green() - c.blue()), 6) << x << "," << y;
        }
    // Dark surfaces are warm: the corner mark is brighter than the grass in the heat picture.
    EXPECT_GT(mean(frame.image, 0, 58, 6, 64).y(), mean(frame.image, 16, 44, 60, 60).y());
}

VIEWER_GL_TEST_MAIN()
