#pragma once

#include "geo/CGeoCamera3D.h"
#include "geo/Matrix4x4D.h"
#include "net/CObjectTable.h"
#include "net/VisualTypes.h"

#include <QReadWriteLock>

class CManagedCamera;

// The 3D view's shared camera record: the controller, the UDP receiver, the viewer and the scene read and
// write the camera and the object table only while holding the lock (write lock for changes).
struct SSharedCameraState
{
    double drawQueueAge = 0.0; // ms; age of the draw queue the scene copied last
    QReadWriteLock lock;       // non-recursive
    CGeoCamera3D camera;
    CObjectTable objects; // object table by object id
    Matrix4x4D matrix;    // identity
    // Heading and roll (degrees) of the host's pose last applied; the camera query answers with them.
    float poseHeading = 0.0f;
    float poseRoll = 0.0f;

    // Object table entries the command stream may create; a stream that names more objects than this is
    // refused further entries (with a log line) until the scene lets old ones expire.
    static constexpr int kMaxObjects = 65536;

    // Host-driven poses (write lock held): hostCamera takes the pose and the shared camera a copy of it.
    void applyCameraPose(CManagedCamera& hostCamera, const SVisualCameraPose& pose);
    void applyLookAtPose(CManagedCamera& hostCamera, const SVisualLookAtPose& pose);
};
