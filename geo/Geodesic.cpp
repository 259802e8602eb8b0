/*
 * Solves for the distance and azimuths between two points, on a sphere in closed form or on an
 * ellipsoid by iteration. The ellipsoidal solver iterates on a longitude difference, then turns
 * the resulting arc into a length with a series. If the iteration does not converge it hands the
 * same points to the spherical solver. That result is in metres, so the semi-major axis must be in
 * metres too.
 */
#include "geo/Geodesic.h"

#include "geo/GeoConstants.h"
#include "geo/MathHelpers.h"

#include <algorithm>
#include <cmath>

namespace
{

// The angle must be at least -2 pi, because fmod keeps the sign of its argument. For example,
// -pi/2 becomes 3 pi/2.
double wrapAzimuth(double angle)
{
    const double r = std::fmod(angle + geo::kTwoPi, geo::kTwoPi);
    return r >= geo::kTwoPi ? 0.0 : r;
}

} // namespace

double sphericalInverse(double lat1, double lon1, double lat2, double lon2, double* azimuth1, double* azimuth2)
{
    const double sdlat = std::sin((lat2 - lat1) / 2.0);
    const double sdlon = std::sin((lon2 - lon1) / 2.0);
    // Rounding could push the sum just past 1 for opposite points, and asin would then return NaN.
    // For two equator points 90 degrees apart h is 0.5 and the distance a quarter circle.
    const double h = std::clamp(sdlat * sdlat + std::cos(lat1) * std::cos(lat2) * sdlon * sdlon, 0.0, 1.0);
    const double dist = 2.0 * geo::kEarthRadius * std::asin(std::sqrt(h));
    const double dlon = lon2 - lon1;
    if (azimuth1)
        *azimuth1 =
            wrapAzimuth(atan2Fast(std::sin(dlon) * std::cos(lat2),
                                  std::cos(lat1) * std::sin(lat2) - std::sin(lat1) * std::cos(lat2) * std::cos(dlon)));
    if (azimuth2)
        *azimuth2 = wrapAzimuth(
            atan2Fast(std::sin(lon1 - lon2) * std::cos(lat1),
                      std::cos(lat2) * std::sin(lat1) - std::sin(lat2) * std::cos(lat1) * std::cos(lon1 - lon2)));
    return dist;
}

double vincentyInverse(double lat1, double lon1, double lat2, double lon2, double a, double f, double tolerance,
                       double* azimuth1, double* azimuth2)
{
    const double b = (1.0 - f) * a;
    // Dividing by this length gives the sine and cosine of the reduced latitude without forming
    // tan(lat), which would blow up at the poles.
    const double h1 = std::hypot(std::cos(lat1), (1.0 - f) * std::sin(lat1));
    const double h2 = std::hypot(std::cos(lat2), (1.0 - f) * std::sin(lat2));
    const double sinU1 = (1.0 - f) * std::sin(lat1) / h1, cosU1 = std::cos(lat1) / h1;
    const double sinU2 = (1.0 - f) * std::sin(lat2) / h2, cosU2 = std::cos(lat2) / h2;

    const double L = lon2 - lon1;
    double lambda = L;
    double sinLambda = 0.0, cosLambda = 0.0, sinSigma = 0.0, cosSigma = 0.0, sigma = 0.0;
    double cos2Alpha = 0.0, cos2SigmaM = 0.0;
    bool converged = false;
    for (int i = 0; i < 100; ++i) {
        sinLambda = std::sin(lambda);
        cosLambda = std::cos(lambda);
        const double t1 = cosU2 * sinLambda;
        const double t2 = cosU1 * sinU2 - sinU1 * cosU2 * cosLambda;
        sinSigma = std::sqrt(t1 * t1 + t2 * t2);
        cosSigma = sinU1 * sinU2 + cosU1 * cosU2 * cosLambda;
        // A zero sine also occurs for antipodal points; the positive cosine singles out coincident
        // ones.
        if (sinSigma == 0.0 && cosSigma > 0.0) {
            // Coincident points: no direction between them.
            if (azimuth1)
                *azimuth1 = 0.0;
            if (azimuth2)
                *azimuth2 = 0.0;
            return 0.0;
        }
        sigma = atan2Fast(sinSigma, cosSigma);
        // sin sigma is 0 only for exactly antipodal points here; they take the fallback below.
        const double sinAlpha = sinSigma != 0.0 ? cosU1 * cosU2 * sinLambda / sinSigma : 0.0;
        cos2Alpha = 1.0 - sinAlpha * sinAlpha;
        // On the equator cos^2 alpha is 0 and the term it divides drops out.
        cos2SigmaM = cos2Alpha != 0.0 ? cosSigma - 2.0 * sinU1 * sinU2 / cos2Alpha : 0.0;
        const double C = f / 16.0 * cos2Alpha * (4.0 + f * (4.0 - 3.0 * cos2Alpha));
        const double lambdaNext =
            L
            + (1.0 - C) * f * sinAlpha
                  * (sigma + C * sinSigma * (cos2SigmaM + C * cosSigma * (2.0 * cos2SigmaM * cos2SigmaM - 1.0)));
        // Must precede the tolerance test: with sinAlpha 0 the next lambda equals L, so the first
        // pass would count as converged.
        if (sinSigma == 0.0)
            break;
        if (std::fabs(lambdaNext - lambda) <= tolerance) {
            converged = true;
            break;
        }
        lambda = lambdaNext;
    }

    if (!converged) {
        double az2 = 0.0;
        // A local receives the back azimuth, so a null azimuth2 is never dereferenced. A path due
        // east gives 3 pi/2 here, and adding pi wraps it to pi/2.
        const double d = sphericalInverse(lat1, lon1, lat2, lon2, azimuth1, &az2);
        // The great-circle formula gives the direction back to the first point; turn it to the forward one.
        if (azimuth2)
            *azimuth2 = wrapAzimuth(az2 + geo::kPi);
        return d;
    }

    // The series uses the values of the last pass. Along the equator cos2Alpha is 0, so A is 1, B
    // is 0 and the length is b * sigma; for a short eastward path sigma converges to L / (1 - f),
    // which makes that a * L.
    const double u2 = cos2Alpha * (a * a - b * b) / (b * b);
    const double sq = std::sqrt(1.0 + u2);
    const double k1 = (sq - 1.0) / (sq + 1.0);
    const double A = (1.0 + k1 * k1 / 4.0) / (1.0 - k1);
    const double B = k1 * (1.0 - 3.0 / 8.0 * k1 * k1);
    const double deltaSigma = B * sinSigma
                              * (cos2SigmaM
                                 + B / 4.0
                                       * (cosSigma * (2.0 * cos2SigmaM * cos2SigmaM - 1.0)
                                          - B / 6.0 * cos2SigmaM * (4.0 * sinSigma * sinSigma - 3.0)
                                                * (4.0 * cos2SigmaM * cos2SigmaM - 3.0)));
    const double dist = b * A * (sigma - deltaSigma);

    if (azimuth1)
        *azimuth1 = wrapAzimuth(atan2Fast(cosU2 * sinLambda, cosU1 * sinU2 - sinU1 * cosU2 * cosLambda));
    // Already the forward direction, so unlike the fallback it needs no half turn.
    if (azimuth2)
        *azimuth2 = wrapAzimuth(atan2Fast(cosU1 * sinLambda, cosU1 * sinU2 * cosLambda - sinU1 * cosU2));
    return dist;
}
