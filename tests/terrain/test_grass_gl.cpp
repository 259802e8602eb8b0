// Grass on llvmpipe: the frame's commands (patches by level, plants by share, kinds and field types, the 1024-slot
// buffer) and a level-20 tile drawn into a small G-buffer, read back.
#include "GLTestFixture.h"

#include "app/GLCurrent.h"
#include "app/GLObject.h"
#include "app/IContextProvider.h"
#include "scene3d/CachedTile_2.h"
#include "scene3d/FrameCameraBlock.h"
#include "scene3d/FrameRecords.h"
#include "scene3d/STile3D_2.h"
#include "terrain/vegetation/CForestRenderer.h"
#include "terrain/vegetation/TileVegetation.h"

#include <QDir>
#include <QImage>
#include <QMatrix4x4>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>
#include <cstring>

using namespace forest;

namespace
{
class TestProvider : public IContextProvider
{};

QOpenGLFunctions_4_5_Compatibility* g()
{
    return currentGLFunctions();
}

// A vegetation type record (big-endian): texture ids none, the parameter, order 1, entries (kind, share).
QByteArray typeBytes(float parameter, std::vector<std::pair<int, int>> entries)
{
    QByteArray b = QByteArray::fromHex("ffffffff");
    quint32 p = 0;
    std::memcpy(&p, &parameter, 4);
    for (int s = 24; s >= 0; s -= 8)
        b.append(char((p >> s) & 0xFF));
    b.append(char(1)).append(char(entries.size()));
    for (const auto& e : entries)
        b.append(char(e.first >> 8)).append(char(e.first & 0xFF)).append(char(e.second));
    return b;
}

// A visible tile of a level whose level-18 record carries the lists.
STile3D_2 grassTile(int level, const STileVegetationLists& lists)
{
    STile3D_2 t;
    t.level = quint8(level);
    auto record = std::make_shared<CachedTile_2>();
    record->flags = quint32(18) << CachedTile_2::LevelShift;
    record->resources.forest = std::make_shared<STileForest>(lists);
    t.level18Ancestor = record;
    return t;
}
} // namespace

class GrassGL : public GLTest
{
protected:
    void SetUp() override
    {
        GLTest::SetUp();
        renderer = std::make_unique<CForestRenderer>(settings());
        ASSERT_TRUE(renderer->initialize(&provider));
        ASSERT_NE(renderer->grassProgram(), 0u);
    }
    void TearDown() override
    {
        renderer.reset();
        GLTest::TearDown();
    }
    static CForestRenderer::SSettings settings()
    {
        CForestRenderer::SSettings s;
        s.imposterTextureSize = 32;
        s.forestTextureSize = 64;
        return s;
    }
    std::vector<IndirectDrawArrays> build(const std::vector<CForestRenderer::SGrassTile>& tiles,
                                          std::vector<GrassInstance>* entries = nullptr, int capacity = 1024,
                                          bool* overflow = nullptr)
    {
        std::vector<IndirectDrawArrays> commands(static_cast<size_t>(capacity));
        std::vector<GrassInstance> e(static_cast<size_t>(capacity));
        bool o = false;
        const int n = renderer->buildGrassCommands(tiles, commands.data(), e.data(), capacity, &o);
        commands.resize(size_t(n));
        e.resize(size_t(n));
        if (entries)
            *entries = e;
        if (overflow)
            *overflow = o;
        return commands;
    }

    TestProvider provider;
    std::unique_ptr<CForestRenderer> renderer;
};

TEST_F(GrassGL, CommandsFollowLevelsSharesAndKinds)
{
    // Field type 5: kind 2 at 100 %, kind 3 at 0 %, kind 4 at 50 %. Type 6 is a forest type (no grass).
    ASSERT_TRUE(renderer->addVegetationType(5, typeBytes(0.0f, {{2, 100}, {3, 0}, {4, 50}})));
    ASSERT_TRUE(renderer->addVegetationType(6, typeBytes(1.0f, {{2, 100}})));
    STileVegetationLists lists;
    lists.fieldTypes = {5, 6};
    struct Case
    {
        int level;
        int commands;
        std::uint32_t patches;
    };
    for (const Case c : {Case{19, 0, 0}, Case{20, 3, 256}, Case{22, 3, 16}, Case{24, 3, 1}, Case{25, 3, 1}}) {
        std::vector<GrassInstance> entries;
        const auto commands = build({{7, c.level, &lists}}, &entries);
        ASSERT_EQ(int(commands.size()), c.commands) << c.level;
        if (c.commands == 0)
            continue;
        EXPECT_EQ(commands[0].instanceCount, c.patches) << c.level;
        // (plants, patches, plant offset, kind): the kinds' plants follow each other.
        EXPECT_EQ(commands[0].vertexCount, 64u);
        EXPECT_EQ(commands[0].baseInstance, 2u);
        EXPECT_EQ(commands[1].vertexCount, 0u); // 0 %: a command drawing nothing
        EXPECT_EQ(commands[1].baseVertex, 64u);
        EXPECT_EQ(commands[2].vertexCount, 32u);
        EXPECT_EQ(commands[2].baseVertex, 64u);
        EXPECT_EQ(commands[2].baseInstance, 4u);
        EXPECT_EQ(entries[2].words[0], 7u); // the tile's record
        EXPECT_EQ(entries[2].words[1], 5u); // the field type
    }
}

TEST_F(GrassGL, RegionsGiveFieldTypesThroughTheRegionHash)
{
    ASSERT_TRUE(renderer->addVegetationType(9, typeBytes(0.0f, {{1, 100}})));
    ASSERT_TRUE(renderer->addVegetationType(3, typeBytes(0.0f, {{2, 25}})));
    QHash<quint16, QPair<quint16, quint16>> regions;
    regions.insert(0x1234, qMakePair(quint16(4), quint16(9))); // forest 4, field 9
    regions.insert(0, qMakePair(quint16(0), quint16(3)));      // the tile's default region: field 3
    renderer->setRegionHash(&regions);
    STileVegetationLists lists;
    lists.regionKeys = {0x1234, 0x7777}; // 0x7777 is not in the hash: field 0, which is not described
    lists.fieldTypes = {9};              // already there through the region: drawn once
    std::vector<GrassInstance> entries;
    const auto commands = build({{0, 21, &lists}}, &entries);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(entries[0].words[1], 9u);
    EXPECT_EQ(commands[0].vertexCount, 64u);
    EXPECT_EQ(entries[1].words[1], 3u);
    EXPECT_EQ(commands[1].vertexCount, 16u);
    EXPECT_EQ(commands[1].instanceCount, 64u);
    renderer->setRegionHash(nullptr);
}

TEST_F(GrassGL, FullCommandBufferEndsTheFrameWithOneMessage)
{
    // Three kinds per tile: 342 tiles would need 1026 commands; 1024 are written, checked command by command.
    ASSERT_TRUE(renderer->addVegetationType(5, typeBytes(0.0f, {{1, 10}, {2, 20}, {3, 30}})));
    STileVegetationLists lists;
    lists.fieldTypes = {5};
    QVector<STile3D_2> visible;
    for (int i = 0; i < 342; ++i)
        visible.append(grassTile(20, lists));
    visible.insert(1, grassTile(18, lists)); // no grass at 18
    LogCapture log;
    renderer->setFrameSlot(1);
    renderer->buildGrass(visible);
    EXPECT_EQ(renderer->grassCommandCount(), 1024);
    EXPECT_EQ(log.count(QStringLiteral("Oh no! The grass buffer is too small")), 1);
    const IndirectDrawArrays* commands = renderer->grassCommands().data(1);
    const GrassInstance* entries = renderer->grassInstances().data(1);
    EXPECT_EQ(commands[1023].baseInstance, 1u + 1023u % 3u);
    EXPECT_EQ(entries[3].words[0], 2u); // the second grass tile is record 2 (record 1 is the level-18 tile)
    EXPECT_EQ(entries[1023].words[0], 342u);
    // The next frame fits: no message.
    log.clear();
    visible.resize(10);
    renderer->buildGrass(visible);
    EXPECT_EQ(renderer->grassCommandCount(), 27);
    EXPECT_EQ(log.count(QStringLiteral("Oh no!")), 0);
    renderer->buildGrass({});
    EXPECT_EQ(renderer->grassCommandCount(), 0);
}

// ---------------------------------------------------------------- drawn

namespace
{
constexpr double kEarthRadius = 6371000.0;
constexpr int kW = 96, kH = 64;

// Appends a plain material record (128 bytes, no maps): linear albedo, one texture repeat per metre (1 m blades).
void appendMaterial(std::vector<std::uint32_t>& table, std::uint32_t rgba)
{
    std::uint32_t m[32] = {};
    m[1] = rgba;
    float roughness = 1.0f, opacity = 1.0f, scale = 1.0f;
    std::memcpy(&m[4], &roughness, 4);
    std::memcpy(&m[5], &opacity, 4);
    std::memcpy(&m[8], &scale, 4);
    std::memcpy(&m[9], &scale, 4);
    m[12] = std::uint32_t(-1);
    table.insert(table.end(), m, m + 32);
}

GLTexture arrayTexture(GLenum format, int size, GLenum pixelFormat, GLenum type, const void* data,
                       GLenum filter = GL_NEAREST)
{
    GLTexture t = GLTexture::create(GL_TEXTURE_2D_ARRAY);
    g()->glTextureStorage3D(t, 1, format, size, size, 1);
    g()->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, filter);
    g()->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, filter);
    g()->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    g()->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    g()->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    g()->glTextureSubImage3D(t, 0, 0, 0, 0, size, size, 1, pixelFormat, type, data);
    g()->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    return t;
}
} // namespace

TEST_F(GrassGL, LevelTwentyTileGrowsGrassWhereItsFieldIs)
{
    // A flat 10 m tile around (0, 0, 1) Earth radii, seen from 8 m south of its centre, 3 m up. Its material map
    // marks field 5 on the west half only: grass stands in the left part of the picture and nowhere right of it.
    const double W = 10.0 / kEarthRadius;
    const int coordSize = 16, mapSize = 32;
    std::vector<float> coords;
    for (int y = 0; y < coordSize; ++y)
        for (int x = 0; x < coordSize; ++x) {
            // Texel centres with a border of 1.5 texels map to the tile coordinates 0..1.
            const double tx = (x + 0.5 - 1.5) / (coordSize - 3.0), ty = (y + 0.5 - 1.5) / (coordSize - 3.0);
            coords.insert(coords.end(), {float((tx - 0.5) * W), float((ty - 0.5) * W), 0.0f, 0.0f});
        }
    std::vector<float> heights(size_t(mapSize * mapSize), 0.0f);
    std::vector<std::uint8_t> mask(size_t(mapSize * mapSize * 4), 0), colour(size_t(mapSize * mapSize * 4), 128);
    std::vector<std::uint8_t> material(size_t(mapSize * mapSize * 4), 0);
    for (int y = 0; y < mapSize; ++y)
        for (int x = 0; x < mapSize; ++x) {
            const size_t i = size_t(y * mapSize + x) * 4;
            mask[i + 1] = 255; // grass everywhere the field allows
            material[i + 2] = x < mapSize / 2 ? 5 : 0;
        }
    GLTexture surfaceMask = arrayTexture(GL_RGBA8, mapSize, GL_RGBA, GL_UNSIGNED_BYTE, mask.data());
    GLTexture colorMap = arrayTexture(GL_RGBA8, mapSize, GL_RGBA, GL_UNSIGNED_BYTE, colour.data());
    GLTexture coordMap = arrayTexture(GL_RGBA32F, coordSize, GL_RGBA, GL_FLOAT, coords.data(), GL_LINEAR);
    GLTexture heightMap = arrayTexture(GL_R32F, mapSize, GL_RED, GL_FLOAT, heights.data());
    GLTexture materialMap = arrayTexture(GL_RGBA8UI, mapSize, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, material.data());
    const GLuint units[] = {surfaceMask, colorMap, coordMap, colorMap, heightMap, materialMap};
    for (int u = 0; u < 6; ++u)
        g()->glBindTextureUnit(GLuint(u), units[u]);

    // Camera: 8 m south and 3 m above the centre, looking north and 20 degrees down.
    const QVector3D eye(0.0f, -8.0f, 3.0f);
    QMatrix4x4 view;
    view.lookAt(eye, QVector3D(0.0f, 0.0f, 0.0f), QVector3D(0.0f, 0.0f, 1.0f));
    // Tile space (Earth radii around the origin) to camera space (Earth radii) through the view in metres.
    QMatrix4x4 toCamera;
    toCamera.scale(float(1.0 / kEarthRadius));
    toCamera *= view;
    toCamera.scale(float(kEarthRadius));
    SCameraBlock cam{};
    const float fovy = 60.0f * float(M_PI) / 180.0f;
    const float aspect = float(kW) / float(kH);
    cam.projectionRow[0] = 1.0f / (std::tan(fovy / 2.0f) * aspect);
    cam.projectionRow[2] = 1.0f / std::tan(fovy / 2.0f);
    cam.nearPlane = float(0.1 / kEarthRadius);
    cam.farPlane = 1.0f;
    cam.unitsToMeters = float(kEarthRadius);
    cam.metersToUnits = float(1.0 / kEarthRadius);
    cam.viewport[2] = kW;
    cam.viewport[3] = kH;
    cam.lodFactor = 10.0f;
    QMatrix4x4 identity;
    std::memcpy(cam.localToCamera, view.constData(), sizeof cam.localToCamera);
    std::memcpy(cam.cameraToLocal, view.inverted().constData(), sizeof cam.cameraToLocal);
    std::memcpy(cam.projectionMatrix, identity.constData(), 64);
    GLBuffer camera = GLBuffer::create();
    g()->glNamedBufferStorage(camera, sizeof cam, &cam, 0);
    g()->glBindBufferBase(GL_UNIFORM_BUFFER, 0, camera);
    std::vector<char> settingsBlock(4096, 0);
    GLBuffer settings = GLBuffer::create();
    g()->glNamedBufferStorage(settings, GLsizeiptr(settingsBlock.size()), settingsBlock.data(), 0);
    g()->glBindBufferBase(GL_UNIFORM_BUFFER, 7, settings);

    // The tile record: level 20, all quadrants, origin (0, 0, 1); tile space is world minus origin, whose z is
    // the local up (rotated into the view's frame by the lookAt above through the metre scale).
    STileRecord tile{};
    tile.level = 20;
    tile.visibilityFlag = 0xF;
    tile.lodCount = 1;
    tile.ij0[0] = 12345;
    tile.ij0[1] = 678;
    tile.origin[2] = 1.0;
    std::memcpy(tile.tileToCamera, toCamera.constData(), sizeof tile.tileToCamera);
    GLBuffer tiles = GLBuffer::create();
    g()->glNamedBufferStorage(tiles, sizeof tile, &tile, 0);
    g()->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, tiles);

    std::vector<std::uint32_t> table;
    appendMaterial(table, 0xFF101010u);
    appendMaterial(table, 0xFF20C020u); // material 1: green blades
    table.resize(512 * 32, 0);
    GLBuffer materials = GLBuffer::create();
    g()->glNamedBufferStorage(materials, GLsizeiptr(table.size() * 4), table.data(), 0);

    ASSERT_TRUE(renderer->addGrassKind(2, QByteArray::fromHex("0000" "0100")));
    ASSERT_TRUE(renderer->addVegetationType(5, typeBytes(0.0f, {{2, 100}})));
    STileVegetationLists lists;
    lists.fieldTypes = {5};
    QVector<STile3D_2> visible{grassTile(20, lists)};
    renderer->setFrameSlot(0);
    renderer->buildGrass(visible);
    ASSERT_EQ(renderer->grassCommandCount(), 1);

    // A small G-buffer: emission, packed surface, reversed depth.
    GLTexture emission = GLTexture::create(GL_TEXTURE_2D), packed = GLTexture::create(GL_TEXTURE_2D),
              depth = GLTexture::create(GL_TEXTURE_2D);
    g()->glTextureStorage2D(emission, 1, GL_R11F_G11F_B10F, kW, kH);
    g()->glTextureStorage2D(packed, 1, GL_RGBA32UI, kW, kH);
    g()->glTextureStorage2D(depth, 1, GL_DEPTH_COMPONENT32F, kW, kH);
    GLFramebuffer fbo = GLFramebuffer::create();
    g()->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, emission, 0);
    g()->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT1, packed, 0);
    g()->glNamedFramebufferTexture(fbo, GL_DEPTH_ATTACHMENT, depth, 0);
    const GLenum buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    g()->glNamedFramebufferDrawBuffers(fbo, 2, buffers);
    ASSERT_EQ(g()->glCheckNamedFramebufferStatus(fbo, GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    const GLuint zero[4] = {0, 0, 0, 0};
    const float depthZero = 0.0f;
    g()->glClearNamedFramebufferuiv(fbo, GL_COLOR, 1, zero);
    g()->glClearNamedFramebufferfv(fbo, GL_DEPTH, 0, &depthZero);
    g()->glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    g()->glViewport(0, 0, kW, kH);
    g()->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    // Without a model table the renderer binds none: the test's table stands in for it at uniform 9.
    g()->glBindBufferBase(GL_UNIFORM_BUFFER, 9, materials);
    renderer->renderGrass();
    g()->glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
    g()->glBindFramebuffer(GL_FRAMEBUFFER, 0);

    std::vector<std::uint32_t> pixels(size_t(kW * kH * 4));
    g()->glGetTextureImage(packed, 0, GL_RGBA_INTEGER, GL_UNSIGNED_INT, GLsizei(pixels.size() * 4), pixels.data());
    int left = 0, right = 0;
    int greenish = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const std::uint32_t* p = &pixels[size_t(y * kW + x) * 4];
            if ((p[2] >> 24) != 3u)
                continue;
            // A blade reaches half a metre past its foot: the right count starts 16 pixels past the middle.
            if (x < kW / 2)
                ++left;
            else if (x >= kW / 2 + 16)
                ++right;
            const std::uint32_t c = p[2];
            if (((c >> 8) & 0xFF) > (c & 0xFF) + 40)
                ++greenish;
        }
    if (!qEnvironmentVariableIsEmpty("FOREST_TEST_PICTURES")) {
        // The albedo of the grass pixels, rows top down.
        QImage image(kW, kH, QImage::Format_RGB32);
        image.fill(Qt::black);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const std::uint32_t c = pixels[size_t(y * kW + x) * 4 + 2];
                if ((c >> 24) == 3u)
                    image.setPixel(x, kH - 1 - y, qRgb(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)));
            }
        image.scaled(4 * kW, 4 * kH).save(QDir(qEnvironmentVariable("FOREST_TEST_PICTURES")).filePath("grass.png"));
    }
    EXPECT_GT(left, kW * kH / 20) << left << " " << right;
    EXPECT_LT(right, left / 20 + 1) << left << " " << right;
    EXPECT_GT(greenish, left / 2);
    expectNoGLError("grass draw");
}

int main(int argc, char** argv)
{
    return runGLTests(argc, argv);
}
