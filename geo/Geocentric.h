#pragma once

#include "geo/Vector3D.h"

// 3D world frame: a sphere of radius geo::kEarthRadius, lengths in Earth radii, origin at the centre,
// +Y to the north pole, latitude 0 / longitude 0 on +Z, longitude 90 degrees east on +X.
// lat, lon in radians, height in Earth radii.
Vector3D geoToUnitSphere(double lat, double lon, double height);
