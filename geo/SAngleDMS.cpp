/*
 * Turns an angle in radians into degrees, minutes and seconds and formats it as text. Splitting
 * keeps the sign apart from the magnitude and the seconds unrounded; formatting rounds them, so
 * each step needs its own carry at 60.
 */
#include "geo/SAngleDMS.h"

#include "geo/GeoConstants.h"

#include <algorithm>
#include <cmath>

namespace
{

QString formatDMS(const SAngleDMS& a)
{
    qint64 degrees = a.degrees;
    qint64 minutes = a.minutes;
    // Rounding to whole hundredths before the carry keeps 60.00 out of the text: 10 degrees 59'
    // 59.996" gives 6000, then 60 minutes, and shows as 11 degrees 00'00.00". Non-finite seconds
    // count as 0.
    qint64 centiSeconds = std::isfinite(a.seconds) ? std::llround(a.seconds * 100.0) : 0;
    if (centiSeconds >= 6000) {
        centiSeconds -= 6000;
        ++minutes;
    }
    if (minutes >= 60) {
        minutes -= 60;
        ++degrees;
    }
    return QStringLiteral("%1%2%3%4'%5\"")
        .arg(a.negative ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(degrees)
        .arg(QChar(0x00B0))
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(double(centiSeconds) / 100.0, 5, 'f', 2, QLatin1Char('0'));
}

} // namespace

QString SAngleDMS::latitudeText() const
{
    return formatDMS(*this);
}

QString SAngleDMS::longitudeText() const
{
    return formatDMS(*this);
}

SAngleDMS splitAngleDMS(double v)
{
    SAngleDMS r;
    // NaN and infinity give the default zero angle.
    if (!std::isfinite(v))
        return r;
    r.negative = v < 0.0;
    const double d = std::fabs(v) * geo::kRadToDeg;
    const double deg = std::floor(d);
    const double m = (d - deg) * 60.0;
    const double min = std::floor(m);
    // Clamped because casting a double beyond the int range is undefined.
    r.degrees = static_cast<int>(std::min(deg, 2147483647.0));
    r.minutes = static_cast<int>(min);
    r.seconds = (m - min) * 60.0;
    // Fuzzy comparison of the seconds with 60.
    if (std::fabs(r.seconds - 60.0) * 1e12 <= std::min(std::fabs(r.seconds), 60.0)) {
        // Floating-point error can leave a whole minute as 60 seconds, so it is carried on.
        r.seconds = 0.0;
        ++r.minutes;
        if (r.minutes == 60) {
            r.minutes = 0;
            ++r.degrees;
        }
    }
    return r;
}

QPair<SAngleDMS, SAngleDMS> splitLatLonDMS(double first, double second)
{
    return qMakePair(splitAngleDMS(first), splitAngleDMS(second));
}
