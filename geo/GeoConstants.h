#pragma once

// Constants shared by the geodesy, projection and camera code.

namespace geo
{

constexpr double kPi = 3.14159265358979323846;
constexpr double kHalfPi = kPi / 2.0;
constexpr double kTwoPi = 2.0 * kPi;

// Degree/radian factors.
constexpr double kDegToRad = kPi / 180.0;
constexpr double kRadToDeg = 180.0 / kPi;

// Radius of the spherical Earth of the 3D world frame (metres); one world unit is one Earth radius.
constexpr double kEarthRadius = 6371000.0;

// Web-Mercator latitude limit 2 atan(e^pi) - pi/2 (radians) and in degrees.
constexpr double kWebMercatorLatLimit = 1.4844222297453324;
constexpr double kWebMercatorLatLimitDeg = 85.0511287798066;

// Fuzzy tolerance of doubles in the geometry code: a value is near zero when |v| <= kFuzzyEpsilon.
constexpr double kFuzzyEpsilon = 1e-12;

inline bool fuzzyIsNull(double v)
{
    return (v < 0 ? -v : v) <= kFuzzyEpsilon;
}

} // namespace geo
