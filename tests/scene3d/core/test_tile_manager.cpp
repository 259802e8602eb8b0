// The tile manager on a synthetic tile world: speed and level cap, request budget and readiness, insertion and
// eviction rules, seasons, cache reset, located objects and requests, rays, and a flight at 1000 m/s.
#include "TileTestWorld.h"

#include "geo/CGeoCamera3D.h"
#include "geo/CGeoProjection.h"
#include "geo/Geocentric.h"
#include "scene3d/core/CTileSelection.h"
#include "scene3d/core/RawOpenVRCamera.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaMethod>
#include <QSignalSpy>
#include <QStringList>
#include <QThread>

#include <cmath>

namespace
{
constexpr double kDeg = 3.14159265358979323846 / 180.0;
constexpr double kLat = 43.5748323, kLon = 39.7285534;

QStringList g_warnings;
QtMessageHandler g_previousHandler = nullptr;

void captureWarnings(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtWarningMsg)
        g_warnings.append(text);
}

PreparedTileData* prepared(int level, quint64 key)
{
    auto* d = new PreparedTileData;
    d->level = quint8(level);
    d->vectorTile.key = qint64(key);
    return d;
}

class TileManager : public ::testing::Test
{
protected:
    explicit TileManager(int capacity = 64)
        : world(capacity), manager(&world.exchange, &world.state, &world.tiles, capacity)
    {
        registerTileRecordTypes();
        registerTileRequestDataType();
        manager.setClock([this] { return now; });
        manager.onStart();
        QObject::connect(&manager, &CTileManager::processTile, [this](const TProcessedTile& t) {
            processed.append(t);
            if (!t.tile.tile() || t.tile.level != tile3d::kVectorLevel)
                delete t.data;
        });
        QObject::connect(&manager, &CTileManager::releaseAnswer, [this](PreparedTileData* d) {
            released.append(d);
            delete d;
        });
        setCamera(kLat, kLon, 500.0, -10.0);
    }
    void SetUp() override { tile3d::setLodBias(2.0f); }
    void TearDown() override { tile3d::setLodBias(2.0f); }

    void setCamera(double latDeg, double lonDeg, double altitudeM, double pitch)
    {
        world.state.camera.resize(320, 256);
        world.state.camera.setPosition(latDeg, lonDeg, altitudeM);
        world.state.camera.setOrientation(0.0, pitch, 0.0);
    }
    // Caches and finishes a tile through the manager's own cache.
    CachedTilePtr cached(const STile3D_2& t, bool loaded = true)
    {
        return cacheTile(*manager.cache(), t.face, t.level, t.x, t.y, loaded);
    }
    bool insert(int level, quint64 key)
    {
        const int before = processed.size();
        manager.onInsert(prepared(level, key));
        return processed.size() == before + 1 && processed.last().tile.tile();
    }

    double now = 1000.0;
    STileTestWorld world;
    CTileManager manager;
    QList<TProcessedTile> processed;
    QList<PreparedTileData*> released;
};
} // namespace

TEST_F(TileManager, MetaObjectOrder)
{
    const QMetaObject* mo = manager.metaObject();
    const char* expected[] = {"tileDataRequested(TileRequestData)",
                              "firstQueryReady()",
                              "readyChanged(bool)",
                              "rayIntersectionTilesReady(uint,QList<STile3D_2>)",
                              "processTile(TProcessedTile)",
                              "releaseAnswer(PreparedTileData*)",
                              "ready(int)",
                              "onStart()",
                              "resetTile(CachedTileType*)",
                              "onResetCache()",
                              "onUpdate(const RawOpenVRCamera*)",
                              "onInsert(PreparedTileData*)",
                              "onResetFilter()",
                              "onSelectRayIntersectionTiles(uint,Vector3D,Vector3D)"};
    ASSERT_EQ(mo->methodCount() - mo->methodOffset(), 14);
    for (int i = 0; i < 14; ++i) {
        const QMetaMethod m = mo->method(mo->methodOffset() + i);
        EXPECT_EQ(m.methodSignature(), QByteArray(expected[i])) << i;
        EXPECT_EQ(m.methodType(), i < 7 ? QMetaMethod::Signal : QMetaMethod::Slot) << i;
    }
}

TEST(TileManagerLevels, HighestLevelForSpeed)
{
    const std::pair<double, int> cases[] = {{0.0, 25},   {0.2, 25},    {0.25, 25}, {1.0, 24}, {2.0, 23},
                                            {100.0, 17}, {1000.0, 14}, {1e6, 4},   {1e9, 1},  {1e30, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(CTileManager::highestLevelForSpeed(c.first), c.second) << c.first;
}

// Speed between two poses after the camera stood for a while; poses more than 5000 ms apart or a scene that has not
// drawn yet measure nothing.
TEST_F(TileManager, SpeedOfTheCamera)
{
    struct Case
    {
        const char* what;
        double gapMs, moveM, age, speed;
        int highestLevel;
    };
    const Case cases[] = {
        {"100 m in a second", 1000.0, 100.0, 16.0, 100.0, 17},
        {"1000 m in a second", 1000.0, 1000.0, 16.0, 1000.0, 14},
        {"at rest", 1000.0, 0.0, 16.0, 0.0, 25},
        {"updates 6 s apart", 6000.0, 100.0, 16.0, 0.0, 25},
        {"scene not drawing yet", 1000.0, 100.0, 0.0, 0.0, 25},
    };
    for (const Case& c : cases) {
        world.state.drawQueueAge = c.age;
        now += 10000.0;
        setCamera(kLat, kLon, 500.0, -10.0);
        manager.onUpdate(nullptr);
        now += c.gapMs;
        setCamera(kLat + c.moveM / 6371000.0 / kDeg, kLon, 500.0, -10.0); // north along the meridian
        manager.onUpdate(nullptr);
        EXPECT_NEAR(manager.speed(), c.speed, c.speed * 1e-3 + 1e-6) << c.what;
        EXPECT_EQ(manager.highestLevel(), c.highestLevel) << c.what;
    }
}

TEST_F(TileManager, RequestBudgetAndReadiness)
{
    QSignalSpy requests(&manager, &CTileManager::tileDataRequested);
    QSignalSpy ready(&manager, &CTileManager::readyChanged);

    // An empty cache: the root in view is asked for, and the scene is not ready.
    manager.onUpdate(nullptr);
    EXPECT_EQ(manager.budget(), 64);
    ASSERT_EQ(requests.count(), 1);
    const TileRequestData first = requests.takeFirst().at(0).value<TileRequestData>();
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first[0].first, 0);
    EXPECT_EQ(first[0].second, QList<qint64>{2});
    EXPECT_FALSE(ready.takeFirst().at(0).toBool());

    // Pending requests and processed tiles waiting in the scene take from the 64.
    world.exchange.processedTileCount = 10;
    manager.onUpdate(nullptr);
    EXPECT_EQ(manager.budget(), 53);
    EXPECT_EQ(requests.count(), 0); // the root is pending
    EXPECT_FALSE(ready.takeFirst().at(0).toBool());

    // With the budget used up nothing is asked for, and the scene is not ready while tiles are missing.
    world.exchange.processedTileCount = 63;
    manager.onResetCache();
    setCamera(0.0, 45.0, 10 * 6371000.0, -90.0); // faces 1, 2 and 3 in view; 2 is pending
    manager.onUpdate(nullptr);
    EXPECT_EQ(manager.budget(), 0);
    EXPECT_EQ(requests.count(), 0);
    EXPECT_FALSE(ready.takeFirst().at(0).toBool());

    // Ready once every tile in view is cached and loaded, and not while one is still being loaded.
    world.exchange.processedTileCount = 0;
    tile3d::setLodBias(-100.0f); // the roots are enough
    for (int face = 1; face <= 3; ++face)
        cached(STile3D_2::root(face), face != 3);
    manager.onUpdate(nullptr);
    EXPECT_FALSE(ready.takeFirst().at(0).toBool());
    finishTile(STile3D_2::root(3), *manager.cache()->lookup(STile3D_2::root(3).packedKey()));
    manager.onUpdate(nullptr);
    EXPECT_TRUE(ready.takeFirst().at(0).toBool());
    EXPECT_EQ(requests.count(), 0);
}

TEST_F(TileManager, InsertionRules)
{
    QPointF xy;
    const int face = facePoint(kLat, kLon, xy);
    const auto key = [&](int level) { return tileOf(face, xy, level).key(); };
    setCamera(kLat, kLon, 500.0, -90.0); // looking down at the tiles under the camera

    manager.onUpdate(nullptr); // the root of the face is wanted
    EXPECT_FALSE(insert(0, STile3D_2::root((face + 2) % 4).key())) << "not wanted";
    ASSERT_TRUE(insert(0, key(0))) << "wanted root";
    const TProcessedTile root = processed.last();
    EXPECT_EQ(root.tile.tile()->level(), 0);
    EXPECT_EQ(root.tile.ancestorCount, 0u);
    EXPECT_FALSE(root.tile.handles[1]);
    EXPECT_FALSE(insert(0, key(0))) << "cached already";
    EXPECT_EQ(manager.tracker().pendingCount(), 0);

    // A path to level 19 around the camera, loaded, so that the level-5 and level-20 tiles there are wanted.
    finishTile(root.tile, *root.tile.tile());
    for (int level = 1; level <= 19; ++level) {
        if (level != 5)
            cached(tileOf(face, xy, level));
    }
    tile3d::setLodBias(40.0f);
    manager.onUpdate(nullptr);
    ASSERT_TRUE(manager.selection()->isMissing(5, key(5)));
    ASSERT_FALSE(manager.selection()->isMissing(20, key(20)));

    // Level 5: wanted, but its parent at level 4 is not cached (only the root is, after a reset of the index).
    CTileCache& cache = *manager.cache();
    cache.clear();
    cache.insert(tileOf(face, xy, 0).packedKey());
    EXPECT_FALSE(insert(5, key(5))) << "parent missing";
    cache.insert(tileOf(face, xy, 4).packedKey());
    EXPECT_TRUE(insert(5, key(5))) << "parent cached";
    EXPECT_EQ(processed.last().tile.ancestorCount, 1u);
    EXPECT_EQ(processed.last().tile.handles[1], cache.lookup(tileOf(face, xy, 4).packedKey()));

    // Level 20: wanted once level 19 is cached and loaded; inserted only with its level-18 ancestor cached.
    cache.clear();
    for (int level = 0; level <= 19; ++level)
        cached(tileOf(face, xy, level));
    manager.onUpdate(nullptr);
    ASSERT_TRUE(manager.selection()->isMissing(20, key(20)));
    cache.clear();
    cache.insert(tileOf(face, xy, 19).packedKey());
    EXPECT_FALSE(insert(20, key(20))) << "level-18 ancestor missing";
    cache.insert(tileOf(face, xy, 18).packedKey());
    ASSERT_TRUE(insert(20, key(20))) << "level-18 ancestor cached";
    EXPECT_EQ(processed.last().tile.level18Ancestor, cache.lookup(tileOf(face, xy, 18).packedKey()));
    EXPECT_TRUE(released.isEmpty());
}

// The tiles below a tile that the resource thread has prepared but that is not drawable yet are asked for (a level
// after the other) and taken in when they come, while that tile is still not drawn; the scene is not ready meanwhile.
TEST_F(TileManager, TilesBelowAPreparedTileAreAskedForAndTakenBeforeItIsDrawn)
{
    QPointF xy;
    const int face = facePoint(kLat, kLon, xy);
    const auto key = [&](int level) { return tileOf(face, xy, level).key(); };
    setCamera(kLat, kLon, 300.0, -90.0);
    for (int level = 0; level <= 10; ++level)
        cached(tileOf(face, xy, level));
    const STile3D_2 t11 = tileOf(face, xy, 11);
    const CachedTilePtr c11 = cached(t11, false);
    tile3d::buildTileFrame(t11, 0.0, 0.0, c11->box, c11->model, c11->inverseModel);
    c11->ready.store(1);

    QSignalSpy requests(&manager, &CTileManager::tileDataRequested);
    QSignalSpy ready(&manager, &CTileManager::readyChanged);
    manager.onUpdate(nullptr);
    ASSERT_EQ(requests.count(), 1);
    const TileRequestData request = requests.takeFirst().at(0).value<TileRequestData>();
    bool asked12 = false;
    for (int i = 0; i < request.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(request[i].first, request[i - 1].first);
        }
        EXPECT_LE(request[i].first, 12);
        asked12 = asked12 || (request[i].first == 12 && request[i].second.contains(qint64(key(12))));
    }
    EXPECT_TRUE(asked12);
    ASSERT_EQ(ready.count(), 1);
    EXPECT_FALSE(ready.takeFirst().at(0).toBool());

    ASSERT_TRUE(insert(12, key(12)));
    EXPECT_EQ(processed.last().tile.handles[1], c11);
    EXPECT_FALSE(c11->isLoaded());
}

TEST_F(TileManager, SourcesAndSeasonFromTheSceneTime)
{
    QPointF xy;
    const int face = facePoint(kLat, kLon, xy);
    CachedTilePtr root = cached(STile3D_2::root(face));
    root->flags |= CachedTile_2::HasBlockA | CachedTile_2::HasSeasonBlock;
    CachedTilePtr level1 = cached(tileOf(face, xy, 1));
    level1->flags |= CachedTile_2::HasBlockA;
    tile3d::setLodBias(40.0f);
    manager.onUpdate(nullptr);
    ASSERT_TRUE(manager.selection()->isMissing(2, tileOf(face, xy, 2).key()));

    struct Case
    {
        int month;
        int filledSeason;
        bool seasonFlag;
    };
    const Case cases[] = {{7, 2, true}, {7, 0, false}, {1, 0, true}, {12, 0, true}, {3, 1, true}, {11, 3, true}};
    for (const Case& c : cases) {
        manager.onResetCache();
        cached(STile3D_2::root(face))->flags |= CachedTile_2::HasBlockA | CachedTile_2::HasSeasonBlock;
        cached(tileOf(face, xy, 1))->flags |= CachedTile_2::HasBlockA;
        world.exchange.sceneMonth = c.month;
        PreparedTileData* d = prepared(2, tileOf(face, xy, 2).key());
        d->blockB = "b";
        d->seasonBlocks[size_t(c.filledSeason)] = "s";
        manager.onInsert(d);
        const STile3D_2& t = processed.last().tile;
        ASSERT_TRUE(t.tile());
        EXPECT_EQ(bool(t.tile()->flags & CachedTile_2::HasSeasonBlock), c.seasonFlag) << c.month;
        EXPECT_TRUE(t.tile()->flags & CachedTile_2::HasBlockB);
        EXPECT_FALSE(t.tile()->flags & CachedTile_2::HasBlockA);
        EXPECT_EQ(t.tile()->level(), 2);
        // The nearest ancestors with each block: A from level 1, the seasonal block from the root, no B.
        EXPECT_EQ(t.sourceA, manager.cache()->lookup(tileOf(face, xy, 1).packedKey()));
        EXPECT_EQ(t.sourceS, manager.cache()->lookup(STile3D_2::root(face).packedKey()));
        EXPECT_FALSE(t.sourceB);
    }
    EXPECT_EQ(tile3d::seasonOfMonth(0), 0);
    EXPECT_EQ(tile3d::seasonOfMonth(13), 0);
}

TEST_F(TileManager, ImpossibleKeysAreDroppedWithOneLogLine)
{
    g_warnings.clear();
    g_previousHandler = qInstallMessageHandler(captureWarnings);
    manager.onUpdate(nullptr);
    const std::pair<int, quint64> bad[] = {{26, 0}, {255, 0}, {2, 64}, {0, 4}, {25, ~0ull}};
    for (const auto& b : bad) {
        PreparedTileData* d = prepared(b.first, b.second);
        released.clear();
        manager.onInsert(d);
        EXPECT_EQ(released, QList<PreparedTileData*>{d}) << b.first;
    }
    qInstallMessageHandler(g_previousHandler);
    EXPECT_TRUE(processed.isEmpty());
    EXPECT_EQ(g_warnings.size(), 5);
    EXPECT_EQ(manager.tracker().pendingCount(), 1); // the wanted root is still pending
}

class SmallTileCache : public TileManager
{
protected:
    SmallTileCache() : TileManager(3) {}
};

// Only a tile nobody else holds is evicted; while every slot is held elsewhere an insert fails.
TEST_F(SmallTileCache, EvictsOnlyUnreferencedTiles)
{
    setCamera(0.0, 45.0, 10 * 6371000.0, -90.0); // faces 1, 2, 3
    manager.onUpdate(nullptr);
    for (int face = 1; face <= 3; ++face)
        ASSERT_TRUE(insert(0, quint64(face)));
    QList<TProcessedTile> held = processed;
    processed.clear();
    auto* kept = new PreparedTileData;
    held[1].tile.tile()->preparedData = kept; // face 2's slot holds level-18 style data

    setCamera(0.0, -135.0, 10 * 6371000.0, -90.0); // faces 0, 1, 3: face 0 is wanted
    manager.onUpdate(nullptr);
    ASSERT_TRUE(manager.selection()->isMissing(0, 0));
    EXPECT_FALSE(insert(0, 0)) << "every slot held";
    EXPECT_TRUE(released.isEmpty());

    const int face2Slot = held[1].tile.tile()->slot;
    held.removeAt(1); // face 2 is out of view: now only its slot holds it
    ASSERT_TRUE(insert(0, 0));
    EXPECT_EQ(processed.last().tile.tile()->slot, face2Slot);
    EXPECT_EQ(released, QList<PreparedTileData*>{kept}); // the evicted tile's data is released
    EXPECT_FALSE(manager.cache()->contains(STile3D_2::root(2).packedKey()));
    EXPECT_EQ(manager.cache()->size(), 3);
}

// The scene lowers the cache's slots on the low memory tier before any tile came: the limit then holds like a smaller
// cache (the fourth root finds no free slot); once tiles are cached the manager keeps its slots.
TEST_F(TileManager, ACapacityLimitTakesOnlyWhileTheCacheIsEmpty)
{
    ASSERT_TRUE(manager.limitCapacity(3));
    EXPECT_TRUE(manager.limitCapacity(100)) << "never more";
    EXPECT_EQ(manager.capacity(), 3);
    setCamera(0.0, 45.0, 10 * 6371000.0, -90.0);
    manager.onUpdate(nullptr);
    QList<TProcessedTile> held;
    for (int face = 1; face <= 3; ++face) {
        ASSERT_TRUE(insert(0, quint64(face)));
        held.append(processed.last());
    }
    setCamera(0.0, -135.0, 10 * 6371000.0, -90.0);
    manager.onUpdate(nullptr);
    EXPECT_FALSE(insert(0, 0)) << "three slots, all held";
    EXPECT_EQ(manager.cache()->size(), 3);

    g_warnings.clear();
    g_previousHandler = qInstallMessageHandler(captureWarnings);
    EXPECT_FALSE(manager.limitCapacity(2));
    qInstallMessageHandler(g_previousHandler);
    EXPECT_EQ(manager.capacity(), 3);
    EXPECT_EQ(g_warnings.size(), 1);
}

TEST_F(TileManager, ResetCacheEmptiesEverything)
{
    QPointF xy;
    const int face = facePoint(kLat, kLon, xy);
    CachedTile_2* root = cached(STile3D_2::root(face)).get(); // held by its slot alone
    root->flags |= 0x40 | CachedTile_2::HasBlockA;            // bits 6-8 survive a reset
    root->contentBox = SBoundingBox{0, 0, 0, 1, 1, 1};
    auto* kept = new PreparedTileData;
    root->preparedData = kept;
    SVisualObjectEntry object;
    object.state.latitude = kLat;
    object.state.longitude = kLon;
    object.state.flags = SVisualObjectState::GroundContact;
    world.state.objects.insert(7, object);
    manager.onUpdate(nullptr);
    ASSERT_EQ(world.exchange.drawQueue.objectLocations.size(), 1);
    ASSERT_FALSE(world.exchange.drawQueue.tiles.isEmpty());

    manager.onResetCache();
    const DrawQueue& q = world.exchange.drawQueue;
    EXPECT_TRUE(q.tiles.isEmpty() && q.furtherTiles.isEmpty() && q.objectTiles.isEmpty() && q.requestTiles.isEmpty());
    EXPECT_TRUE(q.objectLocations.isEmpty() && q.requestLocations.isEmpty());
    EXPECT_EQ(manager.cache()->size(), 0);
    EXPECT_EQ(root->flags, 0x40u);
    EXPECT_FALSE(root->isLoaded());
    EXPECT_FALSE(root->isReady());
    EXPECT_FALSE(root->hasContentBox());
    EXPECT_EQ(root->preparedData, nullptr);
    EXPECT_EQ(released, QList<PreparedTileData*>{kept});
}

// A reset (a new season) while tiles are on their way through the resource and GUI threads: those tiles keep their
// state and prepared data, and their slots go to new tiles only once they are let go (then reset).
TEST_F(SmallTileCache, ResetCacheLeavesTilesOnTheirWay)
{
    setCamera(0.0, 45.0, 10 * 6371000.0, -90.0); // faces 1, 2, 3
    manager.onUpdate(nullptr);
    for (int face = 1; face <= 3; ++face)
        ASSERT_TRUE(insert(0, quint64(face)));
    for (const TProcessedTile& t : processed)
        finishTile(t.tile, *t.tile.tile());
    TProcessedTile onItsWay = processed[1]; // face 2, still queued on the GUI thread
    processed.clear();
    CachedTile_2* held = onItsWay.tile.tile().get();
    auto* kept = new PreparedTileData;
    held->preparedData = kept;
    const int heldSlot = held->slot;
    const quint32 heldFlags = held->flags;

    manager.onResetCache();
    EXPECT_EQ(manager.cache()->size(), 0);
    EXPECT_EQ(held->preparedData, kept);
    EXPECT_EQ(held->flags, heldFlags);
    EXPECT_TRUE(held->isLoaded() && held->isReady());
    EXPECT_TRUE(released.isEmpty());
    for (int slot = 0; slot < 3; ++slot) {
        if (slot != heldSlot) {
            EXPECT_FALSE(world.tiles[size_t(slot)]->isLoaded()) << "a tile nobody holds is reset at once";
        }
    }

    manager.onUpdate(nullptr);
    ASSERT_TRUE(insert(0, 1));
    ASSERT_TRUE(insert(0, 3));
    for (const TProcessedTile& t : processed)
        EXPECT_NE(t.tile.tile()->slot, heldSlot);
    EXPECT_FALSE(insert(0, 2)) << "the only other slot is held";
    EXPECT_EQ(held->preparedData, kept);

    onItsWay = TProcessedTile(); // the GUI thread finished it
    ASSERT_TRUE(insert(0, 2));
    EXPECT_EQ(processed.last().tile.tile()->slot, heldSlot);
    EXPECT_EQ(released, QList<PreparedTileData*>{kept}); // reset with its new tile
    EXPECT_EQ(manager.cache()->size(), 3);
}

TEST_F(TileManager, ObjectsAndRequestsAreLocatedOnLoadedTiles)
{
    QPointF xy;
    const int face = facePoint(kLat, kLon, xy);
    cached(STile3D_2::root(face));
    const STile3D_2 t3 = tileOf(face, xy, 3);
    cached(t3);

    const auto object = [](double lat, double lon, quint32 flags) {
        SVisualObjectEntry e;
        e.state.latitude = lat;
        e.state.longitude = lon;
        e.state.flags = flags;
        return e;
    };
    world.state.objects.insert(1, object(kLat, kLon, SVisualObjectState::TerrainRelative));
    world.state.objects.insert(2, object(kLat, kLon, 0)); // neither bit: not located
    world.state.objects.insert(3, object(kLat, kLon + 360.0, SVisualObjectState::GroundContact));
    world.state.objects.insert(4, object(kLat, -100.0, SVisualObjectState::GroundContact)); // no tile there
    SHeightQuery request;
    request.latitude = kLat * kDeg;
    request.longitude = kLon * kDeg;
    world.exchange.pendingRequests.insert(11, request);
    request.fence = &request; // a query in flight
    world.exchange.pendingRequests.insert(12, request);

    manager.onUpdate(nullptr);
    const DrawQueue& q = world.exchange.drawQueue;
    EXPECT_EQ(q.objectLocations.keys().size(), 2);
    ASSERT_TRUE(q.objectLocations.contains(1));
    ASSERT_TRUE(q.objectLocations.contains(3));
    ASSERT_EQ(q.objectTiles.size(), 2);
    const STileLocation l = q.objectLocations.value(1);
    ASSERT_LT(l.tileIndex, q.objectTiles.size());
    const STile3D_2& tile = q.objectTiles[l.tileIndex];
    EXPECT_EQ(tile.level, 3);
    EXPECT_EQ(tile.x, t3.x);
    EXPECT_EQ(tile.y, t3.y);
    EXPECT_NEAR(l.latitude, kLat * kDeg, 1e-12);
    EXPECT_NEAR(l.x, xy.x(), 1e-12);
    EXPECT_NEAR(l.y, xy.y(), 1e-12);
    EXPECT_EQ(q.requestLocations.keys(), QList<qint64>{11});
    EXPECT_EQ(q.requestTiles.size(), 1);
    EXPECT_GT(world.exchange.drawQueueTime, 0.0);
}

TEST_F(TileManager, RaySelection)
{
    QSignalSpy spy(&manager, &CTileManager::rayIntersectionTilesReady);
    QPointF xy;
    const int face = facePoint(kLat, kLon, xy);
    cached(STile3D_2::root(face));
    cached(tileOf(face, xy, 1));
    const Vector3D ground = geoToUnitSphere(kLat * kDeg, kLon * kDeg, 0.0);

    manager.onSelectRayIntersectionTiles(0, ground * 1.001, -ground);
    EXPECT_EQ(spy.count(), 0);
    manager.onSelectRayIntersectionTiles(9, ground * 1.001, -ground);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toUInt(), 9u);
    const QList<STile3D_2> tiles = spy.at(0).at(1).value<QList<STile3D_2>>();
    ASSERT_FALSE(tiles.isEmpty());
    EXPECT_EQ(tiles.first().level, 1);
    EXPECT_EQ(tiles.first().mask, 15);
}

// A camera at 1000 m/s never asks for tiles finer than level 14; at rest it asks for finer ones. The host's poses
// come at their own rate: updates that see no new pose (paints that only work on tiles come between the drawn ones)
// still measure the flight.
TEST(TileManagerFlight, AThousandMetresASecondStayAtLevel14)
{
    registerTileRecordTypes();
    registerTileRequestDataType();
    tile3d::setLodBias(4.4f); // a 1920 x 1056 view with a 60 degree field of view
    struct Case
    {
        const char* what;
        double speed;
        int frames;
        int updatesPerPose;
        int deepestAtMost, deepestAtLeast;
    };
    const Case cases[] = {{"at rest", 0.0, 120, 1, 25, 15},
                          {"1000 m/s", 1000.0, 300, 1, 14, 14},
                          {"1000 m/s, poses at 15 Hz", 1000.0, 300, 4, 14, 14},
                          {"1000 m/s, poses at 6 Hz", 1000.0, 300, 10, 14, 14}};
    for (const Case& c : cases) {
        STileTestWorld world(2000);
        CTileManager manager(&world.exchange, &world.state, &world.tiles, 2000);
        double now = 1000.0;
        manager.setClock([&now] { return now; });
        manager.onStart();
        CInstantTileServer server(manager);
        world.state.drawQueueAge = 16.0;
        world.state.camera.resize(1920, 1056);
        const double frameMs = 1000.0 / 60.0;
        const double stepDeg = c.speed * frameMs / 1000.0 / (6371000.0 * std::cos(kLat * kDeg)) / kDeg;
        double slowest = 1e9;
        for (int frame = 0; frame < c.frames; ++frame) {
            const int pose = frame - frame % c.updatesPerPose;
            world.state.camera.setPosition(kLat, kLon + pose * stepDeg, 300.0);
            world.state.camera.setOrientation(90.0, -10.0, 0.0); // flying east
            manager.onUpdate(nullptr);
            if (frame >= 60)
                slowest = std::min(slowest, manager.speed());
            server.answer();
            now += frameMs;
        }
        EXPECT_NEAR(manager.speed(), c.speed, c.speed * 0.2 + 1.0) << c.what;
        EXPECT_EQ(manager.highestLevel(), c.speed > 0.0 ? 14 : 25) << c.what;
        if (c.speed > 0.0) {
            EXPECT_GT(slowest, 0.8 * c.speed) << c.what;
        }
        EXPECT_LE(server.deepestRequested, c.deepestAtMost) << c.what;
        EXPECT_GE(server.deepestRequested, c.deepestAtLeast) << c.what;
    }
    tile3d::setLodBias(2.0f);
}

// Updates without a new pose keep the speed; once the camera stops it falls to 0 within a second, and when the
// camera moves on, its first pose is measured from the last update that saw it standing. A lone step (a jump)
// holds for three times its length.
TEST_F(TileManager, SpeedAfterTheCameraStops)
{
    world.state.drawQueueAge = 16.0;
    const double frameMs = 1000.0 / 60.0;
    const auto moveNorth = [this](int steps) { setCamera(kLat + steps * 10.0 / 6371000.0 / kDeg, kLon, 500.0, -10.0); };
    for (int frame = 0; frame <= 60; ++frame) {
        moveNorth(frame); // 10 m a frame at 60 Hz
        manager.onUpdate(nullptr);
        now += frameMs;
    }
    EXPECT_NEAR(manager.speed(), 600.0, 15.0);
    for (int frame = 0; frame < 30; ++frame) {
        manager.onUpdate(nullptr);
        now += frameMs;
    }
    EXPECT_NEAR(manager.speed(), 600.0, 15.0) << "half a second after the last pose";
    now += 600.0;
    manager.onUpdate(nullptr);
    EXPECT_EQ(manager.speed(), 0.0);
    EXPECT_EQ(manager.highestLevel(), 25);

    now += 2000.0;
    manager.onUpdate(nullptr);
    now += frameMs;
    moveNorth(61);
    manager.onUpdate(nullptr);
    EXPECT_NEAR(manager.speed(), 600.0, 15.0) << "moving on";

    // A jump to another place after a stand caps the levels only for three times the step it took.
    now += 2000.0;
    manager.onUpdate(nullptr);
    now += 100.0;
    moveNorth(1061); // 10 km on
    manager.onUpdate(nullptr);
    EXPECT_NEAR(manager.speed(), 100000.0, 2000.0);
    now += 300.0;
    manager.onUpdate(nullptr);
    EXPECT_NEAR(manager.speed(), 100000.0, 2000.0);
    now += 1.0;
    manager.onUpdate(nullptr);
    EXPECT_EQ(manager.speed(), 0.0);
}

// A tile whose answer does not come is asked for again: after 20 s (no round trip recorded yet), or at once when
// the controller cancels its requests, and then no sooner than the retry pacing allows.
TEST_F(TileManager, LostRequestsAreAskedForAgain)
{
    QSignalSpy requests(&manager, &CTileManager::tileDataRequested);
    QSignalSpy ready(&manager, &CTileManager::readyChanged);
    const auto requestedKeys = [&requests]() {
        QList<qint64> keys;
        for (const QList<QVariant>& r : requests)
            for (const auto& layer : r.at(0).value<TileRequestData>())
                keys += layer.second;
        requests.clear();
        return keys;
    };
    const QList<qint64> root{2};

    manager.onUpdate(nullptr);
    EXPECT_EQ(requestedKeys(), root);
    now += 19000.0;
    manager.onUpdate(nullptr);
    EXPECT_TRUE(requestedKeys().isEmpty()) << "still pending";
    EXPECT_EQ(manager.tracker().pendingCount(), 1);
    now += 1001.0;
    manager.onUpdate(nullptr);
    EXPECT_TRUE(requestedKeys().isEmpty()) << "given up, waiting for the retry pacing";
    EXPECT_EQ(manager.tracker().pendingCount(), 0);
    EXPECT_EQ(manager.budget(), 64);
    EXPECT_FALSE(ready.last().at(0).toBool());
    now += 1000.0;
    manager.onUpdate(nullptr);
    EXPECT_EQ(requestedKeys(), root);

    // The controller gave a request up: the key is asked for again after the pacing, which has doubled.
    manager.onResetFilter();
    EXPECT_EQ(manager.tracker().pendingCount(), 0);
    now += 1999.0;
    manager.onUpdate(nullptr);
    EXPECT_TRUE(requestedKeys().isEmpty());
    now += 1.0;
    manager.onUpdate(nullptr);
    EXPECT_EQ(requestedKeys(), root);

    // Its answer comes at last: the tile is cached, and nothing is asked for again.
    ASSERT_TRUE(insert(0, 2));
    EXPECT_EQ(manager.tracker().pendingCount(), 0);
    EXPECT_EQ(manager.tracker().lostCount(), 0);
}

// Processes the events of this thread until the condition holds or 5 s have passed.
template <typename Condition>
bool waitUntil(Condition condition)
{
    QDeadlineTimer deadline(5000);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

// On its own thread, driven by queued calls as the scene drives it; its signals arrive queued on this thread, so
// every argument type crosses threads.
TEST(TileManagerThread, QueuedSlotsAndSignals)
{
    registerVisualTypes();
    registerTileRecordTypes();
    STileTestWorld world(16);
    world.state.camera.resize(320, 256);
    world.state.camera.setPosition(kLat, kLon, 500.0);
    auto* manager = new CTileManager(&world.exchange, &world.state, &world.tiles, 16);
    QThread thread;
    QObject::connect(&thread, &QThread::started, manager, &CTileManager::onStart);
    QObject::connect(&thread, &QThread::finished, manager, &QObject::deleteLater);
    manager->moveToThread(&thread);

    QObject receiver; // lives on this thread: the connections below are queued
    QList<TileRequestData> requests;
    QList<bool> readiness;
    QList<TProcessedTile> processedTiles;
    QList<QList<STile3D_2>> rays;
    QObject::connect(manager, &CTileManager::tileDataRequested, &receiver,
                     [&](const TileRequestData& r) { requests.append(r); });
    QObject::connect(manager, &CTileManager::readyChanged, &receiver, [&](bool r) { readiness.append(r); });
    QObject::connect(manager, &CTileManager::processTile, &receiver,
                     [&](const TProcessedTile& t) { processedTiles.append(t); });
    QObject::connect(manager, &CTileManager::rayIntersectionTilesReady, &receiver,
                     [&](uint, const QList<STile3D_2>& tiles) { rays.append(tiles); });
    struct SStop
    {
        QThread& thread;
        ~SStop()
        {
            thread.quit();
            thread.wait(5000);
        }
    } stop{thread};
    thread.start();

    const RawOpenVRCamera* mono = nullptr;
    ASSERT_TRUE(
        QMetaObject::invokeMethod(manager, "onUpdate", Qt::QueuedConnection, Q_ARG(const RawOpenVRCamera*, mono)));
    ASSERT_TRUE(waitUntil([&] { return !requests.isEmpty() && !readiness.isEmpty(); }));
    ASSERT_EQ(requests[0].size(), 1);
    EXPECT_FALSE(readiness[0]);

    PreparedTileData* d = prepared(0, quint64(requests[0][0].second.at(0)));
    ASSERT_TRUE(QMetaObject::invokeMethod(manager, "onInsert", Qt::QueuedConnection, Q_ARG(PreparedTileData*, d)));
    ASSERT_TRUE(waitUntil([&] { return !processedTiles.isEmpty(); }));
    const TProcessedTile t = processedTiles[0];
    EXPECT_EQ(t.data, d);
    ASSERT_TRUE(t.tile.tile());
    finishTile(t.tile, *t.tile.tile());
    delete d;

    const Vector3D ground = geoToUnitSphere(kLat * kDeg, kLon * kDeg, 0.0);
    ASSERT_TRUE(QMetaObject::invokeMethod(manager, "onSelectRayIntersectionTiles", Qt::QueuedConnection, Q_ARG(uint, 3),
                                          Q_ARG(Vector3D, ground * 1.001), Q_ARG(Vector3D, -ground)));
    ASSERT_TRUE(waitUntil([&] { return !rays.isEmpty(); }));
    EXPECT_EQ(rays[0].size(), 1);
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
