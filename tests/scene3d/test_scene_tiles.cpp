// A tile's resources made in a GL context (images, relief heights, height and vertex buffers, frame and box), the
// GUI thread's queue of processed tiles (seven a frame, the budget, fences that hold the queue back, which data is
// released) and the frame's snapshot in mono and stereo.

#include "GLTestFixture.h"
#include "SceneTestView.h"
#include "WaitUntil.h"

#include "app/GLObject.h"
#include "terrain/maps/CTerrainMapProcessor.h"
#include "app/CProgramPreparation.h"
#include "app/IContextProvider.h"
#include "net/ModelRecordBytes.h"
#include "net/ReliefTileCodec.h"
#include "net/SSharedCameraState.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/CViewer3D.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/PreparedTileData.h"
#include "scene3d/core/RawOpenVRCamera.h"
#include "render/objects/CObjectAnimations.h"
#include "render/objects/CObjectRenderer.h"
#include "scene3d/TileResourceProcessing.h"

#include <QBuffer>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QSignalSpy>
#include <QThread>

#include <cmath>
#include <cstring>

namespace
{
QByteArray encodedImage(int side, QImage::Format format, QRgb colour)
{
    QImage image(side, side, format);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

GLint bufferSize(QOpenGLFunctions_4_5_Compatibility* gl, const SGLBuffer& buffer)
{
    GLint size = -1;
    if (buffer.name)
        gl->glGetNamedBufferParameteriv(buffer.name, GL_BUFFER_SIZE, &size);
    return size;
}

class TileResources : public GLTest
{
protected:
    // A cached tile of its own with an 85 x 85 grid.
    CachedTilePtr cachedTile()
    {
        auto tile = std::make_shared<CachedTile_2>();
        grids.emplace_back(new float[relief::kGridSize]());
        tile->heightGrid = grids.back().get();
        tile->slot = 0;
        return tile;
    }
    // Releases what processing made: the prepared data's buffers and the tiles' upload fences.
    void release(std::initializer_list<PreparedTileData*> data, std::initializer_list<const STile3D_2*> tiles)
    {
        for (PreparedTileData* d : data) {
            for (SGLBuffer& b : d->buffers)
                tileresources::createTileBuffer(b, 0, nullptr);
            for (quint32& b : d->furtherBuffers)
                if (b)
                    GLBuffer::adopt(b).reset();
        }
        for (const STile3D_2* t : tiles) {
            GLFence::adopt(t->tile()->uploadFence).reset();
            t->tile()->uploadFence = nullptr;
        }
    }
    std::vector<std::unique_ptr<float[]>> grids;
};

TEST_F(TileResources, RootTileImagesReliefAndGrids)
{
    tileresources::SImageScratch scratch;
    STile3D_2 root = STile3D_2::root(2);
    root.handles[0] = cachedTile();
    PreparedTileData data;
    QVector<qint32> grid(relief::kGridSize);
    for (int i = 0; i < grid.size(); ++i)
        grid[i] = 128 * (i % 85) * 10; // 0 .. 840 m across the columns
    data.reliefData = reliefLevel0Data(grid);
    data.blockB = encodedImage(256, QImage::Format_Grayscale8, qRgb(7, 7, 7));
    data.blockA = encodedImage(128, QImage::Format_RGB32, qRgb(1, 2, 3));          // not 256 x 256: skipped
    data.seasonBlocks[1] = encodedImage(256, QImage::Format_RGB32, qRgb(1, 2, 3)); // not grey: skipped
    ASSERT_TRUE(tileresources::processCachedTile(root, &data, 1, scratch));

    const CachedTile_2& c = *root.tile();
    EXPECT_TRUE(c.isReady());
    EXPECT_TRUE(c.flags & CachedTile_2::ReliefDecoded);
    EXPECT_EQ(std::memcmp(c.heightGrid, grid.constData(), size_t(relief::kLevel0DataSize)), 0);
    const QPair<qint32, qint32> range = reliefMinMax(grid.constData());
    EXPECT_FLOAT_EQ(c.minHeight, float(range.first / 128.0 / 6371000.0));
    EXPECT_FLOAT_EQ(c.maxHeight, float(range.second / 128.0 / 6371000.0));
    EXPECT_EQ(c.flatMarker, 0.0f);
    EXPECT_EQ(root.sourceB, root.tile());
    EXPECT_FALSE(root.sourceA);
    EXPECT_FALSE(root.sourceS);
    EXPECT_EQ(bufferSize(gl(), data.buffers[PreparedTileData::BlockBBuffer]), 65536);
    EXPECT_EQ(data.buffers[PreparedTileData::BlockABuffer].name, 0u);
    EXPECT_EQ(data.buffers[PreparedTileData::SeasonBlockBuffer].name, 0u);
    EXPECT_EQ(bufferSize(gl(), data.buffers[PreparedTileData::HeightGridBuffer]), 28900);
    ASSERT_EQ(bufferSize(gl(), data.buffers[PreparedTileData::VertexGridBuffer]), 2028);
    QByteArray pixels(65536, '\0');
    gl()->glGetNamedBufferSubData(data.buffers[PreparedTileData::BlockBBuffer].name, 0, 65536, pixels.data());
    EXPECT_EQ(pixels.count('\x07'), 65536);

    // The vertex grid: points on the unit sphere relative to the tile's origin; the centre lies near the origin.
    std::array<float, 169 * 3> vertices{};
    gl()->glGetNamedBufferSubData(data.buffers[PreparedTileData::VertexGridBuffer].name, 0, 2028, vertices.data());
    const Vector3D origin = c.model.translation();
    for (int v = 0; v < 169; ++v) {
        const Vector3D p(vertices[size_t(3 * v)] + origin.x, vertices[size_t(3 * v + 1)] + origin.y,
                         vertices[size_t(3 * v + 2)] + origin.z);
        EXPECT_NEAR(p.length(), 1.0, 1e-5) << v;
    }
    const size_t centre = size_t(6 * 13 + 6) * 3;
    EXPECT_LT(std::hypot(vertices[centre], std::hypot(vertices[centre + 1], vertices[centre + 2])), 1e-5);

    // A child without relief data: refined from the parent alone and marked flat. Root data of the wrong size:
    // logged, flat at sea level.
    STile3D_2 child = root.child(3);
    child.handles[0] = cachedTile();
    PreparedTileData childData;
    childData.level = 1;
    ASSERT_TRUE(tileresources::processCachedTile(child, &childData, 0, scratch));
    EXPECT_EQ(child.tile()->flatMarker, -1.0f);
    EXPECT_GT(child.tile()->maxHeight, 0.0f);
    EXPECT_EQ(child.sourceB, root.tile()); // inherited
    LogCapture log;
    STile3D_2 other = STile3D_2::root(0);
    other.handles[0] = cachedTile();
    PreparedTileData shortData;
    shortData.reliefData = data.reliefData.left(28899);
    ASSERT_TRUE(tileresources::processCachedTile(other, &shortData, 0, scratch));
    EXPECT_EQ(log.count(QStringLiteral("28899 bytes instead of 28900")), 1);
    EXPECT_EQ(other.tile()->maxHeight, 0.0f);
    EXPECT_EQ(other.tile()->flatMarker, -1.0f);
    EXPECT_FALSE(tileresources::processCachedTile(other, nullptr, 0, scratch));

    for (PreparedTileData* d : {&data, &childData, &shortData})
        for (SGLBuffer& b : d->buffers)
            tileresources::createTileBuffer(b, 0, nullptr); // deletes
    for (const STile3D_2* t : {&root, &child, &other}) {
        EXPECT_NE(t->tile()->uploadFence, nullptr);
        GLFence::adopt(t->tile()->uploadFence).reset();
        t->tile()->uploadFence = nullptr;
    }
    expectNoGLError("tile resources");
}

TEST_F(TileResources, ResidualsBelowTheLevelsLimitMarkATileFlat)
{
    STile3D_2 tile = STile3D_2::root(0).child(1).child(2); // level 2: the limit is 128 x 2^9
    const QVector<qint32> parent(relief::kGridSize, 1000);
    struct Case
    {
        qint32 residual;
        bool flat;
    };
    for (const Case c : {Case{65535, true}, Case{65536, false}, Case{-65536, false}, Case{2, true}}) {
        QVector<qint32> residuals(relief::kResidualGridSize, 0);
        residuals[1] = c.residual; // an odd point
        const QByteArray encoded = encodeReliefResiduals(residuals.constData());
        ASSERT_FALSE(encoded.isEmpty()) << c.residual;
        bool flat = false;
        const QVector<qint32> grid = tileresources::decodeTileRelief(tile, encoded, parent, &flat);
        EXPECT_EQ(grid.size(), relief::kGridSize);
        EXPECT_EQ(flat, c.flat) << c.residual;
    }
    bool flat = false;
    EXPECT_TRUE(tileresources::decodeTileRelief(tile, QByteArray(), {}, &flat).isEmpty()); // no parent grid
}

// A level-18 tile with a 50 m building over flat ground: its prepared data's content top and its own maximum height
// are the building's top, its content box spans the building rectangle up to that top, and its ancestor reaches up
// to it (its extra height), so that the ancestor is not culled on its flat terrain. A deeper tile takes the content
// top of its level-18 ancestor's data. A tile without buildings keeps no content box and an empty content top.
TEST_F(TileResources, ContentTopBoxAndTheAncestorsExtraHeight)
{
    tileresources::SImageScratch scratch;
    LogCapture log; // no parent heights: logged, flat
    STile3D_2 parent = STile3D_2::fromKey(17, 5);
    parent.handles[0] = cachedTile();
    PreparedTileData parentData;
    parentData.level = 17;
    ASSERT_TRUE(tileresources::processCachedTile(parent, &parentData, 0, scratch));
    EXPECT_FALSE(std::isfinite(parentData.contentTop));
    EXPECT_FALSE(parent.tile()->hasContentBox());
    EXPECT_EQ(parent.tile()->extraHeight.load(), 0.0f);

    STile3D_2 own = parent.child(1);
    own.handles[0] = cachedTile();
    PreparedTileData data;
    data.level = 18;
    const double n = std::ldexp(1.0, -18);
    data.vectorTile.field36 = 50.0f;                                          // highest building, metres
    data.vectorTile.field37 = float(0.25 * n), data.vectorTile.field38 = float(0.5 * n); // u0, u1
    data.vectorTile.field39 = float(0.25 * n), data.vectorTile.field40 = float(0.75 * n); // v0, v1
    ASSERT_TRUE(tileresources::processCachedTile(own, &data, 0, scratch));
    const float top = float(50.0 / 6371000.0);
    const CachedTile_2& c = *own.tile();
    EXPECT_FLOAT_EQ(data.contentTop, top);
    EXPECT_FLOAT_EQ(c.contentTop, top);
    EXPECT_FLOAT_EQ(c.maxHeight, top);
    ASSERT_TRUE(c.hasContentBox());
    EXPECT_NEAR(c.contentBox.maxZ, c.box.maxZ, 1e-9);
    // The rectangle, an eighth of the tile, lies inside the tile (its box in the tile's frame, which may be turned
    // against the face's axes, is at most twice as large).
    const double area = double(c.box.maxX - c.box.minX) * (c.box.maxY - c.box.minY);
    const double contentArea = double(c.contentBox.maxX - c.contentBox.minX) * (c.contentBox.maxY - c.contentBox.minY);
    EXPECT_GT(contentArea / area, 0.1);
    EXPECT_LT(contentArea / area, 0.6);
    EXPECT_EQ(c.horizontalMargin.load(), 0.0f);
    EXPECT_FLOAT_EQ(parent.tile()->extraHeight.load(), top - parent.tile()->maxHeight);

    STile3D_2 deeper = own.child(2);
    deeper.handles[0] = cachedTile();
    deeper.level18Ancestor = own.tile();
    own.tile()->preparedData = &data;
    PreparedTileData deeperData;
    deeperData.level = 19;
    ASSERT_TRUE(tileresources::processCachedTile(deeper, &deeperData, 0, scratch));
    EXPECT_FLOAT_EQ(deeper.tile()->contentTop, top);
    EXPECT_FLOAT_EQ(deeper.tile()->maxHeight, top);
    EXPECT_FALSE(deeper.tile()->hasContentBox());

    release({&parentData, &data, &deeperData}, {&parent, &own, &deeper});
    own.tile()->preparedData = nullptr;
    expectNoGLError("content bounds");
}

// The tile's content flags come from its own vector content up to level 18 (the prepared data keeps them too);
// deeper tiles take their level-18 ancestor's; a tile processed again without water loses the flag.
TEST_F(TileResources, ContentFlagsFromTheVectorContentAndTheLevel18Ancestor)
{
    tileresources::SImageScratch scratch;
    LogCapture log; // no parent heights: logged, flat
    STile3D_2 own = STile3D_2::fromKey(18, 5);
    own.handles[0] = cachedTile();
    PreparedTileData data;
    data.level = 18;
    data.vectorTile.field21 = QByteArray(64, '\0');
    QByteArray command(16, '\0');
    command[0] = 3;
    data.vectorTile.field22 = {{quint8(11), command}}; // standing water
    data.vectorTile.field29.resize(1);                 // one four-point footprint
    ASSERT_TRUE(tileresources::processCachedTile(own, &data, 0, scratch));
    EXPECT_EQ(own.tile()->contentFlags, 0x90u);
    EXPECT_EQ(data.contentFlags, 0x90u);

    STile3D_2 deeper = STile3D_2::fromKey(19, 10);
    deeper.handles[0] = cachedTile();
    deeper.level18Ancestor = own.tile();
    own.tile()->preparedData = &data;
    PreparedTileData deeperData;
    deeperData.level = 19;
    ASSERT_TRUE(tileresources::processCachedTile(deeper, &deeperData, 0, scratch));
    EXPECT_EQ(deeper.tile()->contentFlags, 0x90u);

    PreparedTileData dry;
    dry.level = 18;
    ASSERT_TRUE(tileresources::processCachedTile(own, &dry, 0, scratch));
    EXPECT_EQ(own.tile()->contentFlags, 0u);

    release({&data, &deeperData, &dry}, {&own, &deeper});
    own.tile()->preparedData = nullptr;
    expectNoGLError("content flags");
}

// A tile budget no frame spends here (whole tiles a frame).
constexpr float kNoLimitMs = 1.0e9f;

SSceneSizes tileSizes()
{
    return smallSceneSizes(4, 16, 2);
}

class PendingTiles : public SceneGLTest
{
protected:
    void SetUp() override
    {
        SceneGLTest::SetUp();
        if (holdMapPrograms)
            CGeoScene3D_2::setNewSceneProgramHoldBack([](const QString& name) { return isMapProgram(name); });
        if (holdFirstUsePrograms)
            CGeoScene3D_2::setNewSceneProgramHoldBack([](const QString& name) { return isFirstUseProgram(name); });
        scene = std::make_unique<CGeoScene3D_2>(&state, tileSizes());
        scene->init(&view);
        CGeoScene3D_2::setNewSceneProgramHoldBack({});
        if (holdMapPrograms) {
            // Everything else comes; the map processor's programs stay with the preparation.
            CProgramPreparation* preparation = scene->programPreparation();
            waitUntil(
                [&] {
                    scene->waitForPrograms(0);
                    return preparation->delivered() + setUpMapProgramCount() >= preparation->total();
                },
                600000);
        } else {
            scene->waitForPrograms();
        }
        glContext()->makeCurrent();
        // Released data is counted here and freed by the test; flush fences come back to the test.
        QObject::disconnect(scene.get(), &CGeoScene3D_2::releaseAnswer, nullptr, nullptr);
        QObject::disconnect(scene.get(), &CGeoScene3D_2::flushSync, nullptr, nullptr);
        QObject::connect(scene.get(), &CGeoScene3D_2::releaseAnswer,
                         [this](PreparedTileData* d) { released.append(d); });
        QObject::connect(scene.get(), &CGeoScene3D_2::flushSync, [this](void* sync) { flushed.append(sync); });
        scene->setFencePoll([this](void* fence) { return !heldFences.contains(fence); });
    }
    void TearDown() override
    {
        glContext()->makeCurrent();
        for (void* sync : flushed)
            GLFence::adopt(sync).reset();
        for (PreparedTileData* d : released)
            delete d;
        scene->cleanup();
        scene.reset();
        for (PreparedTileData* d : kept)
            delete d;
        GLTest::TearDown();
    }

    // A processed tile of level 5 (or the level given) in cache slot slot, or without a cache entry (slot -1).
    TProcessedTile tile(int slot, int level = 5)
    {
        TProcessedTile t;
        t.tile = STile3D_2::fromKey(level, 3);
        if (slot >= 0)
            t.tile.handles[0] = scene->tileSlots()[size_t(slot)];
        t.data = new PreparedTileData;
        t.data->level = quint8(level);
        return t;
    }
    int cachedAndDrawable() const
    {
        int n = 0;
        for (const CachedTilePtr& c : scene->tileSlots())
            n += c && c->isLoaded() ? 1 : 0;
        return n;
    }

    static bool isMapProgram(const QString& name)
    {
        for (int p = 0; p < CTerrainMapProcessor::ProgramCount; ++p)
            if (name == QLatin1String(CTerrainMapProcessor::programName(p)))
                return true;
        return false;
    }
    static bool isFirstUseProgram(const QString& name)
    {
        for (int p = 0; p < CTerrainMapProcessor::ProgramCount; ++p)
            if (CTerrainMapProcessor::isAskedOnFirstUse(p) && name == QLatin1String(CTerrainMapProcessor::programName(p)))
                return true;
        return false;
    }
    // The map processor's programs that go to the preparation at set-up.
    static int setUpMapProgramCount()
    {
        int count = 0;
        for (int p = 0; p < CTerrainMapProcessor::ProgramCount; ++p)
            count += CTerrainMapProcessor::isAskedOnFirstUse(p) ? 0 : 1;
        return count;
    }

    bool holdMapPrograms = false;
    bool holdFirstUsePrograms = false;
    std::unique_ptr<CGeoScene3D_2> scene;
    QList<PreparedTileData*> released;
    QList<PreparedTileData*> kept;
    QList<void*> flushed;
    QSet<void*> heldFences;
};

TEST_F(PendingTiles, SevenTilesAFrameAndTilesWithoutCacheEntriesCostNothing)
{
    EXPECT_FALSE(scene->tilesReady());
    for (int i = 0; i < 3; ++i)
        scene->onPushTile(tile(-1));
    for (int i = 0; i < 9; ++i)
        scene->onPushTile(tile(i % 4));
    EXPECT_EQ(scene->tileExchange()->processedTileCount.load(), 12);
    scene->processPendingTiles(kNoLimitMs);
    EXPECT_EQ(scene->pendingTiles().size(), 2);
    EXPECT_EQ(scene->tileExchange()->processedTileCount.load(), 2);
    EXPECT_EQ(released.size(), 10);
    EXPECT_EQ(cachedAndDrawable(), 4);
    EXPECT_TRUE(scene->tilesReady());
    scene->processPendingTiles(kNoLimitMs);
    EXPECT_TRUE(scene->pendingTiles().isEmpty());
    expectNoGLError("pending tiles");
}

// A frame whose budget is spent still does one step of a tile's maps, from the start on (before the first tile of
// level 0 as well): the tile stays queued, in progress and not drawable until its last step, and the tile after it
// waits its turn. A tile whose cache entry another tile takes meanwhile is left and made again in its turn.
TEST_F(PendingTiles, ASpentBudgetDoesOneStepAFrameAndATileIsDrawnAfterItsLast)
{
    ASSERT_FALSE(scene->introStarted());
    CTerrainMapProcessor* maps = scene->terrainMapProcessor();
    const TProcessedTile first = tile(0), second = tile(1);
    scene->onPushTile(first);
    scene->onPushTile(second);
    int frames = 0;
    while (scene->pendingTiles().size() == 2 && frames < 3 * CTerrainMapProcessor::StepCount) {
        EXPECT_FALSE(first.tile.tile()->isLoaded()) << frames;
        scene->processPendingTiles(-1.0f);
        ++frames;
        if (scene->pendingTiles().size() == 2) {
            EXPECT_EQ(maps->tileInProgress(), first.tile.tile().get());
        }
    }
    EXPECT_GT(frames, 2);
    EXPECT_TRUE(first.tile.tile()->isLoaded());
    EXPECT_FALSE(second.tile.tile()->isLoaded());
    ASSERT_EQ(scene->pendingTiles().size(), 1);
    EXPECT_EQ(released, QList<PreparedTileData*>{first.data});

    scene->processPendingTiles(-1.0f);
    ASSERT_EQ(maps->tileInProgress(), second.tile.tile().get());
    TProcessedTile renewed = tile(1, 6);
    scene->onPushTile(renewed);
    EXPECT_EQ(maps->tileInProgress(), nullptr);
    scene->processPendingTiles(kNoLimitMs);
    EXPECT_TRUE(scene->pendingTiles().isEmpty());
    EXPECT_EQ(released, (QList<PreparedTileData*>{first.data, second.data, renewed.data}));
    EXPECT_EQ(cachedAndDrawable(), 2);
    expectNoGLError("tiles in steps");
}

// The map processor's programs come from the program preparation's workers. Until they have, the processed tiles
// stay queued: not made with their passes skipped, not counted as processed, not drawable (so the tile thread does
// not call the view ready), and no program of the processor is linked here on their account. Once they have come
// the next frame takes the tiles.
class PendingTilesBeforeMapPrograms : public PendingTiles
{
protected:
    void SetUp() override
    {
        holdMapPrograms = true;
        PendingTiles::SetUp();
    }
};

TEST_F(PendingTilesBeforeMapPrograms, TilesWaitForTheMapProgramsAndGoOnOnceTheyCame)
{
    CTerrainMapProcessor* maps = scene->terrainMapProcessor();
    ASSERT_TRUE(maps->isInitialized());
    EXPECT_FALSE(maps->programsReady());
    for (int i = 0; i < 3; ++i)
        scene->onPushTile(tile(i));
    const quint64 processedBefore = CGeoScene3D_2::processedTileTotal();
    for (int frame = 0; frame < 3; ++frame)
        scene->processPendingTiles(kNoLimitMs);
    EXPECT_EQ(scene->pendingTiles().size(), 3);
    EXPECT_EQ(scene->tileExchange()->processedTileCount.load(), 3);
    EXPECT_EQ(CGeoScene3D_2::processedTileTotal(), processedBefore);
    EXPECT_EQ(cachedAndDrawable(), 0);
    EXPECT_FALSE(scene->tilesReady());
    EXPECT_TRUE(released.isEmpty());
    EXPECT_EQ(maps->awaitedProgramCount(), setUpMapProgramCount());
    EXPECT_EQ(maps->program(CTerrainMapProcessor::SplattingConstantProgram), 0u) << "linked on the GUI thread";

    scene->setProgramHoldBack({});
    ASSERT_TRUE(scene->waitForPrograms());
    glContext()->makeCurrent();
    EXPECT_TRUE(maps->programsReady());
    EXPECT_NE(maps->program(CTerrainMapProcessor::SplattingConstantProgram), 0u);
    scene->processPendingTiles(kNoLimitMs);
    EXPECT_TRUE(scene->pendingTiles().isEmpty());
    EXPECT_EQ(CGeoScene3D_2::processedTileTotal(), processedBefore + 3);
    EXPECT_EQ(cachedAndDrawable(), 3);
    EXPECT_TRUE(scene->tilesReady());
    expectNoGLError("tiles after the map programs");
}

// The programs of passes only some tiles have (here the linear markings) are asked of the preparation when a tile
// first needs them, never linked here. That tile stays pending, and so does the tile below it (its heights start
// from the tile's grid), while a tile that needs none of them is finished; once the program has come they follow.
class PendingTilesBeforeFirstUsePrograms : public PendingTiles
{
protected:
    void SetUp() override
    {
        holdFirstUsePrograms = true;
        PendingTiles::SetUp();
    }
};

TEST_F(PendingTilesBeforeFirstUsePrograms, ATileWaitsForItsProgramsAndTheOthersGoOn)
{
    CTerrainMapProcessor* maps = scene->terrainMapProcessor();
    CProgramPreparation* preparation = scene->programPreparation();
    ASSERT_TRUE(maps->programsReady());
    const int asked = preparation->total();
    TProcessedTile marked = tile(0);
    marked.data->surfaceCommandCounts[surfacemap::LinearMarkings] = 1;
    TProcessedTile below;
    below.tile = marked.tile.child(2);
    below.tile.handles[0] = scene->tileSlots()[1];
    below.data = new PreparedTileData;
    below.data->level = 6;
    ASSERT_EQ(below.tile.handles[1], marked.tile.tile());
    TProcessedTile plain = tile(2);
    for (const TProcessedTile& t : {marked, below, plain})
        scene->onPushTile(t);
    for (int frame = 0; frame < 3; ++frame)
        scene->processPendingTiles(kNoLimitMs);
    ASSERT_EQ(scene->pendingTiles().size(), 2);
    EXPECT_EQ(scene->pendingTiles()[0].data, marked.data);
    EXPECT_EQ(scene->pendingTiles()[1].data, below.data);
    EXPECT_EQ(released, QList<PreparedTileData*>{plain.data});
    EXPECT_EQ(cachedAndDrawable(), 1);
    EXPECT_TRUE(scene->tilesReady());
    EXPECT_EQ(preparation->total(), asked + 1) << "the marking program, once";
    EXPECT_TRUE(maps->isProgramComing(CTerrainMapProcessor::MarkingLinearProgram));
    EXPECT_EQ(maps->program(CTerrainMapProcessor::MarkingLinearProgram), 0u) << "linked on the GUI thread";

    scene->setProgramHoldBack({});
    ASSERT_TRUE(scene->waitForPrograms());
    glContext()->makeCurrent();
    EXPECT_NE(maps->program(CTerrainMapProcessor::MarkingLinearProgram), 0u);
    scene->processPendingTiles(kNoLimitMs);
    EXPECT_TRUE(scene->pendingTiles().isEmpty());
    EXPECT_EQ(cachedAndDrawable(), 3);
    EXPECT_EQ(preparation->total(), asked + 1);
    expectNoGLError("tiles after their first-use programs");
}

// Tiles keep the season they were made in: a change of the scene's time into another season renews the tile cache
// once tiles of the old season have been made (and only then); a new month of the same season does not.
TEST_F(PendingTiles, ANewSeasonRenewsTheTilesMadeInTheOldOne)
{
    QSignalSpy resets(scene.get(), &CGeoScene3D_2::resetCache);
    const auto at = [](int month) {
        SVisualTime t;
        t.year = 2024;
        t.month = quint8(month);
        return t;
    };
    scene->setTime(at(1));
    scene->setTime(at(7)); // nothing made yet
    EXPECT_EQ(resets.count(), 0);
    scene->onPushTile(tile(0));
    scene->processPendingTiles(kNoLimitMs); // made in summer
    scene->setTime(at(8));
    EXPECT_EQ(resets.count(), 0) << "the same season";
    scene->setTime(at(12));
    EXPECT_EQ(resets.count(), 1) << "winter";
    scene->setTime(at(10));
    EXPECT_EQ(resets.count(), 1) << "no tile made in winter yet";
    scene->addTime(qlonglong(3) * 30 * 24 * 3600); // into January
    EXPECT_EQ(resets.count(), 1);
    expectNoGLError("seasons");
}

TEST_F(PendingTiles, ABudgetSpentStillDrainsTheQueueAndLevel18KeepsItsData)
{
    PreparedTileData* root = new PreparedTileData;
    root->level = 0;
    root->vectorTile.key = 99; // no tile of level 0: the tile manager drops it
    QSignalSpy intro(scene.get(), &IVisualScene::startIntroAnimation);
    scene->updateTileCache(root);
    EXPECT_EQ(intro.count(), 1);
    ASSERT_TRUE(scene->introStarted());

    TProcessedTile t18 = tile(0, 18);
    kept.append(t18.data);
    scene->onPushTile(t18);
    scene->onPushTile(tile(1));
    for (int frame = 0; frame < 3 * CTerrainMapProcessor::StepCount && scene->pendingTiles().size() == 2; ++frame)
        scene->processPendingTiles(-6.0f);
    EXPECT_EQ(scene->pendingTiles().size(), 1);
    EXPECT_TRUE(released.isEmpty()); // level 18 keeps its data
    for (int frame = 0; frame < 3 * CTerrainMapProcessor::StepCount && !scene->pendingTiles().isEmpty(); ++frame)
        scene->processPendingTiles(-6.0f);
    EXPECT_TRUE(scene->pendingTiles().isEmpty());
    EXPECT_EQ(released.size(), 1);
}

// The animation descriptions of a tile's static object types (the object-type list's entry 0xFFFF) reach the object
// renderer with the tile-cache update, from a tile and from data that carries no tile (a controller's base tile),
// and their scripts run; an entry that is no whole list is left out with one log line.
TEST_F(PendingTiles, ATilesAnimationDescriptionsReachTheObjectRenderer)
{
    ASSERT_NE(scene->objectRenderer(), nullptr);
    // A description from its layout: int16 index, int32 key, int8 level, uint16 count, per command kind, axis,
    // third byte, name and body (uint32 byte length, UTF-16 big-endian), then six doubles.
    const auto description = [](qint16 index, const QString& body) {
        RecordBytes b;
        b.u16(quint16(index)).u32(0).u8(0).u16(1);
        b.u8(2).u8(1).u8(0).u32(0xFFFFFFFFu).u32(quint32(body.size() * 2));
        for (QChar c : body)
            b.u16(c.unicode());
        for (int i = 0; i < 6; ++i)
            b.f64(0.0);
        return b.bytes;
    };
    // The entry: int32 count, then per pair uint16 animation index and the description as a byte array.
    const auto entry = [](qint16 index, const QByteArray& d) {
        RecordBytes b;
        b.u32(1).u16(quint16(index)).u32(quint32(d.size()));
        return b.bytes + d;
    };
    LogCapture log;
    PreparedTileData* base = new PreparedTileData;
    base->level = PreparedTileData::kNoTile;
    base->vectorTile.field12 = {{0xFFFF, entry(3, description(3, QStringLiteral("return 40 + 2")))}};
    scene->updateTileCache(base);
    PreparedTileData* tile = new PreparedTileData;
    tile->level = 0;
    tile->vectorTile.key = 99; // no tile of level 0: the tile manager drops it
    tile->vectorTile.field12 = {{0xFFFF, entry(4, description(4, QStringLiteral("return time / 2")))}};
    scene->updateTileCache(tile);
    PreparedTileData* broken = new PreparedTileData;
    broken->level = PreparedTileData::kNoTile;
    broken->vectorTile.field12 = {{0xFFFF, entry(5, description(5, QStringLiteral("return 1"))).left(10)}};
    scene->updateTileCache(broken);

    CObjectAnimations& animations = scene->objectRenderer()->animations();
    EXPECT_EQ(animations.staticCommands().keys(), (QList<quint16>{3, 4}));
    animations.runStaticScripts(100.0, {});
    ASSERT_TRUE(animations.staticState(3).commands && animations.staticState(4).commands);
    EXPECT_EQ(animations.staticState(3).commands->value(0).value, 42.0f);
    EXPECT_EQ(animations.staticState(4).commands->value(0).value, 50.0f);
    EXPECT_EQ(log.count(QStringLiteral("animation descriptions that are no whole list")), 1);
}

// A level-18 tile keeps its prepared data in its cache entry from the moment the tile thread inserts it: when the
// scene ends while the tile still waits in the queue, its data is freed once (the end freed it twice, an abort).
TEST_F(PendingTiles, ALevel18TileStillQueuedAtTheEndFreesItsDataOnce)
{
    TProcessedTile t18 = tile(0, 18);
    scene->tileSlots()[0]->preparedData = t18.data; // as the tile thread's insert does
    scene->onPushTile(t18);
    scene->onPushTile(tile(1));
    ASSERT_EQ(scene->pendingTiles().size(), 2);
    scene->cleanup();
    EXPECT_EQ(scene->tileSlots()[0]->preparedData, nullptr);
    EXPECT_TRUE(scene->pendingTiles().isEmpty());
}

// The view gives the queue a share of a slow frame's own time, not only what is left of the 14 ms of a 60 Hz frame:
// with every frame over its budget (a software renderer) the queue still drains in a few frames, and a long queue
// is never taken whole by one frame. Each finished tile costs 30 ms of the scene's tile clock here.
TEST_F(PendingTiles, FramesOverTheirBudgetStillDrainTheQueueInSlices)
{
    PreparedTileData* root = new PreparedTileData;
    root->level = 0;
    root->vectorTile.key = 99;
    scene->updateTileCache(root); // the time budget counts from the first level-0 tile on
    ASSERT_TRUE(scene->introStarted());
    double clock = 0.0;
    scene->setTileClock([&clock] { return clock; });
    QObject::connect(scene.get(), &CGeoScene3D_2::releaseAnswer, [&clock](PreparedTileData*) { clock += 30.0; });

    struct Case
    {
        double frameMs;
        int tilesAFrame;
    };
    const Case cases[] = {
        {10.0, 1},   // budget 5 ms: the one tile every frame finishes
        {200.0, 4},  // budget 100 ms (half the frame), not -186
        {540.0, 6},  // budget 180 ms (a third of a frame too slow for the picture's rate to hold with more)
        {1000.0, 7}, // budget 333 ms, but no more than the tiles a frame may take
    };
    constexpr int kQueued = 12;
    for (const Case& c : cases) {
        for (int i = 0; i < kQueued; ++i)
            scene->onPushTile(tile(i % 4));
        const float budget = float(CViewer3D::tileBudgetMs(c.frameMs));
        int frames = 0;
        while (!scene->pendingTiles().isEmpty() && frames < kQueued) {
            const int before = scene->pendingTiles().size();
            scene->processPendingTiles(budget);
            ++frames;
            EXPECT_EQ(before - scene->pendingTiles().size(), std::min(before, c.tilesAFrame)) << c.frameMs;
        }
        EXPECT_TRUE(scene->pendingTiles().isEmpty()) << c.frameMs;
        EXPECT_EQ(frames, (kQueued + c.tilesAFrame - 1) / c.tilesAFrame) << c.frameMs;
    }
    EXPECT_EQ(CViewer3D::tileBudgetMs(4.0), 10.0) << "a fast frame leaves the rest of its budget to the tiles";
    // A frame slower than the budget gives the tiles what keeps a frame at least every 667 ms (1.5 a second), at
    // most half and at least a third of its own time.
    const struct
    {
        double frameMs, budgetMs;
    } budgets[] = {{200.0, 100.0}, {400.0, 200.0}, {450.0, 1000.0 / 1.5 - 450.0}, {600.0, 200.0},
                   {1000.0, 1000.0 / 3.0}};
    for (const auto& b : budgets)
        EXPECT_DOUBLE_EQ(CViewer3D::tileBudgetMs(b.frameMs), b.budgetMs) << b.frameMs;
    // While the camera moves: a frame every 500 ms (2 a second), at least an eighth of a slower frame.
    const struct
    {
        double frameMs, budgetMs;
    } moving[] = {{4.0, 10.0}, {200.0, 100.0}, {400.0, 100.0}, {450.0, 450.0 / 8.0}, {1000.0, 125.0}};
    for (const auto& b : moving)
        EXPECT_DOUBLE_EQ(CViewer3D::tileBudgetMs(b.frameMs, true), b.budgetMs) << b.frameMs;
    expectNoGLError("sliced tiles");
}

// A paint works on the tiles alone only at a still camera with tiles waiting, when its view shows a picture of its
// size, no statistics request waits, no frame sink takes the frames, fewer than three paints since the last frame
// drawn worked on tiles alone, the scene has not reported ready and the next frame can wait: it gives the tiles
// what is left of 667 ms since the last frame began (1.5 frames a second), never more than that frame took.
TEST(TileOnlyPaints, TheSituationsThatDrawAFrameAndThoseThatWorkOnTilesAlone)
{
    struct Case
    {
        const char* what;
        CViewer3D::SPaintSituation situation;
        bool tilesOnly;
    };
    // pictureShown, cameraStill, tilesWaiting, statisticsWaiting, frameGrabbing, tileOnlyPaints, sceneReady,
    // sinceFrameMs, lastFrameMs
    const Case cases[] = {
        {"still, tiles waiting", {true, true, true, false, false, 0, false, 300.0, 200.0}, true},
        {"moving", {true, false, true, false, false, 0, false, 300.0, 200.0}, false},
        {"nothing waits", {true, true, false, false, false, 0, false, 300.0, 200.0}, false},
        {"a statistics request waits", {true, true, true, true, false, 0, false, 300.0, 200.0}, false},
        {"frames grabbed", {true, true, true, false, true, 0, false, 300.0, 200.0}, false},
        {"no picture yet (or a new size)", {false, true, true, false, false, 0, false, 300.0, 200.0}, false},
        {"two paints before worked on tiles", {true, true, true, false, false, 2, false, 300.0, 200.0}, true},
        {"three paints before worked on tiles", {true, true, true, false, false, 3, false, 300.0, 200.0}, false},
        {"the scene reported ready", {true, true, true, false, false, 0, true, 300.0, 200.0}, false},
        {"the next frame is due", {true, true, true, false, false, 1, false, 660.0, 200.0}, false},
        {"a frame of 450 ms and its tiles took the interval", {true, true, true, false, false, 0, false, 667.0, 450.0},
         false},
    };
    static_assert(CViewer3D::kTileOnlyPaintsPerFrame == 3, "the table's counts");
    for (const Case& c : cases)
        EXPECT_EQ(CViewer3D::paintsTilesOnly(c.situation), c.tilesOnly) << c.what;

    EXPECT_DOUBLE_EQ(CViewer3D::tileOnlyBudgetMs(300.0, 200.0), 200.0) << "no longer than the frame";
    EXPECT_DOUBLE_EQ(CViewer3D::tileOnlyBudgetMs(500.0, 200.0), 1000.0 / 1.5 - 500.0) << "the rest of the interval";
    EXPECT_DOUBLE_EQ(CViewer3D::tileOnlyBudgetMs(800.0, 200.0), 0.0);
    // A frame of 200 ms, its tiles' 100 ms and tile-only paints until the next frame is due: at most 667 ms from
    // one frame's start to the next.
    double since = 200.0 + CViewer3D::tileBudgetMs(200.0);
    int paints = 0;
    for (CViewer3D::SPaintSituation s{true, true, true, false, false, 0, false, since, 200.0};
         CViewer3D::paintsTilesOnly(s); s.sinceFrameMs = since, s.tileOnlyPaints = ++paints)
        since += CViewer3D::tileOnlyBudgetMs(since, 200.0);
    EXPECT_EQ(paints, 2);
    EXPECT_LE(since, 1000.0 / 1.5 + 1e-9);
}

// What the view asks the scene before a tile-only paint: tile work waits while tiles are queued; the camera is still
// once a frame was drawn and until the shared camera moves, turns or is resized.
TEST_F(PendingTiles, TheCameraIsStillAfterAFrameUntilItMovesAndTileWorkWaitsWhileTilesAreQueued)
{
    EXPECT_FALSE(scene->tileWorkWaits());
    scene->onPushTile(tile(0));
    EXPECT_TRUE(scene->tileWorkWaits());
    EXPECT_FALSE(scene->cameraStill()) << "no frame drawn yet";
    scene->processPendingTiles(kNoLimitMs);
    EXPECT_FALSE(scene->tileWorkWaits());
    ASSERT_TRUE(scene->tilesReady());

    const auto drawFrame = [&] {
        scene->beginFrame(nullptr);
        scene->drawFrame(0);
        glContext()->makeCurrent();
    };
    drawFrame();
    ASSERT_EQ(scene->framesDrawn(), 1u);
    EXPECT_TRUE(scene->cameraStill());
    const std::function<void(CGeoCamera3D&)> changes[] = {
        [](CGeoCamera3D& c) { c.setPosition(10.0, 20.0, 1000.0); },
        [](CGeoCamera3D& c) { c.setOrientation(10.0, -5.0, 0.0); },
        [](CGeoCamera3D& c) { c.resize(64, 48); },
    };
    for (const auto& change : changes) {
        {
            QWriteLocker lock(&state.lock);
            change(state.camera);
        }
        EXPECT_FALSE(scene->cameraStill());
        drawFrame();
        EXPECT_TRUE(scene->cameraStill());
    }
    expectNoGLError("still camera");
}

TEST_F(PendingTiles, AFenceNotPassedHoldsTheQueueAndIsFlushedOnce)
{
    TProcessedTile first = tile(0);
    GLFence fence = GLFence::insert();
    void* sync = fence.release();
    first.tile.tile()->uploadFence = sync;
    heldFences.insert(sync);
    scene->onPushTile(first);
    scene->onPushTile(tile(1));
    scene->processPendingTiles(kNoLimitMs);
    EXPECT_EQ(scene->pendingTiles().size(), 2);
    ASSERT_EQ(flushed, QList<void*>{sync});
    EXPECT_EQ(first.tile.tile()->uploadFence, nullptr); // the resource thread owns it now
    EXPECT_FALSE(first.tile.tile()->isLoaded());
    // Next frame the tile is finished, and no second flush is asked for.
    scene->processPendingTiles(kNoLimitMs);
    EXPECT_TRUE(scene->pendingTiles().isEmpty());
    EXPECT_EQ(flushed.size(), 1);
    EXPECT_EQ(cachedAndDrawable(), 2);
    expectNoGLError("fenced tiles");
}

TEST_F(PendingTiles, FrameBeginTakesTheSnapshotInMonoAndStereo)
{
    {
        QWriteLocker lock(&state.lock);
        state.objects[5].expiryTime = 1e300;
        state.camera.setPosition(10.0, 20.0, 500.0);
    }
    {
        QWriteLocker lock(&scene->tileExchange()->drawQueueLock);
        scene->tileExchange()->drawQueue.tiles.append(STile3D_2::root(1));
    }
    scene->onPushTile(tile(0));
    scene->processPendingTiles(kNoLimitMs);
    ASSERT_TRUE(scene->tilesReady());

    const Matrix4x4D headBefore = state.matrix;
    const CGeoCamera3D secondBefore = scene->eyeCamera(1);
    scene->beginFrame(nullptr);
    EXPECT_EQ(scene->frameDrawQueue().tiles.size(), 1);
    EXPECT_TRUE(scene->frameObjects().contains(5));
    EXPECT_TRUE(scene->frameObjects().contains(0)); // the camera
    EXPECT_NEAR(scene->eyeCamera(0).latitude(), state.camera.latitude(), 1e-12);
    EXPECT_EQ(scene->eyeCamera(1).width(), secondBefore.width());
    EXPECT_TRUE(std::memcmp(state.matrix.constData(), headBefore.constData(), 16 * sizeof(double)) == 0);

    RawOpenVRCamera stereo;
    stereo.width = 40;
    stereo.height = 30;
    const float angles[4][2] = {{-50, -40}, {40, 50}, {35, 36}, {-45, -44}};
    for (int e = 0; e < 2; ++e) {
        stereo.leftAngle[e] = angles[0][e];
        stereo.rightAngle[e] = angles[1][e];
        stereo.topAngle[e] = angles[2][e];
        stereo.bottomAngle[e] = angles[3][e];
    }
    stereo.headPose.translate(1.0, 2.0, 3.0);
    scene->beginFrame(&stereo);
    for (int e = 0; e < 2; ++e) {
        const CGeoCamera3D& eye = scene->eyeCamera(e);
        EXPECT_EQ(eye.frustumLeft(), angles[0][e]) << e;
        EXPECT_EQ(eye.frustumRight(), angles[1][e]) << e;
        EXPECT_EQ(eye.frustumTop(), angles[2][e]) << e;
        EXPECT_EQ(eye.frustumBottom(), angles[3][e]) << e;
        EXPECT_EQ(eye.width(), 40) << e;
        EXPECT_EQ(eye.height(), 30) << e;
    }
    EXPECT_TRUE(std::memcmp(state.matrix.constData(), stereo.headPose.constData(), 16 * sizeof(double)) == 0);

    // Object tiles beyond the tile block's room behind the visible tiles are left out with their objects, logged
    // once.
    {
        QWriteLocker lock(&scene->tileExchange()->drawQueueLock);
        DrawQueue& q = scene->tileExchange()->drawQueue;
        q.tiles = QVector<STile3D_2>(CGeoScene3D_2::kTileBlockRecords - 1, STile3D_2::root(0));
        for (int i = 0; i < 3; ++i) {
            q.objectTiles.append(STile3D_2::root(i));
            STileLocation at;
            at.tileIndex = i;
            q.objectLocations.insert(100 + i, at);
        }
    }
    LogCapture log;
    scene->beginFrame(nullptr);
    scene->beginFrame(nullptr);
    EXPECT_EQ(scene->frameDrawQueue().objectTiles.size(), 1);
    EXPECT_EQ(scene->frameDrawQueue().objectLocations.keys(), QList<qint64>{100});
    EXPECT_EQ(log.count(QStringLiteral("room for 1 in the tile block")), 1);
}
// The whole road of a root tile through the scene's threads: asked for by the tile thread, taken into the cache,
// processed on the resource thread in its own context, finished on the GUI thread.
class TileRoad : public SceneGLTest
{
protected:
    void SetUp() override
    {
        SceneGLTest::SetUp();
        QWriteLocker lock(&state.lock);
        state.camera.setPosition(10.0, 20.0, 3000.0);
    }
};

TEST_F(TileRoad, ARootTileIsCachedProcessedAndFinished)
{
    CGeoScene3D_2 scene(&state, tileSizes());
    QSignalSpy started(&scene, &IVisualScene::startWork);
    QSignalSpy requested(&scene, &IVisualScene::tileDataRequested);
    scene.init(&view);
    ASSERT_TRUE(scene.waitForPrograms());
    ASSERT_TRUE(waitUntil([&] { return started.count() == 1; }));
    glContext()->makeCurrent();
    scene.setStars({});
    scene.updateTiles();
    ASSERT_TRUE(waitUntil([&] { return requested.count() > 0; }));
    const TileRequestData request = requested[0][0].value<TileRequestData>();
    QList<qint64> roots;
    for (const auto& layer : request)
        if (layer.first == 0)
            roots = layer.second;
    ASSERT_FALSE(roots.isEmpty());

    QVector<qint32> grid(relief::kGridSize, 128 * 250); // 250 m everywhere
    PreparedTileData* data = new PreparedTileData;
    data->level = 0;
    data->vectorTile.key = roots.first();
    data->reliefData = reliefLevel0Data(grid);
    scene.updateTileCache(data);
    ASSERT_TRUE(waitUntil([&] { return !scene.pendingTiles().isEmpty(); }));
    glContext()->makeCurrent();
    const TProcessedTile t = scene.pendingTiles().first();
    ASSERT_TRUE(t.tile.tile());
    EXPECT_EQ(t.tile.key(), quint64(roots.first()));
    EXPECT_TRUE(t.tile.tile()->isReady());
    EXPECT_NEAR(t.tile.tile()->maxHeight * 6371000.0, 250.0, 1e-3);
    EXPECT_EQ(scene.tileExchange()->processedTileCount.load(), 1);

    // The upload fence was flushed on the resource thread: it passes here without help.
    for (int frame = 0; frame < 50 && !scene.tilesReady(); ++frame) {
        scene.processPendingTiles(14.0f);
        QThread::msleep(10);
    }
    EXPECT_TRUE(scene.tilesReady());
    EXPECT_TRUE(t.tile.tile()->isLoaded());
    EXPECT_TRUE(scene.pendingTiles().isEmpty());
    expectNoGLError("tile road");
    scene.cleanup();
}
} // namespace

VIEWER_GL_TEST_MAIN()
