// Selection, insertion and per-tile grids of the 2D raster and relief layers.
#include "geo/CGeoCamera2D.h"
#include "geo/CGeoProjection.h"
#include "view2d/CTileTextureCache.h"
#include "view2d/tileGrids.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{
// Times tile selection, batched insertion into a prefilled cache, and two per-tile grid
// computations. For selection, the camera's view is first loaded by repeated rounds of selecting,
// inserting the missing keys and marking their slots as holding data, so the timed calls start
// from a settled cache. For insertion, the coarse levels go in untimed and the timed loop then
// cycles through batches of finer tiles. The grid functions run on one fixed tile without a cache.
CGeoCamera2D camera(double zoom, QPointF centre, int w, int h)
{
    CGeoCamera2D c;
    c.setViewport(0, 0, w, h);
    // At zoom 12 this is 2^-20 units a pixel, so 256 pixels span 2^-12 of the unit-wide world.
    c.setUnitsPerPixel(std::pow(2.0, -zoom - 8.0));
    c.setCenter(centre);
    return c;
}

QList<STileHashKey> keysOf(const TTileKeyLists& lists)
{
    QList<STileHashKey> keys;
    for (const auto& level : lists)
        for (quint64 k : level.second)
            keys.append(STileHashKey(level.first, k));
    return keys;
}

// Feeds the cache until the selection for the camera asks for nothing more.
void load(CTileTextureCache& cache, const CGeoCamera2D& cam)
{
    // The round limit ends the loop even if the selection keeps asking for tiles.
    for (int round = 0; round < 30; ++round) {
        cache.selectTiles(cam);
        if (cache.missingTiles().isEmpty())
            break;
        // No image is uploaded; setting the flag is enough for this set-up. Records without a slot
        // are skipped.
        for (const STile2D& r : cache.insertTiles(keysOf(cache.missingTiles())))
            if (r.slot)
                r.slot->setHasData(true);
    }
}
} // namespace

// A full-HD view at zoom 12 over a loaded cache.
static void BM_SelectTiles(benchmark::State& state)
{
    CTileTextureCache cache;
    const CGeoCamera2D cam = camera(double(state.range(0)), QPointF(0.6045, 0.6787), 1920, 1080);
    load(cache, cam);
    for (auto _ : state) {
        cache.selectTiles(cam);
        benchmark::DoNotOptimize(cache.visibleTiles().size());
    }
    state.counters["visible"] = cache.visibleTiles().size();
    state.counters["slots"] = cache.usedSlots();
}
BENCHMARK(BM_SelectTiles)->Arg(4)->Arg(12)->Arg(20);

// One answer of 64 new tiles into a full cache (every insertion takes slots back).
static void BM_InsertTilesFullCache(benchmark::State& state)
{
    CTileTextureCache cache;
    for (int level = 0; level <= 3; ++level) {
        QList<STileHashKey> keys;
        const quint64 n = quint64(1) << level;
        // Level 0 has 2 x 2 tiles and level 3 has 16 x 16 = 256, which makes 340 keys in all.
        for (quint64 k = 0; k < 4 * n * n; ++k)
            keys.append(STileHashKey(quint8(level), k));
        cache.insertTiles(keys);
    }
    // Level-4 children of every level-3 tile, 64 at a time, round and round.
    QList<STileHashKey> children;
    for (quint64 k = 0; k < 256; ++k) {
        const STile2D parent = STile2D::fromKey(3, k);
        for (int i = 0; i < 4; ++i)
            children.append(parent.child(i).hashKey);
    }
    int next = 0;
    for (auto _ : state) {
        const QList<STile2D> records = cache.insertTiles(children.mid(next, 64));
        benchmark::DoNotOptimize(records.size());
        // The 1024 children are a multiple of 64, so each batch is full and next returns to 0
        // after 16 iterations.
        next = (next + 64) % children.size();
    }
}
BENCHMARK(BM_InsertTilesFullCache);

static void BM_TileMeshPositions(benchmark::State& state)
{
    CGeoProjection projection;
    projection.setProjection(CGeoProjection::WebMercatorUnit, QPointF(), QPointF(), 0.0);
    STile2D tile(2, 12, 1234, 3456);
    tile.computeBounds();
    for (auto _ : state)
        benchmark::DoNotOptimize(tileMeshPositions(tile, projection).constData());
}
BENCHMARK(BM_TileMeshPositions);

static void BM_ReliefSlopeGrid(benchmark::State& state)
{
    const STile2D tile(2, 12, 1234, 3456);
    QVector<float> heights(85 * 85);
    // 37 and 500 share no factor, so the heights run through all of 0 to 499 before repeating.
    for (int i = 0; i < heights.size(); ++i)
        heights[i] = float((i * 37) % 500);
    for (auto _ : state)
        benchmark::DoNotOptimize(reliefSlopeGrid(tile, heights).constData());
}
BENCHMARK(BM_ReliefSlopeGrid);

BENCHMARK_MAIN();
