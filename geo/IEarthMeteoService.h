#pragma once

// Earth environment look-ups: the standard atmosphere (each with a reference correction) and the magnetic
// declination. Altitudes are metres, pressures pascal, temperatures degrees Celsius, angles degrees.
class IEarthMeteoService
{
public:
    virtual ~IEarthMeteoService() = default;

    // Pressure at altitude h when the pressure p0 is measured at the reference altitude h0.
    virtual double pressure(double h, double p0, double h0) const = 0;
    // Temperature at altitude h when the temperature t0 is measured at the reference altitude h0.
    virtual double temperature(double h, double t0, double h0) const = 0;
    virtual double speedOfSound(double h) const = 0;
    virtual double density(double h) const = 0;
    // Altitude at which the pressure is p, for the reference pressure p0 at h0 (the inverse of pressure()).
    virtual double altitudeAtPressure(double p, double p0, double h0) const = 0;
    // Declination (east positive) at a geodetic place, height above the ellipsoid in kilometres, on a date.
    // 0 when no magnetic model is loaded.
    virtual double magneticDeclination(double latitude, double longitude, double heightKm, int year, int month,
                                       int day) = 0;
};
