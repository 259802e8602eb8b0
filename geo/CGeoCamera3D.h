#pragma once

#include "geo/IGeoCamera3D.h"
#include "geo/Matrix4x4D.h"
#include "geo/QuaternionD.h"
#include "geo/Vector3D.h"

#include <QMatrix4x4>
#include <QPoint>
#include <QRect>
#include <QVector3D>

#include <array>

// Camera of the 3D view: a viewpoint placed geodetically over the Earth sphere of the 3D world frame (lengths
// in Earth radii, +Y to the north pole, latitude 0 / longitude 0 on +Z), looking with a heading and a pitch
// through an off-axis perspective frustum given by four angles.
//
// The orientation quaternion maps world vectors into the local frame of the camera position: +Z the outward
// vertical, +Y the heading direction, +X to its right. The view matrix is
// Rx(-90 - pitch) T(0, 0, -(1 + altitude)) R(orientation).
//
// The camera has no lock of its own; the shared instance is guarded by its owner. Copying (operator=) copies
// every member.
class CGeoCamera3D : public IGeoCamera3D
{
public:
    CGeoCamera3D();
    CGeoCamera3D(const CGeoCamera3D&) = default;
    CGeoCamera3D& operator=(const CGeoCamera3D&) = default;
    ~CGeoCamera3D() override;

    // ICamera
    double aspectRatio() const override;
    int width() const override;
    int height() const override;
    void resize(int width, int height) override;

    // ICamera3DParams
    double horizontalFov() const override;
    double verticalFov() const override;
    double nearPlane() const override;
    double farPlane() const override;
    QMatrix4x4 projectionMatrixF() const override;
    Matrix4x4D projectionMatrix() const override;
    Matrix4x4D inverseProjectionMatrix() const override;
    Matrix4x4D viewMatrix() const override;
    Matrix4x4D inverseViewMatrix() const override;

    // ICamera3D
    void zoom(int wheelDelta) override;
    void pan(const QPoint& pixelOffset) override;
    void rotate(const QPoint& pixelOffset) override;
    void setTarget(const Vector3D& target) override;
    void update() override;
    double distanceFromCenter() const override;
    void setFrustumAngles(float left, float right, float top, float bottom) override;
    double clipDistance() const override;

    // IGeoCamera3D
    double latitude() const override;
    double longitude() const override;
    double altitude() const override;
    double pitch() const override;
    double altitudeRadii() const override;
    double horizonDistance() const override;
    QuaternionD orientation() const override;
    void setPosition(double latitudeDeg, double longitudeDeg, double altitudeM) override;
    void setOrientation(double headingDeg, double pitchDeg, double rollDeg) override;
    void setOrientationQuaternion(const QuaternionD& orientation) override;
    void setPitch(double pitchDeg) override;
    void setAltitude(double altitudeM) override;

    virtual double earthRadius() const;
    // The three values the host's pose commands carry along (the precipitation's "velocity").
    virtual QVector3D auxiliaryValues() const;
    virtual QRect viewport() const;
    // Frustum angles symmetric about the view axis; refitted to the viewport when auto-fit is on. The matrices
    // are rebuilt by the next update().
    virtual void setFieldOfView(double horizontalDeg, double verticalDeg);
    // Eye-space normals of the frustum planes, pointing inwards: near, far, left, right, bottom, top.
    virtual std::array<Vector3D, 6> frustumPlaneNormals() const;
    virtual std::array<Vector3D, 6> secondPlaneBlock() const;
    virtual void updateViewMatrix();
    virtual void updateProjection();
    virtual void addOffset1(float delta);
    virtual void addOffset3(float delta);
    virtual void addOffset2(float delta);
    virtual void updateView();
    virtual void updateNearFar();
    virtual void updateProjectionMatrix();

    // Mouse rotation: the heading grows by 0.05 degree per pixel of dx, the pitch falls by 0.05 degree per
    // pixel of dy (kept within -90..90).
    void rotateByMouse(const QPoint& pixelOffset);
    // Keeps the frustum consistent with the viewport's aspect ratio (the wider extent keeps its angle).
    void fitFieldOfView();
    // Viewport pixel of a geodetic point (degrees, metres); (-1, -1) when it is behind the camera or outside
    // the frustum.
    QPoint geoToScreen(double latitudeDeg, double longitudeDeg, double altitudeM) const;
    // True when the point lies within the sum of the camera's and the point's horizon distances; the distance
    // from the camera (Earth radii) is written to `distance`.
    bool isGeoPointVisible(double latitudeDeg, double longitudeDeg, double altitudeM, double& distance) const;
    // Points the view at a geodetic point; orientation, position and pitch stay, so the next update() replaces
    // this view.
    void lookAtGeoPoint(double latitudeDeg, double longitudeDeg, double altitudeM);
    // Applies a per-eye pose (metres) to the view, for stereo.
    void applyEyeTransform(const Matrix4x4D& eyePose);
    // Copies the pose and the projection (not the ground height, Euler angles, offsets or update times).
    void copyStateTo(CGeoCamera3D& other) const;
    // Copies the orientation, the view and the inverse view only (a display channel's changed offset).
    void copyViewTo(CGeoCamera3D& other) const;

    bool autoFit() const { return m_autoFit; }
    void setAutoFit(bool on) { m_autoFit = on; }
    float frustumLeft() const { return m_left; }
    float frustumRight() const { return m_right; }
    float frustumTop() const { return m_top; }
    float frustumBottom() const { return m_bottom; }
    // Height of the ground under the camera (Earth radii), kept by the camera's owner; zoom and pan measure
    // the height above it.
    float groundHeight() const { return m_groundHeight; }
    void setGroundHeight(float radii) { m_groundHeight = radii; }
    double eulerAngleX() const { return m_eulerX; }
    double eulerAngleZ() const { return m_eulerZ; }
    float offset(int index) const { return m_offsets[index]; }
    void setAuxiliaryValues(const QVector3D& values) { m_auxiliary = values; }
    // Times (seconds) of the latest and of the previous pose update.
    double latestUpdateTime() const { return m_latestUpdateTime; }
    double previousUpdateTime() const { return m_previousUpdateTime; }
    void shiftUpdateTimes(double now)
    {
        m_previousUpdateTime = m_latestUpdateTime;
        m_latestUpdateTime = now;
    }

    static QuaternionD quaternionX(double angleRad);
    static QuaternionD quaternionY(double angleRad);
    static QuaternionD quaternionZ(double angleRad);

protected:
    bool m_autoFit = true;
    float m_left = -30.0f;
    float m_right = 30.0f;
    float m_top = 20.0f;
    float m_bottom = -20.0f;
    QRect m_viewport;
    double m_near = 0.0;
    double m_far = 0.0;
    double m_latitude = 0.0;
    double m_longitude = 0.0;
    double m_altitude = 0.0;
    float m_groundHeight = 0.0f;
    double m_eulerX = 0.0;
    double m_eulerZ = 0.0;
    double m_pitch = -10.0;
    float m_offsets[3] = {0.0f, 0.0f, 0.0f};
    QVector3D m_auxiliary;
    QuaternionD m_orientation;
    QMatrix4x4 m_projectionF;
    Matrix4x4D m_projection;
    Matrix4x4D m_inverseProjection;
    Matrix4x4D m_view;
    Matrix4x4D m_inverseView;
    std::array<Vector3D, 6> m_planeNormals;
    std::array<Vector3D, 6> m_secondPlanes;
    double m_latestUpdateTime = 0.0;
    double m_previousUpdateTime = 0.0;
};
