// The terrain draw on llvmpipe: the terrain programs build within the sampler budget, their patch numbering and
// tessellation levels read back through a debug buffer, and the first 3D image: one tile of terrain with a road
// and a mark, drawn into the G-buffer from the CPU camera block and lit under the sky by the deferred renderer.
#include "AtmosphereTestSupport.h"
#include "tests/scene3d/core/TileTestWorld.h"
#include "render/LitFrameScene.h"

#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/core/FrameCameraBlock.h"
#include "scene3d/core/FrameRecords.h"
#include "scene3d/SceneDraws.h"
#include "terrain/maps/CTerrainMapProcessor.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "geo/CGeoCamera3D.h"
#include "geo/Geocentric.h"
#include "net/VisualTypes.h"
#include "render/deferred/CDeferredRenderer.h"
#include "render/deferred/DeferredMath.h"

#include <QMatrix4x4>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QVector4D>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace
{
constexpr int kLayers = 4;

QOpenGLFunctions_4_5_Compatibility* f()
{
    return currentGLFunctions();
}

// The ground of the test world by tile coordinate of the drawn tile: grass, a straight road along t.x = 0.5, a red
// mark left of the road near the camera, a hill; linear colours.
struct SWorld
{
    static QVector3D colour(double x, double y)
    {
        if (x >= 0.40 && x <= 0.46 && y >= 0.10 && y <= 0.18)
            return QVector3D(0.60f, 0.03f, 0.03f);
        if (std::fabs(x - 0.5) < 0.012)
            return QVector3D(0.55f, 0.55f, 0.55f);
        return QVector3D(0.08f, 0.20f, 0.05f);
    }
    static double heightMeters(double x, double y)
    {
        const double dx = x - 0.65, dy = y - 0.45;
        return 400.0 * std::exp(-(dx * dx + dy * dy) / (0.08 * 0.08));
    }
};

// A solid 4 x 4 block of DXT5 holding a YCoCg colour (scale byte 0, luma in alpha).
void solidBlock(const QVector3D& c, unsigned char* out)
{
    const float y = 0.25f * c.x() + 0.5f * c.y() + 0.25f * c.z();
    const float co = 0.5f * (c.x() - c.z());
    const float cg = -0.25f * c.x() + 0.5f * c.y() - 0.25f * c.z();
    const auto q = [](float v, int bits) {
        const int top = (1 << bits) - 1;
        return std::clamp(int(std::lround(v * top)), 0, top);
    };
    const quint16 rgb = quint16((q(co + 128.0f / 255.0f, 5) << 11) | (q(cg + 128.0f / 255.0f, 6) << 5));
    const unsigned char a = (unsigned char)q(y, 8);
    const unsigned char block[16] = {a,
                                     a,
                                     0,
                                     0,
                                     0,
                                     0,
                                     0,
                                     0,
                                     (unsigned char)(rgb & 0xFF),
                                     (unsigned char)(rgb >> 8),
                                     (unsigned char)(rgb & 0xFF),
                                     (unsigned char)(rgb >> 8),
                                     0,
                                     0,
                                     0,
                                     0};
    std::memcpy(out, block, 16);
}

unsigned char srgbByte(float v)
{
    v = std::clamp(v, 0.0f, 1.0f);
    const float s = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
    return (unsigned char)std::lround(s * 255.0f);
}

// The tile under test and its parent, with their cache slots 0 and 1.
struct STestTiles
{
    CachedTilePtr own = std::make_shared<CachedTile_2>();
    CachedTilePtr parent = std::make_shared<CachedTile_2>();
    STile3D_2 tile;
    STile3D_2 parentTile;

    STestTiles(int face, int level, quint32 x, quint32 y)
    {
        tile.face = quint8(face);
        tile.level = quint8(level);
        tile.x = x;
        tile.y = y;
        parentTile.face = tile.face;
        parentTile.level = quint8(level - 1);
        parentTile.x = x / 2;
        parentTile.y = y / 2;
        own->slot = 0;
        parent->slot = 1;
        own->flags =
            CachedTile_2::HasBlockA | CTerrainMapProcessor::MapsRendered | (quint32(level) << CachedTile_2::LevelShift);
        parent->flags = quint32(level - 1) << CachedTile_2::LevelShift;
        tile3d::buildTileFrame(tile, 0.0, 0.0, own->box, own->model, own->inverseModel);
        tile3d::buildTileFrame(parentTile, 0.0, 0.0, parent->box, parent->model, parent->inverseModel);
        tile.handles[0] = own;
        tile.handles[1] = parent;
        tile.ancestorCount = 1;
        tile.sourceA = own;
        parentTile.handles[0] = parent;
    }

    // Geographic point (radians) of a tile coordinate of a tile.
    static QPointF geoOf(const STile3D_2& t, double u, double v)
    {
        const double size = std::ldexp(1.0, -int(t.level));
        return octahedralInverse(QPointF((t.x + u) * size, (t.y + v) * size), t.face);
    }
    // World point of a coordinate of the tile under test, raised by the world's height.
    Vector3D worldPoint(double u, double v) const
    {
        const QPointF g = geoOf(tile, u, v);
        return geoToUnitSphere(g.x(), g.y(), SWorld::heightMeters(u, v) / 6371000.0);
    }
};

// Fills the layers of a tile: position grid, heights, colour (all levels), raster (all levels), cleared masks.
// toOwn maps the tile's coordinate into the coordinate of the tile under test (the world's coordinates).
void fillLayer(CTerrainMapProcessor& maps, const STile3D_2& t, const Vector3D& origin,
               const std::function<QPointF(double, double)>& toOwn)
{
    const int layer = t.tile()->slot;
    // 13 x 13 positions: grid points (10 x + j, 10 y + i) of a face of 10 x 2^level cells, minus the origin.
    std::vector<float> grid;
    const int cells = 10 << t.level;
    for (int i = -1; i <= 11; ++i)
        for (int j = -1; j <= 11; ++j) {
            const QPointF g = octahedralGridToGeo(10 * int(t.x) + j, 10 * int(t.y) + i, cells, t.face);
            const Vector3D p =
                Vector3D(std::sin(g.y()) * std::cos(g.x()), std::sin(g.x()), std::cos(g.y()) * std::cos(g.x()))
                - origin;
            grid.insert(grid.end(), {float(p.x), float(p.y), float(p.z)});
        }
    f()->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    f()->glTextureSubImage3D(maps.map(CTerrainMapProcessor::CoordMap), 0, 0, 0, layer, 13, 13, 1, GL_RGB, GL_FLOAT,
                             grid.data());
    // 85 x 85 heights with a border of two texels: texel k is at t = (k - 2) / 80.
    std::vector<float> heights;
    for (int k = 0; k < 85; ++k)
        for (int l = 0; l < 85; ++l) {
            const QPointF o = toOwn((l - 2) / 80.0, (k - 2) / 80.0);
            heights.push_back(float(SWorld::heightMeters(o.x(), o.y()) / 6371000.0));
        }
    f()->glTextureSubImage3D(maps.map(CTerrainMapProcessor::HeightMap), 0, 0, 0, layer, 85, 85, 1, GL_RED, GL_FLOAT,
                             heights.data());
    // Colour and raster maps (one level), each texel from the world at its bordered coordinate.
    const auto colourAt = [&](double u, double b) { return (u - b) / (1.0 - 2.0 * b); };
    for (int level = 0; level < 1; ++level) {
        const int size = 256 >> level;
        const int blocks = std::max(1, size / 4);
        std::vector<unsigned char> dxt(size_t(blocks * blocks * 16));
        for (int by = 0; by < blocks; ++by)
            for (int bx = 0; bx < blocks; ++bx) {
                const double u = (bx + 0.5) / blocks, v = (by + 0.5) / blocks;
                const QPointF o =
                    toOwn(colourAt(u, scenedraw::kColorBorderOverSize), colourAt(v, scenedraw::kColorBorderOverSize));
                solidBlock(SWorld::colour(o.x(), o.y()), &dxt[size_t((by * blocks + bx) * 16)]);
            }
        f()->glCompressedTextureSubImage3D(maps.map(CTerrainMapProcessor::ColorMap), level, 0, 0, layer,
                                           std::max(size, 1), std::max(size, 1), 1, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT,
                                           GLsizei(dxt.size()), dxt.data());
        std::vector<unsigned char> rgb;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const QPointF o =
                    toOwn(colourAt((x + 0.5) / size, 1.0 / 256.0), colourAt((y + 0.5) / size, 1.0 / 256.0));
                const QVector3D c = SWorld::colour(o.x(), o.y());
                rgb.insert(rgb.end(), {srgbByte(c.x()), srgbByte(c.y()), srgbByte(c.z())});
            }
        f()->glTextureSubImage3D(maps.map(CTerrainMapProcessor::RasterMap), level, 0, 0, layer, size, size, 1, GL_RGB,
                                 GL_UNSIGNED_BYTE, rgb.data());
        const unsigned char zero[4] = {0, 0, 0, 0};
        f()->glClearTexSubImage(maps.map(CTerrainMapProcessor::SurfaceMask), level, 0, 0, layer, size, size, 1, GL_RGBA,
                                GL_UNSIGNED_BYTE, zero);
    }
    const unsigned char zero[4] = {0, 0, 0, 0};
    GLint materialSize = 0;
    f()->glGetTextureLevelParameteriv(maps.map(CTerrainMapProcessor::MaterialMap), 0, GL_TEXTURE_WIDTH, &materialSize);
    f()->glClearTexSubImage(maps.map(CTerrainMapProcessor::MaterialMap), 0, 0, 0, layer, materialSize, materialSize, 1,
                            GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, zero);
}

CTerrainMapProcessor::SParameters lowTier()
{
    CTerrainMapProcessor::SParameters p;
    p.layerCount = kLayers;
    p.gpuMemoryKiB = [] { return qint64(0); };
    return p;
}
} // namespace

class TerrainDraw : public AtmosphereModelTest
{
protected:
    static QByteArray fragmentDefines() { return CGeoScene3D_2::terrainFragmentDefines(false, false); }
};

TEST_F(TerrainDraw, ProgramsBuildWithinTheSamplerBudget)
{
    for (int which : {scenedraw::TerrainProgram, scenedraw::TerrainDepthProgram, scenedraw::TerrainShadowProgram}) {
        const GLProgram program = scenedraw::buildTerrainProgram(scenedraw::ETerrainProgram(which), fragmentDefines());
        EXPECT_TRUE(program.isValid()) << which;
    }
    EXPECT_TRUE(scenedraw::buildMoonProgram().isValid());
    EXPECT_TRUE(scenedraw::buildStarProgram().isValid());
    EXPECT_TRUE(scenedraw::buildPrecipitationProgram().isValid());
    expectNoGLError("terrain programs");
}

namespace
{
// A small G-buffer of one sample: emission, packed surface, reversed depth.
struct SGBuffer
{
    GLTexture emission, packed, depth;
    GLFramebuffer fbo;
    explicit SGBuffer(int size)
    {
        emission = GLTexture::create(GL_TEXTURE_2D);
        packed = GLTexture::create(GL_TEXTURE_2D);
        depth = GLTexture::create(GL_TEXTURE_2D);
        f()->glTextureStorage2D(emission, 1, GL_RGBA16F, size, size);
        f()->glTextureStorage2D(packed, 1, GL_RGBA32UI, size, size);
        f()->glTextureStorage2D(depth, 1, GL_DEPTH_COMPONENT32F, size, size);
        fbo = GLFramebuffer::create();
        f()->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, emission, 0);
        f()->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT1, packed, 0);
        f()->glNamedFramebufferTexture(fbo, GL_DEPTH_ATTACHMENT, depth, 0);
        const GLenum buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
        f()->glNamedFramebufferDrawBuffers(fbo, 2, buffers);
        f()->glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        f()->glViewport(0, 0, size, size);
        const GLuint zero[4] = {0, 0, 0, 0};
        const float black[4] = {0, 0, 0, 0};
        f()->glClearBufferfv(GL_COLOR, 0, black);
        f()->glClearBufferuiv(GL_COLOR, 1, zero);
        f()->glClearDepth(0.0);
        f()->glClear(GL_DEPTH_BUFFER_BIT);
    }
};

// One level-14 tile 3 km ahead of a camera looking at it, with its records, maps and a camera block whose LOD
// factor is set relative to the tile's own level.
class SDebugTile
{
public:
    SDebugTile() : tiles(0, 14, 0, 0)
    {
        QPointF xy;
        const int face = facePoint(45.0, 10.0, xy);
        tiles = STestTiles(face, 14, quint32(xy.x() * 16384.0), quint32(xy.y() * 16384.0));
        maps.initialize(nullptr);
        fillLayer(maps, tiles.tile, tiles.own->model.translation(), [](double u, double v) { return QPointF(u, v); });
        const QPointF parentOffset(tiles.tile.x & 1, tiles.tile.y & 1);
        fillLayer(maps, tiles.parentTile, tiles.parent->model.translation(),
                  [&](double u, double v) { return QPointF(2.0 * u - parentOffset.x(), 2.0 * v - parentOffset.y()); });
        // The camera 3 km south of the tile, 1 km up, looking at it.
        const QPointF centre = STestTiles::geoOf(tiles.tile, 0.5, 0.5);
        camera.resize(64, 64);
        camera.setFieldOfView(40.0, 40.0);
        camera.setPosition(centre.x() * 180.0 / M_PI - 0.027, centre.y() * 180.0 / M_PI, 1000.0);
        camera.lookAtGeoPoint(centre.x() * 180.0 / M_PI, centre.y() * 180.0 / M_PI, 0.0);
        input.camera = &camera;
        input.renderSize = input.requestedSize = QSize(64, 64);
        input.visualMode = 0x7u;
        state.dateTime = QDateTime(QDate(2024, 6, 1), QTime(12, 0), Qt::UTC);
        state.start(0.0);
        updateCameraBlock(state, input, block);
        const Vector3D c = camera.viewMatrix().map(tiles.own->model.translation());
        distance = c.length();
        cameraBuffer = GLBuffer::create();
        tileBuffer = GLBuffer::create();
    }
    // The camera 300 m over the tile's centre looking north and down: half the tile lies behind it.
    void lookFromInside()
    {
        const QPointF centre = STestTiles::geoOf(tiles.tile, 0.5, 0.5);
        camera.setPosition(centre.x() * 180.0 / M_PI, centre.y() * 180.0 / M_PI, 300.0);
        camera.setOrientation(0.0, -20.0, 0.0);
        updateCameraBlock(state, input, block);
        distance = camera.viewMatrix().map(tiles.own->model.translation()).length();
    }
    // Binds the camera block with the LOD factor giving the tile's corners the LOD level + offset, and the tile
    // record with the visibility flag.
    void bind(double lodOffset, quint32 visibility)
    {
        block.lodFactor = float(tiles.tile.level + lodOffset + std::log2(distance));
        f()->glNamedBufferData(cameraBuffer, sizeof(block), &block, GL_DYNAMIC_DRAW);
        f()->glBindBufferBase(GL_UNIFORM_BUFFER, 0, cameraBuffer);
        STileRecord record;
        framerecords::CTileBlockWriter writer(&record, 1, camera.viewMatrix());
        tiles.tile.mask = quint8(visibility);
        writer.addVisible(tiles.tile);
        f()->glNamedBufferData(tileBuffer, sizeof(record), &record, GL_DYNAMIC_DRAW);
        f()->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, tileBuffer);
        bindMaps();
    }
    // The same with one record per quarter of the tile (visibility 1, 2, 4 and 8), at the LOD its distance asks for.
    void bindQuarters()
    {
        bind(0.0, 0x0F);
        STileRecord records[4];
        framerecords::CTileBlockWriter writer(records, 4, camera.viewMatrix());
        for (int q = 0; q < 4; ++q) {
            tiles.tile.mask = quint8(1 << q);
            writer.addVisible(tiles.tile);
        }
        f()->glNamedBufferData(tileBuffer, sizeof(records), records, GL_DYNAMIC_DRAW);
        f()->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, tileBuffer);
    }
    void bindMaps()
    {
        GLuint names[CTerrainMapProcessor::MapCount];
        for (int m = 0; m < CTerrainMapProcessor::MapCount; ++m)
            names[m] = maps.map(m);
        f()->glBindTextures(0, CTerrainMapProcessor::MapCount, names);
    }

    GlobalVisualSettings settings;
    CTerrainMapProcessor maps{&settings, lowTier()};
    STestTiles tiles;
    CGeoCamera3D camera;
    SFrameCameraState state;
    SCameraBlockInput input;
    SCameraBlock block{};
    double distance = 0.0;
    GLBuffer cameraBuffer, tileBuffer;
};
} // namespace

TEST_F(TerrainDraw, QuartersAndTessellationLevelsFromTheDebugBuffer)
{
    SDebugTile world;
    GLVertexArray vao = GLVertexArray::create();
    GLBuffer debug = GLBuffer::create();
    f()->glNamedBufferStorage(debug, 8 * 16, nullptr, GL_DYNAMIC_STORAGE_BIT);
    f()->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 15, debug);
    GLBuffer emptyBlocks = GLBuffer::create();
    std::vector<float> zeros(512, 0.0f);
    f()->glNamedBufferStorage(emptyBlocks, GLsizeiptr(zeros.size() * 4), zeros.data(), 0);
    f()->glBindBufferBase(GL_UNIFORM_BUFFER, 5, emptyBlocks);
    f()->glBindBufferBase(GL_UNIFORM_BUFFER, 6, emptyBlocks);
    const struct
    {
        scenedraw::ETerrainProgram program;
        double lodOffset;
        float edge, diagonal;
    } cases[] = {
        {scenedraw::TerrainProgram, 0.0, 20.0f, 20.0f},  // the level its LOD asks for
        {scenedraw::TerrainProgram, 1.0, 40.0f, 40.0f},  // one level too coarse
        {scenedraw::TerrainProgram, -1.0, 10.0f, 10.0f}, // one level too fine
        {scenedraw::TerrainShadowProgram, 0.0, 10.0f, 10.0f}, {scenedraw::TerrainShadowProgram, -1.0, 5.0f, 5.0f},
        {scenedraw::TerrainShadowProgram, 1.0, 20.0f, 20.0f},
    };
    for (const auto& c : cases) {
        const GLProgram program = scenedraw::buildTerrainProgram(c.program, fragmentDefines(), {"TERRAIN_DEBUG"});
        ASSERT_TRUE(program.isValid());
        world.bind(c.lodOffset, 0x09); // quarters 0 and 3
        const float unset[4] = {-7.0f, -7.0f, -7.0f, -7.0f};
        f()->glClearNamedBufferData(debug, GL_RGBA32F, GL_RGBA, GL_FLOAT, unset);
        f()->glEnable(GL_RASTERIZER_DISCARD);
        f()->glUseProgram(program);
        f()->glBindVertexArray(vao);
        f()->glPatchParameteri(GL_PATCH_VERTICES, 1);
        f()->glDrawArrays(GL_PATCHES, 0, 8);
        f()->glDisable(GL_RASTERIZER_DISCARD);
        f()->glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
        QVector4D levels[8];
        f()->glGetNamedBufferSubData(debug, 0, sizeof(levels), levels);
        for (int p = 0; p < 8; ++p) {
            const int quarter = (p >> 1) & 3;
            if (quarter == 1 || quarter == 2) {
                EXPECT_EQ(levels[p], QVector4D(-1, -1, -1, -1)) << "patch " << p;
                continue;
            }
            EXPECT_EQ(levels[p].x(), c.edge) << "patch " << p << " offset " << c.lodOffset;
            EXPECT_EQ(levels[p].y(), c.diagonal) << "patch " << p;
            EXPECT_EQ(levels[p].z(), c.edge) << "patch " << p;
            EXPECT_EQ(levels[p].w(), c.diagonal) << "patch " << p;
        }
    }
    f()->glBindVertexArray(0);
    expectNoGLError("terrain debug levels");
}

TEST_F(TerrainDraw, FarTerrainTakesItsColourFromTheRasterAlone)
{
    SDebugTile world;
    GLVertexArray vao = GLVertexArray::create();
    const GLProgram program = scenedraw::buildTerrainProgram(scenedraw::TerrainProgram, fragmentDefines());
    ASSERT_TRUE(program.isValid());
    // A LOD factor so low that every fragment has a LOD level below 5: the raster image alone, times 0.6.
    world.bind(-14.0, 0x0F);
    world.block.lodFactor = float(std::log2(world.distance) + 2.0);
    f()->glNamedBufferData(world.cameraBuffer, sizeof(world.block), &world.block, GL_DYNAMIC_DRAW);
    SGBuffer gbuffer(64);
    f()->glBindVertexArray(vao);
    scenedraw::STerrainDraw draw;
    draw.program = program;
    draw.visibleTiles = 1;
    scenedraw::drawTerrain(draw);
    f()->glBindVertexArray(0);
    std::vector<quint32> packed(64 * 64 * 4);
    f()->glGetTextureImage(gbuffer.packed, 0, GL_RGBA_INTEGER, GL_UNSIGNED_INT, GLsizei(packed.size() * 4),
                           packed.data());
    f()->glBindFramebuffer(GL_FRAMEBUFFER, 0);
    const QVector3D grass = SWorld::colour(0.9, 0.9) * 0.6f;
    int terrain = 0, matching = 0;
    for (int i = 0; i < 64 * 64; ++i) {
        const quint32 albedo = packed[size_t(i * 4 + 2)];
        if ((albedo >> 24) != 255u)
            continue;
        ++terrain;
        const int r = int(albedo & 0xFF), g = int((albedo >> 8) & 0xFF), b = int((albedo >> 16) & 0xFF);
        if (std::abs(r - srgbByte(grass.x())) <= 3 && std::abs(g - srgbByte(grass.y())) <= 3
            && std::abs(b - srgbByte(grass.z())) <= 3)
            ++matching;
    }
    EXPECT_GT(terrain, 20);
    EXPECT_GT(matching, terrain * 8 / 10) << terrain;
    expectNoGLError("far terrain");
}

// The terrain is drawn a tile per draw: the G-buffer is the one a single draw of every tile's patches makes, and
// four records of a quarter each draw what one record of the whole tile draws.
TEST_F(TerrainDraw, TilesDrawnOnePerDrawMatchOneDrawOfThemAll)
{
    SDebugTile world;
    GLVertexArray vao = GLVertexArray::create();
    const GLProgram program = scenedraw::buildTerrainProgram(scenedraw::TerrainProgram, fragmentDefines());
    ASSERT_TRUE(program.isValid());
    const auto drawn = [&](int records, bool oneDraw) {
        SGBuffer gbuffer(64);
        f()->glBindVertexArray(vao);
        scenedraw::STerrainDraw draw;
        draw.program = program;
        draw.visibleTiles = records;
        if (oneDraw) {
            scenedraw::setDefaultDrawState();
            f()->glUseProgram(program);
            f()->glDepthMask(GL_TRUE);
            f()->glDepthFunc(GL_GREATER);
            f()->glPatchParameteri(GL_PATCH_VERTICES, 1);
            f()->glDrawArrays(GL_PATCHES, 0, 8 * records);
        } else {
            scenedraw::drawTerrain(draw);
        }
        f()->glBindVertexArray(0);
        std::vector<quint32> bytes(64 * 64 * 7); // packed (4 words a pixel), depth (1), emission (2)
        f()->glGetTextureImage(gbuffer.packed, 0, GL_RGBA_INTEGER, GL_UNSIGNED_INT, 64 * 64 * 16, bytes.data());
        f()->glGetTextureImage(gbuffer.depth, 0, GL_DEPTH_COMPONENT, GL_FLOAT, 64 * 64 * 4, bytes.data() + 64 * 64 * 4);
        f()->glGetTextureImage(gbuffer.emission, 0, GL_RGBA, GL_HALF_FLOAT, 64 * 64 * 8, bytes.data() + 64 * 64 * 5);
        f()->glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return bytes;
    };
    // Seen from afar, and from inside, where triangles behind the camera are clipped.
    for (const bool inside : {false, true}) {
        if (inside)
            world.lookFromInside();
        world.bind(0.0, 0x0F);
        const std::vector<quint32> whole = drawn(1, false);
        int terrain = 0;
        for (int i = 0; i < 64 * 64; ++i)
            terrain += (whole[size_t(i * 4 + 2)] >> 24) == 255u ? 1 : 0;
        EXPECT_GT(terrain, 100) << terrain;
        world.bindQuarters();
        const std::vector<quint32> perDraw = drawn(4, false);
        const std::vector<quint32> oneDraw = drawn(4, true);
        EXPECT_TRUE(perDraw == oneDraw) << "inside " << inside;
        EXPECT_TRUE(perDraw == whole) << "inside " << inside;
    }
    expectNoGLError("terrain a tile per draw");
}

// The terrain reaches each shadow cascade through the cascade's own light projection, and a triangle is left out of
// a cascade only where the whole of it lies beyond one side of the cascade's range. Cascades 1 to 3 see the
// picture of cascade 0 moved by half the frame (right; up; left and down): where they overlap, their depths equal
// cascade 0's, so no triangle that reaches into a cascade across any of its four sides went missing.
TEST_F(TerrainDraw, ShadowCascadesGetEveryTriangleThatReachesIntoThem)
{
    constexpr int kSize = 64, kHalf = kSize / 2;
    SDebugTile world;
    world.lookFromInside();
    world.camera.setOrientation(0.0, -60.0, 0.0); // ground in the whole frame
    updateCameraBlock(world.state, world.input, world.block);
    world.bind(0.0, 0x0F);
    const GLProgram program = scenedraw::buildTerrainProgram(scenedraw::TerrainShadowProgram, fragmentDefines());
    ASSERT_TRUE(program.isValid());

    const QMatrix4x4 projection(world.block.projectionMatrix); // column-major, as the block holds it
    const QMatrix4x4 cameraProjection = projection.transposed();
    const QPointF shifts[4] = {{0, 0}, {1, 0}, {0, 1}, {-1, -1}}; // in normalised device units: half the frame
    float lightProjections[5][16] = {};
    for (int s = 0; s < 5; ++s) {
        // Clip x' = x + dx w: the same picture moved by dx in device coordinates.
        QMatrix4x4 m;
        m.setRow(0, QVector4D(1, 0, 0, float(shifts[s % 4].x())));
        m.setRow(1, QVector4D(0, 1, 0, float(shifts[s % 4].y())));
        m = m * cameraProjection;
        std::memcpy(lightProjections[s], m.constData(), sizeof(lightProjections[s]));
    }
    const float splitRanges[4][4] = {{0, 1e9f, 0, 0}, {0, 1e9f, 0, 0}, {0, 1e9f, 0, 0}, {0, 1e9f, 0, 0}};
    GLBuffer projectionBlock = GLBuffer::create(), rangeBlock = GLBuffer::create();
    f()->glNamedBufferStorage(projectionBlock, sizeof(lightProjections), lightProjections, 0);
    f()->glNamedBufferStorage(rangeBlock, sizeof(splitRanges), splitRanges, 0);
    f()->glBindBufferBase(GL_UNIFORM_BUFFER, 5, projectionBlock);
    f()->glBindBufferBase(GL_UNIFORM_BUFFER, 6, rangeBlock);

    GLTexture cascades = GLTexture::create(GL_TEXTURE_2D_ARRAY);
    f()->glTextureStorage3D(cascades, 1, GL_DEPTH_COMPONENT32F, kSize, kSize, 4);
    GLFramebuffer fbo = GLFramebuffer::create();
    f()->glNamedFramebufferTexture(fbo, GL_DEPTH_ATTACHMENT, cascades, 0);
    f()->glNamedFramebufferDrawBuffer(fbo, GL_NONE);
    ASSERT_EQ(f()->glCheckNamedFramebufferStatus(fbo, GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    f()->glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    f()->glViewport(0, 0, kSize, kSize);
    const float zero = 0.0f;
    f()->glClearNamedFramebufferfv(fbo, GL_DEPTH, 0, &zero);
    GLVertexArray vao = GLVertexArray::create();
    f()->glBindVertexArray(vao);
    f()->glEnable(GL_DEPTH_CLAMP);
    scenedraw::STerrainDraw draw;
    draw.program = program;
    draw.visibleTiles = 1;
    scenedraw::drawTerrain(draw);
    f()->glDisable(GL_DEPTH_CLAMP);
    f()->glBindVertexArray(0);
    f()->glBindFramebuffer(GL_FRAMEBUFFER, 0);
    std::vector<float> depth(size_t(kSize * kSize * 4));
    f()->glGetTextureImage(cascades, 0, GL_DEPTH_COMPONENT, GL_FLOAT, GLsizei(depth.size() * sizeof(float)),
                           depth.data());
    const auto at = [&](int layer, int x, int y) { return depth[size_t((layer * kSize + y) * kSize + x)]; };

    for (int layer = 1; layer < 4; ++layer) {
        const int dx = int(shifts[layer].x()) * kHalf, dy = int(shifts[layer].y()) * kHalf;
        int compared = 0, terrain = 0, differing = 0;
        for (int y = 0; y < kSize; ++y) {
            for (int x = 0; x < kSize; ++x) {
                const int mx = x + dx, my = y + dy;
                if (mx < 0 || my < 0 || mx >= kSize || my >= kSize)
                    continue;
                ++compared;
                const float own = at(0, x, y), moved = at(layer, mx, my);
                terrain += own > 0.0f ? 1 : 0;
                // Coverage is exact under a move by whole texels; interpolated depth may differ in its last bits.
                differing += (own > 0.0f) != (moved > 0.0f) || std::abs(own - moved) > 1e-6f * own ? 1 : 0;
            }
        }
        EXPECT_GT(terrain, compared / 4) << "cascade " << layer << ": too little terrain to show anything";
        EXPECT_EQ(differing, 0) << "cascade " << layer << " of " << compared << " texels";
    }
    expectNoGLError("terrain shadow cascades");
}

namespace
{
// Pixel (top-left origin) of a world point in a frame.
QPoint pixelOf(const SFrameCameraState& state, const Vector3D& world, const QSize& size)
{
    const Matrix4x4D clip = state.projection * state.view;
    const double in[4] = {world.x, world.y, world.z, 1.0};
    double out[4];
    clip.mapVector4(in, out);
    const double x = (out[0] / out[3] * 0.5 + 0.5) * size.width();
    const double y = (1.0 - (out[1] / out[3] * 0.5 + 0.5)) * size.height();
    return QPoint(int(std::floor(x)), int(std::floor(y)));
}

QVector3D meanColour(const QImage& image, const QRect& r)
{
    QVector3D sum;
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            if (!image.rect().contains(x, y))
                continue;
            const QColor c = image.pixelColor(x, y);
            sum += QVector3D(c.redF(), c.greenF(), c.blueF());
            ++n;
        }
    return n ? sum / float(n) : QVector3D();
}
} // namespace

// The first 3D image: a level-7 tile (about 80 km) seen from 1.5 km above its southern edge, looking along its road,
// lit by the sun at the zenith under the sky of the atmosphere model.
TEST_F(TerrainDraw, TerrainUnderTheLitSky)
{
    // A viewport of 80 x 64: the renderer draws whole 32-pixel tiles (96 x 64), the camera spans the rounded frame.
    const QSize size = deferred::renderSizesFor(QSize(80, 64)).rounded;
    ASSERT_EQ(size, QSize(96, 64));
    QPointF xy;
    const int face = facePoint(45.0, 10.0, xy);
    STestTiles tiles(face, 7, quint32(xy.x() * 128.0), quint32(xy.y() * 128.0));
    GlobalVisualSettings settings;
    CTerrainMapProcessor maps(&settings, lowTier());
    maps.initialize(nullptr);
    fillLayer(maps, tiles.tile, tiles.own->model.translation(), [](double u, double v) { return QPointF(u, v); });
    const QPointF parentOffset(tiles.tile.x & 1, tiles.tile.y & 1);
    fillLayer(maps, tiles.parentTile, tiles.parent->model.translation(),
              [&](double u, double v) { return QPointF(2.0 * u - parentOffset.x(), 2.0 * v - parentOffset.y()); });

    CGeoCamera3D camera;
    camera.resize(size.width(), size.height());
    camera.setFieldOfView(60.0, 40.0);
    const QPointF eye = STestTiles::geoOf(tiles.tile, 0.5, -0.02);
    const QPointF target = STestTiles::geoOf(tiles.tile, 0.5, 0.5);
    camera.setPosition(eye.x() * 180.0 / M_PI, eye.y() * 180.0 / M_PI, 1500.0);
    camera.lookAtGeoPoint(target.x() * 180.0 / M_PI, target.y() * 180.0 / M_PI, 0.0);
    SFrameCameraState state;
    state.dateTime = QDateTime(QDate(2024, 6, 1), QTime(12, 0), Qt::UTC);
    state.start(0.0);
    SCameraBlockInput input;
    input.camera = &camera;
    input.renderSize = size;
    input.requestedSize = size;
    input.visualMode = 0x7u; // the sun at the zenith
    SCameraBlock block{};
    updateCameraBlock(state, input, block);

    STileRecord record;
    framerecords::CTileBlockWriter writer(&record, 1, state.view);
    writer.addVisible(tiles.tile);
    GLBuffer tileBuffer = GLBuffer::create();
    f()->glNamedBufferStorage(tileBuffer, sizeof(record), &record, 0);
    const GLProgram program = scenedraw::buildTerrainProgram(scenedraw::TerrainProgram, fragmentDefines());
    ASSERT_TRUE(program.isValid());

    litframe::CScene scene(*model);
    ASSERT_TRUE(scene.build());
    litframe::SContent content;
    content.cameraBlock = QByteArray(reinterpret_cast<const char*>(&block), sizeof(block));
    content.frames = 1;
    GLuint names[CTerrainMapProcessor::MapCount];
    for (int m = 0; m < CTerrainMapProcessor::MapCount; ++m)
        names[m] = maps.map(m);
    content.geometry = [&] {
        f()->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, tileBuffer);
        scenedraw::STerrainDraw draw;
        draw.program = program;
        draw.maps = names;
        draw.visibleTiles = 1;
        expectNoGLError("before the terrain");
        scenedraw::drawTerrain(draw);
        expectNoGLError("terrain");
        f()->glDisable(GL_MULTISAMPLE);
        f()->glDisable(GL_CULL_FACE);
    };
    const litframe::SResult result = scene.render(QSize(80, 64), QVector3D(), QVector3D(), content);
    ASSERT_TRUE(result.ok);
    ASSERT_EQ(result.image.size(), size);
    const QImage image = result.image.convertToFormat(QImage::Format_RGB888);
    image.scaled(size * 4).save(QStringLiteral(VIEWER_BIN_DIR "/terrain_first_image.png"));

    // Sky above, terrain below.
    const QVector3D sky = meanColour(image, QRect(0, 0, size.width(), 8));
    const QVector3D ground = meanColour(image, QRect(0, size.height() - 10, size.width(), 10));
    EXPECT_GT(sky.z(), sky.x()) << "sky " << sky.x() << " " << sky.y() << " " << sky.z();
    EXPECT_GT(ground.y(), ground.z()) << "ground " << ground.x() << " " << ground.y() << " " << ground.z();
    // The mark stands where the camera projects it, left of the road; the same distance ahead right of the road is
    // grass.
    const QPoint mark = pixelOf(state, tiles.worldPoint(0.43, 0.14), size);
    const QPoint mirror = pixelOf(state, tiles.worldPoint(0.53, 0.14), size);
    ASSERT_TRUE(image.rect().contains(mark) && image.rect().contains(mirror))
        << mark.x() << "," << mark.y() << " " << mirror.x() << "," << mirror.y();
    EXPECT_LT(mark.x(), size.width() / 2);
    EXPECT_GT(mirror.x(), size.width() / 2);
    const QVector3D atMark = meanColour(image, QRect(mark - QPoint(1, 1), QSize(3, 3)));
    const QVector3D atMirror = meanColour(image, QRect(mirror - QPoint(1, 1), QSize(3, 3)));
    EXPECT_GT(atMark.x(), 1.5f * atMark.y()) << "mark at " << mark.x() << ", " << mark.y();
    EXPECT_LT(atMirror.x(), atMirror.y()) << "mirror at " << mirror.x() << ", " << mirror.y();
    // The road runs straight ahead: grey and brighter than the green grass beside it.
    for (double v : {0.1, 0.3}) {
        const QPoint road = pixelOf(state, tiles.worldPoint(0.5, v), size);
        const QPoint grass = pixelOf(state, tiles.worldPoint(0.44, v), size);
        const QVector3D r = meanColour(image, QRect(road, QSize(1, 1)));
        const QVector3D g = meanColour(image, QRect(grass, QSize(1, 1)));
        EXPECT_GT(r.length(), 1.1f * g.length()) << "road at " << road.x() << ", " << road.y() << " v " << v;
        EXPECT_GT(g.y(), 1.2f * g.z()) << "grass at " << grass.x() << ", " << grass.y() << " v " << v;
        EXPECT_LT(r.y(), 1.2f * r.z()) << "road at " << road.x() << ", " << road.y() << " v " << v;
    }
    expectNoGLError("first image");
}

namespace
{
// A float colour target without depth, cleared to transparent black, and a camera block for a camera at the origin
// looking along -z with a square frustum of the given half-angle tangent.
struct SSkyTarget
{
    static constexpr int kSize = 64;
    GLTexture colour = GLTexture::create(GL_TEXTURE_2D);
    GLFramebuffer fbo = GLFramebuffer::create();
    GLBuffer cameraBuffer = GLBuffer::create();
    GLBuffer settingsBuffer = GLBuffer::create();
    GLVertexArray vao = GLVertexArray::create();
    SCameraBlock block{};

    explicit SSkyTarget(float tanHalfAngle)
    {
        f()->glTextureStorage2D(colour, 1, GL_RGBA32F, kSize, kSize);
        f()->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, colour, 0);
        f()->glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        f()->glViewport(0, 0, kSize, kSize);
        const float clear[4] = {0, 0, 0, 0};
        f()->glClearBufferfv(GL_COLOR, 0, clear);
        f()->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
        block.projectionRow[0] = block.projectionRow[2] = 1.0f / tanHalfAngle;
        block.nearPlane = float(0.1 / 6371000.0);
        block.unitsToMeters = 6371000.0f;
        block.metersToUnits = float(1.0 / 6371000.0);
        GlobalVisualSettings settings;
        QByteArray bytes(128, '\0');
        std::memcpy(bytes.data(), &settings, sizeof(settings));
        f()->glNamedBufferStorage(settingsBuffer, bytes.size(), bytes.constData(), 0);
        f()->glBindBufferBase(GL_UNIFORM_BUFFER, 7, settingsBuffer);
    }
    void bindCamera()
    {
        f()->glNamedBufferData(cameraBuffer, sizeof(block), &block, GL_DYNAMIC_DRAW);
        f()->glBindBufferBase(GL_UNIFORM_BUFFER, 0, cameraBuffer);
        f()->glBindVertexArray(vao);
    }
    // The target's pixels, bottom row first.
    std::vector<QVector4D> read()
    {
        f()->glBindVertexArray(0);
        std::vector<QVector4D> pixels(size_t(kSize * kSize));
        f()->glGetTextureImage(colour, 0, GL_RGBA, GL_FLOAT, GLsizei(pixels.size() * sizeof(QVector4D)), pixels.data());
        f()->glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return pixels;
    }
    static QVector4D at(const std::vector<QVector4D>& p, int x, int y) { return p[size_t(y * kSize + x)]; }
};
} // namespace

TEST_F(TerrainDraw, MoonIsADiscLitFromTheSunsSide)
{
    const GLProgram program = scenedraw::buildMoonProgram();
    ASSERT_TRUE(program.isValid());
    GLTexture white = GLTexture::create(GL_TEXTURE_2D);
    f()->glTextureStorage2D(white, 1, GL_RGBA8, 4, 4);
    const unsigned char texel[4] = {255, 255, 255, 255};
    f()->glClearTexImage(white, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    // The moon straight ahead; its disc (2 x 1737100 m at 60.3 Earth radii) 24 pixels in radius.
    const double distance = 60.346413435881338, radius = 2.0 * 1737100.0 / 6371000.0;
    const float tanHalf = float(radius / distance * 32.0 / 24.0);
    const struct
    {
        float sunZ; // the sun behind the camera lights the face we see; beyond the moon it lights the far side
        bool lit;
    } cases[] = {{+23481.4f, true}, {-23481.4f, false}};
    for (const auto& c : cases) {
        SSkyTarget target(tanHalf);
        const float moon[4] = {0.0f, 0.0f, -1.0f, float(distance)};
        const float sun[4] = {0.0f, 0.0f, c.sunZ > 0 ? 1.0f : -1.0f, std::fabs(c.sunZ)};
        std::memcpy(target.block.moonDirection, moon, sizeof(moon));
        std::memcpy(target.block.sunDirection, sun, sizeof(sun));
        target.bindCamera();
        f()->glDisable(GL_DEPTH_TEST);
        f()->glDisable(GL_CULL_FACE);
        scenedraw::drawMoon(program, white);
        const std::vector<QVector4D> p = target.read();
        int inside = 0, insideDrawn = 0, outsideDrawn = 0, quadCorners = 0;
        for (int y = 0; y < SSkyTarget::kSize; ++y)
            for (int x = 0; x < SSkyTarget::kSize; ++x) {
                const double dx = x + 0.5 - 32.0, dy = y + 0.5 - 32.0;
                const double r = std::hypot(dx, dy);
                const QVector4D v = SSkyTarget::at(p, x, y);
                if (r < 22.0) {
                    ++inside;
                    insideDrawn += v.w() == 1.0f;
                    if (c.lit)
                        EXPECT_GT(v.x(), 0.0f) << x << "," << y;
                    else
                        EXPECT_EQ(v.toVector3D(), QVector3D()) << x << "," << y;
                } else if (r > 26.0 && std::fabs(dx) < 24.0 && std::fabs(dy) < 24.0) {
                    ++quadCorners; // inside the square, outside the disc
                    outsideDrawn += v.w() != 0.0f;
                }
            }
        EXPECT_EQ(insideDrawn, inside) << "sun z " << c.sunZ;
        EXPECT_GT(quadCorners, 100);
        EXPECT_EQ(outsideDrawn, 0) << "sun z " << c.sunZ;
        if (c.lit) { // brightest at the centre, facing the sun: n.l falls off towards the rim
            EXPECT_GT(SSkyTarget::at(p, 32, 32).x(), 1.5f * SSkyTarget::at(p, 32 + 21, 32).x());
        }
    }
    expectNoGLError("moon");
}

TEST_F(TerrainDraw, StarsAreSizedPointsWhereTheSkyTurnsThem)
{
    const GLProgram program = scenedraw::buildStarProgram();
    ASSERT_TRUE(program.isValid());
    // Two stars: one straight ahead, one 10 degrees to the right of it in the sky frame.
    const float t = float(std::tan(10.0 * M_PI / 180.0));
    const QVector4D stars[2] = {QVector4D(0, 0, -1, 1e4f), QVector4D(QVector3D(t, 0, -1).normalized(), 1e4f)};
    GLBuffer starBuffer = GLBuffer::create();
    f()->glNamedBufferStorage(starBuffer, sizeof(stars), stars, 0);
    const struct
    {
        QSize renderSize;
        double fovx, fovy;
        int pixels;     // the point's width and height
        float turnDeg;  // the sky frame turned about the camera's up axis
        int dxExpected; // the first star's offset from the centre, in pixels
    } cases[] = {
        {QSize(1920, 1080), 80.0, 45.0, 4, 0.0f, 0},  // fovFactor 1: the default size
        {QSize(960, 540), 80.0, 45.0, 3, 0.0f, 0},    // a small factor clamps at 3 pixels
        {QSize(1920, 1080), 80.0, 45.0, 4, 10.0f, 0}, // the sky turned: the second star comes to the centre
    };
    for (const auto& c : cases) {
        SSkyTarget target(float(std::tan(20.0 * M_PI / 180.0)));
        target.bindCamera();
        QMatrix4x4 modelView;
        modelView.rotate(c.turnDeg, 0.0f, 1.0f, 0.0f);
        f()->glProgramUniformMatrix4fv(program, f()->glGetUniformLocation(program, "modelViewMatrix"), 1, GL_FALSE,
                                       modelView.constData());
        scenedraw::SStarDraw draw;
        draw.program = program;
        draw.starBuffer = starBuffer;
        draw.starCount = 2;
        draw.renderSize = c.renderSize;
        draw.fovxDeg = c.fovx;
        draw.fovyDeg = c.fovy;
        // Every star is a square point of the size's pixels: the fragments counted by a query.
        GLQuery samples = GLQuery::create(GL_SAMPLES_PASSED);
        f()->glBeginQuery(GL_SAMPLES_PASSED, samples);
        const float fovFactor = scenedraw::drawStars(draw);
        f()->glEndQuery(GL_SAMPLES_PASSED);
        GLuint fragments = 0;
        f()->glGetQueryObjectuiv(samples, GL_QUERY_RESULT, &fragments);
        EXPECT_EQ(fragments, GLuint(2 * c.pixels * c.pixels)) << "fovFactor " << fovFactor;
        const std::vector<QVector4D> p = target.read();
        // The lit pixels of the star at the centre (the soft disc leaves a point's outer pixels dark).
        int minX = 99, maxX = -1, minY = 99, maxY = -1;
        for (int y = 24; y < 40; ++y)
            for (int x = 24; x < 40; ++x)
                if (SSkyTarget::at(p, x, y).w() > 0.0f) {
                    minX = std::min(minX, x);
                    maxX = std::max(maxX, x);
                    minY = std::min(minY, y);
                    maxY = std::max(maxY, y);
                }
        ASSERT_GE(maxX, 0) << "no star at the centre, turn " << c.turnDeg;
        EXPECT_LE(maxX - minX + 1, c.pixels);
        EXPECT_NEAR(0.5 * (minX + maxX + 1), 32.0, 1.0);
        EXPECT_GT(SSkyTarget::at(p, (minX + maxX) / 2, (minY + maxY) / 2).x(), 0.0f);
        // The other star: 10 degrees to the side (the right one when unturned) is 32 x tan(10)/tan(20) pixels away.
        const int side =
            int(std::lround(32.0 + (c.turnDeg == 0.0f ? 1 : -1) * 32.0 * t / std::tan(20.0 * M_PI / 180.0)));
        float nearSide = 0.0f;
        for (int x = side - 3; x <= side + 3; ++x)
            for (int y = 29; y <= 35; ++y)
                nearSide = std::max(nearSide, SSkyTarget::at(p, x, y).w());
        EXPECT_GT(nearSide, 0.0f) << "second star near x " << side << ", turn " << c.turnDeg;
    }
    expectNoGLError("stars");
}

VIEWER_GL_TEST_MAIN()
