#pragma once

#include <QPair>
#include <QString>

// One angle split into degrees, minutes and seconds for display.
struct SAngleDMS
{
    int degrees = 0;
    int minutes = 0;
    double seconds = 0.0;
    bool negative = false;

    // "+43°34'29.40\"": sign, degrees, two-digit minutes, seconds with two decimals in a field of five.
    // Seconds are rounded to hundredths before they are shown; a value that rounds to 60 carries into the
    // minutes (and the degrees), so the text never shows 60 seconds or 60 minutes.
    QString latitudeText() const;
    QString longitudeText() const;
};

// Splits each angle (radians) of a latitude/longitude pair.
QPair<SAngleDMS, SAngleDMS> splitLatLonDMS(double first, double second);
SAngleDMS splitAngleDMS(double radians);
