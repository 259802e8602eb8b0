#pragma once

#include "geo/CGeoCamera3D.h"

// The camera the controlling host drives: the host sets its position and its heading, pitch and roll; a
// display channel adds the fixed orientation offset of its projector, applied last, in eye space:
// view = Rz(-channel roll) Rx(-channel pitch) Ry(channel yaw) Rz(roll) Rx(-90 - pitch) Rz(heading)
//        T(0, 0, -(1 + altitude)) R(orientation).
// Setting the position or the orientation does not update the camera: the owner calls update() once after a
// batch of changes.
class CManagedCamera : public CGeoCamera3D
{
public:
    CManagedCamera();
    ~CManagedCamera() override;

    void setPosition(double latitudeDeg, double longitudeDeg, double altitudeM) override;
    void setOrientation(double headingDeg, double pitchDeg, double rollDeg) override;
    void updateView() override;

    float heading() const { return m_heading; }
    float roll() const { return m_roll; }
    float channelPitchOffset() const { return m_channelPitch; }
    float channelRollOffset() const { return m_channelRoll; }
    float channelYawOffset() const { return m_channelYaw; }
    void setChannelOffsets(float pitchDeg, float rollDeg, float yawDeg)
    {
        m_channelPitch = pitchDeg;
        m_channelRoll = rollDeg;
        m_channelYaw = yawDeg;
    }

private:
    float m_roll = 0.0f;
    float m_heading = 0.0f;
    float m_channelPitch = 0.0f;
    float m_channelRoll = 0.0f;
    float m_channelYaw = 0.0f;
};
