#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

// Ellipsoid and reference radius of the geomagnetic computation, in kilometres (WGS 84).
struct SGeomagneticEllipsoid
{
    double a = 6378.137;     // semi-major axis
    double b = 6356.7523142; // semi-minor axis
    double flattening = 1.0 / 298.257223563;
    double epssq = 0.006694380004260592; // first eccentricity squared
    double eps = 0.0818191908426215;     // sqrt(epssq)
    double re = 6371.2;                  // mean geomagnetic reference radius
};

// The seven field elements at a geodetic place (nanotesla and degrees).
struct SGeomagneticElements
{
    double x = 0.0;           // northward
    double y = 0.0;           // eastward
    double z = 0.0;           // downward
    double h = 0.0;           // horizontal intensity
    double f = 0.0;           // total intensity
    double inclination = 0.0; // degrees, down positive
    double declination = 0.0; // degrees, east positive
};

// World Magnetic Model: a spherical-harmonic model of the main geomagnetic field with a linear secular
// variation. One object is one set of coefficients (as read, or moved to a date); the static operations are the
// steps of the synthesis.
//
// Coefficient (n, m) lives at index n(n + 1)/2 + m; index 0 is unused and zero.
class CWorldMagneticModel
{
public:
    // Allocates zeroed coefficient arrays for the maximum degree. Returns null (after printing the allocation
    // error) when the memory cannot be had.
    static std::unique_ptr<CWorldMagneticModel> allocate(int maxDegree);

    // Reads a coefficient file, in the WMM text layout or (first character "%") in the SHDF layout.
    // Returns null on failure; *error (when given) then says why.
    static std::unique_ptr<CWorldMagneticModel> readFile(const QString& path, QString* error = nullptr);
    static std::unique_ptr<CWorldMagneticModel> read(const QByteArray& content, QString* error = nullptr);

    static int coefficientIndex(int n, int m) { return n * (n + 1) / 2 + m; }
    static int coefficientCount(int maxDegree) { return (maxDegree + 1) * (maxDegree + 2) / 2; }

    // Calendar date to decimal year: year + (day of year - 1) / days of the year; month 0 gives the year itself.
    // Returns false for a month outside 1..12 or a day outside the month (a bad day is reported on stdout).
    static bool decimalYear(int year, int month, int day, double* result);

    // Schmidt semi-normalised associated Legendre functions P(n, m)(x) and their derivatives with respect to
    // latitude, x = sin(geocentric latitude), for degrees 0..maxDegree. The low-degree recursion works
    // everywhere; the high-degree recursion is stable to high degree but fails at the poles.
    static void legendreLow(int maxDegree, double x, std::vector<double>& p, std::vector<double>& dp);
    static bool legendreHigh(int maxDegree, double x, std::vector<double>& p, std::vector<double>& dp);
    // The one the synthesis uses: low-degree recursion for degree 16 or less or within 1e-10 of a pole.
    static bool legendre(int maxDegree, double x, std::vector<double>& p, std::vector<double>& dp);

    // Writes into `adjusted` (same maximum degree) the coefficients moved to the decimal year.
    void adjustToTime(double decimalYear, CWorldMagneticModel& adjusted) const;

    // Field elements of this coefficient set at a geodetic place (degrees, kilometres above the ellipsoid).
    // Returns false when the working memory cannot be had or the Legendre functions fail.
    bool synthesize(const SGeomagneticEllipsoid& ellipsoid, double latitude, double longitude, double heightKm,
                    SGeomagneticElements* elements) const;

    QString editionDate;
    double epoch = 0.0;
    QString modelName;
    std::vector<double> g;
    std::vector<double> h;
    std::vector<double> dg;
    std::vector<double> dh;
    int maxDegree = 0;
    int maxSecularDegree = 0;
    double endOfValidity = 0.0;

private:
    CWorldMagneticModel() = default;
};
