// The halos of lights in haze (volumetric lights) on llvmpipe: a 64 x 64 frame, 90 degree camera looking down -z.
#include "GLTestFixture.h"
#include "net/VisualTypes.h"
#include "render/deferred/AtmosphereGLModel.h"
#include "render/effects/CEffectRenderer.h"
#include "render/objects/ObjectRecords.h"
#include "scene3d/core/FrameCameraBlock.h"
#include "scene3d/core/GpuResourceRecords.h"

#include <QImage>
#include <QMatrix4x4>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{
class VolumetricLightGL : public GLTest
{
};

constexpr int kSize = 64;
constexpr float kMetre = 1.0f / 6371000.0f;

struct SHaloPicture
{
    std::vector<float> colour; // RGBA
    std::vector<quint32> depth;
    float red(int x, int y) const { return colour[size_t(4 * (y * kSize + x))]; }
    float startDepth(int x, int y) const
    {
        float d;
        std::memcpy(&d, &depth[size_t(y * kSize + x)], 4);
        return d;
    }
};

// A light instance whose frame (x forward) sits at `at` metres in camera space with its x axis along `forward`.
objects::LightInstance instanceAt(QVector3D at, QVector3D forward, float intensity = 1.0f)
{
    const QVector3D x = forward.normalized();
    QVector3D y = QVector3D::crossProduct(QVector3D(0, 0, 1), x);
    if (y.lengthSquared() < 1e-6f)
        y = QVector3D(0, 1, 0);
    y.normalize();
    const QVector3D z = QVector3D::crossProduct(x, y);
    QMatrix4x4 m;
    m.setColumn(0, QVector4D(x * kMetre, 0.0f));
    m.setColumn(1, QVector4D(y * kMetre, 0.0f));
    m.setColumn(2, QVector4D(z * kMetre, 0.0f));
    m.setColumn(3, QVector4D(at * kMetre, 1.0f));
    const QMatrix4x4 inv = m.inverted();
    objects::LightInstance inst;
    std::memset(&inst, 0, sizeof inst);
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 3; ++r) {
            inst.modelViewMatrix[c][r] = m(r, c);
            inst.viewModelMatrix[c][r] = inv(r, c);
        }
    inst.lightIndex = 0;
    inst.minRangeMeters = 0.01f;
    inst.maxRangeMeters = 100.0f;
    inst.intensity = intensity;
    inst.hazeSigmaMeters = 0.05f;
    inst.maxHaloRadiusMeters = 15.0f;
    inst.shadowMapIndex = -1;
    return inst;
}

// Runs the halo pass for one light instance of a white light of the given type over a scene depth (reverse depth
// of a wall at wallMetres, 0: sky everywhere).
SHaloPicture drawHalo(QOpenGLFunctions_4_5_Compatibility* f, CEffectRenderer& effects,
                      const objects::LightInstance& instance, int type, float wallMetres = 0.0f)
{
    SCameraBlock block{};
    const float nearPlane = 0.1f * kMetre;
    block.projectionMatrix[0] = block.projectionMatrix[5] = 1.0f;
    block.projectionMatrix[11] = -1.0f;
    block.projectionMatrix[14] = nearPlane;
    std::memcpy(block.projectionMatrixUnjittered, block.projectionMatrix, 64);
    block.nearPlane = nearPlane;
    block.unitsToMeters = 6371000.0f;
    block.metersToUnits = kMetre;
    block.viewport[2] = block.viewport[3] = kSize;
    block.earthCenter[1] = -1.0f;
    GLBuffer camera = GLBuffer::create();
    f->glNamedBufferStorage(camera, sizeof block, &block, 0);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 0, camera);

    SAtmoBufferBlock atmo{};
    const float extinction[4] = {0.0058f, 0.0135f, 0.0331f, 0.004f};
    std::memcpy(atmo.extinction, extinction, sizeof extinction);
    atmo.earthRadius = atmo.bottomRadius = 6371.0f;
    atmo.topRadius = 6431.0f;
    atmo.invHRayleigh = 1.0f / 8.0f;
    atmo.invHMie = 1.0f / 1.2f;
    atmo.mieG = 0.8f;
    atmo.kMie = 1.5f * (1.0f - 0.64f) / (2.0f + 0.64f);
    GLBuffer atmoBuffer = GLBuffer::create();
    f->glNamedBufferStorage(atmoBuffer, sizeof atmo, &atmo, 0);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 2, atmoBuffer);

    GlobalVisualSettings settings;
    GLBuffer settingsBuffer = GLBuffer::create();
    f->glNamedBufferStorage(settingsBuffer, sizeof settings, &settings, 0);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 7, settingsBuffer);

    std::vector<Light> lights(819);
    lights[0].type = type;
    lights[0].cosAngles[0] = lights[0].cosAngles[1] = std::cos(20.0f * float(M_PI) / 180.0f);
    lights[0].intensity = 1000.0f;
    lights[0].color = 0xFFFFFFFFu;
    lights[0].maxRange = 100.0f;
    GLBuffer lightBuffer = GLBuffer::create();
    f->glNamedBufferStorage(lightBuffer, GLsizeiptr(lights.size() * sizeof(Light)), lights.data(), 0);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 8, lightBuffer);

    GLBuffer instances = GLBuffer::create();
    f->glNamedBufferStorage(instances, sizeof instance, &instance, 0);
    const objects::LightDrawArguments arguments{1, 1, 0, 0};
    GLBuffer drawArguments = GLBuffer::create();
    f->glNamedBufferStorage(drawArguments, sizeof arguments, &arguments, 0);

    // The scattering depth is at half size, as the deferred renderer keeps it.
    GLTexture depth = GLTexture::create(GL_TEXTURE_2D);
    f->glTextureStorage2D(depth, 1, GL_R32F, kSize / 2, kSize / 2);
    const float wall = wallMetres > 0.0f ? 0.1f / wallMetres : 0.0f;
    f->glClearTexImage(depth, 0, GL_RED, GL_FLOAT, &wall);

    CEffectRenderer::SVolumetricTargets targets;
    GLTexture colour = GLTexture::create(GL_TEXTURE_2D);
    GLTexture halo = GLTexture::create(GL_TEXTURE_2D);
    f->glTextureStorage2D(colour, 1, GL_RGBA16F, kSize, kSize);
    f->glTextureStorage2D(halo, 1, GL_R32UI, kSize, kSize);
    GLFramebuffer fbo = GLFramebuffer::create();
    f->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, colour, 0);
    targets.framebuffer = fbo;
    targets.color = colour;
    targets.depth = halo;
    targets.size = QSize(kSize, kSize);
    f->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    EXPECT_TRUE(effects.drawVolumetricLights(targets, instances, drawArguments, depth));
    f->glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
    f->glBindFramebuffer(GL_FRAMEBUFFER, 0);
    f->glFinish();

    SHaloPicture p;
    p.colour.resize(size_t(kSize * kSize * 4));
    p.depth.resize(size_t(kSize * kSize));
    f->glGetTextureImage(colour, 0, GL_RGBA, GL_FLOAT, GLsizei(p.colour.size() * 4), p.colour.data());
    f->glGetTextureImage(halo, 0, GL_RED_INTEGER, GL_UNSIGNED_INT, GLsizei(p.depth.size() * 4), p.depth.data());
    return p;
}

void savePicture(const SHaloPicture& p, const QString& name)
{
    float top = 0.0f;
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x)
            top = std::max(top, p.red(x, y));
    QImage picture(kSize, kSize, QImage::Format_RGB32);
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            const int g = top > 0.0f ? int(std::sqrt(p.red(x, y) / top) * 255.0f) : 0;
            picture.setPixel(x, kSize - 1 - y, qRgb(g, g, g));
        }
    picture.save(QStringLiteral(VIEWER_BIN_DIR "/") + name);
}
} // namespace

// A spot light 20 m ahead pointing to the right (20 degree cone, 15 m halo): the air brightens along its axis, most
// near the lamp, and nowhere behind it or outside the cone; the nearest halo start lies a little before the lamp.
TEST_F(VolumetricLightGL, SpotLightConeBrightensTheAirAlongItsAxisOnly)
{
    loadSubstitutes();
    GlobalVisualSettings settings;
    CEffectRenderer effects(&settings, CEffectRenderer::SParameters{1, 1});
    ASSERT_TRUE(effects.initialize(0.0));
    ASSERT_TRUE(effects.programValid(CEffectRenderer::VolumetricLight));

    const SHaloPicture p = drawHalo(gl(), effects, instanceAt({0, 0, -20}, {1, 0, 0}), CONE_LIGHT);
    savePicture(p, QStringLiteral("volumetric_spot.png"));
    // The lamp at pixel (32, 32); 15 m to the right is pixel 56.
    for (int x : {34, 40, 48, 54})
        EXPECT_GT(p.red(x, 32), 0.0f) << x;
    EXPECT_GT(p.red(36, 32), p.red(50, 32));
    for (int x : {8, 20, 28, 30})
        EXPECT_EQ(p.red(x, 32), 0.0f) << x;
    // Outside the cone: 10 m along the axis (pixel 48) its half-width is 3.6 m (5.8 pixels).
    for (int y : {16, 24, 40, 48})
        EXPECT_EQ(p.red(48, y), 0.0f) << y;
    EXPECT_GT(p.red(48, 30), 0.0f);
    EXPECT_GT(p.red(48, 34), 0.0f);
    // Halo start depth: the reverse depth of a point near the lamp's distance (0.1 m / 20 m), where it shows.
    EXPECT_NEAR(p.startDepth(40, 32), 0.005f, 0.0015f);
    EXPECT_EQ(p.depth[size_t(32 * kSize + 20)], 0u);
    for (float v : p.colour)
        EXPECT_TRUE(std::isfinite(v));
}

// The halo ends at the scene's surfaces, a sphere light glows all around (also with the camera inside its halo),
// and instances without intensity draw nothing.
TEST_F(VolumetricLightGL, HaloFollowsSceneDepthLightTypeAndIntensity)
{
    loadSubstitutes();
    GlobalVisualSettings settings;
    CEffectRenderer effects(&settings, CEffectRenderer::SParameters{1, 1});
    ASSERT_TRUE(effects.initialize(0.0));

    // A wall 10 m ahead hides the lamp at 20 m.
    const SHaloPicture hidden = drawHalo(gl(), effects, instanceAt({0, 0, -20}, {1, 0, 0}), CONE_LIGHT, 10.0f);
    for (int x : {34, 40, 48})
        EXPECT_EQ(hidden.red(x, 32), 0.0f) << x;

    const SHaloPicture sphere = drawHalo(gl(), effects, instanceAt({0, 0, -20}, {1, 0, 0}), SPHERE_LIGHT);
    for (int x : {20, 28, 36, 44})
        EXPECT_GT(sphere.red(x, 32), 0.0f) << x;
    EXPECT_GT(sphere.red(32, 20), 0.0f);
    EXPECT_NEAR(sphere.red(26, 32), sphere.red(37, 32), 0.02f * sphere.red(26, 32)); // mirror pixels of the lamp
    EXPECT_EQ(sphere.red(2, 2), 0.0f);

    const SHaloPicture inside = drawHalo(gl(), effects, instanceAt({0, 0, -5}, {1, 0, 0}), SPHERE_LIGHT);
    savePicture(inside, QStringLiteral("volumetric_inside.png"));
    EXPECT_GT(inside.red(32, 32), 0.0f);
    EXPECT_GT(inside.red(5, 5), 0.0f);
    EXPECT_FLOAT_EQ(inside.startDepth(32, 32), 1.0f); // the halo starts at the camera

    const SHaloPicture dark = drawHalo(gl(), effects, instanceAt({0, 0, -20}, {1, 0, 0}, 0.0f), SPHERE_LIGHT);
    for (float v : dark.colour)
        EXPECT_EQ(v, 0.0f);
}

VIEWER_GL_TEST_MAIN()
