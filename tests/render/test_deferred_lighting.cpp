// Deferred lighting passes: program build on llvmpipe within the sampler budget, the upsample weights, the water
// table, thermal factors, and lit frames of sky and terrain at noon, dusk and night read back from the output.
#include "AtmosphereTestSupport.h"
#include "LitFrameScene.h"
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

// 64 x 64 frames of the lit-frame scene through the real deferred renderer and the lighting passes.
class LitFrame : public AtmosphereModelTest
{
protected:
    void SetUp() override
    {
        AtmosphereModelTest::SetUp();
        scene = std::make_unique<litframe::CScene>(*model);
        ASSERT_TRUE(scene->build());
    }

    litframe::SResult render(const QVector3D& sun, const QVector3D& moon,
                             const litframe::SContent& content = litframe::SContent())
    {
        litframe::SResult r = scene->render(QSize(64, 64), sun, moon, content);
        expectNoGLError("lit frame");
        return r;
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

    std::unique_ptr<litframe::CScene> scene;
};

TEST_F(LitFrame, NoonDuskAndNight)
{
    const QVector3D below = litframe::directionAt(-40.0, 0.0);
    const litframe::SResult noon = render(litframe::directionAt(60.0, 20.0), below);
    const litframe::SResult dusk = render(litframe::directionAt(1.5, 25.0), below);
    const litframe::SResult night = render(litframe::directionAt(-40.0, 0.0), litframe::directionAt(30.0, -20.0));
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

// On the bindless substitute the passes read the atmosphere tables through samplers at their slots' units; the
// frame (ground, lake, a local light and the sky, at noon and at dusk) is the one the bindless functions give.
TEST_F(LitFrame, TablesThroughSlotSamplersLightAsTheBindlessFunctions)
{
    litframe::CScene general(*model);
    general.tableSlotSamplers = false;
    ASSERT_TRUE(general.build());
    litframe::SContent content;
    content.lake = true;
    content.lightIntensity = 0.02f;
    const QVector3D below = litframe::directionAt(-40.0, 0.0);
    for (const double elevation : {60.0, 1.5}) {
        const QVector3D sun = litframe::directionAt(elevation, 20.0);
        const litframe::SResult direct = render(sun, below, content);
        const litframe::SResult plain = general.render(QSize(64, 64), sun, below, content);
        ASSERT_TRUE(direct.ok && plain.ok);
        EXPECT_EQ(direct.image, plain.image) << "sun at " << elevation << " degrees";
        EXPECT_GT(mean(direct.image, 0, 0, 64, 24).z(), 20.0f) << "a lit sky, not an empty frame";
    }
}

// Frames without local lights (none culled, or the lights hidden) run the programs built without the light loop;
// the frame (ground, lake and sky at noon, at dusk and at night) is the one the full programs give, and a frame with
// a light still runs the full programs.
TEST_F(LitFrame, FramesWithoutLocalLightsAsTheFullPrograms)
{
    litframe::CScene full(*model);
    full.noLightPrograms = false;
    ASSERT_TRUE(full.build());
    litframe::CScene reduced(*model);
    ASSERT_TRUE(reduced.build());
    auto* lighting = dynamic_cast<CDeferredLighting*>(reduced.deferredRenderer().lighting());
    ASSERT_NE(lighting, nullptr);
    EXPECT_NE(lighting->noLightProgram(CDeferredLighting::ObjectProgram), 0u);
    EXPECT_NE(lighting->noLightProgram(CDeferredLighting::WaterObjectProgram), 0u);
    EXPECT_NE(lighting->noLightProgram(CDeferredLighting::WaterSkyProgram), 0u);
    const QVector3D below = litframe::directionAt(-40.0, 0.0);
    struct SCase
    {
        double sunElevation;
        float lightIntensity;
        uint32_t visualMode;
    };
    const SCase cases[] = {{60.0, 0.0f, 0u},
                           {1.5, 0.0f, 0u},
                           {-40.0, 0.0f, 0u},
                           {-40.0, 0.02f, CDeferredLighting::kLightsHidden},
                           {-40.0, 0.02f, 0u}};
    for (const SCase& c : cases) {
        litframe::SContent content;
        content.lake = true;
        content.lightIntensity = c.lightIntensity;
        content.visualMode = c.visualMode;
        const QVector3D sun = litframe::directionAt(c.sunElevation, 20.0);
        const litframe::SResult a = reduced.render(QSize(64, 64), sun, below, content);
        const litframe::SResult b = full.render(QSize(64, 64), sun, below, content);
        ASSERT_TRUE(a.ok && b.ok);
        EXPECT_EQ(a.image, b.image) << "sun at " << c.sunElevation << " degrees, light " << c.lightIntensity
                                    << ", visual mode " << c.visualMode;
        // Hidden lights are not culled (the frame's plan runs no light culling for them): the lists stay empty.
        const bool lightsCulled = c.lightIntensity > 0.0f && !(c.visualMode & CDeferredLighting::kLightsHidden);
        EXPECT_EQ(reduced.deferredRenderer().lightListsEmpty(), !lightsCulled) << "sun at " << c.sunElevation;
    }
}

TEST_F(LitFrame, LocalLightLightsTheGroundBelowIt)
{
    const QVector3D sunBelow = litframe::directionAt(-40.0, 0.0);
    const QVector3D moonBelow = litframe::directionAt(-40.0, 90.0);
    litframe::SContent lit;
    lit.lightIntensity = 0.02f;
    const litframe::SResult withLight = render(sunBelow, moonBelow, lit);
    lit.visualMode = CDeferredLighting::kLightsHidden;
    const litframe::SResult hidden = render(sunBelow, moonBelow, lit);
    const litframe::SResult none = render(sunBelow, moonBelow);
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
    litframe::SContent content;
    content.lake = true;
    const litframe::SResult frame =
        render(litframe::directionAt(60.0, 20.0), litframe::directionAt(-40.0, 0.0), content);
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
    litframe::SContent content;
    content.visualMode = 1; // sensor mode 1
    const litframe::SResult frame =
        render(litframe::directionAt(60.0, 20.0), litframe::directionAt(-40.0, 0.0), content);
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

TEST_F(LitFrame, SunAndSkyProgramDrawsTheSky)
{
    const GLuint program = model->sunSkyProgram();
    ASSERT_NE(program, 0u);
    GLOffscreenTarget target(64, 64);
    scene->bindFrameBlocks(QSize(64, 64), litframe::directionAt(60.0, 20.0), litframe::directionAt(-40.0, 0.0));
    target.bind();
    GLVertexArray vertexArray = GLVertexArray::create();
    gl()->glBindVertexArray(vertexArray);
    gl()->glUseProgram(program);
    gl()->glDisable(GL_DEPTH_TEST);
    gl()->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    expectNoGLError("sun and sky");
    // Exposed sky radiance in an 8-bit target: high above the horizon the sky is blue.
    const QColor zenithward = QColor::fromRgba(target.pixel(32, 60));
    EXPECT_GT(zenithward.blue(), zenithward.red() + 10);
    EXPECT_GT(zenithward.blue(), 20);
    gl()->glUseProgram(0);
}

VIEWER_GL_TEST_MAIN()
