/*
 * Turns a geodetic pose and four frustum angles into view and projection matrices and projects
 * points with them. The orientation quaternion is the master of the position: each updateView
 * derives latitude and longitude from it, while altitude and pitch are kept apart. Pose setters
 * end with a rebuild, but setFrustumAngles and setFieldOfView only store angles until
 * updateProjection or update runs. A change of altitude needs both rebuilds, as the far plane
 * follows the horizon. lookAtGeoPoint and applyEyeTransform write to the view matrices alone, so
 * the next updateView discards their effect.
 */
#include "geo/CGeoCamera3D.h"

#include "geo/GeoConstants.h"
#include "geo/Geocentric.h"

#include <algorithm>
#include <cmath>

namespace
{
// Default position: 43.5748323 N, 39.7285534 E, 500 m.
constexpr double kDefaultLatitude = 0.7605242946393734;
constexpr double kDefaultLongitude = 0.6933940638843878;
constexpr double kDefaultAltitudeM = 500.0;
// 2^-26 Earth radii, about 9.5 cm.
constexpr double kNearPlane = 1.0 / 67108864.0;
// The far plane and clip distance never fall below 1000 m.
constexpr double kMinimumFar = 1000.0 / geo::kEarthRadius;
constexpr double kMouseDegreesPerPixel = 0.05;
constexpr double kZoomRate = 0.0005;

// Rounding can push a matrix element just past 1, where asin would return NaN.
double clampUnit(double v)
{
    return std::max(-1.0, std::min(1.0, v));
}

// Nearest integer, halves upwards.
int roundHalfUp(double v)
{
    return static_cast<int>(std::floor(v + 0.5));
}
} // namespace

// Components run w, x, y, z and use the half angle: 90 degrees gives (0.7071, 0.7071, 0, 0).
QuaternionD CGeoCamera3D::quaternionX(double angleRad)
{
    return QuaternionD(std::cos(angleRad / 2.0), std::sin(angleRad / 2.0), 0.0, 0.0).normalized();
}

QuaternionD CGeoCamera3D::quaternionY(double angleRad)
{
    return QuaternionD(std::cos(angleRad / 2.0), 0.0, std::sin(angleRad / 2.0), 0.0).normalized();
}

QuaternionD CGeoCamera3D::quaternionZ(double angleRad)
{
    return QuaternionD(std::cos(angleRad / 2.0), 0.0, 0.0, std::sin(angleRad / 2.0)).normalized();
}

CGeoCamera3D::CGeoCamera3D()
    : m_viewport(0, 0, 1024, 768), m_latitude(kDefaultLatitude), m_longitude(kDefaultLongitude),
      m_altitude(kDefaultAltitudeM / geo::kEarthRadius)
{
    // The right factor acts first: Y(-longitude) brings the camera's meridian over +Z, then
    // X(latitude) tilts the local vertical onto +Z. Without a Z factor the heading is north.
    m_orientation = (quaternionX(m_latitude) * quaternionY(-m_longitude)).normalized();
    // The projection built by update() reads the angles, so the fit comes first.
    fitFieldOfView();
    CGeoCamera3D::update();
}

CGeoCamera3D::~CGeoCamera3D() = default;

double CGeoCamera3D::aspectRatio() const
{
    const int h = height();
    if (h == 0)
        return 0.0;
    return static_cast<float>(width()) / static_cast<float>(h);
}

int CGeoCamera3D::width() const
{
    return m_viewport.right() - m_viewport.left() + 1;
}

int CGeoCamera3D::height() const
{
    return m_viewport.bottom() - m_viewport.top() + 1;
}

void CGeoCamera3D::resize(int width, int height)
{
    // The viewport moves to (0, 0). Only the projection depends on its size, so the view matrix is
    // left alone.
    m_viewport = QRect(0, 0, width, height);
    if (m_autoFit)
        fitFieldOfView();
    updateProjection();
}

double CGeoCamera3D::horizontalFov() const
{
    return m_right - m_left;
}

double CGeoCamera3D::verticalFov() const
{
    return m_top - m_bottom;
}

double CGeoCamera3D::nearPlane() const
{
    return m_near;
}

double CGeoCamera3D::farPlane() const
{
    return m_far;
}

QMatrix4x4 CGeoCamera3D::projectionMatrixF() const
{
    return m_projectionF;
}

Matrix4x4D CGeoCamera3D::projectionMatrix() const
{
    return m_projection;
}

Matrix4x4D CGeoCamera3D::inverseProjectionMatrix() const
{
    return m_inverseProjection;
}

Matrix4x4D CGeoCamera3D::viewMatrix() const
{
    return m_view;
}

Matrix4x4D CGeoCamera3D::inverseViewMatrix() const
{
    return m_inverseView;
}

void CGeoCamera3D::zoom(int wheelDelta)
{
    const double ground = m_groundHeight;
    // At or below the ground there is no positive height to scale, so zooming restarts from one
    // metre above it.
    const double aboveGround = m_altitude > ground ? m_altitude - ground : 1.0 / geo::kEarthRadius;
    // Equal and opposite deltas cancel: 120 multiplies the height above ground by exp(0.06), about
    // 1.062, and -120 divides by the same factor.
    m_altitude = ground + aboveGround * std::exp(kZoomRate * wheelDelta);
    updateNearFar();
    updateViewMatrix();
    updateProjection();
}

void CGeoCamera3D::pan(const QPoint& pixelOffset)
{
    // The drag speed grows with the height above ground: at one Earth radius a pixel turns the
    // globe by 0.1 degree.
    const double degreesPerPixel = std::fabs(m_altitude - m_groundHeight) * 0.1;
    const double ax = pixelOffset.y() * degreesPerPixel * geo::kDegToRad;
    const double ay = pixelOffset.x() * degreesPerPixel * geo::kDegToRad;
    // The new rotations stand on the left, so they act in the camera's local frame and the drag
    // follows the current heading. updateViewMatrix then reads the new latitude and longitude out
    // of the result.
    m_orientation = (quaternionX(ax) * quaternionY(ay) * m_orientation).normalized();
    updateViewMatrix();
}

void CGeoCamera3D::rotate(const QPoint& pixelOffset)
{
    rotateByMouse(pixelOffset);
}

void CGeoCamera3D::setTarget(const Vector3D&)
{}

void CGeoCamera3D::update()
{
    updateViewMatrix();
    updateProjection();
}

double CGeoCamera3D::distanceFromCenter() const
{
    return (1.0 + m_altitude) * geo::kEarthRadius;
}

void CGeoCamera3D::setFrustumAngles(float left, float right, float top, float bottom)
{
    m_left = left;
    m_right = right;
    m_top = top;
    m_bottom = bottom;
}

double CGeoCamera3D::clipDistance() const
{
    return std::max(horizonDistance(), kMinimumFar);
}

double CGeoCamera3D::latitude() const
{
    return m_latitude;
}

double CGeoCamera3D::longitude() const
{
    return m_longitude;
}

double CGeoCamera3D::altitude() const
{
    return m_altitude * geo::kEarthRadius;
}

double CGeoCamera3D::pitch() const
{
    return m_pitch;
}

double CGeoCamera3D::altitudeRadii() const
{
    return m_altitude;
}

double CGeoCamera3D::horizonDistance() const
{
    const double a = std::max(m_altitude, 0.0);
    // Length of the tangent to the unit sphere, sqrt((1 + a)^2 - 1): altitude 3 gives sqrt(15),
    // about 3.87. Altitudes below the surface count as 0, which keeps the root real.
    return std::sqrt(a * (a + 2.0));
}

QuaternionD CGeoCamera3D::orientation() const
{
    return m_orientation;
}

void CGeoCamera3D::setPosition(double latitudeDeg, double longitudeDeg, double altitudeM)
{
    m_latitude = latitudeDeg * geo::kDegToRad;
    m_longitude = longitudeDeg * geo::kDegToRad;
    m_altitude = altitudeM / geo::kEarthRadius;
    // The heading falls back to north here, so a heading has to be set after the position.
    m_orientation = (quaternionX(m_latitude) * quaternionY(-m_longitude)).normalized();
    update();
}

void CGeoCamera3D::setOrientation(double headingDeg, double pitchDeg, double)
{
    m_pitch = pitchDeg;
    // The quaternion is built anew from the current latitude and longitude, which must already be
    // right. The heading is applied last, about the local vertical, and so does not move the
    // camera.
    m_orientation =
        (quaternionZ(headingDeg * geo::kDegToRad) * quaternionX(m_latitude) * quaternionY(-m_longitude)).normalized();
    update();
}

void CGeoCamera3D::setOrientationQuaternion(const QuaternionD& orientation)
{
    // The position comes with the quaternion: update() derives latitude and longitude from it,
    // while altitude and pitch stay.
    m_orientation = orientation;
    update();
}

void CGeoCamera3D::setPitch(double pitchDeg)
{
    m_pitch = pitchDeg;
    update();
}

void CGeoCamera3D::setAltitude(double altitudeM)
{
    m_altitude = altitudeM / geo::kEarthRadius;
    update();
}

double CGeoCamera3D::earthRadius() const
{
    return geo::kEarthRadius;
}

QVector3D CGeoCamera3D::auxiliaryValues() const
{
    return m_auxiliary;
}

QRect CGeoCamera3D::viewport() const
{
    return m_viewport;
}

void CGeoCamera3D::setFieldOfView(double horizontalDeg, double verticalDeg)
{
    m_left = static_cast<float>(-horizontalDeg / 2.0);
    m_right = static_cast<float>(horizontalDeg / 2.0);
    m_top = static_cast<float>(verticalDeg / 2.0);
    m_bottom = static_cast<float>(-verticalDeg / 2.0);
    // In a landscape viewport the vertical angle just stored is replaced: 60 by 40 degrees at 1024
    // by 768 becomes 60 by about 46.8.
    if (m_autoFit)
        fitFieldOfView();
}

std::array<Vector3D, 6> CGeoCamera3D::frustumPlaneNormals() const
{
    return m_planeNormals;
}

std::array<Vector3D, 6> CGeoCamera3D::secondPlaneBlock() const
{
    return m_secondPlanes;
}

void CGeoCamera3D::updateViewMatrix()
{
    updateView();
}

void CGeoCamera3D::updateProjection()
{
    // The matrix is built from the near and far planes, so they must be current first.
    updateNearFar();
    updateProjectionMatrix();
}

void CGeoCamera3D::addOffset1(float delta)
{
    m_offsets[0] += delta;
}

void CGeoCamera3D::addOffset3(float delta)
{
    m_offsets[2] += delta;
}

void CGeoCamera3D::addOffset2(float delta)
{
    m_offsets[1] += delta;
}

void CGeoCamera3D::updateView()
{
    Matrix4x4D view;
    // A point meets the last of these calls first: it is rotated into the local frame, lowered by
    // the camera's distance from the Earth's centre, then pitched. Pitch 0 turns by -90 degrees
    // and looks along the heading; pitch -90 turns by 0 and looks straight down.
    view.rotate(-90.0 - m_pitch, 1.0, 0.0, 0.0);
    view.translate(0.0, 0.0, -1.0 - m_altitude);
    view.rotateQuaternion(m_orientation);
    m_view = view;

    // The third row of the orientation's rotation is the camera's radial direction.
    Matrix4x4D rotation;
    rotation.rotateQuaternion(m_orientation);
    // Reading the position back keeps it in step with pan and setOrientationQuaternion, which
    // change only the quaternion.
    m_latitude = std::asin(clampUnit(rotation(2, 1)));
    m_longitude = std::atan2(rotation(2, 0), rotation(2, 2));

    m_inverseView = m_view.inverted();

    double yaw = 0.0;
    m_orientation.toEulerAngles(&m_eulerX, &yaw, &m_eulerZ);
}

void CGeoCamera3D::updateNearFar()
{
    m_near = kNearPlane;
    // No point of the sphere's surface is visible past the horizon, so that distance bounds the
    // depth range; the minimum keeps a usable range for a camera near the ground.
    m_far = std::max(horizonDistance(), kMinimumFar);
}

void CGeoCamera3D::updateProjectionMatrix()
{
    const double tl = std::tan(m_left * geo::kDegToRad);
    const double tr = std::tan(m_right * geo::kDegToRad);
    const double tb = std::tan(m_bottom * geo::kDegToRad);
    const double tt = std::tan(m_top * geo::kDegToRad);

    Matrix4x4D projection;
    // Equal tangents or equal planes would divide by zero; the default-constructed matrix is used
    // then.
    if (tl != tr && tb != tt && m_near != m_far) {
        // Filled column by column. The -1 makes w the distance in front of the eye (-z), and depth
        // runs from -1 at the near plane to 1 at the far plane. e[8] and e[9] shift the image
        // centre when the angles are not symmetric.
        double e[16] = {};
        e[0] = 2.0 / (tr - tl);
        e[8] = (tr + tl) / (tr - tl);
        e[5] = 2.0 / (tt - tb);
        e[9] = (tt + tb) / (tt - tb);
        e[10] = -(m_far + m_near) / (m_far - m_near);
        e[14] = -2.0 * m_far * m_near / (m_far - m_near);
        e[11] = -1.0;
        projection = Matrix4x4D(e);
        projection.setFlags(Matrix4x4D::General);
    }
    m_projection = projection;
    m_inverseProjection = m_projection.inverted();
    m_projectionF = m_projection.toQMatrix4x4();

    // Side planes from the rows of the projection (first three columns).
    const auto row = [&](int r) { return Vector3D(m_projection(r, 0), m_projection(r, 1), m_projection(r, 2)); };
    const Vector3D r0 = row(0);
    const Vector3D r1 = row(1);
    const Vector3D r3 = row(3);
    m_planeNormals[0] = Vector3D(0.0, 0.0, -1.0);
    m_planeNormals[1] = Vector3D(0.0, 0.0, 1.0);
    // A point is inside the left plane when x >= -w, that is (r3 + r0) . p >= 0; the other three
    // follow in the same way. These planes pass through the eye, so a normal describes each of
    // them fully.
    m_planeNormals[2] = (r3 + r0).normalized();
    m_planeNormals[3] = (r3 - r0).normalized();
    m_planeNormals[4] = (r3 + r1).normalized();
    m_planeNormals[5] = (r3 - r1).normalized();
}

void CGeoCamera3D::rotateByMouse(const QPoint& pixelOffset)
{
    // A left factor about Z leaves the third row of the rotation unchanged, so latitude and
    // longitude stay while the heading turns.
    m_orientation =
        (quaternionZ(kMouseDegreesPerPixel * pixelOffset.x() * geo::kDegToRad) * m_orientation).normalized();
    m_pitch = std::max(-90.0, std::min(90.0, m_pitch - kMouseDegreesPerPixel * pixelOffset.y()));
    updateViewMatrix();
}

void CGeoCamera3D::fitFieldOfView()
{
    const double aspect = aspectRatio();
    if (aspect > 1.0) {
        // Image extents are proportional to tangents, not to angles: a half angle of 30 degrees at
        // 4:3 gives atan(0.5774 / 1.3333), about 23.4 degrees.
        const double t = std::tan((m_right - m_left) / 2.0 * geo::kDegToRad);
        m_top = static_cast<float>(std::atan(t / aspect) * geo::kRadToDeg);
        m_bottom = -m_top;
    } else {
        const double t = std::tan((m_top - m_bottom) / 2.0 * geo::kDegToRad);
        m_right = static_cast<float>(std::atan(t * aspect) * geo::kRadToDeg);
        m_left = -m_right;
    }
}

// Works from the matrices as last built. Depth is not tested, so a point beyond the far plane or
// behind the Earth's curve still gets a pixel.
QPoint CGeoCamera3D::geoToScreen(double latitudeDeg, double longitudeDeg, double altitudeM) const
{
    const Vector3D p =
        geoToUnitSphere(latitudeDeg * geo::kDegToRad, longitudeDeg * geo::kDegToRad, altitudeM / geo::kEarthRadius);
    const Vector3D e = m_view.mapPoint(p);
    const double in[4] = {e.x, e.y, e.z, 1.0};
    double c[4];
    m_projection.mapVector4(in, c);
    // A point in the eye plane (w = 0) has no image: it is treated like one behind the camera.
    if (!(c[3] > 0.0) || std::fabs(c[0]) > c[3] || std::fabs(c[1]) > c[3])
        return QPoint(-1, -1);
    const int w = width();
    const int h = height();
    const int x = roundHalfUp((c[0] / c[3] * 0.5 + 0.5) * w);
    // Clip y points up and pixel rows run down: the centre of a 1024 by 768 viewport becomes x =
    // 512 and y = 768 - 384 - 1 = 383.
    const int y = h - roundHalfUp((c[1] / c[3] * 0.5 + 0.5) * h) - 1;
    return QPoint(x, y);
}

bool CGeoCamera3D::isGeoPointVisible(double latitudeDeg, double longitudeDeg, double altitudeM, double& distance) const
{
    const double a = altitudeM / geo::kEarthRadius;
    const Vector3D p = geoToUnitSphere(latitudeDeg * geo::kDegToRad, longitudeDeg * geo::kDegToRad, a);
    distance = (p - m_inverseView.translation()).length();
    const double pointAltitude = std::max(a, 0.0);
    // The line of sight just touches the sphere when the distance equals the two tangent lengths
    // together. A point on the surface adds 0, so the camera's own horizon decides. The distance
    // is written even when the result is false.
    return distance <= std::sqrt(pointAltitude * (pointAltitude + 2.0)) + horizonDistance();
}

void CGeoCamera3D::lookAtGeoPoint(double latitudeDeg, double longitudeDeg, double altitudeM)
{
    const Vector3D eye = geoToUnitSphere(m_latitude, m_longitude, m_altitude);
    const Vector3D target =
        geoToUnitSphere(latitudeDeg * geo::kDegToRad, longitudeDeg * geo::kDegToRad, altitudeM / geo::kEarthRadius);
    Vector3D up = eye.normalized();
    // An up vector nearly parallel to the view direction leaves the roll undefined. Within about
    // 26 degrees of the vertical it is replaced by a vector at right angles to it: the dot product
    // is xz + yz - zx - zy = 0.
    if (std::fabs(dotProduct((target - eye).normalized(), up)) > 0.9)
        up = Vector3D(up.z, up.z, -up.x - up.y).normalized();
    Matrix4x4D view;
    view.lookAt(eye, target, up);
    m_view = view;
    m_inverseView = m_view.inverted();
}

void CGeoCamera3D::applyEyeTransform(const Matrix4x4D& eyePose)
{
    Matrix4x4D toMetres;
    toMetres.scale(geo::kEarthRadius, geo::kEarthRadius, geo::kEarthRadius);
    Matrix4x4D toRadii;
    toRadii.scale(1.0 / geo::kEarthRadius, 1.0 / geo::kEarthRadius, 1.0 / geo::kEarthRadius);
    // The two scalings cancel for the rotation and convert only the eye offset from metres to
    // radii. The pose multiplies the current inverse view, so repeated calls add up until
    // updateView rebuilds it.
    m_inverseView = m_inverseView * toRadii * eyePose * toMetres;
    Matrix4x4D general = m_inverseView;
    general.setFlags(Matrix4x4D::General);
    m_view = general.inverted();
}

void CGeoCamera3D::copyStateTo(CGeoCamera3D& other) const
{
    // The matrices are copied rather than rebuilt, so a view set by lookAtGeoPoint or
    // applyEyeTransform carries over.
    other.m_autoFit = m_autoFit;
    other.m_latitude = m_latitude;
    other.m_longitude = m_longitude;
    other.m_altitude = m_altitude;
    other.m_pitch = m_pitch;
    other.m_orientation = m_orientation;
    other.m_projectionF = m_projectionF;
    other.m_projection = m_projection;
    other.m_inverseProjection = m_inverseProjection;
    other.m_planeNormals = m_planeNormals;
    other.m_view = m_view;
    other.m_near = m_near;
    other.m_far = m_far;
    other.m_left = m_left;
    other.m_right = m_right;
    other.m_top = m_top;
    other.m_bottom = m_bottom;
    other.m_viewport = m_viewport;
    other.m_inverseView = m_inverseView;
}

void CGeoCamera3D::copyViewTo(CGeoCamera3D& other) const
{
    // The target's latitude and longitude keep their old values until its next updateView reads
    // them from the orientation.
    other.m_orientation = m_orientation;
    other.m_view = m_view;
    other.m_inverseView = m_inverseView;
}
