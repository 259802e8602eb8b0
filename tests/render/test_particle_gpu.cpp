// GPU particles on llvmpipe with a few emitter slots: the shared functions bit for bit against the CPU, emitter
// timing (rate, burst, loops), the sort list, and the composite read back from the particle images.
#include "GLFunctionHarness.h"
#include "GLTestFixture.h"
#include "app/CShaderProgramBuilder.h"
#include "render/effects/CParticleSystem.h"
#include "render/effects/EffectMath.h"
#include "app/BindlessTexture.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/GpuResourceRecords.h"
#include "scene3d/core/ResourceEntries.h"
#include "scene3d/core/FrameCameraBlock.h"

#include <QOpenGLFunctions_4_5_Compatibility>
#include <QVector3D>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <set>
#include <vector>

namespace
{
class ParticleGL : public GLTest
{
};

float bitsToFloat(quint32 u)
{
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}
quint32 floatToBits(float f)
{
    quint32 u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

GLProgram harnessProgram()
{
    CShaderProgramBuilder b(QStringLiteral("effect functions"));
    b.addStage(CShaderProgramBuilder::Compute, QStringLiteral(":/effectsFunc.glsl"));
    b.addStage(CShaderProgramBuilder::Compute, QStringLiteral(":/particlesFunc.glsl"),
               {QStringLiteral(":/particlesHeader.glsl")});
    b.addStage(CShaderProgramBuilder::Compute, glharness::mainFile(),
               {QStringLiteral(":/particlesHeader.glsl"), QStringLiteral(":/particlesBuffers.glsl"),
                QStringLiteral(":/effectsFuncHeader.glsl"),
                QStringLiteral(VIEWER_SOURCE_DIR "/tests/render/test_effect_functions.glsl")});
    return b.build();
}

// An emitter block that keeps its particles alive and still: burst count, spawn rate, duration and loops given.
Emitter emitterBlock(int burst, float rate, float duration, quint32 loops, std::array<float, 4> colour)
{
    Emitter e;
    e.spawnRate = rate;
    e.duration = duration;
    e.loops = loops;
    e.burstCount = e.burstCountLow = burst;
    e.burstTime = 0.0f;
    e.lifetimeMax = e.lifetimeMin = 100.0f;
    e.rotationMax = e.rotationMin = 0.0f;
    for (int i = 0; i < 3; ++i) {
        e.sizeMax[i] = e.sizeMin[i] = 4.0f;
        e.colorMax[i] = e.colorMin[i] = colour[size_t(i)];
    }
    e.colorMax[3] = e.colorMin[3] = colour[3];
    e.spawnerType = 0;
    e.spawnerRadiusMax = e.spawnerRadiusMin = 0.0f;
    return e;
}

Emitter readEmitter(QOpenGLFunctions_4_5_Compatibility* f, const CParticleSystem& p, int slot)
{
    Emitter e;
    f->glGetNamedBufferSubData(p.emitterBuffer(), GLintptr(slot * 768), sizeof e, &e);
    return e;
}

// Emitter-local metres to camera space (Earth radii) at (x, y, z) metres.
QMatrix4x4 emitterAt(float x, float y, float z)
{
    QMatrix4x4 m;
    m.scale(1.0f / 6371000.0f);
    m.translate(x, y, z);
    return m;
}

CParticleSystem::SFrame frameAt(double seconds)
{
    CParticleSystem::SFrame f;
    f.nowSeconds = seconds;
    return f;
}
} // namespace

TEST_F(ParticleGL, SharedFunctionsMatchTheCpuBitForBit)
{
    GLProgram program = harnessProgram();
    ASSERT_TRUE(program.isValid());
    const quint32 hashInputs[] = {1u, 12345u, 0u, 0xFFFFFFFFu, 0x80000000u, 7u};
    std::vector<glharness::Args> args;
    for (quint32 x : hashInputs)
        args.push_back({bitsToFloat(x), 0, 0, 0, 0, 0, 0, 0});
    const auto hashes = glharness::run(gl(), program, 0, args);
    for (size_t i = 0; i < args.size(); ++i)
        EXPECT_EQ(floatToBits(hashes[i][0]), effects::particleHash(hashInputs[i])) << std::hex << hashInputs[i];
    EXPECT_EQ(floatToBits(hashes[0][0]), 0x31251ba7u);
    EXPECT_EQ(floatToBits(hashes[1][0]), 0x68296f19u);

    const auto units = glharness::run(gl(), program, 5, args);
    for (size_t i = 0; i < args.size(); ++i)
        EXPECT_EQ(units[i][1], effects::hashToUnit(hashInputs[i]));

    CurvePointFloat c[MAX_POINTS_IN_CURVE] = {{2.0f, 0.2f, {}}, {4.0f, 0.4f, {}}, {8.0f, 0.4f, {}}, {0.0f, 0.9f, {}},
                                              {0.0f, 0.0f, {}}};
    args.clear();
    const float curveCases[][2] = {{0.5f, 0}, {0.0f, 4}, {0.3f, 4}, {0.4f, 4}, {0.65f, 4}, {0.95f, 4}, {0.3f, 1}};
    for (const auto& cc : curveCases)
        args.push_back({cc[0], cc[1], 0, 0, 0, 0, 0, 0});
    const auto curves = glharness::run(gl(), program, 1, args);
    for (size_t i = 0; i < args.size(); ++i) {
        const float expected = effects::curveValue(c, int(args[i][1]), args[i][0]);
        EXPECT_FLOAT_EQ(curves[i][0], expected) << i;
        EXPECT_FLOAT_EQ(curves[i][1], args[i][1] == 0 ? 1.0f : expected) << i;
    }

    args.clear();
    for (float length : {40.0f, 3.0f, 0.2f, 0.0f, 26.2f})
        args.push_back({length, 0, 0, 0, 0, 0, 0, 0});
    const auto hoses = glharness::run(gl(), program, 2, args);
    for (size_t i = 0; i < args.size(); ++i)
        EXPECT_EQ(int(hoses[i][0]), effects::hoseSegmentCount(args[i][0])) << args[i][0];

    args = {{1000.0f, 1000.0f, 0, 0, 0, 0, 0, 0}, {20.0f, 1000.0f, 0, 0, 0, 0, 0, 0}, {10.0f, 1000.0f, 0, 0, 0, 0, 0, 0}};
    const auto sprites = glharness::run(gl(), program, 3, args);
    for (size_t i = 0; i < args.size(); ++i) {
        const effects::SImposterSize s = effects::imposterSize(args[i][0], args[i][1]);
        EXPECT_FLOAT_EQ(sprites[i][0], s.pointSize);
        EXPECT_NEAR(sprites[i][1], s.intensityScale, s.intensityScale * 1e-5f);
    }

    args = {{0.5f, 50.0f, 0, 0, 0, 0, 0, 0}, {0.5f, 50.0f, 1, 0, 0, 0, 0, 0}, {0.05f, 50.0f, 1, 0, 0, 0, 0, 0},
            {20.0f, 100.0f, 0, 0, 0, 0, 0, 0}, {0.3f, 10.0f, 1, 0, 0, 0, 0, 0}};
    const auto cables = glharness::run(gl(), program, 4, args);
    for (size_t i = 0; i < args.size(); ++i) {
        const effects::SPowerLineLevels l = effects::powerLineLevels(args[i][0], args[i][1], args[i][2] > 0.0f);
        EXPECT_EQ(cables[i][0] > 0.5f, l.drawn) << i;
        EXPECT_FLOAT_EQ(cables[i][1], l.along) << i;
        EXPECT_FLOAT_EQ(cables[i][2], l.around) << i;
        EXPECT_NEAR(cables[i][3], effects::powerLineCoverage(args[i][0]), 1e-6f) << i;
    }
}

TEST_F(ParticleGL, RateGivesAtMostOneParticlePerFrame)
{
    CParticleSystem particles(CParticleSystem::SParameters{2});
    ASSERT_TRUE(particles.initialize(0.0));
    int last = 0;
    for (int frame = 1; frame <= 60; ++frame) {
        particles.emitters().storeEmitterBlock(1, 0, emitterBlock(0, 10.0f, 100.0f, 1, {1, 1, 1, 1}), -1,
                                               emitterAt(0, 0, -10), EmitterParam());
        ASSERT_EQ(particles.update(frameAt(frame / 60.0)), 1);
        const int alive = readEmitter(gl(), particles, 0).aliveParticles;
        EXPECT_LE(alive - last, 1) << "frame " << frame;
        EXPECT_GE(alive, last);
        last = alive;
    }
    EXPECT_GE(last, 7);
    EXPECT_LE(last, 10);
}

TEST_F(ParticleGL, BurstIsCutToTheBlockAndTheSortListHoldsThePool)
{
    const int slotCount = 4;
    CParticleSystem particles(CParticleSystem::SParameters{slotCount});
    ASSERT_TRUE(particles.initialize(0.0));
    for (int e = 0; e < slotCount; ++e)
        particles.emitters().storeEmitterBlock(quint64(e + 1), 0, emitterBlock(300, 0.0f, 100.0f, 1, {1, 1, 1, 1}),
                                               -1, emitterAt(0, 0, -10), EmitterParam());
    ASSERT_EQ(particles.update(frameAt(0.016)), slotCount);
    for (int e = 0; e < slotCount; ++e) {
        const Emitter em = readEmitter(gl(), particles, e);
        EXPECT_EQ(em.aliveParticles, 256) << e;
        EXPECT_EQ(em.deadParticles, 0) << e;
    }
    const int pool = slotCount * 256;
    std::vector<quint32> sort(size_t(pool + 1));
    gl()->glGetNamedBufferSubData(particles.sortBuffer(), 0, GLsizeiptr(sort.size() * 4), sort.data());
    ASSERT_EQ(sort[0], quint32(pool)); // every particle of the pool, none lost
    const std::set<quint32> distinct(sort.begin() + 1, sort.end());
    EXPECT_EQ(int(distinct.size()), pool);
    EXPECT_EQ(*distinct.rbegin(), quint32(pool - 1));

    // A second frame keeps them (long lifetimes) and the list again holds all.
    particles.update(frameAt(0.032));
    gl()->glGetNamedBufferSubData(particles.sortBuffer(), 0, 4, sort.data());
    EXPECT_EQ(sort[0], quint32(pool));
}

TEST_F(ParticleGL, LoopsRestartTheEmitter)
{
    CParticleSystem particles(CParticleSystem::SParameters{1});
    ASSERT_TRUE(particles.initialize(0.0));
    std::vector<quint32> loops;
    float lastStart = -1.0f;
    int restarts = 0;
    for (int frame = 1; frame <= 30; ++frame) {
        particles.emitters().storeEmitterBlock(1, 0, emitterBlock(1, 0.0f, 0.25f, 3, {1, 1, 1, 1}), -1,
                                               emitterAt(0, 0, -10), EmitterParam());
        particles.update(frameAt(frame * 0.1));
        const Emitter em = readEmitter(gl(), particles, 0);
        if (lastStart >= 0.0f && em.startTime != lastStart)
            ++restarts;
        lastStart = em.startTime;
        loops.push_back(em.loops);
    }
    EXPECT_EQ(restarts, 2);
    EXPECT_EQ(loops.front(), 3u);
    EXPECT_EQ(loops.back(), 1u);
    // Each start bursts once: three particles in all.
    EXPECT_EQ(readEmitter(gl(), particles, 0).aliveParticles, 3);
}

TEST_F(ParticleGL, NoEmitterNoDispatch)
{
    CParticleSystem particles(CParticleSystem::SParameters{2});
    ASSERT_TRUE(particles.initialize(0.0));
    quint32 marker = 77;
    gl()->glNamedBufferSubData(particles.sortBuffer(), 0, 4, &marker);
    EXPECT_EQ(particles.update(frameAt(0.5)), 0);
    gl()->glGetNamedBufferSubData(particles.sortBuffer(), 0, 4, &marker);
    EXPECT_EQ(marker, 77u);
    EXPECT_DOUBLE_EQ(particles.accumulatedTime(), 0.5);
    particles.update(frameAt(5.0));
    EXPECT_DOUBLE_EQ(particles.accumulatedTime(), 1.5); // at most one second per frame
}

namespace
{
struct SCompositeFixture
{
    static constexpr int kSize = 64;
    QOpenGLFunctions_4_5_Compatibility* f;
    GLTexture depth, colour, emission, sceneDepth;
    GLBuffer camera;

    explicit SCompositeFixture(QOpenGLFunctions_4_5_Compatibility* gl) : f(gl)
    {
        depth = GLTexture::create(GL_TEXTURE_2D_ARRAY);
        colour = GLTexture::create(GL_TEXTURE_2D_ARRAY);
        emission = GLTexture::create(GL_TEXTURE_2D_ARRAY);
        f->glTextureStorage3D(depth, 1, GL_R32F, kSize, kSize, 2);
        f->glTextureStorage3D(colour, 1, GL_RGBA16F, kSize, kSize, 2);
        f->glTextureStorage3D(emission, 1, GL_R11F_G11F_B10F, kSize, kSize, 2);
        const float zero[4] = {0, 0, 0, 0};
        f->glClearTexImage(colour, 0, GL_RGBA, GL_FLOAT, zero);
        f->glClearTexImage(emission, 0, GL_RGBA, GL_FLOAT, zero);
        sceneDepth = GLTexture::create(GL_TEXTURE_2D);
        f->glTextureStorage2D(sceneDepth, 1, GL_R32F, kSize, kSize);
        f->glClearTexImage(sceneDepth, 0, GL_RED, GL_FLOAT, zero); // sky everywhere
        // A 90 degree reversed-depth projection with an infinite far plane, camera looking down -z.
        SCameraBlock block{};
        const float nearPlane = 1.0f / 6371000.0f;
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
    CParticleSystem::SFrame frame(double seconds) const
    {
        CParticleSystem::SFrame fr;
        fr.nowSeconds = seconds;
        fr.sceneDepth = sceneDepth;
        fr.depthImage = depth;
        fr.colorImage = colour;
        fr.emissionImage = emission;
        fr.renderSize = QSize(kSize, kSize);
        return fr;
    }
    std::vector<float> read(GLuint texture, int components) const
    {
        std::vector<float> out(size_t(kSize * kSize * components));
        const GLenum format = components == 1 ? GL_RED : (components == 3 ? GL_RGB : GL_RGBA);
        f->glGetTextureSubImage(texture, 0, 0, 0, 1, kSize, kSize, 1, format, GL_FLOAT, GLsizei(out.size() * 4),
                                out.data());
        return out;
    }
};
} // namespace

TEST_F(ParticleGL, CompositeSortsAndPlacesParticles)
{
    SCompositeFixture fx(gl());
    CParticleSystem particles(CParticleSystem::SParameters{4});
    ASSERT_TRUE(particles.initialize(0.0));
    // Green 20 m away in the first slot, red 10 m away in front of it; an emissive one to the upper right.
    particles.emitters().storeEmitterBlock(1, 0, emitterBlock(1, 0.0f, 100.0f, 1, {0, 1, 0, 1}), -1,
                                           emitterAt(0, 0, -20), EmitterParam());
    particles.update(fx.frame(0.016));
    particles.emitters().storeEmitterBlock(1, 0, emitterBlock(1, 0.0f, 100.0f, 1, {0, 1, 0, 1}), -1,
                                           emitterAt(0, 0, -20), EmitterParam());
    particles.emitters().storeEmitterBlock(2, 0, emitterBlock(1, 0.0f, 100.0f, 1, {1, 0, 0, 1}), -1,
                                           emitterAt(0, 0, -10), EmitterParam());
    particles.emitters().storeEmitterBlock(3, 0, emitterBlock(1, 0.0f, 100.0f, 1, {3, 2, 1, 1}), -1,
                                           emitterAt(6, 6, -10), EmitterParam());
    ASSERT_EQ(particles.update(fx.frame(0.032)), 3);

    const auto colour = fx.read(fx.colour, 4);
    const auto emission = fx.read(fx.emission, 3);
    const auto depth = fx.read(fx.depth, 1);
    auto px = [](int x, int y) { return size_t(y * SCompositeFixture::kSize + x); };
    // The centre: the near red one covers the green one behind it.
    const size_t c = px(32, 32);
    EXPECT_GT(colour[4 * c + 0], 0.9f);
    EXPECT_LT(colour[4 * c + 1], 0.1f);
    EXPECT_NEAR(depth[c], (1.0f / 6371000.0f) / (10.0f / 6371000.0f), 1e-3f);
    // Left of the red quad (4 m wide at 10 m: 12.8 pixels) only the green one (6.4 pixels wide at 20 m) ... is
    // hidden as well; far left nothing at all.
    EXPECT_EQ(colour[4 * px(2, 32) + 3], 0.0f);
    EXPECT_EQ(depth[px(2, 32)], 0.0f);
    // The emissive one: centre at (32 + 6 / 10 * 32, 32 + 19.2) -> pixel (51, 51): emission, no colour.
    const size_t e = px(51, 51);
    EXPECT_NEAR(emission[3 * e + 0], 2.0f, 0.3f);
    EXPECT_NEAR(emission[3 * e + 1], 1.0f, 0.15f);
    EXPECT_LT(emission[3 * e + 2], 0.05f);
    EXPECT_EQ(colour[4 * e + 3], 0.0f);
    EXPECT_EQ(emission[3 * c + 0], 0.0f);
}

// The fields of the emitters that the particle-field culling and the trees' and grass's wind read: per emitter slot
// its camera-space centre and reach (spawner radius, fastest start velocity over the longest life, acceleration,
// half the largest size) and its wind; none for a free slot below the count and for an emitter that spawns nothing.
TEST_F(ParticleGL, FieldsOfTheEmittersForTheWind)
{
    CParticleSystem particles(CParticleSystem::SParameters{4});
    ASSERT_TRUE(particles.initialize(0.0));
    Emitter moving = emitterBlock(1, 0.0f, 100.0f, 1, {1, 1, 1, 1});
    moving.lifetimeMax = 3.0f;
    moving.lifetimeMin = 2.0f;
    moving.spawnerRadiusMax = 1.0f;
    moving.velocityMax[0] = 2.0f; // 2 m/s for 3 s
    moving.sizeMax[0] = 4.0f;     // half of it
    moving.accelMax[2] = 1.0f;    // 0.5 x 1 x 3^2
    Emitter silent = emitterBlock(0, 0.0f, 100.0f, 1, {1, 1, 1, 1});
    EmitterParam modulation;
    modulation.velocityMaxMult = 1.5f; // 3 m/s
    particles.emitters().storeEmitterBlock(1, 0, moving, -1, emitterAt(5, 0, -40), modulation);
    particles.emitters().storeEmitterBlock(2, 0, silent, -1, emitterAt(0, 0, -10), EmitterParam());
    particles.emitters().storeEmitterBlock(3, 0, moving, -1, emitterAt(0, 8, -20), EmitterParam());
    ASSERT_EQ(particles.update(frameAt(0.016)), 3);
    // The second update runs with two of them: the free slot in between has no field.
    particles.emitters().storeEmitterBlock(1, 0, moving, -1, emitterAt(5, 0, -40), modulation);
    particles.emitters().storeEmitterBlock(3, 0, moving, -1, emitterAt(0, 8, -20), EmitterParam());
    // Slots go to new emitters in the order of a hash: the count reaches the highest slot still in use, which is
    // below the silent one's when that one had the last slot.
    const auto& table = particles.emitters().slotTable();
    const int count = particles.update(frameAt(0.032));
    ASSERT_TRUE(table.contains({1, 0}) && table.contains({3, 0}));
    const int first = table.value({1, 0}).slot, second = table.value({3, 0}).slot;
    ASSERT_EQ(count, std::max(first, second) + 1);
    EXPECT_EQ(particles.emitterCount(), count);
    ASSERT_NE(particles.fieldBuffer(), 0u);
    std::vector<float> fields(size_t(particles.fieldBytes() / 4));
    gl()->glGetNamedBufferSubData(particles.fieldBuffer(), particles.fieldOffset(), particles.fieldBytes(),
                                  fields.data());
    const float units = 1.0f / 6371000.0f;
    struct Expected
    {
        int slot;
        QVector3D centre; // metres
        float reach, wind;
    };
    const int gone = 3 - first - second; // the silent one's slot, free now
    const Expected expected[] = {{first, {5, 0, -40}, 1.0f + 3.0f * 3.0f + 4.5f + 2.0f, 3.0f},
                                 {gone, {0, 0, 0}, 0.0f, 0.0f},
                                 {second, {0, 8, -20}, 1.0f + 2.0f * 3.0f + 4.5f + 2.0f, 2.0f}};
    for (const Expected& e : expected) {
        if (e.slot >= count)
            continue; // the freed last slot lies past the count: nothing reads it
        const float* f = &fields[size_t(e.slot * 8)];
        SCOPED_TRACE(e.slot);
        EXPECT_NEAR(f[0] / units, e.centre.x(), 1e-3f);
        EXPECT_NEAR(f[1] / units, e.centre.y(), 1e-3f);
        EXPECT_NEAR(f[2] / units, e.centre.z(), 1e-3f);
        EXPECT_NEAR(f[3] / units, e.reach, 1e-3f);
        EXPECT_FLOAT_EQ(f[4], e.wind);
    }
    // An emitter without a rate or a burst has no field; values that are not finite give none.
    EXPECT_EQ(effects::emitterField(silent, EmitterParam()).reachMeters, 0.0f);
    Emitter broken = moving;
    broken.velocityMax[0] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(effects::emitterField(broken, EmitterParam()).reachMeters, 0.0f);
    EXPECT_LE(effects::emitterField(moving, EmitterParam{}).reachMeters, effects::kMaxFieldReachMeters);
}

// An emitter that draws with a material: the particle passes sample the material's albedo array through its handle,
// which the particle step makes resident (on the substitute: the slot bound), so the particle shows the texture's
// colour and not black.
TEST_F(ParticleGL, EmitterMaterialTexturesAreMadeResident)
{
    loadSubstitutes();
    ASSERT_TRUE(resourceTables().createGpuBuffers());
    // A magenta 4 x 4 albedo array of one layer in material slot 7.
    STextureDescription d;
    d.width = d.height = 4;
    d.flags = texflags::make(1, 0, 0, 8); // RGBA8
    d.levels = 1;
    QByteArray texels;
    for (int i = 0; i < 16; ++i)
        texels.append(char(255)).append(char(0)).append(char(255)).append(char(255));
    d.levelData = {texels};
    d.levelSizes = {{4, 4}};
    SBindlessTexture texture = createBindlessTexture(d);
    ASSERT_NE(texture.handle, 0u);
    Material m;
    m.flags = ALBEDO_MAP_FLAG;
    m.albedoColor = 0xFFFFFFFFu;
    m.albedoMap = texture.handle;
    m.opacity = 1.0f;
    m.scaleFactor[0] = m.scaleFactor[1] = 1.0f;
    m.maxArrayLayers = 1;
    SModelEntry entry;
    entry.textures = {STextureItem{texture.handle, texture.texture}};
    {
        CModelSlotWriter writer(resourceTables(), 7);
        ASSERT_TRUE(writer.reserve(1));
        ASSERT_TRUE(writer.writeMaterial(0, m, entry));
        writer.finish();
    }
    bindModelBuffer();
    // As if the texture had come from the resource thread's context: this context has not bound the substitute's
    // slots since (its bound generation is unknown) and other passes left other textures on the units. The particle
    // step binds what its emitters need.
    gl()->glBindTextures(0, 192, nullptr);
    QOpenGLContext::currentContext()->setProperty("_viewer_bindless_bound_generation", QVariant());

    SCompositeFixture fx(gl());
    CParticleSystem particles(CParticleSystem::SParameters{2});
    ASSERT_TRUE(particles.initialize(0.0));
    for (double t : {0.016, 0.032}) {
        particles.emitters().storeEmitterBlock(1, 0, emitterBlock(1, 0.0f, 100.0f, 1, {1, 1, 1, 1}), 7,
                                               emitterAt(0, 0, -10), EmitterParam());
        particles.update(fx.frame(t));
    }
    const auto colour = fx.read(fx.colour, 4);
    const size_t c = size_t(32 * SCompositeFixture::kSize + 32);
    EXPECT_GT(colour[4 * c + 0], 0.5f) << "the texture's red";
    EXPECT_LT(colour[4 * c + 1], 0.1f) << "the texture's (no) green";
    EXPECT_GT(colour[4 * c + 2], 0.5f) << "the texture's blue";
    releaseBindlessTexture(texture);
}

VIEWER_GL_TEST_MAIN()
