#pragma once

#include "geo/Matrix4x4D.h"

#include <QMetaType>
#include <QtGlobal>

// The stereo camera of one frame, as a head-mounted display reports it; frames in mono pass null instead.
// Index 0 is the left eye, 1 the right eye.
struct RawOpenVRCamera
{
    qint32 width = 0;                  // pixels per eye
    qint32 height = 0;                 // pixels per eye
    float leftAngle[2] = {0.0f, 0.0f}; // degrees
    float rightAngle[2] = {0.0f, 0.0f};
    float topAngle[2] = {0.0f, 0.0f};
    float bottomAngle[2] = {0.0f, 0.0f};
    Matrix4x4D eyeToHead[2]; // metres
    Matrix4x4D headPose;     // metres
};

// The tile thread takes it by pointer through a queued slot.
Q_DECLARE_METATYPE(const RawOpenVRCamera*)
