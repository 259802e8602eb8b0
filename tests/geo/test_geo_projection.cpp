// Ellipsoids and map projections, checked against stated values and against PROJ on a grid of points.
#include "geo/CGeoProjection.h"
#include "geo/GeoConstants.h"

#include <proj.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace
{

constexpr double kPi = geo::kPi;
constexpr double kDeg = geo::kDegToRad;
constexpr double kL = geo::kWebMercatorLatLimit;

// One PROJ operation given by a projection string; input radians, output metres.
class ProjReference
{
public:
    // m_ctx is declared before m_pj and so is initialised first, which proj_create relies on. A
    // definition PROJ cannot parse leaves m_pj null; ask ok() before calling forward or inverse.
    explicit ProjReference(const std::string& def) : m_ctx(proj_context_create()), m_pj(proj_create(m_ctx, def.c_str()))
    {}
    ~ProjReference()
    {
        // The operation has to go before the context it was created in. The instance owns both
        // handles, so pass it by reference.
        if (m_pj)
            proj_destroy(m_pj);
        proj_context_destroy(m_ctx);
    }
    bool ok() const { return m_pj != nullptr; }
    // Takes latitude first, as the code under test does, but PROJ wants longitude first, so the
    // two change places in proj_coord.
    void forward(double lat, double lon, double& x, double& y) const
    {
        const PJ_COORD r = proj_trans(m_pj, PJ_FWD, proj_coord(lon, lat, 0, 0));
        x = r.xy.x;
        y = r.xy.y;
    }
    void inverse(double x, double y, double& lat, double& lon) const
    {
        const PJ_COORD r = proj_trans(m_pj, PJ_INV, proj_coord(x, y, 0, 0));
        lon = r.lp.lam;
        lat = r.lp.phi;
    }

private:
    PJ_CONTEXT* m_ctx;
    PJ* m_pj;
};

// The text starts with a space so that it can be appended to a definition. Seventeen significant
// digits bring a double back unchanged, so PROJ works with the same axis.
std::string ellipsoidArgs(const CEllipsoid& e)
{
    char buf[128];
    // A sphere has to be given by +R, because 1 / f would be infinite at f = 0.
    if (e.f() == 0.0)
        std::snprintf(buf, sizeof buf, " +R=%.17g", e.a());
    else
        std::snprintf(buf, sizeof buf, " +a=%.17g +rf=%.17g", e.a(), 1.0 / e.f());
    return buf;
}

struct GridRange
{
    double latMin, latMax, lonMin, lonMax; // degrees
};

// Forward against PROJ, our inverse back to the point, and our inverse of PROJ's plane point.
void compareWithProj(const CGeoProjection& p, const std::string& def, const GridRange& g, double unitsPerMetre,
                     double tolMetres, const char* name)
{
    ProjReference ref(def);
    // A fatal assertion in a helper returns from the helper alone; the calling test carries on
    // with its next comparison.
    ASSERT_TRUE(ref.ok()) << def;
    const double a = p.ellipsoid().a();
    double worstFwd = 0.0, worstInv = 0.0;
    // 24 steps give 25 x 25 = 625 points, with both ends of each range included.
    const int steps = 24;
    for (int i = 0; i <= steps; ++i) {
        for (int j = 0; j <= steps; ++j) {
            const double lat = (g.latMin + (g.latMax - g.latMin) * i / steps) * kDeg;
            const double lon = (g.lonMin + (g.lonMax - g.lonMin) * j / steps) * kDeg;
            double x, y, rx, ry;
            p.forward(lat, lon, x, y);
            ref.forward(lat, lon, rx, ry);
            // PROJ's metres are scaled to our units and the difference is divided back to metres,
            // so one tolerance serves planes of different units. With unitsPerMetre = 1 / 6378137,
            // a bound of 1e-3 m is about 1.57e-10 plane units.
            const double dFwd = std::hypot(x - rx * unitsPerMetre, y - ry * unitsPerMetre) / unitsPerMetre;
            worstFwd = std::max(worstFwd, dFwd);
            double blat, blon;
            // Starting from PROJ's plane point and not from x, y keeps an error shared by our
            // forward and inverse from cancelling out.
            p.inverse(rx * unitsPerMetre, ry * unitsPerMetre, blat, blon);
            // Angular error as ground distance on the ellipsoid's scale.
            const double dInv = a * std::hypot(blat - lat, (blon - lon) * std::cos(lat));
            worstInv = std::max(worstInv, dInv);
            // A NaN difference slips past std::max, which keeps the old maximum, but it fails this
            // comparison. These checks decide the test; the printed maxima are only a summary.
            EXPECT_LE(dFwd, tolMetres) << name << " forward at " << lat / kDeg << ", " << lon / kDeg;
            EXPECT_LE(dInv, tolMetres) << name << " inverse at " << lat / kDeg << ", " << lon / kDeg;
        }
    }
    std::printf("%-40s worst forward %.3g m, inverse %.3g m\n", name, worstFwd, worstInv);
}

} // namespace

TEST(CEllipsoid, KindsAndDerivedValues)
{
    struct Case
    {
        int kind;
        double a, f;
    };
    // Kinds 4 and 7 are spheres. Kinds 0 and 42 must give the same values as kind 3, WGS 84. Kinds
    // 3 and 5 share the axis and differ in flattening only from the eleventh decimal, so a loose
    // tolerance would not tell them apart.
    const Case cases[] = {
        {1, 6378245, 1 / 298.3}, {2, 6378136, 1 / 298.25784},         {3, 6378137, 1 / 298.257223563},
        {4, 6371000, 0},         {5, 6378137, 0.0033528106810943314}, {6, 6378136.5, 1 / 298.2564151},
        {7, 6371007.181, 0},     {0, 6378137, 1 / 298.257223563},     {42, 6378137, 1 / 298.257223563},
    };
    for (const Case& c : cases) {
        const CEllipsoid e(c.kind);
        EXPECT_EQ(e.a(), c.a) << c.kind;
        EXPECT_EQ(e.f(), c.f) << c.kind;
        EXPECT_DOUBLE_EQ(e.e2(), (2 - c.f) * c.f) << c.kind;
        EXPECT_DOUBLE_EQ(e.e(), std::sqrt((2 - c.f) * c.f)) << c.kind;
        EXPECT_DOUBLE_EQ(e.n(), c.f / (2 - c.f)) << c.kind;
        EXPECT_DOUBLE_EQ(e.n5(), std::pow(c.f / (2 - c.f), 5)) << c.kind;
        if (c.f != 0.0)
            EXPECT_DOUBLE_EQ(e.ep2(), e.e2() / (1 - e.e2())) << c.kind;
        else
            EXPECT_EQ(e.ep2(), 0.0) << c.kind;
    }
    EXPECT_EQ(CEllipsoid(3).f(), 0.0033528106647474805);
}

TEST(CGeoProjection, SetProjectionTable)
{
    struct Case
    {
        int kind;
        int type;
        double k;
        double northing, easting;
        double a;
    };
    // p is the scale argument. It differs from each fixed scale in the table, so a row shows
    // whether its kind takes the caller's scale (k = p) or sets its own.
    const double lat0 = 0.3, p = 0.75;
    const double wa = 6378137.0;
    // The points go in as (latitude, longitude) and (northing, easting). Kind 1 ignores both
    // offsets passed in, kind 2 keeps the northing 11 but sets the easting to 500000, and kind 104
    // puts 0.5 in both. The scale of kind 104 is 1 / (2 pi).
    const Case cases[] = {
        {1, 1, 1.0, 0.0, 500000.0, 6378245.0},
        {2, 5, 0.9996, 11.0, 500000.0, wa},
        {3, 3, wa * std::cos(lat0), 11.0, 22.0, wa},
        {4, 4, wa * std::cos(lat0), 11.0, 22.0, wa},
        {6, 0, wa, 11.0, 22.0, wa},
        {7, 6, p, 11.0, 22.0, wa},
        {8, 7, wa, 11.0, 22.0, wa},
        {101, 5, p, 11.0, 22.0, wa},
        {102, 2, p, 11.0, 22.0, wa},
        {103, 4, 1.0, 11.0, 22.0, wa},
        {104, 4, 0.15915494309189535, 0.5, 0.5, wa},
        {105, 0, 180.0 / kPi, 11.0, 22.0, wa},
        {107, 3, 1.0, 11.0, 22.0, wa},
        {108, 8, p, 11.0, 22.0, wa},
        {5, 0, 1.0, 11.0, 22.0, wa},
        {999, 0, 1.0, 11.0, 22.0, wa},
    };
    for (const Case& c : cases) {
        CGeoProjection proj;
        proj.ellipsoid().setKind(CEllipsoid::Krasovsky1940); // must be reset to WGS 84 (unless kind 1)
        proj.setProjection(c.kind, QPointF(lat0, 0.1), QPointF(11.0, 22.0), p);
        EXPECT_EQ(proj.type(), c.type) << c.kind;
        EXPECT_DOUBLE_EQ(proj.scale(), c.k) << c.kind;
        EXPECT_DOUBLE_EQ(proj.inverseScale(), 1.0 / c.k) << c.kind;
        EXPECT_EQ(proj.falseNorthing(), c.northing) << c.kind;
        EXPECT_EQ(proj.falseEasting(), c.easting) << c.kind;
        EXPECT_EQ(proj.ellipsoid().a(), c.a) << c.kind;
        EXPECT_EQ(proj.originLatitude(), lat0);
        EXPECT_EQ(proj.centralMeridian(), 0.1);
    }
    // A scale of 0 has no reciprocal; the inverse scale then has to be 1 instead of infinity.
    CGeoProjection zeroScale;
    zeroScale.setProjection(101, QPointF(), QPointF(), 0.0);
    EXPECT_EQ(zeroScale.inverseScale(), 1.0);
}

TEST(CGeoProjection, DefaultConstructor)
{
    const CGeoProjection p;
    EXPECT_EQ(p.type(), 0);
    EXPECT_EQ(p.scale(), 1.0);
    EXPECT_EQ(p.ellipsoid().kind(), int(CEllipsoid::WGS84));
    EXPECT_EQ(p.forward(QPointF(0.25, -0.5)), QPointF(-0.5, 0.25));
    const CGeoProjection q(0.5, 101, QPointF(0, 0.2), QPointF(0, 0));
    EXPECT_EQ(q.type(), 5);
    EXPECT_EQ(q.scale(), 0.5);
}

TEST(CGeoProjection, WebMercatorUnitPlane)
{
    const CGeoProjection p(1.0, CGeoProjection::WebMercatorUnit, QPointF(), QPointF());
    struct Case
    {
        double lat, lon, x, y;
    };
    // x = 0.5 + longitude / (2 pi), so a full turn spans 0 to 1, and y reaches 0 and 1 at the
    // latitude limits. The poles stay finite: the expected overshoot (pi/2 - kL) / (2 pi) is about
    // 0.0137, which gives y near 1.0137 in the north.
    const Case cases[] = {
        {0, 0, 0.5, 0.5},
        {0, -kPi, 0.0, 0.5},
        {0, kPi, 1.0, 0.5},
        {kL, 0, 0.5, 1.0},
        {-kL, 0, 0.5, 0.0},
        {kPi / 2, 0, 0.5, 1.0 + (kPi / 2 - kL) / (2 * kPi)},
        {-kPi / 2, 0, 0.5, -(kPi / 2 - kL) / (2 * kPi)},
    };
    for (const Case& c : cases) {
        const QPointF xy = p.forward(QPointF(c.lat, c.lon));
        EXPECT_NEAR(xy.x(), c.x, 1e-15) << c.lat << " " << c.lon;
        EXPECT_NEAR(xy.y(), c.y, 1e-15) << c.lat << " " << c.lon;
        const QPointF back = p.inverse(xy);
        EXPECT_NEAR(back.x(), c.lat, 1e-14) << c.lat;
        EXPECT_NEAR(back.y(), c.lon, 1e-14) << c.lon;
    }
    // The limit is the spherical Mercator inverse at y = pi, which makes the map square: y then
    // runs from -pi to pi just as longitude does.
    EXPECT_NEAR(kL, 2 * std::atan(std::exp(kPi)) - kPi / 2, 1e-16);
    // Beyond the poles the inverse clamps.
    EXPECT_EQ(p.inverse(QPointF(0.5, 5.0)).x(), kPi / 2);
    EXPECT_EQ(p.inverse(QPointF(0.5, -5.0)).x(), -kPi / 2);
}

// On the default plane x is longitude and y is latitude. y = 2 lies beyond pi/2 = 1.5708 and is
// cut to the pole, while x = 7 passes unchanged although it exceeds a full turn of 6.2832.
TEST(CGeoProjection, PlateCarreeInverseClampsLatitudeOnly)
{
    const CGeoProjection p;
    const QPointF g = p.inverse(QPointF(7.0, 2.0));
    EXPECT_EQ(g.x(), kPi / 2);
    EXPECT_EQ(g.y(), 7.0);
    EXPECT_EQ(p.inverse(QPointF(-7.0, -2.0)), QPointF(-kPi / 2, -7.0));
}

// NaN makes each ordered comparison false, so an iteration that waits for a small enough step
// could run forever on it. The calls have to return, with NaN for NaN and with a pole for infinite
// input.
TEST(CGeoProjection, MercatorInverseNeverHangsOnBadInput)
{
    const CGeoProjection p(1.0, CGeoProjection::MercatorEllipsoidRadians, QPointF(), QPointF());
    const double nan = std::nan("");
    const QPointF n = p.inverse(QPointF(0.0, nan));
    EXPECT_TRUE(std::isnan(n.x()));
    EXPECT_EQ(p.inverse(QPointF(0.0, HUGE_VAL)).x(), kPi / 2);
    EXPECT_EQ(p.inverse(QPointF(0.0, -HUGE_VAL)).x(), -kPi / 2);
    EXPECT_NEAR(p.inverse(QPointF(0.0, 1e300)).x(), kPi / 2, 1e-15);
    const CGeoProjection s(1.0, CGeoProjection::MercatorSphereRadians, QPointF(), QPointF());
    EXPECT_TRUE(std::isnan(s.inverse(QPointF(0.0, nan)).x()));
}

TEST(CGeoProjection, GaussKruegerCentralMeridianAndRoundTrip)
{
    CGeoProjection gk(1.0, CGeoProjection::GaussKrueger, QPointF(), QPointF());
    gk.setZone(7); // central meridian 39 degrees
    EXPECT_DOUBLE_EQ(gk.centralMeridian(), 39 * kDeg);
    // On the central meridian: easting 0, northing the meridian arc of the Krasovsky ellipsoid.
    ProjReference arc("+proj=tmerc +k_0=1 +lon_0=39 +a=6378245 +rf=298.3");
    // Eastings are counted from the central meridian here: the PROJ definition has no +x_0, and x
    // is expected near 0.
    for (double latDeg : {0.0, 15.0, 43.5748323, 60.0, 80.0}) {
        double x, y, rx, ry;
        gk.forward(latDeg * kDeg, 39 * kDeg, x, y);
        arc.forward(latDeg * kDeg, 39 * kDeg, rx, ry);
        EXPECT_NEAR(x, 0.0, 1e-9) << latDeg;
        EXPECT_NEAR(y, ry, 1e-3) << latDeg;
    }
    // Forward then inverse within the 6-degree zone returns the point to the millimetre.
    for (double latDeg = -80; latDeg <= 80; latDeg += 10) {
        // 0.75 and 3 are exact in binary, so the loop does hit dl = 3 and both zone edges are
        // tested.
        for (double dl = -3; dl <= 3; dl += 0.75) {
            const double lat = latDeg * kDeg, lon = (39 + dl) * kDeg;
            const QPointF g = gk.inverse(gk.forward(QPointF(lat, lon)));
            EXPECT_LT(6378245 * std::hypot(g.x() - lat, (g.y() - lon) * std::cos(lat)), 1e-3) << latDeg << " " << dl;
        }
    }
}

TEST(CGeoProjection, ZonesSelectCentralMeridians)
{
    // UTM counts its 6-degree zones from 180 west, the Gauss-Krueger numbering counts them from
    // Greenwich. Zone 37 gives 6 * 37 - 183 = 39 degrees and zone 7 gives 6 * 7 - 3 = 39 degrees.
    CGeoProjection utm(1.0, CGeoProjection::UTM, QPointF(), QPointF());
    utm.setZone(37);
    EXPECT_DOUBLE_EQ(utm.centralMeridian(), 39 * kDeg);
    CGeoProjection gkz(1.0, CGeoProjection::TransverseMercatorGK, QPointF(), QPointF());
    gkz.setZone(7);
    EXPECT_DOUBLE_EQ(gkz.centralMeridian(), 39 * kDeg);
    // A zone number must not move the central meridian of this kind. The octahedral kind below
    // keeps the number, but its meridian stays at 0 as well.
    CGeoProjection merc(1.0, CGeoProjection::MercatorEllipsoid, QPointF(), QPointF(0, 0));
    merc.setZone(7);
    EXPECT_EQ(merc.centralMeridian(), 0.0);
    CGeoProjection oct(1.0, CGeoProjection::Octahedral, QPointF(), QPointF());
    oct.setZone(3);
    EXPECT_EQ(oct.zone(), 3);
    EXPECT_EQ(oct.centralMeridian(), 0.0);
}

TEST(CGeoProjection, AgreesWithProjOnEveryEllipsoidalKind)
{
    // Transverse Mercator series (types 2 and 5) on each ellipsoid, within a 6-degree zone.
    for (int ellipsoidKind : {1, 2, 3, 5, 6}) {
        for (int kind : {101, 102}) {
            CGeoProjection p(0.9996, kind, QPointF(), QPointF());
            // The ellipsoid is changed after the projection is set up, since setProjection
            // replaces it (see SetProjectionTable). Zone 37 for kind 101 and zone 7 for kind 102
            // then name the same 39-degree meridian.
            p.ellipsoid().setKind(ellipsoidKind);
            p.setZone(kind == 101 ? 37 : 7);
            const std::string def = "+proj=tmerc +k_0=0.9996 +lon_0=39" + ellipsoidArgs(p.ellipsoid());
            const std::string name = "TM kind " + std::to_string(kind) + " ellipsoid " + std::to_string(ellipsoidKind);
            compareWithProj(p, def, {-84, 84, 36, 42}, 1.0, 1e-3, name.c_str());
        }
    }
    // UTM zone 37 as set up by its kind.
    {
        // The scale argument 0 has no effect on a kind that sets its own scale; UTM brings 0.9996.
        // The definition has no +x_0, so x is compared as measured from the central meridian.
        CGeoProjection p(0, CGeoProjection::UTM, QPointF(), QPointF());
        p.setZone(37);
        compareWithProj(p, "+proj=tmerc +k_0=0.9996 +lon_0=39 +ellps=WGS84", {-80, 84, 36, 42}, 1.0, 1e-3, "UTM 37");
    }
    // Gauss-Krueger series on Krasovsky 1940.
    {
        CGeoProjection p(0, CGeoProjection::GaussKrueger, QPointF(), QPointF());
        p.setZone(7);
        compareWithProj(p, "+proj=tmerc +k_0=1 +lon_0=39 +a=6378245 +rf=298.3", {-80, 80, 36, 42}, 1.0, 1e-3,
                        "Gauss-Krueger zone 7");
    }
    // Mercator on the ellipsoid, with and without a standard parallel, on each ellipsoid.
    for (int ellipsoidKind : {1, 2, 3, 5, 6}) {
        for (double lat0 : {0.0, 0.5}) {
            // k stays a cos(lat0) of WGS 84 whatever ellipsoid the formulas then use.
            CGeoProjection p(0, CGeoProjection::MercatorEllipsoid, QPointF(lat0, 0), QPointF(0, 0));
            p.ellipsoid().setKind(ellipsoidKind);
            char k0[64];
            // PROJ multiplies k_0 by the axis it is given, so the WGS 84 axis is put in and the
            // ellipsoid's own axis divided out. For kind 1 at lat0 = 0 this is 6378137 / 6378245,
            // about 0.999983.
            std::snprintf(k0, sizeof k0, " +k_0=%.17g", std::cos(lat0) * 6378137.0 / p.ellipsoid().a());
            const std::string def = "+proj=merc" + ellipsoidArgs(p.ellipsoid()) + k0;
            const std::string name =
                "Mercator ellipsoid " + std::to_string(ellipsoidKind) + " lat0 " + std::to_string(lat0);
            compareWithProj(p, def, {-84, 84, -180, 180}, 1.0, 1e-3, name.c_str());
        }
    }
    // Mercator on the sphere, within the Web-Mercator limits.
    {
        CGeoProjection p(0, CGeoProjection::MercatorSphere, QPointF(0.5, 0), QPointF(0, 0));
        char def[128];
        std::snprintf(def, sizeof def, "+proj=merc +R=6378137 +k_0=%.17g", std::cos(0.5));
        compareWithProj(p, def, {-85, 85, -180, 180}, 1.0, 1e-3, "Mercator sphere");
    }
    // Plate carree in metres, cylindrical equal-area on the 6371000 m sphere, sinusoidal.
    {
        CGeoProjection p(0, CGeoProjection::PlateCarreeMetres, QPointF(), QPointF(0, 0));
        compareWithProj(p, "+proj=eqc +R=6378137", {-89, 89, -180, 180}, 1.0, 1e-3, "plate carree");
    }
    {
        CGeoProjection p(0, CGeoProjection::CylindricalEqualArea, QPointF(), QPointF());
        compareWithProj(p, "+proj=cea +R=6371000", {-89, 89, -180, 180}, 1.0, 1e-3, "cylindrical equal-area");
    }
    {
        // PROJ wraps longitudes to within 180 degrees of lon_0. The range runs from 10 - 179 to 10
        // + 179, one degree short of the wrap on both sides, so the two results cannot land on
        // opposite edges of the map.
        CGeoProjection p(0, CGeoProjection::Sinusoidal, QPointF(0, 10 * kDeg), QPointF());
        compareWithProj(p, "+proj=sinu +R=6378137 +lon_0=10", {-89, 89, -169, 189}, 1.0, 1e-3, "sinusoidal");
    }
    // Unit planes: radians and degrees.
    {
        CGeoProjection p(0, CGeoProjection::MercatorEllipsoidRadians, QPointF(), QPointF(0, 0));
        compareWithProj(p, "+proj=merc +ellps=WGS84", {-84, 84, -180, 180}, 1.0 / 6378137.0, 1e-3,
                        "Mercator ellipsoid radians");
    }
    {
        CGeoProjection p(0, CGeoProjection::PlateCarreeDegrees, QPointF(), QPointF(0, 0));
        compareWithProj(p, "+proj=eqc +R=6378137", {-89, 89, -180, 180}, 180.0 / kPi / 6378137.0, 1e-3,
                        "plate carree degrees");
    }
}

TEST(CGeoProjection, LengthConversionsAreInverse)
{
    struct Case
    {
        int kind;
        double unitsPerMetreAtEquator;
    };
    // The kinds use different radii: Web Mercator divides by the 6371000 m sphere, the degree,
    // radian and octahedral planes by 6378137 m. The octahedral plane counts 2 units for a quarter
    // circumference of about 10018754 m.
    const Case cases[] = {
        {CGeoProjection::WebMercatorUnit, 1.0 / (2 * kPi * 6371000.0)},
        {CGeoProjection::PlateCarreeDegrees, 180.0 / kPi / 6378137.0},
        {CGeoProjection::MercatorEllipsoidRadians, 1.0 / 6378137.0},
        {CGeoProjection::Octahedral, 2.0 / (6378137.0 * kPi / 2)},
        {CGeoProjection::UTM, 1.0},
    };
    for (const Case& c : cases) {
        const CGeoProjection p(0.5, c.kind, QPointF(), QPointF());
        // The second argument is the cosine of the latitude, 1 on the equator. 1e-20 is far below
        // the spacing of doubles near 1, so for UTM the factor has to be exactly 1: neither 0.9996
        // nor the argument 0.5 may enter.
        EXPECT_NEAR(p.metresToUnits(1000.0, 1.0) / 1000.0, c.unitsPerMetreAtEquator, 1e-20) << c.kind;
        for (double lat : {0.0, 0.4, 1.2}) {
            const double cl = std::cos(lat);
            EXPECT_NEAR(p.unitsToMetres(p.metresToUnits(1234.5, cl), cl), 1234.5, 1e-9) << c.kind << " " << lat;
        }
    }
    const CGeoProjection merc(0, CGeoProjection::MercatorEllipsoidRadians, QPointF(), QPointF());
    EXPECT_EQ(merc.pointScaleFactor(1.0), 1.0);
    // A cosine of 0.5 means 60 degrees, where sin squared is 0.75. The Mercator scale on the
    // ellipsoid is sqrt(1 - e2 * sin squared) / cos, about 1.995 here, against the plain 1 / cos =
    // 2 expected of kinds 104 and 108.
    EXPECT_NEAR(merc.pointScaleFactor(0.5), std::sqrt(1 - 0.75 * merc.ellipsoid().e2()) / 0.5, 1e-15);
    EXPECT_EQ(CGeoProjection(0, 104, QPointF(), QPointF()).pointScaleFactor(0.5), 2.0);
    EXPECT_EQ(CGeoProjection(0, 108, QPointF(), QPointF()).pointScaleFactor(0.5), 2.0);
    EXPECT_EQ(CGeoProjection(0, 101, QPointF(), QPointF()).pointScaleFactor(0.5), 1.0);
}

TEST(Octahedral, PolesEquatorAndRoundTrip)
{
    for (int zone = 0; zone < 4; ++zone) {
        // Faces are 90 degrees wide and start at -180, -90, 0 and 90 degrees for zones 0 to 3.
        const double base = zone * kPi / 2 - kPi;
        // A pole has no longitude of its own, so the inverse has to give the start of the face.
        // North sits at the corner (0, 1), south at (1, 0), and the diagonal x = y is the equator.
        EXPECT_EQ(octahedralInverse(QPointF(0, 1), zone), QPointF(kPi / 2, base));
        EXPECT_EQ(octahedralInverse(QPointF(1, 0), zone), QPointF(-kPi / 2, base));
        const QPointF eq = octahedralInverse(QPointF(0.5, 0.5), zone);
        EXPECT_EQ(eq.x(), 0.0);
        EXPECT_DOUBLE_EQ(eq.y(), base + kPi / 4);

        CGeoProjection p(1.0, CGeoProjection::Octahedral, QPointF(), QPointF());
        // The same unit square serves all four faces, so the inverse needs the zone to give back
        // the right longitude.
        p.setZone(zone);
        for (double lat = -85; lat <= 85; lat += 17) {
            for (double f = 0.05; f < 1.0; f += 0.15) {
                const QPointF g(lat * kDeg, base + f * kPi / 2);
                const QPointF xy = p.forward(g);
                EXPECT_GE(xy.x(), -1e-15);
                EXPECT_LE(xy.x(), 1 + 1e-15);
                EXPECT_GE(xy.y(), -1e-15);
                EXPECT_LE(xy.y(), 1 + 1e-15);
                // The sixth latitude is exactly 0, where y must not exceed x by even one rounding
                // step.
                EXPECT_EQ(xy.y() > xy.x(), lat > 0) << lat;
                const QPointF back = p.inverse(xy);
                EXPECT_NEAR(back.x(), g.x(), 1e-14);
                EXPECT_NEAR(back.y(), g.y(), 1e-14);
            }
        }
    }
}

TEST(Octahedral, QuadrantOfLongitude)
{
    struct Case
    {
        double lon;
        int q;
    };
    // A quadrant includes its western edge and excludes its eastern one: -pi/2 already belongs to
    // 1, while a longitude 1e-9 below it still belongs to 0.
    const Case cases[] = {{-kPi, 0}, {-kPi / 2 - 1e-9, 0}, {-kPi / 2, 1}, {-1e-12, 1},
                          {0, 2},    {kPi / 2 - 1e-9, 2},  {kPi / 2, 3},  {kPi - 1e-9, 3}};
    for (const Case& c : cases)
        EXPECT_EQ(octantQuadrant(0.3, c.lon), c.q) << c.lon;
}

// Grid corners of a face match the continuous layout, and corners outside the face fold into a
// neighbouring face at the place next to their inside neighbour.
TEST(Octahedral, GridToGeoAndFolding)
{
    const int S = 8;
    for (int zone = 0; zone < 4; ++zone) {
        for (int x = 0; x <= S; ++x) {
            for (int y = 0; y <= S; ++y) {
                const QPointF g = octahedralGridToGeo(x, y, S, zone);
                const QPointF c = octahedralInverse(QPointF(double(x) / S, double(y) / S), zone);
                EXPECT_NEAR(g.x(), c.x(), 1e-14) << x << "," << y;
                // Longitude is arbitrary at the poles, so only the latitudes are compared there.
                if (std::abs(c.x()) < kPi / 2 - 1e-9) {
                    EXPECT_NEAR(g.y(), c.y(), 1e-14) << x << "," << y;
                }
            }
        }
    }
    // One step outside an edge stays within about one cell of the edge point it steps from.
    auto angularDistance = [](const QPointF& a, const QPointF& b) {
        const double c =
            std::sin(a.x()) * std::sin(b.x()) + std::cos(a.x()) * std::cos(b.x()) * std::cos(a.y() - b.y());
        // Rounding can lift c just above 1 for nearly equal points, and acos would then return
        // NaN.
        return std::acos(std::clamp(c, -1.0, 1.0));
    };
    // The longest one-step move inside a face bounds every move across an edge or a corner.
    const int zone = 1;
    double cell = 0.0;
    // x and y stop at S - 1 so that x + 1 and y + 1 stay on the face; a folded point would spoil
    // the bound.
    for (int x = 0; x < S; ++x) {
        for (int y = 0; y < S; ++y) {
            const QPointF a = octahedralGridToGeo(x, y, S, zone);
            cell = std::max({cell, angularDistance(a, octahedralGridToGeo(x + 1, y, S, zone)),
                             angularDistance(a, octahedralGridToGeo(x, y + 1, S, zone))});
        }
    }
    // Without this, a grid that collapsed to one point would satisfy the bounds below as 0 <= 0.
    ASSERT_GT(cell, 0.0);
    // The corners i = 0 and i = S lie on two edges at once and are left to the diagonal steps
    // further down.
    for (int i = 1; i < S; ++i) {
        const std::pair<QPoint, QPoint> steps[] = {
            {QPoint(i, S), QPoint(i, S + 1)},
            {QPoint(i, 0), QPoint(i, -1)},
            {QPoint(S, i), QPoint(S + 1, i)},
            {QPoint(0, i), QPoint(-1, i)},
        };
        for (const auto& s : steps) {
            const QPointF in = octahedralGridToGeo(s.first.x(), s.first.y(), S, zone);
            const QPointF out = octahedralGridToGeo(s.second.x(), s.second.y(), S, zone);
            EXPECT_LE(angularDistance(in, out), cell * (1 + 1e-12))
                << s.second.x() << "," << s.second.y() << " -> " << out.x() << "," << out.y();
        }
    }
    // Diagonal steps beyond the four corners.
    const std::pair<QPoint, QPoint> corners[] = {{QPoint(S, S), QPoint(S + 1, S + 1)},
                                                 {QPoint(S, 0), QPoint(S + 1, -1)},
                                                 {QPoint(0, S), QPoint(-1, S + 1)},
                                                 {QPoint(0, 0), QPoint(-1, -1)}};
    for (const auto& s : corners) {
        const QPointF in = octahedralGridToGeo(s.first.x(), s.first.y(), S, zone);
        const QPointF out = octahedralGridToGeo(s.second.x(), s.second.y(), S, zone);
        EXPECT_LE(angularDistance(in, out), std::sqrt(2.0) * cell) << s.second.x() << "," << s.second.y();
    }
    EXPECT_EQ(swapPointXY(QPointF(1, 2)), QPointF(2, 1));
}
