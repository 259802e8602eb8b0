#include "geo/QuaternionD.h"

#include "geo/GeoConstants.h"
#include "geo/Matrix4x4D.h"

#include <algorithm>
#include <cmath>

QuaternionD operator*(const QuaternionD& a, const QuaternionD& b)
{
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

QuaternionD QuaternionD::normalized() const
{
    const double s = w * w + x * x + y * y + z * z;
    if (geo::fuzzyIsNull(s - 1.0))
        return *this;
    if (geo::fuzzyIsNull(s))
        return {0.0, 0.0, 0.0, 0.0};
    const double len = std::sqrt(s);
    return {w / len, x / len, y / len, z / len};
}

Vector3D QuaternionD::rotatedVector(const Vector3D& v) const
{
    const QuaternionD r = (*this * QuaternionD(0.0, v.x, v.y, v.z)) * conjugated();
    return {r.x, r.y, r.z};
}

QuaternionD QuaternionD::fromAxisAndAngle(const Vector3D& axis, double angleDegrees)
{
    const Vector3D a = axis.normalized();
    const double half = angleDegrees * geo::kPi / 360.0;
    const double s = std::sin(half);
    return QuaternionD(std::cos(half), a.x * s, a.y * s, a.z * s).normalized();
}

void QuaternionD::toEulerAngles(double* pitch, double* yaw, double* roll) const
{
    double xx = x * x, xy = x * y, xz = x * z, xw = x * w;
    double yy = y * y, yz = y * z, yw = y * w;
    double zz = z * z, zw = z * w;
    const double ww = w * w;
    const double s = xx + yy + zz + ww;
    if (!geo::fuzzyIsNull(s - 1.0) && !geo::fuzzyIsNull(s)) {
        xx /= s;
        xy /= s;
        xz /= s;
        xw /= s;
        yy /= s;
        yz /= s;
        yw /= s;
        zz /= s;
        zw /= s;
    }

    // Rounding can push the sine a hair past +-1 (asin would give NaN), or leave it a hair below 1 for a
    // rotation that looks straight up or down; there the yaw and roll terms are pure rounding noise, so
    // a sine within the fuzzy tolerance of +-1 counts as exactly +-90 degrees.
    double sp = -2.0 * (yz - xw);
    if (std::fabs(sp) >= 1.0 - geo::kFuzzyEpsilon)
        sp = sp > 0.0 ? 1.0 : -1.0;
    const double p = std::asin(sp);
    double yw_, r;
    if (p < geo::kHalfPi && p > -geo::kHalfPi) {
        yw_ = std::atan2(2.0 * (xz + yw), 1.0 - 2.0 * (xx + yy));
        r = std::atan2(2.0 * (xy + zw), 1.0 - 2.0 * (xx + zz));
    } else {
        // Gimbal lock: yaw and roll turn about the same axis; all of the turn goes to yaw. With the
        // matrix elements R00 = 1 - 2(y^2 + z^2) and R01 = 2(xy - wz), looking straight up the yaw is
        // atan2(R01, R00) and straight down atan2(-R01, R00).
        r = 0.0;
        const double r01 = 2.0 * (xy - zw);
        const double r00 = 1.0 - 2.0 * (yy + zz);
        yw_ = p > 0.0 ? std::atan2(r01, r00) : std::atan2(-r01, r00);
    }
    if (pitch)
        *pitch = p * geo::kRadToDeg;
    if (yaw)
        *yaw = yw_ * geo::kRadToDeg;
    if (roll)
        *roll = r * geo::kRadToDeg;
}

QuaternionD QuaternionD::fromRotationMatrix(const Matrix4x4D& m)
{
    auto R = [&m](int r, int c) { return m(r, c); };
    const double trace = R(0, 0) + R(1, 1) + R(2, 2);
    if (trace > 1e-8) {
        const double s = 2.0 * std::sqrt(trace + 1.0);
        return {s / 4.0, (R(2, 1) - R(1, 2)) / s, (R(0, 2) - R(2, 0)) / s, (R(1, 0) - R(0, 1)) / s};
    }
    int i = 0;
    if (R(1, 1) > R(0, 0))
        i = 1;
    if (R(2, 2) > R(i, i))
        i = 2;
    const int j = (i + 1) % 3;
    const int k = (j + 1) % 3;
    const double s = 2.0 * std::sqrt(R(i, i) - R(j, j) - R(k, k) + 1.0);
    double v[3];
    v[i] = s / 4.0;
    v[j] = (R(j, i) + R(i, j)) / s;
    v[k] = (R(k, i) + R(i, k)) / s;
    return {(R(k, j) - R(j, k)) / s, v[0], v[1], v[2]};
}
