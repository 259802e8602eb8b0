// Tile selection over a synthetic cache: missing roots, the draw list and its quadrant rules, the 700-node limit,
// the point look-up, the tiles a ray crosses and the tiles asked for ahead below tiles not drawable yet.
#include "TileTestWorld.h"

#include "geo/CGeoCamera3D.h"
#include "geo/CGeoProjection.h"
#include "geo/Geocentric.h"
#include "scene3d/core/CTileSelection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace
{
constexpr double kDeg = 3.14159265358979323846 / 180.0;

CGeoCamera3D cameraAt(double latDeg, double lonDeg, double altitudeM, double pitchDeg)
{
    CGeoCamera3D camera;
    camera.resize(320, 256);
    camera.setPosition(latDeg, lonDeg, altitudeM);
    camera.setOrientation(0.0, pitchDeg, 0.0);
    return camera;
}

const STile3D_2* findNode(const QVector<STile3D_2>& list, int level, quint32 x, quint32 y)
{
    for (const STile3D_2& t : list) {
        if (t.level == level && t.x == x && t.y == y)
            return &t;
    }
    return nullptr;
}

class TileSelection : public ::testing::Test
{
protected:
    static constexpr int kSlots = 2000;
    TileSelection() : world(kSlots), cache(&world.tiles, kSlots), selection(&cache) {}
    void SetUp() override { tile3d::setLodBias(2.0f); }
    void TearDown() override { tile3d::setLodBias(2.0f); }

    CachedTilePtr cached(const STile3D_2& t, bool loaded = true)
    {
        return cacheTile(cache, t.face, t.level, t.x, t.y, loaded);
    }
    // The tiles of a face point from the root down to a level.
    void cachePath(int face, const QPointF& xy, int deepest)
    {
        for (int level = 0; level <= deepest; ++level)
            cached(tileOf(face, xy, level));
    }

    STileTestWorld world;
    CTileCache cache;
    CTileSelection selection;
};
} // namespace

TEST_F(TileSelection, EmptyCacheListsEachRootInViewAsMissing)
{
    struct Case
    {
        const char* what;
        double lat, lon, altitudeM, pitch;
        QVector<quint64> roots;
    };
    const Case cases[] = {
        {"500 m over the Black Sea coast, looking north", 43.5748323, 39.7285534, 500.0, -10.0, {2}},
        {"1000 km over longitude 0, looking down", 0.0, 0.5, 1.0e6, -90.0, {1, 2}},
        {"ten Earth radii over longitude 45, looking down", 0.0, 45.0, 10 * 6371000.0, -90.0, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        selection.select(cameraAt(c.lat, c.lon, c.altitudeM, c.pitch));
        EXPECT_EQ(selection.missingKeys(0), c.roots) << c.what;
        for (quint64 key : c.roots)
            EXPECT_TRUE(selection.isMissing(0, key));
        for (int level = 1; level < tile3d::kLevelCount; ++level)
            EXPECT_TRUE(selection.missingKeys(level).isEmpty());
        EXPECT_TRUE(selection.drawList().isEmpty()) << c.what;
    }
}

// A loaded node whose four children are loaded and drawn is not listed, unless it is on level 18.
TEST_F(TileSelection, NodeCoveredByItsChildrenIsListedOnlyOnLevel18)
{
    const double lat = 43.5748323, lon = 39.7285534;
    QPointF xy;
    const int face = facePoint(lat, lon, xy);
    cachePath(face, xy, 17);
    const STile3D_2 t17 = tileOf(face, xy, 17);
    const STile3D_2 t18 = tileOf(face, xy, 18);
    for (int i = 0; i < 4; ++i) {
        cached(t17.child(i));
        cached(t18.child(i));
    }
    tile3d::setLodBias(40.0f); // every tile in view wants level 25
    selection.select(cameraAt(lat, lon, 300.0, -90.0));

    const QVector<STile3D_2>& list = selection.drawList();
    EXPECT_EQ(findNode(list, 17, t17.x, t17.y), nullptr);
    const STile3D_2* n18 = findNode(list, 18, t18.x, t18.y);
    ASSERT_NE(n18, nullptr);
    EXPECT_EQ(n18->mask, 0);
    EXPECT_TRUE(n18->tile());
    // Its children are listed as the ones drawing (their own children are missing).
    for (int i = 0; i < 4; ++i) {
        const STile3D_2 c = t18.child(i);
        const STile3D_2* node = findNode(list, 19, c.x, c.y);
        if (node) {
            EXPECT_NE(node->mask, 0);
            EXPECT_EQ(node->ancestorCount, 7u);
            EXPECT_TRUE(node->handles[7]); // the level-12 ancestor
        }
    }
    EXPECT_TRUE(findNode(list, 19, t18.child(0).x, t18.child(0).y)
                || findNode(list, 19, t18.child(3).x, t18.child(3).y));
    EXPECT_FALSE(selection.missingKeys(20).isEmpty());
    // Finest first.
    for (int i = 1; i < list.size(); ++i)
        EXPECT_GE(list[i - 1].level, list[i].level);
}

// A node finer than its distance asks for is left to its parent, which then draws that quadrant.
TEST_F(TileSelection, NodeFinerThanWantedIsDrawnByItsParent)
{
    const double lat = 43.5748323, lon = 39.7285534;
    QPointF xy;
    const int face = facePoint(lat, lon, xy);
    // Down to level 9 the tiles rise 1000 m, over the camera at 500 m: inside their boxes the camera wants level
    // 16 of them; their level-10 children are flat, 500 m below it: they want level 4.
    for (int level = 0; level <= 9; ++level) {
        const STile3D_2 t = tileOf(face, xy, level);
        finishTile(t, *cached(t), 0.0f, float(1000.0 / 6371000.0));
    }
    const STile3D_2 t9 = tileOf(face, xy, 9);
    for (int i = 0; i < 4; ++i)
        cached(t9.child(i));
    tile3d::setLodBias(-10.0f);
    selection.select(cameraAt(lat, lon, 500.0, -10.0));

    const QVector<STile3D_2>& list = selection.drawList();
    const STile3D_2* node = findNode(list, 9, t9.x, t9.y);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->lod, 16);
    const STile3D_2 under = tileOf(face, xy, 10);
    EXPECT_TRUE(node->mask & (1 << (int(under.x & 1) | int(under.y & 1) << 1)));
    for (const STile3D_2& t : list)
        EXPECT_LT(t.level, 10);
    EXPECT_TRUE(selection.missingKeys(10).isEmpty());
}

// Above 700 selected nodes the coarse levels drop out of the draw list.
TEST_F(TileSelection, DrawListDropsCoarseLevelsAbove700Nodes)
{
    const int face = 2;
    // Levels 0 to 4 of a face complete; level 5 under the first rows of level 4.
    for (int level = 0; level <= 4; ++level) {
        const quint32 n = 1u << level;
        for (quint32 y = 0; y < n; ++y)
            for (quint32 x = 0; x < n; ++x)
                cacheTile(cache, face, level, x, y);
    }
    const auto cacheLevel5 = [&](quint32 rows) {
        for (quint32 y = 0; y < 2 * rows; ++y)
            for (quint32 x = 0; x < 32; ++x)
                cacheTile(cache, face, 5, x, y);
    };
    tile3d::setLodBias(12.0f); // every tile seen from ten radii wants level 8 or so
    const CGeoCamera3D camera = cameraAt(0.0, 45.0, 10 * 6371000.0, -90.0);

    struct Case
    {
        quint32 rows;           // level-4 rows with cached children
        bool expectCoarseLevel; // whether level-4 nodes reach the draw list
    };
    const Case cases[] = {{4, true}, {15, false}};
    for (const Case& c : cases) {
        cacheLevel5(c.rows);
        selection.select(camera);
        const QVector<STile3D_2>& list = selection.drawList();
        int level5 = 0, level4 = 0;
        for (const STile3D_2& t : list) {
            level5 += t.level == 5;
            level4 += t.level == 4;
            EXPECT_GE(t.level, 4);
        }
        EXPECT_GT(level5, 0);
        if (c.expectCoarseLevel) {
            EXPECT_LE(level5, 700);
            EXPECT_GT(level4, 0) << c.rows;
        } else {
            EXPECT_GT(level5, 700);
            EXPECT_EQ(level4, 0) << c.rows;
            EXPECT_EQ(list.size(), level5);
        }
    }
}

TEST_F(TileSelection, PointLookUpFindsTheDeepestLoadedTile)
{
    const double lat = 43.5748323, lon = 39.7285534;
    QPointF xy;
    const int face = facePoint(lat, lon, xy);
    const STile3D_2 root = STile3D_2::root(face);
    cached(root);

    STile3D_2 out;
    ASSERT_TRUE(selection.findDeepestLoadedTile(face, xy, out));
    EXPECT_EQ(out.level, 0);
    EXPECT_EQ(out.face, face);
    EXPECT_EQ(out.word(), 0xFF0F0000u | quint32(face));
    EXPECT_TRUE(out.tile());

    const CachedTilePtr level3 = cached(tileOf(face, xy, 3));
    cached(tileOf(face, xy, 5), false); // cached, not loaded yet
    ASSERT_TRUE(selection.findDeepestLoadedTile(face, xy, out));
    EXPECT_EQ(out.level, 3);
    EXPECT_EQ(out.tile(), level3);
    EXPECT_EQ(out.x, tileOf(face, xy, 3).x);
    // Each cached tile on the way down was marked used, the found one last.
    const QVector<int> order = cache.lruOrder();
    ASSERT_GE(order.size(), 2);
    EXPECT_EQ(order.last(), level3->slot);
    EXPECT_EQ(cache.keyOfSlot(order[order.size() - 2]), tileOf(face, xy, 5).packedKey());

    EXPECT_FALSE(selection.findDeepestLoadedTile((face + 1) % 4, xy, out));
    EXPECT_FALSE(selection.findDeepestLoadedTile(4, xy, out));
    ASSERT_TRUE(selection.findDeepestLoadedTile(face, QPointF(1.0, 1.0), out)); // the far corner is on the face
    EXPECT_EQ(out.level, 0);
    EXPECT_TRUE(selection.findDeepestLoadedTile(face, QPointF(std::nan(""), -3.0), out));
}

TEST_F(TileSelection, RayCollectsTheLoadedTilesItCrosses)
{
    const double lat = 10.0, lon = 20.0;
    QPointF xy;
    const int face = facePoint(lat, lon, xy);
    cachePath(face, xy, 6);
    const Vector3D ground = geoToUnitSphere(lat * kDeg, lon * kDeg, 0.0);
    const Vector3D down = -ground;

    // The boxes of coarse tiles reach far above the ground (the surface curves away under them), so a ray can
    // meet them without reaching the ground; the fine tiles' boxes are tight.
    struct Case
    {
        const char* what;
        double startKm;
        Vector3D direction;
        bool reachesGround;
    };
    const Case cases[] = {
        {"down from 100 km", 100.0, down, true},
        {"up from 100 km", 100.0, ground, false},
        {"down from 600 km (beyond 500 km)", 600.0, down, false},
    };
    for (const Case& c : cases) {
        selection.rayList().clear();
        for (int f = 0; f < 4; ++f) {
            STile3D_2 root = STile3D_2::root(f);
            EXPECT_EQ(selection.collectRayTiles(root, ground * (1.0 + c.startKm / 6371.0), c.direction), f == face);
        }
        const QList<STile3D_2>& list = selection.rayList();
        if (!c.reachesGround) {
            for (const STile3D_2& t : list)
                EXPECT_LE(t.level, 2) << c.what;
            continue;
        }
        ASSERT_EQ(list.size(), 7) << c.what;
        for (const STile3D_2& t : list) {
            EXPECT_TRUE(t.tile());
            const STile3D_2 onPath = tileOf(face, xy, t.level);
            EXPECT_EQ(t.x, onPath.x);
            EXPECT_EQ(t.y, onPath.y);
            if (t.level == 6) {
                EXPECT_EQ(t.mask, 15); // no loaded child
            } else {
                const STile3D_2 next = tileOf(face, xy, t.level + 1);
                EXPECT_EQ(t.mask, 15 & ~(1 << (int(next.x & 1) | int(next.y & 1) << 1))) << int(t.level);
            }
        }
    }
}

// 10 m above flat ground, pitched up by 30 degrees, the camera sees none of the ground ahead: the tiles there are
// culled on their terrain. A 50 m building of a level-17 tile 200 m ahead is in view, though: once the tile's
// ancestors reach up to its top (their extra height, as the tile's processing leaves it), the tile is drawn. Loaded
// tiles out of view within the horizon, such as the one behind the camera, are the further tiles that the sun's
// shadow pass draws.
TEST_F(TileSelection, TallContentKeepsItsAncestorsInViewAndHiddenTilesCastShadows)
{
    const double lat = 43.5748323, lon = 39.7285534;
    const double step = 200.0 / 6371000.0 / kDeg;
    QPointF here, ahead, behind;
    const int face = facePoint(lat, lon, here);
    ASSERT_EQ(facePoint(lat + step, lon, ahead), face);
    ASSERT_EQ(facePoint(lat - step, lon, behind), face);
    cachePath(face, here, 17);
    cachePath(face, ahead, 17);
    cachePath(face, behind, 17);
    const STile3D_2 target = tileOf(face, ahead, 17);
    const CGeoCamera3D camera = cameraAt(lat, lon, 10.0, 30.0);

    selection.select(camera);
    EXPECT_EQ(findNode(selection.drawList(), 17, target.x, target.y), nullptr) << "the ground ahead is in view";
    // Behind the camera: a further tile covers that point (the first culled tile on the way down to it).
    const auto further = [&](const QPointF& point) {
        for (const STile3D_2& f : selection.furtherList()) {
            const STile3D_2 t = tileOf(face, point, f.level);
            if (f.face == face && f.x == t.x && f.y == t.y)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(further(behind));
    for (const STile3D_2& f : selection.furtherList()) {
        EXPECT_TRUE(f.tile() && f.tile()->isLoaded());
        EXPECT_EQ(findNode(selection.drawList(), f.level, f.x, f.y), nullptr);
    }

    // The building: the tile's top and its ancestors' extra height.
    const float top = float(50.0 / 6371000.0);
    finishTile(target, *cache.lookup(target.packedKey()), 0.0f, top);
    for (int level = 0; level < 17; ++level) {
        CachedTilePtr a = cache.lookup(tileOf(face, ahead, level).packedKey());
        ASSERT_TRUE(a);
        a->raiseContentReach(top - a->maxHeight, 0.0f);
    }
    selection.select(camera);
    EXPECT_NE(findNode(selection.drawList(), 17, target.x, target.y), nullptr) << "the building is culled";
    EXPECT_TRUE(further(behind));
}

// 10 m above flat ground, pitched up by 20 degrees: the ground of a level-18 tile 60 m ahead is below the view, the
// crowns of its 20 m trees are in it. Once the tile's trees are planted (their reach raised on the tile and on its
// ancestors, as the scene does) the tile is drawn.
TEST_F(TileSelection, TreesKeepTheirTileInViewWhileItsGroundIsNot)
{
    const double lat = 43.5748323, lon = 39.7285534;
    const double step = 60.0 / 6371000.0 / kDeg;
    QPointF here, ahead;
    const int face = facePoint(lat, lon, here);
    ASSERT_EQ(facePoint(lat + step, lon, ahead), face);
    cachePath(face, here, 18);
    cachePath(face, ahead, 18);
    const STile3D_2 target = tileOf(face, ahead, 18);
    const CGeoCamera3D camera = cameraAt(lat, lon, 10.0, 20.0);
    selection.select(camera);
    ASSERT_EQ(findNode(selection.drawList(), 18, target.x, target.y), nullptr) << "the ground ahead is in view";

    const float height = float(20.0 / 6371000.0), radius = float(4.0 / 6371000.0);
    for (int level = 0; level <= 18; ++level)
        cache.lookup(tileOf(face, ahead, level).packedKey())->raiseTreeReach(height, radius);
    selection.select(camera);
    EXPECT_NE(findNode(selection.drawList(), 18, target.x, target.y), nullptr) << "the trees are culled";

    // The reach only grows, and a reach of nothing (or no number) changes nothing.
    CachedTile_2& tile = *cache.lookup(target.packedKey());
    tile.raiseTreeReach(height / 2, 0.0f);
    tile.raiseTreeReach(std::nanf(""), -radius);
    EXPECT_EQ(tile.treeHeight.load(), height);
    EXPECT_EQ(tile.treeRadius.load(), radius);
}

// A tile in view that the resource thread has prepared (its box is known) but that cannot be drawn yet asks for the
// tiles its level of detail wants below it, and below those of them that are prepared too, so that they are on
// their way before it is drawn. Nothing below it is drawn: its parent keeps drawing the quadrant. A tile without its
// box, or one whose distance wants no finer level, asks for nothing below it.
TEST_F(TileSelection, PreparedTilesNotDrawnYetAskForTheTilesBelowThem)
{
    const double lat = 43.5748323, lon = 39.7285534;
    QPointF xy;
    const int face = facePoint(lat, lon, xy);
    cachePath(face, xy, 10);
    const STile3D_2 t10 = tileOf(face, xy, 10);
    const STile3D_2 t11 = tileOf(face, xy, 11);
    const STile3D_2 t12 = tileOf(face, xy, 12);
    const STile3D_2 t13 = tileOf(face, xy, 13);
    const CachedTilePtr c11 = cached(t11, false);
    CachedTilePtr c12;
    // What the resource thread leaves: the box and frame, not the surface maps.
    const auto prepare = [](const STile3D_2& record, CachedTile_2& tile, bool ready) {
        tile3d::buildTileFrame(record, 0.0, 0.0, tile.box, tile.model, tile.inverseModel);
        tile.ready.store(ready ? 1 : 0);
    };
    const CGeoCamera3D camera = cameraAt(lat, lon, 300.0, -90.0);
    const auto isChildOf = [](quint64 key, int level, const STile3D_2& parent) {
        const STile3D_2 t = STile3D_2::fromKey(level, key);
        return t.face == parent.face && (t.x >> 1) == parent.x && (t.y >> 1) == parent.y;
    };

    struct Case
    {
        const char* what;
        bool ready11, cached12, ready12;
        float bias;
        bool asks12, asks13; // the tiles under the camera at levels 12 and 13 are missing
        int loading;
    };
    const Case cases[] = {
        {"nothing prepared", false, false, false, 2.0f, false, false, 1},
        {"level 11 prepared", true, false, false, 2.0f, true, false, 1},
        {"levels 11 and 12 prepared", true, true, true, 2.0f, false, true, 2},
        {"level 12 cached, not prepared", true, true, false, 2.0f, false, false, 2},
        {"prepared, the distance wants level 11", true, true, true, -3.4f, false, false, 1},
    };
    for (const Case& c : cases) {
        prepare(t11, *c11, c.ready11);
        if (c.cached12 && !c12)
            c12 = cached(t12, false);
        if (c12)
            prepare(t12, *c12, c.ready12);
        tile3d::setLodBias(c.bias);
        selection.select(camera);

        const QVector<STile3D_2>& list = selection.drawList();
        for (const STile3D_2& t : list)
            EXPECT_LT(t.level, 11) << c.what;
        const STile3D_2* n10 = findNode(list, 10, t10.x, t10.y);
        ASSERT_NE(n10, nullptr) << c.what;
        EXPECT_TRUE(n10->mask & (1 << (int(t11.x & 1) | int(t11.y & 1) << 1))) << c.what;
        if (c.bias < 0.0f) {
            ASSERT_EQ(n10->lod, 11) << c.what;
        }

        EXPECT_EQ(selection.isMissing(12, t12.key()), c.asks12) << c.what;
        for (quint64 key : selection.missingKeys(12))
            EXPECT_TRUE(isChildOf(key, 12, t11)) << c.what;
        EXPECT_EQ(selection.isMissing(13, t13.key()), c.asks13) << c.what;
        for (quint64 key : selection.missingKeys(13))
            EXPECT_TRUE(isChildOf(key, 13, t12)) << c.what;
        for (int level = 14; level < tile3d::kLevelCount; ++level)
            EXPECT_TRUE(selection.missingKeys(level).isEmpty()) << c.what;
        EXPECT_EQ(selection.loadingCount(), c.loading) << c.what;
    }
}
