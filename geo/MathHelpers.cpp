#include "geo/MathHelpers.h"

#include "geo/GeoConstants.h"

#include <climits>
#include <cmath>

int floorToInt(double v)
{
    const double f = std::floor(v);
    // Out-of-range and NaN input would be undefined behaviour in a plain cast.
    if (!(f >= -2147483648.0))
        return f != f ? 0 : INT_MIN;
    if (f > 2147483647.0)
        return INT_MAX;
    return static_cast<int>(f);
}

double log2d(double v)
{
    return std::log2(v);
}

double tanDegrees(double degrees)
{
    return std::tan(degrees * geo::kDegToRad);
}

QPointF negatePoint(const QPointF& p)
{
    return QPointF(-p.x(), -p.y());
}
