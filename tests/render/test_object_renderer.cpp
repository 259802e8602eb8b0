// Object renderer on llvmpipe: the light-range table and its texture, the renderer's buffers, cloud-noise array and
// programs, and the culling program's passes (quarter culling by child tiles, fade, routing of draw commands, light
// ranges) read back from its buffers.

#include "GLTestFixture.h"

#include "app/BindlessSubstitute.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "app/IContextProvider.h"
#include "net/VisualTypes.h"
#include "render/effects/CEffectRenderer.h"
#include "render/objects/CObjectRenderer.h"
#include "render/objects/LightRangeTable.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/FrameCameraBlock.h"
#include "scene3d/core/FrameRecords.h"
#include "scene3d/core/GpuResourceRecords.h"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QRect>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace objects;

namespace
{
constexpr double kPi = 3.14159265358979323846;

class TestProvider : public IContextProvider
{};

template <typename T>
std::vector<T> readBuffer(GLuint buffer, int count, int first = 0)
{
    std::vector<T> data(static_cast<size_t>(count));
    currentGLFunctions()->glGetNamedBufferSubData(buffer, GLintptr(first * sizeof(T)), GLsizeiptr(count * sizeof(T)),
                                                  data.data());
    return data;
}

GLBuffer makeBuffer(GLsizeiptr bytes, const void* data = nullptr)
{
    GLBuffer b = GLBuffer::create();
    std::vector<char> zeros;
    if (!data) {
        zeros.assign(size_t(bytes), 0);
        data = zeros.data();
    }
    currentGLFunctions()->glNamedBufferStorage(b, bytes, data, GL_DYNAMIC_STORAGE_BIT);
    return b;
}

void setTranslation(float* m, float x, float y, float z)
{
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::memcpy(m, identity, sizeof(identity));
    m[12] = x;
    m[13] = y;
    m[14] = z;
}

// A box of side s around the origin (flat: no depth, so that its screen size is exact).
BBox cube(float s, bool flat = false)
{
    BBox b;
    for (int i = 0; i < 3; ++i) {
        b.min[i] = flat && i == 2 ? 0.0f : -0.5f * s;
        b.max[i] = flat && i == 2 ? 0.0f : 0.5f * s;
    }
    return b;
}

uint32_t floatBits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// A camera at the origin looking down -z, 90 degrees, 64 x 64 pixels, lengths in metres (1 unit = 1 m), reversed
// infinite projection.
SCameraBlock testCamera()
{
    SCameraBlock c;
    std::memset(&c, 0, sizeof(c));
    const float n = 0.5f;
    const float projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, -1, 0, 0, n, 0};
    std::memcpy(c.projectionMatrix, projection, sizeof(projection));
    std::memcpy(c.projectionMatrixUnjittered, projection, sizeof(projection));
    std::memcpy(c.prevFrameMVP, projection, sizeof(projection));
    c.projectionRow[0] = 1;
    c.projectionRow[2] = 1;
    c.nearPlane = n;
    c.unitsToMeters = 1;
    c.metersToUnits = 1;
    c.viewport[2] = 64;
    c.viewport[3] = 64;
    c.earthCenter[1] = -1.0f;
    c.shadowMapResolution[0] = c.shadowMapResolution[1] = 256;
    return c;
}
} // namespace

// ---------------------------------------------------------------- light-range table

TEST(ObjectLightRange, TableTexels)
{
    const lightrange::STexel a = lightrange::texel(9, 0);
    EXPECT_DOUBLE_EQ(a.range, 0.4375); // sigma 3.91, I = 1: d0 = 1, bisected to 0.4375
    EXPECT_DOUBLE_EQ(a.halo, 0.25);
    const lightrange::STexel b = lightrange::texel(5, 10);
    EXPECT_NEAR(b.range, 0.8506, 5e-4);
    EXPECT_NEAR(b.halo, 0.2168, 5e-4);
    // Bright thresholds (no interior halo samples) stay finite.
    for (int k = 0; k < lightrange::kRows; ++k) {
        const lightrange::STexel t = lightrange::texel(11, k);
        EXPECT_TRUE(std::isfinite(t.range) && std::isfinite(t.halo)) << k;
        EXPECT_LE(t.range, 1.0);
    }
    EXPECT_NEAR(lightrange::phaseFunction(1.0),
                0.15289254486560822 * 2.0 / (4.0 * kPi) * std::pow(1.0 + 0.7225 - 1.7, -1.5), 1e-3);
}

// ---------------------------------------------------------------- the renderer on llvmpipe

// A G-buffer read back: the packed surface word of every pixel and where the object covered it.
struct SDrawnObject
{
    std::vector<quint32> surface; // 4 words a pixel, rows bottom-up
    QRect covered;
    int pixels = 0;
    quint32 word(int x, int y, int i) const { return surface[size_t((y * 64 + x) * 4 + i)]; }
};

class ObjectRendererGL : public GLTest
{
public:
    static void SetUpTestSuite()
    {
        GLTest::SetUpTestSuite();
        glContext()->makeCurrent();
        tables = new CResourceTables();
        ASSERT_TRUE(tables->createGpuBuffers());
        CObjectRenderer::SParameters parameters;
        parameters.cloudImagePattern = QStringLiteral("/nonexistent/cloud_%1.png");
        renderer = new CObjectRenderer(&settings, parameters, tables);
        ASSERT_TRUE(renderer->initialize(&provider));
    }
    static void TearDownTestSuite()
    {
        glContext()->makeCurrent();
        renderer->releaseGL();
        delete renderer;
        tables->releaseMaterialBuffers();
        delete tables;
        GLTest::TearDownTestSuite();
    }

protected:
    struct Frame
    {
        SCameraBlock camera = testCamera();
        std::vector<STileRecord> tiles = std::vector<STileRecord>(4);
        std::vector<BBox> boxes = std::vector<BBox>(16);
        std::vector<Material> materials = std::vector<Material>(CResourceTables::kMaterialSlots);
        std::vector<Light> lights = std::vector<Light>(CResourceTables::kLights);
        float preexposure[4] = {1, 0, 0, 0};
        float atmosphere[128] = {};
        float lightProjection[5 * 16] = {};
        float splitRange[4 * 4] = {};
        ShadowMap shadowMaps[kLocalShadowMapCapacity] = {};
        std::vector<GLBuffer> buffers;
    };

    // Binds the frame's blocks and the renderer's buffers at the bindings of the culling program.
    void bindFrame(Frame& f)
    {
        auto* g = gl();
        f.atmosphere[33] = 6371.0f; // earthRadius (km)
        f.buffers.clear();
        auto uniform = [&](GLuint binding, GLsizeiptr bytes, const void* data) {
            f.buffers.push_back(makeBuffer(bytes, data));
            g->glBindBufferBase(GL_UNIFORM_BUFFER, binding, f.buffers.back());
        };
        auto storage = [&](GLuint binding, GLsizeiptr bytes, const void* data) {
            f.buffers.push_back(makeBuffer(bytes, data));
            g->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, f.buffers.back());
        };
        uniform(0, sizeof(SCameraBlock), &f.camera);
        uniform(2, sizeof(f.atmosphere), f.atmosphere);
        uniform(3, sizeof(f.preexposure), f.preexposure);
        uniform(7, sizeof(GlobalVisualSettings), &settings);
        uniform(8, GLsizeiptr(f.lights.size() * sizeof(Light)), f.lights.data());
        uniform(9, GLsizeiptr(f.materials.size() * sizeof(Material)), f.materials.data());
        uniform(5, sizeof(f.lightProjection), f.lightProjection);
        uniform(6, sizeof(f.splitRange), f.splitRange);
        uniform(13, sizeof(f.shadowMaps), f.shadowMaps);
        storage(3, GLsizeiptr(f.tiles.size() * sizeof(STileRecord)), f.tiles.data());
        storage(10, GLsizeiptr(f.boxes.size() * sizeof(BBox)), f.boxes.data());
        CObjectRenderer& r = *renderer;
        g->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, r.candidates().buffers[0]);
        g->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, r.nodeTransforms().buffer);
        g->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 4, r.nodes().buffers[0]);
        g->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 6, r.lightNodes().buffers[0]);
        g->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 7, r.lightInstances().buffer);
        g->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 9, r.drawCommands().buffer);
        g->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 11, r.shadowDrawCommands().buffer);
        g->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 14, r.localShadowDrawCommands().buffer);
        g->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 27, r.projectionTransforms(r.writeTransformIndex()).buffer);
        g->glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 0, r.counters().buffer);
        g->glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 1, r.lightDrawArguments());
        g->glBindTextureUnit(CObjectRenderer::kLightRangeUnit, r.lightRangeTexture());
        const quint32 zero = 0;
        g->glClearNamedBufferData(r.counters().buffer, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, &zero);
        g->glClearNamedBufferSubData(r.lightDrawArguments(), GL_R32UI, 0, 4, GL_RED_INTEGER, GL_UNSIGNED_INT, &zero);
        g->glClearNamedBufferData(r.drawCommands().buffer, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, &zero);
    }

    void runPass(ECullPass pass, int count, int shadowMapsCounter = 0, bool globalShadowsOff = false,
                 bool localShadowsOff = false)
    {
        auto* g = gl();
        ASSERT_TRUE(renderer->programValid(CObjectRenderer::IndirectCommand));
        const GLuint program = renderer->program(CObjectRenderer::IndirectCommand);
        g->glUseProgram(program);
        g->glUniform1i(0, count);
        g->glUniform1i(1, shadowMapsCounter);
        g->glUniform1i(g->glGetUniformLocation(program, "globalShadowsOff"), globalShadowsOff ? 1 : 0);
        g->glUniform1i(g->glGetUniformLocation(program, "localShadowsOff"), localShadowsOff ? 1 : 0);
        const GLuint index = GLuint(pass);
        g->glUniformSubroutinesuiv(GL_COMPUTE_SHADER, 1, &index);
        g->glDispatchCompute(GLuint((count + 127) / 128), 1, 1);
        g->glMemoryBarrier(GL_ALL_BARRIER_BITS);
        g->glUseProgram(0);
        expectNoGLError("cull pass");
    }

    SDrawnObject drawQuad(const float* modelToCamera, const Material& material, bool complexHalf,
                          const QString& picture = QString());

    std::vector<NodeTransform> transforms(int count)
    {
        return readBuffer<NodeTransform>(renderer->nodeTransforms().buffer, count);
    }

    static GlobalVisualSettings settings;
    static TestProvider provider;
    static CResourceTables* tables;
    static CObjectRenderer* renderer;
};
GlobalVisualSettings ObjectRendererGL::settings;
TestProvider ObjectRendererGL::provider;
CResourceTables* ObjectRendererGL::tables = nullptr;
CObjectRenderer* ObjectRendererGL::renderer = nullptr;

TEST_F(ObjectRendererGL, LightRangeTextureHoldsTheTableAsHalfFloats)
{
    GLuint t = renderer->lightRangeTexture();
    ASSERT_NE(t, 0u);
    std::vector<float> texels(size_t(lightrange::kColumns * lightrange::kRows * 2));
    gl()->glGetTextureImage(t, 0, GL_RG, GL_FLOAT, GLsizei(texels.size() * 4), texels.data());
    auto at = [&](int i, int k, int c) { return texels[size_t((k * lightrange::kColumns + i) * 2 + c)]; };
    EXPECT_FLOAT_EQ(at(9, 0, 0), 0.4375f);
    EXPECT_FLOAT_EQ(at(9, 0, 1), 0.25f);
    EXPECT_NEAR(at(5, 10, 0), 0.8506f, 0.8506f / 1024.0f + 5e-4f);
    EXPECT_NEAR(at(5, 10, 1), 0.2168f, 0.2168f / 1024.0f + 5e-4f);
    GLint format = 0;
    gl()->glGetTextureLevelParameteriv(t, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    EXPECT_EQ(format, GL_RG16F);
}

TEST_F(ObjectRendererGL, BuffersHaveTheirCapacities)
{
    CObjectRenderer& r = *renderer;
    EXPECT_EQ(r.candidates().byteSize, 131070 * 24);
    EXPECT_EQ(r.nodes().byteSize, 65535 * 96);
    EXPECT_EQ(r.lightNodes().byteSize, 16384 * 96);
    EXPECT_EQ(r.powerLineNodes().byteSize, 16384 * 160);
    EXPECT_EQ(r.shadowMaps().byteSize, 28 * 80);
    EXPECT_EQ(r.proceduralNodes().byteSize, 128 * 176);
    EXPECT_EQ(r.smokeVertices().byteSize, 131072 * 16);
    EXPECT_EQ(r.smokeIndexes().byteSize, 131072 * 4);
    EXPECT_EQ(r.lightInstances().byteSize, 16384 * 160);
    EXPECT_EQ(r.nodeTransforms().byteSize, 65535 * 128);
    EXPECT_EQ(r.projectionTransforms(0).byteSize, 65535 * 64);
    EXPECT_EQ(r.projectionTransforms(1).byteSize, 65535 * 64);
    EXPECT_EQ(r.drawCommands().byteSize, 262140 * 20);
    EXPECT_EQ(r.shadowDrawCommands().byteSize, 131070 * 20);
    EXPECT_EQ(r.localShadowDrawCommands().byteSize, 28 * 1024 * 20);
    EXPECT_EQ(r.counters().byteSize, 34 * 4);
    for (int slot = 0; slot < 3; ++slot)
        EXPECT_NE(r.candidates().buffers[slot], 0u);
    const auto args = readBuffer<quint32>(r.lightDrawArguments(), 4);
    EXPECT_EQ(args, (std::vector<quint32>{0, 1, 0, 0}));
    for (int p = 0; p < CObjectRenderer::ProgramCount; ++p)
        EXPECT_TRUE(r.programValid(CObjectRenderer::EProgram(p)))
            << CObjectRenderer::programName(CObjectRenderer::EProgram(p));
    EXPECT_NE(r.meshVertexArray(), 0u);
    EXPECT_EQ(r.cloudNoiseArray(), 0u); // no first image: no array
}

// The per-frame buffers take the capacities of the parameters, each held to 1..its product size; the buffers of
// fixed size keep theirs.
TEST_F(ObjectRendererGL, BuffersTakeTheCapacitiesOfTheParameters)
{
    CObjectRenderer::SParameters parameters;
    parameters.cloudImagePattern = QStringLiteral("/nonexistent/cloud_%1.png");
    parameters.programsOnFirstUse = true;
    parameters.capacities = capacitiesForNodes(4);
    parameters.capacities.lightNodes = 0;
    parameters.capacities.smokePoints = -3;
    parameters.capacities.drawCommands = 1 << 30;
    CObjectRenderer r(&settings, parameters, tables);
    ASSERT_TRUE(r.initialize(&provider));
    const SCapacities& c = r.capacities();
    EXPECT_EQ(c.nodes, 4);
    EXPECT_EQ(c.lightNodes, 1);
    EXPECT_EQ(c.smokePoints, 1);
    EXPECT_EQ(c.drawCommands, kDrawCommandCapacity);
    EXPECT_EQ(r.nodes().byteSize, 4 * 96);
    EXPECT_EQ(r.candidates().byteSize, 8 * 24);
    EXPECT_EQ(r.lightNodes().byteSize, 96);
    EXPECT_EQ(r.powerLineNodes().byteSize, 2 * 160);
    EXPECT_EQ(r.smokeVertices().byteSize, 16);
    EXPECT_EQ(r.smokeIndexes().byteSize, 4);
    EXPECT_EQ(r.lightInstances().byteSize, 2 * 160);
    EXPECT_EQ(r.nodeTransforms().byteSize, 4 * 128);
    EXPECT_EQ(r.projectionTransforms(0).byteSize, 4 * 64);
    EXPECT_EQ(r.projectionTransforms(1).byteSize, 4 * 64);
    EXPECT_EQ(r.drawCommands().byteSize, kDrawCommandCapacity * 20);
    EXPECT_EQ(r.shadowDrawCommands().byteSize, 8 * 20);
    EXPECT_EQ(r.shadowMaps().byteSize, 28 * 80);
    EXPECT_EQ(r.localShadowDrawCommands().byteSize, 28 * 1024 * 20);
    for (int slot = 0; slot < 3; ++slot) {
        GLint64 size = 0;
        gl()->glGetNamedBufferParameteri64v(r.nodes().buffers[slot], GL_BUFFER_SIZE, &size);
        EXPECT_EQ(size, 4 * 96);
    }
    r.releaseGL();
    expectNoGLError("small capacities");
}

TEST_F(ObjectRendererGL, TargetsFollowTheRenderSize)
{
    renderer->setRenderSize(QSize(70, 40));
    EXPECT_EQ(renderer->screenTiles(), QSize(3, 2));
    GLint w = 0, h = 0, layers = 0;
    gl()->glGetTextureLevelParameteriv(renderer->particleColor(), 0, GL_TEXTURE_WIDTH, &w);
    gl()->glGetTextureLevelParameteriv(renderer->particleColor(), 0, GL_TEXTURE_HEIGHT, &h);
    gl()->glGetTextureLevelParameteriv(renderer->particleColor(), 0, GL_TEXTURE_DEPTH, &layers);
    EXPECT_EQ(QSize(w, h), QSize(70, 40));
    EXPECT_EQ(layers, 2);
    EXPECT_EQ(gl()->glCheckNamedFramebufferStatus(renderer->volumetricFramebuffer(), GL_DRAW_FRAMEBUFFER),
              GLenum(GL_FRAMEBUFFER_COMPLETE));
    expectNoGLError("targets");
}

// Quarter culling of nodes on tiles whose quarters children draw, and the fade of small nodes.
TEST_F(ObjectRendererGL, NodePassCullsByChildQuartersAndFades)
{
    struct Case
    {
        quint32 flags;
        int level;
        float u, v;
        float boxPixels; // on-screen size of the node's box
        float fade;      // expected: -1 culled by a child, 0 not visible, else the fade
    };
    const Case cases[] = {
        {0x0, 12, 0.25f, 0.25f, 8.0f, 1.0f},  // flag 0 never culls
        {0xF, 12, 0.25f, 0.25f, 8.0f, 1.0f},  // flag 15 never culls
        // A flag bit is set for a quarter the tile draws itself (as the tile block writes its mask); the
        // quarters whose bits are clear are drawn by children, which place their own nodes there.
        {0xE, 12, 0.25f, 0.25f, 8.0f, -1.0f}, // quarter 0 drawn by a child
        {0x1, 12, 0.25f, 0.25f, 8.0f, 1.0f},  // quarter 0 drawn by the tile
        {0x1, 12, 0.75f, 0.25f, 8.0f, -1.0f}, // quarter 1 drawn by a child
        {0x7, 12, 0.75f, 0.75f, 8.0f, -1.0f}, // quarter 3
        {0x8, 12, 0.75f, 0.75f, 8.0f, 1.0f},
        {0xB, 12, 0.25f, 0.99f, 8.0f, -1.0f}, // quarter 2
        {0xE, 18, 0.25f, 0.25f, 8.0f, 1.0f},  // level-18 tiles are exempt
        {0x0, 12, 0.5f, 0.5f, 1.5f, 0.5f},    // linearstep(1, 2, 1.5)
        {0x0, 12, 0.5f, 0.5f, 1.05f, 0.0f},   // fade 0.05 is dropped
        {0x0, 12, 0.5f, 0.5f, 0.5f, 0.0f},
    };
    const int n = int(sizeof(cases) / sizeof(cases[0]));
    Frame f;
    f.tiles.resize(size_t(n) + 1);
    f.boxes.resize(size_t(n) + 1);
    Node* nodes = renderer->nodes().data(0);
    const float distance = 10.0f;
    for (int i = 0; i < n; ++i) {
        STileRecord& t = f.tiles[size_t(i)];
        std::memset(&t, 0, sizeof(t));
        t.level = cases[i].level;
        t.visibilityFlag = cases[i].flags | 0x100u; // other flag bits do not matter
        setTranslation(t.tileToCamera, 0, 0, 0);
        // 64 pixels span 2 * distance at 90 degrees
        f.boxes[size_t(i)] = cube(cases[i].boxPixels * 2.0f * distance / 64.0f, true);
        Node node;
        setTranslation(node.modelToTileMatrix, 0, 0, -distance);
        node.uv[0] = cases[i].u;
        node.uv[1] = cases[i].v;
        node.tileIndex = i;
        node.meshIndex = i;
        nodes[i] = node;
    }
    // Without a tile a node is not faded, however small.
    f.boxes[size_t(n)] = cube(0.5f * 2.0f * distance / 64.0f);
    Node free;
    setTranslation(free.modelToTileMatrix, 0, 0, -distance);
    free.meshIndex = n;
    free.prevTransformIndex = 7;
    nodes[n] = free;
    bindFrame(f);
    runPass(NodePass, n + 1);
    const auto t = transforms(n + 1);
    for (int i = 0; i < n; ++i)
        EXPECT_NEAR(t[size_t(i)].modelView[15], cases[i].fade, 0.02f)
            << "case " << i << " flags " << cases[i].flags << " level " << cases[i].level;
    EXPECT_FLOAT_EQ(t[size_t(n)].modelView[15], 1.0f);
    EXPECT_EQ(floatBits(t[size_t(n)].modelView[11]), 7u); // previous-transform index as integer bits
    EXPECT_FLOAT_EQ(t[size_t(n)].modelView[14], -distance);
    EXPECT_FLOAT_EQ(t[size_t(n)].viewModel[14], distance);
}

// Sub-meshes of visible nodes become draw commands: mirrored, dynamic or special-material ones from the candidate
// count upward, plain ones from 0; sub-meshes of culled nodes none.
TEST_F(ObjectRendererGL, SubMeshPassRoutesCommands)
{
    Frame f;
    f.boxes[0] = cube(4.0f);
    f.materials[1].flags = TWO_SIDED_FLAG;
    f.materials[2].flags = METER_UV_FLAG;
    f.materials[3].flags = NORMAL_MAP_FLAG | ALBEDO_MAP_FLAG; // no geometry stage needed
    Node* nodes = renderer->nodes().data(0);
    for (int i = 0; i < 4; ++i) {
        Node node;
        setTranslation(node.modelToTileMatrix, 0, 0, -10);
        nodes[i] = node;
    }
    nodes[1].modelToTileMatrix[0] = -1.0f;  // mirrored
    nodes[2].prevTransformIndex = 0;        // dynamic
    nodes[3].modelToTileMatrix[14] = 10.0f; // behind the camera: culled
    struct Sub
    {
        quint32 node, material;
        bool complex; // expected half
    };
    const Sub subs[] = {{0, 0, false}, {0, 3, false}, {0, 1, true}, {0, 2, true},
                        {1, 0, true},  {2, 0, true},  {3, 0, false}};
    const int n = int(sizeof(subs) / sizeof(subs[0]));
    Candidate* candidates = renderer->candidates().data(0);
    for (int i = 0; i < n; ++i) {
        Candidate c;
        c.baseVertex = 100 + i;
        c.firstIndex = quint32(1000 + i);
        c.count = quint32(3 * (i + 1));
        c.materialIndex = subs[i].material;
        c.nodeIndex = subs[i].node;
        candidates[i] = c;
    }
    bindFrame(f);
    runPass(NodePass, 4);
    runPass(SubMeshPass, n);
    const auto counters = readBuffer<quint32>(renderer->counters().buffer, 2);
    EXPECT_EQ(counters[0], 4u); // complex
    EXPECT_EQ(counters[1], 2u); // simple
    const auto simple = readBuffer<IndirectDraw>(renderer->drawCommands().buffer, int(counters[1]));
    const auto complex = readBuffer<IndirectDraw>(renderer->drawCommands().buffer, int(counters[0]), n);
    std::vector<int> simpleSeen, complexSeen;
    for (const IndirectDraw& d : simple)
        simpleSeen.push_back(int(d.baseInstance));
    for (const IndirectDraw& d : complex)
        complexSeen.push_back(int(d.baseInstance));
    std::sort(simpleSeen.begin(), simpleSeen.end());
    std::sort(complexSeen.begin(), complexSeen.end());
    EXPECT_EQ(simpleSeen, (std::vector<int>{0, 1}));
    EXPECT_EQ(complexSeen, (std::vector<int>{2, 3, 4, 5}));
    for (const IndirectDraw& d : complex) {
        const int i = int(d.baseInstance);
        EXPECT_EQ(d.count, quint32(3 * (i + 1)));
        EXPECT_EQ(d.instanceCount, 1u);
        EXPECT_EQ(d.firstIndex, quint32(1000 + i));
        EXPECT_EQ(d.baseVertex, 100 + i);
    }
}

// Light ranges: k = (1/pi) 0.8 preexposure I factor alpha, range = 1 / sqrt(threshold / k) clamped to the light's
// maximum; with haze the light-range texture scales it and gives the halo.
TEST_F(ObjectRendererGL, LightPassRanges)
{
    Frame f;
    f.preexposure[0] = 2.0f;
    settings.artificialLightIntensityFactor = 3.0f;
    settings.luminanceThreshold = 0.1f;
    const float intensity = 5.0f;
    const float alpha = 128.0f / 255.0f;
    for (int i = 0; i < 3; ++i) {
        Light& l = f.lights[size_t(i)];
        l.intensity = intensity;
        l.color = (128u << 24) | 0xFFFFFFu;
        l.maxRange = 1e6f;
    }
    f.lights[1].maxRange = 2.0f;
    LightNode* lightNodes = renderer->lightNodes().data(0);
    for (int i = 0; i < 4; ++i) {
        LightNode node;
        setTranslation(node.modelToTileMatrix, 0, 0, -20);
        node.lightIndex = i < 3 ? i : 0;
        node.shadowMapIndex = 5;
        lightNodes[i] = node;
    }
    lightNodes[2].visible = 0;
    setTranslation(lightNodes[3].modelToTileMatrix, 0, 0, 1e6f); // far behind the camera
    bindFrame(f);
    runPass(LightPass, 4);
    const double k = (1.0 / kPi) * 0.8 * 2.0 * intensity * 3.0 * alpha;
    const double range = std::sqrt(k / 0.1);
    const auto visible = readBuffer<quint32>(renderer->lightDrawArguments(), 1);
    ASSERT_EQ(visible[0], 2u);
    const auto nodesAfter = readBuffer<LightNode>(renderer->lightNodes().buffers[0], 4);
    EXPECT_EQ(nodesAfter[2].instanceIndex, -1);
    EXPECT_EQ(nodesAfter[3].instanceIndex, -1);
    const auto instances = readBuffer<LightInstance>(renderer->lightInstances().buffer, 2);
    for (int i = 0; i < 2; ++i) {
        const int slot = nodesAfter[size_t(i)].instanceIndex;
        ASSERT_GE(slot, 0);
        ASSERT_LT(slot, 2);
        const LightInstance& inst = instances[size_t(slot)];
        EXPECT_EQ(inst.lightIndex, i);
        EXPECT_EQ(inst.shadowMapIndex, 5);
        EXPECT_NEAR(inst.maxRangeMeters, i == 0 ? range : 2.0, 1e-3 * range);
        EXPECT_FLOAT_EQ(inst.hazeSigmaMeters, 0.0f);
        EXPECT_FLOAT_EQ(inst.modelViewMatrix[3][2], -20.0f);
    }

    // Haze of 3.91 / 1024 per metre and a threshold of 1e-4 fall on texel (5, 10) of the table.
    Frame hazy;
    hazy.atmosphere[7] = float(3.91 / 1024.0 * 1000.0); // extinction.w, 1/km
    hazy.preexposure[0] = 1.0f;
    settings.artificialLightIntensityFactor = 1.0f;
    settings.luminanceThreshold = 1e-4f;
    hazy.lights[0].intensity = float(kPi / 0.8);
    hazy.lights[0].color = 0xFFFFFFFFu;
    hazy.lights[0].maxRange = 1e6f;
    LightNode node;
    setTranslation(node.modelToTileMatrix, 0, 0, -20);
    lightNodes[0] = node;
    bindFrame(hazy);
    runPass(LightPass, 1);
    const LightInstance h = readBuffer<LightInstance>(renderer->lightInstances().buffer, 1)[0];
    const lightrange::STexel t = lightrange::texel(5, 10);
    EXPECT_NEAR(h.hazeSigmaMeters, 3.91 / 1024.0, 1e-6);
    EXPECT_NEAR(h.maxRangeMeters, 100.0 * t.range, 0.2);
    EXPECT_NEAR(h.maxHaloRadiusMeters, 100.0 * t.range * t.halo, 0.2);
    settings = GlobalVisualSettings();
}

// Shadow casters: sun cascades whose range is valid and whose frustum holds the node, local maps of visible lights;
// each local map takes at most 1024 draws.
TEST_F(ObjectRendererGL, ShadowPassesMaskCastersAndCapLocalMaps)
{
    Frame f;
    f.boxes[0] = cube(4.0f);
    // Cascade 0: orthographic over x, y in [-20, 20] and 100 m of depth; cascade 1 has no valid range.
    float* p = f.lightProjection;
    p[0] = p[5] = 1.0f / 20.0f;
    p[10] = -1.0f / 100.0f;
    p[15] = 1.0f;
    std::memcpy(p + 16, p, 64);
    f.splitRange[1] = 100.0f;
    // Local map 0: a 90-degree frustum (glFrustum, near 1, far 100) of light node 0.
    float* q = f.shadowMaps[0].projection;
    q[0] = q[5] = 1.0f;
    q[10] = -101.0f / 99.0f;
    q[11] = -1.0f;
    q[14] = -200.0f / 99.0f;
    f.shadowMaps[0].lightNodeIndex = 0;
    f.shadowMaps[0].lightInstanceIndex = -1;
    f.lights[0].intensity = 1e6f;
    f.lights[0].color = 0xFFFFFFFFu;
    f.lights[0].maxRange = 100.0f;
    // The light at (0, 0, -5) looks along its x axis, which is the camera's x: nodes to its right are lit.
    LightNode light;
    setTranslation(light.modelToTileMatrix, 0, 0, -5);
    light.shadowMapIndex = 0;
    renderer->lightNodes().data(0)[0] = light;
    Node* nodes = renderer->nodes().data(0);
    const float placements[3][3] = {{8, 0, -5}, {-8, 0, -5}, {150, 0, -5}};
    for (int i = 0; i < 3; ++i) {
        Node node;
        setTranslation(node.modelToTileMatrix, placements[i][0], placements[i][1], placements[i][2]);
        nodes[i] = node;
    }
    // 1030 sub-meshes of node 0, one of node 1.
    const int n = 1031;
    Candidate* candidates = renderer->candidates().data(0);
    for (int i = 0; i < n; ++i) {
        Candidate c;
        c.count = 3;
        c.firstIndex = quint32(i);
        c.nodeIndex = i < 1030 ? 0u : 1u;
        candidates[i] = c;
    }
    bindFrame(f);
    runPass(LightPass, 1);
    runPass(NodePass, 3);
    runPass(ShadowNodePass, 3, 1);
    auto t = transforms(3);
    EXPECT_EQ(floatBits(t[0].modelView[3]), 0x1u | 0x10u); // cascade 0 and local map 0
    EXPECT_EQ(floatBits(t[1].modelView[3]), 0x1u);         // behind the light
    EXPECT_EQ(floatBits(t[2].modelView[3]), 0x0u);         // outside the cascade and beyond the light's range
    EXPECT_EQ(floatBits(t[0].modelView[7]) & 0xFFu, 255u); // cascade 0 fully faded in
    runPass(ShadowSubMeshPass, n, 1);
    const auto counters = readBuffer<quint32>(renderer->counters().buffer, kCounterCount);
    EXPECT_EQ(counters[2], quint32(n)); // sun: one list for all cascades
    EXPECT_EQ(counters[6], 1030u);      // local map 0 counted every caster ...
    const auto local = readBuffer<IndirectDraw>(renderer->localShadowDrawCommands().buffer, 1025);
    int written = 0;
    for (int i = 0; i < 1024; ++i)
        written += local[size_t(i)].count == 3u ? 1 : 0;
    EXPECT_EQ(written, 1024);         // ... but holds the first 1024
    EXPECT_EQ(local[1024].count, 0u); // map 1's region is untouched

    // With both kinds of shadow off nothing casts.
    bindFrame(f);
    runPass(LightPass, 1);
    runPass(NodePass, 3);
    runPass(ShadowNodePass, 3, 1, true, true);
    t = transforms(3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(floatBits(t[size_t(i)].modelView[3]), 0u) << i;
}

// A zero luminance threshold gives an infinite range: the light's maximum range holds. A light without intensity
// lights nothing and is not listed (its range would be 0 / 0).
TEST_F(ObjectRendererGL, LightPassZeroThresholdTakesTheMaximumRange)
{
    Frame f;
    settings.luminanceThreshold = 0.0f;
    f.lights[0].intensity = 1.0f;
    f.lights[0].color = 0xFFFFFFFFu;
    f.lights[0].maxRange = 37.0f;
    f.lights[1] = f.lights[0];
    f.lights[1].intensity = 0.0f;
    for (int i = 0; i < 2; ++i) {
        LightNode node;
        setTranslation(node.modelToTileMatrix, 0, 0, -20);
        node.lightIndex = i;
        renderer->lightNodes().data(0)[i] = node;
    }
    bindFrame(f);
    runPass(LightPass, 2);
    settings = GlobalVisualSettings();
    ASSERT_EQ(readBuffer<quint32>(renderer->lightDrawArguments(), 1)[0], 1u);
    EXPECT_FLOAT_EQ(readBuffer<LightInstance>(renderer->lightInstances().buffer, 1)[0].maxRangeMeters, 37.0f);
    EXPECT_EQ(readBuffer<LightNode>(renderer->lightNodes().buffers[0], 1, 1)[0].instanceIndex, -1);
}

// A lamp's glow in a view measured in Earth radii, as the scene's: the light pass lists the lamp 20 m ahead and 3 m
// to the right, and its glow sprite (4 pixels, a 0.1 m sphere being smaller) lights the pixels where it projects and
// nothing else of the target.
TEST_F(ObjectRendererGL, LightGlowWhereTheLampProjects)
{
    Frame f;
    const float u = float(1.0 / 6371000.0);
    f.camera.unitsToMeters = 6371000.0f;
    f.camera.metersToUnits = u;
    f.camera.nearPlane = 0.5f * u;
    f.camera.projectionMatrix[14] = 0.5f * u;
    f.lights[0].intensity = 100.0f;
    f.lights[0].color = 0xFFFFFFFFu;
    f.lights[0].maxRange = 100.0f;
    f.preexposure[0] = 26.0f;
    LightNode node;
    setTranslation(node.modelToTileMatrix, 3.0f * u, 0.0f, -20.0f * u);
    for (int i : {0, 5, 10})
        node.modelToTileMatrix[i] = u; // the light's frame in metres
    renderer->lightNodes().data(0)[0] = node;
    bindFrame(f);
    runPass(LightPass, 1);
    ASSERT_EQ(readBuffer<quint32>(renderer->lightDrawArguments(), 1)[0], 1u);

    auto* g = gl();
    GLTexture colour = GLTexture::create(GL_TEXTURE_2D);
    g->glTextureStorage2D(colour, 1, GL_RGBA16F, 64, 64);
    GLTexture msColour = GLTexture::create(GL_TEXTURE_2D_MULTISAMPLE);
    g->glTextureStorage2DMultisample(msColour, 4, GL_R11F_G11F_B10F, 64, 64, GL_TRUE);
    GLTexture depth = GLTexture::create(GL_TEXTURE_2D_MULTISAMPLE);
    g->glTextureStorage2DMultisample(depth, 4, GL_DEPTH_COMPONENT32F, 64, 64, GL_TRUE);
    GLFramebuffer target = GLFramebuffer::create();
    g->glNamedFramebufferTexture(target, GL_COLOR_ATTACHMENT0, msColour, 0);
    g->glNamedFramebufferTexture(target, GL_DEPTH_ATTACHMENT, depth, 0);
    GLFramebuffer resolved = GLFramebuffer::create();
    g->glNamedFramebufferTexture(resolved, GL_COLOR_ATTACHMENT0, colour, 0);
    g->glEnable(GL_MULTISAMPLE);
    const float clear[4] = {0, 0, 0, 0};
    const float far = 0.0f; // reversed depth: the sky
    g->glClearNamedFramebufferfv(target, GL_COLOR, 0, clear);
    g->glClearNamedFramebufferfv(target, GL_DEPTH, 0, &far);
    g->glBindFramebuffer(GL_FRAMEBUFFER, target);
    g->glViewport(0, 0, 64, 64);
    g->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    CEffectRenderer effects(&settings);
    ASSERT_TRUE(effects.initialize(0.0));
    ASSERT_TRUE(effects.programValid(CEffectRenderer::LightImposter));
    g->glBindFramebuffer(GL_FRAMEBUFFER, target);
    effects.drawLightImposters(*renderer);
    g->glBlitNamedFramebuffer(target, resolved, 0, 0, 64, 64, 0, 0, 64, 64, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    g->glFinish();
    std::vector<float> texels(64 * 64 * 4);
    g->glGetTextureImage(colour, 0, GL_RGBA, GL_FLOAT, GLsizei(texels.size() * 4), texels.data());
    g->glBindFramebuffer(GL_FRAMEBUFFER, 0);
    g->glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
    effects.releaseGL();
    // The lamp projects to x = (0.15 / 2 + 0.5) 64 = 36.8, y = 32.
    const auto red = [&](int x, int y) { return texels[size_t((y * 64 + x) * 4)]; };
    EXPECT_GT(red(36, 32), 1.0f);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            if (std::abs(x - 36) > 3 || std::abs(y - 32) > 3) {
                ASSERT_EQ(red(x, y), 0.0f) << x << ", " << y;
            }
        }
    }
    expectNoGLError("light glow");
}

// The passes bound their writes by the storage actually bound, whatever the renderer's capacities: each buffer
// below holds more elements than the range bound to the program, and the elements past the range keep their
// sentinel bytes while the counters still count everything the passes met. (llvmpipe drops stores outside a bound
// range on its own; there the light pass's links to instances show the program's own bound.)
TEST_F(ObjectRendererGL, PassesWriteNothingPastTheBoundStorage)
{
    auto* g = gl();
    const char kSentinel = 0x7F;
    auto sentinelBuffer = [&](int bytes) {
        return makeBuffer(bytes, std::vector<char>(size_t(bytes), kSentinel).data());
    };
    auto untouched = [&](GLuint buffer, int first, int bytes) {
        std::vector<char> data(static_cast<size_t>(bytes));
        g->glGetNamedBufferSubData(buffer, first, bytes, data.data());
        return std::all_of(data.begin(), data.end(), [&](char c) { return c == kSentinel; });
    };
    auto bindRange = [&](GLuint binding, GLuint buffer, int bytes) {
        g->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, binding, buffer, 0, bytes);
    };
    constexpr int T = int(sizeof(NodeTransform)), M = 64, D = int(sizeof(IndirectDraw));

    // Node pass: four visible nodes, two node transforms and two projection transforms bound.
    Frame f;
    f.boxes[0] = cube(4.0f);
    for (int i = 0; i < 4; ++i) {
        Node node;
        setTranslation(node.modelToTileMatrix, float(i) - 1.5f, 0, -10);
        renderer->nodes().data(0)[i] = node;
    }
    bindFrame(f);
    GLBuffer transforms = sentinelBuffer(4 * T), projections = sentinelBuffer(4 * M), draws = sentinelBuffer(5 * D);
    bindRange(2, transforms, 2 * T);
    bindRange(27, projections, 2 * M);
    runPass(NodePass, 4);
    const auto written = readBuffer<NodeTransform>(transforms, 2);
    EXPECT_FLOAT_EQ(written[0].modelView[15], 1.0f); // visible, fully faded in
    EXPECT_FLOAT_EQ(written[1].modelView[15], 1.0f);
    EXPECT_TRUE(untouched(transforms, 2 * T, 2 * T));
    EXPECT_TRUE(untouched(projections, 2 * M, 2 * M));

    // Sub-mesh pass: four plain sub-meshes of nodes 0 and 1 into three bound commands; a fifth of node 2, past the
    // bound transforms, is not drawn.
    Candidate* candidates = renderer->candidates().data(0);
    for (int i = 0; i < 5; ++i) {
        Candidate c;
        c.count = 3;
        c.firstIndex = quint32(i);
        c.nodeIndex = i < 4 ? quint32(i % 2) : 2u;
        candidates[i] = c;
    }
    bindRange(9, draws, 3 * D);
    runPass(SubMeshPass, 5);
    EXPECT_EQ(readBuffer<quint32>(renderer->counters().buffer, 2)[1], 4u);
    for (const IndirectDraw& d : readBuffer<IndirectDraw>(draws, 3)) {
        EXPECT_EQ(d.count, 3u);
        EXPECT_LT(d.baseInstance, 4u);
    }
    EXPECT_TRUE(untouched(draws, 3 * D, 2 * D));

    // Shadow sub-mesh pass: three casters of cascade 0 into two bound commands.
    std::vector<NodeTransform> masks(1);
    std::memset(masks.data(), 0, sizeof(NodeTransform));
    const quint32 cascade0 = 1u;
    std::memcpy(&masks[0].modelView[3], &cascade0, 4);
    GLBuffer maskBuffer = makeBuffer(T, masks.data()), shadowDraws = sentinelBuffer(4 * D);
    bindFrame(f);
    g->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, maskBuffer);
    bindRange(11, shadowDraws, 2 * D);
    for (int i = 0; i < 3; ++i)
        candidates[i].nodeIndex = 0;
    runPass(ShadowSubMeshPass, 3);
    EXPECT_EQ(readBuffer<quint32>(renderer->counters().buffer, 3)[2], 3u);
    for (const IndirectDraw& d : readBuffer<IndirectDraw>(shadowDraws, 2))
        EXPECT_EQ(d.count, 3u);
    EXPECT_TRUE(untouched(shadowDraws, 2 * D, 2 * D));

    // Light pass: two visible lights, one bound light instance. The second light stays without an instance.
    f.lights[0].intensity = 1.0f;
    f.lights[0].color = 0xFFFFFFFFu;
    f.lights[0].maxRange = 37.0f;
    settings.luminanceThreshold = 0.0f;
    for (int i = 0; i < 2; ++i) {
        LightNode node;
        setTranslation(node.modelToTileMatrix, float(i), 0, -20);
        renderer->lightNodes().data(0)[i] = node;
    }
    bindFrame(f);
    GLBuffer instances = sentinelBuffer(3 * int(sizeof(LightInstance)));
    bindRange(7, instances, int(sizeof(LightInstance)));
    runPass(LightPass, 2);
    settings = GlobalVisualSettings();
    EXPECT_EQ(readBuffer<quint32>(renderer->lightDrawArguments(), 1)[0], 2u);
    EXPECT_FLOAT_EQ(readBuffer<LightInstance>(instances, 1)[0].maxRangeMeters, 37.0f);
    EXPECT_TRUE(untouched(instances, int(sizeof(LightInstance)), 2 * int(sizeof(LightInstance))));
    const auto lightNodes = readBuffer<LightNode>(renderer->lightNodes().buffers[0], 2);
    EXPECT_EQ(std::min(lightNodes[0].instanceIndex, lightNodes[1].instanceIndex), -1);
    EXPECT_EQ(std::max(lightNodes[0].instanceIndex, lightNodes[1].instanceIndex), 0);

    // Fill pass: a tile's four candidates from 8 on, ten candidates bound.
    GLBuffer tileCandidates = sentinelBuffer(12 * int(sizeof(Candidate)));
    bindRange(0, tileCandidates, 10 * int(sizeof(Candidate)));
    ASSERT_TRUE(renderer->programValid(CObjectRenderer::FillBuffers));
    g->glUseProgram(renderer->program(CObjectRenderer::FillBuffers));
    g->glUniform4i(0, 8, 100, 0, 0);
    g->glUniform4i(1, 4, 0, 0, 0);
    g->glUniform1i(2, 1);
    g->glDispatchCompute(1, 1, 1);
    g->glMemoryBarrier(GL_ALL_BARRIER_BITS);
    g->glUseProgram(0);
    EXPECT_EQ(readBuffer<Candidate>(tileCandidates, 2, 8)[0].nodeIndex, 0x7F7F7F7Fu + 100u);
    EXPECT_TRUE(untouched(tileCandidates, 10 * int(sizeof(Candidate)), 2 * int(sizeof(Candidate))));
    expectNoGLError("bounded passes");
}

// fillBuffers rebases one tile's records behind the frame's.
TEST_F(ObjectRendererGL, FillBuffersRebasesATile)
{
    Candidate* candidates = renderer->candidates().data(0);
    Node* nodes = renderer->nodes().data(0);
    LightNode* lightNodes = renderer->lightNodes().data(0);
    for (int i = 0; i < 40; ++i) {
        Candidate c;
        c.nodeIndex = quint32(i % 3);
        c.lightNodeIndex = i % 4 == 0 ? 1 : (i % 4 == 1 ? -1 : -2);
        candidates[10 + i] = c;
    }
    for (int i = 0; i < 5; ++i)
        nodes[20 + i] = Node();
    lightNodes[7] = LightNode();
    auto* g = gl();
    g->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, renderer->candidates().buffers[0]);
    g->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 4, renderer->nodes().buffers[0]);
    g->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 6, renderer->lightNodes().buffers[0]);
    g->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 7, renderer->powerLineNodes().buffers[0]);
    ASSERT_TRUE(renderer->programValid(CObjectRenderer::FillBuffers));
    g->glUseProgram(renderer->program(CObjectRenderer::FillBuffers));
    g->glUniform4i(0, 10, 20, 7, 0);
    g->glUniform4i(1, 40, 5, 1, 0);
    g->glUniform1i(2, 3);
    g->glDispatchCompute(2, 1, 1);
    g->glMemoryBarrier(GL_ALL_BARRIER_BITS);
    g->glUseProgram(0);
    const auto c = readBuffer<Candidate>(renderer->candidates().buffers[0], 40, 10);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(c[size_t(i)].nodeIndex, quint32(20 + i % 3));
        EXPECT_EQ(c[size_t(i)].lightNodeIndex, i % 4 == 0 ? 8 : (i % 4 == 1 ? -1 : -2));
    }
    const auto nd = readBuffer<Node>(renderer->nodes().buffers[0], 6, 20);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(nd[size_t(i)].tileIndex, 3);
    EXPECT_EQ(readBuffer<LightNode>(renderer->lightNodes().buffers[0], 1, 7)[0].tileIndex, 3);
    expectNoGLError("fill buffers");
}

// Draws one quad (4 x 4 m, facing +z) with material slot 4 through node 0 into a 64 x 64 G-buffer: the node and
// sub-mesh passes route it, and the program of its half draws it.
SDrawnObject ObjectRendererGL::drawQuad(const float* modelToCamera, const Material& material, bool complexHalf,
                                        const QString& picture)
{
    auto* g = gl();
    static qint32 baseVertex = -1, firstIndex = 0;
    if (baseVertex < 0) {
        const float positions[] = {-2, -2, 0, 2, -2, 0, 2, 2, 0, -2, 2, 0};
        const float normals[] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
        const float uvs[] = {0, 0, 1, 0, 1, 1, 0, 1};
        const CResourceTables::PoolIndex triangles[] = {0, 1, 2, 0, 2, 3};
        CResourceTables::SMeshData mesh;
        mesh.box.min[0] = mesh.box.min[1] = -2.0f;
        mesh.box.max[0] = mesh.box.max[1] = 2.0f;
        mesh.positions = positions;
        mesh.normals = normals;
        mesh.texCoords = uvs;
        mesh.triangles = triangles;
        mesh.vertexCount = 4;
        mesh.triangleCount = 2;
        EXPECT_TRUE(tables->appendMesh(3, mesh, &baseVertex, &firstIndex));
    }
    EXPECT_TRUE(tables->writeMaterialRecord(4, material));
    Node node;
    std::memcpy(node.modelToTileMatrix, modelToCamera, sizeof(node.modelToTileMatrix));
    node.meshIndex = 3;
    renderer->nodes().data(0)[0] = node;
    Candidate c;
    c.baseVertex = baseVertex;
    c.firstIndex = quint32(firstIndex);
    c.count = 6;
    c.materialIndex = 4;
    renderer->candidates().data(0)[0] = c;
    Frame f;
    bindFrame(f);
    tables->bindModelBuffer();
    tables->bindMeshDescriptorBuffer();
    runPass(NodePass, 1);
    runPass(SubMeshPass, 1);
    const quint32 counted = readBuffer<quint32>(renderer->counters().buffer, 2)[complexHalf ? 0 : 1];
    EXPECT_EQ(counted, 1u);

    GLTexture emission = GLTexture::create(GL_TEXTURE_2D), surface = GLTexture::create(GL_TEXTURE_2D),
              velocity = GLTexture::create(GL_TEXTURE_2D), depth = GLTexture::create(GL_TEXTURE_2D);
    g->glTextureStorage2D(emission, 1, GL_R11F_G11F_B10F, 64, 64);
    g->glTextureStorage2D(surface, 1, GL_RGBA32UI, 64, 64);
    g->glTextureStorage2D(velocity, 1, GL_RG16F, 64, 64);
    g->glTextureStorage2D(depth, 1, GL_DEPTH_COMPONENT32F, 64, 64);
    GLFramebuffer fbo = GLFramebuffer::create();
    g->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, emission, 0);
    g->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT1, surface, 0);
    g->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT3, velocity, 0);
    g->glNamedFramebufferTexture(fbo, GL_DEPTH_ATTACHMENT, depth, 0);
    const GLenum drawBuffers[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_NONE, GL_COLOR_ATTACHMENT3};
    g->glNamedFramebufferDrawBuffers(fbo, 4, drawBuffers);
    EXPECT_EQ(g->glCheckNamedFramebufferStatus(fbo, GL_DRAW_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    g->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
    g->glViewport(0, 0, 64, 64);
    const GLuint zeros[4] = {0, 0, 0, 0};
    g->glClearBufferuiv(GL_COLOR, 1, zeros);
    g->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    g->glEnable(GL_DEPTH_TEST);
    g->glDepthFunc(GL_GREATER);
    g->glClearDepth(0.0);
    g->glClear(GL_DEPTH_BUFFER_BIT);
    // The simple half leaves back faces to the GL state; the complex half's geometry stage decides itself.
    if (!complexHalf)
        g->glEnable(GL_CULL_FACE);
    g->glFrontFace(GL_CCW);
    bindless::bindSlots();
    g->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 27,
                        renderer->projectionTransforms(renderer->readTransformIndex()).buffer);
    g->glBindVertexArray(renderer->meshVertexArray());
    g->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, renderer->drawCommands().buffer);
    const auto program = complexHalf ? CObjectRenderer::Object3D : CObjectRenderer::Object3DNoGeometry;
    EXPECT_TRUE(renderer->programValid(program));
    g->glUseProgram(renderer->program(program));
    // The complex half starts at the frame's candidate count (1 here).
    g->glMultiDrawElementsIndirect(GL_TRIANGLES, CResourceTables::kPoolIndexType,
                                   reinterpret_cast<const void*>(complexHalf ? sizeof(IndirectDraw) : 0), 1,
                                   sizeof(IndirectDraw));
    g->glUseProgram(0);
    g->glBindVertexArray(0);
    g->glDisable(GL_CULL_FACE);
    g->glDepthFunc(GL_LESS);
    g->glClearDepth(1.0);
    g->glDisable(GL_DEPTH_TEST);
    g->glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
    g->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);

    SDrawnObject result;
    result.surface.resize(64 * 64 * 4);
    g->glGetTextureImage(surface, 0, GL_RGBA_INTEGER, GL_UNSIGNED_INT, GLsizei(result.surface.size() * 4),
                         result.surface.data());
    QImage image(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const quint32 albedo = result.word(x, y, 2);
            image.setPixel(x, 63 - y, qRgb(int(albedo & 0xFF), int((albedo >> 8) & 0xFF), int(albedo >> 24)));
            if ((albedo >> 24) != 0) {
                result.covered |= QRect(x, y, 1, 1);
                ++result.pixels;
            }
        }
    if (!picture.isEmpty() && !qEnvironmentVariableIsEmpty("OBJECT_TEST_PICTURES"))
        image.save(QDir(qEnvironmentVariable("OBJECT_TEST_PICTURES")).filePath(picture));
    return result;
}

// One quad culled, routed and drawn by the "simple" program into a G-buffer: it lands where its node places it
// (upper left), with the material's albedo and material id 101.
TEST_F(ObjectRendererGL, ObjectDrawnIntoTheGBufferAtItsPlace)
{
    Material red;
    red.albedoColor = 0xFF0000FFu;
    red.roughness = 0.5f;
    float m[16];
    setTranslation(m, -5, 5, -10); // centre at pixel (16, 48), 12.8 pixels wide
    const SDrawnObject d = drawQuad(m, red, false, QStringLiteral("object_simple.png"));
    expectNoGLError("object draw");
    ASSERT_GT(d.pixels, 100);
    EXPECT_EQ(d.word(16, 48, 2), (101u << 24) | 0x0000FFu); // red, material id 101
    EXPECT_GE(d.covered.left(), 9);
    EXPECT_LE(d.covered.right(), 23);
    EXPECT_GE(d.covered.top(), 41);
    EXPECT_LE(d.covered.bottom(), 55);
    EXPECT_GE(d.covered.width(), 11);
    EXPECT_GE(d.covered.height(), 11);
}

// A mirrored part goes to the geometry program, which keeps its outward faces: the quad is drawn (material id 100)
// with its normal towards the camera.
TEST_F(ObjectRendererGL, MirroredObjectKeepsOutwardFaces)
{
    Material green;
    green.albedoColor = 0xFF00FF00u;
    green.roughness = 0.5f;
    float m[16];
    setTranslation(m, 5, -5, -10); // lower right
    m[0] = -1.0f;                  // mirrored in x
    const SDrawnObject d = drawQuad(m, green, true, QStringLiteral("object_mirrored.png"));
    expectNoGLError("mirrored draw");
    ASSERT_GT(d.pixels, 100);
    EXPECT_EQ(d.word(48, 16, 2), (100u << 24) | 0x00FF00u);
    EXPECT_GE(d.covered.left(), 41);
    EXPECT_LE(d.covered.bottom(), 23);
    // the normal (0, 0, 1) encodes as n.xy / (n.z + 1) = (0, 0)
    EXPECT_EQ(d.word(48, 16, 0), 0u);
}

// ---------------------------------------------------------------- cloud noise

TEST_F(ObjectRendererGL, MissingCloudImageLeavesItsLayerEmpty)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (int n = 1; n <= 16; ++n) {
        if (n == 7)
            continue;
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(QColor(n * 10, 255, 0));
        ASSERT_TRUE(image.save(dir.filePath(QStringLiteral("c_%1.png").arg(n))));
    }
    CObjectRenderer::SParameters parameters;
    parameters.cloudImagePattern = dir.filePath(QStringLiteral("c_%1.png"));
    CObjectRenderer r(&settings, parameters, tables);
    LogCapture log;
    ASSERT_TRUE(r.initialize(&provider));
    ASSERT_NE(r.cloudNoiseArray(), 0u);
    EXPECT_EQ(r.cloudNoiseLevels(), 4);
    EXPECT_TRUE(log.contains(QStringLiteral("c_7.png")));
    std::vector<quint8> texels(8 * 8 * 16);
    gl()->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gl()->glGetTextureImage(r.cloudNoiseArray(), 0, GL_RED, GL_UNSIGNED_BYTE, GLsizei(texels.size()), texels.data());
    for (int n = 1; n <= 16; ++n)
        EXPECT_EQ(int(texels[size_t((n - 1) * 64 + 27)]), n == 7 ? 0 : n * 10) << "layer " << n;
    // The last level is the mean of each layer: still empty for the missing one.
    std::vector<quint8> last(16);
    gl()->glGetTextureImage(r.cloudNoiseArray(), 3, GL_RED, GL_UNSIGNED_BYTE, GLsizei(last.size()), last.data());
    EXPECT_EQ(int(last[6]), 0);
    EXPECT_EQ(int(last[7]), 80);
    r.releaseGL();
    EXPECT_FALSE(r.isInitialized());
    r.releaseGL(); // a second release does nothing
    expectNoGLError("cloud noise");
}

// ---------------------------------------------------------------- failed initialisation (child process)

TEST(ObjectRendererMissingExtension, InitFailsAndReleaseIsSafe)
{
    const QStringList lines =
        runGLTestChild("--object-renderer-missing-extension", QStringLiteral("-GL_ARB_indirect_parameters"));
    EXPECT_TRUE(lines.contains(QStringLiteral("INIT 0"))) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("OBJECTS 0"))) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("RELEASED"))) << lines.join(QLatin1Char('\n')).toStdString();
}

namespace
{
int missingExtensionChild(int argc, char** argv)
{
    QApplication app(argc, argv);
    GLTestContext context;
    if (!context.create())
        return 3;
    context.makeCurrent();
    int boxes = 0;
    const auto closer = printingBoxCloser(boxes);
    const int before = glObjectCounts().live;
    GlobalVisualSettings settings;
    TestProvider provider;
    {
        CObjectRenderer renderer(&settings);
        std::printf("INIT %d\n", renderer.initialize(&provider) ? 1 : 0);
        std::printf("OBJECTS %d\n", glObjectCounts().live - before);
        renderer.releaseGL();
    }
    std::printf("RELEASED\n");
    std::fflush(stdout);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (qstrcmp(argv[i], "--object-renderer-missing-extension") == 0)
            return missingExtensionChild(argc, argv);
    return runGLTests(argc, argv);
}
