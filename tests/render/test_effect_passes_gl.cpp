// The effect renderer's programs and passes on llvmpipe.
#include "GLTestFixture.h"
#include "PreparedPrograms.h"
#include "app/CProgramPreparation.h"
#include "net/VisualTypes.h"
#include "render/effects/CEffectRenderer.h"
#include "render/effects/EffectRecords.h"
#include "scene3d/core/FrameCameraBlock.h"
#include "scene3d/core/FrameRecords.h"
#include "render/objects/ObjectRecords.h"

#include <QtCore/qfloat16.h>

#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace
{
class EffectPassesGL : public GLTest
{
};
} // namespace

TEST_F(EffectPassesGL, ProgramsLink)
{
    loadSubstitutes();
    GlobalVisualSettings settings;
    CEffectRenderer effects(&settings, CEffectRenderer::SParameters{4, 4});
    ASSERT_TRUE(effects.initialize(0.0));
    // Nothing is linked before its pass asks for it, and asking for one links that one only.
    for (int p = 0; p < CEffectRenderer::ProgramCount; ++p)
        EXPECT_FALSE(effects.programBuilt(CEffectRenderer::EProgram(p))) << p;
    EXPECT_TRUE(effects.programValid(CEffectRenderer::LightImposter));
    for (int p = 0; p < CEffectRenderer::ProgramCount; ++p)
        EXPECT_EQ(effects.programBuilt(CEffectRenderer::EProgram(p)), p == CEffectRenderer::LightImposter) << p;
    for (int p = 0; p < CEffectRenderer::ProgramCount; ++p)
        EXPECT_TRUE(effects.programValid(CEffectRenderer::EProgram(p))) << CEffectRenderer::programName(CEffectRenderer::EProgram(p));
    EXPECT_TRUE(effects.particles().isReady());
    EXPECT_TRUE(effects.lightMaps().isReady());
    EXPECT_EQ(effects.lightMaps().layers(), 4);
    effects.releaseGL();
    EXPECT_FALSE(effects.particles().isReady());
}

// With a program preparation installed at initialize, a pass's first use asks the preparation for its program and
// finds none until it has come (nothing is linked on the drawing thread); a program still on its way when the
// renderer releases its GL objects is dropped as it comes.
TEST_F(EffectPassesGL, ProgramsAskedOfThePreparationComeWithALaterFrame)
{
    loadSubstitutes();
    GlobalVisualSettings settings;
    CEffectRenderer effects(&settings, CEffectRenderer::SParameters{4, 4});
    CProgramPreparation preparation(QOpenGLContext::currentContext(), 1);
    {
        CProgramPreparation::Scope scope(&preparation);
        ASSERT_TRUE(effects.initialize(0.0));
    }
    const auto delivered = [&] { return collectPreparedPrograms(preparation, glContext()); };
    EXPECT_EQ(preparation.total(), 0);
    EXPECT_FALSE(effects.programValid(CEffectRenderer::LightImposter));
    EXPECT_FALSE(effects.programValid(CEffectRenderer::LightImposter)) << "asked for once";
    EXPECT_TRUE(effects.programsComing());
    EXPECT_EQ(preparation.total(), 1);
    ASSERT_TRUE(delivered());
    EXPECT_FALSE(effects.programsComing());
    EXPECT_TRUE(effects.programValid(CEffectRenderer::LightImposter));
    for (int p = 0; p < CEffectRenderer::ProgramCount; ++p)
        EXPECT_EQ(effects.programBuilt(CEffectRenderer::EProgram(p)), p == CEffectRenderer::LightImposter) << p;

    EXPECT_FALSE(effects.programValid(CEffectRenderer::PowerLine));
    effects.releaseGL();
    ASSERT_TRUE(delivered());
    EXPECT_FALSE(effects.programsComing());
    EXPECT_FALSE(effects.programBuilt(CEffectRenderer::PowerLine));
    expectNoGLError("effect programs from the preparation");
}

namespace
{
// A 64 x 64 G-buffer (emission, packed surface, velocity, reversed depth) and a 90 degree camera looking down -z.
struct SGBufferFixture
{
    static constexpr int kSize = 64;
    QOpenGLFunctions_4_5_Compatibility* f;
    GLTexture emission, surface, velocity, depth;
    GLFramebuffer fbo;
    GLBuffer camera;

    explicit SGBufferFixture(QOpenGLFunctions_4_5_Compatibility* gl) : f(gl)
    {
        emission = GLTexture::create(GL_TEXTURE_2D);
        surface = GLTexture::create(GL_TEXTURE_2D);
        velocity = GLTexture::create(GL_TEXTURE_2D);
        depth = GLTexture::create(GL_TEXTURE_2D);
        f->glTextureStorage2D(emission, 1, GL_RGBA16F, kSize, kSize);
        f->glTextureStorage2D(surface, 1, GL_RGBA32UI, kSize, kSize);
        f->glTextureStorage2D(velocity, 1, GL_RG16F, kSize, kSize);
        f->glTextureStorage2D(depth, 1, GL_DEPTH_COMPONENT32F, kSize, kSize);
        fbo = GLFramebuffer::create();
        f->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, emission, 0);
        f->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT1, surface, 0);
        f->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT3, velocity, 0);
        f->glNamedFramebufferTexture(fbo, GL_DEPTH_ATTACHMENT, depth, 0);
        const GLenum buffers[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_NONE, GL_COLOR_ATTACHMENT3};
        f->glNamedFramebufferDrawBuffers(fbo, 4, buffers);
        f->glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        f->glViewport(0, 0, kSize, kSize);
        const GLuint zero[4] = {0, 0, 0, 0};
        const float zeroF[4] = {0, 0, 0, 0};
        f->glClearBufferfv(GL_COLOR, 0, zeroF);
        f->glClearBufferuiv(GL_COLOR, 1, zero);
        f->glClearBufferfv(GL_COLOR, 3, zeroF);
        f->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
        f->glClearDepth(0.0);
        f->glClear(GL_DEPTH_BUFFER_BIT);
        SCameraBlock block{};
        const float nearPlane = 0.1f / 6371000.0f;
        block.projectionMatrix[0] = 1.0f;
        block.projectionMatrix[5] = 1.0f;
        block.projectionMatrix[11] = -1.0f;
        block.projectionMatrix[14] = nearPlane;
        std::memcpy(block.projectionMatrixUnjittered, block.projectionMatrix, 64);
        block.nearPlane = nearPlane;
        block.unitsToMeters = 6371000.0f;
        block.metersToUnits = 1.0f / 6371000.0f;
        block.viewport[2] = block.viewport[3] = kSize;
        camera = GLBuffer::create();
        f->glNamedBufferStorage(camera, sizeof block, &block, 0);
        f->glBindBufferBase(GL_UNIFORM_BUFFER, 0, camera);
    }
    ~SGBufferFixture()
    {
        f->glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
        f->glClearDepth(1.0);
        f->glDepthFunc(GL_LESS);
        f->glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    // The material id of the packed surface at a pixel (0: nothing drawn).
    std::vector<quint32> materialIds() const
    {
        std::vector<quint32> texels(size_t(kSize * kSize * 4));
        f->glGetTextureImage(surface, 0, GL_RGBA_INTEGER, GL_UNSIGNED_INT, GLsizei(texels.size() * 4), texels.data());
        std::vector<quint32> ids(size_t(kSize * kSize));
        for (size_t i = 0; i < ids.size(); ++i)
            ids[i] = (texels[4 * i + 2] >> 24) & 0xFFu;
        return ids;
    }
};

// A record of a shape whose part frame sits at (x, y, z) metres in camera space.
effects::ProceduralRecord shapeRecord(int type, float x, float y, float z, std::array<float, 3> dir, float radius = 0.5f,
                                      float sag = 0.0f)
{
    effects::ProceduralRecord r{};
    QMatrix4x4 m;
    m.scale(1.0f / 6371000.0f);
    m.translate(x, y, z);
    effects::storeMatrix(r.modelMatrix, m);
    effects::storeMatrix(r.prevMVPMatrix, QMatrix4x4());
    r.tileIndex = -1;
    r.type = type;
    r.materialIndex = 100000; // no material: the plain grey
    r.radius = radius;
    r.Atrv = sag;
    r.dir[0] = dir[0];
    r.dir[1] = dir[1];
    r.dir[2] = dir[2];
    return r;
}
} // namespace

TEST_F(EffectPassesGL, ProceduralShapesReachTheGBufferWithTheirShape)
{
    loadSubstitutes();
    GlobalVisualSettings settings;
    CEffectRenderer effects(&settings, CEffectRenderer::SParameters{1, 1});
    ASSERT_TRUE(effects.initialize(0.0));
    ASSERT_TRUE(effects.programValid(CEffectRenderer::ProceduralObject));
    SGBufferFixture g(gl());
    // A 2 m sphere 10 m ahead and up to the right; a 40 m hose from 20 m left to 20 m right, 30 m ahead and 5 m
    // down; shapes that draw nothing: a line, an engine fire, a sphere of no size, an unknown type.
    const std::vector<effects::ProceduralRecord> records = {
        shapeRecord(3, 4, 4, -10, {0, 0, 2}),         shapeRecord(7, -20, -5, -30, {40, 0, 0}, 1.5f),
        shapeRecord(1, -4, -4, -10, {0, 0, 2}),       shapeRecord(21, -4, 4, -10, {0, 0, 2}),
        shapeRecord(3, 4, -4, -10, {0, 0, 0}),        shapeRecord(99, -4, 4, -10, {0, 0, 2})};
    GLBuffer buffer = GLBuffer::create();
    gl()->glNamedBufferStorage(buffer, GLsizeiptr(records.size() * sizeof(records[0])), records.data(), 0);
    effects.drawProceduralObjects(buffer, int(records.size()));
    gl()->glFinish();
    const auto ids = g.materialIds();
    auto at = [&](int x, int y) { return ids[size_t(y * SGBufferFixture::kSize + x)]; };
    // Sphere centre (4, 4, -10) -> pixel (32 + 12.8, 32 + 12.8); radius 2 m -> 6.4 pixels.
    EXPECT_EQ(at(44, 44), 10u);
    EXPECT_EQ(at(44, 52), 0u);
    EXPECT_EQ(at(36, 44), 0u);
    // The hose (1.5 m thick): from x = -20 to +20 m at 30 m (pixels 10.7 .. 53.3), y = -5 m (pixel 26.7); it
    // reaches its end.
    EXPECT_EQ(at(12, 26), 10u);
    EXPECT_EQ(at(32, 26), 10u);
    EXPECT_EQ(at(52, 26), 10u);
    EXPECT_EQ(at(57, 26), 0u);
    EXPECT_EQ(at(32, 34), 0u);
    // Nothing from the shapes without a drawing.
    EXPECT_EQ(at(19, 19), 0u);
    EXPECT_EQ(at(19, 44), 0u);
    EXPECT_EQ(at(44, 19), 0u);
    int drawn = 0;
    for (quint32 id : ids)
        drawn += id == 10u ? 1 : 0;
    EXPECT_GT(drawn, 100);
    QImage picture(SGBufferFixture::kSize, SGBufferFixture::kSize, QImage::Format_RGB32);
    for (int y = 0; y < SGBufferFixture::kSize; ++y)
        for (int x = 0; x < SGBufferFixture::kSize; ++x)
            picture.setPixel(x, SGBufferFixture::kSize - 1 - y, at(x, y) == 10u ? 0xFFFFFFFFu : 0xFF000000u);
    picture.save(QStringLiteral(VIEWER_BIN_DIR "/effect_procedural_shapes.png"));
}

TEST_F(EffectPassesGL, RotorStagesBlendFromATransparentFirstStage)
{
    loadSubstitutes();
    GlobalVisualSettings settings;
    CEffectRenderer effects(&settings, CEffectRenderer::SParameters{1, 1});
    ASSERT_TRUE(effects.initialize(0.0));
    ASSERT_TRUE(effects.programValid(CEffectRenderer::HelicopterRotorImposter));
    SGBufferFixture g(gl());
    // Three rotors 10 m ahead facing the camera, 3 m radius: stage 0 (transparent) on the left, stage 0.5 in the
    // middle, no radius on the right.
    auto rotor = [](float x, float texIndex, float radius) {
        effects::RotorRecord r{};
        QMatrix4x4 m;
        m.scale(1.0f / 6371000.0f);
        m.translate(x, 0.0f, -10.0f);
        effects::storeMatrix(r.modelViewMatrix, m);
        effects::storeMatrix(r.prevMVPMatrix, QMatrix4x4());
        for (int i = 0; i < 4; ++i)
            r.materials[i] = 100000 + i; // no textures: white stages
        r.radius = radius;
        r.texIndex = texIndex;
        return r;
    };
    const std::vector<effects::RotorRecord> records = {rotor(-6.0f, 0.0f, 3.0f), rotor(0.0f, 0.5f, 3.0f),
                                                       rotor(6.0f, 1.0f, 0.0f)};
    GLBuffer buffer = GLBuffer::create();
    gl()->glNamedBufferStorage(buffer, GLsizeiptr(records.size() * sizeof(records[0])), records.data(), 0);
    effects.drawRotors(buffer, int(records.size()));
    gl()->glFinish();
    const auto ids = g.materialIds();
    auto id = [&](int x, int y) { return ids[size_t(y * SGBufferFixture::kSize + x)]; };
    EXPECT_EQ(id(32, 32), 11u);
    EXPECT_EQ(id(32 + 8, 32 + 8), 11u);  // inside the 9.6-pixel square
    EXPECT_EQ(id(32 + 11, 32), 0u);      // outside it
    EXPECT_EQ(id(13, 32), 0u);           // stage 0 alone: transparent
    EXPECT_EQ(id(51, 32), 0u);           // no disc
    std::vector<float> rgba(size_t(SGBufferFixture::kSize * SGBufferFixture::kSize * 4));
    gl()->glGetTextureImage(g.emission, 0, GL_RGBA, GL_FLOAT, GLsizei(rgba.size() * 4), rgba.data());
    EXPECT_FLOAT_EQ(rgba[size_t(4 * (32 * SGBufferFixture::kSize + 32) + 3)], 1.0f); // half of stage 1, times 2
}

TEST_F(EffectPassesGL, AfterburnerFlameOnlyWhenLit)
{
    loadSubstitutes();
    GlobalVisualSettings settings;
    CEffectRenderer effects(&settings, CEffectRenderer::SParameters{1, 1});
    ASSERT_TRUE(effects.initialize(0.0));
    ASSERT_TRUE(effects.programValid(CEffectRenderer::AfterburnerImposter));
    SGBufferFixture g(gl());
    const float one[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    GLBuffer preexpose = GLBuffer::create();
    gl()->glNamedBufferStorage(preexpose, sizeof one, one, 0);
    gl()->glBindBufferBase(GL_UNIFORM_BUFFER, 3, preexpose);
    // A nozzle 12 m ahead and 4 m left whose 11.3 m flame points right and away (its frame turned 45 degrees about
    // y): the flame's middle is at the image centre, its end at (4, 0, -20) m.
    auto draw = [&](float rht) {
        const float zero[4] = {0, 0, 0, 0};
        gl()->glClearNamedFramebufferfv(g.fbo, GL_COLOR, 0, zero);
        effects::AfterburnerRecord r{};
        QMatrix4x4 m;
        m.scale(1.0f / 6371000.0f);
        m.translate(-4.0f, 0.0f, -12.0f);
        m.rotate(45.0f, 0.0f, 1.0f, 0.0f);
        effects::storeMatrix(r.modelViewMatrix, m);
        r.dir[0] = 8.0f * std::sqrt(2.0f);
        r.dir[3] = 1.0f;
        r.rht = rht;
        r.materialIndex0 = r.materialIndex1 = 100000; // no texture: white
        GLBuffer buffer = GLBuffer::create();
        gl()->glNamedBufferStorage(buffer, sizeof r, &r, 0);
        effects.drawAfterburners(buffer, 1, QSize(SGBufferFixture::kSize, SGBufferFixture::kSize), 1234.0);
        std::vector<float> rgba(size_t(SGBufferFixture::kSize * SGBufferFixture::kSize * 4));
        gl()->glGetTextureImage(g.emission, 0, GL_RGBA, GL_FLOAT, GLsizei(rgba.size() * 4), rgba.data());
        return rgba;
    };
    auto alphaAt = [](const std::vector<float>& v, int x, int y) {
        return v[size_t(4 * (y * SGBufferFixture::kSize + x) + 3)];
    };
    const auto unlit = draw(0.0f);
    EXPECT_GT(alphaAt(unlit, 21, 32), 0.5f); // the nozzle disc
    EXPECT_EQ(alphaAt(unlit, 32, 32), 0.0f); // no flame
    EXPECT_EQ(alphaAt(unlit, 37, 32), 0.0f);
    const auto lit = draw(1.0f);
    EXPECT_GT(alphaAt(lit, 21, 32), 0.5f);
    EXPECT_GT(alphaAt(lit, 32, 32), 0.5f);
    EXPECT_GT(alphaAt(lit, 37, 32), 0.5f);
    EXPECT_EQ(alphaAt(lit, 32, 45), 0.0f); // above the band
    EXPECT_EQ(alphaAt(lit, 45, 32), 0.0f); // beyond the flame's end
}

VIEWER_GL_TEST_MAIN()

namespace
{
// A span between two poles whose frames sit at a and b (metres, in the frame that `toFrame` maps from).
objects::PowerLineNode span(QVector3D a, QVector3D b, int tileIndex, const QMatrix4x4& toFrame = QMatrix4x4())
{
    objects::PowerLineNode n;
    std::memset(&n, 0, sizeof n);
    QMatrix4x4 m0 = toFrame, m1 = toFrame;
    m0.translate(a);
    m1.translate(b);
    std::memcpy(n.modelToTileMatrix, m0.constData(), 64);
    std::memcpy(n.modelToTileMatrixNext, m1.constData(), 64);
    n.tileIndex = tileIndex;
    n.lightIndex = -1;
    n.shadowMapIndex = -1;
    n.visible = 1;
    n.instanceIndex = -1;
    return n;
}

struct SPowerLinePicture
{
    std::vector<quint32> ids;
    std::vector<float> alpha;
    std::vector<float> normalZ;
    quint32 id(int x, int y) const { return ids[size_t(y * SGBufferFixture::kSize + x)]; }
    float a(int x, int y) const { return alpha[size_t(y * SGBufferFixture::kSize + x)]; }
    float nz(int x, int y) const { return normalZ[size_t(y * SGBufferFixture::kSize + x)]; }
    // The rows of column x that hold a cable.
    std::vector<int> rows(int x) const
    {
        std::vector<int> out;
        for (int y = 0; y < SGBufferFixture::kSize; ++y)
            if (id(x, y) == 10u)
                out.push_back(y);
        return out;
    }
};

// Draws a scene of spans into a fresh G-buffer with the given cable radius: poles 4 m left and right of a tile
// whose origin lies 5 m ahead and 1 m down (pixel row 25.6), and spans that must not draw (too far to be seen,
// on a tile that is not in the frame, hidden).
SPowerLinePicture drawPowerLineScene(QOpenGLFunctions_4_5_Compatibility* f, CEffectRenderer& effects, float radius)
{
    SGBufferFixture g(f);
    // The camera block with a local frame whose up (z) is the camera's y.
    SCameraBlock block{};
    const float nearPlane = 0.1f / 6371000.0f;
    block.projectionMatrix[0] = block.projectionMatrix[5] = 1.0f;
    block.projectionMatrix[11] = -1.0f;
    block.projectionMatrix[14] = nearPlane;
    std::memcpy(block.projectionMatrixUnjittered, block.projectionMatrix, 64);
    block.nearPlane = nearPlane;
    block.unitsToMeters = 6371000.0f;
    block.metersToUnits = 1.0f / 6371000.0f;
    block.viewport[2] = block.viewport[3] = SGBufferFixture::kSize;
    const QMatrix4x4 localToCamera(1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1);
    std::memcpy(block.localToCamera, localToCamera.constData(), 64);
    std::memcpy(block.cameraToLocal, localToCamera.inverted().constData(), 64);
    GLBuffer camera = GLBuffer::create();
    f->glNamedBufferStorage(camera, sizeof block, &block, 0);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 0, camera);

    QMatrix4x4 metres;
    metres.scale(1.0f / 6371000.0f);
    STileRecord tile{};
    QMatrix4x4 tileToCamera = metres;
    tileToCamera.translate(0.0f, -1.0f, -5.0f);
    std::memcpy(tile.tileToCamera, tileToCamera.constData(), 64);
    GLBuffer tiles = GLBuffer::create();
    f->glNamedBufferStorage(tiles, sizeof tile, &tile, 0);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, tiles);

    std::vector<objects::PowerLineNode> nodes = {
        span({-4, 0, 0}, {4, 0, 0}, 0),
        span({-30, 10, -60}, {30, 10, -60}, -1, metres), // 60 m away (row 37.3): 0.016 or 0.32 pixels wide
        span({-4, 0, 0}, {4, 0, 0}, 5),                  // a tile the frame does not have
        span({-4, 6, 0}, {4, 6, 0}, 0)};
    nodes[3].visible = 0;
    GLBuffer buffer = GLBuffer::create();
    f->glNamedBufferStorage(buffer, GLsizeiptr(nodes.size() * sizeof nodes[0]), nodes.data(), 0);
    effects.drawPowerLines(buffer, int(nodes.size()), QSize(SGBufferFixture::kSize, SGBufferFixture::kSize), radius);
    f->glFinish();

    SPowerLinePicture p;
    p.ids = g.materialIds();
    const int n = SGBufferFixture::kSize * SGBufferFixture::kSize;
    std::vector<float> emission(size_t(n * 4));
    f->glGetTextureImage(g.emission, 0, GL_RGBA, GL_FLOAT, GLsizei(emission.size() * 4), emission.data());
    std::vector<quint32> surface(size_t(n * 4));
    f->glGetTextureImage(g.surface, 0, GL_RGBA_INTEGER, GL_UNSIGNED_INT, GLsizei(surface.size() * 4), surface.data());
    for (int i = 0; i < n; ++i) {
        p.alpha.push_back(emission[size_t(4 * i + 3)]);
        const quint32 packed = surface[size_t(4 * i)];
        float px = 0.0f, py = 0.0f;
        const quint16 bits[2] = {quint16(packed & 0xFFFFu), quint16(packed >> 16)};
        qFloatFromFloat16(&px, reinterpret_cast<const qfloat16*>(&bits[0]), 1);
        qFloatFromFloat16(&py, reinterpret_cast<const qfloat16*>(&bits[1]), 1);
        const float p2 = px * px + py * py;
        p.normalZ.push_back((1.0f - p2) / (1.0f + p2));
    }
    QImage picture(SGBufferFixture::kSize, SGBufferFixture::kSize, QImage::Format_RGB32);
    for (int y = 0; y < SGBufferFixture::kSize; ++y)
        for (int x = 0; x < SGBufferFixture::kSize; ++x)
            picture.setPixel(x, SGBufferFixture::kSize - 1 - y, p.id(x, y) == 10u ? 0xFFFFFFFFu : 0xFF000000u);
    picture.save(QStringLiteral(VIEWER_BIN_DIR "/effect_power_line_%1.png").arg(double(radius)));
    return p;
}
} // namespace

// One span between two poles reaches the G-buffer as a cable from pole to pole, thin cables as a faint line of
// the low program only, thick ones as a tube facing the camera; spans too thin to see, on missing tiles or hidden
// draw nothing.
TEST_F(EffectPassesGL, PowerLineBetweenTwoPoles)
{
    loadSubstitutes();
    GlobalVisualSettings settings;
    CEffectRenderer effects(&settings, CEffectRenderer::SParameters{1, 1});
    ASSERT_TRUE(effects.initialize(0.0));
    ASSERT_TRUE(effects.programValid(CEffectRenderer::PowerLine));
    ASSERT_TRUE(effects.programValid(CEffectRenderer::PowerLineLow));
    // Poles at x = -4 and 4 m, 5 m ahead: pixels 6.4 and 57.6, row 25.6.
    struct SCase
    {
        float radius;
        bool tube;
    };
    for (const SCase c : {SCase{CEffectRenderer::kCableRadiusMeters, false}, SCase{0.3f, true}}) {
        SCOPED_TRACE(c.radius);
        const SPowerLinePicture p = drawPowerLineScene(gl(), effects, c.radius);
        for (int x : {9, 20, 32, 44, 55}) {
            std::vector<int> rows = p.rows(x);
            // The far span (pixels 16 to 48): a thin line at row 37 once its cable is a tenth of a pixel wide.
            const bool far = !rows.empty() && rows.back() >= 36 && rows.back() <= 38;
            EXPECT_EQ(far, c.tube && x > 16 && x < 48) << x;
            if (far)
                rows.pop_back();
            ASSERT_FALSE(rows.empty()) << x;
            EXPECT_GE(rows.front(), 22) << x;
            EXPECT_LE(rows.back(), 29) << x;
            if (c.tube)
                EXPECT_GE(rows.size(), 3u) << x;
            else
                EXPECT_LE(rows.size(), 3u) << x;
        }
        // Nothing beyond the poles, and nothing of the other spans.
        for (int y = 0; y < SGBufferFixture::kSize; ++y) {
            EXPECT_NE(p.id(3, y), 10u) << y;
            EXPECT_NE(p.id(61, y), 10u) << y;
        }
        for (int x = 0; x < SGBufferFixture::kSize; ++x)
            for (int y : {5, 15, 33, 45, 60})
                EXPECT_NE(p.id(x, y), 10u) << x << "," << y;
        // Mid-span: a thin cable is a faint line of the low program (no tube drawn over it); a thick one is a
        // solid tube whose visible side faces the camera.
        std::vector<int> rows = p.rows(32);
        rows.erase(std::remove_if(rows.begin(), rows.end(), [](int y) { return y > 32; }), rows.end());
        const int mid = rows[rows.size() / 2];
        if (c.tube) {
            EXPECT_FLOAT_EQ(p.a(32, mid), 1.0f);
            EXPECT_GT(p.nz(32, mid), 0.8f);
        } else {
            EXPECT_GT(p.a(32, mid), 0.0f);
            EXPECT_LT(p.a(32, mid), 0.5f);
        }
    }
}
