/*
 * Applies host poses in two steps: the host camera takes the pose, then its state is copied to the
 * shared camera.
 */
#include "net/SSharedCameraState.h"

#include "geo/CManagedCamera.h"
#include "net/VisualClock.h"

#include <QVector3D>

void SSharedCameraState::applyCameraPose(CManagedCamera& hostCamera, const SVisualCameraPose& pose)
{
    // Read once, so both cameras are shifted with the same time.
    const double now = visualClockSeconds();
    hostCamera.setPosition(pose.latitude, pose.longitude, pose.altitude);
    hostCamera.setOrientation(pose.heading, pose.pitch, pose.roll);
    hostCamera.shiftUpdateTimes(now);
    hostCamera.update();
    hostCamera.copyStateTo(camera);
    camera.setAuxiliaryValues(QVector3D(pose.motion3, pose.motion1, pose.motion2));
    camera.shiftUpdateTimes(now);
    poseHeading = pose.heading;
    poseRoll = pose.roll;
}

void SSharedCameraState::applyLookAtPose(CManagedCamera& hostCamera, const SVisualLookAtPose& pose)
{
    hostCamera.setPosition(pose.latitude, pose.longitude, pose.altitude);
    // The view runs from the position just set to the target, so the position comes first.
    hostCamera.lookAtGeoPoint(pose.targetLatitude, pose.targetLongitude, pose.targetAltitude);
    hostCamera.copyStateTo(camera);
}
