/*
 * Builds the view matrix from a position and angles set from outside. The position is held as an
 * orientation quaternion plus an altitude, the angles stay in degrees, and updateView() multiplies
 * them all together. The setters leave the matrices stale until then.
 */
#include "geo/CManagedCamera.h"

#include "geo/GeoConstants.h"

CManagedCamera::CManagedCamera()
{
    m_pitch = -90.0;
    m_autoFit = false;
    m_orientation = (quaternionX(m_latitude) * quaternionY(-m_longitude)).normalized();
    update();
}

CManagedCamera::~CManagedCamera() = default;

void CManagedCamera::setPosition(double latitudeDeg, double longitudeDeg, double altitudeM)
{
    m_latitude = latitudeDeg * geo::kDegToRad;
    m_longitude = longitudeDeg * geo::kDegToRad;
    m_altitude = altitudeM / geo::kEarthRadius;
    // Turning by minus the longitude about y, then by the latitude about x, brings the camera's
    // ground point onto +z, the axis along which updateView() translates.
    m_orientation = (quaternionX(m_latitude) * quaternionY(-m_longitude)).normalized();
}

void CManagedCamera::setOrientation(double headingDeg, double pitchDeg, double rollDeg)
{
    m_heading = static_cast<float>(headingDeg);
    m_pitch = pitchDeg;
    m_roll = static_cast<float>(rollDeg);
}

void CManagedCamera::updateView()
{
    // The host's pose first, the display channel's fixed offset last (in eye space).
    Matrix4x4D view;
    view.rotate(-m_channelRoll, 0.0, 0.0, 1.0);
    view.rotate(-m_channelPitch, 1.0, 0.0, 0.0);
    view.rotate(m_channelYaw, 0.0, 1.0, 0.0);
    view.rotate(m_roll, 0.0, 0.0, 1.0);
    view.rotate(-90.0 - m_pitch, 1.0, 0.0, 0.0);
    view.rotate(m_heading, 0.0, 0.0, 1.0);
    view.translate(0.0, 0.0, -1.0 - m_altitude);
    view.rotateQuaternion(m_orientation);
    m_view = view;
    m_inverseView = m_view.inverted();
}
