// Positions of the sun, the moon and the stars for the 3D sky, and the frame of a geographic point.
//
// World axes (Earth-fixed, Earth radii): +Y towards the north pole, latitude 0 longitude 0 on +Z, longitude 90 E on
// +X. The sky frame of the star list has the same layout fixed to the stars: +Y towards the celestial north pole,
// +Z towards the vernal equinox (right ascension 0), +X towards right ascension 90 degrees.
#pragma once

#include "geo/Matrix4x4D.h"
#include "geo/Vector3D.h"

#include <QDateTime>

namespace sky
{
// Modified Julian day number of a UTC date-time, with the 67.184 s of terrestrial time added.
double dayNumber(const QDateTime& utc);
// Greenwich mean sidereal angle of a day number, degrees in [0, 360).
double siderealAngle(double dayNumber);

// Unit vector from the Earth's centre towards the sun, world axes.
Vector3D sunDirectionAt(const QDateTime& utc);
// Unit vector towards the moon, world axes.
Vector3D moonDirectionAt(const QDateTime& utc);
// Rotation from the sky frame to world axes at that time: one turn per sidereal day about +Y.
Matrix4x4D celestialRotationAt(const QDateTime& utc);
// Frame of a geographic point (degrees): rotated by the longitude about +Y, by minus the latitude about +X and moved
// by +Z; its translation is the point on the unit sphere, its z axis points up and its y axis north.
Matrix4x4D geoPointFrame(double latitudeDeg, double longitudeDeg);
} // namespace sky
