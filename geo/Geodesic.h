#pragma once

// Geodesic distance and azimuths. Points in radians; azimuths in radians in [0, 2 pi), clockwise from north.

// Great circle on the 6371000 m sphere (haversine). Azimuth 1 points from the first point to the second;
// azimuth 2 points from the second point back to the first.
double sphericalInverse(double lat1, double lon1, double lat2, double lon2, double* azimuth1 = nullptr,
                        double* azimuth2 = nullptr);

// Vincenty's inverse formula on the ellipsoid (a, f). Azimuth 2 is the forward direction at the second
// point. Coincident points give distance 0 and azimuths 0; two points on the equator follow the equator.
// When the iteration does not reach the tolerance in 100 steps (nearly antipodal points) the result is the
// great-circle distance on the 6371000 m sphere with the great-circle azimuths, azimuth 2 then continuing
// the path forward at the second point.
double vincentyInverse(double lat1, double lon1, double lat2, double lon2, double a, double f, double tolerance,
                       double* azimuth1 = nullptr, double* azimuth2 = nullptr);
