#pragma once

#include "geo/CGeoCamera3D.h"
#include "geo/Vector3D.h"

// The free camera that orbits a target point: an eye point, a target point and an up vector in world
// coordinates (Earth radii). The wheel moves the eye towards or away from the target, the mouse orbits it
// about the target. The base fields (position, altitude, pitch, orientation) follow the eye at each update.
// Nothing here updates the camera by itself: the owner calls update() once after a batch of changes.
class CLookAtCamera : public CGeoCamera3D
{
public:
    CLookAtCamera();
    ~CLookAtCamera() override;

    // Moves the eye along the line to the target by the factor exp(0.0005 delta); the eye never reaches it.
    void zoom(int wheelDelta) override;
    void setTarget(const Vector3D& target) override;
    // Places the eye (degrees, metres).
    void setPosition(double latitudeDeg, double longitudeDeg, double altitudeM) override;
    void updateView() override;
    virtual void setUpVector(const Vector3D& up);
    // Horizontal motion turns the eye about the target's vertical, vertical motion tilts it about the up
    // vector, 0.05 degree per pixel.
    virtual void orbit(int dx, int dy);

    void setTargetGeo(double latitudeDeg, double longitudeDeg, double altitudeM);
    // Moves the target and the eye by the same vector, so the view keeps its offset.
    void moveTargetGeo(double latitudeDeg, double longitudeDeg, double altitudeM);

    Vector3D target() const { return m_target; }
    Vector3D eye() const { return m_eye; }
    Vector3D upVector() const { return m_up; }

private:
    Vector3D m_target;
    Vector3D m_eye;
    Vector3D m_up;
};
