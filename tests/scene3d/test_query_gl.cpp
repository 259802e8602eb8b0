// The terrain ray test on llvmpipe: a flat tile at a known height drawn by the terrain depth program with the
// orthographic ray camera into a 1 x 1 pick target, read out by ":/intersection.csh" and read back by the query
// manager through a fence; and the screen-ray depth texel copied and read back the same way.

#include "GLTestFixture.h"
#include "tests/scene3d/core/TileTestWorld.h"

#include "app/GLCurrent.h"
#include "app/GLObject.h"
#include "geo/CGeoProjection.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/CQueryResourceManager.h"
#include "scene3d/core/FrameCameraBlock.h"
#include "scene3d/core/FrameRecords.h"
#include "scene3d/SceneDraws.h"
#include "scene3d/SceneQueries.h"
#include "terrain/maps/CTerrainMapProcessor.h"

#include <QOpenGLFunctions_4_5_Compatibility>
#include <QSignalSpy>

#include <cmath>
#include <vector>

using namespace rayquery;

namespace
{
QOpenGLFunctions_4_5_Compatibility* f()
{
    return currentGLFunctions();
}

// Heights enter the code as metres and are divided by 6371000 wherever a length in Earth radii is
// needed: 250 m is about 3.92e-5.
constexpr double kGroundM = 250.0;
constexpr int kLevel = 14;

// One level-14 tile at 45 N 10 E whose ground is flat at kGroundM, in layer 0 of small surface-map arrays, with
// the pick target and the programs of the ray test.
class FlatTileWorld
{
public:
    // Needs a current GL context, because each upload and object creation below goes through f().
    // Everything is built once here; run() then changes only the tile mask and the contents of the
    // camera and tile buffers.
    FlatTileWorld()
    {
        CTerrainMapProcessor::SParameters p;
        p.layerCount = 2;
        p.gpuMemoryKiB = [] { return qint64(0); };
        maps = std::make_unique<CTerrainMapProcessor>(&settings, p);
        maps->initialize(nullptr);

        QPointF xy;
        const int face = facePoint(45.0, 10.0, xy);
        tile = tileOf(face, xy, kLevel);
        // All four quadrant bits are set; run() overwrites the mask with its own argument before
        // each draw.
        tile.mask = 0x0F;
        // The slot has to name the array layer that the two uploads below write, which is layer 0.
        own->slot = 0;
        own->flags = quint32(kLevel) << CachedTile_2::LevelShift;
        // The same height is passed twice because the ground is flat.
        tile3d::buildTileFrame(tile, kGroundM / 6371000.0, kGroundM / 6371000.0, own->box, own->model,
                               own->inverseModel);
        tile.handles[0] = own;

        // 13 x 13 positions of the tile's grid (one point beyond each edge), relative to the origin.
        const Vector3D origin = tile.origin();
        std::vector<float> grid;
        // A tile spans 10 grid cells, so a face at level 14 has 10 x 2^14 = 163840 cells per side.
        // Indices 0 and 10 fall on the tile's edges, and -1 and 11 are the points beyond them.
        const int cells = 10 << kLevel;
        for (int i = -1; i <= 11; ++i)
            for (int j = -1; j <= 11; ++j) {
                // The row index i runs along y in the outer loop and j along x in the inner one,
                // which gives the row-by-row order the upload expects.
                const QPointF g = octahedralGridToGeo(10 * int(tile.x) + j, 10 * int(tile.y) + i, cells, face);
                // g holds latitude in x and longitude in y, both in radians. The y axis points to
                // the north pole and z to longitude 0, so 45 N 10 E gives about (0.123, 0.707,
                // 0.696). The point lies on the unit sphere; the ground height comes from the
                // height map alone.
                const Vector3D q = Vector3D(std::sin(g.y()) * std::cos(g.x()), std::sin(g.x()),
                                            std::cos(g.y()) * std::cos(g.x()))
                                   - origin;
                // Narrowing to float happens after the origin is subtracted. A float near 0.7 has
                // steps of about 6e-8, or 0.4 m on the ground, which would swamp the tolerances of
                // the test.
                grid.insert(grid.end(), {float(q.x), float(q.y), float(q.z)});
            }
        // The rows are tightly packed. A row of 13 RGB floats takes 156 bytes, so a larger
        // alignment left behind, such as 8, would shift each following row.
        f()->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        f()->glTextureSubImage3D(maps->map(CTerrainMapProcessor::CoordMap), 0, 0, 0, 0, 13, 13, 1, GL_RGB, GL_FLOAT,
                                 grid.data());
        const std::vector<float> heights(85 * 85, float(kGroundM / 6371000.0));
        f()->glTextureSubImage3D(maps->map(CTerrainMapProcessor::HeightMap), 0, 0, 0, 0, 85, 85, 1, GL_RED, GL_FLOAT,
                                 heights.data());

        pickDepth = GLTexture::create(GL_TEXTURE_2D);
        pickColor = GLTexture::create(GL_TEXTURE_2D);
        f()->glTextureStorage2D(pickDepth, 1, GL_DEPTH_COMPONENT24, 1, 1);
        f()->glTextureStorage2D(pickColor, 1, GL_RGB32UI, 1, 1);
        // An integer texture is incomplete under linear filtering, and the default minifying
        // filter is linear between mipmaps, so both filters must be nearest before the texture can
        // be read.
        f()->glTextureParameteri(pickColor, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        f()->glTextureParameteri(pickColor, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        pick = GLFramebuffer::create();
        f()->glNamedFramebufferTexture(pick, GL_DEPTH_ATTACHMENT, pickDepth, 0);
        f()->glNamedFramebufferTexture(pick, GL_COLOR_ATTACHMENT1, pickColor, 0);
        // Fragment output 0 is discarded and output 1 goes to the integer texture on attachment 1.
        const GLenum buffers[2] = {GL_NONE, GL_COLOR_ATTACHMENT1};
        f()->glNamedFramebufferDrawBuffers(pick, 2, buffers);

        depthProgram = scenedraw::buildTerrainProgram(scenedraw::TerrainDepthProgram,
                                                      CGeoScene3D_2::terrainFragmentDefines(false, false),
                                                      {"ORTHOGRAPHIC_CAMERA"});
        intersection = buildIntersectionProgram();
        cameraBuffer = GLBuffer::create();
        tileBuffer = GLBuffer::create();
        vao = GLVertexArray::create();
        // 4096 zero bytes that run() binds to uniform blocks 5 and 6, so that both have defined
        // contents during the draw.
        empty = GLBuffer::create();
        const std::vector<float> zeros(1024, 0.0f);
        f()->glNamedBufferStorage(empty, GLsizeiptr(zeros.size() * 4), zeros.data(), 0);
    }

    // Runs the test for a query and reads the result back through the query manager: (distance, material).
    std::pair<float, uint> run(const SRayIntersectionQuery& q, quint8 mask = 0x0F)
    {
        SCameraBlock block{};
        block.lodFactor = float(kLevel);
        // One camera feeds both the uniform block and the tile record, so the two describe the
        // same view.
        const SRayCamera camera = rayCamera(q);
        writeRayCamera(block, camera);
        f()->glNamedBufferData(cameraBuffer, sizeof(block), &block, GL_DYNAMIC_DRAW);
        tile.mask = mask;
        STileRecord record{};
        // The count must equal the tileCount of 1 given to the draw below; otherwise the draw
        // would use a record that was not written.
        EXPECT_EQ(writeRayTileRecords(&record, 1, {tile}, camera.view), 1);
        f()->glNamedBufferData(tileBuffer, sizeof(record), &record, GL_DYNAMIC_DRAW);
        f()->glBindBufferBase(GL_UNIFORM_BUFFER, 5, empty);
        f()->glBindBufferBase(GL_UNIFORM_BUFFER, 6, empty);

        // The draw keeps only a pointer to this array, so it has to stay alive until runRayTest
        // returns.
        GLuint names[CTerrainMapProcessor::MapCount];
        for (int m = 0; m < CTerrainMapProcessor::MapCount; ++m)
            names[m] = maps->map(m);
        SRayTestDraw draw;
        draw.depthProgram = depthProgram;
        draw.intersectionProgram = intersection;
        draw.pickFramebuffer = pick;
        draw.pickColor = pickColor;
        draw.maps = names;
        draw.mapCount = CTerrainMapProcessor::MapCount;
        draw.cameraBuffer = cameraBuffer;
        draw.tileBuffer = tileBuffer;
        draw.tileCount = 1;
        draw.vertexArray = vao;
        GLTexture result = runRayTest(draw);
        EXPECT_TRUE(result.isValid());
        // The spy must exist before the call: the signal is expected during it, and no event loop
        // runs before the count is checked.
        QSignalSpy ready(&manager, &CQueryResourceManager::intersectionTestReady);
        // The fence is inserted after the ray test's commands, so passing it means the result is
        // written. Both release() calls give up ownership to the manager.
        manager.onWaitForIntersectionTest(q.id, GLFence::insert(true).release(), result.release());
        EXPECT_EQ(ready.count(), 1);
        // The failure is already recorded; returning here avoids indexing an empty signal list.
        if (ready.count() != 1)
            return {0.0f, 0u};
        EXPECT_EQ(ready.at(0).at(0).toUInt(), q.id);
        return {ready.at(0).at(1).toFloat(), ready.at(0).at(2).toUInt()};
    }

    // Takes u and v as fractions of the tile, 0 to 1 from edge to edge, and returns the ground
    // point there. Tile index plus fraction, times 2^-14, is the position on the face; (0.5, 0.5)
    // is the tile's centre.
    Vector3D ground(double u, double v) const
    {
        const double size = std::ldexp(1.0, -kLevel);
        const QPointF g = octahedralInverse(QPointF((tile.x + u) * size, (tile.y + v) * size), tile.face);
        return geodeticToGeocentric(g.x() * 180.0 / M_PI, g.y() * 180.0 / M_PI, kGroundM);
    }

    // Declared before maps, which is given its address, so that it is destroyed after it.
    GlobalVisualSettings settings;
    std::unique_ptr<CTerrainMapProcessor> maps;
    STile3D_2 tile;
    CachedTilePtr own = std::make_shared<CachedTile_2>();
    GLTexture pickDepth, pickColor;
    GLFramebuffer pick;
    GLProgram depthProgram, intersection;
    GLBuffer cameraBuffer, tileBuffer, empty;
    GLVertexArray vao;
    CQueryResourceManager manager;
};
} // namespace

class QueryGL : public GLTest
{};

TEST_F(QueryGL, ARayOverAFlatTileHitsItsGround)
{
    FlatTileWorld world;
    ASSERT_TRUE(world.depthProgram.isValid());
    ASSERT_TRUE(world.intersection.isValid());
    const Vector3D centre = world.ground(0.5, 0.5);
    double lat = 0, lon = 0, alt = 0;
    geocentricToGeodetic(centre, &lat, &lon, &alt);

    struct Case
    {
        const char* what;
        double startAboveM;
        double heading, pitch;
        bool hits;
    };
    const Case cases[] = {
        {"straight down from 1 km", 1000.0, 0.0, -90.0, true},
        {"slanting down from 100 m", 100.0, 30.0, -50.0, true},
        {"up from 50 m", 50.0, 0.0, 60.0, false},
        {"level from 20 m", 20.0, 90.0, 0.0, false},
        {"down from 600 km, beyond the reach", 600000.0, 0.0, -90.0, false},
    };
    quint32 id = 1;
    for (const Case& c : cases) {
        SRayIntersectionQuery q;
        q.id = id++;
        q.start = geodeticToGeocentric(lat, lon, kGroundM + c.startAboveM);
        q.direction = rayDirection(q.start, c.heading, c.pitch);
        const auto [distance, material] = world.run(q);
        const SVisualTerrainAnswer a = answerFor(q, distance, material);
        EXPECT_EQ(a.requestId, q.id) << c.what;
        EXPECT_EQ(a.valid, c.hits ? 1 : 0) << c.what << " distance " << distance * 6371000.0;
        // A miss has no ground point to compare.
        if (!c.hits)
            continue;
        EXPECT_NEAR(a.height, kGroundM, 0.5) << c.what;
        // Over flat ground the ray length is the start height over the sine of the downward angle:
        // 100 m at 50 degrees gives about 130.5 m, and straight down from 1 km gives 1000 m.
        const double slant = c.startAboveM / std::sin(-c.pitch * M_PI / 180.0);
        EXPECT_NEAR(distance * 6371000.0, slant, 0.5) << c.what;
        // The hit lies on the ray.
        const Vector3D hit = geodeticToGeocentric(a.latitude, a.longitude, a.height);
        EXPECT_LT((hit - (q.start + q.direction * double(distance))).length() * 6371000.0, 0.05) << c.what;
    }

    // The quadrants of the tile not in its mask are not drawn: a ray into quadrant 0 misses when only 3 is set.
    SRayIntersectionQuery q;
    q.id = 50;
    // Both fractions are below one half, which puts the point inside quadrant 0, away from the
    // borders with the others.
    const Vector3D corner = world.ground(0.2, 0.2);
    double clat = 0, clon = 0, calt = 0;
    geocentricToGeodetic(corner, &clat, &clon, &calt);
    q.start = geodeticToGeocentric(clat, clon, kGroundM + 300.0);
    q.direction = -q.start.normalized();
    // The full mask runs first, so a hit left over in the shared pick target would show up as a
    // false hit in the 0x08 run, where only bit 3 is set.
    EXPECT_EQ(answerFor(q, world.run(q, 0x0F).first, 0).valid, 1);
    EXPECT_EQ(answerFor(q, world.run(q, 0x08).first, 0).valid, 0);
    expectNoGLError("ray test");
}

TEST_F(QueryGL, ScreenDepthTexelAndHeldBackFences)
{
    // A 4 x 3 two-layer depth-bounds array: layer 1 holds 100 y + x + 1.
    GLTexture depth = GLTexture::create(GL_TEXTURE_2D_ARRAY);
    f()->glTextureStorage3D(depth, 1, GL_R32F, 4, 3, 2);
    // Layer 0 stays zero, so a copy from the wrong layer cannot match. Layer 1 starts at index 4 x
    // 3 = 12.
    std::vector<float> values(4 * 3 * 2, 0.0f);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            values[size_t(12 + y * 4 + x)] = float(100 * y + x + 1);
    f()->glTextureSubImage3D(depth, 0, 0, 0, 0, 4, 3, 2, GL_RED, GL_FLOAT, values.data());

    CQueryResourceManager manager;
    QSignalSpy ready(&manager, &CQueryResourceManager::screenRayIntersectionTestReady);
    // Pixel rows count from the top and texture rows from the bottom. Pixel (0, 0) therefore reads
    // texel (0, 2), 200 + 0 + 1 = 201, and pixel (3, 2) reads texel (3, 0), which holds 4.
    const struct
    {
        QPoint pixel;
        float depth;
    } cases[] = {{{0, 0}, 201.0f}, {{3, 2}, 4.0f}, {{1, 1}, 102.0f}};
    for (const auto& c : cases) {
        const QPointF point = normalisedScreenPoint(c.pixel, QSize(4, 3));
        GLTexture texel = copyDepthTexel(depth, 1, depthTexel(point, QSize(4, 3)));
        ASSERT_TRUE(texel.isValid());
        manager.onWaitForScreenRayIntersectionTest(0, point, GLFence::insert(true).release(), texel.release());
        ASSERT_EQ(ready.count(), 1);
        EXPECT_EQ(ready.at(0).at(1).toPointF(), point);
        EXPECT_EQ(ready.at(0).at(2).toFloat(), c.depth) << c.pixel.x() << "," << c.pixel.y();
        // Emptied so that the next pass again expects exactly one signal at index 0.
        ready.clear();
    }

    // A fence that never passes is given up after the limit (logged) and the result is still read; a failed wait
    // ends at once.
    for (GLenum status : {GLenum(GL_TIMEOUT_EXPIRED), GLenum(GL_WAIT_FAILED)}) {
        int polls = 0;
        // The callback captures locals of this pass by reference, so each pass must install its
        // own before it waits again.
        manager.setFencePoll([&](void*) {
            ++polls;
            return status;
        });
        manager.setFenceWaitLimit(30);
        LogCapture log;
        // Texel (2, 1) of layer 1 holds 100 + 2 + 1 = 103, the value expected although the poll
        // never reports the fence as passed.
        GLTexture texel = copyDepthTexel(depth, 1, QPoint(2, 1));
        manager.onWaitForScreenRayIntersectionTest(0, QPointF(0.5, 0.5), GLFence::insert(true).release(),
                                                   texel.release());
        ASSERT_EQ(ready.count(), 1);
        EXPECT_EQ(ready.at(0).at(2).toFloat(), 103.0f);
        EXPECT_EQ(log.count(QStringLiteral("reading the result anyway")), 1);
        if (status == GL_WAIT_FAILED)
            EXPECT_EQ(polls, 1);
        else
            EXPECT_GT(polls, 1);
        ready.clear();
    }
    expectNoGLError("screen depth");
}

VIEWER_GL_TEST_MAIN()
