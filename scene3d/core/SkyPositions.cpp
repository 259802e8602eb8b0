/*
 * Computes the directions of the sun and the moon, the turn of the star sky and the frame of a
 * geographic point, in axes with the north pole on +Y and longitude 0 on +Z. Times are converted
 * to UTC first. The moon and the sky share dayNumber, siderealAngle and celestialRotationAt, while
 * the sun has its own day count and sidereal formula, so a change to the shared functions does not
 * move the sun.
 */
#include "scene3d/core/SkyPositions.h"

#include <QDate>
#include <QTime>

#include <cmath>

namespace sky
{
namespace
{
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kArcsecToRad = 4.8481366811095e-6;
constexpr double kObliquityDeg = 23.439281;
// Terrestrial time minus universal time, in days (67.184 s).
constexpr double kTerrestrialOffsetDays = 0.0007775925925925925;

Vector3D mapDirection(const Matrix4x4D& m, const Vector3D& v)
{
    // With a fourth component of 0 a translation in the matrix has no effect.
    const double in[4] = {v.x, v.y, v.z, 0.0};
    double out[4];
    m.mapVector4(in, out);
    return {out[0], out[1], out[2]};
}
} // namespace

double dayNumber(const QDateTime& utc)
{
    const QDateTime t = utc.toUTC();
    const QDate date = t.date();
    const QTime time = t.time();
    const int month = date.month();
    // Years are counted from March, which puts the leap day last. 1 January 2000 gives 1 + 306 +
    // 24 + 36135 + 15078 = 51544, the Modified Julian Date, before the time of day and the offset.
    // The plain quarter-year term matches the calendar through February 2100.
    const double y1 = double(date.year() - 1900 - (month < 3 ? 1 : 0));
    const double m1 = double(month < 3 ? month + 9 : month - 3);
    return date.day() + std::trunc(m1 * 30.6 + 0.5) + std::trunc(y1 * 0.25) + 365.0 * y1 + 15078.0 + time.hour() / 24.0
           + time.minute() / 1440.0 + (time.second() + time.msec() / 1000.0) / 86400.0 + kTerrestrialOffsetDays;
}

double siderealAngle(double d)
{
    // Expects a result of dayNumber and takes its terrestrial offset off again, because the
    // Earth's rotation follows universal time.
    const double daysUT = d - kTerrestrialOffsetDays - 51544.5; // days since 2000-01-01 12h UT
    const double centuries = daysUT / 36525.0;
    const double angle = 280.46061837 + 360.98564736629 * daysUT + 0.000387933 * centuries * centuries;
    const double turned = std::fmod(angle, 360.0);
    // fmod keeps the sign of its argument, so dates before 2000 can come out negative: -30 becomes
    // 330.
    return turned < 0.0 ? turned + 360.0 : turned;
}

Vector3D sunDirectionAt(const QDateTime& utc)
{
    const QDateTime t = utc.toUTC();
    const QDate date = t.date();
    const QTime time = t.time();
    int year = date.year();
    int month = date.month();
    const int day = date.day();
    if (month <= 2) {
        year -= 1;
        month += 12;
    }
    int b;
    if (10000 * date.year() + 100 * date.month() + day > 15821004)
        b = year / 400 - year / 100 + year / 4;
    else
        b = (year + 4716) / 4 - 1181;
    // The day count at 0h: 1 January 2000 is month 13 of 1999 here, giving 729635 - 679004 + 484 +
    // 428 + 1 = 51544.
    const double mjd0 = 365.0 * year - 679004.0 + b + double((306001 * (month + 1)) / 10000) + day;
    const double hours = time.hour() + time.minute() / 60.0 + time.second() / 3600.0;
    // T stops at 0h, so the time of day enters the angles below separately, at 0.04107 degrees an
    // hour (35999.05 / 36525 / 24).
    const double T = (mjd0 - 51544.5) / 36525.0;
    const double g = 357.528 + 35999.05 * T + 0.04107 * hours;
    const double gr = g * kDegToRad;
    const double l =
        280.46 + 36000.772 * T + 0.04107 * hours + (1.915 - 0.0048 * T) * std::sin(gr) + 0.02 * std::sin(2.0 * gr);
    const double S = (24110.54841 + 8640184.812866 * T + 0.093104 * T * T - 6.2e-6 * T * T * T
                      + hours * 3600.0 * 366.2422 / 365.2422)
                     / 3600.0 * 15.0;
    Matrix4x4D R;
    // The rotation added last acts first: longitude along the ecliptic, then the tilt to the
    // equator, then the sidereal turn.
    R.rotate(-S, 0.0, 0.0, 1.0);
    R.rotate(kObliquityDeg, 1.0, 0.0, 0.0);
    R.rotate(l, 0.0, 0.0, 1.0);
    const Vector3D v = mapDirection(R, Vector3D(1.0, 0.0, 0.0));
    // The steps above have the pole on Z; this cyclic swap moves it to Y.
    return Vector3D(v.y, v.z, v.x).normalized();
}

Vector3D moonDirectionAt(const QDateTime& utc)
{
    const double D = dayNumber(utc);
    const double g = (357.258 + 35999.05 * (D - 51544.5) / 36525.0) * 0.017453;
    // The sine term is a periodic clock correction of at most 0.001658 s, divided by 86400 to give
    // days.
    const double T = (D + 0.001658 * std::sin(g + 0.0167 * std::sin(g)) / 86400.0 - 51544.5) / 36525.0;
    const double T2 = T * T, T3 = T2 * T;
    const double l = (134.96298139 + 477198.8673980556 * T + 0.00869722 * T2 + 1.778e-5 * T3) * kDegToRad;
    const double lp = (357.52772333 + 35999.05034 * T - 1.6028e-4 * T2 - 3.33e-6 * T3) * kDegToRad;
    const double F = (93.27191028 + 483202.0175380555 * T - 0.0036825 * T2 + 3.06e-6 * T3) * kDegToRad;
    const double Dm = (297.85036306 + 445267.11148 * T - 0.00191417 * T2 + 5.28e-6 * T3) * kDegToRad;
    const double L0 = (218.3164325 + 481267.8812772222 * T - 0.00161167 * T2 + 5.28e-6 * T3) * kDegToRad;
    // The periodic terms are in arcseconds and are converted only when added to the radian angles;
    // the largest, 22640, is about 6.3 degrees.
    const double dL = 22640 * std::sin(l) - 4586 * std::sin(l - 2 * Dm) + 2370 * std::sin(2 * Dm)
                      + 769 * std::sin(2 * l) - 668 * std::sin(lp) - 412 * std::sin(2 * F)
                      - 212 * std::sin(2 * l - 2 * Dm) - 206 * std::sin(l + lp - 2 * Dm) + 192 * std::sin(l + 2 * Dm)
                      - 165 * std::sin(lp - 2 * Dm) - 125 * std::sin(Dm) - 110 * std::sin(l + lp)
                      + 148 * std::sin(l - lp) - 55 * std::sin(2 * F - 2 * Dm);
    const double lambda = L0 + dL * kArcsecToRad;
    const double S = F + (dL + 412 * std::sin(2 * F) + 541 * std::sin(lp)) * kArcsecToRad;
    const double N = -526 * std::sin(F - 2 * Dm) + 44 * std::sin(l + F - 2 * Dm) - 31 * std::sin(F - l - 2 * Dm)
                     - 23 * std::sin(lp + F - 2 * Dm) + 11 * std::sin(F - lp - 2 * Dm) - 25 * std::sin(F - 2 * l)
                     + 21 * std::sin(F - l);
    const double beta = (18520 * std::sin(S) + N) * kArcsecToRad;
    // Ecliptic direction in the layout of the sky frame (the ecliptic pole on +Y, the equinox on +Z), turned into
    // the equatorial sky frame about the equinox axis, then into world axes with the sidereal rotation.
    const Vector3D ecliptic(std::sin(lambda) * std::cos(beta), std::sin(beta), std::cos(lambda) * std::cos(beta));
    Matrix4x4D R = celestialRotationAt(utc);
    R.rotate(kObliquityDeg, 0.0, 0.0, 1.0);
    return mapDirection(R, ecliptic).normalized();
}

Matrix4x4D celestialRotationAt(const QDateTime& utc)
{
    Matrix4x4D R;
    R.rotate(-siderealAngle(dayNumber(utc)), 0.0, 1.0, 0.0);
    return R;
}

Matrix4x4D geoPointFrame(double latitudeDeg, double longitudeDeg)
{
    Matrix4x4D m;
    // The calls act on a point in reverse order: one radius out along Z, tilt by latitude, turn by
    // longitude. Latitude 0 and longitude 90 put the origin at (1, 0, 0), latitude 90 at (0, 1,
    // 0).
    m.rotate(longitudeDeg, 0.0, 1.0, 0.0);
    m.rotate(-latitudeDeg, 1.0, 0.0, 0.0);
    m.translate(0.0, 0.0, 1.0);
    return m;
}
} // namespace sky
