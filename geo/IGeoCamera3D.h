#pragma once

#include "geo/ICamera3D.h"
#include "geo/QuaternionD.h"

// A 3D camera placed geodetically over the Earth sphere: latitude and longitude (read in radians, set in
// degrees), altitude, heading, pitch and roll.
class IGeoCamera3D : public ICamera3D
{
public:
    virtual double latitude() const = 0;      // radians
    virtual double longitude() const = 0;     // radians
    virtual double altitude() const = 0;      // metres above the sphere
    virtual double pitch() const = 0;         // degrees, 0 horizontal, -90 straight down
    virtual double altitudeRadii() const = 0; // Earth radii above the sphere
    // Distance to the horizon in Earth radii.
    virtual double horizonDistance() const = 0;
    virtual QuaternionD orientation() const = 0;
    virtual void setPosition(double latitudeDeg, double longitudeDeg, double altitudeM) = 0;
    virtual void setOrientation(double headingDeg, double pitchDeg, double rollDeg) = 0;
    virtual void setOrientationQuaternion(const QuaternionD& orientation) = 0;
    virtual void setPitch(double pitchDeg) = 0;
    virtual void setAltitude(double altitudeM) = 0;
};
