#pragma once

#include "geo/Vector3D.h"

#include <QMatrix4x4>
#include <QMetaType>
#include <QtGlobal>

struct QuaternionD;

// Double-precision 4x4 matrix: 16 doubles in column-major order (row r, column c is element 4c + r; the
// translation is in elements 12..14) followed by a flag word that lets products, builders, inverses and
// point mapping take exact short cuts. Points are column vectors (M maps p to M p); the builders
// translate/scale/rotate/rotateQuaternion post-multiply (M becomes M * T), angles in degrees.
class Matrix4x4D
{
public:
    enum Flag : quint32
    {
        Identity = 0x0001,
        General = 0x0002,
        Translation = 0x0004,
        Scale = 0x0008,
        Rotation = 0x0010,
    };

    // The identity, flag Identity.
    Matrix4x4D();
    // From 16 doubles in column-major storage order; the flag word is computed by optimize().
    explicit Matrix4x4D(const double* columnMajor);

    static Matrix4x4D fromQMatrix4x4(const QMatrix4x4& m);
    QMatrix4x4 toQMatrix4x4() const;
    void copyToFloats(float* out16) const;

    void setToIdentity();
    // Recomputes the flag word: Identity, Translation, Scale, Scale|Translation or General.
    void optimize();

    double operator()(int row, int column) const { return m[4 * column + row]; }
    double* data() { return m; } // callers that write through it must set the flags
    const double* constData() const { return m; }
    const double* data() const { return m; }
    quint32 flags() const { return flagBits; }
    void setFlags(quint32 f) { flagBits = f; }

    Vector3D translation() const { return {m[12], m[13], m[14]}; }
    void setColumn(int column, double v0, double v1, double v2, double v3);

    Matrix4x4D operator*(const Matrix4x4D& o) const;
    Matrix4x4D& operator*=(const Matrix4x4D& o)
    {
        *this = *this * o;
        return *this;
    }
    bool operator==(const Matrix4x4D& o) const;
    bool operator!=(const Matrix4x4D& o) const { return !(*this == o); }

    void translate(double x, double y, double z);
    void translate(const Vector3D& v) { translate(v.x, v.y, v.z); }
    void scale(double x, double y, double z);
    void rotate(double angleDegrees, double x, double y, double z);
    void rotateQuaternion(const QuaternionD& q);

    // Replaces this matrix with an orthographic projection (the identity when a range is empty).
    void ortho(double left, double right, double bottom, double top, double nearPlane, double farPlane);
    // Post-multiplies the view matrix looking from eye at centre (the plain view matrix when this is the identity).
    void lookAt(const Vector3D& eye, const Vector3D& center, const Vector3D& up);

    // Inverse chosen by the flag word; a singular matrix gives the identity.
    Matrix4x4D inverted() const;
    Matrix4x4D transposed() const;

    // Maps a point, dividing by w unless w is exactly 1.
    Vector3D map(const Vector3D& p) const;
    Vector3D mapPoint(const Vector3D& p) const { return map(p); }
    // Full product M v of a 4-component vector, no division.
    void mapVector4(const double in[4], double out[4]) const;

private:
    double m[16];
    quint32 flagBits;
};

Q_DECLARE_METATYPE(Matrix4x4D)
