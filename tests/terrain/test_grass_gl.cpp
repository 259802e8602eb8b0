// Grass on llvmpipe: the frame's commands (patches by level, plants by share, kinds and field types, the 1024-slot
// buffer) and a level-20 tile drawn into a small G-buffer, read back.
#include "GLTestFixture.h"

#include "app/GLCurrent.h"
#include "app/GLObject.h"
#include "app/IContextProvider.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/FrameCameraBlock.h"
#include "scene3d/core/FrameRecords.h"
#include "scene3d/core/STile3D_2.h"
#include "terrain/maps/BlockCompression.h"
#include "terrain/vegetation/CForestRenderer.h"
#include "terrain/vegetation/TileVegetation.h"

#include <QDir>
#include <QImage>
#include <QMatrix4x4>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QVector2D>
#include <QVector3D>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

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
constexpr int kMapSize = 32;

// Appends a plain material record (128 bytes, no maps): flags, linear albedo, one texture repeat per metre (1 m
// blades).
void appendMaterial(std::vector<std::uint32_t>& table, std::uint32_t rgba, std::uint32_t flags = 0)
{
    std::uint32_t m[32] = {};
    m[0] = flags;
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

// A colour map layer as the surface maps store it: BC3 blocks of scaled YCoCg of one colour.
GLTexture yCoCgColourMap(const surfacemap::Texel3& colour)
{
    std::array<surfacemap::Texel3, 16> texels;
    texels.fill(colour);
    const surfacemap::Block block = surfacemap::encodeYCoCgDxt5(texels);
    std::vector<surfacemap::Block> blocks(size_t(kMapSize / 4 * kMapSize / 4), block);
    GLTexture t = GLTexture::create(GL_TEXTURE_2D_ARRAY);
    g()->glTextureStorage3D(t, 1, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, kMapSize, kMapSize, 1);
    g()->glCompressedTextureSubImage3D(t, 0, 0, 0, 0, kMapSize, kMapSize, 1, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT,
                                       GLsizei(blocks.size() * sizeof(surfacemap::Block)), blocks.data());
    g()->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    g()->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    return t;
}

float halfToFloat(std::uint16_t h)
{
    const int exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
    const float sign = (h & 0x8000) ? -1.0f : 1.0f;
    if (exponent == 0)
        return sign * std::ldexp(float(mantissa), -24);
    return sign * std::ldexp(float(mantissa | 0x400), exponent - 25);
}

// The camera-space normal of a packed G-buffer texel (stereographic, as gBuffer_func.glsl packs it).
QVector3D gbufferNormal(const std::uint32_t* texel)
{
    const float px = halfToFloat(std::uint16_t(texel[0] & 0xFFFFu)), py = halfToFloat(std::uint16_t(texel[0] >> 16));
    const float p2 = px * px + py * py;
    return QVector3D(2.0f * px, 2.0f * py, 1.0f - p2) / (1.0f + p2);
}

// A flat 10 m tile of level 20 around (0, 0, 1) Earth radii, seen from 8 m south of its centre, 3 m up, looking
// north and 20 degrees down; its material map marks field 5 on the west half only. What a case changes: the colour
// map layer, the normal map layer, the blade material's colour and flags, the wind.
struct SGrassScene
{
    GLTexture colorMap, normalMap;
    std::uint32_t bladeColour = 0xFF20C020u; // green blades
    std::uint32_t bladeFlags = 0;
    bool groundNormalMaps = false;
    QVector2D windVector;
    float windSpeed = 0.0f;
    QMatrix4x4 view;

    // Draws the grass into a small G-buffer; the packed surface texels, rows bottom up.
    std::vector<std::uint32_t> draw(CForestRenderer& renderer)
    {
        const double W = 10.0 / kEarthRadius;
        const int coordSize = 16;
        std::vector<float> coords;
        for (int y = 0; y < coordSize; ++y)
            for (int x = 0; x < coordSize; ++x) {
                // Texel centres with a border of 1.5 texels map to the tile coordinates 0..1.
                const double tx = (x + 0.5 - 1.5) / (coordSize - 3.0), ty = (y + 0.5 - 1.5) / (coordSize - 3.0);
                coords.insert(coords.end(), {float((tx - 0.5) * W), float((ty - 0.5) * W), 0.0f, 0.0f});
            }
        std::vector<float> heights(size_t(kMapSize * kMapSize), 0.0f);
        std::vector<std::uint8_t> mask(size_t(kMapSize * kMapSize * 4), 0), colour(size_t(kMapSize * kMapSize * 4), 128);
        std::vector<std::uint8_t> material(size_t(kMapSize * kMapSize * 4), 0);
        for (int y = 0; y < kMapSize; ++y)
            for (int x = 0; x < kMapSize; ++x) {
                const size_t i = size_t(y * kMapSize + x) * 4;
                mask[i + 1] = 255; // grass everywhere the field allows
                material[i + 2] = x < kMapSize / 2 ? 5 : 0;
            }
        GLTexture surfaceMask = arrayTexture(GL_RGBA8, kMapSize, GL_RGBA, GL_UNSIGNED_BYTE, mask.data());
        if (!colorMap.isValid())
            colorMap = arrayTexture(GL_RGBA8, kMapSize, GL_RGBA, GL_UNSIGNED_BYTE, colour.data());
        GLTexture coordMap = arrayTexture(GL_RGBA32F, coordSize, GL_RGBA, GL_FLOAT, coords.data(), GL_LINEAR);
        GLTexture heightMap = arrayTexture(GL_R32F, kMapSize, GL_RED, GL_FLOAT, heights.data());
        GLTexture materialMap = arrayTexture(GL_RGBA8UI, kMapSize, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, material.data());
        const GLuint units[] = {surfaceMask, colorMap, coordMap, normalMap.isValid() ? normalMap.id() : 0u, heightMap,
                                materialMap};
        for (int u = 0; u < 6; ++u)
            g()->glBindTextureUnit(GLuint(u), units[u]);

        const QVector3D eye(0.0f, -8.0f, 3.0f);
        view = QMatrix4x4();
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
        cam.timeStamp = 250.0f;
        QMatrix4x4 identity;
        // The local frame is the tile's (x east, y north, z up), in Earth radii like camera space.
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
        appendMaterial(table, bladeColour, bladeFlags); // material 1: the blades
        table.resize(512 * 32, 0);
        GLBuffer materials = GLBuffer::create();
        g()->glNamedBufferStorage(materials, GLsizeiptr(table.size() * 4), table.data(), 0);

        EXPECT_TRUE(renderer.addGrassKind(2, QByteArray::fromHex("0000" "0100")));
        EXPECT_TRUE(renderer.addVegetationType(5, typeBytes(0.0f, {{2, 100}})));
        STileVegetationLists lists;
        lists.fieldTypes = {5};
        QVector<STile3D_2> visible{grassTile(20, lists)};
        renderer.setFrameSlot(0);
        renderer.buildGrass(visible);
        EXPECT_EQ(renderer.grassCommandCount(), 1);
        renderer.setGrassFrame(false, windVector, windSpeed);
        renderer.setGroundNormalMaps(groundNormalMaps);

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
        EXPECT_EQ(g()->glCheckNamedFramebufferStatus(fbo, GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
        const GLuint zero[4] = {0, 0, 0, 0};
        const float depthZero = 0.0f;
        g()->glClearNamedFramebufferuiv(fbo, GL_COLOR, 1, zero);
        g()->glClearNamedFramebufferfv(fbo, GL_DEPTH, 0, &depthZero);
        g()->glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        g()->glViewport(0, 0, kW, kH);
        g()->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
        // Without a model table the renderer binds none: the test's table stands in for it at uniform 9.
        g()->glBindBufferBase(GL_UNIFORM_BUFFER, 9, materials);
        renderer.renderGrass();
        g()->glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
        g()->glBindFramebuffer(GL_FRAMEBUFFER, 0);

        std::vector<std::uint32_t> pixels(size_t(kW * kH * 4));
        g()->glGetTextureImage(packed, 0, GL_RGBA_INTEGER, GL_UNSIGNED_INT, GLsizei(pixels.size() * 4), pixels.data());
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
        return pixels;
    }
};

bool isGrass(const std::vector<std::uint32_t>& pixels, int x, int y)
{
    return (pixels[size_t(y * kW + x) * 4 + 2] >> 24) == 3u;
}

// The sRGB albedo bytes of a G-buffer texel.
QVector3D albedoOf(const std::vector<std::uint32_t>& pixels, int x, int y)
{
    const std::uint32_t c = pixels[size_t(y * kW + x) * 4 + 2];
    return QVector3D(float(c & 0xFF), float((c >> 8) & 0xFF), float((c >> 16) & 0xFF)) / 255.0f;
}
} // namespace

TEST_F(GrassGL, LevelTwentyTileGrowsGrassWhereItsFieldIs)
{
    SGrassScene scene;
    const std::vector<std::uint32_t> pixels = scene.draw(*renderer);
    int left = 0, right = 0;
    int greenish = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            if (!isGrass(pixels, x, y))
                continue;
            // A blade reaches half a metre past its foot: the right count starts 16 pixels past the middle.
            if (x < kW / 2)
                ++left;
            else if (x >= kW / 2 + 16)
                ++right;
            const QVector3D c = albedoOf(pixels, x, y);
            if (c.y() > c.x() + 40.0f / 255.0f)
                ++greenish;
        }
    EXPECT_GT(left, kW * kH / 20) << left << " " << right;
    EXPECT_LT(right, left / 20 + 1) << left << " " << right;
    EXPECT_GT(greenish, left / 2);
    expectNoGLError("grass draw");
}

// Grey blade materials take the ground's colour as their tint: the colour map holds BC3 blocks of scaled YCoCg,
// decoded before it tints (read as RGB, a reddish brown ground would give blades of another hue entirely). The
// blades are lit with the ground's normal from the tile's normal map, not with their own faces' normals.
TEST_F(GrassGL, GreyBladesTakeTheGroundsHueAndNormal)
{
    struct Ground
    {
        const char* name;
        surfacemap::Texel3 colour; // linear
    };
    const Ground grounds[] = {{"reddish brown", {0.35f, 0.18f, 0.08f}}, {"dark green", {0.08f, 0.25f, 0.05f}},
                              {"grey blue", {0.15f, 0.2f, 0.3f}}};
    for (const Ground& ground : grounds) {
        SCOPED_TRACE(ground.name);
        SGrassScene scene;
        scene.bladeColour = 0xFF7F7F7Fu; // grey 0.5
        scene.bladeFlags = 1u << 16;     // grey albedo: tinted by twice the ground's colour
        scene.colorMap = yCoCgColourMap(ground.colour);
        // The normal map: the ground tilted towards the east (x 0.8 of 0..1 is +0.6).
        std::vector<std::uint8_t> normals(size_t(kMapSize * kMapSize * 2));
        for (size_t i = 0; i < normals.size(); i += 2) {
            normals[i] = 204;
            normals[i + 1] = 128;
        }
        scene.normalMap = arrayTexture(GL_RG8, kMapSize, GL_RG, GL_UNSIGNED_BYTE, normals.data(), GL_LINEAR);
        scene.groundNormalMaps = true;
        const std::vector<std::uint32_t> pixels = scene.draw(*renderer);
        // The tint is 2 x the ground's colour times the grey 0.5: the ground's colour itself (in sRGB bytes).
        const auto srgb = [](float c) { return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f; };
        const QVector3D expected(srgb(ground.colour[0]), srgb(ground.colour[1]), srgb(ground.colour[2]));
        // The expected camera-space normal: (0.6, 0, 0.8) east-up in the local frame, seen through the view.
        const QVector3D normal = scene.view.mapVector(QVector3D(0.6f, 0.0f, 0.8f)).normalized();
        int n = 0;
        QVector3D sum, normalSum;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                if (isGrass(pixels, x, y)) {
                    sum += albedoOf(pixels, x, y);
                    normalSum += gbufferNormal(&pixels[size_t(y * kW + x) * 4]);
                    ++n;
                }
        ASSERT_GT(n, kW * kH / 20);
        const QVector3D mean = sum / float(n);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(mean[k], expected[k], 0.06f) << "channel " << k;
        EXPECT_GT(QVector3D::dotProduct(normalSum.normalized(), normal), 0.98f)
            << "blades lit with the ground's normal";
    }
    expectNoGLError("grey grass");
}

// With wind the blades turn across it and bend downwind: seen from the south, a wind from the west lays the blades
// over to the east (right) and lower; without wind they stand.
TEST_F(GrassGL, WindBendsTheBladesDownwind)
{
    const auto measure = [&](float speed) {
        SGrassScene scene;
        scene.windVector = QVector2D(1.0f, 0.0f); // towards the east
        scene.windSpeed = speed;
        const std::vector<std::uint32_t> pixels = scene.draw(*renderer);
        // The top of the grass per column (rows from the bottom) and the grass pixels' mean column.
        double top = 0.0, columns = 0.0;
        int n = 0, tops = 0;
        for (int x = 0; x < kW; ++x) {
            int highest = -1;
            for (int y = 0; y < kH; ++y)
                if (isGrass(pixels, x, y)) {
                    highest = y;
                    columns += x;
                    ++n;
                }
            if (highest >= 0) {
                top += highest;
                ++tops;
            }
        }
        return std::make_pair(tops ? top / tops : 0.0, n ? columns / n : 0.0);
    };
    const auto still = measure(0.0f);
    const auto gale = measure(15.0f);
    std::printf("grass top %.1f -> %.1f rows, mean column %.1f -> %.1f\n", still.first, gale.first, still.second,
                gale.second);
    EXPECT_LT(gale.first, still.first - 1.0) << "bent blades stand lower";
    EXPECT_GT(gale.second, still.second + 0.5) << "bent downwind, to the east";
    expectNoGLError("grass in the wind");
}

int main(int argc, char** argv)
{
    return runGLTests(argc, argv);
}
