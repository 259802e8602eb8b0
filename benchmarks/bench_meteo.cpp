// Magnetic declination (once per corrected object record of the command stream) and the 3D camera operations
// that run per frame or per drawn label.
#include "geo/CEarthMeteo.h"
#include "geo/CGeoCamera3D.h"
#include "geo/CLookAtCamera.h"
#include "geo/CManagedCamera.h"

#include <benchmark/benchmark.h>

namespace
{
// Each benchmark times one geo operation by itself. Objects built before the loop stay out of the
// measurement, and the inputs that vary are stepped inside it, so their stepping is timed too.
// DoNotOptimize keeps each result alive, since nothing else reads it.
void BM_MagneticDeclination(benchmark::State& state)
{
    CEarthMeteo meteo;
    double latitude = -60.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(meteo.magneticDeclination(latitude, 37.5, 0.0, 2018, 1, 1));
        // Sweeps from -60 in steps of 0.37 and restarts after the first value above 60: step 325
        // gives 60.25, so 326 latitudes repeat.
        latitude = latitude > 60.0 ? -60.0 : latitude + 0.37;
    }
}
BENCHMARK(BM_MagneticDeclination);

void BM_EarthMeteoLoad(benchmark::State& state)
{
    for (auto _ : state) {
        // Constructed inside the loop, so every iteration pays for the constructor and destructor.
        CEarthMeteo meteo;
        benchmark::DoNotOptimize(meteo.isMagneticModelLoaded());
    }
}
BENCHMARK(BM_EarthMeteoLoad);

void BM_ManagedCameraPose(benchmark::State& state)
{
    CManagedCamera camera;
    double heading = 0.0;
    for (auto _ : state) {
        camera.setPosition(43.5, 39.7, 1200.0);
        camera.setOrientation(heading, -5.0, 1.0);
        camera.update();
        benchmark::DoNotOptimize(camera.viewMatrix());
        heading += 0.1;
    }
}
BENCHMARK(BM_ManagedCameraPose);

void BM_LookAtCameraUpdate(benchmark::State& state)
{
    CLookAtCamera camera;
    camera.setTargetGeo(43.58, 39.72, 0.0);
    for (auto _ : state) {
        camera.orbit(1, 0);
        camera.update();
        benchmark::DoNotOptimize(camera.viewMatrix());
    }
}
BENCHMARK(BM_LookAtCameraUpdate);

void BM_GeoToScreen(benchmark::State& state)
{
    CGeoCamera3D camera;
    double longitude = 39.70;
    for (auto _ : state) {
        benchmark::DoNotOptimize(camera.geoToScreen(43.6, longitude, 0.0));
        // About 600 steps of 0.0001 cover 39.70 to 39.76 before the sweep restarts.
        longitude = longitude > 39.76 ? 39.70 : longitude + 0.0001;
    }
}
BENCHMARK(BM_GeoToScreen);
} // namespace

BENCHMARK_MAIN();
