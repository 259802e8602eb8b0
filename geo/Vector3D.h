#pragma once

#include <QMetaType>

// Three doubles: geocentric positions in Earth radii, or directions.
struct Vector3D
{
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    constexpr Vector3D() = default;
    constexpr Vector3D(double ax, double ay, double az) : x(ax), y(ay), z(az) {}

    Vector3D operator+(const Vector3D& o) const { return {x + o.x, y + o.y, z + o.z}; }
    Vector3D operator-(const Vector3D& o) const { return {x - o.x, y - o.y, z - o.z}; }
    Vector3D operator-() const { return {-x, -y, -z}; }
    Vector3D operator*(double s) const { return {x * s, y * s, z * s}; }
    Vector3D operator/(double d) const { return {x / d, y / d, z / d}; }
    Vector3D& operator+=(const Vector3D& o)
    {
        x += o.x;
        y += o.y;
        z += o.z;
        return *this;
    }
    Vector3D& operator-=(const Vector3D& o)
    {
        x -= o.x;
        y -= o.y;
        z -= o.z;
        return *this;
    }
    bool operator==(const Vector3D& o) const { return x == o.x && y == o.y && z == o.z; }
    bool operator!=(const Vector3D& o) const { return !(*this == o); }

    double length() const;
    double lengthSquared() const { return x * x + y * y + z * z; }

    // Unit-length copy. A vector whose components are all near zero, or whose squared length is already
    // within 1e-12 of 1, is returned unchanged.
    Vector3D normalized() const;
    void normalize();
};

inline Vector3D operator*(double s, const Vector3D& v)
{
    return v * s;
}

Vector3D crossProduct(const Vector3D& a, const Vector3D& b);
double dotProduct(const Vector3D& a, const Vector3D& b);

Q_DECLARE_METATYPE(Vector3D)
