/*
 * Length, normalization and products of 3D vectors; normalized() works on a copy through
 * normalize().
 */
#include "geo/Vector3D.h"

#include "geo/GeoConstants.h"

#include <cmath>

double Vector3D::length() const
{
    return std::sqrt(lengthSquared());
}

Vector3D Vector3D::normalized() const
{
    Vector3D v = *this;
    v.normalize();
    return v;
}

void Vector3D::normalize()
{
    // A near-zero vector has no usable direction, and dividing by its length would blow up
    // rounding noise.
    if (geo::fuzzyIsNull(x) && geo::fuzzyIsNull(y) && geo::fuzzyIsNull(z))
        return;
    const double len2 = lengthSquared();
    if (geo::fuzzyIsNull(len2 - 1.0))
        return;
    const double len = std::sqrt(len2);
    x /= len;
    y /= len;
    z /= len;
}

// Right-handed: x cross y gives z, and swapping the operands flips the sign.
Vector3D crossProduct(const Vector3D& a, const Vector3D& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

double dotProduct(const Vector3D& a, const Vector3D& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
