#pragma once

#include "geo/Vector3D.h"

class Matrix4x4D;

// Double-precision quaternion, scalar first (w, x, y, z); angles in degrees.
struct QuaternionD
{
    double w = 1.0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    constexpr QuaternionD() = default;
    constexpr QuaternionD(double aw, double ax, double ay, double az) : w(aw), x(ax), y(ay), z(az) {}

    QuaternionD conjugated() const { return {w, -x, -y, -z}; }
    // Unchanged when the squared norm is within 1e-12 of 1; all zero when it is near zero.
    QuaternionD normalized() const;
    // Vector part of q * (0, v) * conjugate(q).
    Vector3D rotatedVector(const Vector3D& v) const;
    // Pitch, yaw and roll in degrees: the angles about X, Y and Z.
    void toEulerAngles(double* pitch, double* yaw, double* roll) const;

    static QuaternionD fromAxisAndAngle(const Vector3D& axis, double angleDegrees);
    static QuaternionD fromRotationMatrix(const Matrix4x4D& m);

    bool operator==(const QuaternionD& o) const { return w == o.w && x == o.x && y == o.y && z == o.z; }
};

// Hamilton product (q1 applied after q2 when used as rotations).
QuaternionD operator*(const QuaternionD& q1, const QuaternionD& q2);
