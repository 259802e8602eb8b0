// The building renderer on llvmpipe: its programs, the compute pass that culls footprints and writes the indirect
// commands, and the G-buffer draw of buildings and bridges read back from a small frame seen from above.
#include "GLTestFixture.h"
#include "PreparedPrograms.h"
#include "app/CProgramPreparation.h"
#include "StubViewer.h"

#include "app/GLCurrent.h"
#include "net/VisualTypes.h"
#include "terrain/buildings/CBuildingRenderer.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/FrameCameraBlock.h"
#include "scene3d/core/FrameRecords.h"
#include "scene3d/core/GpuResourceRecords.h"
#include "scene3d/core/PreparedTileData.h"
#include "scene3d/core/STile3D_2.h"

#include <QDir>
#include <QImage>
#include <QMatrix4x4>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QVector3D>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using namespace buildings;

namespace
{
constexpr double kR = 6371000.0;
constexpr int kSize = 128;
constexpr double kTileMetres = 200.0;
constexpr double kCameraHeight = 60.0;
constexpr int kRoofMaterial = 40, kWallMaterial = 41, kBasementMaterial = 42, kDeckMaterial = 43, kSupportMaterial = 44;

GLBuffer makeBuffer(GLsizeiptr bytes, const void* data)
{
    GLBuffer b = GLBuffer::create();
    currentGLFunctions()->glNamedBufferStorage(b, bytes, data, GL_DYNAMIC_STORAGE_BIT);
    return b;
}

// A camera kCameraHeight above the tile's origin looking straight down (x east, y north on the image), 90 degrees,
// reversed infinite depth.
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
    c.viewport[2] = kSize;
    c.viewport[3] = kSize;
    c.lodFactor = 30.0f;
    c.earthCenter[1] = -1.0f;
    return c;
}

QByteArray beBuildingType(quint16 roof, quint16 wall, quint16 window, quint16 basement, float height, quint16 roofType,
                          float roofHeight, quint32 room)
{
    QByteArray b;
    auto u16 = [&](quint16 v) { b.append(char(v >> 8)).append(char(v & 0xFF)); };
    auto u32 = [&](quint32 v) {
        u16(quint16(v >> 16));
        u16(quint16(v));
    };
    auto f32 = [&](float f) {
        quint32 v;
        std::memcpy(&v, &f, 4);
        u32(v);
    };
    u16(roof), u16(wall), u16(window), u16(basement), f32(height), u16(roofType), f32(roofHeight), u32(room);
    return b;
}

QByteArray beBridgeType(quint16 road, quint16 support, quint16 kind, float width)
{
    QByteArray b;
    for (quint16 v : {road, support, kind})
        b.append(char(v >> 8)).append(char(v & 0xFF));
    quint32 w;
    std::memcpy(&w, &width, 4);
    for (int s = 24; s >= 0; s -= 8)
        b.append(char((w >> s) & 0xFF));
    return b;
}

// Tile coordinate of metres east and north of the tile's centre.
quint32 uvOf(double east, double north)
{
    const double u = 0.5 + east / kTileMetres, v = 0.5 + north / kTileMetres;
    return quint32(std::lround(u * 65535.0)) | (quint32(std::lround(v * 65535.0)) << 16);
}

// Pixel (x right, y up) of a point metres east and north of the tile's centre and metres above the ground.
QPointF pixelOf(double east, double north, double height)
{
    const double d = kCameraHeight - height;
    return {kSize / 2.0 * (1.0 + east / d), kSize / 2.0 * (1.0 + north / d)};
}
} // namespace

class BuildingGL : public GLTest
{
public:
    static void SetUpTestSuite()
    {
        GLTest::SetUpTestSuite();
        glContext()->makeCurrent();
        ASSERT_TRUE(resourceTables().createGpuBuffers());
        auto material = [](int slot, quint32 colour) {
            Material m;
            m.albedoColor = colour;
            m.roughness = 0.5f;
            m.scaleFactor[0] = m.scaleFactor[1] = 1.0f;
            ASSERT_TRUE(resourceTables().writeMaterialRecord(slot, m));
        };
        material(kRoofMaterial, 0xFF0000FFu);     // red
        material(kWallMaterial, 0xFFFF0000u);     // blue
        material(kBasementMaterial, 0xFF00FF00u); // green
        material(kDeckMaterial, 0xFF00FFFFu);     // yellow
        material(kSupportMaterial, 0xFFFF00FFu);  // magenta
        renderer = new CBuildingRenderer(testParameters(false));
        ASSERT_TRUE(renderer->initialize(&viewer));
        ASSERT_TRUE(renderer->isInitialized());
    }
    static void TearDownTestSuite()
    {
        glContext()->makeCurrent();
        delete renderer; // releases in the current context
        renderer = nullptr;
        GLTest::TearDownTestSuite();
    }

protected:
    static CBuildingRenderer::SParameters testParameters(bool programsOnFirstUse)
    {
        CBuildingRenderer::SParameters parameters;
        parameters.capacities.records = 256;
        parameters.capacities.quads = 256;
        parameters.capacities.vertices = 4096;
        parameters.capacities.indexBytes = 4096;
        parameters.capacities.polygons = 64;
        parameters.capacities.bridges = 64;
        parameters.capacities.bridgeVertices = 256;
        parameters.programsOnFirstUse = programsOnFirstUse;
        return parameters;
    }

    // The type descriptions arrive with a prepared tile: type 0..8 are 10 m buildings of roof types 0..8 without
    // windows, 0.5 m basement; bridge type 0 a road bridge 8 m wide, 1 an arch bridge.
    static void describeTypes()
    {
        PreparedTileData d;
        d.level = 18;
        const quint32 room = (50u << 24) | (300u << 11) | 320u;
        for (quint16 roof = 0; roof < RoofTypeCount; ++roof)
            d.vectorTile.field18.append(
                {roof, beBuildingType(kRoofMaterial, kWallMaterial, 0xFFFF, kBasementMaterial, 10.0f, roof, 4.0f, room)});
        d.vectorTile.field19.append({0, beBridgeType(kDeckMaterial, kSupportMaterial, AutoRoad, 8.0f)});
        d.vectorTile.field19.append({1, beBridgeType(kDeckMaterial, kSupportMaterial, Arch, 8.0f)});
        renderer->updateTileCache(&d);
    }

    // A square footprint of side metres around its origin, counter-clockwise seen from above.
    static void addSquare(STileBuildingLists& l, double east, double north, double side, quint32 type)
    {
        SPackedContour c;
        c.uv = uvOf(east, north);
        c.contourOffset = quint32(l.vertexCount());
        c.i3 = 4;
        c.indexRotation = type | (32768u << 16); // no turn
        const float h = float(side / 2.0);
        l.buildingVertices << -h << -h << h << -h << h << h << -h << h;
        l.quads.append(c);
    }

    struct Tile
    {
        STile3D_2 tile;
        std::shared_ptr<CachedTile_2> cached = std::make_shared<CachedTile_2>();
        Tile(int level, std::shared_ptr<STileBuildingLists> lists, quint8 mask = 0x0F)
        {
            tile.level = quint8(level);
            tile.mask = mask;
            tile.handles[0] = cached;
            cached->drawable.store(1);
            cached->resources.buildings = std::move(lists);
        }
    };

    // The frame's blocks and terrain maps: one tile record (level, quadrant flag) whose surface lies flat under the
    // camera, kTileMetres across.
    struct Frame
    {
        SCameraBlock camera = testCamera();
        std::vector<STileRecord> tiles = std::vector<STileRecord>(2);
        GlobalVisualSettings settings;
        float preexposure[4] = {1, 1, 0, 0};
        std::vector<GLBuffer> buffers;
        GLTexture coord = GLTexture::create(GL_TEXTURE_2D_ARRAY), height = GLTexture::create(GL_TEXTURE_2D_ARRAY),
                  mask = GLTexture::create(GL_TEXTURE_2D_ARRAY);
        GLTexture emission = GLTexture::create(GL_TEXTURE_2D), surface = GLTexture::create(GL_TEXTURE_2D),
                  velocity = GLTexture::create(GL_TEXTURE_2D), depth = GLTexture::create(GL_TEXTURE_2D);
        GLFramebuffer fbo = GLFramebuffer::create();

        explicit Frame(int level = 18, quint32 flag = 0x0F)
        {
            for (STileRecord& t : tiles) {
                std::memset(&t, 0, sizeof t);
                t.level = level;
                t.visibilityFlag = flag;
                t.origin[2] = 1.0;
                const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, float(-kCameraHeight / kR), 1};
                std::memcpy(t.tileToCamera, m, sizeof m);
            }
        }

        void bind()
        {
            auto* g = currentGLFunctions();
            auto uniform = [&](GLuint binding, GLsizeiptr bytes, const void* data) {
                buffers.push_back(makeBuffer(bytes, data));
                g->glBindBufferBase(GL_UNIFORM_BUFFER, binding, buffers.back());
            };
            uniform(0, sizeof(SCameraBlock), &camera);
            uniform(3, sizeof(preexposure), preexposure);
            uniform(7, sizeof(GlobalVisualSettings), &settings);
            buffers.push_back(makeBuffer(GLsizeiptr(tiles.size() * sizeof(STileRecord)), tiles.data()));
            g->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, buffers.back());

            // The positions grid: texel i holds (i - 1.5) tile widths, so the tile spans -0.5 .. 0.5 widths.
            const float s = float(kTileMetres / kR);
            std::vector<float> grid(4 * 4 * 4, 0.0f);
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) {
                    grid[size_t((j * 4 + i) * 4 + 0)] = (float(i) - 1.5f) * s;
                    grid[size_t((j * 4 + i) * 4 + 1)] = (float(j) - 1.5f) * s;
                }
            g->glTextureStorage3D(coord, 1, GL_RGBA32F, 4, 4, 1);
            g->glTextureSubImage3D(coord, 0, 0, 0, 0, 4, 4, 1, GL_RGBA, GL_FLOAT, grid.data());
            g->glTextureStorage3D(height, 1, GL_R32F, 8, 8, 1);
            g->glTextureStorage3D(mask, 1, GL_RGBA8, 4, 4, 1);
            const float zero[4] = {0, 0, 0, 0};
            g->glClearTexImage(height, 0, GL_RED, GL_FLOAT, zero);
            g->glClearTexImage(mask, 0, GL_RGBA, GL_FLOAT, zero);
            for (GLuint t : {coord.id(), height.id(), mask.id()}) {
                g->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
                g->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
                g->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
                g->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            }
            g->glBindTextureUnit(0, mask);
            g->glBindTextureUnit(2, coord);
            g->glBindTextureUnit(4, height);
        }

        void beginGBuffer()
        {
            auto* g = currentGLFunctions();
            g->glTextureStorage2D(emission, 1, GL_R11F_G11F_B10F, kSize, kSize);
            g->glTextureStorage2D(surface, 1, GL_RGBA32UI, kSize, kSize);
            g->glTextureStorage2D(velocity, 1, GL_RG16F, kSize, kSize);
            g->glTextureStorage2D(depth, 1, GL_DEPTH_COMPONENT32F, kSize, kSize);
            g->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, emission, 0);
            g->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT1, surface, 0);
            g->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT3, velocity, 0);
            g->glNamedFramebufferTexture(fbo, GL_DEPTH_ATTACHMENT, depth, 0);
            const GLenum drawBuffers[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_NONE, GL_COLOR_ATTACHMENT3};
            g->glNamedFramebufferDrawBuffers(fbo, 4, drawBuffers);
            g->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
            g->glViewport(0, 0, kSize, kSize);
            const GLuint zeros[4] = {0, 0, 0, 0};
            g->glClearBufferuiv(GL_COLOR, 1, zeros);
            g->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
            g->glDepthFunc(GL_GREATER);
            g->glClearDepth(0.0);
            g->glClear(GL_DEPTH_BUFFER_BIT);
        }

        // Albedo words (sRGB colour, material id in the top byte), rows from the bottom.
        std::vector<quint32> endGBuffer(const char* picture)
        {
            auto* g = currentGLFunctions();
            g->glDisable(GL_DEPTH_TEST);
            g->glDepthFunc(GL_LESS);
            g->glClearDepth(1.0);
            g->glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
            g->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
            std::vector<quint32> words(size_t(kSize * kSize * 4));
            g->glGetTextureImage(surface, 0, GL_RGBA_INTEGER, GL_UNSIGNED_INT, GLsizei(words.size() * 4),
                                 words.data());
            std::vector<quint32> albedo(size_t(kSize * kSize));
            QImage image(kSize, kSize, QImage::Format_RGB32);
            for (int i = 0; i < kSize * kSize; ++i) {
                albedo[size_t(i)] = words[size_t(i * 4 + 2)];
                const quint32 a = albedo[size_t(i)];
                image.setPixel(i % kSize, kSize - 1 - i / kSize, qRgb(int(a & 0xFF), int((a >> 8) & 0xFF),
                                                                     int((a >> 16) & 0xFF)));
            }
            if (!qEnvironmentVariableIsEmpty("BUILDING_TEST_PICTURES"))
                image.save(QDir(qEnvironmentVariable("BUILDING_TEST_PICTURES")).filePath(QLatin1String(picture)));
            return albedo;
        }
    };

    static quint32 at(const std::vector<quint32>& albedo, QPointF p)
    {
        const int x = std::clamp(int(p.x()), 0, kSize - 1), y = std::clamp(int(p.y()), 0, kSize - 1);
        return albedo[size_t(y * kSize + x)];
    }
    static int materialId(quint32 word) { return int(word >> 24); }
    static bool reddish(quint32 w) { return (w & 0xFF) > 2 * ((w >> 8) & 0xFF) && (w & 0xFF) > 2 * ((w >> 16) & 0xFF); }
    static bool bluish(quint32 w)
    {
        return ((w >> 16) & 0xFF) > 2 * (w & 0xFF) && ((w >> 16) & 0xFF) > 2 * ((w >> 8) & 0xFF);
    }

    static StubViewer viewer;
    static CBuildingRenderer* renderer;
};
StubViewer BuildingGL::viewer;
CBuildingRenderer* BuildingGL::renderer = nullptr;

TEST_F(BuildingGL, ProgramsLinkWithinTheSamplerBudget)
{
    for (int p = 0; p < CBuildingRenderer::ProgramCount; ++p)
        EXPECT_NE(renderer->program(CBuildingRenderer::EProgram(p)), 0u)
            << CBuildingRenderer::programName(CBuildingRenderer::EProgram(p));
}

// One building with a flat roof 30 m west and 30 m north of the point under the camera: its red roof appears in the
// upper left quarter where it projects, its blue walls around it towards the centre, nothing in the other corners.
TEST_F(BuildingGL, OneBuildingAppearsWhereItProjects)
{
    describeTypes();
    auto lists = std::make_shared<STileBuildingLists>();
    addSquare(*lists, -30.0, 30.0, 12.0, SimpleFlatRoof);
    Tile tile(18, lists);
    Frame frame;
    frame.bind();
    renderer->setFrameSlot(0);
    renderer->gatherBuildings({tile.tile}, kSize, kSize);
    EXPECT_EQ(renderer->lastBuildingGather().records, 1);
    const auto counters = renderer->readCounters();
    EXPECT_EQ(counters[0], 1u); // wall commands
    EXPECT_EQ(counters[1], 0u); // polygon roofs
    EXPECT_EQ(counters[2], 1u); // quad roofs
    frame.beginGBuffer();
    renderer->renderBuildings(kSize, kSize);
    const auto albedo = frame.endGBuffer("building_one.png");
    expectNoGLError("one building");

    const quint32 roof = at(albedo, pixelOf(-30.0, 30.0, 10.0));
    EXPECT_EQ(materialId(roof), 9);
    EXPECT_TRUE(reddish(roof)) << std::hex << roof;
    // The wall facing the centre (east side) lies between the roof edge and the foot of the wall.
    const QPointF roofEdge = pixelOf(-24.0, 30.0, 10.0), foot = pixelOf(-24.0, 30.0, 0.0);
    const quint32 wall = at(albedo, QPointF(0.5 * (roofEdge.x() + foot.x()), roofEdge.y() - 2.0));
    EXPECT_EQ(materialId(wall), 7) << std::hex << wall;
    EXPECT_TRUE(bluish(wall)) << std::hex << wall;
    EXPECT_EQ(at(albedo, pixelOf(30.0, -30.0, 0.0)), 0u);
    EXPECT_EQ(at(albedo, pixelOf(30.0, 30.0, 0.0)), 0u);
    EXPECT_EQ(at(albedo, pixelOf(-30.0, -30.0, 0.0)), 0u);
}

// Built on first use, a program is asked of the program preparation installed at the renderer's set-up by the pass
// that first needs it (nothing is linked on the drawing thread) and the pass draws once it has come: the G-buffer
// draw of quad-roofed buildings asks for the command, roof and wall programs only (no flat-roof, shadow, bridge or
// lidar cube variant), the shadow pass for its two, a lidar cube map of buildings for the wall and roof cube ones.
TEST_F(BuildingGL, EachProgramIsAskedForByItsFirstPassAndDrawnOnceItCame)
{
    using R = CBuildingRenderer;
    CProgramPreparation preparation(QOpenGLContext::currentContext(), 2);
    CBuildingRenderer lazy(testParameters(true));
    {
        CProgramPreparation::Scope scope(&preparation);
        ASSERT_TRUE(lazy.initialize(&viewer));
    }
    EXPECT_EQ(lazy.builtProgramCount(), 0);
    EXPECT_EQ(preparation.total(), 0);
    CBuildingRenderer* const shared = renderer;
    renderer = &lazy; // describeTypes() describes into it
    struct Restore
    {
        CBuildingRenderer* previous;
        ~Restore() { renderer = previous; }
    } restore{shared};
    describeTypes();
    auto lists = std::make_shared<STileBuildingLists>();
    addSquare(*lists, -30.0, 30.0, 12.0, SimpleFlatRoof);
    Tile tile(18, lists);
    const auto built = [&] {
        std::vector<R::EProgram> out;
        for (int p = 0; p < R::ProgramCount; ++p)
            if (lazy.program(R::EProgram(p)))
                out.push_back(R::EProgram(p));
        return out;
    };
    const auto delivered = [&] { return collectPreparedPrograms(preparation, glContext()); };
    using List = std::vector<R::EProgram>;
    const auto drawFrame = [&](const char* image) {
        Frame frame; // its targets take storage once
        frame.bind();
        lazy.setFrameSlot(0);
        lazy.gatherBuildings({tile.tile}, kSize, kSize);
        const bool ready = lazy.passProgramsReady(R::GeometryPrograms);
        frame.beginGBuffer();
        lazy.renderBuildings(kSize, kSize);
        return std::make_pair(ready, frame.endGBuffer(image));
    };

    const auto first = drawFrame("building_first_use_asked.png");
    EXPECT_FALSE(first.first);
    EXPECT_TRUE(lazy.passProgramsComing(R::GeometryPrograms));
    EXPECT_EQ(preparation.total(), 3);
    EXPECT_TRUE(built().empty()) << "linked on the drawing thread";
    EXPECT_FALSE(reddish(at(first.second, pixelOf(-30.0, 30.0, 10.0)))) << "drawn without its programs";
    expectNoGLError("g-buffer, programs asked for");

    ASSERT_TRUE(delivered());
    EXPECT_EQ(built(), (List{R::WallProgram, R::RoofProgram, R::IndirectCommandProgram}));
    const auto second = drawFrame("building_first_use.png");
    EXPECT_TRUE(second.first);
    EXPECT_TRUE(reddish(at(second.second, pixelOf(-30.0, 30.0, 10.0)))) << "the roof drawn once its programs came";
    expectNoGLError("g-buffer");

    EXPECT_FALSE(lazy.passProgramsReady(R::ShadowPrograms));
    lazy.renderShadows(kSize, kSize); // into the default framebuffer: only the programs matter here
    ASSERT_TRUE(delivered());
    EXPECT_TRUE(lazy.passProgramsReady(R::ShadowPrograms));
    expectNoGLError("shadows");
    EXPECT_EQ(built(), (List{R::WallProgram, R::RoofProgram, R::WallShadowProgram, R::RoofShadowProgram,
                             R::IndirectCommandProgram}));
    const QMatrix4x4 identity;
    lazy.renderCubeDepth(identity.constData(), identity.constData(), 100.0f, true, true);
    EXPECT_TRUE(lazy.passProgramsComing(R::CubePrograms));
    ASSERT_TRUE(delivered());
    EXPECT_FALSE(lazy.passProgramsComing(R::CubePrograms));
    EXPECT_EQ(built(), (List{R::WallProgram, R::RoofProgram, R::WallShadowProgram, R::RoofShadowProgram,
                             R::IndirectCommandProgram, R::WallCubeProgram, R::RoofCubeProgram}));
    EXPECT_EQ(lazy.builtProgramCount(), 7);
    EXPECT_EQ(preparation.total(), 7);
    expectNoGLError("programs on first use");
    preparation.stop();
}

// A smoke test of every roof type: nine buildings in a 3 x 3 grid; each one's roof covers its centre.
TEST_F(BuildingGL, EveryRoofTypeDraws)
{
    describeTypes();
    auto lists = std::make_shared<STileBuildingLists>();
    for (int t = 0; t < RoofTypeCount; ++t)
        addSquare(*lists, 25.0 * (t % 3 - 1), 25.0 * (1 - t / 3), 10.0, quint32(t));
    Tile tile(18, lists);
    Frame frame;
    frame.bind();
    renderer->gatherBuildings({tile.tile}, kSize, kSize);
    EXPECT_EQ(renderer->readCounters()[2], 9u);
    frame.beginGBuffer();
    renderer->renderBuildings(kSize, kSize);
    const auto albedo = frame.endGBuffer("building_roofs.png");
    expectNoGLError("roof types");
    for (int t = 0; t < RoofTypeCount; ++t) {
        const quint32 w = at(albedo, pixelOf(25.0 * (t % 3 - 1) + 1.0, 25.0 * (1 - t / 3) + 1.0, 10.0));
        EXPECT_EQ(materialId(w), 9) << "roof type " << t;
        EXPECT_TRUE(reddish(w)) << "roof type " << t << " " << std::hex << w;
    }
}

// Winter: a roof under full snow (the surface mask's alpha) takes the scene's snow material, or plain white without
// one; in summer the roof keeps its own.
TEST_F(BuildingGL, SnowOnRoofsIsTheSnowMaterial)
{
    describeTypes();
    auto lists = std::make_shared<STileBuildingLists>();
    addSquare(*lists, 0.0, 0.0, 16.0, SimpleFlatRoof);
    Tile tile(18, lists);
    struct Case
    {
        const char* name;
        bool winter;
        int snowMaterial;
        bool (*looks)(quint32);
    };
    const auto white = [](quint32 w) { return (w & 0xFF) > 200 && ((w >> 8) & 0xFF) > 200 && ((w >> 16) & 0xFF) > 200; };
    const auto yellow = [](quint32 w) {
        return (w & 0xFF) > 150 && ((w >> 8) & 0xFF) > 150 && ((w >> 16) & 0xFF) < 60;
    };
    for (const Case c : {Case{"summer", false, kDeckMaterial, &reddish}, Case{"plain snow", true, -1, white},
                         Case{"snow material", true, kDeckMaterial, yellow}}) {
        Frame frame;
        frame.bind();
        const float snow[4] = {0, 0, 0, 1};
        currentGLFunctions()->glClearTexImage(frame.mask, 0, GL_RGBA, GL_FLOAT, snow);
        renderer->setSnowMaterial(c.snowMaterial);
        renderer->gatherBuildings({tile.tile}, kSize, kSize);
        frame.beginGBuffer();
        renderer->renderBuildings(kSize, kSize, c.winter);
        const auto albedo = frame.endGBuffer("building_snow.png");
        const quint32 roof = at(albedo, pixelOf(1.0, 1.0, 10.0));
        EXPECT_EQ(materialId(roof), 9) << c.name;
        EXPECT_TRUE(c.looks(roof)) << c.name << " " << std::hex << roof;
    }
    renderer->setSnowMaterial(-1);
    expectNoGLError("snow");
}

// Polygon footprints get a polygon-roof command and no quad roof; a footprint whose quadrant a loaded child covers
// is left to the child below level 18; type ids beyond the table are dropped by the compute pass.
TEST_F(BuildingGL, CommandsFollowFootprintKindAndCoverage)
{
    describeTypes();
    auto lists = std::make_shared<STileBuildingLists>();
    addSquare(*lists, -30.0, -30.0, 10.0, 0); // quadrant (0, 0)
    addSquare(*lists, 30.0, -30.0, 10.0, 0);  // quadrant (1, 0)
    SPackedContour pentagon;
    pentagon.uv = uvOf(-30.0, 30.0); // quadrant (0, 1)
    pentagon.contourOffset = quint32(lists->vertexCount());
    pentagon.firstIndex = 0;
    pentagon.i3 = 5u | (3u << 8);
    pentagon.indexRotation = 0u | (32768u << 16);
    for (int k = 0; k < 5; ++k)
        lists->buildingVertices << float(6 * std::cos(k * 2 * M_PI / 5)) << float(6 * std::sin(k * 2 * M_PI / 5));
    lists->roofIndices = {0, 1, 2, 0, 2, 3, 0, 3, 4};
    lists->polygons.append(pentagon);
    addSquare(*lists, 30.0, 30.0, 10.0, 700); // a type never described
    ASSERT_FALSE(checkTileBuildingLists(*lists).any());

    {
        Tile tile(18, lists);
        Frame frame;
        frame.bind();
        renderer->gatherBuildings({tile.tile}, kSize, kSize);
        expectNoGLError("polygon gather");
        const auto c = renderer->readCounters();
        EXPECT_EQ(c[0], 3u);
        EXPECT_EQ(c[1], 1u);
        EXPECT_EQ(c[2], 2u);
        frame.beginGBuffer();
        renderer->renderBuildings(kSize, kSize);
        const auto albedo = frame.endGBuffer("building_polygon.png");
        expectNoGLError("polygon roof");
        const quint32 flat = at(albedo, pixelOf(-30.0, 30.0, 10.0));
        EXPECT_EQ(materialId(flat), 8);
        EXPECT_TRUE(reddish(flat));
        EXPECT_EQ(at(albedo, pixelOf(30.0, 30.0, 10.0)), 0u);
    }
    {
        // Level 15, children loaded over quadrants (1, 0) and (1, 1): bits 0 and 2 stay set.
        Tile tile(15, lists, 0b0101);
        Frame frame(15, 0b0101);
        frame.bind();
        renderer->gatherBuildings({tile.tile}, kSize, kSize);
        const auto c = renderer->readCounters();
        EXPECT_EQ(c[0], 2u);
        EXPECT_EQ(c[1], 1u);
        EXPECT_EQ(c[2], 1u);
    }
    {
        Tile tile(19, lists);
        Frame frame(19);
        frame.bind();
        renderer->gatherBuildings({tile.tile}, kSize, kSize);
        EXPECT_FALSE(renderer->hasBuildings());
    }
}

// A road bridge over the middle of the view, north to south: its deck shows with the deck material; an arch
// bridge beside it draws its deck only.
TEST_F(BuildingGL, BridgeDecksAndSupports)
{
    describeTypes();
    auto lists = std::make_shared<STileBuildingLists>();
    auto addBridge = [&](double east, quint32 type) {
        SPackedContour c;
        c.uv = uvOf(east, 0.0);
        c.contourOffset = quint32(lists->bridgeVertexCount());
        c.i3 = 2;
        c.indexRotation = type;
        c.spanCount = 4;
        c.spanEnding = 255 * 10;
        lists->bridgeVertices << 0.0f << -35.0f << 12.0f << 0.0f << 0.0f << 35.0f << 12.0f << 0.0f;
        lists->bridges.append(c);
    };
    addBridge(-15.0, 0);
    addBridge(20.0, 1);
    Tile tile(18, lists);
    Frame frame;
    frame.bind();
    renderer->gatherBridges({tile.tile});
    ASSERT_TRUE(renderer->hasBridges());
    frame.beginGBuffer();
    renderer->renderBridges();
    const auto albedo = frame.endGBuffer("building_bridges.png");
    expectNoGLError("bridges");
    for (double east : {-15.0, 20.0}) {
        const quint32 deck = at(albedo, pixelOf(east, 5.0, 12.0));
        EXPECT_EQ(materialId(deck), 4) << east;
        EXPECT_GT((deck & 0xFF), 128u) << std::hex << deck; // yellow: red and green
        EXPECT_GT(((deck >> 8) & 0xFF), 128u) << std::hex << deck;
    }
    // The road bridge's rails and posts stand on its edges; the arch bridge has none.
    int supports[2] = {0, 0};
    for (int i = 0; i < kSize * kSize; ++i)
        if (materialId(albedo[size_t(i)]) == 5)
            ++supports[(i % kSize) < kSize / 2 + 4 ? 0 : 1];
    EXPECT_GT(supports[0], 0);
    EXPECT_EQ(supports[1], 0);
}

namespace
{
// The depth a cube map of n x n faces holds in a direction of the sensor's frame (GL's face selection and face
// coordinates; faces +x, -x, +y, -y, +z, -z one after the other).
float cubeDepth(const std::vector<float>& faces, int n, const QVector3D& d)
{
    const float ax = std::abs(d.x()), ay = std::abs(d.y()), az = std::abs(d.z());
    int face = 0;
    float sc = 0, tc = 0, ma = 0;
    if (ax >= ay && ax >= az) {
        face = d.x() > 0 ? 0 : 1;
        ma = ax;
        sc = d.x() > 0 ? -d.z() : d.z();
        tc = -d.y();
    } else if (ay >= az) {
        face = d.y() > 0 ? 2 : 3;
        ma = ay;
        sc = d.x();
        tc = d.y() > 0 ? d.z() : -d.z();
    } else {
        face = d.z() > 0 ? 4 : 5;
        ma = az;
        sc = d.z() > 0 ? d.x() : -d.x();
        tc = -d.y();
    }
    const int x = std::clamp(int((sc / ma * 0.5f + 0.5f) * float(n)), 0, n - 1);
    const int y = std::clamp(int((tc / ma * 0.5f + 0.5f) * float(n)), 0, n - 1);
    return faces[size_t((face * n + y) * n + x)];
}
} // namespace

// The lidar sensors' depth cube maps hold the buildings and bridges: from a sensor at the camera, 60 m above the
// ground, the cube shows the flat roof, the gable roof and the bridge deck at their distances over the 1800 m range,
// and nothing (depth 1) where no building stands (the test draws no terrain).
TEST_F(BuildingGL, BuildingsAndBridgeDecksStandInTheLidarCubeMap)
{
    describeTypes();
    auto lists = std::make_shared<STileBuildingLists>();
    addSquare(*lists, -30.0, 30.0, 12.0, SimpleFlatRoof);
    addSquare(*lists, 30.0, -30.0, 12.0, TwoPlaneRoof);
    SPackedContour bridge;
    bridge.uv = uvOf(30.0, 30.0);
    bridge.contourOffset = 0;
    bridge.i3 = 2;
    bridge.indexRotation = 0; // the road bridge, 8 m wide, its deck 12 m up
    bridge.spanCount = 4;
    bridge.spanEnding = 255 * 10;
    lists->bridgeVertices << 0.0f << -20.0f << 12.0f << 0.0f << 0.0f << 20.0f << 12.0f << 0.0f;
    lists->bridges.append(bridge);
    Tile tile(18, lists);
    Frame frame;
    frame.bind();
    renderer->setFrameSlot(0);
    renderer->gatherBuildings({tile.tile}, kSize, kSize);
    renderer->gatherBridges({tile.tile});
    ASSERT_TRUE(renderer->hasBuildings());
    ASSERT_TRUE(renderer->hasBridges());

    // The cube and the lidar pass's state: standard depth, cleared to 1; the sensor at the camera (eye space in Earth
    // radii to metres, axes kept: x east, y north, z up here).
    auto* g = currentGLFunctions();
    constexpr int n = 64;
    constexpr float range = 1800.0f;
    GLTexture cube = GLTexture::create(GL_TEXTURE_CUBE_MAP);
    g->glTextureStorage2D(cube, 1, GL_DEPTH_COMPONENT32F, n, n);
    GLFramebuffer fbo = GLFramebuffer::create();
    g->glNamedFramebufferTexture(fbo, GL_DEPTH_ATTACHMENT, cube, 0);
    g->glNamedFramebufferDrawBuffer(fbo, GL_NONE);
    ASSERT_EQ(g->glCheckNamedFramebufferStatus(fbo, GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    QMatrix4x4 view;
    view.scale(float(kR));
    QMatrix4x4 projection;
    projection.perspective(90.0f, 1.0f, 1.5f, range);
    const auto renderCube = [&](bool buildings, bool bridges) {
        g->glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        g->glViewport(0, 0, n, n);
        g->glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
        g->glEnable(GL_DEPTH_TEST);
        g->glDepthFunc(GL_LESS);
        g->glDepthMask(GL_TRUE);
        g->glDisable(GL_MULTISAMPLE);
        g->glClearDepth(1.0);
        g->glClear(GL_DEPTH_BUFFER_BIT);
        renderer->renderCubeDepth(view.constData(), projection.constData(), range, buildings, bridges);
        g->glBindFramebuffer(GL_FRAMEBUFFER, 0);
        g->glDisable(GL_DEPTH_TEST);
        std::vector<float> faces(size_t(6 * n * n));
        g->glGetTextureImage(cube, 0, GL_DEPTH_COMPONENT, GL_FLOAT, GLsizei(faces.size() * 4), faces.data());
        return faces;
    };
    const std::vector<float> faces = renderCube(true, true);
    expectNoGLError("lidar cube");
    const float h = float(kCameraHeight);
    const auto distanceTo = [&](float east, float north, float up) {
        return QVector3D(east, north, up - h).length() / range;
    };
    // The flat roof 10 m up, the bridge deck 12 m up, and the gable roof at least 10 m up over its footprint.
    EXPECT_NEAR(cubeDepth(faces, n, QVector3D(-30, 30, 10 - h)), distanceTo(-30, 30, 10), 0.002f) << "flat roof";
    EXPECT_NEAR(cubeDepth(faces, n, QVector3D(30, 30, 12 - h)), distanceTo(30, 30, 12), 0.002f) << "bridge deck";
    const float gable = cubeDepth(faces, n, QVector3D(30, -30, 12 - h));
    EXPECT_LT(gable, distanceTo(30, -30, 10) + 0.001f) << "gable roof";
    EXPECT_GT(gable, distanceTo(30, -30, 16) - 0.002f) << "gable roof";
    // A wall seen sideways: from the sensor, the flat-roofed building's east wall 5 m up.
    EXPECT_LT(cubeDepth(faces, n, QVector3D(-24.5f, 30, 5 - h)), distanceTo(-24, 30, 0));
    // Where nothing stands the cube stays at its range.
    EXPECT_EQ(cubeDepth(faces, n, QVector3D(-30, -30, -h)), 1.0f);
    EXPECT_EQ(cubeDepth(faces, n, QVector3D(0, 0, 1)), 1.0f);

    // The road bridge's piers, rails and posts cover more of the cube than the deck alone of an arch bridge (no
    // supports) of the same width.
    const auto covered = [](const std::vector<float>& f) {
        return std::count_if(f.begin(), f.end(), [](float d) { return d < 1.0f; });
    };
    const auto road = covered(renderCube(false, true));
    lists->bridges[0].indexRotation = 1;
    renderer->gatherBridges({tile.tile});
    const auto arch = covered(renderCube(false, true));
    EXPECT_GT(arch, 0);
    EXPECT_GT(road, arch) << "supports in the cube";
    expectNoGLError("lidar cube of the bridges");
}

int main(int argc, char** argv)
{
    return runGLTests(argc, argv);
}
