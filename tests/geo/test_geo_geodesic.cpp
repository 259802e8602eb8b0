// Geodesic distance and azimuths (against GeographicLib) and the degree-minute-second texts.
#include "geo/CEllipsoid.h"
#include "geo/GeoConstants.h"
#include "geo/Geodesic.h"
#include "geo/SAngleDMS.h"

#include <GeographicLib/Geodesic.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace
{

constexpr double kDeg = geo::kDegToRad;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The sign comes from d alone and m and s are magnitudes, so dms(-37, 57, 3.72030) is -(37 + 57/60
// + 3.72030/3600). An angle between -1 and 0 degrees cannot be written this way, because a zero d
// counts as positive; negate the result or use a decimal instead.
double dms(double d, double m, double s)
{
    return (std::fabs(d) + m / 60 + s / 3600) * (d < 0 ? -1 : 1);
}

// Difference of two azimuths in degrees, across the 0/360 seam.
double azimuthDiff(double a, double b)
{
    // fmod keeps the sign of a - b, so d lies between -360 and 360 and one fold on each side
    // brings it to -180..180. For 359.9999 and 0.0001, d is 359.9998, folds to -0.0002 and gives
    // 0.0002. This lets azimuths counted 0..360 be compared with GeographicLib's -180..180.
    double d = std::fmod(a - b, 360.0);
    if (d > 180)
        d -= 360;
    if (d < -180)
        d += 360;
    return std::fabs(d);
}

} // namespace

TEST(Geodesic, PublishedExample)
{
    // Flinders Peak to Buninyong on GRS 80.
    const CEllipsoid grs80(CEllipsoid::GRS80);
    // Starting from NaN exposes an azimuth that was not written, since NaN fails the comparisons
    // below.
    double az1 = kNaN, az2 = kNaN;
    const double d = grs80.geodesicInverse(dms(-37, 57, 3.72030) * kDeg, dms(144, 25, 29.52440) * kDeg,
                                           dms(-37, 39, 10.15610) * kDeg, dms(143, 55, 35.38390) * kDeg, &az1, &az2);
    EXPECT_NEAR(d, 54972.271, 0.0005);
    EXPECT_NEAR(az1 / kDeg, dms(306, 52, 5.37), 0.01 / 3600);
    // The published azimuth points from the second station back to the first. Adding 180 gives
    // 307°10'25.07", the direction of travel on arrival, which is what the ellipsoid path reports.
    // The tolerance is a hundredth of an arc second expressed in degrees.
    EXPECT_NEAR(az2 / kDeg, dms(127, 10, 25.07) + 180, 0.01 / 3600);
}

TEST(Geodesic, AgreesWithGeographicLib)
{
    for (int kind : {1, 2, 3, 5, 6, 7}) {
        const CEllipsoid e(kind);
        const GeographicLib::Geodesic ref(e.a(), e.f());
        // The fixed seed makes a failing pair reproducible, and adding kind gives each ellipsoid
        // its own sequence.
        std::mt19937 gen(1234 + kind);
        std::uniform_real_distribution<double> lat(-85, 85), lon(-180, 180), near(-3, 3);
        double worstD = 0, worstAz = 0;
        int checked = 0;
        for (int i = 0; i < 400; ++i) {
            const double lat1 = lat(gen), lon1 = lon(gen);
            // Half the pairs a few hundred kilometres apart, half anywhere.
            double lat2 = i % 2 ? lat(gen) : std::clamp(lat1 + near(gen), -85.0, 85.0);
            // The sum is not wrapped, so lon1 = 179 with an offset of 3 gives 182 and also
            // exercises pairs that cross the date line.
            double lon2 = i % 2 ? lon(gen) : lon1 + near(gen);
            double s12, azi1, azi2;
            // The return value is the arc length in degrees on the auxiliary sphere, while s12
            // receives the distance in metres. The cut-off below needs the angle.
            const double a12 = ref.Inverse(lat1, lon1, lat2, lon2, s12, azi1, azi2);
            if (a12 > 170) // nearly antipodal: Vincenty's iteration is not expected to hold there
                continue;
            ++checked;
            double az1 = kNaN, az2 = kNaN;
            const double d = e.geodesicInverse(lat1 * kDeg, lon1 * kDeg, lat2 * kDeg, lon2 * kDeg, &az1, &az2);
            // The range is half-open: zero is accepted and a full turn of exactly 2 pi is not.
            ASSERT_GE(az1, 0.0);
            ASSERT_LT(az1, 2 * geo::kPi);
            ASSERT_GE(az2, 0.0);
            ASSERT_LT(az2, 2 * geo::kPi);
            // GeographicLib's azi2 is the forward direction at the second point, the same
            // convention as the ellipsoid path, so it normally needs no adjustment.
            double wantAz2 = azi2;
            if (e.f() == 0.0 && kind == CEllipsoid::MeanSphere)
                wantAz2 += 180; // the sphere path gives the direction back to the first point
            EXPECT_NEAR(d, s12, 1e-3) << kind << ": " << lat1 << "," << lon1 << " -> " << lat2 << "," << lon2;
            EXPECT_LE(azimuthDiff(az1 / kDeg, azi1), 1e-6) << kind << " az1 " << lat1 << "," << lon1;
            EXPECT_LE(azimuthDiff(az2 / kDeg, wantAz2), 1e-6) << kind << " az2 " << lat1 << "," << lon1;
            // The worst values feed only the printed summary; pass or fail is decided by the
            // expectations above.
            worstD = std::max(worstD, std::fabs(d - s12));
            worstAz = std::max({worstAz, azimuthDiff(az1 / kDeg, azi1), azimuthDiff(az2 / kDeg, wantAz2)});
        }
        // Guards against the antipodal skip quietly emptying the sample: of 400 drawn pairs, more
        // than 300 must really have been compared.
        EXPECT_GT(checked, 300);
        std::printf("ellipsoid %d: worst distance %.3g m, worst azimuth %.3g deg over %d pairs\n", kind, worstD,
                    worstAz, checked);
    }
}

TEST(Geodesic, SphereKindUsesGreatCircle)
{
    const CEllipsoid sphere(CEllipsoid::MeanSphere);
    // A flattening of zero turns the reference into a sphere. It also pins the radius: being 1 m
    // off 6371000 would shift this distance by about 0.2 m, far beyond the 1e-3 tolerance.
    const GeographicLib::Geodesic ref(6371000.0, 0.0);
    double s12, azi1, azi2;
    ref.Inverse(55.75, 37.62, 43.57, 39.73, s12, azi1, azi2);
    double az1, az2;
    const double d = sphere.geodesicInverse(55.75 * kDeg, 37.62 * kDeg, 43.57 * kDeg, 39.73 * kDeg, &az1, &az2);
    EXPECT_NEAR(d, s12, 1e-3);
    EXPECT_LE(azimuthDiff(az1 / kDeg, azi1), 1e-9);
    // On the sphere the second azimuth looks back at the first point, hence the half turn. The sum
    // may pass 360, which azimuthDiff folds away.
    EXPECT_LE(azimuthDiff(az2 / kDeg, azi2 + 180), 1e-9);
}

// Coincident points and points on the equator make the textbook iteration divide by zero; the distance
// and both azimuths must still be finite and written.
TEST(Geodesic, DegenerateGeometries)
{
    struct Case
    {
        const char* name;
        double lat1, lon1, lat2, lon2; // degrees
    };
    const Case cases[] = {
        {"coincident", 43.5, 39.7, 43.5, 39.7}, {"coincident on equator", 0, 10, 0, 10},
        {"coincident at pole", 90, 0, 90, 0},   {"equator eastwards", 0, 0, 0, 100},
        {"equator westwards", 0, 20, 0, -40},   {"equator short", 0, 30, 0, 30.0001},
        {"meridian", -10, 25, 60, 25},          {"pole to pole meridian", 90, 0, -90, 0},
    };
    for (int kind : {3, 4, 1}) {
        const CEllipsoid e(kind);
        const GeographicLib::Geodesic ref(e.a(), e.f());
        for (const Case& c : cases) {
            // The reset happens for each case, so a value left by the previous case cannot hide an
            // azimuth that was not written.
            double az1 = kNaN, az2 = kNaN;
            const double d = e.geodesicInverse(c.lat1 * kDeg, c.lon1 * kDeg, c.lat2 * kDeg, c.lon2 * kDeg, &az1, &az2);
            ASSERT_TRUE(std::isfinite(d)) << c.name;
            ASSERT_TRUE(std::isfinite(az1)) << c.name;
            ASSERT_TRUE(std::isfinite(az2)) << c.name;
            double s12, azi1, azi2;
            ref.Inverse(c.lat1, c.lon1, c.lat2, c.lon2, s12, azi1, azi2);
            // Pole to pole along a meridian may fall back to the sphere; everything else must be exact.
            const double tol = std::string(c.name) == "pole to pole meridian" ? 0.01 * s12 : 1e-3;
            // For the pole to pole case s12 is about 20,000 km, so one per cent allows roughly 200
            // km; the other cases must agree to a millimetre.
            EXPECT_NEAR(d, s12, tol) << kind << " " << c.name;
            // Directions are compared only where they are well defined: coincident points have
            // none, and at a pole the azimuth depends on the longitude convention. For kind 4 only
            // the distance is compared.
            if (s12 > 0 && std::fabs(c.lat1) < 90 && std::fabs(c.lat2) < 90 && kind != 4) {
                EXPECT_LE(azimuthDiff(az1 / kDeg, azi1), 1e-6) << kind << " " << c.name;
                EXPECT_LE(azimuthDiff(az2 / kDeg, azi2), 1e-6) << kind << " " << c.name;
            }
        }
    }
    // Exactly the distance along the equator.
    const CEllipsoid wgs;
    // The equator is a circle of the semi-major radius, so the expected length is radius times
    // longitude difference, about 11,131,949 m. The call also shows that the azimuth pointers may
    // be left out.
    EXPECT_NEAR(wgs.geodesicInverse(0, 0, 0, 100 * kDeg), 6378137.0 * 100 * kDeg, 1e-4);
}

TEST(Geodesic, NonConvergingPairFallsBackWithAzimuths)
{
    // Nearly antipodal points: the iteration does not settle within 100 steps.
    const double lat1 = 0, lon1 = 0, lat2 = 0.5 * kDeg, lon2 = 179.7 * kDeg;
    double az1 = kNaN, az2 = kNaN;
    const double d = vincentyInverse(lat1, lon1, lat2, lon2, 6378137.0, 1 / 298.257223563, 1e-10, &az1, &az2);
    double sphAz1, sphAz2;
    const double sph = sphericalInverse(lat1, lon1, lat2, lon2, &sphAz1, &sphAz2);
    // Equality is exact on purpose: the fallback has to hand back the sphere's own distance and
    // first azimuth, not a half-settled iterate close to them.
    EXPECT_EQ(d, sph);
    EXPECT_EQ(az1, sphAz1);
    ASSERT_TRUE(std::isfinite(az2));
    // Forward direction at the second point: opposite to the direction back to the first.
    EXPECT_NEAR(std::fmod(az2 - sphAz2 + 4 * geo::kPi, 2 * geo::kPi), geo::kPi, 1e-12);
}

TEST(AngleDMS, Texts)
{
    struct Case
    {
        double degrees;
        const char* text;
    };
    // 179.99999 leaves 59.964 seconds and prints 59.96, while 179.999999 leaves 59.9964, which
    // rounds to 60.00 and has to carry through the minutes up to 180 degrees.
    const Case cases[] = {
        {43.5748323, "+43°34'29.40\""},
        {-12.5, "-12°30'00.00\""},
        {-0.25, "-0°15'00.00\""},
        {0.0, "+0°00'00.00\""},
        {179.99999, "+179°59'59.96\""},
        {179.999999, "+180°00'00.00\""},
        {dms(10, 59, 59.999999999999), "+11°00'00.00\""},
        // Seconds that round to 60.00 on display carry into minutes and degrees.
        {dms(5, 12, 59.996), "+5°13'00.00\""},
        {dms(5, 59, 59.996), "+6°00'00.00\""},
        {-dms(5, 59, 59.996), "-6°00'00.00\""},
        {dms(5, 59, 59.994), "+5°59'59.99\""},
        {dms(1, 2, 3.004), "+1°02'03.00\""},
    };
    for (const Case& c : cases) {
        // Passing the negated angle as longitude lets each row check both signs and both text
        // methods.
        const QPair<SAngleDMS, SAngleDMS> p = splitLatLonDMS(c.degrees * kDeg, -c.degrees * kDeg);
        EXPECT_EQ(p.first.latitudeText(), QString::fromUtf8(c.text)) << c.degrees;
        if (c.degrees != 0.0) {
            QString neg = QString::fromUtf8(c.text);
            // Only the leading sign is swapped, so the digits must match: rounding and carrying
            // have to be symmetric about zero. Zero itself is left out because it has no opposite
            // sign to expect.
            neg[0] = neg[0] == QLatin1Char('+') ? QLatin1Char('-') : QLatin1Char('+');
            EXPECT_EQ(p.second.longitudeText(), neg) << c.degrees;
        }
    }
}

TEST(AngleDMS, SplitCarriesAlmostSixtySeconds)
{
    // Here the carry is checked in the split fields themselves, before any text rounding:
    // 59.999999999999 seconds must already become 11 degrees and 0 minutes.
    const SAngleDMS a = splitAngleDMS(dms(10, 59, 59.999999999999) * kDeg);
    EXPECT_FALSE(a.negative);
    EXPECT_LT(a.seconds, 1e-6);
    EXPECT_EQ(a.minutes, 0);
    EXPECT_EQ(a.degrees, 11);
    // The sign lives only in the flag; degrees, minutes and seconds are magnitudes, so -3°20'15.5"
    // gives degrees = 3 and not -3.
    const SAngleDMS b = splitAngleDMS(-dms(3, 20, 15.5) * kDeg);
    EXPECT_TRUE(b.negative);
    EXPECT_EQ(b.degrees, 3);
    EXPECT_EQ(b.minutes, 20);
    EXPECT_NEAR(b.seconds, 15.5, 1e-9);
    // NaN becomes a plain zero angle, so the text stays printable but cannot be told apart from a
    // real zero.
    const SAngleDMS n = splitAngleDMS(kNaN);
    EXPECT_EQ(n.degrees, 0);
    EXPECT_EQ(n.latitudeText(), QString::fromUtf8("+0°00'00.00\""));
}
