// Tile keys and bounds, the quadtree walk and the fixed-slot texture cache of the 2D raster and relief layers.
#include "geo/CGeoCamera2D.h"
#include "geo/GeoConstants.h"
#include "view2d/CTileQuadTree.h"
#include "view2d/CTileTextureCache.h"
#include "view2d/DeletableTexture.h"
#include "view2d/STile2D.h"

#include <gtest/gtest.h>

#include <QSet>
#include <QStringList>

#include <cmath>

namespace
{
constexpr double kDeg = geo::kPi / 180.0;

// Messages of the default category, collected while a test runs.
QStringList g_messages;
void collectMessage(QtMsgType, const QMessageLogContext&, const QString& text)
{
    g_messages.append(text);
}

struct MessageCapture
{
    QtMessageHandler previous;
    MessageCapture() : previous(qInstallMessageHandler(collectMessage)) { g_messages.clear(); }
    ~MessageCapture() { qInstallMessageHandler(previous); }
    int count(const QString& text) const { return g_messages.count(text); }
};

// Camera of a w x h viewport at a zoom level, centred on a map point.
CGeoCamera2D makeCamera(double zoom, QPointF centre, int w, int h)
{
    CGeoCamera2D camera;
    camera.setViewport(0, 0, w, h);
    camera.setUnitsPerPixel(std::pow(2.0, -zoom - 8.0));
    camera.setCenter(centre);
    return camera;
}

QPointF mapPoint(double latDeg, double lonDeg)
{
    const double lat = latDeg * kDeg;
    return QPointF(0.5 + lonDeg / 360.0, 0.5 + std::log(std::tan(geo::kPi / 4 + lat / 2)) / (2 * geo::kPi));
}

// Inserts tiles and marks the slots they get as holding data (what the scene does after the upload).
QList<STile2D> insertWithData(CTileTextureCache& cache, const QList<STileHashKey>& keys)
{
    const QList<STile2D> records = cache.insertTiles(keys);
    for (const STile2D& r : records)
        if (r.slot)
            r.slot->setHasData(true);
    return records;
}

QList<STileHashKey> keysOf(const TTileKeyLists& lists)
{
    QList<STileHashKey> keys;
    for (const auto& level : lists)
        for (quint64 k : level.second)
            keys.append(STileHashKey(level.first, k));
    return keys;
}

// Every tile of the given level, in key order.
QList<STileHashKey> allTilesOfLevel(int level)
{
    QList<STileHashKey> keys;
    const quint64 n = quint64(1) << level;
    for (quint64 k = 0; k < 4 * n * n; ++k)
        keys.append(STileHashKey(quint8(level), k));
    return keys;
}

// Levels 0..3 of all quarters: 4 + 16 + 64 + 256 = 340 slots.
void fillLevels0to3(CTileTextureCache& cache)
{
    for (int level = 0; level <= 3; ++level)
        insertWithData(cache, allTilesOfLevel(level));
}

QList<STileHashKey> childrenOf(const QList<STileHashKey>& parents)
{
    QList<STileHashKey> keys;
    for (const STileHashKey& p : parents) {
        const STile2D t = STile2D::fromKey(p.level, p.key);
        for (int i = 0; i < 4; ++i)
            keys.append(t.child(i).hashKey);
    }
    return keys;
}
} // namespace

TEST(TileKeys, KeysParentsChildrenAndValidity)
{
    struct Case
    {
        int quarter, level, x, y;
        quint64 key;
    } cases[] = {
        {0, 0, 0, 0, 0},
        {3, 0, 0, 0, 3},
        {1, 1, 1, 0, 5},
        {2, 2, 3, 1, 2 * 16 + 1 * 4 + 3},
        {3, 21, (1 << 21) - 1, (1 << 21) - 1, (quint64(4) << 42) - 1},
    };
    for (const Case& c : cases) {
        const STile2D t(c.quarter, c.level, c.x, c.y);
        EXPECT_EQ(t.key, c.key);
        EXPECT_EQ(t.hashKey, STileHashKey(quint8(c.level), c.key));
        EXPECT_EQ(t.quarterMask, 15);
        const STile2D back = STile2D::fromKey(c.level, c.key);
        EXPECT_EQ(back.quarter, c.quarter);
        EXPECT_EQ(back.x, c.x);
        EXPECT_EQ(back.y, c.y);
    }

    // Parent: same quarter, x / 2, y / 2; level 0 has none.
    STileHashKey parent;
    EXPECT_FALSE(parentTileKey2D(0, 2, &parent));
    ASSERT_TRUE(parentTileKey2D(2, STile2D(3, 2, 3, 2).key, &parent));
    EXPECT_EQ(parent, STile2D(3, 1, 1, 1).hashKey);

    // Child i: x = 2x + (i & 1), y = 2y + (i >> 1).
    const STile2D t(1, 3, 5, 6);
    EXPECT_EQ(t.child(0).hashKey, STile2D(1, 4, 10, 12).hashKey);
    EXPECT_EQ(t.child(1).hashKey, STile2D(1, 4, 11, 12).hashKey);
    EXPECT_EQ(t.child(2).hashKey, STile2D(1, 4, 10, 13).hashKey);
    EXPECT_EQ(t.child(3).hashKey, STile2D(1, 4, 11, 13).hashKey);

    // Keys naming no tile: a fifth quarter, a level beyond the deepest one.
    EXPECT_TRUE(isValidTileKey2D(0, 3));
    EXPECT_FALSE(isValidTileKey2D(0, 4));
    EXPECT_FALSE(isValidTileKey2D(1, 16));
    EXPECT_TRUE(isValidTileKey2D(21, 0));
    EXPECT_FALSE(isValidTileKey2D(22, 0));
    EXPECT_FALSE(isValidTileKey2D(-1, 0));
    EXPECT_FALSE(parentTileKey2D(40, 0, &parent));
}

TEST(TileBounds, QuartersPolesAntimeridianAndLimit)
{
    const double limitDeg = geo::kWebMercatorLatLimitDeg;
    struct Case
    {
        const char* what;
        STile2D tile;
        double lonMinDeg, lonMaxDeg, latMinDeg, latMaxDeg; // expected geographic bounds
        double mx, my, mw, mh;                             // expected Mercator rectangle
    } cases[] = {
        {"quarter 0 root", STile2D(0, 0, 0, 0), -180, -90, -limitDeg, limitDeg, 0.0, 0.0, 0.25, 1.0},
        {"quarter 3 root", STile2D(3, 0, 0, 0), 90, 180, -limitDeg, limitDeg, 0.75, 0.0, 0.25, 1.0},
        // North-pole corner: the pole gives the quarter's western longitude; latitude clipped to the limit.
        {"north pole tile", STile2D(0, 1, 0, 1), -180, -90, 0, limitDeg, 0.0, 0.5, 0.25, 0.5},
        // South-pole corner of quarter 2.
        {"south pole tile", STile2D(2, 1, 1, 0), 0, 90, -limitDeg, 0, 0.5, 0.0, 0.25, 0.5},
        // East edge of quarter 3 ends on the antimeridian at x = 1.
        {"antimeridian tile", STile2D(3, 2, 3, 3), 157.5, 180, -22.5, 22.5, 0.9375, mapPoint(-22.5, 0).y(), 0.0625,
         mapPoint(22.5, 0).y() - mapPoint(-22.5, 0).y()},
    };
    for (Case& c : cases) {
        c.tile.computeBounds();
        EXPECT_NEAR(c.tile.lonMin / kDeg, c.lonMinDeg, 1e-5) << c.what;
        EXPECT_NEAR((c.tile.lonMin + c.tile.lonSpan) / kDeg, c.lonMaxDeg, 1e-5) << c.what;
        EXPECT_NEAR(c.tile.latMin / kDeg, c.latMinDeg, 1e-5) << c.what;
        EXPECT_NEAR((c.tile.latMin + c.tile.latSpan) / kDeg, c.latMaxDeg, 1e-5) << c.what;
        EXPECT_NEAR(c.tile.mercatorRect.x(), c.mx, 1e-7) << c.what;
        EXPECT_NEAR(c.tile.mercatorRect.y(), c.my, 1e-7) << c.what;
        EXPECT_NEAR(c.tile.mercatorRect.width(), c.mw, 1e-7) << c.what;
        EXPECT_NEAR(c.tile.mercatorRect.height(), c.mh, 1e-7) << c.what;
    }

    // A tile wholly beyond the Mercator latitude limit (south-west corner at 87.2 degrees) meets no view.
    STile2D polar(0, 6, 0, 63);
    polar.computeBounds();
    EXPECT_FALSE(polar.mercatorRect.intersects(QRectF(0, 0, 1, 1)));
}

TEST(TileWalk, WantedLevelFollowsLatitude)
{
    struct Case
    {
        int cameraLevel;
        double latDeg;
        int wanted;
    } cases[] = {
        {5, 0.0, 4},                 // camera level minus 1 at the equator
        {5, 60.0, 5},                // 1 / cos 60 = 2: one level more
        {5, -60.0, 5}, {5, 75.6, 6}, // 1 / cos = 4.03: two levels more
        {0, 0.0, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CTileQuadTree::wantedLevel(c.cameraLevel, c.latDeg * kDeg), c.wanted) << c.latDeg;
}

TEST(TileWalk, HighLatitudesAreRefinedFurther)
{
    // Levels 0..3 loaded, camera level 3 over the whole world: near the equator the walk wants level 2, from
    // 45 degrees of latitude on (1 / cos >= sqrt 2) level 3 and more (those deeper tiles are missing).
    CTileTextureCache cache;
    fillLevels0to3(cache);
    cache.selectTiles(makeCamera(3, QPointF(0.5, 0.5), 2048, 2048));
    int deep = 0, equatorWhole = 0;
    for (const STile2D& t : cache.visibleTiles()) {
        EXPECT_GE(t.level, 2);
        if (t.level == 3) {
            ++deep;
            EXPECT_GE(std::abs(t.centerLatitude()), 45.0 * kDeg - 1e-6) << t.x << "," << t.y;
        } else if (t.quarterMask == 15 && std::abs(t.centerLatitude()) < 1e-9) {
            ++equatorWhole;
        }
    }
    EXPECT_GT(deep, 0);
    EXPECT_GT(equatorWhole, 0);
}

// An empty table lists the four roots and, in the same selection, the tiles in view below them down to the wanted
// level (the whole world at zoom 2: the roots want level 1), so that one request brings the wanted level.
TEST(TileWalk, EmptyTableListsTheRootsAndTheWantedLevelBelowThem)
{
    CTileTextureCache cache;
    const CGeoCamera2D camera = makeCamera(2, QPointF(0.5, 0.5), 1024, 1024);
    cache.selectTiles(camera);
    EXPECT_TRUE(cache.visibleTiles().isEmpty());
    EXPECT_FALSE(cache.complete());
    ASSERT_EQ(cache.missingTiles().size(), 2);
    EXPECT_EQ(cache.missingTiles()[0].first, 0);
    EXPECT_EQ(cache.missingTiles()[0].second, (QList<quint64>{0, 1, 2, 3}));
    EXPECT_EQ(cache.missingTiles()[1].first, 1);
    QSet<quint64> level1;
    for (const STileHashKey& k : allTilesOfLevel(1))
        level1.insert(k.key);
    EXPECT_EQ(QSet<quint64>(cache.missingTiles()[1].second.begin(), cache.missingTiles()[1].second.end()), level1);

    // Both levels in one answer, placed coarsest first (as the scene places an answer, one level after the
    // other): the wanted level is drawn and nothing is missing.
    for (const auto& level : cache.missingTiles())
        insertWithData(cache, keysOf({level}));
    cache.selectTiles(camera);
    EXPECT_TRUE(cache.missingTiles().isEmpty());
    EXPECT_TRUE(cache.complete());
    ASSERT_EQ(cache.visibleTiles().size(), 16);
    for (const STile2D& t : cache.visibleTiles())
        EXPECT_EQ(t.level, 1);
}

TEST(TileWalk, RefinesToTheWantedLevel)
{
    CTileTextureCache cache;
    // The whole world at zoom 2: the roots want level 1.
    const CGeoCamera2D camera = makeCamera(2, QPointF(0.5, 0.5), 1024, 1024);
    insertWithData(cache, allTilesOfLevel(0));
    cache.selectTiles(camera);

    // The children are missing, so each root draws all of itself.
    ASSERT_EQ(cache.visibleTiles().size(), 4);
    for (const STile2D& t : cache.visibleTiles()) {
        EXPECT_EQ(t.level, 0);
        EXPECT_EQ(t.quarterMask, 15);
        ASSERT_NE(t.slot, nullptr);
    }
    ASSERT_EQ(cache.missingTiles().size(), 1);
    EXPECT_EQ(cache.missingTiles()[0].first, 1);
    EXPECT_EQ(cache.missingTiles()[0].second.size(), 16);

    // With the children loaded, the children are drawn and the roots, wholly covered, are not.
    insertWithData(cache, keysOf(cache.missingTiles()));
    cache.selectTiles(camera);
    EXPECT_TRUE(cache.missingTiles().isEmpty());
    ASSERT_EQ(cache.visibleTiles().size(), 16);
    QSet<quint64> seen;
    for (const STile2D& t : cache.visibleTiles()) {
        EXPECT_EQ(t.level, 1);
        EXPECT_EQ(t.quarterMask, 15);
        seen.insert(t.key);
    }
    EXPECT_EQ(seen.size(), 16);
}

TEST(TileWalk, ChildrenOutsideTheViewAreNotDrawnByTheParent)
{
    CTileTextureCache cache;
    insertWithData(cache, allTilesOfLevel(0));
    // A small view at 22 E 10 N, inside quarter 2: of the root's children only child 0 (lon 0..45, lat -45..45)
    // and child 2 (lon 0..90, lat 0..90) reach it.
    const CGeoCamera2D camera = makeCamera(3, mapPoint(10, 22), 64, 64);
    cache.selectTiles(camera);

    ASSERT_EQ(cache.visibleTiles().size(), 1);
    const STile2D& root = cache.visibleTiles()[0];
    EXPECT_EQ(root.quarter, 2);
    EXPECT_EQ(root.quarterMask, 0x5);
    EXPECT_FALSE(cache.complete());
    ASSERT_GE(cache.missingTiles().size(), 2);
    EXPECT_EQ(cache.missingTiles()[0].first, 1);
    EXPECT_EQ(cache.missingTiles()[0].second,
              (QList<quint64>{STile2D(2, 0, 0, 0).child(0).key, STile2D(2, 0, 0, 0).child(2).key}));
    // Below them, the tiles in view down to their wanted level: each reaches the view and descends from a missing
    // child, and no tile is deeper than the camera level.
    const QRectF view = camera.visibleRect();
    for (int i = 1; i < cache.missingTiles().size(); ++i) {
        const int level = cache.missingTiles()[i].first;
        EXPECT_EQ(level, i + 1);
        EXPECT_LE(level, 3);
        for (quint64 key : cache.missingTiles()[i].second) {
            STile2D tile = STile2D::fromKey(level, key);
            tile.computeBounds();
            EXPECT_TRUE(tile.mercatorRect.intersects(view)) << level << ":" << key;
            EXPECT_EQ(tile.quarter, 2);
            EXPECT_TRUE((tile.x >> (level - 1)) == 0 && ((tile.y >> (level - 1)) == 0 || (tile.y >> (level - 1)) == 1))
                << level << ":" << key;
        }
    }
}

TEST(TileWalk, TileWithoutDataIsDrawnByItsParent)
{
    CTileTextureCache cache;
    insertWithData(cache, allTilesOfLevel(0));
    const STile2D root(2, 0, 0, 0);
    // Child 0 has a slot whose upload has not happened yet.
    const QList<STile2D> pending = cache.insertTiles({root.child(0).hashKey});
    ASSERT_NE(pending[0].slot, nullptr);

    const CGeoCamera2D camera = makeCamera(3, mapPoint(10, 22), 64, 64);
    cache.selectTiles(camera);
    ASSERT_EQ(cache.visibleTiles().size(), 1);
    EXPECT_EQ(cache.visibleTiles()[0].quarterMask, 0x5);
    // Only child 2 is missing: child 0 has its slot and is waiting for its data.
    ASSERT_EQ(cache.missingTiles().size(), 1);
    EXPECT_EQ(cache.missingTiles()[0].second, QList<quint64>{root.child(2).key});
}

TEST(TileWalk, RootsAreDrawnAtTheWidestZoom)
{
    // At zoom 0 the roots want level -1; they are still the coarsest data there is.
    CTileTextureCache cache;
    insertWithData(cache, allTilesOfLevel(0));
    cache.selectTiles(makeCamera(0, QPointF(0.5, 0.5), 256, 256));
    EXPECT_EQ(cache.visibleTiles().size(), 4);
    EXPECT_TRUE(cache.missingTiles().isEmpty());
}

TEST(TileWalk, StopsAtTheDeepestLevel)
{
    // Zoom 25 over a small view: the walk is fed until it asks for nothing more. The raster layer stops at
    // level 21; the relief layer, whose server serves levels 0 to 18, stops at 18 and never lists a deeper key.
    struct Case
    {
        int deepest;
    } cases[] = {{kRasterDeepestLevel2D}, {kReliefDeepestLevel2D}};
    for (const Case& c : cases) {
        CTileTextureCache cache(c.deepest);
        const CGeoCamera2D camera = makeCamera(25, mapPoint(55.75, 37.62), 64, 64);
        int deepestListed = -1;
        for (int round = 0; round < 30; ++round) {
            cache.selectTiles(camera);
            if (cache.missingTiles().isEmpty())
                break;
            for (const auto& level : cache.missingTiles())
                deepestListed = std::max(deepestListed, int(level.first));
            insertWithData(cache, keysOf(cache.missingTiles()));
        }
        EXPECT_TRUE(cache.missingTiles().isEmpty()) << c.deepest;
        EXPECT_EQ(deepestListed, c.deepest);
        ASSERT_FALSE(cache.visibleTiles().isEmpty());
        for (const STile2D& t : cache.visibleTiles()) {
            EXPECT_EQ(t.level, c.deepest);
            EXPECT_EQ(t.quarterMask, 15);
        }
    }
}

TEST(TileWalk, TileWhoseParentWasTakenBackIsNotDrawn)
{
    CTileTextureCache cache;
    fillLevels0to3(cache);
    const CGeoCamera2D camera = makeCamera(2, QPointF(0.5, 0.5), 1024, 1024);
    // Use every slot but the quarter-2 root's so that it is the least recently used, then take it back.
    const STileHashKey root2 = STile2D(2, 0, 0, 0).hashKey;
    for (int i = 0; i < cache.usedSlots(); ++i)
        if (cache.slotKey(i) != root2)
            cache.lookup(cache.slotKey(i));
    QList<STileHashKey> flood = childrenOf(allTilesOfLevel(3).mid(0, 40)); // quarter 0 only: 160 tiles
    insertWithData(cache, flood);
    insertWithData(cache, {STile2D(0, 3, 0, 0).child(0).child(0).hashKey}); // one more: takes a slot back
    ASSERT_EQ(cache.lookup(root2), nullptr);

    cache.selectTiles(camera);
    for (const STile2D& t : cache.visibleTiles())
        EXPECT_NE(t.quarter, 2) << "level " << t.level;
    ASSERT_FALSE(cache.missingTiles().isEmpty());
    EXPECT_EQ(cache.missingTiles()[0].first, 0);
    EXPECT_EQ(cache.missingTiles()[0].second, QList<quint64>{2});
}

TEST(TileCache, SlotsAreHandedOutInOrderThenLeastRecentlyUsed)
{
    CTileTextureCache cache;
    int expectedSlot = 0;
    for (int level = 0; level <= 3; ++level) {
        for (const STile2D& r : insertWithData(cache, allTilesOfLevel(level))) {
            ASSERT_NE(r.slot, nullptr);
            EXPECT_EQ(r.slot->layer, expectedSlot++);
        }
    }
    for (const STile2D& r : insertWithData(cache, childrenOf(allTilesOfLevel(3).mid(0, 40)))) {
        ASSERT_NE(r.slot, nullptr);
        EXPECT_EQ(r.slot->layer, expectedSlot++);
    }
    ASSERT_EQ(cache.usedSlots(), CTileTextureCache::kCapacity);

    // A full table: the new tile takes the least recently used slot. The least recently used one here is
    // made the quarter-3 root's child 0 (slot 16); its state is reset for the new tile.
    const STileHashKey victim = STile2D(3, 0, 0, 0).child(0).hashKey;
    STileSlot* victimSlot = cache.lookup(victim);
    ASSERT_NE(victimSlot, nullptr);
    victimSlot->heights = QVector<qint32>(7225, 1);
    victimSlot->meshTexture.reset(new DeletableTexture);
    for (int i = 0; i < cache.usedSlots(); ++i)
        if (cache.slotKey(i) != victim)
            cache.lookup(cache.slotKey(i));
    ASSERT_EQ(cache.lruOrder().first(), victimSlot->layer);

    const STileHashKey newcomer = STile2D(1, 3, 7, 7).child(3).hashKey;
    const QList<STile2D> records = cache.insertTiles({newcomer});
    ASSERT_EQ(records[0].slot, victimSlot);
    EXPECT_EQ(cache.lookup(victim), nullptr);
    EXPECT_EQ(cache.slotKey(victimSlot->layer), newcomer);
    EXPECT_FALSE(victimSlot->hasData());
    EXPECT_TRUE(victimSlot->heights.isEmpty());
    EXPECT_TRUE(victimSlot->meshTexture.isNull());
    EXPECT_EQ(cache.lruOrder().last(), victimSlot->layer);
}

TEST(TileCache, FullOfProtectedSlotsLogsAndDrops)
{
    CTileTextureCache cache;
    fillLevels0to3(cache);
    // All 1024 tiles of level 4 in one answer: their 256 parents are protected, 160 free slots and the 84 slots
    // of levels 0..2 are taken; after that every slot is a parent or was assigned in this answer.
    const QList<STileHashKey> answer = allTilesOfLevel(4);
    MessageCapture capture;
    const QList<STile2D> records = cache.insertTiles(answer);
    EXPECT_EQ(capture.count("cannot insert To cache"), 1024 - 244);
    EXPECT_EQ(g_messages.size(), 1024 - 244);

    ASSERT_EQ(records.size(), answer.size());
    QSet<int> used;
    for (int i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].hashKey, answer[i]);
        EXPECT_NE(records[i].parentSlot, nullptr);
        if (records[i].slot) {
            EXPECT_FALSE(used.contains(records[i].slot->layer)) << "slot given twice";
            used.insert(records[i].slot->layer);
            EXPECT_EQ(cache.slotKey(records[i].slot->layer), answer[i]);
        }
    }
    EXPECT_EQ(used.size(), 244);
    // No parent needed for decoding was taken.
    for (const STileHashKey& k : allTilesOfLevel(3))
        EXPECT_NE(cache.lookup(k), nullptr);
}

TEST(TileCache, VisibleSlotsAreNeverTaken)
{
    CTileTextureCache cache;
    fillLevels0to3(cache);
    const CGeoCamera2D camera = makeCamera(2, QPointF(0.5, 0.5), 1024, 1024);
    cache.selectTiles(camera);
    ASSERT_EQ(cache.visibleTiles().size(), 16); // the level-1 tiles
    QList<QPair<int, STileHashKey>> shown;
    for (const STile2D& t : cache.visibleTiles())
        shown.append(qMakePair(t.slot->layer, t.hashKey));

    // Answers that need far more than the free slots.
    MessageCapture capture;
    for (int part = 0; part < 4; ++part)
        insertWithData(cache, childrenOf(allTilesOfLevel(3).mid(part * 64, 64)));
    for (const auto& s : shown)
        EXPECT_EQ(cache.slotKey(s.first), s.second);
}

TEST(TileCache, RepeatedChildlessAndInvalidAnswers)
{
    CTileTextureCache cache;
    insertWithData(cache, allTilesOfLevel(0));
    const STileHashKey child = STile2D(1, 0, 0, 0).child(1).hashKey;
    const QList<STile2D> first = insertWithData(cache, {child});
    ASSERT_NE(first[0].slot, nullptr);

    // Answered again: the same slot, data flag cleared for the new upload.
    const QList<STile2D> again = cache.insertTiles({child});
    EXPECT_EQ(again[0].slot, first[0].slot);
    EXPECT_FALSE(again[0].slot->hasData());
    EXPECT_EQ(cache.usedSlots(), 5);

    // A child whose parent is not in the table, and keys that name no tile, get no slot and no message.
    MessageCapture capture;
    const QList<STile2D> orphans =
        cache.insertTiles({STile2D(1, 2, 0, 0).hashKey, STileHashKey(0, 4), STileHashKey(30, 1), STileHashKey(2, 999)});
    ASSERT_EQ(orphans.size(), 4);
    for (const STile2D& r : orphans)
        EXPECT_EQ(r.slot, nullptr);
    EXPECT_TRUE(g_messages.isEmpty());
    EXPECT_EQ(cache.usedSlots(), 5);
}
