// Depth of field, bloom and signal noise: the CPU formulas, the shaders' hashes in a function harness, and each
// pass on a 64 x 64 resolved colour read back.
#include "DeferredFixture.h"
#include "GLTestFixture.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "render/deferred/CPostEffects.h"
#include "render/deferred/DeferredMath.h"

#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>
#include <limits>
#include <vector>

using namespace deferred;

namespace
{
// Edge length of the square test textures. Expected values below depend on it: 64 pixels make four
// bands of 16, a 4 x 4 tile grid and a 32 x 32 first mip level, so changing it means working out
// those numbers again.
constexpr int kSize = 64;

// The expected values follow (depth - centre) / (2 x half range), signed so that a negative result
// means nearer than the focus: (70 - 50) / 10 = 2 and (30 - 50) / 10 = -2. Two cases depart from
// the plain quotient: 52 would give 0.2 but lies in focus and must be 0, and 1000 would give 95
// but is capped at 32.
TEST(PostEffectMath, CircleOfConfusionForAFocusRangeOf45To55)
{
    struct Case
    {
        float depth, coc;
    };
    for (const Case& c : {Case{70.0f, 2.0f}, Case{60.0f, 1.0f}, Case{52.0f, 0.0f}, Case{1000.0f, 32.0f},
                          Case{30.0f, -2.0f}, Case{50.0f, 0.0f}, Case{0.0f, -5.0f}})
        EXPECT_FLOAT_EQ(circleOfConfusion(c.depth, 50.0f, 5.0f), c.coc) << c.depth;
    EXPECT_FLOAT_EQ(circleOfConfusion(70.0f, 50.0f, 0.0f), 0.0f); // no range: nothing blurred
}

TEST(PostEffectMath, BloomLevelsAndCompositeAlpha)
{
    struct Case
    {
        int requested, width, levels;
    };
    // The level count is held between 1 and the length of the mip chain for that width, with 12 as
    // the upper bound. Width 8 has the mips 8, 4, 2 and 1, so 5 requested levels become 4; width
    // 8192 has 14 mips, yet 20 requested levels give 12; a request for 0 still gives 1.
    for (const Case& c : {Case{5, 1920, 5}, Case{5, 64, 5}, Case{5, 8, 4}, Case{5, 1, 1}, Case{20, 8192, 12},
                          Case{13, 4096, 12}, Case{0, 64, 1}})
        EXPECT_EQ(bloomLevelsFor(c.requested, c.width), c.levels) << c.requested << " " << c.width;
    // The clamped strength is divided by the level count and scaled by the night factor: 1 / 5 x 1
    // = 0.2, and below it 3 becomes 1, so 1 / 5 x 0.5 = 0.1.
    EXPECT_FLOAT_EQ(bloomCompositeAlpha(1.0f, 5, 1.0f), 0.2f);
    EXPECT_FLOAT_EQ(bloomCompositeAlpha(3.0f, 5, 0.5f), 0.1f); // strength clamped to 1
    EXPECT_FLOAT_EQ(bloomCompositeAlpha(0.0f, 5, 1.0f), 0.0f);
    EXPECT_FLOAT_EQ(bloomCompositeAlpha(1.0f, 5, 0.0f), 0.0f); // daylight
}

// Holds the inputs that the passes share. A test uploads colour into resolved, runs a pass that
// gets this texture together with the framebuffer it is attached to, and reads the result back
// from the same texture. Since a pass changes its own input, a test has to upload again before
// each run that must start from known pixels.
class PostEffects : public GLTest
{
protected:
    void SetUp() override
    {
        GLTest::SetUp();
        auto* f = currentGLFunctions();
        resolved = GLTexture::create(GL_TEXTURE_2D);
        // This packed format has no alpha or sign and only a few mantissa bits, so a read-back can
        // differ slightly from the uploaded floats. Tests for an unchanged image therefore compare
        // with an earlier read-back and not with the source array.
        f->glTextureStorage2D(resolved, 1, GL_R11F_G11F_B10F, kSize, kSize);
        f->glTextureParameteri(resolved, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        f->glTextureParameteri(resolved, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        // With the default repeat mode, a filter sample beyond one edge would fetch colour from
        // the opposite one, and a bright corner could then light the far corner.
        f->glTextureParameteri(resolved, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        f->glTextureParameteri(resolved, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        fbo = GLFramebuffer::create();
        f->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, resolved, 0);
        depth = GLTexture::create(GL_TEXTURE_2D);
        // Depth is a plain one-channel float colour texture, which lets tests upload exact
        // reversed depths as GL_RED.
        f->glTextureStorage2D(depth, 1, GL_R32F, kSize, kSize);
        camera = GLBuffer::create();
        const QByteArray block = deferredtest::cameraBlock(deferredtest::SCamera());
        f->glNamedBufferData(camera, block.size(), block.constData(), GL_STATIC_DRAW);
        f->glBindBufferBase(GL_UNIFORM_BUFFER, 0, camera);
        preexpose = GLBuffer::create();
        setBloomFactor(1.0f);
        f->glBindBufferBase(GL_UNIFORM_BUFFER, 3, preexpose);
        // A fatal failure here leaves SetUp at once and gtest skips the test body, so no pass runs
        // on effects that did not initialize. TearDown still runs in that case.
        ASSERT_TRUE(effects.initialize());
        effects.resize(QSize(kSize, kSize));
    }
    // Undoes SetUp in reverse: the effects give up their GL objects before the base class tears
    // down its own part.
    void TearDown() override
    {
        effects.releaseGL();
        GLTest::TearDown();
    }
    // Puts the factor in the fourth float of the block, where 0 stands for daylight and 1 for full
    // night. The call replaces the buffer's storage but keeps its name, so the binding at index 3
    // made in SetUp stays valid and tests can change the factor between passes.
    void setBloomFactor(float factor)
    {
        const float block[4] = {1.0f, 1.0f, 0.0f, factor};
        currentGLFunctions()->glNamedBufferData(preexpose, sizeof(block), block, GL_STATIC_DRAW);
    }
    // Expects kSize x kSize x 3 floats, row by row from the bottom, because GL reads that many
    // from the pointer without knowing the vector's size.
    void upload(const std::vector<float>& rgb)
    {
        currentGLFunctions()->glTextureSubImage2D(resolved, 0, 0, 0, kSize, kSize, GL_RGB, GL_FLOAT, rgb.data());
    }
    // Reads mip level 0 as floats. The component count has to match the format, for example GL_RED
    // with 1, since it sets the size of the result; a level 0 larger than kSize x kSize would not
    // fit and makes GL raise an error. The barrier comes first so that earlier shader image writes
    // are visible to the read.
    std::vector<float> read(GLuint texture, GLenum format = GL_RGB, int components = 3)
    {
        std::vector<float> data(size_t(kSize * kSize * components));
        currentGLFunctions()->glMemoryBarrier(GL_ALL_BARRIER_BITS);
        currentGLFunctions()->glGetTextureImage(texture, 0, format, GL_FLOAT, GLsizei(data.size() * 4), data.data());
        return data;
    }

    CPostEffects effects;
    GLTexture resolved, depth;
    GLFramebuffer fbo;
    GLBuffer camera, preexpose;
};

TEST_F(PostEffects, HashesMatchTheirCpuForms)
{
    auto* f = currentGLFunctions();
    // One work group of 64 invocations handles one input pair each, which is why a single dispatch
    // covers the whole array. Under std430 a vec2 array has a stride of 8 bytes, so it matches the
    // tightly packed pairs of floats on the CPU side.
    const QByteArray source =
        "layout(local_size_x = 64) in;\n"
        "layout(std430, binding = 0) readonly buffer In { vec2 inputs[]; };\n"
        "layout(std430, binding = 1) writeonly buffer Out { vec2 outputs[]; };\n"
        "void main() { uint i = gl_GlobalInvocationID.x;\n"
        "  outputs[i] = vec2(rand(inputs[i] * 0.001), interleavedGradientNoise(inputs[i] * 64.0)); }\n";
    GLProgram program =
        CShaderProgramBuilder(QStringLiteral("noise harness"))
            .addStage(CShaderProgramBuilder::Compute, QStringLiteral(":/noise.glsl"))
            .addStageSource(CShaderProgramBuilder::Compute, source, {QStringLiteral(":/deferred_header.glsl")})
            .build();
    ASSERT_TRUE(program.isValid());
    std::vector<float> in;
    for (int i = 0; i < 64; ++i) {
        // Builds an 8 x 8 grid whose x is also skewed by 0.01 per index, so that x differs between
        // rows. The last pair, i = 63, is (0.875 + 0.63, 7 x 0.25) = (1.505, 1.75); scaled by 64
        // it becomes a position near (96, 112) for the gradient noise.
        in.push_back(float(i % 8) * 0.125f + 0.01f * float(i));
        in.push_back(float(i / 8) * 0.25f);
    }
    // Pixel positions for the gradient noise: the hash of small arguments stays precise in single floats.
    GLBuffer inputs = GLBuffer::create(), outputs = GLBuffer::create();
    f->glNamedBufferData(inputs, GLsizeiptr(in.size() * 4), in.data(), GL_STATIC_DRAW);
    f->glNamedBufferData(outputs, 64 * 8, nullptr, GL_STATIC_READ);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, inputs);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, outputs);
    f->glUseProgram(program);
    f->glDispatchCompute(1, 1, 1);
    // glGetNamedBufferSubData sees the shader's storage writes reliably only after this barrier
    // bit.
    f->glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    f->glUseProgram(0);
    std::vector<float> out(128);
    f->glGetNamedBufferSubData(outputs, 0, 64 * 8, out.data());
    for (int i = 0; i < 64; ++i) {
        const float x = in[size_t(2 * i)], y = in[size_t(2 * i + 1)];
        // sin(x) x 43758.5453 keeps about 1/256 of the fraction in single floats, and a large argument's sine differs
        // between GPU and CPU: small arguments, compared on the circle (0.999 and 0.001 are neighbours).
        const float d = std::abs(out[size_t(2 * i)] - signalNoiseRand(x * 0.001f, y * 0.001f));
        EXPECT_LT(std::min(d, 1.0f - d), 0.03f) << x << " " << y;
        EXPECT_NEAR(out[size_t(2 * i + 1)], interleavedGradientNoise(x * 64.0f, y * 64.0f), 1e-3) << x << " " << y;
    }
    expectNoGLError("noise harness");
}

TEST_F(PostEffects, CircleOfConfusionAndBlurByDepthBands)
{
    // Four vertical bands at 70, 60, 52 and 1000 m (reversed depth = near / distance, near 1 m) over vertical
    // stripes of 0 and 1 two pixels wide: the in-focus bands keep their stripes, the blurred ones lose contrast.
    std::vector<float> rgb(size_t(kSize * kSize * 3)), d(size_t(kSize * kSize));
    const float distances[4] = {70.0f, 60.0f, 52.0f, 1000.0f};
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            // Columns 0 and 1 are black, 2 and 3 white, and so on with a period of four pixels.
            const float v = (x / 2) % 2 ? 1.0f : 0.0f;
            for (int c = 0; c < 3; ++c)
                rgb[size_t((y * kSize + x) * 3 + c)] = v;
            d[size_t(y * kSize + x)] = 1.0f / distances[x / 16];
        }
    }
    upload(rgb);
    auto* f = currentGLFunctions();
    f->glTextureSubImage2D(depth, 0, 0, 0, kSize, kSize, GL_RED, GL_FLOAT, d.data());
    effects.renderDepthOfField(45.0f, 55.0f, resolved, fbo, depth);
    EXPECT_FLOAT_EQ(effects.cocCentre(), 50.0f);
    EXPECT_FLOAT_EQ(effects.cocHalfRange(), 5.0f);
    const std::vector<float> coc = read(effects.cocTexture(), GL_RED, 1);
    const float expected[4] = {2.0f, 1.0f, 0.0f, 32.0f};
    // Samples row 32 at columns 8, 24, 40 and 56, the middle of each band, away from the depth
    // steps.
    for (int band = 0; band < 4; ++band)
        EXPECT_NEAR(coc[size_t(32 * kSize + band * 16 + 8)], expected[band], 0.02f) << band;
    const std::vector<float> out = read(resolved);
    // Difference between the brightest and darkest red value in the middle eight pixels of a band
    // on row 32. Leaving out four pixels on either side limits the influence of the neighbouring
    // bands, and eight pixels still hold two full stripe periods, so an untouched band gives 1.
    auto contrast = [&](int band) {
        float lo = 10.0f, hi = -10.0f;
        for (int x = band * 16 + 4; x < band * 16 + 12; ++x) {
            lo = std::min(lo, out[size_t((32 * kSize + x) * 3)]);
            hi = std::max(hi, out[size_t((32 * kSize + x) * 3)]);
        }
        return hi - lo;
    };
    EXPECT_LT(contrast(0), 0.8f) << "CoC 2 blurs";
    EXPECT_NEAR(contrast(1), 1.0f, 0.02f) << "CoC 1 keeps the pixel (alpha 0)";
    EXPECT_NEAR(contrast(2), 1.0f, 0.02f) << "in focus";
    EXPECT_LT(contrast(3), 0.5f) << "CoC 32 blurs strongly";
    // An empty or reversed range changes nothing.
    upload(rgb);
    const std::vector<float> stored = read(resolved);
    effects.renderDepthOfField(55.0f, 45.0f, resolved, fbo, depth);
    // NaN fails every ordered comparison, so a check written only as "far below near" would let it
    // through. The exact comparison that follows would also catch a NaN in the image, as NaN never
    // equals itself.
    effects.renderDepthOfField(std::numeric_limits<float>::quiet_NaN(), 45.0f, resolved, fbo, depth);
    EXPECT_EQ(read(resolved), stored);
    expectNoGLError("depth of field");
}

TEST_F(PostEffects, DepthOfFieldTilesAndForegroundSpread)
{
    auto* f = currentGLFunctions();
    // Bands of 16 pixels (one tile each) at 70, 60, 52 and 1000 m: CoC 2, 1, 0 and 32. The dilated tiles hold the
    // (min, max) CoC of each tile and its neighbours.
    std::vector<float> rgb(size_t(kSize * kSize * 3), 0.5f), d(size_t(kSize * kSize));
    const float bands[4] = {70.0f, 60.0f, 52.0f, 1000.0f};
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x)
            d[size_t(y * kSize + x)] = 1.0f / bands[x / 16];
    upload(rgb);
    f->glTextureSubImage2D(depth, 0, 0, 0, kSize, kSize, GL_RED, GL_FLOAT, d.data());
    effects.renderDepthOfField(45.0f, 55.0f, resolved, fbo, depth);
    EXPECT_EQ(effects.alignedSize(), QSize(64, 64));
    EXPECT_EQ(effects.dofMipLevels(), 4);
    std::vector<float> tiles(4 * 4 * 2);
    f->glMemoryBarrier(GL_ALL_BARRIER_BITS);
    f->glGetTextureImage(effects.dilatedTiles(), 0, GL_RG, GL_FLOAT, GLsizei(tiles.size() * 4), tiles.data());
    // Each pair is the minimum and maximum over a tile and its neighbours. Tile 1 sees 2, 1 and 0,
    // which gives (0, 2); tile 2 sees 1, 0 and 32, which gives (0, 32). The end tiles have a
    // neighbour on one side only, so tile 0 sees just 2 and 1.
    const float expected[4][2] = {{1, 2}, {0, 2}, {0, 32}, {0, 32}};
    for (int t = 0; t < 4; ++t) {
        // The offset 4 + t selects the second row of tiles. The bands are vertical, so the rows
        // above and below add no other values.
        EXPECT_NEAR(tiles[size_t(2 * (4 + t))], expected[t][0], 0.02f) << t;
        EXPECT_NEAR(tiles[size_t(2 * (4 + t) + 1)], expected[t][1], 0.02f) << t;
    }

    // A white surface 1 m away (CoC -4.9, foreground) left of x = 33 before a black one in focus: the blurred
    // foreground spreads over the sharp background next to its edge, and nothing reaches far from it.
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            // The edge is at an odd column on purpose: columns 32 and 33 share one texel at mip
            // level 1, which then covers both foreground and focused surface.
            const float v = x < 33 ? 1.0f : 0.0f;
            for (int c = 0; c < 3; ++c)
                rgb[size_t((y * kSize + x) * 3 + c)] = v;
            d[size_t(y * kSize + x)] = x < 33 ? 1.0f : 1.0f / 50.0f;
        }
    upload(rgb);
    f->glTextureSubImage2D(depth, 0, 0, 0, kSize, kSize, GL_RED, GL_FLOAT, d.data());
    effects.renderDepthOfField(45.0f, 55.0f, resolved, fbo, depth);
    // The CoC mip chain keeps the most foreground CoC of each 2 x 2 texels (x 32 and 33 at level 1).
    std::vector<float> level1(32 * 32);
    f->glGetTextureImage(effects.cocTexture(), 1, GL_RED, GL_FLOAT, GLsizei(level1.size() * 4), level1.data());
    // Texel 16 covers one column at -4.9 and one at 0. The minimum keeps -4.9, where an average
    // would give -2.45. Texel 17 covers columns 34 and 35, which are both in focus.
    EXPECT_NEAR(level1[size_t(16 * 32 + 16)], -4.9f, 0.02f);
    EXPECT_NEAR(level1[size_t(16 * 32 + 17)], 0.0f, 0.02f);
    const std::vector<float> out = read(resolved);
    auto at = [&](int x) { return out[size_t((32 * kSize + x) * 3)]; };
    // Column 34 was uploaded black and lies two pixels beyond the last white column, 32, so
    // brightness here can only have come from the blurred foreground.
    EXPECT_GT(at(34), 0.1f) << "the foreground's blur covers the focused surface beside it";
    EXPECT_LT(at(60), 0.01f) << "far from the edge the focused surface stays";
    EXPECT_GT(at(10), 0.9f) << "inside the foreground it stays white";
    for (float v : out)
        ASSERT_TRUE(std::isfinite(v));
    expectNoGLError("depth of field tiles");
}

TEST_F(PostEffects, BloomSpreadsABrightCornerOnlyAtNightAndWithStrength)
{
    // A bright 4 x 4 spot in the lower left corner on a dim grey.
    std::vector<float> rgb(size_t(kSize * kSize * 3), 0.1f);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[size_t((y * kSize + x) * 3 + c)] = 50.0f;
    auto at = [](const std::vector<float>& v, int x, int y) { return v[size_t((y * kSize + x) * 3)]; };
    EXPECT_EQ(effects.bloomLevels(), 5);

    upload(rgb);
    // The grey value 0.1 has no exact form in the packed float texture, so the baseline for the
    // exact comparisons below is what the texture really stores.
    const std::vector<float> stored = read(resolved);
    setBloomFactor(1.0f);
    effects.renderBloom(resolved, fbo);
    std::vector<float> night = read(resolved);
    // Pixel (8, 8) is outside the spot, which ends at column and row 3, and was uploaded as 0.1; a
    // value above 0.15 must be light spread by the pass.
    EXPECT_GT(at(night, 8, 8), 0.15f) << "the spot glows into its neighbourhood";
    EXPECT_GT(at(night, 8, 8), at(night, 40, 40));
    EXPECT_NEAR(at(night, 60, 60), 0.1f, 0.02f) << "the far corner stays";
    for (float v : night)
        EXPECT_TRUE(std::isfinite(v));

    struct Case
    {
        float factor, strength;
    };
    // Either zero alone makes the composite alpha 0: first daylight at full strength, then full
    // night without strength. The result must then equal the baseline exactly, not just nearly.
    for (const Case& c : {Case{0.0f, 1.0f}, Case{1.0f, 0.0f}}) {
        upload(rgb);
        setBloomFactor(c.factor);
        effects.bloomSettings().strength = c.strength;
        effects.renderBloom(resolved, fbo);
        EXPECT_EQ(read(resolved), stored) << c.factor << " " << c.strength;
    }
    expectNoGLError("bloom");
}

TEST_F(PostEffects, SignalNoiseDisturbsInProportionToItsLevel)
{
    // A horizontal ramp; level 0 leaves it, 0.2 moves a little of it, 1 is almost all noise. No NaN anywhere.
    std::vector<float> rgb(size_t(kSize * kSize * 3));
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[size_t((y * kSize + x) * 3 + c)] = float(x) / kSize;
    // Uploads the ramp afresh, runs the pass at the given level and counts the pixels whose red
    // value moved by more than 0.05. The fresh upload keeps the noise of one call out of the next
    // count.
    auto changed = [&](float level) {
        upload(rgb);
        effects.renderSignalNoise(level, resolved, fbo);
        const std::vector<float> out = read(resolved);
        int n = 0;
        for (size_t i = 0; i < out.size(); i += 3) {
            EXPECT_TRUE(std::isfinite(out[i]));
            n += std::abs(out[i] - rgb[i]) > 0.05f ? 1 : 0;
        }
        return n;
    };
    EXPECT_EQ(changed(0.0f), 0);
    const int light = changed(0.2f);
    const int heavy = changed(1.0f);
    // Of 4096 pixels, fewer than 1024 may change at level 0.2 and more than 2048 must change at
    // level 1. The wide gap tests the trend without depending on the exact noise pattern.
    EXPECT_LT(light, kSize * kSize / 4);
    EXPECT_GT(heavy, kSize * kSize / 2);
    expectNoGLError("signal noise");
}
} // namespace

VIEWER_GL_TEST_MAIN()
