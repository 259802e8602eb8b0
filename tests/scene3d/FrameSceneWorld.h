// A 3D scene drawing real frames on llvmpipe over one synthetic tile: the scene built with small sizes on the test's
// context, one tile of level 12 cached in slot 0 with its surface maps written by the test (flat ground, the west
// half sea, the east half land 5 m up), a camera above the tile's centre looking straight down, and read-back helpers.
#pragma once

#include "GLTestFixture.h"
#include "tests/scene3d/core/TileTestWorld.h"
#include "scene3d/SceneTestView.h"

#include "app/GLCurrent.h"
#include "geo/Geocentric.h"
#include "geo/CGeoProjection.h"
#include "geo/GeoConstants.h"
#include "render/deferred/CDeferredRenderer.h"
#include "render/deferred/AtmosphereGLModel.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/core/CachedTile_2.h"
#include "terrain/maps/CSurfaceTypeTables.h"
#include "terrain/maps/CTerrainMapProcessor.h"

#include <QElapsedTimer>
#include <QImage>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QWriteLocker>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace framescene
{
constexpr double kLatitude = 45.0;
constexpr double kLongitude = 10.0;
constexpr int kLevel = 12;
constexpr double kEarth = 6371000.0;
constexpr double kLandMeters = 5.0;
constexpr double kSeaFloorMeters = -20.0;

inline QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

// Tile coordinate (u, v) of a tile to a geographic point (radians).
inline QPointF geoOf(const STile3D_2& t, double u, double v)
{
    const double size = std::ldexp(1.0, -int(t.level));
    return octahedralInverse(QPointF((t.x + u) * size, (t.y + v) * size), t.face);
}

inline bool seaAt(double u, double)
{
    return u < 0.5;
}

// The scene and its tile; GL work needs the view's context current.
class CSceneWorld
{
public:
    // beforeInit: settings of the scene that its GL set-up reads (may be empty).
    void createScene(SSharedCameraState& cameraState, IContextProvider* view, const SSceneSizes& sizes,
                     bool waitForAtmosphere = true, const std::function<void(CGeoScene3D_2&)>& beforeInit = {})
    {
        m_state = &cameraState;
        scene = std::make_unique<CGeoScene3D_2>(&cameraState, sizes);
        if (beforeInit)
            beforeInit(*scene);
        scene->init(view);
        scene->waitForPrograms(); // frames are drawn at once: every pass with its programs
        // The atmosphere's tables are made on a thread of their own; the frames of these tests are lit.
        if (waitForAtmosphere && scene->atmosphereModel())
            scene->atmosphereModel()->waitForTables(240000);
        // Prepared data is freed here rather than by a resource thread.
        QObject::disconnect(scene.get(), &CGeoScene3D_2::releaseAnswer, nullptr, nullptr);
        QObject::connect(scene.get(), &CGeoScene3D_2::releaseAnswer, [](PreparedTileData* d) { delete d; });
    }
    void destroyScene()
    {
        if (scene)
            scene->cleanup();
        scene.reset();
    }
    // Caches the tile in slot 0 (the scene can draw from then on), writes its maps and puts it in the draw queue;
    // the camera looks straight down on the tile's centre from altitude metres with a frame of width x height.
    void placeTile(double altitude = 1500.0, int width = 64, int height = 64)
    {
        QPointF xy;
        const int face = facePoint(kLatitude, kLongitude, xy);
        tile = tileOf(face, xy, kLevel);
        CachedTilePtr own = scene->tileSlots()[0];
        TProcessedTile processed;
        processed.tile = tile;
        processed.tile.handles[0] = own;
        processed.data = new PreparedTileData;
        processed.data->level = quint8(kLevel);
        // The scene's time first: tiles made in another season would be fetched again when it changes.
        SVisualTime noon; // 11:00 UTC: the sun high over the tile
        noon.year = 2024;
        noon.hour = 11;
        scene->setTime(noon);
        scene->onPushTile(processed);
        QElapsedTimer firstTile; // the GUI thread's time for the tile's surface maps (benchmarks)
        firstTile.start();
        // The tile's maps are made in steps, as many frames as they take.
        for (int frame = 0; frame < 100 && !scene->pendingTiles().isEmpty(); ++frame)
            scene->processPendingTiles(14.0f);
        gl()->glFinish();
        firstTileMs = double(firstTile.nsecsElapsed()) / 1e6;

        own->flags = CachedTile_2::HasBlockA | CTerrainMapProcessor::MapsRendered
                     | (quint32(kLevel) << CachedTile_2::LevelShift);
        own->contentFlags = 0x80; // carries water
        tile3d::buildTileFrame(tile, float(kSeaFloorMeters / kEarth), float(kLandMeters / kEarth), own->box, own->model,
                               own->inverseModel);
        own->ready.store(1);
        own->drawable.store(1);
        tile.handles[0] = own;
        tile.sourceA = own;
        tile.ancestorCount = 0;
        writeMaps(own->model.translation());
        addSeaType();
        {
            QWriteLocker lock(&scene->tileExchange()->drawQueueLock);
            scene->tileExchange()->drawQueue = DrawQueue();
            scene->tileExchange()->drawQueue.tiles.append(tile);
        }
        const QPointF centre = geoOf(tile, 0.5, 0.5);
        QWriteLocker lock(&m_state->lock);
        m_state->camera.resize(width, height);
        m_state->camera.setPosition(centre.x() / geo::kDegToRad, centre.y() / geo::kDegToRad, altitude);
        m_state->camera.setOrientation(0.0, -90.0, 0.0);
    }

    // One frame as the view runs it.
    void frame()
    {
        scene->beginFrame(nullptr);
        scene->drawFrame(0);
    }

    Vector3D worldPoint(double u, double v, double meters = 0.0) const
    {
        const QPointF g = geoOf(tile, u, v);
        return geoToUnitSphere(g.x(), g.y(), meters / kEarth);
    }
    // Pixel of a world point in this frame's image (top row 0), from the frame's own matrices.
    QPoint pixelOf(const Vector3D& world) const
    {
        const SFrameCameraState& s = scene->frameState();
        const Matrix4x4D clip = s.projection * s.view;
        const double in[4] = {world.x, world.y, world.z, 1.0};
        double out[4];
        clip.mapVector4(in, out);
        const QSize size = scene->renderSize();
        const double x = (out[0] / out[3] * 0.5 + 0.5) * size.width();
        const double y = (1.0 - (out[1] / out[3] * 0.5 + 0.5)) * size.height();
        return QPoint(int(std::floor(x)), int(std::floor(y)));
    }
    // A single-sample depth texture of the render size (or a one-channel float one), bottom row first.
    std::vector<float> readDepth(GLuint texture, GLenum format = GL_DEPTH_COMPONENT) const
    {
        const QSize size = scene->renderSize();
        std::vector<float> depth(size_t(size.width() * size.height()));
        gl()->glGetTextureImage(texture, 0, format, GL_FLOAT, GLsizei(depth.size() * sizeof(float)), depth.data());
        return depth;
    }
    // The scene's depth per pixel after the frame's depth reduction (reversed: 0 is the sky).
    std::vector<float> readSceneDepth() const
    {
        return readDepth(scene->deferredRenderer()->nearestDepthView(), GL_RED);
    }
    float depthAt(const std::vector<float>& depth, const QPoint& p) const
    {
        const QSize size = scene->renderSize();
        return depth[size_t((size.height() - 1 - p.y()) * size.width() + p.x())];
    }
    // The final image (sRGB bytes), top row first.
    QImage readImage() const
    {
        const QSize size = scene->renderSize();
        QImage image(size, QImage::Format_RGBA8888);
        gl()->glGetTextureImage(scene->deferredRenderer()->outputTexture(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                                GLsizei(image.sizeInBytes()), image.bits());
        return image.mirrored();
    }

    std::unique_ptr<CGeoScene3D_2> scene;
    double firstTileMs = 0.0; // placeTile's processing of the tile, GL finished
    STile3D_2 tile;

private:
    SSharedCameraState* m_state = nullptr;

    void writeMaps(const Vector3D& origin)
    {
        CTerrainMapProcessor& maps = *scene->terrainMapProcessor();
        const int layer = 0;
        auto* f = gl();
        f->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        // 13 x 13 positions: grid points (10 x + j, 10 y + i) of a face of 10 x 2^level cells, minus the origin.
        std::vector<float> grid;
        const int cells = 10 << tile.level;
        for (int i = -1; i <= 11; ++i)
            for (int j = -1; j <= 11; ++j) {
                const QPointF g = octahedralGridToGeo(10 * int(tile.x) + j, 10 * int(tile.y) + i, cells, tile.face);
                const Vector3D p = geoToUnitSphere(g.x(), g.y(), 0.0) - origin;
                grid.insert(grid.end(), {float(p.x), float(p.y), float(p.z)});
            }
        f->glTextureSubImage3D(maps.map(CTerrainMapProcessor::CoordMap), 0, 0, 0, layer, 13, 13, 1, GL_RGB, GL_FLOAT,
                               grid.data());
        // Heights with a border of two texels: texel k at t = (k - 2) / (n - 5).
        const int heightSide = sizeOf(maps.map(CTerrainMapProcessor::HeightMap));
        std::vector<float> heights;
        for (int k = 0; k < heightSide; ++k)
            for (int l = 0; l < heightSide; ++l) {
                const double u = (l - 2) / double(heightSide - 5);
                heights.push_back(float((seaAt(u, 0.0) ? kSeaFloorMeters : kLandMeters) / kEarth));
            }
        f->glTextureSubImage3D(maps.map(CTerrainMapProcessor::HeightMap), 0, 0, 0, layer, heightSide, heightSide, 1,
                               GL_RED, GL_FLOAT, heights.data());
        // Surface mask full, material map's water bit (body 0) on the sea, water level 0 with weight 1 there.
        const int maskSide = sizeOf(maps.map(CTerrainMapProcessor::SurfaceMask));
        const std::vector<quint8> white(size_t(maskSide * maskSide * 4), 255);
        f->glTextureSubImage3D(maps.map(CTerrainMapProcessor::SurfaceMask), 0, 0, 0, layer, maskSide, maskSide, 1,
                               GL_RGBA, GL_UNSIGNED_BYTE, white.data());
        const int materialSide = sizeOf(maps.map(CTerrainMapProcessor::MaterialMap));
        std::vector<quint8> material(size_t(materialSide * materialSide * 4), 0);
        for (int y = 0; y < materialSide; ++y)
            for (int x = 0; x < materialSide; ++x)
                if (seaAt((x + 0.5) / materialSide, (y + 0.5) / materialSide))
                    material[size_t((y * materialSide + x) * 4)] = 128;
        f->glTextureSubImage3D(maps.map(CTerrainMapProcessor::MaterialMap), 0, 0, 0, layer, materialSide, materialSide,
                               1, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, material.data());
        const int waterSide = sizeOf(maps.map(CTerrainMapProcessor::WaterHeightMap));
        std::vector<float> level(size_t(waterSide * waterSide * 2), 0.0f);
        for (size_t i = 1; i < level.size(); i += 2)
            level[i] = 1.0f;
        f->glTextureSubImage3D(maps.map(CTerrainMapProcessor::WaterHeightMap), 0, 0, 0, layer, waterSide, waterSide, 1,
                               GL_RG, GL_FLOAT, level.data());
        for (int m : {int(CTerrainMapProcessor::SurfaceMask), int(CTerrainMapProcessor::HeightMap),
                      int(CTerrainMapProcessor::WaterHeightMap)})
            f->glGenerateTextureMipmap(maps.map(m));
    }
    static int sizeOf(GLuint texture)
    {
        GLint side = 0;
        gl()->glGetTextureLevelParameteriv(texture, 0, GL_TEXTURE_WIDTH, &side);
        return side;
    }
    // Water body 0: the sea (mean depth 0, no coast height, no bottom material).
    void addSeaType()
    {
        QByteArray record(14, '\0');
        qToLittleEndian<quint32>(0xFF2F4F6Fu, record.data());
        const float values[2] = {0.0f, -1.0f};
        std::memcpy(record.data() + 4, values, sizeof values);
        qToLittleEndian<quint16>(0xFFFF, record.data() + 12);
        SVector3DTile vector;
        vector.field3.append(qMakePair(quint16(0), record));
        scene->terrainMapProcessor()->tables().update(vector);
    }
};

// Scene start-up is the slow part on a software rasteriser: the tests of a suite share one scene (and its camera
// state and view), made by the suite's first test and released with the suite. Each test starts in the visual mode
// 0 with the camera of placeTile().
class FrameSceneTest : public SceneGLTest
{
protected:
    struct SSuiteScene
    {
        SSharedCameraState cameraState;
        StubSceneView view;
        CSceneWorld world;
    };

    void SetUp() override
    {
        SceneGLTest::SetUp();
        if (!suiteScene()) {
            suiteScene() = std::make_unique<SSuiteScene>();
            SSceneSizes sizes = smallSceneSizes(4, 16, 2);
            sizes.waterFftSize = fftSize();
            suiteScene()->world.createScene(suiteScene()->cameraState, &suiteScene()->view, sizes);
            glContext()->makeCurrent();
        }
        world = &suiteScene()->world;
        scene = world->scene.get();
        scene->setVisualMode(SVisualMode());
        scene->setFrameFenceWait({});
    }
    static void TearDownTestSuite()
    {
        if (suiteScene()) {
            glContext()->makeCurrent();
            suiteScene()->world.destroyScene();
            suiteScene().reset();
        }
        SceneGLTest::TearDownTestSuite();
    }
    virtual int fftSize() const { return 16; }
    static std::unique_ptr<SSuiteScene>& suiteScene()
    {
        static std::unique_ptr<SSuiteScene> shared;
        return shared;
    }
    IContextProvider* sceneView() const { return &suiteScene()->view; }

    void placeTile(double altitude = 1500.0, int width = 64, int height = 64)
    {
        world->placeTile(altitude, width, height);
    }
    void frame() { world->frame(); }
    Vector3D worldPoint(double u, double v, double meters = 0.0) const { return world->worldPoint(u, v, meters); }
    QPoint pixelOf(const Vector3D& p) const { return world->pixelOf(p); }
    std::vector<float> readDepth(GLuint texture) const { return world->readDepth(texture); }
    std::vector<float> readSceneDepth() const { return world->readSceneDepth(); }
    float depthAt(const std::vector<float>& depth, const QPoint& p) const { return world->depthAt(depth, p); }
    QImage readImage() const { return world->readImage(); }

    CSceneWorld* world = nullptr;
    CGeoScene3D_2* scene = nullptr;
};
} // namespace framescene
