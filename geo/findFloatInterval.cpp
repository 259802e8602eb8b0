/*
 * Finds a value's position in a sorted list: the empty and out-of-range cases are answered first,
 * and a bisection settles the rest.
 */
#include "geo/findFloatInterval.h"

float findFloatInterval(const QVector<float>& values, float x)
{
    const int count = values.size();
    if (count == 0 || x < values.front())
        return 0.0f;
    if (x > values.back())
        return float(count - 1);

    int lo = 0;
    int hi = count;
    int mid = 0;
    while (lo < hi) {
        mid = lo + (hi - lo) / 2;
        if (values[mid] <= x)
            lo = mid + 1;
        else
            hi = mid;
    }
    return float(mid);
}
