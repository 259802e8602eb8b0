/*
 * Keeps a view defined by an eye, a target and an up vector, on a scale where the Earth's radius
 * is 1. The setters, zoom() and orbit() change only these vectors. updateView() then derives from
 * them the view matrix, its inverse and the inherited latitude, longitude, altitude, pitch and
 * orientation, which stay stale until it runs. It also rewrites the stored up vector, and the
 * target when that coincides with the eye.
 */
#include "geo/CLookAtCamera.h"

#include "geo/GeoConstants.h"
#include "geo/Geocentric.h"
#include "geo/QuaternionD.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double kDefaultLatitudeDeg = 43.5748323;
constexpr double kDefaultLongitudeDeg = 39.7285534;
constexpr double kDefaultAltitudeM = 500.0;
constexpr double kMouseDegreesPerPixel = 0.05;
constexpr double kZoomRate = 0.0005;

// The tolerance is relative to the smaller magnitude, so a value compared with zero matches only
// if it is exactly zero.
bool fuzzyEqual(double a, double b)
{
    return a == b || std::fabs(a - b) * 1e12 <= std::min(std::fabs(a), std::fabs(b));
}

bool fuzzyEqual(const Vector3D& a, const Vector3D& b)
{
    return fuzzyEqual(a.x, b.x) && fuzzyEqual(a.y, b.y) && fuzzyEqual(a.z, b.z);
}

bool isNearZero(const Vector3D& v)
{
    return geo::fuzzyIsNull(v.x) && geo::fuzzyIsNull(v.y) && geo::fuzzyIsNull(v.z);
}
} // namespace

CLookAtCamera::CLookAtCamera()
{
    m_viewport = QRect(0, 0, 1024, 768);
    m_autoFit = true;
    setFrustumAngles(-30.0f, 30.0f, 20.0f, -20.0f);
    fitFieldOfView();
    CLookAtCamera::setPosition(kDefaultLatitudeDeg, kDefaultLongitudeDeg, kDefaultAltitudeM);
    m_target = geoToUnitSphere(kDefaultLatitudeDeg * geo::kDegToRad, kDefaultLongitudeDeg * geo::kDegToRad, 0.0);
    // The eye starts straight above the target, which leaves updateView() no plane to take an up
    // vector from. It is therefore seeded here with world x minus its part along the target
    // direction.
    const Vector3D t = m_target.normalized();
    const Vector3D x(1.0, 0.0, 0.0);
    m_up = (x - t * dotProduct(x, t)).normalized();
    CLookAtCamera::updateView();
    updateNearFar();
    updateProjectionMatrix();
}

CLookAtCamera::~CLookAtCamera() = default;

void CLookAtCamera::zoom(int wheelDelta)
{
    const Vector3D toTarget = m_target - m_eye;
    // The factor is exponential so that opposite wheel steps cancel: +120 gives exp(0.06), about
    // 1.062 times the distance, and -120 gives about 0.942 times.
    const Vector3D eye = m_target - toTarget * std::exp(kZoomRate * wheelDelta);
    // Extreme deltas would put the eye on the target (where the view is undefined) or at infinity.
    const double distance = (m_target - eye).length();
    if (std::isfinite(distance) && distance > 0.0)
        m_eye = eye;
}

void CLookAtCamera::setTarget(const Vector3D& target)
{
    m_target = target;
}

void CLookAtCamera::setPosition(double latitudeDeg, double longitudeDeg, double altitudeM)
{
    m_eye = geoToUnitSphere(latitudeDeg * geo::kDegToRad, longitudeDeg * geo::kDegToRad, altitudeM / geo::kEarthRadius);
}

void CLookAtCamera::updateView()
{
    // Eye on the target: look at the Earth's centre instead.
    if (fuzzyEqual(m_eye, m_target))
        m_target = Vector3D(0.0, 0.0, 0.0);

    const Vector3D f = (m_target - m_eye).normalized();
    const Vector3D e = m_eye.normalized();
    const Vector3D t = m_target.normalized();

    // The up vector is the normal of the plane through the centre, the eye and the target; when the three lie
    // on one line the stored up vector decides.
    Vector3D u;
    const Vector3D a = crossProduct(t, e).normalized();
    if (!isNearZero(a)) {
        m_up = a;
        // u is perpendicular to the line of sight and lies in the plane, so it is up on the
        // screen, while the normal kept in m_up points to the right.
        u = crossProduct(a, f).normalized();
    } else {
        u = crossProduct(m_up, f).normalized();
        m_up = crossProduct(f, u).normalized();
    }

    Matrix4x4D view;
    view.lookAt(m_eye, m_target, u);
    m_view = view;
    m_inverseView = m_view.inverted();

    // The base fields follow the eye.
    m_altitude = m_eye.length() - 1.0;
    m_latitude = std::asin(std::max(-1.0, std::min(1.0, e.y)));
    m_longitude = std::atan2(e.x, e.z);
    // Looking straight down makes the dot product -1, the angle 180 and the pitch -90; a
    // horizontal view gives 0. The clamp keeps rounding from turning acos() into NaN.
    m_pitch = 90.0 - std::acos(std::max(-1.0, std::min(1.0, dotProduct(e, f)))) * geo::kRadToDeg;

    // Orientation such that view = Rx(-90 - pitch) T(0, 0, -(1 + altitude)) R(orientation).
    Matrix4x4D base;
    base.rotate(-90.0 - m_pitch, 1.0, 0.0, 0.0);
    base.translate(0.0, 0.0, -1.0 - m_altitude);
    // Since view = base * R, multiplying by the inverse of base leaves only the rotation.
    m_orientation = QuaternionD::fromRotationMatrix(base.inverted() * m_view);
}

void CLookAtCamera::setUpVector(const Vector3D& up)
{
    m_up = up.normalized();
}

void CLookAtCamera::orbit(int dx, int dy)
{
    Vector3D v = m_eye - m_target;
    const Vector3D n = m_target.normalized();
    const QuaternionD q1 = QuaternionD::fromAxisAndAngle(n, -kMouseDegreesPerPixel * dx).normalized();
    v = q1.rotatedVector(v);
    // The tilt axis has to turn with the eye before it is used below, or the vertical motion would
    // tilt about the old direction.
    m_up = q1.rotatedVector(m_up);
    const QuaternionD q2 = QuaternionD::fromAxisAndAngle(m_up, -kMouseDegreesPerPixel * dy).normalized();
    v = q2.rotatedVector(v);
    m_eye = m_target + v;
}

void CLookAtCamera::setTargetGeo(double latitudeDeg, double longitudeDeg, double altitudeM)
{
    m_target =
        geoToUnitSphere(latitudeDeg * geo::kDegToRad, longitudeDeg * geo::kDegToRad, altitudeM / geo::kEarthRadius);
}

void CLookAtCamera::moveTargetGeo(double latitudeDeg, double longitudeDeg, double altitudeM)
{
    const Vector3D previous = m_target;
    setTargetGeo(latitudeDeg, longitudeDeg, altitudeM);
    m_eye += m_target - previous;
}
