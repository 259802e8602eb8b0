/*
 * Converts between latitude and longitude in radians and plane coordinates for several map
 * projections. setProjection reduces the requested kind to a formula number in m_type with a
 * scale, an origin and offsets; forward, inverse and the length conversions then switch on m_type.
 * setProjection must come first and setZone after it, since the former resets the central
 * meridian. Points are (latitude, longitude) on the geographic side and (x, y) on the plane side.
 * Free functions supply the Gauss-Krueger inverse and the quadrant faces of the octahedral layout.
 */
#include "geo/CGeoProjection.h"

#include "geo/GeoConstants.h"
#include "geo/MathHelpers.h"

#include <algorithm>
#include <cmath>

using geo::kHalfPi;
using geo::kPi;
using geo::kWebMercatorLatLimit;

namespace
{

// Used for types 4 and 6 whatever ellipsoid is set in m_ellipsoid.
constexpr double kSphereRadius = geo::kEarthRadius;
constexpr int kMercatorIterationCap = 64;

// Imaginary part of the principal power (re + i im)^p for re > 0, through the polar form.
inline double principalPowerImag(double re, double im, double p)
{
    return std::pow(re * re + im * im, p / 2.0) * std::sin(p * std::atan(im / re));
}

} // namespace

CGeoProjection::CGeoProjection() = default;

CGeoProjection::CGeoProjection(double k, int kind, const QPointF& origin, const QPointF& offsets)
{
    setProjection(kind, origin, offsets, k);
}

// Both pairs put north first: origin is (latitude, longitude) and offsets is (northing, easting).
// Several cases replace p and the offsets with fixed values.
void CGeoProjection::setProjection(int kind, const QPointF& origin, const QPointF& offsets, double p)
{
    // WGS84 is restored first because the semi-major axis is read from it below, and an earlier
    // Gauss-Krueger setup leaves another ellipsoid behind.
    m_ellipsoid.setKind(CEllipsoid::WGS84);
    m_lat0 = origin.x();
    m_lon0 = origin.y();
    m_falseNorthing = offsets.x();
    m_falseEasting = offsets.y();
    m_k = p;
    const double a = m_ellipsoid.a();
    switch (kind) {
    case GaussKrueger:
        m_type = 1;
        m_ellipsoid.setKind(CEllipsoid::Krasovsky1940);
        m_k = 1.0;
        m_falseNorthing = 0.0;
        m_falseEasting = 500000.0;
        break;
    case UTM:
        m_type = 5;
        m_k = 0.9996;
        m_falseEasting = 500000.0;
        break;
    case MercatorEllipsoid:
        m_type = 3;
        // For types 0, 3, 4 and 7 m_k is plane units per radian. The cosine fits it to the origin
        // latitude: 60 degrees gives a / 2.
        m_k = a * std::cos(m_lat0);
        break;
    case MercatorSphere:
        m_type = 4;
        m_k = a * std::cos(m_lat0);
        break;
    case PlateCarreeMetres:
        m_type = 0;
        m_k = a;
        break;
    case CylindricalEqualArea:
        m_type = 6;
        break;
    case Sinusoidal:
        m_type = 7;
        m_k = a;
        break;
    case TransverseMercator:
        m_type = 5;
        break;
    case TransverseMercatorGK:
        // Runs the same series as type 5 but has its own zone numbering in setZone.
        m_type = 2;
        break;
    case MercatorSphereRadians:
        m_type = 4;
        m_k = 1.0;
        break;
    case WebMercatorUnit:
        m_type = 4;
        // Longitude -pi..pi becomes 0..1: pi * 0.159155 + 0.5 = 1.
        m_k = 0.15915494309189535;
        m_falseNorthing = 0.5;
        m_falseEasting = 0.5;
        break;
    case PlateCarreeDegrees:
        m_type = 0;
        m_k = geo::kRadToDeg;
        break;
    case MercatorEllipsoidRadians:
        m_type = 3;
        m_k = 1.0;
        break;
    case Octahedral:
        m_type = 8;
        break;
    default:
        m_type = 0;
        m_k = 1.0;
        break;
    }
    m_invK = m_k == 0.0 ? 1.0 : 1.0 / m_k;
}

void CGeoProjection::setZone(int zone)
{
    switch (m_type) {
    case 1:
    case 2:
        // Zone 7 gives 39 degrees here. Type 5 reaches the same meridian with zone 37: 6 * 37 -
        // 183 = 39.
        m_lon0 = (6.0 * zone - 3.0) * geo::kDegToRad;
        break;
    case 5:
        m_lon0 = (6.0 * zone - 183.0) * geo::kDegToRad;
        break;
    case 8:
        m_zone = zone;
        break;
    default:
        break;
    }
}

QPointF CGeoProjection::forward(const QPointF& latLon) const
{
    double x, y;
    forward(latLon.x(), latLon.y(), x, y);
    return QPointF(x, y);
}

void CGeoProjection::forward(double lat, double lon, double& x, double& y) const
{
    switch (m_type) {
    case 3: {
        const double s = std::sin(lat);
        const double e = m_ellipsoid.e();
        x = m_k * lon + m_falseEasting;
        // 0.5 ln((1 + s)/(1 - s)) - 0.5 e ln((1 + e s)/(1 - e s))
        y = m_k * (std::atanh(s) - e * std::atanh(e * s)) + m_falseNorthing;
        break;
    }
    case 4: {
        double m;
        // The logarithm runs to infinity at the poles, so past the limit it is replaced by a
        // straight line of slope 1 that starts from pi. sphericalMercatorInverse switches over at
        // pi to match.
        if (lat > kWebMercatorLatLimit)
            m = lat + kPi - kWebMercatorLatLimit;
        else if (lat < -kWebMercatorLatLimit)
            m = lat - kPi + kWebMercatorLatLimit;
        else
            m = std::log(std::tan(lat / 2.0 + kPi / 4.0));
        x = m_k * lon + m_falseEasting;
        y = m_k * m + m_falseNorthing;
        break;
    }
    case 6:
        x = kSphereRadius * lon;
        y = kSphereRadius * std::sin(lat);
        break;
    case 7:
        // Each parallel keeps its length on the sphere, cos(lat) times that of the equator.
        x = m_k * std::cos(lat) * (lon - m_lon0);
        y = m_k * lat;
        break;
    case 8: {
        // Latitude becomes b in -1..1, and c is the share of the quadrant's 90 degrees, narrowed
        // towards the pole. In both halves y - x = b, which octahedralInverse relies on. Zone 2 at
        // 45 N, 45 E gives b = 0.5, c = 0.25 and the point (0.25, 0.75).
        const double b = lat * 2.0 / kPi;
        const double ab = std::fabs(b);
        const double c = (lon - (m_zone * kHalfPi - kPi)) * (2.0 / kPi) * (1.0 - ab);
        if (b < 0.0) {
            x = c + ab;
            y = c;
        } else {
            x = c;
            y = c + ab;
        }
        break;
    }
    case 1:
    case 2:
    case 5:
        transverseMercatorForward(lat, lon, x, y);
        break;
    default:
        x = m_k * lon + m_falseEasting;
        y = m_k * lat + m_falseNorthing;
        break;
    }
}

QPointF CGeoProjection::inverse(const QPointF& xy) const
{
    double lat, lon;
    inverse(xy.x(), xy.y(), lat, lon);
    return QPointF(lat, lon);
}

void CGeoProjection::inverse(double x, double y, double& lat, double& lon) const
{
    switch (m_type) {
    case 3:
        lat = ellipsoidalMercatorInverse((y - m_falseNorthing) / m_k);
        lon = (x - m_falseEasting) / m_k;
        break;
    case 4:
        lat = sphericalMercatorInverse((y - m_falseNorthing) / m_k);
        lon = (x - m_falseEasting) / m_k;
        break;
    case 6:
        lon = x / kSphereRadius;
        lat = std::asin(y / kSphereRadius);
        break;
    case 7:
        lat = y / m_k;
        lon = x / (m_k * std::cos(lat)) + m_lon0;
        break;
    case 8: {
        const QPointF g = octahedralInverse(QPointF(x, y), m_zone);
        lat = g.x();
        lon = g.y();
        break;
    }
    case 1:
        // This function takes the northing first and returns the longitude relative to the central
        // meridian, hence the swap and the addition.
        gaussKruegerInverse(y, x, lat, lon);
        lon += m_lon0;
        break;
    case 2:
    case 5:
        // The series works at scale 1, so m_k is divided out before the call.
        tmSeriesInverse(y / m_k, x / m_k, lat, lon);
        lon += m_lon0;
        break;
    default:
        // Points above or below the map are held at the pole.
        lat = std::clamp((y - m_falseNorthing) / m_k, -kHalfPi, kHalfPi);
        lon = (x - m_falseEasting) / m_k;
        break;
    }
}

double CGeoProjection::ellipsoidalMercatorInverse(double psi) const
{
    // An infinite psi is the pole itself and keeps its sign; NaN is passed on.
    if (!std::isfinite(psi))
        return std::isnan(psi) ? psi : std::copysign(kHalfPi, psi);
    // Fixed point lat' = pi/2 - 2 atan((1/t) ((1 - e sin lat)/(1 + e sin lat))^(e/2)), t = exp|psi|,
    // starting at 2 atan(t) - pi/2. It is carried in u with lat = pi/2 - 2 atan(u), where
    // sin lat = (1 - u^2)/(1 + u^2) and lat' - lat = -2 atan((u' - u)/(1 + u u')): no trigonometry per step.
    // It converges by about e^2 per step; the cap only guards against input that never settles.
    const double e = m_ellipsoid.e();
    // Working on |psi| keeps u within 0..1, and the sign returns at the end. psi = 0 gives u = 1,
    // a first step of 0 and latitude 0.
    const double invT = std::exp(-std::fabs(psi));
    double u = invT;
    for (int i = 0; i < kMercatorIterationCap; ++i) {
        const double u2 = u * u;
        const double s = e * (1.0 - u2) / (1.0 + u2);
        const double next = invT * std::pow((1.0 - s) / (1.0 + s), e / 2.0);
        const double step = 2.0 * std::fabs(next - u) / (1.0 + u * next);
        u = next;
        if (step < 1e-8)
            break;
    }
    const double lat = kHalfPi - 2.0 * std::atan(u);
    return psi < 0.0 ? -lat : lat;
}

double CGeoProjection::sphericalMercatorInverse(double psi) const
{
    double lat;
    // Undoes the straight part of the type 4 forward case; the clamp below then stops at the
    // poles.
    if (psi > kPi)
        lat = psi - kPi + kWebMercatorLatLimit;
    else if (psi < -kPi)
        lat = psi + kPi - kWebMercatorLatLimit;
    else
        lat = 2.0 * std::atan(std::exp(psi)) - kHalfPi;
    return std::clamp(lat, -kHalfPi, kHalfPi);
}

void CGeoProjection::transverseMercatorForward(double lat, double lon, double& x, double& y) const
{
    const double l = lon - m_lon0;
    if (m_type == 1) {
        const double s = std::sin(lat);
        const double s2 = s * s, s4 = s2 * s2, s6 = s4 * s2;
        const double c = std::cos(lat);
        const double l2 = l * l;
        // A series in l^2 and sin^2(lat), nested so that each further power costs one
        // multiplication. The coefficients are fixed for the Krasovsky ellipsoid, so m_ellipsoid
        // and m_k have no influence here. At l = 0 only the meridian arc remains.
        const double northing =
            6367558.4968 * lat
            - 2.0 * s * c
                  * (16002.89 + 66.9607 * s2 + 0.3515 * s4
                     - l2
                           * (1594561.25 + 5336.535 * s2 + 26.79 * s4 + 0.149 * s6
                              + l2
                                    * (672483.4 - 811219.9 * s2 + 5420.0 * s4 - 10.6 * s6
                                       + l2
                                             * (278194.0 - 830174.0 * s2 + 572434.0 * s4 - 16010.0 * s6
                                                + l2 * (109500.0 - 574700.0 * s2 + 863700.0 * s4 - 398600.0 * s6)))));
        // Odd in l, so points east and west of the central meridian mirror each other.
        const double easting =
            l * c
            * (6378245.0 + 21346.1415 * s2 + 107.159 * s4 + 0.5977 * s6
               + l2
                     * (1070204.16 - 2136826.66 * s2 + 17.98 * s4 - 11.99 * s6
                        + l2
                              * (270806.0 - 1523417.0 * s2 + 1327645.0 * s4 - 21701.0 * s6
                                 + l2 * (79690.0 - 866190.0 * s2 + 1730360.0 * s4 - 945460.0 * s6))));
        x = easting;
        y = northing;
        return;
    }
    double easting, northing;
    tmSeriesForward(lat, l, easting, northing);
    x = m_k * easting;
    y = m_k * northing;
}

void CGeoProjection::tmSeriesForward(double lat, double l, double& easting, double& northing) const
{
    const double a = m_ellipsoid.a();
    const double f = m_ellipsoid.f();
    const double e2 = m_ellipsoid.e2();
    const double ep2 = m_ellipsoid.ep2();
    const double n = m_ellipsoid.n();
    const double s = std::sin(lat);
    const double c = std::cos(lat);
    const double sl = std::sin(l);
    const double cl = std::cos(l);
    const double l2 = l * l;

    // Radius of curvature across the meridian. The easting is that of a sphere with this radius
    // plus T, a correction of third order in l.
    const double nu = a / std::sqrt(1.0 - e2 * s * s);
    const double c2 = c * c;
    const double T = ep2 * l2 * l * c2 * c2 * c / 6.0;
    // 0.5 ln((1 + c sin l)/(1 - c sin l)) = atanh(c sin l)
    easting = nu * (std::atanh(c * sl) + (1.0 + 0.1 * l2 * (36.0 * c2 - 29.0)) * T);

    // Reduced latitude (the operands are at most 1, so a plain square root serves for the hypotenuse).
    const double q = (1.0 - f) * s;
    const double r = 1.0 / std::sqrt(q * q + c2);
    const double sinB = r * q;
    const double cosB = r * c;
    const double beta = std::atan(q / c); // atan2(sinB, cosB) with cosB >= 0
    // Imaginary part of the principal power w^(2/3); |w|^(2/3) is the cube root of |w|^2.
    const double wRe = 1.0 - 0.75 * n * (2.0 * cosB * cosB - 1.0);
    const double wImBase = 1.5 * n * sinB * cosB;
    const double wIm = std::cbrt(wRe * wRe + wImBase * wImBase) * std::sin(2.0 / 3.0 * std::atan(wImBase / wRe));
    // a * D^2 / (1 + n) turns an angle into meridian arc length. To first order in n the wIm
    // correction equals n sinB cosB, as 2/3 * 1.5 = 1.
    const double D = 1.0 + n * n / 8.0;
    // This is atan2(tan lat, cos l) - lat written as one arctangent, which avoids subtracting two
    // nearly equal angles. Both it and T are 0 at l = 0, so the northing on the central meridian
    // is the arc alone.
    const double theta = atan2Fast(s * c * (1.0 - cl), c2 * cl + s * s);
    northing = nu * theta + (beta - (1.0 - 0.375 * n * n) * wIm) * a * D * D / (n + 1.0)
               + (4.0 * ep2 * c2 + 9.0 - 11.0 * l2 + 20.0 * l2 * c2) * T / 4.0 * nu * l * s;
}

void CGeoProjection::tmSeriesInverse(double northing, double easting, double& lat, double& l) const
{
    const double a = m_ellipsoid.a();
    const double f = m_ellipsoid.f();
    const double e2 = m_ellipsoid.e2();
    const double ep2 = m_ellipsoid.ep2();
    const double n = m_ellipsoid.n();
    const double D = 1.0 + n * n / 8.0;

    // Reverses the arc factor of tmSeriesForward, giving an angle proportional to the meridian
    // arc.
    const double mu = (n + 1.0) * northing / (D * D * a);
    // To first order in n this adds 0.5 n sin(2 mu), since 1.25 * 1.65 * 8/33 = 0.5. The forward
    // series takes away the same amount.
    const double wIm =
        principalPowerImag(1.0 - 1.65 * n * std::cos(2.0 * mu), 1.65 * n * std::sin(2.0 * mu), 8.0 / 33.0);
    const double beta = mu + 1.25 * (1.0 - 0.5625 * n * n) * wIm;

    // Footpoint latitude from the reduced latitude beta.
    const double sinBeta = std::sin(beta);
    const double cosBeta = std::cos(beta);
    // The footpoint is the latitude on the central meridian that has the same northing; dividing
    // by 1 - f undoes the reduction made in the forward series.
    const double q = sinBeta / (1.0 - f);
    const double r = 1.0 / std::sqrt(q * q + cosBeta * cosBeta);
    const double sinF = r * q;
    const double cosF = r * cosBeta;
    const double cosF2 = cosF * cosF;

    // The easting as an angle, measured on the radius of curvature at the footpoint.
    const double t = easting * std::sqrt(1.0 - e2 * sinF * sinF) / a;
    const double t2 = t * t;
    // sinh t, and cos(dl) = cosF / hypot(sinh t, cosF) for dl = atan2(sinh t, cosF).
    const double sh = std::sinh(t);
    const double dl = atan2Fast(sh, cosF);
    const double cosDl = cosF / std::sqrt(sh * sh + cosF2);
    // With easting 0, cosDl is 1 and the two ep2 terms cancel, which leaves the footpoint
    // latitude.
    lat = (atan2Fast(cosDl * sinF, cosF) - (9.0 - 10.0 * cosF2) * ep2 * t2 * t2 * sinF / (24.0 * cosF))
              * (1.0 + ep2 * cosF2)
          - atan2Fast(sinF, cosF) * ep2 * cosF2;
    l = dl - (10.0 - 4.0 * t2 / cosF2 + t2 * cosF2) * ep2 * t2 * t * cosF / 60.0;
}

// c is the cosine of the latitude. On the sphere c = 0.5 stretches lengths by 2; type 3 adds the
// ellipsoid's root, where 1 - c * c is the squared sine.
double CGeoProjection::pointScaleFactor(double c) const
{
    switch (m_type) {
    case 3:
        if (c == 1.0)
            return 1.0;
        return std::sqrt(1.0 - (1.0 - c * c) * m_ellipsoid.e2()) / c;
    case 4:
        return 1.0 / c;
    case 8:
        return 2.0;
    default:
        return 1.0;
    }
}

// Holds for short lengths at the latitude whose cosine is c: metres over the radius gives radians,
// m_k turns these into units, and the Mercator types add their stretch.
double CGeoProjection::metresToUnits(double metres, double c) const
{
    const double a = m_ellipsoid.a();
    switch (m_type) {
    case 0:
        return m_k * metres / a;
    case 3:
        return pointScaleFactor(c) * m_k * metres / a;
    case 4:
        return m_k * metres / (kSphereRadius * c);
    case 8:
        // A quarter of the circumference, a * pi/2 metres, becomes 2 units.
        return 2.0 * metres / (a * kHalfPi);
    default:
        return metres;
    }
}

// Mirrors metresToUnits case by case. The two must change together, or a round trip with the same
// c no longer returns the starting length.
double CGeoProjection::unitsToMetres(double units, double c) const
{
    const double a = m_ellipsoid.a();
    switch (m_type) {
    case 0:
        return units * a / m_k;
    case 3:
        return units * a / (m_k * pointScaleFactor(c));
    case 4:
        return units * kSphereRadius * c / m_k;
    case 8:
        return units * a * kHalfPi / 2.0;
    default:
        return units;
    }
}

void gaussKruegerInverse(double x, double y, double& lat, double& l)
{
    // Here x is the northing and y the easting. beta is the arc as an angle, by the same factor as
    // the leading term of the forward series, and b0 is the footpoint latitude derived from it.
    const double beta = x / 6367558.4968;
    const double sb = std::sin(beta);
    const double sb2 = sb * sb;
    const double b0 = beta + std::sin(2.0 * beta) * (0.00252588685 - 0.0000149186 * sb2 + 0.00000011904 * sb2 * sb2);
    // On the central meridian z is 0, so lat = b0 and l = 0. The latitude correction is even in z
    // and l is odd, which mirrors east and west.
    const double z = y / (6378245.0 * std::cos(b0));
    const double z2 = z * z;
    const double s = std::sin(b0);
    const double s2 = s * s, s4 = s2 * s2, s6 = s4 * s2;
    const double dB = -z2 * std::sin(2.0 * b0)
                      * (0.251684631 - 0.003369263 * s2 + 0.000011276 * s4
                         - z2
                               * (0.10500614 - 0.04559916 * s2 + 0.00228901 * s4 - 0.00002987 * s6
                                  - z2
                                        * (0.042858 - 0.025318 * s2 + 0.014346 * s4 - 0.001264 * s6
                                           - z2 * (0.01672 - 0.0063 * s2 + 0.01188 * s4 - 0.00328 * s6))));
    lat = b0 + dB;
    l = z
        * (1.0 - 0.0033467108 * s2 - 0.0000056002 * s4 - 0.0000000187 * s6
           - z2
                 * (0.16778975 + 0.16273586 * s2 - 0.0005249 * s4 - 0.00000846 * s6
                    - z2
                          * (0.0420025 + 0.1487407 * s2 + 0.005942 * s4 - 0.000015 * s6
                             - z2
                                   * (0.01225 + 0.09477 * s2 + 0.03282 * s4 - 0.00034 * s6
                                      - z2 * (0.0038 + 0.0524 * s2 + 0.0482 * s4 + 0.0032 * s6)))));
}

int octantQuadrant(double /*lat*/, double lon)
{
    if (lon >= kPi)
        lon -= kPi;
    else if (lon < -kPi)
        lon += kPi;
    // For longitudes within -pi..pi, quadrant q starts at q * 90 - 180 degrees, the same base that
    // the octahedral functions use for a zone. The negated test sends NaN to quadrant 0.
    if (!(lon >= -kHalfPi))
        return 0;
    if (lon < 0.0)
        return 1;
    if (lon < kHalfPi)
        return 2;
    return 3;
}

QPointF octahedralInverse(const QPointF& xy, int zone)
{
    const double x = xy.x();
    const double y = xy.y();
    // y - x carries the latitude in both halves of the face; the clamp holds points off the face
    // at the poles.
    const double d = std::clamp(y - x, -1.0, 1.0);
    const double ad = std::fabs(d);
    const double lat = d * kHalfPi;
    const double base = zone * kHalfPi - kPi;
    // Compares |d| with 1 to about 12 digits. At a pole the longitude is undefined and 1 - ad
    // would be a zero divisor, so the quadrant's western edge is returned.
    if (std::min(1.0, ad) >= 1e12 * std::fabs(1.0 - ad))
        return QPointF(lat, base);
    // This coordinate is the share c of the forward case: (0.25, 0.75) gives 0.25 / 0.5 = 0.5, the
    // middle of the quadrant. The clamp keeps the longitude inside the quadrant.
    const double b = d > 0.0 ? x : y;
    return QPointF(lat, base + std::clamp(b / (1.0 - ad), 0.0, 1.0) * kHalfPi);
}

QPointF octahedralGridToGeo(int x, int y, int size, int zone)
{
    // 64 bits hold values such as 2 * S - x without int overflow, and staying in integers lets the
    // pole test below be an exact comparison.
    const qint64 S = size;
    qint64 xf = x, yf = y;
    int m = 0;
    const bool xIn = x >= 0 && x <= S, yIn = y >= 0 && y <= S;
    if (xIn && yIn) {
        // inside the face
    } else if (xIn && y > S) {
        // Past an edge the point is folded onto the neighbouring face, and m counts the quadrants
        // to move. With S = 8, zone 2 and (2, 9) it becomes (1, 6) with m = 1: latitude 5/8 * 90 =
        // 56.25 and longitude (1/3 + 1) * 90 = 120 degrees.
        xf = y - S;
        yf = S - x;
        m = 1;
    } else if (xIn && y < 0) {
        xf = S + y;
        yf = S - x;
        m = -1;
    } else if (x > S && yIn) {
        xf = S - y;
        yf = x - S;
        m = 1;
    } else if (x > S && y > S) {
        // Past a corner the point is mirrored through it. The corners (0, S) and (S, 0) are the
        // poles, and crossing one leads to the opposite quadrant, m = -2; the other two keep m =
        // 0.
        xf = 2 * S - x;
        yf = 2 * S - y;
        m = 0;
    } else if (x > S && y < 0) {
        xf = 2 * S - x;
        yf = -y;
        m = -2;
    } else if (x < 0 && yIn) {
        xf = S - y;
        yf = S + x;
        m = -1;
    } else if (x < 0 && y > S) {
        xf = -x;
        yf = 2 * S - y;
        m = -2;
    } else {
        xf = -x;
        yf = -y;
        m = 0;
    }
    const double Sd = double(S);
    const qint64 diff = yf - xf;
    const qint64 t = diff < 0 ? -diff : diff;
    const double lat = double(diff) / Sd * kHalfPi;
    double lon;
    // At a pole S - t is 0, so the share is left out and the quadrant's edge serves as the
    // longitude.
    if (t == S)
        lon = (zone + m - 2) * kHalfPi;
    else
        lon = (double(std::min(xf, yf)) / double(S - t) + zone + m - 2) * kHalfPi;
    // The longitude is not wrapped: zone 0 with m = -2 starts at -360 degrees.
    return QPointF(lat, lon);
}

QPointF swapPointXY(const QPointF& p)
{
    return QPointF(p.y(), p.x());
}

CGeoProjection& processGeoProjection()
{
    // Created on the first call and shared by the whole process: setProjection or setZone through
    // this reference changes later conversions for every caller.
    static CGeoProjection projection;
    return projection;
}
