/*
 * Builds, multiplies, inverts and applies 4x4 transforms while keeping a flag word in step with
 * the 16 elements. The builders change the matrix in place and leave either a flag that describes
 * its shape or one that matches no short cut, such as General, which is correct for any content.
 * Products, inverses and point mapping branch on that flag and trust it without looking at the
 * elements. New code that writes elements must therefore also set the flag or call optimize(); a
 * flag that claims too simple a shape makes these methods ignore elements that matter.
 */
#include "geo/Matrix4x4D.h"

#include "geo/GeoConstants.h"
#include "geo/QuaternionD.h"

#include <cmath>
#include <cstring>

namespace
{

// Cosine and sine of an angle in degrees, exact for the quarter turns.
void exactCosSin(double angle, double& c, double& s)
{
    // The comparisons are exact because std::cos of a rounded pi/2 gives about 6e-17 instead of 0,
    // which would leave tiny residues in the matrix. Only these literal angles are caught; 450,
    // for example, goes through the general branch.
    if (angle == 90.0 || angle == -270.0) {
        c = 0.0;
        s = 1.0;
    } else if (angle == -90.0 || angle == 270.0) {
        c = 0.0;
        s = -1.0;
    } else if (angle == 180.0 || angle == -180.0) {
        c = -1.0;
        s = 0.0;
    } else {
        const double a = angle * geo::kPi / 180.0;
        c = std::cos(a);
        s = std::sin(a);
    }
}

// Computes out = a * b, one column of b at a time. out must not be the same array as a, because
// all of a is read again for every column; the callers that update a matrix in place go through a
// temporary.
void multiply(const double* a, const double* b, double* out)
{
    for (int c = 0; c < 4; ++c) {
        const double b0 = b[4 * c], b1 = b[4 * c + 1], b2 = b[4 * c + 2], b3 = b[4 * c + 3];
        for (int r = 0; r < 4; ++r)
            out[4 * c + r] = a[r] * b0 + a[4 + r] * b1 + a[8 + r] * b2 + a[12 + r] * b3;
    }
}

} // namespace

Matrix4x4D::Matrix4x4D()
{
    setToIdentity();
}

Matrix4x4D::Matrix4x4D(const double* columnMajor)
{
    // Copies all 16 doubles, so the source must hold that many. The flag can only be derived once
    // the elements are in place.
    std::memcpy(m, columnMajor, sizeof(m));
    optimize();
}

void Matrix4x4D::setToIdentity()
{
    // The diagonal elements in column-major order are 0, 5, 10 and 15, the multiples of 5.
    for (int i = 0; i < 16; ++i)
        m[i] = (i % 5 == 0) ? 1.0 : 0.0;
    flagBits = Identity;
}

Matrix4x4D Matrix4x4D::fromQMatrix4x4(const QMatrix4x4& q)
{
    Matrix4x4D r;
    const float* d = q.constData();
    for (int i = 0; i < 16; ++i)
        r.m[i] = d[i];
    // The default constructor left the flag at Identity, so it has to be recomputed for the copied
    // elements.
    r.optimize();
    return r;
}

QMatrix4x4 Matrix4x4D::toQMatrix4x4() const
{
    QMatrix4x4 q;
    float* d = q.data(); // non-const access marks the Qt matrix as general
    for (int i = 0; i < 16; ++i)
        d[i] = static_cast<float>(m[i]);
    return q;
}

void Matrix4x4D::copyToFloats(float* out16) const
{
    for (int i = 0; i < 16; ++i)
        out16[i] = static_cast<float>(m[i]);
}

void Matrix4x4D::optimize()
{
    // Everything off the diagonal and outside the translation column must be exactly 0, and the
    // last element exactly 1. A pure rotation fails this test and becomes General: it still maps
    // correctly but loses the transpose short cut in inverted().
    if (m[15] == 1.0 && m[1] == 0.0 && m[2] == 0.0 && m[3] == 0.0 && m[4] == 0.0 && m[6] == 0.0 && m[7] == 0.0
        && m[8] == 0.0 && m[9] == 0.0 && m[11] == 0.0) {
        const bool unitDiagonal = m[0] == 1.0 && m[5] == 1.0 && m[10] == 1.0;
        if (m[12] != 0.0 || m[13] != 0.0 || m[14] != 0.0)
            flagBits = unitDiagonal ? Translation : (Scale | Translation);
        else
            flagBits = unitDiagonal ? Identity : Scale;
    } else {
        flagBits = General;
    }
}

void Matrix4x4D::setColumn(int column, double v0, double v1, double v2, double v3)
{
    // An out-of-range column is ignored, which keeps the writes inside the array.
    if (column < 0 || column > 3)
        return;
    m[4 * column] = v0;
    m[4 * column + 1] = v1;
    m[4 * column + 2] = v2;
    m[4 * column + 3] = v3;
    // The new column may hold anything, so no short cut can be assumed; optimize() can win one
    // back afterwards.
    flagBits = General;
}

Matrix4x4D Matrix4x4D::operator*(const Matrix4x4D& o) const
{
    // Returning the other operand unchanged also keeps its flag, so its short cuts survive. Any
    // other product is marked General, even that of two translations.
    if (flagBits == Identity)
        return o;
    if (o.flagBits == Identity)
        return *this;
    Matrix4x4D r;
    multiply(m, o.m, r.m);
    r.flagBits = General;
    return r;
}

// Compares the elements exactly, with no tolerance, and ignores the flags: a translation marked
// General equals the same one marked Translation.
bool Matrix4x4D::operator==(const Matrix4x4D& o) const
{
    for (int i = 0; i < 16; ++i)
        if (m[i] != o.m[i])
            return false;
    return true;
}

void Matrix4x4D::translate(double x, double y, double z)
{
    // Leaving early keeps the simpler flag, so a zero offset does not turn Identity into
    // Translation.
    if (x == 0.0 && y == 0.0 && z == 0.0)
        return;
    switch (flagBits) {
    case Identity:
        m[12] = x;
        m[13] = y;
        m[14] = z;
        flagBits = Translation;
        break;
    case Translation:
        m[12] += x;
        m[13] += y;
        m[14] += z;
        break;
    case Scale:
        // The offset is applied before the existing scale, so it gets scaled too: scale(2, 2, 2)
        // followed by translate(3, 0, 0) stores 6 in m[12].
        m[12] = m[0] * x;
        m[13] = m[5] * y;
        m[14] = m[10] * z;
        flagBits = Scale | Translation;
        break;
    case Scale | Translation:
        m[12] += m[0] * x;
        m[13] += m[5] * y;
        m[14] += m[10] * z;
        break;
    default:
        // The new last column is M * (x, y, z, 1). Row 3 is included because a projection has
        // non-zero elements there.
        for (int r = 0; r < 4; ++r)
            m[12 + r] += m[r] * x + m[4 + r] * y + m[8 + r] * z;
        // A rotation stays orthonormal under a translation, so inverted() may still transpose it.
        // Other mixtures, such as Scale | Rotation, drop to General.
        if (flagBits == Rotation)
            flagBits = Rotation | Translation;
        else if (flagBits != (Rotation | Translation))
            flagBits = General;
        break;
    }
}

void Matrix4x4D::scale(double x, double y, double z)
{
    if (x == 1.0 && y == 1.0 && z == 1.0)
        return;
    switch (flagBits) {
    case Identity:
        m[0] = x;
        m[5] = y;
        m[10] = z;
        flagBits = Scale;
        break;
    case Translation:
        // The translation stays as it is, since a scale multiplied on the right changes only the
        // first three columns: translate by 5, then scale by 2, maps x = 1 to 7.
        m[0] = x;
        m[5] = y;
        m[10] = z;
        flagBits = Scale | Translation;
        break;
    case Scale:
    case Scale | Translation:
        m[0] *= x;
        m[5] *= y;
        m[10] *= z;
        break;
    default:
        for (int r = 0; r < 4; ++r) {
            m[r] *= x;
            m[4 + r] *= y;
            m[8 + r] *= z;
        }
        // A Rotation flag must not survive here: scaled columns are no longer unit length, and
        // inverted() would wrongly treat the transpose as the inverse.
        flagBits = General;
        break;
    }
}

void Matrix4x4D::rotate(double angle, double x, double y, double z)
{
    if (angle == 0.0)
        return;
    double c, s;
    exactCosSin(angle, c, s);

    // Column-major, starting from the identity, so each branch below fills in only the elements
    // that its rotation changes.
    double rot[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // With a single non-zero component only its sign matters, not its length, so no normalization
    // is needed and the zeros stay exact. For 90 degrees about (0, 0, 5), c = 0 and s = 1 give
    // rot[1] = 1 and rot[4] = -1, which takes (1, 0, 0) to (0, 1, 0).
    const int nonZero = (x != 0.0) + (y != 0.0) + (z != 0.0);
    if (nonZero == 1) {
        // About a coordinate axis, turned the other way for the negative axis.
        if (x != 0.0) {
            if (x < 0.0)
                s = -s;
            rot[5] = c;
            rot[9] = -s;
            rot[6] = s;
            rot[10] = c;
        } else if (y != 0.0) {
            if (y < 0.0)
                s = -s;
            rot[0] = c;
            rot[8] = s;
            rot[2] = -s;
            rot[10] = c;
        } else {
            if (z < 0.0)
                s = -s;
            rot[0] = c;
            rot[4] = -s;
            rot[1] = s;
            rot[5] = c;
        }
    } else {
        Vector3D a(x, y, z);
        a.normalize();
        x = a.x;
        y = a.y;
        z = a.z;
        // Axis-angle rotation matrix; the formula holds for a unit axis, hence the normalization
        // above.
        const double ic = 1.0 - c;
        rot[0] = x * x * ic + c;
        rot[4] = x * y * ic - z * s;
        rot[8] = x * z * ic + y * s;
        rot[1] = y * x * ic + z * s;
        rot[5] = y * y * ic + c;
        rot[9] = y * z * ic - x * s;
        rot[2] = x * z * ic - y * s;
        rot[6] = y * z * ic + x * s;
        rot[10] = z * z * ic + c;
    }

    if (flagBits == Identity) {
        std::memcpy(m, rot, sizeof(m));
        flagBits = Rotation;
    } else {
        double out[16];
        multiply(m, rot, out);
        std::memcpy(m, out, sizeof(m));
        // Translation becomes Rotation | Translation, which inverted() recognizes. Added to Scale
        // or General, the bit gives a combination that no short cut matches, so the full formulas
        // are used.
        flagBits |= Rotation;
    }
}

// q must have unit length: the formula relies on it, and the Rotation flag promises an orthonormal
// matrix to inverted(). With w = z = sqrt(0.5), zz and wz are 0.5, so rot[0] = 0 and rot[1] = 1,
// the same turn as rotate(90, 0, 0, 1).
void Matrix4x4D::rotateQuaternion(const QuaternionD& q)
{
    const double xx = q.x * q.x, yy = q.y * q.y, zz = q.z * q.z;
    const double xy = q.x * q.y, xz = q.x * q.z, yz = q.y * q.z;
    const double wx = q.w * q.x, wy = q.w * q.y, wz = q.w * q.z;
    double rot[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    rot[0] = 1.0 - 2.0 * (yy + zz);
    rot[4] = 2.0 * (xy - wz);
    rot[8] = 2.0 * (xz + wy);
    rot[1] = 2.0 * (xy + wz);
    rot[5] = 1.0 - 2.0 * (xx + zz);
    rot[9] = 2.0 * (yz - wx);
    rot[2] = 2.0 * (xz - wy);
    rot[6] = 2.0 * (yz + wx);
    rot[10] = 1.0 - 2.0 * (xx + yy);

    if (flagBits == Identity) {
        std::memcpy(m, rot, sizeof(m));
        flagBits = Rotation;
    } else {
        double out[16];
        multiply(m, rot, out);
        std::memcpy(m, out, sizeof(m));
        flagBits |= Rotation;
    }
}

void Matrix4x4D::ortho(double left, double right, double bottom, double top, double nearPlane, double farPlane)
{
    setToIdentity();
    // An empty range would divide by zero below; the matrix is already the identity at this point.
    if (left == right || bottom == top || nearPlane == farPlane)
        return;
    const double width = right - left;
    const double height = top - bottom;
    const double clip = farPlane - nearPlane;
    // For a depth range of -1 to 1 the z terms reduce to -1 and 0, so the builders give the same
    // matrix with a Scale flag, and map() can use its short path. With left = 0 and right = 800, x
    // becomes x * 0.0025 - 1, so 800 maps to 1.
    if (clip == 2.0 && (nearPlane + farPlane) == 0.0) {
        translate(-(left + right) / width, -(top + bottom) / height, 0.0);
        scale(2.0 / width, 2.0 / height, -1.0);
        return;
    }
    m[0] = 2.0 / width;
    m[5] = 2.0 / height;
    m[10] = -2.0 / clip;
    m[12] = -(left + right) / width;
    m[13] = -(top + bottom) / height;
    m[14] = -(nearPlane + farPlane) / clip;
    flagBits = General;
}

void Matrix4x4D::lookAt(const Vector3D& eye, const Vector3D& center, const Vector3D& up)
{
    // The eye must differ from the centre, and up must not be parallel to the viewing direction;
    // otherwise a cross product vanishes and the axes do not form a rotation.
    const Vector3D forward = (center - eye).normalized();
    const Vector3D side = crossProduct(forward, up).normalized();
    const Vector3D upv = crossProduct(side, forward);

    Matrix4x4D v;
    // The camera axes form the rows, which turns world directions into camera ones. The third row
    // is -forward, so the camera looks along its negative z axis.
    v.m[0] = side.x;
    v.m[4] = side.y;
    v.m[8] = side.z;
    v.m[1] = upv.x;
    v.m[5] = upv.y;
    v.m[9] = upv.z;
    v.m[2] = -forward.x;
    v.m[6] = -forward.y;
    v.m[10] = -forward.z;
    v.flagBits = General;
    // Post-multiplied, so a point is first moved relative to the eye and then rotated.
    v.translate(-eye.x, -eye.y, -eye.z);
    *this = *this * v;
}

Matrix4x4D Matrix4x4D::inverted() const
{
    // Starts as the identity, so the short paths write only the elements that differ from it.
    Matrix4x4D inv;
    if (flagBits == Identity)
        return inv;
    if (flagBits == Translation) {
        inv.m[12] = -m[12];
        inv.m[13] = -m[13];
        inv.m[14] = -m[14];
        inv.flagBits = Translation;
        return inv;
    }
    if (flagBits == Rotation || flagBits == (Rotation | Translation)) {
        // Orthonormal: transposed 3x3 part, translation -(R^T t).
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                inv.m[4 * c + r] = m[4 * r + c];
        // Uses the transposed part just written, so the loop has to run first.
        inv.m[12] = -(inv.m[0] * m[12] + inv.m[4] * m[13] + inv.m[8] * m[14]);
        inv.m[13] = -(inv.m[1] * m[12] + inv.m[5] * m[13] + inv.m[9] * m[14]);
        inv.m[14] = -(inv.m[2] * m[12] + inv.m[6] * m[13] + inv.m[10] * m[14]);
        inv.flagBits = General;
        return inv;
    }

    // Adjugate over determinant, through the 2x2 minors of the upper and lower row pairs.
    const double* a = m;
    auto e = [a](int r, int c) { return a[4 * c + r]; };
    // s0 to s5 are the minors of rows 0 and 1, c0 to c5 those of rows 2 and 3, for the column
    // pairs 01, 02, 03, 12, 13 and 23 in that order. The determinant pairs each s with the c of
    // the two remaining columns. For the diagonal 2, 4, 5, 1: s0 = 8, c5 = 5, det = 40 and b[0][0]
    // = 4 * 5 / 40 = 0.5.
    const double s0 = e(0, 0) * e(1, 1) - e(1, 0) * e(0, 1);
    const double s1 = e(0, 0) * e(1, 2) - e(1, 0) * e(0, 2);
    const double s2 = e(0, 0) * e(1, 3) - e(1, 0) * e(0, 3);
    const double s3 = e(0, 1) * e(1, 2) - e(1, 1) * e(0, 2);
    const double s4 = e(0, 1) * e(1, 3) - e(1, 1) * e(0, 3);
    const double s5 = e(0, 2) * e(1, 3) - e(1, 2) * e(0, 3);
    const double c5 = e(2, 2) * e(3, 3) - e(3, 2) * e(2, 3);
    const double c4 = e(2, 1) * e(3, 3) - e(3, 1) * e(2, 3);
    const double c3 = e(2, 1) * e(3, 2) - e(3, 1) * e(2, 2);
    const double c2 = e(2, 0) * e(3, 3) - e(3, 0) * e(2, 3);
    const double c1 = e(2, 0) * e(3, 2) - e(3, 0) * e(2, 2);
    const double c0 = e(2, 0) * e(3, 1) - e(3, 0) * e(2, 1);
    const double det = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
    // Only an exact zero counts as singular; callers cannot tell this result from the inverse of
    // an identity.
    if (det == 0.0)
        return inv; // identity, flag Identity
    const double id = 1.0 / det;
    double b[4][4];
    b[0][0] = (e(1, 1) * c5 - e(1, 2) * c4 + e(1, 3) * c3) * id;
    b[0][1] = (-e(0, 1) * c5 + e(0, 2) * c4 - e(0, 3) * c3) * id;
    b[0][2] = (e(3, 1) * s5 - e(3, 2) * s4 + e(3, 3) * s3) * id;
    b[0][3] = (-e(2, 1) * s5 + e(2, 2) * s4 - e(2, 3) * s3) * id;
    b[1][0] = (-e(1, 0) * c5 + e(1, 2) * c2 - e(1, 3) * c1) * id;
    b[1][1] = (e(0, 0) * c5 - e(0, 2) * c2 + e(0, 3) * c1) * id;
    b[1][2] = (-e(3, 0) * s5 + e(3, 2) * s2 - e(3, 3) * s1) * id;
    b[1][3] = (e(2, 0) * s5 - e(2, 2) * s2 + e(2, 3) * s1) * id;
    b[2][0] = (e(1, 0) * c4 - e(1, 1) * c2 + e(1, 3) * c0) * id;
    b[2][1] = (-e(0, 0) * c4 + e(0, 1) * c2 - e(0, 3) * c0) * id;
    b[2][2] = (e(3, 0) * s4 - e(3, 1) * s2 + e(3, 3) * s0) * id;
    b[2][3] = (-e(2, 0) * s4 + e(2, 1) * s2 - e(2, 3) * s0) * id;
    b[3][0] = (-e(1, 0) * c3 + e(1, 1) * c1 - e(1, 2) * c0) * id;
    b[3][1] = (e(0, 0) * c3 - e(0, 1) * c1 + e(0, 2) * c0) * id;
    b[3][2] = (-e(3, 0) * s3 + e(3, 1) * s1 - e(3, 2) * s0) * id;
    b[3][3] = (e(2, 0) * s3 - e(2, 1) * s1 + e(2, 2) * s0) * id;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            inv.m[4 * c + r] = b[r][c];
    inv.flagBits = General;
    return inv;
}

Matrix4x4D Matrix4x4D::transposed() const
{
    Matrix4x4D t;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            t.m[4 * c + r] = m[4 * r + c];
    // A translation ends up in the bottom row, so the source flag cannot be carried over.
    t.flagBits = General;
    return t;
}

Vector3D Matrix4x4D::map(const Vector3D& p) const
{
    switch (flagBits) {
    case Identity:
        return p;
    case Translation:
        return {p.x + m[12], p.y + m[13], p.z + m[14]};
    case Scale:
        return {p.x * m[0], p.y * m[5], p.z * m[10]};
    case Scale | Translation:
        return {p.x * m[0] + m[12], p.y * m[5] + m[13], p.z * m[10] + m[14]};
    default: {
        const double x = m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12];
        const double y = m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13];
        const double z = m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14];
        const double w = m[3] * p.x + m[7] * p.y + m[11] * p.z + m[15];
        // Affine matrices give exactly 1 and skip the division; a perspective projection needs it
        // to get from homogeneous coordinates to a point.
        if (w == 1.0)
            return {x, y, z};
        return {x / w, y / w, z / w};
    }
    }
}

void Matrix4x4D::mapVector4(const double in[4], double out[4]) const
{
    // The temporary lets in and out be the same array.
    double r[4];
    for (int i = 0; i < 4; ++i)
        r[i] = m[i] * in[0] + m[4 + i] * in[1] + m[8 + i] * in[2] + m[12 + i] * in[3];
    for (int i = 0; i < 4; ++i)
        out[i] = r[i];
}
