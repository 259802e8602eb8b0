// The pre-exposure pass over a small precomputed atmosphere: the main light (sun, or the moon when its light on the
// sky is the stronger), the exposure and the bloom factor at noon, dusk and night.

#include "AtmosphereTestSupport.h"
#include "DeferredFixture.h"

#include "app/BindlessSubstitute.h"
#include "render/deferred/AtmosphereGLModel.h"
#include "render/deferred/CDeferredRenderer.h"
#include "render/deferred/DeferredMath.h"

#include <cmath>

using namespace deferredtest;

namespace
{
// Scales illuminance in lux to the intensities the pre-exposure block holds: 135000 lux becomes
// about 4.241, 10 lux about 3.14e-4. The expected values below go through this same factor.
constexpr float kLightIntensityFactor = 3.14159265f * 1e-5f;

// Unit vector in the y-z plane, degrees above the horizontal, with y up and -z at the horizon: 90
// gives (0, 1, 0) up to rounding, 0 gives (0, 0, -1), -60 gives (0, -0.866, -0.5). Because every
// sun and moon shares this plane, the angle between two of them is just the difference of their
// elevations.
QVector3D elevated(float degrees)
{
    const float a = degrees * 3.14159265f / 180.0f;
    return QVector3D(0.0f, std::sin(a), -std::cos(a));
}
} // namespace

class Preexposure : public AtmosphereGLTest
{};

TEST_F(Preexposure, MainLightExposureAndBloom)
{
    TestContextProvider provider;
    AtmosphereGLModel model(SAtmospherePrecision::reduced());
    model.initialize(&provider);
    ASSERT_TRUE(model.isInitialized());
    CDeferredRenderer::SParameters parameters;
    parameters.shadowMapSize = 64;
    CDeferredRenderer renderer(parameters);
    ASSERT_TRUE(renderer.initialize());

    // The settings have to be complete before the upload: their buffer is created with no storage
    // flags, so the CPU cannot rewrite it afterwards.
    QByteArray settings = globalSettings(0);
    setGlobalSetting(settings, 3, 2.0f);   // preexposeFactor
    setGlobalSetting(settings, 9, 1.0f);   // moonIlluminanceIntensityFactor
    setGlobalSetting(settings, 13, 10.0f); // twilightIlluminanceThreshold, lux
    GLBuffer settingsBuffer = GLBuffer::create();
    gl()->glNamedBufferStorage(settingsBuffer, settings.size(), settings.constData(), 0);
    GLBuffer cameraBuffer = GLBuffer::create();
    // Dynamic storage because each run uploads a new camera. The bytes of cameraBlock must fit in
    // these 688, or the upload raises a GL error and the old camera stays.
    gl()->glNamedBufferStorage(cameraBuffer, 688, nullptr, GL_DYNAMIC_STORAGE_BIT);
    GLBuffer block = GLBuffer::create();
    gl()->glNamedBufferStorage(block, 16, nullptr, 0);

    // Mirrors the 16 bytes of the block, which are copied straight into it, so the order of the
    // four floats must stay that of the block.
    struct Result
    {
        float preexposition, mainLightIntensity, moonFlag, bloomFactor;
    };
    // Runs the pass once for a given sun and moon and reads the block back. The camera, the
    // settings, the model's buffers and the slots are bound again each time, so no run depends on
    // bindings left by the one before.
    auto run = [&](const QVector3D& sun, const QVector3D& moon) {
        SCamera camera;
        camera.sunDirection = sun;
        camera.moonDirection = moon;
        const QByteArray bytes = cameraBlock(camera);
        gl()->glNamedBufferSubData(cameraBuffer, 0, bytes.size(), bytes.constData());
        gl()->glBindBufferBase(GL_UNIFORM_BUFFER, 0, cameraBuffer);
        gl()->glBindBufferBase(GL_UNIFORM_BUFFER, 7, settingsBuffer);
        model.bindUniformBuffers(1);
        bindless::bindSlots();
        renderer.runPreexposure(block);
        Result r{};
        gl()->glGetNamedBufferSubData(block, 0, 16, &r);
        // Later passes of a frame read the block at uniform binding 3, so the pass must leave it
        // bound there as well as fill it.
        GLint bound = 0;
        gl()->glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, 3, &bound);
        EXPECT_EQ(GLuint(bound), block.id()) << "left bound at uniform 3 for the frame";
        return r;
    };
    const float sunIntensity = 135000.0f * kLightIntensityFactor;

    const Result noon = run(elevated(90.0f), elevated(-60.0f));
    EXPECT_EQ(noon.moonFlag, 0.0f);
    EXPECT_NEAR(noon.mainLightIntensity, sunIntensity, sunIntensity * 1e-6f);
    EXPECT_EQ(noon.bloomFactor, 0.0f);
    EXPECT_GT(noon.preexposition, 0.0f);

    const Result dusk = run(elevated(-3.0f), elevated(-60.0f));
    EXPECT_EQ(dusk.moonFlag, 0.0f);
    EXPECT_GT(dusk.preexposition, noon.preexposition) << "less light, more exposure";
    // With the sun 3 degrees below the horizontal the factor has left 0 but is still far from its
    // night value of 1.
    EXPECT_GT(dusk.bloomFactor, 0.0f);
    EXPECT_LT(dusk.bloomFactor, 0.3f);

    // Night, a full moon high up: the moon is the main light; the exposure stops at the twilight threshold.
    const Result night = run(elevated(-60.0f), elevated(60.0f));
    EXPECT_EQ(night.moonFlag, 1.0f);
    const float fullMoon = 1.35f * kLightIntensityFactor;
    // The moon's light follows its phase: 0.5 - 0.5 cos(angle to the sun). The two are 120 degrees
    // apart here, so the cosine is -0.5 and the factor 0.75, which gives about 3.18e-5. Opposite
    // the sun it would be 1, beside it 0.
    EXPECT_NEAR(night.mainLightIntensity, fullMoon * (0.5f - 0.5f * QVector3D::dotProduct(elevated(-60), elevated(60))),
                fullMoon * 1e-5f);
    EXPECT_EQ(night.bloomFactor, 1.0f);
    // preexposeFactor over the threshold's intensity: 2 / (10 x 3.14159e-5), about 6366. Without
    // the threshold the far weaker moonlight would push the exposure higher.
    EXPECT_NEAR(night.preexposition, 2.0f / (10.0f * kLightIntensityFactor),
                2.0f / (10.0f * kLightIntensityFactor) * 1e-4f);

    // A new moon beside the set sun lights nothing: the sun stays the main light.
    const Result newMoon = run(elevated(-60.0f), elevated(-58.0f));
    // Two degrees apart the phase factor is only about 0.0003, so the moon does not win although
    // the sun is just as far below the horizon.
    EXPECT_EQ(newMoon.moonFlag, 0.0f);
    expectNoGLError("pre-exposure");
    model.releaseGL();
}

// The frame skips its bloom when the CPU finds the sun clearly above the camera's horizon
// (deferred::bloomFactorIsZero): wherever it says so, the GPU's bloom factor must be exactly 0, at any camera height.
TEST_F(Preexposure, SunAboveTheHorizonMeansNoBloomOnTheGpuToo)
{
    TestContextProvider provider;
    AtmosphereGLModel model(SAtmospherePrecision::reduced());
    model.initialize(&provider);
    ASSERT_TRUE(model.isInitialized());
    CDeferredRenderer::SParameters parameters;
    parameters.shadowMapSize = 64;
    CDeferredRenderer renderer(parameters);
    ASSERT_TRUE(renderer.initialize());
    const QByteArray settings = globalSettings(0);
    GLBuffer settingsBuffer = GLBuffer::create();
    gl()->glNamedBufferStorage(settingsBuffer, settings.size(), settings.constData(), 0);
    GLBuffer cameraBuffer = GLBuffer::create();
    gl()->glNamedBufferStorage(cameraBuffer, 688, nullptr, GL_DYNAMIC_STORAGE_BIT);
    GLBuffer block = GLBuffer::create();
    gl()->glNamedBufferStorage(block, 16, nullptr, 0);

    struct Case
    {
        float elevationDegrees, heightMeters;
        bool skipped; // what the CPU test answers
    };
    // The CPU test keeps a margin: it answers true from 1 degree but still false at 0.5, where the
    // sun is already up. At 30 km the visible horizon dips by more than 5 degrees, yet -0.5 and -3
    // must stay false.
    const Case cases[] = {
        {90.0f, 1000.0f, true},  {10.0f, 1000.0f, true},   {1.0f, 1000.0f, true},    {1.0f, 30000.0f, true},
        {0.5f, 1000.0f, false},  {0.0f, 1000.0f, false},   {-0.5f, 1000.0f, false},  {-3.0f, 1000.0f, false},
        {-0.5f, 30000.0f, false}, {-3.0f, 30000.0f, false}, {-60.0f, 1000.0f, false},
    };
    for (const Case& c : cases) {
        SCamera camera;
        camera.sunDirection = elevated(c.elevationDegrees);
        camera.moonDirection = elevated(-60.0f);
        // The camera sits at the origin with the earth's centre straight below, in units of the
        // 6371 km radius: 1000 m gives y = -1.000157, 30000 m gives -1.004709.
        camera.earthCenter = QVector3D(0.0f, -float(1.0 + double(c.heightMeters) / 6371000.0), 0.0f);
        // Both arrays come from the camera that is uploaded below, so the CPU and the GPU judge
        // the same float values.
        const float sun[3] = {camera.sunDirection.x(), camera.sunDirection.y(), camera.sunDirection.z()};
        const float centre[3] = {camera.earthCenter.x(), camera.earthCenter.y(), camera.earthCenter.z()};
        EXPECT_EQ(deferred::bloomFactorIsZero(sun, centre), c.skipped) << c.elevationDegrees << " " << c.heightMeters;

        const QByteArray bytes = cameraBlock(camera);
        gl()->glNamedBufferSubData(cameraBuffer, 0, bytes.size(), bytes.constData());
        gl()->glBindBufferBase(GL_UNIFORM_BUFFER, 0, cameraBuffer);
        gl()->glBindBufferBase(GL_UNIFORM_BUFFER, 7, settingsBuffer);
        model.bindUniformBuffers(1);
        bindless::bindSlots();
        renderer.runPreexposure(block);
        float r[4] = {};
        gl()->glGetNamedBufferSubData(block, 0, 16, r);
        // The promise runs one way only. A false from the CPU merely lets the GPU decide, so its
        // factor may be anything there; a true with a non-zero factor would drop visible bloom.
        if (c.skipped) {
            EXPECT_EQ(r[3], 0.0f) << "bloom factor at " << c.elevationDegrees << " degrees, " << c.heightMeters << " m";
        }
    }
    // Degenerate blocks leave the decision to the GPU.
    const float zero[3] = {0.0f, 0.0f, 0.0f};
    const float up[3] = {0.0f, 1.0f, 0.0f};
    const float down[3] = {0.0f, -1.0f, 0.0f};
    // Comparisons with NaN are false, so a test rewritten as "not below the limit" would wrongly
    // answer true for this sun.
    const float nan[3] = {std::nanf(""), 1.0f, 0.0f};
    EXPECT_FALSE(deferred::bloomFactorIsZero(up, zero));
    EXPECT_FALSE(deferred::bloomFactorIsZero(zero, down));
    EXPECT_FALSE(deferred::bloomFactorIsZero(nan, down));
    // The control case: the same up and down vectors in a valid pairing give true, so the false
    // answers above come from the degenerate input.
    EXPECT_TRUE(deferred::bloomFactorIsZero(up, down));
    expectNoGLError("pre-exposure");
    model.releaseGL();
}

VIEWER_GL_TEST_MAIN()
