// Projection forward+inverse and geodesic distance, each beside PROJ / GeographicLib on the same points.
#include "BenchmarkRatios.h"

#include "geo/CEllipsoid.h"
#include "geo/CGeoProjection.h"
#include "geo/GeoConstants.h"

#include <GeographicLib/Geodesic.hpp>
#include <proj.h>

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace
{

// Times a forward and inverse projection round trip, and the inverse geodesic problem, in the
// program's own classes and in PROJ or GeographicLib. Both sides of a pair walk the same 4096
// points in the same order, drawn from fixed seeds, so the ratio main reports compares equal work.
// Angles are kept in radians, and kDeg converts where degrees come in or are needed. The loops
// wrap their index with & 4095, so the point lists must keep exactly 4096 entries.
constexpr double kDeg = geo::kDegToRad;

struct Point
{
    double lat, lon; // radians
};

// Built once, on the first call, and shared by reference afterwards. Longitudes run from 36 to 42
// degrees, within 3 degrees of the meridian at 39 that the transverse Mercator pairs use.
const std::vector<Point>& zonePoints()
{
    static const std::vector<Point> pts = [] {
        std::mt19937 gen(7);
        std::uniform_real_distribution<double> lat(-80, 84), dl(-3, 3);
        std::vector<Point> v(4096);
        for (Point& p : v)
            p = {lat(gen) * kDeg, (39 + dl(gen)) * kDeg};
        return v;
    }();
    return pts;
}

// Latitudes stop at 84 degrees either way because Mercator's y grows without bound towards the
// poles.
const std::vector<Point>& worldPoints()
{
    static const std::vector<Point> pts = [] {
        std::mt19937 gen(8);
        std::uniform_real_distribution<double> lat(-84, 84), lon(-180, 180);
        std::vector<Point> v(4096);
        for (Point& p : v)
            p = {lat(gen) * kDeg, lon(gen) * kDeg};
        return v;
    }();
    return pts;
}

// Feeds the forward result straight into the inverse, so one iteration is a full round trip.
// DoNotOptimize keeps the compiler from dropping work whose result is otherwise unused.
void runOwn(benchmark::State& state, const CGeoProjection& proj, const std::vector<Point>& pts)
{
    size_t i = 0;
    for (auto _ : state) {
        const Point& p = pts[i++ & 4095];
        double x, y, lat, lon;
        proj.forward(p.lat, p.lon, x, y);
        proj.inverse(x, y, lat, lon);
        benchmark::DoNotOptimize(lat);
        benchmark::DoNotOptimize(lon);
    }
}

// The context and the projection are made before the loop, so their set-up is not timed. The
// projection is destroyed before the context it was created in.
void runProj(benchmark::State& state, const char* def, const std::vector<Point>& pts)
{
    PJ_CONTEXT* ctx = proj_context_create();
    PJ* pj = proj_create(ctx, def);
    size_t i = 0;
    for (auto _ : state) {
        const Point& p = pts[i++ & 4095];
        // PROJ takes longitude first and, for a bare projection string like these, angles in
        // radians, so the points need no conversion.
        const PJ_COORD xy = proj_trans(pj, PJ_FWD, proj_coord(p.lon, p.lat, 0, 0));
        const PJ_COORD ll = proj_trans(pj, PJ_INV, xy);
        benchmark::DoNotOptimize(ll);
    }
    proj_destroy(pj);
    proj_context_destroy(ctx);
}

void BM_TransverseMercator_Own(benchmark::State& state)
{
    CGeoProjection p(0, CGeoProjection::UTM, QPointF(), QPointF());
    // UTM zone 37 has its central meridian at 37 * 6 - 183 = 39 degrees, the lon_0 given to PROJ.
    p.setZone(37);
    runOwn(state, p, zonePoints());
}
void BM_TransverseMercator_Proj(benchmark::State& state)
{
    runProj(state, "+proj=tmerc +k_0=0.9996 +lon_0=39 +ellps=WGS84", zonePoints());
}
void BM_GaussKrueger_Own(benchmark::State& state)
{
    CGeoProjection p(0, CGeoProjection::GaussKrueger, QPointF(), QPointF());
    // Gauss-Krueger zone 7 is centred on 7 * 6 - 3 = 39 degrees, so the same points suit both this
    // pair and the UTM one.
    p.setZone(7);
    runOwn(state, p, zonePoints());
}
void BM_GaussKrueger_Proj(benchmark::State& state)
{
    runProj(state, "+proj=tmerc +k_0=1 +lon_0=39 +a=6378245 +rf=298.3", zonePoints());
}
void BM_MercatorEllipsoid_Own(benchmark::State& state)
{
    CGeoProjection p(0, CGeoProjection::MercatorEllipsoid, QPointF(), QPointF());
    runOwn(state, p, worldPoints());
}
void BM_MercatorEllipsoid_Proj(benchmark::State& state)
{
    runProj(state, "+proj=merc +ellps=WGS84", worldPoints());
}
void BM_MercatorSphere_Own(benchmark::State& state)
{
    CGeoProjection p(0, CGeoProjection::MercatorSphere, QPointF(), QPointF());
    runOwn(state, p, worldPoints());
}
void BM_MercatorSphere_Proj(benchmark::State& state)
{
    runProj(state, "+proj=merc +R=6378137", worldPoints());
}

void BM_Geodesic_Own(benchmark::State& state)
{
    const CEllipsoid e(CEllipsoid::WGS84);
    const std::vector<Point>& a = worldPoints();
    const std::vector<Point>& b = zonePoints();
    size_t i = 0;
    for (auto _ : state) {
        // Steps through the second list by 7. As 7 is odd, 4096 iterations still visit each entry
        // once; at i = 586 the index is 4102 & 4095 = 6. The GeographicLib loop must use the same
        // step to get the same pairs.
        const Point &p = a[i & 4095], &q = b[(i * 7) & 4095];
        ++i;
        double az1, az2;
        benchmark::DoNotOptimize(e.geodesicInverse(p.lat, p.lon, q.lat, q.lon, &az1, &az2));
        benchmark::DoNotOptimize(az2);
    }
}
void BM_Geodesic_GeographicLib(benchmark::State& state)
{
    const GeographicLib::Geodesic g(6378137.0, 1 / 298.257223563);
    const std::vector<Point>& a = worldPoints();
    const std::vector<Point>& b = zonePoints();
    size_t i = 0;
    for (auto _ : state) {
        const Point &p = a[i & 4095], &q = b[(i * 7) & 4095];
        ++i;
        double s12, az1, az2;
        // GeographicLib works in degrees, so its timed loop also includes four divisions that the
        // own version does not need.
        g.Inverse(p.lat / kDeg, p.lon / kDeg, q.lat / kDeg, q.lon / kDeg, s12, az1, az2);
        benchmark::DoNotOptimize(s12);
        benchmark::DoNotOptimize(az2);
    }
}

} // namespace

BENCHMARK(BM_TransverseMercator_Own);
BENCHMARK(BM_TransverseMercator_Proj);
BENCHMARK(BM_GaussKrueger_Own);
BENCHMARK(BM_GaussKrueger_Proj);
BENCHMARK(BM_MercatorEllipsoid_Own);
BENCHMARK(BM_MercatorEllipsoid_Proj);
BENCHMARK(BM_MercatorSphere_Own);
BENCHMARK(BM_MercatorSphere_Proj);
BENCHMARK(BM_Geodesic_Own);
BENCHMARK(BM_Geodesic_GeographicLib);

// A ratio below 1 means the own implementation is faster. The strings must match the names of the
// registered functions.
int main(int argc, char** argv)
{
    // Each own implementation's time over the reference library's on the same points.
    return benchratio::runBenchmarks(
        argc, argv,
        {{"transverse Mercator / PROJ", "BM_TransverseMercator_Own", "BM_TransverseMercator_Proj"},
         {"Gauss-Krueger / PROJ", "BM_GaussKrueger_Own", "BM_GaussKrueger_Proj"},
         {"ellipsoidal Mercator / PROJ", "BM_MercatorEllipsoid_Own", "BM_MercatorEllipsoid_Proj"},
         {"spherical Mercator / PROJ", "BM_MercatorSphere_Own", "BM_MercatorSphere_Proj"},
         {"geodesic / GeographicLib", "BM_Geodesic_Own", "BM_Geodesic_GeographicLib"}});
}
