// Direction sample sets: random sphere directions and the Hammersley hemisphere set.
#include "geo/DirectionSamples.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

TEST(DirectionSamples, HammersleyPoints)
{
    struct Case
    {
        unsigned i;
        float u, v;
    };
    const Case cases[] = {{0, 0, 0},
                          {1, 1 / 1024.f, 0.5f},
                          {2, 2 / 1024.f, 0.25f},
                          {3, 3 / 1024.f, 0.75f},
                          {1023, 1023 / 1024.f, 0.9990234375f}};
    for (const Case& c : cases) {
        const QPair<float, float> h = hammersleyPoint(c.i);
        EXPECT_EQ(h.first, c.u) << c.i;
        EXPECT_EQ(h.second, c.v) << c.i;
    }
}

TEST(DirectionSamples, HemisphereSetAndMirror)
{
    static float dirs[2048][3];
    fillHemisphereDirections(dirs);
    EXPECT_EQ(dirs[0][0], 0.0f);
    EXPECT_EQ(dirs[0][1], 0.0f);
    EXPECT_EQ(dirs[0][2], 1.0f);
    double sumZ = 0;
    for (int i = 0; i < 1024; ++i) {
        const float* d = dirs[i];
        EXPECT_NEAR(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), 1.0, 1e-6) << i;
        EXPECT_GT(d[2], 0.0f) << i;
        EXPECT_EQ(dirs[1024 + i][0], -d[0]);
        EXPECT_EQ(dirs[1024 + i][1], -d[1]);
        EXPECT_EQ(dirs[1024 + i][2], -d[2]);
        sumZ += d[2];
    }
    // Uniform in solid angle over the hemisphere: the mean height is 1/2.
    EXPECT_NEAR(sumZ / 1024, 0.5, 1e-3);
    EXPECT_EQ(dirs[1023][2], 1.0f / 1024);
}

TEST(DirectionSamples, RandomSphereDirections)
{
    static Vector3D a[512], b[512], c[512];
    fillRandomSphereDirections(a, 42u);
    fillRandomSphereDirections(b, 42u);
    fillRandomSphereDirections(c, 43u);
    Vector3D mean;
    int same = 0, differ = 0;
    for (int i = 0; i < 512; ++i) {
        EXPECT_NEAR(a[i].length(), 1.0, 1e-14) << i;
        EXPECT_EQ(a[i], b[i]) << i; // a fixed seed reproduces the set
        differ += a[i] != c[i];
        mean += a[i];
    }
    EXPECT_EQ(differ, 512);
    mean = mean / 512.0;
    EXPECT_LT(mean.length(), 0.15); // 3 sigma of the mean of 512 uniform directions is about 0.077

    // Without a seed, two calls at different times give different sets.
    fillRandomSphereDirections(a);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    fillRandomSphereDirections(b);
    for (int i = 0; i < 512; ++i)
        same += a[i] == b[i];
    EXPECT_LT(same, 512);
}
