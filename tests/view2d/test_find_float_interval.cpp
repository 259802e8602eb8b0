#include "geo/findFloatInterval.h"

#include <gtest/gtest.h>

TEST(FindFloatInterval, ReturnsLastProbedIndex)
{
    const QVector<float> v{0.0f, 10.0f, 20.0f};
    struct Case
    {
        QVector<float> values;
        float x;
        float expected;
    } cases[] = {
        {{}, 5.0f, 0.0f},                       // empty list
        {v, -1.0f, 0.0f},                       // below the first
        {v, 25.0f, 2.0f},                       // above the last
        {v, 10.0f, 2.0f},                       // equal element: the search probes 1, then 2
        {v, 5.0f, 0.0f},                        // probes 1, then 0
        {v, 15.0f, 2.0f},                       // probes 1, then 2
        {v, 0.0f, 0.0f},                        // equal to the first: probes 1, then 0
        {v, 20.0f, 2.0f},                       // equal to the last
        {{7.0f}, 7.0f, 0.0f},                   // single element
        {{0, 1, 2, 3, 4, 5, 6, 7}, 2.5f, 3.0f}, // probes 4, 2, 3
        {{0, 1, 2, 3, 4, 5, 6, 7}, 4.0f, 5.0f}, // probes 4, 6, 5
    };
    for (const Case& c : cases)
        EXPECT_EQ(findFloatInterval(c.values, c.x), c.expected) << "x = " << c.x << " n = " << c.values.size();
}
