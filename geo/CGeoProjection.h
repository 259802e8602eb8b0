#pragma once

#include "geo/CEllipsoid.h"

#include <QPointF>

// Conversion between geodetic coordinates (latitude, longitude in radians, latitude first) and the plane
// of one map projection, and between metres and plane units.
//
// Projection kinds of setProjection() and the formula type each selects:
//   1 Gauss-Krueger on Krasovsky 1940 (type 1)      2 UTM (type 5, k 0.9996)
//   3 Mercator on the ellipsoid (type 3)            4 Mercator on the sphere (type 4)
//   6 plate carree in metres (type 0)               7 cylindrical equal-area, 6371000 m sphere (type 6)
//   8 sinusoidal (type 7)                           101 transverse Mercator with scale p (type 5)
//   102 transverse Mercator, Gauss-Krueger zones (type 2)
//   103 spherical Mercator in radians (type 4)      104 normalised Web-Mercator plane 0..1 (type 4)
//   105 plate carree in degrees (type 0)            107 ellipsoidal Mercator in radians (type 3)
//   108 octahedral face layout (type 8)             other: plate carree in radians (type 0)
class CGeoProjection
{
public:
    enum Kind
    {
        GaussKrueger = 1,
        UTM = 2,
        MercatorEllipsoid = 3,
        MercatorSphere = 4,
        PlateCarreeMetres = 6,
        CylindricalEqualArea = 7,
        Sinusoidal = 8,
        TransverseMercator = 101,
        TransverseMercatorGK = 102,
        MercatorSphereRadians = 103,
        WebMercatorUnit = 104,
        PlateCarreeDegrees = 105,
        MercatorEllipsoidRadians = 107,
        Octahedral = 108,
    };

    // Type 0 on WGS 84, k = 1, zero origin and offsets.
    CGeoProjection();
    // origin = (lat0, lon0), offsets = (false northing, false easting).
    CGeoProjection(double k, int kind, const QPointF& origin, const QPointF& offsets);

    void setProjection(int kind, const QPointF& origin, const QPointF& offsets, double p);
    // Types 1 and 2: central meridian (6n - 3) degrees; type 5: (6n - 183) degrees; type 8: the quadrant.
    void setZone(int zone);

    // (lat, lon) radians -> (x east, y north).
    QPointF forward(const QPointF& latLon) const;
    void forward(double lat, double lon, double& x, double& y) const;
    // (x, y) -> (lat, lon) radians.
    QPointF inverse(const QPointF& xy) const;
    void inverse(double x, double y, double& lat, double& lon) const;

    double pointScaleFactor(double cosLat) const;
    double metresToUnits(double metres, double cosLat) const;
    double unitsToMetres(double units, double cosLat) const;

    // The formulas behind forward() and inverse().
    void transverseMercatorForward(double lat, double lon, double& x, double& y) const;
    void tmSeriesForward(double lat, double l, double& easting, double& northing) const;
    void tmSeriesInverse(double northing, double easting, double& lat, double& l) const;
    double ellipsoidalMercatorInverse(double psi) const;
    double sphericalMercatorInverse(double psi) const;

    int type() const { return m_type; }
    double originLatitude() const { return m_lat0; }
    double centralMeridian() const { return m_lon0; }
    double falseNorthing() const { return m_falseNorthing; }
    double falseEasting() const { return m_falseEasting; }
    double scale() const { return m_k; }
    double inverseScale() const { return m_invK; }
    int zone() const { return m_zone; }
    const CEllipsoid& ellipsoid() const { return m_ellipsoid; }
    CEllipsoid& ellipsoid() { return m_ellipsoid; }

private:
    int m_type = 0;
    double m_lat0 = 0.0;
    double m_lon0 = 0.0;
    double m_falseNorthing = 0.0;
    double m_falseEasting = 0.0;
    double m_k = 1.0;
    double m_invK = 1.0;
    int m_zone = 0;
    CEllipsoid m_ellipsoid;
};

// Gauss-Krueger series on Krasovsky 1940: (northing, easting without false easting) -> (lat, lon - lon0).
void gaussKruegerInverse(double northing, double easting, double& lat, double& l);

// Octahedral face layout of the 3D tiles: four longitude quadrants, quadrant q starting at q pi/2 - pi.
// Quadrant of a longitude in [-pi, pi).
int octantQuadrant(double lat, double lon);
// Unit face coordinates of a quadrant -> (lat, lon) radians.
QPointF octahedralInverse(const QPointF& xy, int zone);
// Integer grid corner (x, y) of a face of size cells, folded into the neighbouring face when outside
// 0..size -> (lat, lon) radians.
QPointF octahedralGridToGeo(int x, int y, int size, int zone);

QPointF swapPointXY(const QPointF& p);

// The process-wide projection (type 0 on WGS 84, scale 1, zero origin and offsets) that the 3D terrain code
// converts with; it exists from program start.
CGeoProjection& processGeoProjection();
