// The CPU side of a frame's records: the 688-byte camera block, the tile block for 700 visible tiles (each with its
// own cached tile and three ancestors) plus object tiles and further tiles, and 16 cloud layers with their rain
// areas. A frame has 14 ms in all. The object renderer's per-object records are not built here: the object count
// only sets how many object tiles the tile block carries (one per 2000 / 8 objects, at most the block's room).
#include "BenchmarkRatios.h"

#include "geo/CGeoCamera3D.h"
#include "net/VisualTypes.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/FrameCameraBlock.h"
#include "scene3d/core/FrameRecords.h"
#include "scene3d/core/STile3D_2.h"

#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QList>

#include <memory>
#include <vector>

namespace
{
// Times the building of one frame's records on the CPU and sets it against the 14 ms frame.
// SFrameWorld makes tiles, clouds and a camera once, outside the timed loop, and each pass of
// BM_FrameRecords then calls its build with a time 16 ms later. Within build the camera state is
// updated first, because the tile and cloud records are written from the view it holds. The state
// lives on from frame to frame, so one frame's view is the next one's previous view.
constexpr int kBlockRecords = 2000;

struct SFrameWorld
{
    std::vector<CachedTilePtr> cache;
    std::vector<STile3D_2> visible;
    QList<STile3D_2> objectTiles;
    QList<STile3D_2> further;
    QList<SVisualCloud> clouds;
    CGeoCamera3D camera;
    SFrameCameraState state;
    // Must hold kBlockRecords entries, since build hands the writer a bare pointer together with
    // that count.
    std::vector<STileRecord> records = std::vector<STileRecord>(kBlockRecords);
    SCloudLayerRecord cloudRecords[16];
    SRainPointRecord rainRecords[16];

    // Makes a tile with four cached entries: handles[0] for the tile's own level and handles[1] to
    // handles[3] for one, two and three levels up. All four frames are built from t itself, so the
    // entries differ in slot and level bits but not in box or matrices.
    STile3D_2 tileAt(int level, quint32 x, quint32 y)
    {
        STile3D_2 t;
        t.face = 1;
        t.level = quint8(level);
        t.x = x;
        t.y = y;
        for (int a = 0; a < 4; ++a) {
            auto c = std::make_shared<CachedTile_2>();
            // The slot follows from the cache size before the push and wraps at 2000. 700 visible
            // tiles make 2800 entries, so entry 2000 gets slot 0 again.
            c->slot = int(cache.size() % 2000);
            c->flags = CachedTile_2::HasBlockA | (quint32(level - a) << CachedTile_2::LevelShift);
            c->contentFlags = (x + y) % 7 == 0 ? 0x80u : 0u;
            tile3d::buildTileFrame(t, 0.0, 0.0, c->box, c->model, c->inverseModel);
            t.handles[size_t(a)] = c;
            cache.push_back(c);
        }
        t.ancestorCount = 3;
        t.sourceA = t.handles[0];
        return t;
    }

    SFrameWorld(int visibleTiles, int objects)
    {
        const int level = 14;
        const quint32 base = 1u << 12;
        for (int i = 0; i < visibleTiles; ++i)
            visible.push_back(tileAt(level, base + quint32(i % 32), base + quint32(i / 32)));
        // 2000 objects give min(250, 1300) = 250 tiles. More visible tiles than kBlockRecords
        // would make the count negative, and the loop would then add none.
        const int objectTileCount = std::min(objects / 8, kBlockRecords - visibleTiles);
        // Four levels deeper doubles the tile numbers four times, hence the shift by 4: 4096 at
        // level 14 becomes 65536 at level 18, the same place. The further tiles go two levels up
        // and shift right by 2, to 1024.
        for (int i = 0; i < objectTileCount; ++i)
            objectTiles.append(tileAt(18, (base << 4) + quint32(i % 64), (base << 4) + quint32(i / 64)));
        for (int i = 0; i < 100; ++i)
            further.append(tileAt(level - 2, (base >> 2) + quint32(i % 10), (base >> 2) + quint32(i / 10)));
        for (int i = 0; i < 16; ++i) {
            SVisualCloud c;
            c.latitude = 43.5 + 0.01 * i;
            c.longitude = 39.7 + 0.01 * i;
            c.height = 2000.0f;
            c.value20 = 500;
            c.value24 = 5.0f;
            c.typeWord = quint32(i % 10) | (i % 2 ? (1u << 17) : 0u);
            clouds.append(c);
        }
        camera.resize(1920, 1056);
        camera.setFieldOfView(80.0, 45.0);
        camera.setPosition(43.5748323, 39.7285534, 1500.0);
        camera.lookAtGeoPoint(43.6, 39.75, 0.0);
        state.dateTime = QDateTime(QDate(2024, 6, 1), QTime(12, 0), Qt::UTC);
        state.start(0.0);
    }

    int build(double nowMs)
    {
        SCameraBlockInput input;
        input.camera = &camera;
        input.renderSize = input.requestedSize = QSize(1920, 1056);
        input.visualMode = 0;
        input.nowMs = nowMs;
        SCameraBlock block{};
        // Copied before updateCameraBlock gets the state, so the cloud records receive the view as
        // it stood before this frame's update.
        const Matrix4x4D previous = state.view;
        updateCameraBlock(state, input, block);
        framerecords::CTileBlockWriter writer(records.data(), kBlockRecords, state.view);
        for (const STile3D_2& t : visible)
            writer.addVisible(t);
        for (const STile3D_2& t : objectTiles)
            writer.addObject(t);
        for (const STile3D_2& t : further)
            writer.addFurther(t);
        // The callbacks return null from index 16 on, which keeps writes inside the two 16-entry
        // arrays.
        const framerecords::SCloudCounts counts = framerecords::fillCloudRecords(
            clouds, [](int) { return 0.0f; }, state.view, previous,
            [this](int n) { return n < 16 ? &cloudRecords[n] : nullptr; },
            [this](int n) { return n < 16 ? &rainRecords[n] : nullptr; });
        benchmark::DoNotOptimize(block);
        return writer.count() + counts.cloudLayers + counts.rainPoints;
    }
};

// Arguments: visible tiles, objects.
void BM_FrameRecords(benchmark::State& s)
{
    SFrameWorld world(int(s.range(0)), int(s.range(1)));
    double now = 0.0;
    int written = 0;
    for (auto _ : s) {
        now += 16.0;
        written = world.build(now);
        benchmark::DoNotOptimize(world.records.data());
    }
    s.counters["records"] = written;
    s.counters["budget_ms"] = 14.0;
}
BENCHMARK(BM_FrameRecords)->Args({700, 0})->Args({700, 2000})->Unit(benchmark::kMicrosecond);
} // namespace

int main(int argc, char** argv)
{
    // The budget is in seconds and stands where a second benchmark would. The benchmark names must
    // match the registered ones, with the arguments joined by slashes.
    const benchratio::SSide budget = benchratio::SSide::constant(0.014, "14 ms");
    return benchratio::runBenchmarks(argc, argv,
                                     {{"records, 700 tiles / 14 ms frame", "BM_FrameRecords/700/0", budget, 1.0},
                                      {"records, 700 tiles, 2000 objects / 14 ms frame", "BM_FrameRecords/700/2000",
                                       budget, 1.0}});
}
