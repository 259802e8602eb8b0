// The tile thread's work per frame for a 1920 x 1056 view over a synthetic, fully answered tile cache of 2000
// slots: the tile selection alone and the manager's whole update, with the camera at rest and flying at 1000 m/s.
// A frame has 14 ms in all.
#include "BenchmarkRatios.h"

#include "tests/scene3d/core/TileTestWorld.h"

#include "scene3d/core/CTileSelection.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{
// Times the tile selection and the manager's whole update against a simulated world whose server
// answers on request. A flight object owns the world, the manager and the server, and warms the
// cache by running 200 complete frames: move the camera, update, answer. The benchmarks then take
// that frame apart, pausing the clock around the steps they don't measure. At the end, both update
// times are set against a fixed budget.
constexpr double kDeg = 3.14159265358979323846 / 180.0;
constexpr double kLat = 43.5748323, kLon = 39.7285534;
constexpr double kFrameMs = 1000.0 / 60.0;

// Member order matters: the manager is given pointers into world and the server a reference to the
// manager, so each must be declared after what it uses.
struct SFlight
{
    STileTestWorld world{CTileCache::kDefaultCapacity};
    CTileManager manager{&world.exchange, &world.state, &world.tiles};
    CInstantTileServer server{manager};
    double now = 1000.0;
    double speed;
    int frame = 0;

    explicit SFlight(double metresPerSecond) : speed(metresPerSecond)
    {
        tile3d::setLodBias(4.4f); // a 1920 x 1056 view with a 60 degree field of view
        // The clock captures this, so a flight has to stay where it was constructed; copying or
        // moving it would leave the clock reading the old object.
        manager.setClock([this] { return now; });
        manager.onStart();
        world.state.drawQueueAge = kFrameMs;
        world.state.camera.resize(1920, 1056);
        // Fill the cache with the tiles of the view.
        for (int i = 0; i < 200; ++i)
            step();
    }

    void moveCamera()
    {
        // Metres per frame over the radius of the parallel, turned into degrees. At 1000 m/s a
        // frame covers 16.7 m, about 0.00021 degrees of longitude here.
        const double stepDeg = speed * kFrameMs / 1000.0 / (6371000.0 * std::cos(kLat * kDeg)) / kDeg;
        // The longitude comes from the frame number, not from adding steps, so rounding errors do
        // not pile up.
        world.state.camera.setPosition(kLat, kLon + frame * stepDeg, 300.0);
        world.state.camera.setOrientation(90.0, -10.0, 0.0);
        ++frame;
        now += kFrameMs;
    }

    void step()
    {
        moveCamera();
        manager.onUpdate(nullptr);
        server.answer();
    }
};

void reportDrawList(benchmark::State& state, const SFlight& flight)
{
    state.counters["drawn"] = double(flight.manager.selection()->drawList().size());
    state.counters["cached"] = double(flight.manager.cache()->size());
}

void BM_SelectAtRest(benchmark::State& state)
{
    SFlight flight(0.0);
    for (auto _ : state)
        flight.manager.selection()->select(flight.world.state.camera);
    reportDrawList(state, flight);
}

void BM_SelectInFlight(benchmark::State& state)
{
    SFlight flight(1000.0);
    for (auto _ : state) {
        state.PauseTiming();
        flight.moveCamera();
        state.ResumeTiming();
        flight.manager.selection()->select(flight.world.state.camera);
        state.PauseTiming();
        flight.manager.onUpdate(nullptr); // keeps the cache following the camera
        flight.server.answer();
        state.ResumeTiming();
    }
    reportDrawList(state, flight);
}

void BM_UpdateAtRest(benchmark::State& state)
{
    SFlight flight(0.0);
    for (auto _ : state) {
        flight.manager.onUpdate(nullptr);
        state.PauseTiming();
        flight.server.answer();
        // The camera stays put, but simulated time must still pass between updates.
        flight.now += kFrameMs;
        state.ResumeTiming();
    }
    reportDrawList(state, flight);
}

void BM_UpdateInFlight(benchmark::State& state)
{
    SFlight flight(1000.0);
    for (auto _ : state) {
        state.PauseTiming();
        // This also advances the simulated clock, so the loop has no separate step for it.
        flight.moveCamera();
        state.ResumeTiming();
        flight.manager.onUpdate(nullptr);
        state.PauseTiming();
        flight.server.answer();
        state.ResumeTiming();
    }
    reportDrawList(state, flight);
}
} // namespace

BENCHMARK(BM_SelectAtRest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectInFlight)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateAtRest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateInFlight)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    // The budget is in seconds. The names in the table below must match the registered benchmarks.
    const benchratio::SSide budget = benchratio::SSide::constant(0.014, "14 ms");
    return benchratio::runBenchmarks(argc, argv,
                                     {{"update at rest / 14 ms frame", "BM_UpdateAtRest", budget, 1.0},
                                      {"update in flight / 14 ms frame", "BM_UpdateInFlight", budget, 1.0}});
}
