// The 3D scene's construction and GL set-up: the jitter sequences, the worker threads and the start hand-shake
// with the scene's own workers, the shared atmosphere model, destruction without and after a GL set-up, the
// objects init() makes (coverage masks, terrain defines, buffer sizes) and that clean-up deletes them all, the
// drop points of a short file, and the per-frame cloud and rain slots.

#include "GLTestFixture.h"
#include "SceneTestView.h"
#include "WaitUntil.h"

#include "app/GLObject.h"
#include "app/IContextProvider.h"
#include "net/SSharedCameraState.h"
#include "render/deferred/DeferredMath.h"
#include "render/effects/CEffectRenderer.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/core/CachedTile_2.h"
#include "terrain/maps/CTerrainMapProcessor.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QReadLocker>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace
{
SSceneSizes smallSizes()
{
    return smallSceneSizes(8, 64);
}

TEST(SceneConstruction, JitterSequencesAreTheHaltonPointsOfBasesTwoAndThree)
{
    const SHaltonJitter jitter;
    ASSERT_EQ(jitter.points8.size(), 8u);
    ASSERT_EQ(jitter.points16.size(), 16u);
    const QPointF expected[] = {{0.5, 1.0 / 3}, {0.25, 2.0 / 3}, {0.75, 1.0 / 9}, {0.125, 4.0 / 9}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(jitter.points8[size_t(i)].x(), expected[i].x()) << i;
        EXPECT_DOUBLE_EQ(jitter.points8[size_t(i)].y(), expected[i].y()) << i;
        EXPECT_EQ(jitter.points16[size_t(i)], jitter.points8[size_t(i)]) << i;
    }
    EXPECT_DOUBLE_EQ(jitter.points16[15].x(), 1.0 / 32);                     // 16 = 10000 in base 2
    EXPECT_DOUBLE_EQ(jitter.points16[15].y(), 1.0 / 3 + 2.0 / 9 + 1.0 / 27); // 16 = 121 in base 3
    EXPECT_EQ(jitter.pending[0], 0.0f);
    EXPECT_EQ(jitter.applied[1], 0.0f);
}

TEST(SceneConstruction, TwoScenesShareOneAtmosphereModelThatGoesWithTheLast)
{
    ASSERT_EQ(CGeoScene3D_2::sharedAtmosphereModel(), nullptr);
    auto first = std::make_unique<CGeoScene3D_2>(nullptr, smallSizes());
    AtmosphereGLModel* model = first->atmosphereModel();
    ASSERT_NE(model, nullptr);
    auto second = std::make_unique<CGeoScene3D_2>(nullptr, smallSizes());
    EXPECT_EQ(second->atmosphereModel(), model);
    EXPECT_EQ(CGeoScene3D_2::atmosphereUseCount(), 2);
    first.reset();
    EXPECT_EQ(CGeoScene3D_2::sharedAtmosphereModel(), model);
    EXPECT_EQ(CGeoScene3D_2::atmosphereUseCount(), 1);
    second.reset();
    EXPECT_EQ(CGeoScene3D_2::sharedAtmosphereModel(), nullptr);
    EXPECT_EQ(CGeoScene3D_2::atmosphereUseCount(), 0);
}

TEST(SceneConstruction, AnUninitialisedSceneStopsItsThreeThreadsAndTouchesNoGL)
{
    SSharedCameraState state;
    auto scene = std::make_unique<CGeoScene3D_2>(&state, smallSizes());
    QThread* threads[3] = {scene->tileThread(), scene->resourceThread(), scene->queryThread()};
    QPointer<QObject> workers[3] = {scene->tileManager(), scene->resourceManager(), scene->queryResourceManager()};
    std::atomic<int> finished{0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(threads[i]->isRunning()) << i;
        EXPECT_EQ(workers[i]->thread(), threads[i]) << i;
        QObject::connect(threads[i], &QThread::finished, [&finished] { ++finished; });
    }
    EXPECT_EQ(scene->tileSlots().size(), 8u);
    EXPECT_EQ(scene->heightPool().capacity(), 8);
    EXPECT_EQ(scene->renderSize(), QSize(-1, -1));
    EXPECT_EQ(scene->contextProvider(), nullptr);

    // No context is current: any GL call of the destructor would fail here.
    ASSERT_EQ(QOpenGLContext::currentContext(), nullptr);
    QElapsedTimer timer;
    timer.start();
    scene.reset();
    EXPECT_LT(timer.elapsed(), CGeoScene3D_2::kThreadStopMs);
    EXPECT_EQ(finished, 3);
    for (const QPointer<QObject>& worker : workers)
        EXPECT_TRUE(worker.isNull()); // deleted on their threads
}

TEST(SceneConstruction, DropPointsAreReadAsWholePointsUpToTheCapacity)
{
    // A stream announcing more points than it holds: only the whole points count, never more than asked for.
    const auto writeFile = [](QTemporaryFile& file, quint32 count, int points, bool half) {
        EXPECT_TRUE(file.open());
        QDataStream out(&file);
        out << count;
        for (int i = 0; i < points; ++i)
            out << double(i) << double(i + 0.5) << double(-i) << double(1.0);
        if (half)
            out << 7.0 << 8.0; // half a point
        file.close();
    };
    struct Case
    {
        quint32 count;
        int points;
        bool half;
        int capacity;
        int expected;
    };
    const Case cases[] = {
        {0x20000, 3, true, 64, 3}, // short file
        {5, 5, false, 64, 5},      // as announced
        {10, 10, false, 4, 4},     // capacity first
        {0xFFFFFFFF, 2, false, 64, 2},
    };
    for (const Case& c : cases) {
        QTemporaryFile file;
        writeFile(file, c.count, c.points, c.half);
        const QVector<float> values = CGeoScene3D_2::readDropPoints(file.fileName(), c.capacity);
        ASSERT_EQ(values.size(), c.expected * 4) << c.count << " " << c.points;
        if (c.expected > 1) {
            EXPECT_EQ(values[4], 1.0f);
            EXPECT_EQ(values[5], 1.5f);
            EXPECT_EQ(values[6], -1.0f);
        }
    }
    EXPECT_TRUE(CGeoScene3D_2::readDropPoints(QStringLiteral("/nonexistent/cloudNoise.dat"), 64).isEmpty());
}

TEST(SceneConstruction, TheEnvironmentLowersOnlyTheTileSlotsAndOnlyToAValidCount)
{
    const SSceneSizes product;
    const struct
    {
        const char* value; // null: not set
        int tileSlots;
        bool warned;
        int lowTierTileSlots; // a count named in the environment holds on every memory tier
    } cases[] = {{nullptr, 2000, false, 256}, {"", 2000, false, 256},    {"64", 64, false, 64},
                 {" 1 ", 1, false, 1},        {"2000", 2000, false, 2000}, {"0", 2000, true, 256},
                 {"-8", 2000, true, 256},     {"2001", 2000, true, 256},   {"8x", 2000, true, 256},
                 {"abc", 2000, true, 256},    {"99999999999", 2000, true, 256}};
    for (const auto& c : cases) {
        if (c.value)
            qputenv("VIEWER_SCENE_TILE_SLOTS", c.value);
        else
            qunsetenv("VIEWER_SCENE_TILE_SLOTS");
        LogCapture log;
        const SSceneSizes sizes = sceneSizesFromEnvironment();
        EXPECT_EQ(sizes.tileSlots, c.tileSlots) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(sizes.lowTierTileSlots, c.lowTierTileSlots) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(log.count(QStringLiteral("VIEWER_SCENE_TILE_SLOTS")), c.warned ? 1 : 0) << (c.value ? c.value : "");
        EXPECT_EQ(sizes.dropPoints, product.dropPoints);
        EXPECT_EQ(sizes.cloudSlots, product.cloudSlots);
        EXPECT_EQ(sizes.rainSlots, product.rainSlots);
        EXPECT_EQ(sizes.lowTierEmitterSlots, product.lowTierEmitterSlots);
        EXPECT_EQ(sizes.lowTierLightMapSize, product.lowTierLightMapSize);
    }
    qunsetenv("VIEWER_SCENE_TILE_SLOTS");
}

TEST(SceneConstruction, TheLowTierTakesItsEmitterSlotsAndFootprintSideWhereTheyAreSetAndSmaller)
{
    const struct
    {
        int emitterSlots, lowTierEmitterSlots, lightMapSize, lowTierLightMapSize;
        int lowEmitters, lowSize; // on the low tier; the high tier keeps the sizes
    } cases[] = {
        {2048, 256, 128, 64, 256, 64},   // the defaults
        {2048, 0, 128, 0, 2048, 128},    // 0: the product sizes on every tier
        {2048, -4, 128, -1, 2048, 128},  // as 0
        {16, 256, 32, 64, 16, 32},       // sizes a test lowered stay lower
        {2048, 2048, 128, 128, 2048, 128},
    };
    for (const auto& c : cases) {
        SSceneSizes sizes;
        sizes.emitterSlots = c.emitterSlots;
        sizes.lowTierEmitterSlots = c.lowTierEmitterSlots;
        sizes.lightMapSize = c.lightMapSize;
        sizes.lowTierLightMapSize = c.lowTierLightMapSize;
        sizes.tileSlots = 99;
        const SSceneSizes low = sizesForMemoryTier(sizes, false);
        EXPECT_EQ(low.emitterSlots, c.lowEmitters) << c.emitterSlots << " " << c.lowTierEmitterSlots;
        EXPECT_EQ(low.lightMapSize, c.lowSize) << c.lightMapSize << " " << c.lowTierLightMapSize;
        EXPECT_EQ(low.tileSlots, 99);
        const SSceneSizes high = sizesForMemoryTier(sizes, true);
        EXPECT_EQ(high.emitterSlots, c.emitterSlots);
        EXPECT_EQ(high.lightMapSize, c.lightMapSize);
    }
    // The mesh pool: half on the low tier, the building records and the object nodes a quarter; 0 keeps the
    // product's; a lowered size stays.
    SSceneSizes sizes;
    SSceneSizes low = sizesForMemoryTier(sizes, false);
    EXPECT_EQ(low.meshPoolVertices, CResourceTables::kPoolVertices / 2);
    EXPECT_EQ(low.buildingRecords, buildings::kMaxRecords / 4);
    EXPECT_EQ(low.objectNodes, objects::kNodeCapacity / 4);
    const SSceneSizes high = sizesForMemoryTier(sizes, true);
    EXPECT_EQ(high.meshPoolVertices, CResourceTables::kPoolVertices);
    EXPECT_EQ(high.buildingRecords, buildings::kMaxRecords);
    EXPECT_EQ(high.objectNodes, objects::kNodeCapacity);
    // The object renderer's other capacities follow its nodes: the product's on the high tier, a quarter of each (to
    // a few elements) on the low tier.
    const auto fields = [](const objects::SCapacities& c) {
        return std::vector<int>{c.nodes, c.candidates, c.lightNodes, c.powerLineNodes, c.lightInstances,
                                c.nodeTransforms, c.drawCommands, c.shadowDrawCommands, c.smokePoints};
    };
    const std::vector<int> product = fields(objects::SCapacities());
    EXPECT_EQ(fields(objects::capacitiesForNodes(high.objectNodes)), product);
    const std::vector<int> quarter = fields(objects::capacitiesForNodes(low.objectNodes));
    for (size_t i = 0; i < product.size(); ++i)
        EXPECT_NEAR(double(quarter[i]) / product[i], 0.25, 1e-4)
            << "field " << i << ": " << quarter[i] << " / " << product[i];
    EXPECT_EQ(quarter, (std::vector<int>{16383, 32766, 4096, 4096, 4096, 16383, 65532, 32766, 32768}));
    sizes.lowTierMeshPoolVertices = 0;
    sizes.lowTierBuildingRecords = 0;
    sizes.lowTierObjectNodes = 0;
    low = sizesForMemoryTier(sizes, false);
    EXPECT_EQ(low.meshPoolVertices, CResourceTables::kPoolVertices);
    EXPECT_EQ(low.buildingRecords, buildings::kMaxRecords);
    EXPECT_EQ(low.objectNodes, objects::kNodeCapacity);
    sizes.meshPoolVertices = 1000;
    sizes.buildingRecords = 10;
    sizes.objectNodes = 4;
    sizes.lowTierMeshPoolVertices = 4000;
    sizes.lowTierBuildingRecords = 40;
    sizes.lowTierObjectNodes = 16;
    low = sizesForMemoryTier(sizes, false);
    EXPECT_EQ(low.meshPoolVertices, 1000);
    EXPECT_EQ(low.buildingRecords, 10);
    EXPECT_EQ(low.objectNodes, 4);
}

// What the scene's sized storage takes for a 640 x 400 view: the terrain map arrays (a layer per tile slot in use),
// the height grids of the slots in use, the sun's cascades, the particle buffers, the object light maps and the
// object renderer's per-frame buffers. On the low memory tier (a software renderer, where GPU storage is process
// memory) the defaults leave most of the 1 GiB a small view may take to the programs, the atmosphere, the buffers
// and the driver; the product sizes, still reachable through the knobs, would not fit.
TEST(SceneConstruction, DefaultSizesOfASmallViewOnTheLowTierStayWithinTheMemoryFigure)
{
    const auto cascadeBytes = [](int side) {
        const int levels = std::min(4, int(std::floor(std::log2(side))) + 1);
        double moments = 0.0;
        for (int l = 0; l < levels; ++l)
            moments += std::pow(double(side >> l), 2.0) * 16.0;
        return deferred::kMaxShadowCascades * (double(side) * side * 4.0 * deferred::kGBufferSamples + moments);
    };
    // Particles of 144 bytes, the two live lists, the dead list and the sort list; RGB16F footprints (kept as four
    // halves by the software renderer) with their mipmaps in 256 layers.
    const auto particleBytes = [](int emitters) { return emitters * 256.0 * (144.0 + 4 * 4.0); };
    const auto lightMapBytes = [](int side) {
        double texels = 0.0;
        for (int s = side; s >= 1; s /= 2)
            texels += double(s) * s;
        return 256.0 * texels * 8.0;
    };
    // The object renderer's per-frame buffers: three copies of the records the CPU writes, one copy of those the GPU
    // writes (the node transforms with two sets of projection transforms).
    const auto objectBytes = [](int nodes) {
        const objects::SCapacities c = objects::capacitiesForNodes(nodes);
        return 3.0 * (c.nodes * 96.0 + c.candidates * 24.0 + c.lightNodes * 96.0 + c.powerLineNodes * 160.0
                      + c.smokePoints * 20.0)
               + c.lightInstances * 160.0 + c.nodeTransforms * (128.0 + 2 * 64.0)
               + (c.drawCommands + c.shadowDrawCommands) * 20.0;
    };
    const double heightGrid = double(STileHeightPool::kGridFloats) * sizeof(float);
    const double mib = 1024.0 * 1024.0;
    const SSceneSizes sizes;
    const SSceneSizes low = sizesForMemoryTier(sizes, false);

    const int usedSlots = std::min(sizes.lowTierTileSlots, sizes.tileSlots);
    const double lowTier = usedSlots * (double(CTerrainMapProcessor::layerBytes(false, false, false)) + heightGrid)
                           + cascadeBytes(deferred::shadowMapSizeForView(640, 400, false))
                           + particleBytes(low.emitterSlots) + lightMapBytes(low.lightMapSize)
                           + objectBytes(low.objectNodes);
    EXPECT_LT(lowTier / mib, 512.0);
    // The object buffers take a quarter of their product size (72.5 MiB).
    EXPECT_NEAR(objectBytes(sizes.objectNodes) / mib, 72.5, 0.05);
    EXPECT_NEAR(objectBytes(low.objectNodes) / objectBytes(sizes.objectNodes), 0.25, 1e-4);
    // The particle buffers and light maps take an eighth and a quarter of their product sizes.
    EXPECT_LT(particleBytes(low.emitterSlots) + lightMapBytes(low.lightMapSize), 24.0 * mib);

    const SSceneSizes high = sizesForMemoryTier(sizes, true);
    const double product = sizes.tileSlots * (double(CTerrainMapProcessor::layerBytes(false, false, false)) + heightGrid)
                           + cascadeBytes(deferred::kDefaultShadowMapSize) + particleBytes(high.emitterSlots)
                           + lightMapBytes(high.lightMapSize) + objectBytes(high.objectNodes);
    EXPECT_GT(product / mib, 1024.0) << "the sizes a 640 x 400 view took before";
    EXPECT_GT(particleBytes(high.emitterSlots) + lightMapBytes(high.lightMapSize), 115.0 * mib);
}

TEST(SceneConstruction, TerrainFragmentDefinesFollowTheSurfaceSwitches)
{
    EXPECT_EQ(CGeoScene3D_2::terrainFragmentDefines(false, false), QByteArray("\n#define useYCoCgColorCompression\n"));
    EXPECT_EQ(CGeoScene3D_2::terrainFragmentDefines(true, true),
              QByteArray("\n#define useNormalMap\n\n#define useSurfaceData\n\n#define useYCoCgColorCompression\n"));
    EXPECT_EQ(CGeoScene3D_2::terrainFragmentDefines(false, true),
              QByteArray("\n#define useSurfaceData\n\n#define useYCoCgColorCompression\n"));
}

using SceneGL = SceneGLTest;

TEST_F(SceneGL, TheScenesOwnWorkersTakeTheirContextsAndWorkStartsOnce)
{
    DiagnosticsShown shown; // the lines read below are developer diagnostics
    LogCapture log;
    CGeoScene3D_2 scene(&state, smallSizes());
    QSignalSpy started(&scene, &IVisualScene::startWork);
    ASSERT_TRUE(
        scene.createWorkerContexts(glContext()->context(), scene.resourceManager(), scene.queryResourceManager()));
    ASSERT_TRUE(waitUntil([&] { return started.count() > 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(started.count(), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("resourceContext 1 true true")));
    EXPECT_TRUE(log.contains(QStringLiteral("queryContext true true")));
    EXPECT_EQ(log.count(QStringLiteral("glReady")), 1);
    // A late report in either order starts nothing again.
    QMetaObject::invokeMethod(&scene, "contextReady", Q_ARG(int, 1));
    QMetaObject::invokeMethod(&scene, "contextReady", Q_ARG(int, 2));
    EXPECT_EQ(started.count(), 1);
}

TEST_F(SceneGL, InitBuildsTheScenesObjectsAndCleanUpDeletesEveryOne)
{
    glContext()->makeCurrent();
    gl()->glFinish();
    collectGLGarbage();
    const int before = glObjectCounts().live;
    {
        LogCapture log;
        CGeoScene3D_2 scene(&state, smallSizes());
        QSignalSpy started(&scene, &IVisualScene::startWork);
        scene.init(&view);
        ASSERT_TRUE(scene.waitForPrograms());
        EXPECT_EQ(scene.contextProvider(), &view);
        EXPECT_TRUE(waitUntil([&] { return started.count() == 1; }));
        glContext()->makeCurrent();

        // Tile cache slots with their height grids.
        ASSERT_EQ(scene.tileSlots().size(), 8u);
        for (int i = 0; i < 8; ++i) {
            ASSERT_TRUE(scene.tileSlots()[size_t(i)]) << i;
            EXPECT_EQ(scene.tileSlots()[size_t(i)]->slot, i);
            EXPECT_EQ(scene.tileSlots()[size_t(i)]->heightGrid, scene.heightPool().grid(i));
        }

        // The software rasteriser reports no more than 3 GiB: the terrain takes the colour compression line only.
        EXPECT_EQ(scene.terrainFragmentPrefix(), QByteArray("\n#define useYCoCgColorCompression\n"));

        // Buffer and texture sizes.
        GLint value = 0;
        gl()->glGetNamedBufferParameteriv(scene.globalSettingsBuffer(), GL_BUFFER_SIZE, &value);
        EXPECT_EQ(value, 116);
        gl()->glGetNamedBufferParameteriv(scene.preexposureBuffer(), GL_BUFFER_SIZE, &value);
        EXPECT_EQ(value, 16);
        gl()->glGetNamedBufferParameteriv(scene.dropBuffer(), GL_BUFFER_SIZE, &value);
        EXPECT_EQ(value, 64 * 16);
        EXPECT_EQ(scene.cameraBlockBuffer().byteSize, 688);
        EXPECT_EQ(scene.tileBlockBuffer().byteSize, 2000 * 160);
        EXPECT_EQ(scene.cloudLayerBuffer().byteSize, 16 * 208);
        EXPECT_EQ(scene.rainPointBuffer().byteSize, 16 * 80);
        gl()->glGetTextureLevelParameteriv(scene.windTexture(), 0, GL_TEXTURE_WIDTH, &value);
        EXPECT_EQ(value, 40);
        gl()->glGetTextureLevelParameteriv(scene.windTexture(), 0, GL_TEXTURE_INTERNAL_FORMAT, &value);
        EXPECT_EQ(value, GL_RG16F);
        EXPECT_EQ(scene.renderSize(), QSize(64, 64));

        // The drop buffer holds the first points of the built-in drop point file.
        std::vector<float> drops(64 * 4, -1.0f);
        gl()->glGetNamedBufferSubData(scene.dropBuffer(), 0, GLsizeiptr(drops.size() * sizeof(float)), drops.data());
        const QVector<float> expected = CGeoScene3D_2::readDropPoints(QStringLiteral(":/cloudNoise.dat"), 64);
        ASSERT_EQ(expected.size(), 64 * 4);
        EXPECT_TRUE(std::equal(drops.begin(), drops.end(), expected.begin()));

        // Coverage masks: column k holds the 8-bit masks with k bits set, cycling down the 70 rows.
        gl()->glGetTextureLevelParameteriv(scene.coverageMaskTexture(), 0, GL_TEXTURE_INTERNAL_FORMAT, &value);
        EXPECT_EQ(value, GL_R8UI);
        QByteArray texels(9 * 70, '\x7f');
        gl()->glPixelStorei(GL_PACK_ALIGNMENT, 1);
        gl()->glGetTextureImage(scene.coverageMaskTexture(), 0, GL_RED_INTEGER, GL_UNSIGNED_BYTE, texels.size(),
                                texels.data());
        QSet<quint8> column1;
        QSet<quint8> column4;
        for (int row = 0; row < 70; ++row) {
            const auto at = [&](int column) { return quint8(texels[row * 9 + column]); };
            EXPECT_EQ(at(0), 0) << row;
            EXPECT_EQ(at(8), 255) << row;
            EXPECT_EQ(at(1), 1u << (row % 8)) << row;
            for (int k = 0; k <= 8; ++k)
                EXPECT_EQ(qPopulationCount(at(k)), k) << row << " " << k;
            column1.insert(at(1));
            column4.insert(at(4));
        }
        EXPECT_EQ(column1.size(), 8);
        EXPECT_EQ(column4.size(), 70);

        // Global settings are uploaded whole, also when unchanged.
        GlobalVisualSettings settings = scene.globalSettings();
        settings.expoCorrection = 2.5f;
        scene.setGlobalSettings(settings);
        GlobalVisualSettings readBack;
        gl()->glGetNamedBufferSubData(scene.globalSettingsBuffer(), 0, 116, &readBack);
        EXPECT_EQ(readBack.expoCorrection, 2.5f);
        EXPECT_EQ(std::memcmp(&readBack, &settings, 116), 0);

        scene.cleanup();
        EXPECT_EQ(scene.contextProvider(), nullptr);
        EXPECT_EQ(scene.coverageMaskTexture(), 0u);
        EXPECT_EQ(scene.cameraBlockBuffer().byteSize, 0);
        expectNoGLError("after the clean-up");
    }
    glContext()->makeCurrent();
    gl()->glFinish();
    collectGLGarbage();
    const SGLObjectCounts after = glObjectCounts();
    EXPECT_EQ(after.live, before) << "GL objects left behind by the scene";
    EXPECT_EQ(after.queued, 0);
}

// At the product's sizes the scene keeps 2000 tile slots, but the terrain map arrays get storage only for the
// first slots at the start (2000 layers of every map would be allocated and cleared before the first frame); they
// grow as tiles take higher slots. On the low memory tier (this renderer answers no memory query) the cache uses
// fewer slots, and the arrays never grow past them.
TEST_F(SceneGL, InitAtProductSizesAllocatesTheMapArraysForTheFirstSlotsOnly)
{
    CGeoScene3D_2 scene(&state);
    scene.init(&view);
    ASSERT_TRUE(scene.waitForPrograms());
    glContext()->makeCurrent();
    ASSERT_EQ(scene.tileSlots().size(), 2000u);
    const CTerrainMapProcessor* maps = scene.terrainMapProcessor();
    ASSERT_TRUE(maps->isInitialized());
    const int lowTierSlots = SSceneSizes().lowTierTileSlots;
    EXPECT_EQ(maps->layerCount(), lowTierSlots);
    EXPECT_TRUE(waitUntil([&] { return scene.tileManager()->capacity() == lowTierSlots; }, 30000));
    EXPECT_EQ(maps->allocatedLayers(), CTerrainMapProcessor::SParameters().initialLayers);
    EXPECT_LT(maps->allocatedLayers(), 2000);
    // The particle pool and the light-map footprints take the low tier's sizes too.
    const SSceneSizes low = sizesForMemoryTier(SSceneSizes(), false);
    EXPECT_EQ(scene.sizes().emitterSlots, low.emitterSlots);
    ASSERT_NE(scene.effectRenderer(), nullptr);
    EXPECT_EQ(scene.effectRenderer()->particles().emitterSlots(), low.emitterSlots);
    GLint particleBytes = 0;
    gl()->glGetNamedBufferParameteriv(scene.effectRenderer()->particles().particleBuffer(), GL_BUFFER_SIZE,
                                      &particleBytes);
    EXPECT_EQ(particleBytes, low.emitterSlots * CParticleSystem::kParticlesPerEmitter * CParticleSystem::kParticleBytes);
    GLint side = 0, layers = 0;
    const GLuint footprints = scene.effectRenderer()->lightMaps().array();
    gl()->glGetTextureLevelParameteriv(footprints, 0, GL_TEXTURE_WIDTH, &side);
    gl()->glGetTextureLevelParameteriv(footprints, 0, GL_TEXTURE_DEPTH, &layers);
    EXPECT_EQ(side, low.lightMapSize);
    EXPECT_EQ(layers, 256) << "every slot a map server names keeps its footprint";
    for (int map :
         {CTerrainMapProcessor::ColorMap, CTerrainMapProcessor::MaterialMap, CTerrainMapProcessor::RasterMap}) {
        GLint depth = 0;
        gl()->glGetTextureLevelParameteriv(maps->map(map), 0, GL_TEXTURE_DEPTH, &depth);
        EXPECT_EQ(depth, maps->allocatedLayers()) << CTerrainMapProcessor::mapName(map);
    }
}

TEST_F(SceneGL, CloudAndRainRecordsNeverGoPastTheSlots)
{
    LogCapture log;
    CGeoScene3D_2 scene(&state, smallSizes());
    scene.init(&view);
    ASSERT_TRUE(scene.waitForPrograms());
    glContext()->makeCurrent();
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(scene.cloudLayerRecord(i), nullptr) << i;
    for (int i = 4; i < 20; ++i)
        EXPECT_EQ(scene.cloudLayerRecord(i), nullptr) << i;
    EXPECT_EQ(scene.cloudLayerRecord(-1), nullptr);
    EXPECT_NE(scene.rainPointRecord(1), nullptr);
    EXPECT_EQ(scene.rainPointRecord(2), nullptr);
    EXPECT_EQ(scene.rainPointRecord(3), nullptr);
    EXPECT_EQ(log.count(QStringLiteral("more cloud layers than the 4 slots")), 1);
    EXPECT_EQ(log.count(QStringLiteral("more rain points than the 2 slots")), 1);
    // A scene with the product's slots takes no more than the 16 records the buffer holds.
    CGeoScene3D_2 product(&state, SSceneSizes{8, 64, 99, 99});
    EXPECT_EQ(product.sizes().cloudSlots, 16);
    EXPECT_EQ(product.sizes().rainSlots, 16);
    scene.cleanup();
}

TEST_F(SceneGL, InitStartsWithoutCloudsAndLeavesNoStaleCloudEntries)
{
    // Clouds the host sent before the view set the scene up: the set-up empties the list, and with it go their
    // object-table entries and the special cloud (the next list would otherwise never remove those entries).
    CGeoScene3D_2 scene(&state, smallSizes());
    QList<SVisualCloud> clouds;
    for (int i = 0; i < 3; ++i) {
        SVisualCloud c;
        c.latitude = 10.0 + i;
        c.typeWord = (i == 2 ? 14u : 3u) | (1u << 17);
        clouds.append(c);
    }
    scene.setClouds(clouds);
    ASSERT_EQ(scene.specialCloudIndex(), 2);
    scene.init(&view);
    glContext()->makeCurrent();
    EXPECT_TRUE(scene.clouds().isEmpty());
    EXPECT_EQ(scene.specialCloudIndex(), -1);
    {
        QReadLocker lock(&state.lock);
        for (qint64 id : {-100, -99, -98})
            EXPECT_FALSE(state.objects.contains(id)) << id;
    }
    scene.setClouds(clouds.mid(0, 1));
    {
        QReadLocker lock(&state.lock);
        EXPECT_TRUE(state.objects.contains(-100));
        EXPECT_FALSE(state.objects.contains(-99));
        EXPECT_FALSE(state.objects.contains(-98));
    }
    scene.cleanup();
}

// Last in this program: it leaves the process-wide mesh pool marked as never coming.
TEST_F(SceneGL, AWorkerWithoutAContextIsToldToTheViewInsteadOfWaitedFor)
{
    LogCapture log;
    CGeoScene3D_2 scene(&state, smallSizes());
    QStringList told;
    scene.setStartFailureHandler([&told](const QString& text) { told << text; });
    QObject noWorker; // takes no context and never reports ready
    scene.setHandOverTimeout(100);
    scene.createWorkerContexts(glContext()->context(), &noWorker, scene.queryResourceManager());
    ASSERT_TRUE(waitUntil([&] { return !told.isEmpty(); }));
    EXPECT_FALSE(scene.isWorking());
    EXPECT_TRUE(told.first().contains(QStringLiteral("OpenGL"))) << told.first().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("shared glContext 1 ( resource thread) not ready within")));
}

} // namespace

VIEWER_GL_TEST_MAIN()
