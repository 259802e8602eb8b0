// Double-precision vectors, matrices, quaternions, bounding boxes and scalar helpers.
#include "geo/Geocentric.h"
#include "geo/MathHelpers.h"
#include "geo/Matrix4x4D.h"
#include "geo/QuaternionD.h"
#include "geo/SBoundingBox.h"

#include <QMatrix4x4>
#include <QQuaternion>
#include <QVector3D>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace
{

constexpr double kPi = 3.14159265358979323846;

// QMatrix4x4::constData() is column-major, so comparing by index checks the storage order as well
// as the values: a transposed layout would fail for an asymmetric matrix.
void expectNearQt(const Matrix4x4D& m, const QMatrix4x4& q, double tol, const char* what)
{
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(m.constData()[i], q.constData()[i], tol) << what << " element " << i;
}

void expectNearIdentity(const Matrix4x4D& m, double tol)
{
    // In a flat 4x4 array the diagonal sits at 0, 5, 10 and 15, the multiples of 5, whichever way
    // round rows and columns are stored.
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(m.constData()[i], i % 5 == 0 ? 1.0 : 0.0, tol) << "element " << i;
}

} // namespace

TEST(Matrix4x4D, DefaultIsIdentity)
{
    Matrix4x4D m;
    EXPECT_EQ(m.flags(), quint32(Matrix4x4D::Identity));
    // Zero tolerance demands exact ones and zeros, not merely close values.
    expectNearIdentity(m, 0.0);
}

// Quarter and half turns are exact: no 6e-17 residue, for every axis and its negative.
TEST(Matrix4x4D, RotateQuarterTurnsAreExact)
{
    struct Case
    {
        double angle;
        Vector3D axis;
        Vector3D in;
        Vector3D out;
    };
    // Axes such as {-2, 0, 0} and {0, 5, 0} show that the axis need not have unit length.
    // Reversing the axis reverses the turn, and -270 must give the same matrix as 90.
    const Case cases[] = {
        {90, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}},     {-270, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
        {-90, {0, 0, 1}, {1, 0, 0}, {0, -1, 0}},   {270, {0, 0, 1}, {1, 0, 0}, {0, -1, 0}},
        {90, {0, 0, -1}, {1, 0, 0}, {0, -1, 0}},   {180, {0, 0, 1}, {1, 2, 3}, {-1, -2, 3}},
        {-180, {0, 0, 1}, {1, 2, 3}, {-1, -2, 3}}, {90, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {90, {-2, 0, 0}, {0, 1, 0}, {0, 0, -1}},   {90, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
        {90, {0, 5, 0}, {1, 0, 0}, {0, 0, -1}},    {180, {1, 0, 0}, {1, 2, 3}, {1, -2, -3}},
    };
    for (const Case& c : cases) {
        Matrix4x4D m;
        m.rotate(c.angle, c.axis.x, c.axis.y, c.axis.z);
        EXPECT_EQ(m.flags(), quint32(Matrix4x4D::Rotation));
        for (int i = 0; i < 16; ++i) {
            const double v = m.constData()[i];
            // A negative zero passes too, because -0.0 == 0.0.
            EXPECT_TRUE(v == 0.0 || v == 1.0 || v == -1.0) << c.angle << " element " << i << " = " << v;
        }
        const Vector3D r = m.map(c.in);
        EXPECT_EQ(r, c.out) << "angle " << c.angle << " axis " << c.axis.x << "," << c.axis.y << "," << c.axis.z;
    }
}

TEST(Matrix4x4D, RotateByZeroChangesNothing)
{
    Matrix4x4D m;
    m.translate(1, 2, 3);
    const Matrix4x4D before = m;
    // The flag word must not change either. Setting the rotation bit here would cost the matrix
    // its pure-translation inverse, which keeps the Translation flag, whereas a rotated and
    // translated matrix inverts to General.
    m.rotate(0.0, 1, 1, 0);
    EXPECT_EQ(m, before);
    EXPECT_EQ(m.flags(), quint32(Matrix4x4D::Translation));
}

TEST(Matrix4x4D, GeneralAxisRotationMatchesQt)
{
    Matrix4x4D m;
    m.rotate(37.5, 1, 2, -0.5);
    QMatrix4x4 q;
    q.rotate(37.5f, 1, 2, -0.5f);
    // Qt computes in float, so 1e-6 is about as close as this comparison can get. It confirms axis
    // normalisation and turning direction, not double precision.
    expectNearQt(m, q, 1e-6, "rotate(37.5, 1, 2, -0.5)");
    // A third of a turn about the diagonal carries x to y.
    Matrix4x4D d;
    // The turn cycles the axes x to y to z to x, which gives a known answer that can be checked to
    // 1e-15, far below what the float comparison can resolve.
    d.rotate(120, 1, 1, 1);
    const Vector3D r = d.map({1, 0, 0});
    EXPECT_NEAR(r.x, 0, 1e-15);
    EXPECT_NEAR(r.y, 1, 1e-15);
    EXPECT_NEAR(r.z, 0, 1e-15);
}

// Each sequence of builders is checked for its flag word and, independently, against Qt's float matrix.
TEST(Matrix4x4D, BuilderFlagsAndValues)
{
    // Holds one operation in two forms, so the same sequence can be replayed on the double matrix
    // and on Qt's.
    struct Step
    {
        std::function<void(Matrix4x4D&)> d;
        std::function<void(QMatrix4x4&)> f;
    };
    // The captures are by value because the returned functions outlive the factory's parameters.
    // On the Qt side the doubles narrow to float.
    auto T = [](double x, double y, double z) {
        return Step{[=](Matrix4x4D& m) { m.translate(x, y, z); }, [=](QMatrix4x4& m) { m.translate(x, y, z); }};
    };
    auto S = [](double x, double y, double z) {
        return Step{[=](Matrix4x4D& m) { m.scale(x, y, z); }, [=](QMatrix4x4& m) { m.scale(x, y, z); }};
    };
    auto R = [](double a, double x, double y, double z) {
        return Step{[=](Matrix4x4D& m) { m.rotate(a, x, y, z); }, [=](QMatrix4x4& m) { m.rotate(a, x, y, z); }};
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
        quint32 flags;
    };
    // The expected flags depend on order and not just on which builders ran: scale then rotate
    // stays Scale | Rotation, but rotate then scale becomes General, as does a translation after
    // scale and rotate. Neutral arguments, T(0, 0, 0) and S(1, 1, 1), must leave Identity.
    const Case cases[] = {
        {"nothing", {T(0, 0, 0), S(1, 1, 1)}, Matrix4x4D::Identity},
        {"translate", {T(1, 2, 3)}, Matrix4x4D::Translation},
        {"translate twice", {T(1, 2, 3), T(-4, 5, 0.5)}, Matrix4x4D::Translation},
        {"scale", {S(2, 3, 4)}, Matrix4x4D::Scale},
        {"translate, scale", {T(1, 2, 3), S(2, 3, 4)}, Matrix4x4D::Scale | Matrix4x4D::Translation},
        {"scale, translate", {S(2, 3, 4), T(1, 2, 3)}, Matrix4x4D::Scale | Matrix4x4D::Translation},
        {"scale, translate, scale, translate",
         {S(2, 3, 4), T(1, 2, 3), S(0.5, 2, 1), T(1, 1, 1)},
         Matrix4x4D::Scale | Matrix4x4D::Translation},
        {"rotate", {R(30, 0, 0, 1)}, Matrix4x4D::Rotation},
        {"rotate, translate", {R(30, 0, 1, 1), T(1, 2, 3)}, Matrix4x4D::Rotation | Matrix4x4D::Translation},
        {"translate, rotate", {T(1, 2, 3), R(30, 1, 0, 0)}, Matrix4x4D::Rotation | Matrix4x4D::Translation},
        {"translate, rotate, translate",
         {T(1, 2, 3), R(30, 1, 0, 0), T(4, 5, 6)},
         Matrix4x4D::Rotation | Matrix4x4D::Translation},
        {"scale, rotate", {S(2, 3, 4), R(45, 0, 1, 0)}, Matrix4x4D::Scale | Matrix4x4D::Rotation},
        {"scale, rotate, translate", {S(2, 3, 4), R(45, 0, 1, 0), T(1, 2, 3)}, Matrix4x4D::General},
        {"rotate, scale", {R(45, 0, 1, 0), S(2, 3, 4)}, Matrix4x4D::General},
    };
    for (const Case& c : cases) {
        Matrix4x4D m;
        QMatrix4x4 q;
        for (const Step& s : c.steps) {
            s.d(m);
            s.f(q);
        }
        EXPECT_EQ(m.flags(), c.flags) << c.name;
        expectNearQt(m, q, 1e-5, c.name);
        const QVector3D qp = q.map(QVector3D(0.3f, -1.2f, 2.5f));
        // Builders multiply on the right, so the last step acts on the point first. For
        // "translate, scale" the point becomes (0.6, -3.6, 10) and then (1.6, -1.6, 13); for
        // "scale, translate" it becomes (1.3, 0.8, 5.5) and then (2.6, 2.4, 22).
        const Vector3D p = m.map({0.3, -1.2, 2.5});
        EXPECT_NEAR(p.x, qp.x(), 1e-5) << c.name;
        EXPECT_NEAR(p.y, qp.y(), 1e-5) << c.name;
        EXPECT_NEAR(p.z, qp.z(), 1e-5) << c.name;
        // Whatever short cut the inverse takes, it must undo the matrix.
        expectNearIdentity(m * m.inverted(), 1e-12);
    }
}

TEST(Matrix4x4D, InverseShortCutsAndFlags)
{
    Matrix4x4D t;
    t.translate(1, 2, 3);
    // A pure translation is undone by negating its offset, and the result keeps the Translation
    // flag so that it can be used cheaply again.
    const Matrix4x4D ti = t.inverted();
    EXPECT_EQ(ti.flags(), quint32(Matrix4x4D::Translation));
    EXPECT_EQ(ti.translation(), Vector3D(-1, -2, -3));

    Matrix4x4D rt;
    rt.translate(1, 2, 3);
    rt.rotate(90, 0, 0, 1);
    // The inverse is still a rotation with a translation, yet it is flagged General. The rotation
    // takes x to y, so R^T t is (2, -1, 3) and the new offset is (-2, 1, -3).
    const Matrix4x4D rti = rt.inverted();
    EXPECT_EQ(rti.flags(), quint32(Matrix4x4D::General));
    // Orthonormal inverse: exact transposed 3x3 part and -(R^T t).
    EXPECT_EQ(rti(0, 1), 1.0);
    EXPECT_EQ(rti(1, 0), -1.0);
    EXPECT_EQ(rti.translation(), Vector3D(-2, 1, -3));

    Matrix4x4D sr; // flags 24 go through the determinant
    // The scales give a determinant of 2 * 4 * 8 = 64. With a scale present the 3x3 part is not
    // orthonormal, so transposing it would not give the inverse.
    sr.scale(2, 4, 8);
    sr.rotate(90, 0, 0, 1);
    ASSERT_EQ(sr.flags(), quint32(Matrix4x4D::Scale | Matrix4x4D::Rotation));
    // The inverse stands on the left here, while the builder test multiplies it on the right, so
    // both orders are covered.
    expectNearIdentity(sr.inverted() * sr, 1e-15);
    EXPECT_EQ(sr.inverted().flags(), quint32(Matrix4x4D::General));

    EXPECT_EQ(Matrix4x4D().inverted().flags(), quint32(Matrix4x4D::Identity));
}

TEST(Matrix4x4D, SingularGeneralInverseIsIdentity)
{
    Matrix4x4D m;
    // Writing a column directly makes the matrix General. Proportional columns give a zero
    // determinant, and small whole numbers keep the arithmetic free of rounding that could leave a
    // tiny nonzero value.
    m.setColumn(0, 1, 2, 3, 4);
    m.setColumn(1, 2, 4, 6, 8); // twice column 0
    ASSERT_EQ(m.flags(), quint32(Matrix4x4D::General));
    const Matrix4x4D inv = m.inverted();
    // A singular matrix yields the identity and no error, so a caller that must notice the failure
    // can look for an Identity result from a matrix that was not one.
    EXPECT_EQ(inv.flags(), quint32(Matrix4x4D::Identity));
    expectNearIdentity(inv, 0.0);
}

TEST(Matrix4x4D, OptimizeRecognisesOnlyAxisAlignedForms)
{
    struct Case
    {
        const char* name;
        std::function<void(QMatrix4x4&)> build;
        quint32 flags;
    };
    // Flags are derived from the element values. An offset or scale on a single axis is enough to
    // be recognised, but a rotation is not identified as such and falls to General, like a
    // projection.
    const Case cases[] = {
        {"identity", [](QMatrix4x4&) {}, Matrix4x4D::Identity},
        {"translation", [](QMatrix4x4& q) { q.translate(1, 0, 0); }, Matrix4x4D::Translation},
        {"scale", [](QMatrix4x4& q) { q.scale(2, 1, 1); }, Matrix4x4D::Scale},
        {"scale+translation",
         [](QMatrix4x4& q) {
             // Translating first keeps the offset at 5; the other order would store 5 * 4 = 20 in
             // the last column.
             q.translate(0, 0, 5);
             q.scale(2, 3, 4);
         },
         Matrix4x4D::Scale | Matrix4x4D::Translation},
        {"rotation", [](QMatrix4x4& q) { q.rotate(90, 0, 0, 1); }, Matrix4x4D::General},
        {"projection", [](QMatrix4x4& q) { q.perspective(60, 1.3f, 1, 100); }, Matrix4x4D::General},
    };
    for (const Case& c : cases) {
        QMatrix4x4 q;
        c.build(q);
        const Matrix4x4D m = Matrix4x4D::fromQMatrix4x4(q);
        EXPECT_EQ(m.flags(), c.flags) << c.name;
        // Widening float to double loses nothing, so the elements must match exactly.
        expectNearQt(m, q, 0.0, c.name);
    }
}

TEST(Matrix4x4D, ConversionsToFloat)
{
    Matrix4x4D m;
    m.rotate(33, 1, 2, 3);
    // Translating after the rotation spreads the large offset over the last column through the
    // rotation terms, giving values with more digits than a float can hold. Both exports must then
    // round in the same way as a direct cast.
    m.translate(1e6, 2, 3);
    const QMatrix4x4 q = m.toQMatrix4x4();
    float f[16];
    m.copyToFloats(f);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(q.constData()[i], float(m.constData()[i]));
        EXPECT_EQ(f[i], float(m.constData()[i]));
    }
    // Qt must take no short cut on a matrix handed over from here: its inverse must undo it.
    Matrix4x4D r;
    r.rotate(33, 1, 2, 3);
    const QMatrix4x4 qr = r.toQMatrix4x4();
    const QMatrix4x4 prod = qr.inverted() * qr;
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(prod.constData()[i], i % 5 == 0 ? 1.0f : 0.0f, 1e-6f) << i;
}

TEST(Matrix4x4D, RotateQuaternionFlags)
{
    const QuaternionD q = QuaternionD::fromAxisAndAngle({0, 1, 0}, 40);
    Matrix4x4D a;
    // The quaternion route must build up flags like rotate() does: Rotation alone on an identity,
    // and added to Translation on a translated matrix. The angle is in degrees in both routes, as
    // the comparison with rotate(40, 0, 1, 0) below shows.
    a.rotateQuaternion(q);
    EXPECT_EQ(a.flags(), quint32(Matrix4x4D::Rotation));
    Matrix4x4D b;
    b.translate(1, 2, 3);
    b.rotateQuaternion(q);
    EXPECT_EQ(b.flags(), quint32(Matrix4x4D::Rotation | Matrix4x4D::Translation));
    Matrix4x4D c;
    c.translate(1, 2, 3);
    c.rotate(40, 0, 1, 0);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(b.constData()[i], c.constData()[i], 1e-15) << i;
}

TEST(Matrix4x4D, MapDividesByWOnlyForProjections)
{
    QMatrix4x4 qp;
    qp.perspective(60, 1.5f, 0.5f, 100);
    const Matrix4x4D p = Matrix4x4D::fromQMatrix4x4(qp);
    // The point lies in front of the camera, which looks along -z, and gets w = 10. With
    // 1/tan(30°) = 1.732, x is 1.732 / 1.5 / 10 = 0.1155 and y is 2 * 1.732 / 10 = 0.3464 after
    // the division.
    const Vector3D r = p.map({1, 2, -10});
    const QVector3D qr = qp.map(QVector3D(1, 2, -10));
    EXPECT_NEAR(r.x, qr.x(), 1e-6);
    EXPECT_NEAR(r.y, qr.y(), 1e-6);
    EXPECT_NEAR(r.z, qr.z(), 1e-6);

    double v[4] = {1, 2, -10, 1}, out[4];
    // The four-component form returns the raw clip coordinates, so the caller has to do the
    // perspective division.
    p.mapVector4(v, out);
    EXPECT_NEAR(out[3], 10.0, 1e-12); // w = -z, no division
}

TEST(Matrix4x4D, OrthoFlagsAndValues)
{
    struct Case
    {
        double l, r, b, t, n, f;
        quint32 flags;
    };
    // The z offset is -(f + n) / (f - n). It vanishes for -1..1, but for 0..1 it is -1, and that
    // row is expected to be General. Bottom 600 with top 0 flips y: y = 0 maps to 1 and y = 600 to
    // -1, as for a top-left origin.
    const Case cases[] = {
        {0, 2, 0, 2, -1, 1, Matrix4x4D::Scale | Matrix4x4D::Translation},
        {-1, 1, -1, 1, -1, 1, Matrix4x4D::Scale},
        {0, 800, 0, 600, 0, 1, Matrix4x4D::General},
        {0, 800, 600, 0, -1, 1, Matrix4x4D::Scale | Matrix4x4D::Translation},
    };
    for (const Case& c : cases) {
        Matrix4x4D m;
        m.translate(5, 5, 5); // ortho replaces, it does not multiply
        m.ortho(c.l, c.r, c.b, c.t, c.n, c.f);
        EXPECT_EQ(m.flags(), c.flags) << c.l << " " << c.r << " " << c.n << " " << c.f;
        QMatrix4x4 q;
        q.ortho(c.l, c.r, c.b, c.t, c.n, c.f);
        expectNearQt(m, q, 1e-7, "ortho");
    }
    Matrix4x4D empty;
    // Left equals right, so the x scale 2 / (r - l) would divide by zero. The matrix has to come
    // out as an identity, without infinities.
    empty.ortho(1, 1, 0, 2, -1, 1);
    EXPECT_EQ(empty.flags(), quint32(Matrix4x4D::Identity));
}

TEST(Matrix4x4D, LookAtMatchesQt)
{
    Matrix4x4D m;
    m.lookAt({1, 2, 3}, {-4, 0.5, 2}, {0, 1, 0});
    EXPECT_EQ(m.flags(), quint32(Matrix4x4D::General));
    QMatrix4x4 q;
    q.lookAt(QVector3D(1, 2, 3), QVector3D(-4, 0.5f, 2), QVector3D(0, 1, 0));
    expectNearQt(m, q, 1e-6, "lookAt");
    // The eye becomes the origin of view space. This is checked in double precision, independently
    // of the float comparison with Qt.
    const Vector3D eye = m.map({1, 2, 3});
    EXPECT_NEAR(eye.length(), 0.0, 1e-15);
}

TEST(Matrix4x4D, ProductSkipsIdentityFactors)
{
    Matrix4x4D t;
    t.translate(1, 2, 3);
    EXPECT_EQ((Matrix4x4D() * t).flags(), quint32(Matrix4x4D::Translation));
    EXPECT_EQ((t * Matrix4x4D()).flags(), quint32(Matrix4x4D::Translation));
    // Multiplying two non-identity matrices gives General even when the product is a plain
    // translation. Calling translate() twice keeps the Translation flag, so builders preserve more
    // short cuts than operator* does.
    const Matrix4x4D tt = t * t;
    EXPECT_EQ(tt.flags(), quint32(Matrix4x4D::General));
    EXPECT_EQ(tt.translation(), Vector3D(2, 4, 6));
    EXPECT_EQ(t.transposed().flags(), quint32(Matrix4x4D::General));
    // Transposing moves the offset from the last column to the bottom row, so the result is no
    // longer a translation and cannot keep that flag.
    EXPECT_EQ(t.transposed()(3, 0), 1.0);
}

TEST(Vector3D, NormalizeRule)
{
    EXPECT_EQ(Vector3D(0, 0, 0).normalized(), Vector3D(0, 0, 0));
    // Vectors that are too short come back unchanged instead of being blown up or turned into NaN,
    // so callers cannot assume unit length. The cut-off lies between 1e-13 here and the 2e-3 that
    // is normalised below.
    EXPECT_EQ(Vector3D(1e-13, 0, 0).normalized(), Vector3D(1e-13, 0, 0));
    const Vector3D n = Vector3D(3, 4, 0).normalized();
    EXPECT_DOUBLE_EQ(n.x, 0.6);
    EXPECT_DOUBLE_EQ(n.y, 0.8);
    Vector3D v(0, -2e-3, 0);
    v.normalize();
    EXPECT_EQ(v, Vector3D(0, -1, 0));
    // Fixes the handedness: x cross y is +z.
    EXPECT_EQ(crossProduct({1, 0, 0}, {0, 1, 0}), Vector3D(0, 0, 1));
    EXPECT_EQ(Vector3D(2, 4, 6) / 2.0, Vector3D(1, 2, 3));
}

TEST(QuaternionD, AgreesWithQtQuaternion)
{
    const Vector3D axes[] = {{0, 0, 1}, {1, 2, 3}, {-1, 0.5, 0.25}};
    // At 179 degrees w is cos(89.5°), about 0.0087, so a conversion from the matrix that divided
    // by w alone would lose digits. The negative angle checks the turning direction.
    const double angles[] = {10, 90, 179, -60};
    for (const Vector3D& a : axes) {
        for (double ang : angles) {
            const QuaternionD q = QuaternionD::fromAxisAndAngle(a, ang);
            const QQuaternion qq = QQuaternion::fromAxisAndAngle(QVector3D(a.x, a.y, a.z), ang);
            // The components are compared without adjusting the sign, so the same one of the two
            // equivalent quaternions as Qt's has to be produced.
            EXPECT_NEAR(q.w, qq.scalar(), 1e-6);
            EXPECT_NEAR(q.x, qq.x(), 1e-6);
            EXPECT_NEAR(q.y, qq.y(), 1e-6);
            EXPECT_NEAR(q.z, qq.z(), 1e-6);
            const Vector3D r = q.rotatedVector({0.3, -0.7, 1.1});
            const QVector3D qr = qq.rotatedVector(QVector3D(0.3f, -0.7f, 1.1f));
            EXPECT_NEAR(r.x, qr.x(), 1e-5);
            EXPECT_NEAR(r.y, qr.y(), 1e-5);
            EXPECT_NEAR(r.z, qr.z(), 1e-5);
            // The rotation matrix of the quaternion turns vectors the same way.
            Matrix4x4D m;
            m.rotateQuaternion(q);
            const Vector3D rm = m.map({0.3, -0.7, 1.1});
            EXPECT_NEAR(rm.x, r.x, 1e-14);
            EXPECT_NEAR(rm.y, r.y, 1e-14);
            EXPECT_NEAR(rm.z, r.z, 1e-14);
            // And the quaternion comes back from that matrix (up to sign).
            const QuaternionD back = QuaternionD::fromRotationMatrix(m);
            // q and -q describe the same rotation, and the matrix cannot tell which one it came
            // from. The sign of the dot product brings both onto the same side before the
            // components are compared.
            const double sgn = (back.w * q.w + back.x * q.x + back.y * q.y + back.z * q.z) < 0 ? -1 : 1;
            EXPECT_NEAR(sgn * back.w, q.w, 1e-12);
            EXPECT_NEAR(sgn * back.x, q.x, 1e-12);
            EXPECT_NEAR(sgn * back.y, q.y, 1e-12);
            EXPECT_NEAR(sgn * back.z, q.z, 1e-12);
        }
    }
}

TEST(QuaternionD, HamiltonProductOrder)
{
    // The two turns do not commute: b * a would take x to y and then on to z, so the expected (0,
    // 1, 0) tells the two orders apart.
    const QuaternionD a = QuaternionD::fromAxisAndAngle({0, 0, 1}, 90);
    const QuaternionD b = QuaternionD::fromAxisAndAngle({1, 0, 0}, 90);
    // a * b applies b first: x stays x under b, then turns to y under a.
    const Vector3D r = (a * b).rotatedVector({1, 0, 0});
    EXPECT_NEAR(r.x, 0, 1e-15);
    EXPECT_NEAR(r.y, 1, 1e-15);
    EXPECT_NEAR(r.z, 0, 1e-15);
}

TEST(QuaternionD, EulerAnglesIncludingGimbalLock)
{
    // Qt's order: yaw about Y, then pitch about X, then roll about Z, applied roll first.
    auto fromEuler = [](double pitch, double yaw, double roll) {
        return QuaternionD::fromAxisAndAngle({0, 1, 0}, yaw) * QuaternionD::fromAxisAndAngle({1, 0, 0}, pitch)
               * QuaternionD::fromAxisAndAngle({0, 0, 1}, roll);
    };
    struct Case
    {
        double pitch, yaw, roll;
        bool gimbal;
    };
    // At a pitch of 90 or -90, yaw and roll turn about the same axis and only their combination
    // can be recovered. For {90, 10, 25} the roll works against the yaw, so the same rotation
    // reads as yaw 10 - 25 = -15 with roll 0.
    const Case cases[] = {{10, 20, 30, false}, {-45, 170, -5, false}, {0, 0, 0, false},
                          {90, 30, 0, true},   {-90, -40, 0, true},   {90, 10, 25, true}};
    for (const Case& c : cases) {
        const QuaternionD q = fromEuler(c.pitch, c.yaw, c.roll);
        double p, y, r;
        q.toEulerAngles(&p, &y, &r);
        // Near the lock, rounding can push the sine of the pitch slightly past 1, where asin
        // returns NaN.
        ASSERT_FALSE(std::isnan(p) || std::isnan(y) || std::isnan(r));
        if (c.gimbal) {
            // The pitch must snap to exactly 90 and the roll to exactly 0. The yaw is not compared
            // directly, because it absorbs the roll; the vector check below covers it.
            EXPECT_EQ(std::fabs(p), 90.0) << c.pitch;
            EXPECT_EQ(r, 0.0) << c.pitch;
        } else {
            EXPECT_NEAR(p, c.pitch, 1e-9);
            EXPECT_NEAR(y, c.yaw, 1e-9);
            EXPECT_NEAR(r, c.roll, 1e-9);
            float qp, qy, qr;
            QQuaternion(q.w, q.x, q.y, q.z).getEulerAngles(&qp, &qy, &qr);
            EXPECT_NEAR(p, qp, 1e-3);
            EXPECT_NEAR(y, qy, 1e-3);
            EXPECT_NEAR(r, qr, 1e-3);
        }
        // The angles read back describe the same rotation.
        const QuaternionD back = fromEuler(p, y, r);
        // Comparing rotated vectors works in the locked cases as well, where the angles differ
        // from the inputs although the rotation is the same. It is also indifferent to the
        // quaternion's sign.
        for (const Vector3D& v : {Vector3D(1, 0, 0), Vector3D(0, 1, 0), Vector3D(0.3, -0.2, 0.9)}) {
            const Vector3D a = q.rotatedVector(v), b = back.rotatedVector(v);
            EXPECT_NEAR(a.x, b.x, 1e-7) << c.pitch << " " << c.yaw << " " << c.roll;
            EXPECT_NEAR(a.y, b.y, 1e-7) << c.pitch << " " << c.yaw << " " << c.roll;
            EXPECT_NEAR(a.z, b.z, 1e-7) << c.pitch << " " << c.yaw << " " << c.roll;
        }
    }
    // An unnormalised quaternion reads the same angles.
    const QuaternionD q = QuaternionD::fromAxisAndAngle({0, 1, 0}, 30);
    double p, y, r;
    // Doubling the components multiplies their products by four, so the conversion must allow for
    // the squared length to read 30 degrees again.
    QuaternionD(2 * q.w, 2 * q.x, 2 * q.y, 2 * q.z).toEulerAngles(&p, &y, &r);
    EXPECT_NEAR(y, 30, 1e-12);
}

TEST(QuaternionD, NormalizeRule)
{
    // A zero quaternion has no direction and is returned as it is, without a division by its
    // length.
    EXPECT_EQ(QuaternionD(0, 0, 0, 0).normalized(), QuaternionD(0, 0, 0, 0));
    const QuaternionD n = QuaternionD(2, 0, 0, 0).normalized();
    EXPECT_EQ(n, QuaternionD(1, 0, 0, 0));
}

TEST(SBoundingBox, Unite)
{
    // The fields run minimum x, y, z and then maximum x, y, z. The second box sticks out at low x
    // and high y only, so maxZ has to stay at 1.
    SBoundingBox a{0, 0, 0, 1, 1, 1};
    a.unite({-1, 0.5f, 0.5f, 0.5f, 2, 0.5f});
    EXPECT_EQ(a.minX, -1.0f);
    EXPECT_EQ(a.maxY, 2.0f);
    EXPECT_EQ(a.maxZ, 1.0f);
    SBoundingBox invalid{1, 1, 1, -1, -1, -1};
    EXPECT_FALSE(invalid.isValid());
    // A box whose minimum exceeds its maximum counts as empty and is replaced by the other box.
    // Taking plain minima would give minX = min(1, 5) = 1 instead of the expected 5.
    invalid.unite({5, 6, 7, 8, 9, 10});
    EXPECT_EQ(invalid.minX, 5.0f);
    EXPECT_EQ(invalid.maxZ, 10.0f);
}

TEST(ScalarHelpers, Values)
{
    // Rounds towards minus infinity, where a plain cast would truncate to -1.
    EXPECT_EQ(floorToInt(-1.5), -2);
    EXPECT_EQ(floorToInt(2.999), 2);
    // Converting NaN or an out-of-range double to int is undefined in C++, so these inputs need
    // defined results: NaN gives 0 and a huge value stops at the largest int.
    EXPECT_EQ(floorToInt(std::nan("")), 0);
    EXPECT_EQ(floorToInt(1e300), 2147483647);
    EXPECT_DOUBLE_EQ(log2d(1024.0), 10.0);
    EXPECT_NEAR(tanDegrees(45.0), 1.0, 1e-15);
    EXPECT_EQ(negatePoint(QPointF(1.5, -2)), QPointF(-1.5, 2));
}

TEST(Geocentric, UnitSpherePlacement)
{
    struct Case
    {
        double lat, lon, h;
        Vector3D out;
    };
    // The y axis points to the north pole, longitude 0 lies on +z and a quarter turn east on +x.
    // The height is in radii above the unit sphere: h = 1 at longitude -pi/2 gives a radius of 2,
    // hence x = -2. At the pole the longitude 1.234 must have no effect.
    const Case cases[] = {
        {0, 0, 0, {0, 0, 1}},         {kPi / 2, 1.234, 0, {0, 1, 0}},   {0, kPi / 2, 0, {1, 0, 0}},
        {0, -kPi / 2, 1, {-2, 0, 0}}, {-kPi / 2, 0, 0.5, {0, -1.5, 0}},
    };
    for (const Case& c : cases) {
        const Vector3D v = geoToUnitSphere(c.lat, c.lon, c.h);
        // The tolerance is needed because the cosine of the double nearest pi/2 is about 6e-17 and
        // not zero.
        EXPECT_NEAR(v.x, c.out.x, 1e-15);
        EXPECT_NEAR(v.y, c.out.y, 1e-15);
        EXPECT_NEAR(v.z, c.out.z, 1e-15);
    }
}
