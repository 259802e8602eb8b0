/*
 * Scales the unit direction of a latitude and longitude by 1 plus height.
 */
#include "geo/Geocentric.h"

#include <cmath>

Vector3D geoToUnitSphere(double lat, double lon, double height)
{
    const double r = 1.0 + height;
    const double cl = std::cos(lat);
    return {cl * std::sin(lon) * r, std::sin(lat) * r, cl * std::cos(lon) * r};
}
