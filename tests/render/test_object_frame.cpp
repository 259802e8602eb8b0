// The object renderer's frame on llvmpipe: the records of dynamic objects and of visible tiles written into the
// frame's buffers and culled on the GPU, the G-buffer draw with GPU draw counts, the frame capacities and the local
// shadow maps of spot lights.

#include "GLTestFixture.h"

#include "app/BindlessSubstitute.h"
#include "app/GLCurrent.h"
#include "app/IContextProvider.h"
#include "net/VisualTypes.h"
#include "render/deferred/CDeferredRenderer.h"
#include "render/deferred/CShadowCascades.h"
#include "render/deferred/DeferredMath.h"
#include "render/objects/CObjectRenderer.h"
#include "render/objects/CObjectTypeCache.h"
#include "render/objects/ObjectPlacement.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/FrameCameraBlock.h"
#include "scene3d/core/FrameRecords.h"
#include "scene3d/core/GpuResourceRecords.h"

#include <QDir>
#include <QImage>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>
#include <cstring>
#include <vector>

using namespace objects;

namespace
{
constexpr double kR = 6371000.0;
constexpr double kRadToDeg = 180.0 / 3.14159265358979323846;
constexpr int kBoxMesh = 3;
constexpr int kBoxMaterial = 4;
constexpr int kSpotLight = 5;
constexpr int kLitSpotLight = 6;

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

GLBuffer makeBuffer(GLsizeiptr bytes, const void* data)
{
    GLBuffer b = GLBuffer::create();
    currentGLFunctions()->glNamedBufferStorage(b, bytes, data, GL_DYNAMIC_STORAGE_BIT);
    return b;
}

// A camera at the origin looking down -z, 90 degrees, 64 x 64 pixels, lengths in Earth radii as in the scene,
// reversed infinite depth with the near plane at 0.5 m.
SCameraBlock testCamera()
{
    SCameraBlock c;
    std::memset(&c, 0, sizeof(c));
    const float n = float(0.5 / kR);
    const float projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, -1, 0, 0, n, 0};
    std::memcpy(c.projectionMatrix, projection, sizeof(projection));
    std::memcpy(c.projectionMatrixUnjittered, projection, sizeof(projection));
    std::memcpy(c.prevFrameMVP, projection, sizeof(projection));
    c.projectionRow[0] = 1;
    c.projectionRow[2] = 1;
    c.nearPlane = n;
    c.unitsToMeters = float(kR);
    c.metersToUnits = float(1.0 / kR);
    c.viewport[2] = 64;
    c.viewport[3] = 64;
    c.earthCenter[1] = -1.0f;
    c.shadowMapResolution[0] = c.shadowMapResolution[1] = 256;
    return c;
}

// The same camera for the frame preparation: 10 m above the point (0, 0, 1) (latitude 0, longitude 0), looking
// down.
SObjectFrameCamera preparationCamera()
{
    SObjectFrameCamera c;
    c.view.setToIdentity();
    c.view.translate(0, 0, -1.0 - 10.0 / kR);
    const double p[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, -1, 0, 0, 0.5 / kR, 0};
    c.projection = Matrix4x4D(p);
    c.viewportWidth = 64;
    c.viewportHeight = 64;
    c.fieldOfView = 90;
    return c;
}

SObjectPart part(quint8 kind, quint16 resource, QList<SPartMaterial> materials = {})
{
    SObjectPart p;
    p.partKind = kind;
    p.resourceId = resource;
    p.materials = materials;
    return p;
}
// A 64 x 64 target of what the object programs write (emission, surface, velocity and depth). draw() clears the
// surface and the reversed depth, draws the renderer's objects and puts the clip and depth state back.
struct SObjectTargets
{
    GLTexture emission = GLTexture::create(GL_TEXTURE_2D), surface = GLTexture::create(GL_TEXTURE_2D),
              velocity = GLTexture::create(GL_TEXTURE_2D), depth = GLTexture::create(GL_TEXTURE_2D);
    GLFramebuffer fbo = GLFramebuffer::create();

    SObjectTargets()
    {
        auto* g = currentGLFunctions();
        g->glTextureStorage2D(emission, 1, GL_R11F_G11F_B10F, 64, 64);
        g->glTextureStorage2D(surface, 1, GL_RGBA32UI, 64, 64);
        g->glTextureStorage2D(velocity, 1, GL_RG16F, 64, 64);
        g->glTextureStorage2D(depth, 1, GL_DEPTH_COMPONENT32F, 64, 64);
        g->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, emission, 0);
        g->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT1, surface, 0);
        g->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT3, velocity, 0);
        g->glNamedFramebufferTexture(fbo, GL_DEPTH_ATTACHMENT, depth, 0);
        const GLenum drawBuffers[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_NONE, GL_COLOR_ATTACHMENT3};
        g->glNamedFramebufferDrawBuffers(fbo, 4, drawBuffers);
    }

    void draw(CObjectRenderer& renderer)
    {
        auto* g = currentGLFunctions();
        g->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
        g->glViewport(0, 0, 64, 64);
        const GLuint zeros[4] = {0, 0, 0, 0};
        g->glClearBufferuiv(GL_COLOR, 1, zeros);
        g->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
        g->glDepthFunc(GL_GREATER);
        g->glClearDepth(0.0);
        g->glClear(GL_DEPTH_BUFFER_BIT);
        renderer.drawObjects();
        g->glDisable(GL_DEPTH_TEST);
        g->glDepthFunc(GL_LESS);
        g->glClearDepth(1.0);
        g->glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
        g->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    }
};
} // namespace

class ObjectFrameGL : public GLTest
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
        addBoxMesh();
        addSpotLight();
        addLitSpotLight();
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
    // A 4 m cube around its origin: 6 faces of 2 counter-clockwise triangles with outward normals.
    static void addBoxMesh()
    {
        std::vector<float> positions, normals, uvs;
        std::vector<CResourceTables::PoolIndex> triangles;
        for (int axis = 0; axis < 3; ++axis)
            for (int sign = -1; sign <= 1; sign += 2) {
                const int u = (axis + 1) % 3, v = (axis + 2) % 3;
                const CResourceTables::PoolIndex first = CResourceTables::PoolIndex(positions.size() / 3);
                const float corners[4][2] = {{-2, -2}, {2, -2}, {2, 2}, {-2, 2}};
                for (const auto& c : corners) {
                    float p[3], n[3] = {0, 0, 0};
                    p[axis] = 2.0f * float(sign);
                    p[u] = c[0] * float(sign); // mirrored on the negative side: still counter-clockwise outside
                    p[v] = c[1];
                    n[axis] = float(sign);
                    positions.insert(positions.end(), p, p + 3);
                    normals.insert(normals.end(), n, n + 3);
                    uvs.push_back(c[0] > 0 ? 1.0f : 0.0f);
                    uvs.push_back(c[1] > 0 ? 1.0f : 0.0f);
                }
                for (CResourceTables::PoolIndex i : {0u, 1u, 2u, 0u, 2u, 3u})
                    triangles.push_back(first + i);
            }
        CResourceTables::SMeshData mesh;
        for (int i = 0; i < 3; ++i) {
            mesh.box.min[i] = -2.0f;
            mesh.box.max[i] = 2.0f;
        }
        mesh.positions = positions.data();
        mesh.normals = normals.data();
        mesh.texCoords = uvs.data();
        mesh.triangles = triangles.data();
        mesh.vertexCount = int(positions.size() / 3);
        mesh.triangleCount = int(triangles.size() / 3);
        qint32 baseVertex = 0, firstIndex = 0;
        ASSERT_TRUE(tables->appendMesh(kBoxMesh, mesh, &baseVertex, &firstIndex));
        auto lock = tables->lockMeshForWrite(kBoxMesh);
        ASSERT_TRUE(lock.isValid());
        SMeshEntry& e = lock.entry();
        for (int i = 0; i < 3; ++i) {
            e.bboxMin[i] = -2.0f;
            e.bboxMax[i] = 2.0f;
        }
        e.baseVertex = baseVertex;
        e.firstIndex = firstIndex;
        e.ranges = {SMeshRange{0, quint32(mesh.triangleCount)}};
        e.loaded = 1;
        Material red;
        red.albedoColor = 0xFF0000FFu;
        red.roughness = 0.5f;
        ASSERT_TRUE(tables->writeMaterialRecord(kBoxMaterial, red));
    }

    // A spot light (shape 1) that casts shadows (flag bit 2), 60 x 40 degrees, range 0.5 to 30 m.
    static void addSpotLight()
    {
        Light gpu;
        gpu.minRange = 0.5f;
        gpu.maxRange = 30.0f;
        gpu.intensity = 100.0f;
        ASSERT_TRUE(tables->writeLightRecord(kSpotLight, gpu));
        auto lock = tables->lockLightForWrite(kSpotLight);
        ASSERT_TRUE(lock.isValid());
        SLightEntry& e = lock.entry();
        e.record.flags = 0x4u | 0x1u;
        e.record.angle1 = 60.0f;
        e.record.angle2 = 40.0f;
        e.record.minRange = 0.5f;
        e.record.maxRange = 30.0f;
        for (int i = 0; i < 3; ++i) {
            e.bboxMin[i] = -30.0f;
            e.bboxMax[i] = 30.0f;
        }
        e.loaded = 1;
    }

    // A white cone light that casts shadows, 60 x 40 degrees, range 0.5 to 30 m, bright enough to reach 28 m.
    static void addLitSpotLight()
    {
        const double c1 = std::cos(30.0 / kRadToDeg), c2 = std::cos(20.0 / kRadToDeg);
        Light gpu;
        gpu.type = CONE_LIGHT;
        gpu.color = 0xFFFFFFFFu;
        gpu.intensity = 100000.0f * 3.141592e-5f;
        gpu.minRange = 0.5f;
        gpu.maxRange = 30.0f;
        gpu.cosAngles[0] = float(c1);
        gpu.cosAngles[1] = float(c2);
        const float s1 = float(std::sqrt(1.0 - c1 * c1)), s2 = float(std::sqrt(1.0 - c2 * c2));
        const float boxMin[4] = {0.0f, -s1, -s2, 0.5f}, boxMax[4] = {1.0f, s1, s2, 30.0f};
        std::memcpy(gpu.bboxMin, boxMin, sizeof boxMin);
        std::memcpy(gpu.bboxMax, boxMax, sizeof boxMax);
        ASSERT_TRUE(tables->writeLightRecord(kLitSpotLight, gpu));
        auto lock = tables->lockLightForWrite(kLitSpotLight);
        ASSERT_TRUE(lock.isValid());
        SLightEntry& e = lock.entry();
        e.record.flags = 0x4u | 0x1u;
        e.record.angle1 = 60.0f;
        e.record.angle2 = 40.0f;
        e.record.minRange = 0.5f;
        e.record.maxRange = 30.0f;
        for (int i = 0; i < 3; ++i) {
            e.bboxMin[i] = -30.0f;
            e.bboxMax[i] = 30.0f;
        }
        e.loaded = 1;
    }

    // The frame's blocks the object programs read besides the renderer's own buffers.
    struct Frame
    {
        SCameraBlock camera = testCamera();
        std::vector<STileRecord> tiles = std::vector<STileRecord>(8);
        float preexposure[4] = {1, 0, 0, 0};
        float atmosphere[128] = {};
        float lightProjection[5 * 16] = {};
        float splitRange[4 * 4] = {};
        std::vector<GLBuffer> buffers;
    };
    void bindFrame(Frame& f)
    {
        auto* g = gl();
        f.atmosphere[33] = 6371.0f;
        auto uniform = [&](GLuint binding, GLsizeiptr bytes, const void* data) {
            f.buffers.push_back(makeBuffer(bytes, data));
            g->glBindBufferBase(GL_UNIFORM_BUFFER, binding, f.buffers.back());
        };
        uniform(0, sizeof(SCameraBlock), &f.camera);
        uniform(2, sizeof(f.atmosphere), f.atmosphere);
        uniform(3, sizeof(f.preexposure), f.preexposure);
        uniform(7, sizeof(GlobalVisualSettings), &settings);
        uniform(5, sizeof(f.lightProjection), f.lightProjection);
        uniform(6, sizeof(f.splitRange), f.splitRange);
        f.buffers.push_back(makeBuffer(GLsizeiptr(f.tiles.size() * sizeof(STileRecord)), f.tiles.data()));
        g->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, f.buffers.back());
    }

    // A new frame in slot 0 without objects of earlier frames.
    void startFrame()
    {
        renderer->prepareObjects({}, preparationCamera(), {}, 0, 0.0);
        renderer->setFrameSlot(0);
        renderer->resetFrameCounts();
        const quint32 zero = 0;
        gl()->glClearNamedBufferSubData(renderer->lightDrawArguments(), GL_R32UI, 0, 4, GL_RED_INTEGER,
                                        GL_UNSIGNED_INT, &zero);
    }

    static GlobalVisualSettings settings;
    static TestProvider provider;
    static CResourceTables* tables;
    static CObjectRenderer* renderer;
};
GlobalVisualSettings ObjectFrameGL::settings;
TestProvider ObjectFrameGL::provider;
CResourceTables* ObjectFrameGL::tables = nullptr;
CObjectRenderer* ObjectFrameGL::renderer = nullptr;

// One box object of the host: prepared, written, culled and drawn with the GPU's draw counts into a 64 x 64
// G-buffer. It stands 5 m west and 5 m north of the point under the camera, so it must appear in the upper left
// quarter, with its material.
TEST_F(ObjectFrameGL, BoxObjectReadsBackItsMaterialAtItsProjectedPlace)
{
    renderer->typeCache().model(20, 1).levels = {
        SObjectModelLevel{0.0f, 4.0f, {part(SObjectPart::MeshPart, kBoxMesh, {SPartMaterial{kBoxMaterial, -1}})}}};
    SDynamicObject box;
    box.id = 1;
    box.modelType = 20;
    box.modelVariant = 1;
    box.latitude = 5.0 / kR * kRadToDeg;
    box.longitude = -5.0 / kR * kRadToDeg;
    box.altitude = -2.0f; // its top face 10 m below the camera
    box.heading = 90.0f;
    box.absolute = true;
    box.absoluteAltitude = -2.0f;
    startFrame();
    ASSERT_EQ(renderer->prepareObjects({box}, preparationCamera(), {}, 0, 0.0).size(), 1);

    Frame frame;
    bindFrame(frame);
    renderer->buildFrameBuffers({});
    EXPECT_EQ(renderer->frameCounts().nodes, 1);
    EXPECT_EQ(renderer->frameCounts().candidates, 1);
    const auto counters = readBuffer<quint32>(renderer->counters().buffer, 2);
    EXPECT_EQ(counters[0] + counters[1], 1u);

    auto* g = gl();
    SObjectTargets targets;
    targets.draw(*renderer);
    expectNoGLError("object frame");

    std::vector<quint32> words(64 * 64 * 4);
    g->glGetTextureImage(targets.surface, 0, GL_RGBA_INTEGER, GL_UNSIGNED_INT, GLsizei(words.size() * 4),
                         words.data());
    auto albedo = [&](int x, int y) { return words[size_t((y * 64 + x) * 4 + 2)]; };
    QImage image(64, 64, QImage::Format_RGB32);
    int covered = 0, minX = 64, maxX = -1, minY = 64, maxY = -1;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const quint32 a = albedo(x, y);
            image.setPixel(x, 63 - y, qRgb(int(a & 0xFF), int((a >> 8) & 0xFF), int(a >> 24)));
            if ((a >> 24) != 0) {
                ++covered;
                minX = std::min(minX, x), maxX = std::max(maxX, x);
                minY = std::min(minY, y), maxY = std::max(maxY, y);
            }
        }
    if (!qEnvironmentVariableIsEmpty("OBJECT_TEST_PICTURES"))
        image.save(QDir(qEnvironmentVariable("OBJECT_TEST_PICTURES")).filePath(QStringLiteral("object_frame.png")));
    // The top face, 4 m at 10 m: 12.8 pixels around pixel (16, 48) (rows counted from the bottom).
    ASSERT_GT(covered, 100);
    EXPECT_EQ(albedo(16, 48), (101u << 24) | 0x0000FFu);
    // The sides that face the centre of the view widen it towards the centre only.
    EXPECT_GE(minX, 8);
    EXPECT_LE(maxX, 27);
    EXPECT_GE(minY, 37);
    EXPECT_LE(maxY, 56);
    EXPECT_EQ(albedo(48, 16), 0u); // nothing in the opposite corner
}

// Static objects of visible tiles fill the frame in list order up to the first tile that would pass 65535 nodes:
// that tile and every later one are not drawn, with one "Oh no!" line; the copied records are rebased to their
// tile. A mesh sub-mesh with material 0xFFFF makes no candidate.
TEST_F(ObjectFrameGL, TilesStopAtTheFirstThatWouldExceedTheNodeCapacity)
{
    auto tile = [](int nodes) {
        auto t = std::make_shared<STileObjects>();
        t->level = 15;
        t->nodes.resize(nodes);
        return t;
    };
    QVector<std::shared_ptr<const STileObjects>> tiles = {tile(30000), nullptr, tile(30000), tile(9000), tile(1000)};
    startFrame();
    Frame frame;
    bindFrame(frame);
    LogCapture log;
    renderer->buildFrameBuffers(tiles);
    renderer->buildFrameBuffers({}); // a frame without objects does nothing
    EXPECT_EQ(renderer->frameCounts().nodes, 60000);
    EXPECT_EQ(log.count(QStringLiteral("Oh no! The object buffers are full")), 1);
    renderer->resetFrameCounts();
    renderer->buildFrameBuffers(tiles); // still full: not logged again
    EXPECT_EQ(log.count(QStringLiteral("Oh no! The object buffers are full")), 1);
    const auto nodes = readBuffer<Node>(renderer->nodes().buffers[0], 2, 29999);
    EXPECT_EQ(nodes[0].tileIndex, 0);
    EXPECT_EQ(nodes[1].tileIndex, 2);

    // A model whose second sub-mesh names no material.
    renderer->typeCache().model(21, 1).levels = {SObjectModelLevel{
        0.0f, 4.0f,
        {part(SObjectPart::MeshPart, kBoxMesh, {SPartMaterial{kBoxMaterial, -1}, SPartMaterial{kNoMaterial, -1}})}}};
    SDynamicObject o;
    o.id = 2;
    o.modelType = 21;
    o.modelVariant = 1;
    o.absolute = true;
    startFrame();
    ASSERT_EQ(renderer->prepareObjects({o}, preparationCamera(), {}, 0, 0.0).size(), 1);
    renderer->buildFrameBuffers({});
    EXPECT_EQ(renderer->frameCounts().candidates, 1);
    renderer->prepareObjects({}, preparationCamera(), {}, 0, 0.0);
    expectNoGLError("tile capacities");
}

// Animated parts of a tile's objects take this frame's pose of their type: a hidden part's node is invisible, a
// visible one's matrix is the placed matrix times the part's transform.
TEST_F(ObjectFrameGL, AnimatedPartsOfTilesTakeTheirTypesPose)
{
    QVector<STileResourceEntry>& types = renderer->typeCache().staticTypes();
    if (types.size() < 31)
        types.resize(31);
    SObjectPart hidden = part(SObjectPart::MeshPart, kBoxMesh);
    hidden.visible = 0;
    SObjectPart moved = part(SObjectPart::MeshPart, kBoxMesh);
    moved.finalTransform.translate(0, 0, 7);
    types[30].parts = {hidden, moved};
    auto t = std::make_shared<STileObjects>();
    t->level = 16;
    t->nodes.resize(2);
    t->nodes[1].modelToTileMatrix[12] = 1.0f;
    t->animatedParts = {SAnimatedPartRef{0, 30, 0}, SAnimatedPartRef{1, 30, 1}, SAnimatedPartRef{1, 30, 9},
                        SAnimatedPartRef{5, 30, 1}, SAnimatedPartRef{0, 999, 0}};
    startFrame();
    Frame frame;
    bindFrame(frame);
    renderer->buildFrameBuffers({t});
    const auto nodes = readBuffer<Node>(renderer->nodes().buffers[0], 2);
    EXPECT_EQ(nodes[0].visible, 0u);
    EXPECT_EQ(nodes[1].visible, 1u);
    EXPECT_EQ(nodes[1].modelToTileMatrix[12], 1.0f);
    EXPECT_EQ(nodes[1].modelToTileMatrix[14], 7.0f);
    expectNoGLError("animated tile parts");
}

// Spot lights that cast shadows take the 28 local shadow maps in order; the 29th and later get none.
TEST_F(ObjectFrameGL, TwentyNinthSpotLightGetsNoShadowMap)
{
    QList<SObjectPart> parts;
    for (int i = 0; i < 30; ++i)
        parts.append(part(SObjectPart::LightPart, kSpotLight));
    renderer->typeCache().model(22, 1).levels = {SObjectModelLevel{0.0f, 4.0f, parts}};
    SDynamicObject o;
    o.id = 3;
    o.modelType = 22;
    o.modelVariant = 1;
    o.absolute = true;
    startFrame();
    Frame frame;
    bindFrame(frame);
    ASSERT_EQ(renderer->prepareObjects({o}, preparationCamera(), {}, 0, 0.0).size(), 1);
    renderer->buildFrameBuffers({});
    EXPECT_EQ(renderer->frameCounts().lightNodes, 30);
    EXPECT_EQ(renderer->frameCounts().localShadowMaps, kLocalShadowMapCapacity);
    const LightNode* nodes = renderer->lightNodes().data(0);
    EXPECT_EQ(nodes[0].shadowMapIndex, 0);
    EXPECT_EQ(nodes[27].shadowMapIndex, 27);
    EXPECT_EQ(nodes[28].shadowMapIndex, -1);
    EXPECT_EQ(nodes[29].shadowMapIndex, -1);
    const ShadowMap& first = renderer->shadowMaps().data(0)[0];
    EXPECT_EQ(first.lightNodeIndex, 0);
    EXPECT_NE(first.shadowMap, 0u);
    EXPECT_NE(renderer->localShadowMapTexture(27), 0u);
    EXPECT_EQ(renderer->localShadowMapTexture(28), 0u);
    // The vertical axis is flipped: 2n / (top - bottom) with top = -n tan(20 deg).
    EXPECT_NEAR(first.projection[5], -1.0 / std::tan(20.0 / kRadToDeg), 1e-4);
    EXPECT_NEAR(first.projection[0], 1.0 / std::tan(30.0 / kRadToDeg), 1e-4);
    EXPECT_EQ(first.projection[11], -1.0f);
    EXPECT_EQ(renderer->shadowMaps().data(0)[27].lightNodeIndex, 27);
    renderer->cullShadowCasters(false, false); // no candidates: nothing to cull
    renderer->prepareObjects({}, preparationCamera(), {}, 0, 0.0);
    expectNoGLError("local shadow maps");
}

// The host's box under a sun straight behind the camera: cascade 0 (the only valid one) is an orthographic view
// along the camera's axis over 40 x 40 m and 50 m of depth. The shadow culling puts the box into that cascade and
// the caster draw writes its top face, 10 m from the camera, into layer 0 where it projects; elsewhere and in the
// other layers the cascades keep their cleared depth.
TEST_F(ObjectFrameGL, ShadowCastersWriteTheCascadeDepthWhereTheyProject)
{
    renderer->typeCache().model(23, 1).levels = {
        SObjectModelLevel{0.0f, 4.0f, {part(SObjectPart::MeshPart, kBoxMesh, {SPartMaterial{kBoxMaterial, -1}})}}};
    SDynamicObject box;
    box.id = 4;
    box.modelType = 23;
    box.modelVariant = 1;
    box.latitude = 5.0 / kR * kRadToDeg;
    box.longitude = -5.0 / kR * kRadToDeg;
    box.heading = 90.0f;
    box.absolute = true;
    box.absoluteAltitude = -2.0f;
    startFrame();
    ASSERT_EQ(renderer->prepareObjects({box}, preparationCamera(), {}, 0, 0.0).size(), 1);

    Frame frame;
    const float xy = float(kR / 20.0), z = float(kR / 25.0);
    const float ortho[16] = {xy, 0, 0, 0, 0, xy, 0, 0, 0, 0, -z, 0, 0, 0, -1, 1};
    std::memcpy(frame.lightProjection, ortho, sizeof ortho);
    frame.splitRange[0] = 0.0f;
    frame.splitRange[1] = 1.0f;
    bindFrame(frame);
    renderer->buildFrameBuffers({});
    renderer->drawShadowCasters(); // before the culling: nothing
    renderer->cullShadowCasters(false, true);
    ASSERT_TRUE(renderer->shadowCastersCulled());
    EXPECT_EQ(readBuffer<quint32>(renderer->counters().buffer, 1, 2)[0], 1u); // one sun-shadow draw

    auto* g = gl();
    GLTexture depth = GLTexture::create(GL_TEXTURE_2D_ARRAY);
    g->glTextureStorage3D(depth, 1, GL_DEPTH_COMPONENT32F, 64, 64, 4);
    GLFramebuffer fbo = GLFramebuffer::create();
    g->glNamedFramebufferTexture(fbo, GL_DEPTH_ATTACHMENT, depth, 0);
    g->glNamedFramebufferDrawBuffer(fbo, GL_NONE);
    ASSERT_EQ(g->glCheckNamedFramebufferStatus(fbo, GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    g->glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    g->glViewport(0, 0, 64, 64);
    g->glEnable(GL_DEPTH_TEST);
    g->glDepthFunc(GL_LESS);
    g->glDepthMask(GL_TRUE);
    const float one = 1.0f;
    g->glClearNamedFramebufferfv(fbo, GL_DEPTH, 0, &one);
    renderer->drawShadowCasters();
    g->glBindFramebuffer(GL_FRAMEBUFFER, 0);
    expectNoGLError("shadow casters");

    std::vector<float> depths(64 * 64 * 4);
    g->glGetTextureImage(depth, 0, GL_DEPTH_COMPONENT, GL_FLOAT, GLsizei(depths.size() * 4), depths.data());
    auto at = [&](int layer, int x, int y) { return depths[size_t((layer * 64 + y) * 64 + x)]; };
    // The top face spans x -7..-3 m and y 3..7 m: pixels 20.8..27.2 and 36.8..43.2; depth (10 m / 25 m + 1) / 2.
    EXPECT_NEAR(at(0, 24, 40), 0.2f, 1e-3f);
    EXPECT_NEAR(at(0, 22, 38), 0.2f, 1e-3f);
    EXPECT_EQ(at(0, 24, 24), 1.0f); // below the box on the other side of the centre
    EXPECT_EQ(at(0, 48, 16), 1.0f);
    int written = 0;
    for (int layer = 0; layer < 4; ++layer)
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                written += at(layer, x, y) < 1.0f;
    EXPECT_GE(written, 30);
    EXPECT_LE(written, 50); // layer 0 only, about 6.4 x 6.4 pixels
    renderer->prepareObjects({}, preparationCamera(), {}, 0, 0.0);
}

// A spot light 4 m above the host's box, pointing down at it, casts its local shadow map: the casters culled
// into the light's map are drawn from the light and resolved into the slot's moments, which hold the box's depth
// under the light and the cleared (farthest) moments where the cone misses the box.
TEST_F(ObjectFrameGL, SpotLightShadowMapHoldsTheBoxBelowIt)
{
    SObjectPart light = part(SObjectPart::LightPart, kLitSpotLight);
    light.localTransform.translate(0.0f, 0.0f, 6.0f);
    light.localTransform.rotate(90.0f, 0.0f, 1.0f, 0.0f); // the light's forward axis x turned down
    light.finalTransform = light.localTransform;
    renderer->typeCache().model(24, 1).levels = {SObjectModelLevel{
        0.0f, 4.0f, {part(SObjectPart::MeshPart, kBoxMesh, {SPartMaterial{kBoxMaterial, -1}}), light}}};
    SDynamicObject box;
    box.id = 5;
    box.modelType = 24;
    box.modelVariant = 1;
    box.latitude = 5.0 / kR * kRadToDeg;
    box.longitude = -5.0 / kR * kRadToDeg;
    box.heading = 90.0f;
    box.absolute = true;
    box.absoluteAltitude = -2.0f;
    startFrame();
    ASSERT_EQ(renderer->prepareObjects({box}, preparationCamera(), {}, 0, 0.0).size(), 1);

    Frame frame;
    bindFrame(frame);
    renderer->buildFrameBuffers({});
    ASSERT_EQ(renderer->frameCounts().localShadowMaps, 1);
    const GLuint moments = renderer->localShadowMapTexture(0);
    ASSERT_NE(moments, 0u);

    CDeferredRenderer::SParameters small;
    small.shadowMapSize = 64;
    CDeferredRenderer shading(small);
    ASSERT_TRUE(shading.initialize());
    bindFrame(frame); // the deferred renderer's set-up left its own blocks bound
    renderer->renderLocalShadowMaps(shading.shadows().computeResolveProgram(), shading.shadows().exponents());
    ASSERT_TRUE(renderer->shadowCastersCulled());
    const auto lights = readBuffer<quint32>(renderer->counters().buffer, 1, 2 + 4);
    EXPECT_EQ(lights[0], 1u); // the box is the map's one caster
    expectNoGLError("local shadow map");

    auto* g = gl();
    std::vector<float> texels(256 * 256 * 4);
    g->glGetTextureImage(moments, 0, GL_RGBA, GL_FLOAT, GLsizei(texels.size() * 4), texels.data());
    const QPointF far = deferred::evsmWarp(1.0f, shading.shadows().exponents().x(), shading.shadows().exponents().y());
    const float centre = texels[size_t((128 * 256 + 128) * 4)];
    const float corner = texels[0];
    // The top face 4 m from the light: depth ((f + n) / (f - n) - 2 f n / ((f - n) 10) + 1) / 2 of n 0.5, f 30.
    const double ndc = 30.5 / 29.5 - 30.0 / (29.5 * 4.0);
    EXPECT_NEAR(std::log(centre), 42.0 * ndc, 0.05);
    EXPECT_NEAR(corner, float(far.x()), std::fabs(far.x()) * 1e-5);
    shading.releaseGL();
    renderer->prepareObjects({}, preparationCamera(), {}, 0, 0.0);
}

// A renderer made with small capacities draws frame after frame (slots 0, 1, 2, 0) the six boxes of the host in a
// 3 x 2 grid: the boxes whose records fit are drawn where they project, the others are dropped; a tile that no
// longer fits is dropped with one "Oh no!" line. Odd proportions hold as well: fewer draw commands than twice the
// candidates leave the draws with the geometry stage (dynamic objects from their second frame on) the commands past
// the frame's candidates, fewer node transforms than nodes keep the nodes past them from being drawn.
TEST_F(ObjectFrameGL, SmallCapacitiesDrawWhatFitsFrameAfterFrame)
{
    const SCapacities four = capacitiesForNodes(4);
    SCapacities fewDraws = four, fewTransforms = four;
    fewDraws.drawCommands = 6;
    fewTransforms.nodeTransforms = 2;
    const struct
    {
        const char* name;
        SCapacities capacities;
        int firstFrame, laterFrames; // boxes drawn, all among the first four of the queue
        bool firstTwo;               // the boxes drawn are the first two
    } cases[] = {
        {"four nodes", four, 4, 4, false},
        {"six draw commands", fewDraws, 4, 2, false},
        {"two node transforms", fewTransforms, 2, 2, true},
    };
    const double east[3] = {-6.0, 0.0, 6.0}, north[2] = {-5.0, 5.0};
    QVector<SDynamicObject> boxes;
    for (int i = 0; i < 6; ++i) {
        SDynamicObject box;
        box.id = quint64(100 + i);
        box.modelType = 25;
        box.modelVariant = 1;
        box.latitude = north[i / 3] / kR * kRadToDeg;
        box.longitude = east[i % 3] / kR * kRadToDeg;
        box.heading = 90.0f;
        box.absolute = true;
        box.absoluteAltitude = -2.0f; // the top faces 10 m below the camera: 3.2 pixels a metre
        boxes.append(box);
    }
    auto tile = std::make_shared<STileObjects>();
    tile->level = 15;
    tile->nodes.resize(1);

    auto* g = gl();
    SObjectTargets targets;
    // Whether each box's top face (its centre pixel; rows from the bottom) has an albedo.
    auto drawnBoxes = [&](CObjectRenderer& r) {
        targets.draw(r);
        std::vector<quint32> words(64 * 64 * 4);
        g->glGetTextureImage(targets.surface, 0, GL_RGBA_INTEGER, GL_UNSIGNED_INT, GLsizei(words.size() * 4),
                             words.data());
        std::vector<bool> drawn;
        for (int i = 0; i < 6; ++i) {
            const int x = int(std::lround(32.0 + 3.2 * east[i % 3])), y = int(std::lround(32.0 + 3.2 * north[i / 3]));
            drawn.push_back((words[size_t((y * 64 + x) * 4 + 2)] >> 24) != 0);
        }
        return drawn;
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CObjectRenderer::SParameters parameters;
        parameters.cloudImagePattern = QStringLiteral("/nonexistent/cloud_%1.png");
        parameters.capacities = c.capacities;
        CObjectRenderer r(&settings, parameters, tables);
        ASSERT_TRUE(r.initialize(&provider));
        EXPECT_EQ(r.nodes().count, 4);
        r.typeCache().model(25, 1).levels = {SObjectModelLevel{
            0.0f, 4.0f, {part(SObjectPart::MeshPart, kBoxMesh, {SPartMaterial{kBoxMaterial, -1}})}}};
        LogCapture log;
        for (int f = 0; f < 4; ++f) {
            r.beginFrame(f);
            ASSERT_EQ(r.prepareObjects(boxes, preparationCamera(), {}, 0, 0.02 * f).size(), 6);
            Frame frame;
            bindFrame(frame);
            r.buildFrameBuffers({tile});
            EXPECT_EQ(r.frameCounts().nodes, 4) << "frame " << f;
            EXPECT_EQ(r.frameCounts().candidates, 4) << "frame " << f;
            const std::vector<bool> drawn = drawnBoxes(r);
            const int expected = f == 0 ? c.firstFrame : c.laterFrames;
            EXPECT_EQ(std::count(drawn.begin(), drawn.end(), true), expected) << "frame " << f;
            EXPECT_FALSE(drawn[4] || drawn[5]) << "frame " << f;
            if (c.firstTwo) {
                EXPECT_TRUE(drawn[0] && drawn[1]) << "frame " << f;
            }
            r.swapTransformBuffers();
            g->glFinish();
        }
        EXPECT_EQ(log.count(QStringLiteral("Oh no! The object buffers are full")), 1);
        expectNoGLError(c.name);
        r.releaseGL();
    }
}

int main(int argc, char** argv)
{
    return runGLTests(argc, argv);
}
