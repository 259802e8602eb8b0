#pragma once

#include "app/GLObject.h"

#include <QtGui/qopengl.h>
#include <cstdint>

class QOpenGLFunctions_4_5_Compatibility;

// GPU time per frame from two timestamp queries; every framesPerReport frames the average is logged.
class CGpuTimer
{
public:
    explicit CGpuTimer(QOpenGLFunctions_4_5_Compatibility* functions);

    // Records the start timestamp (the two queries are made on the first frame and kept).
    void beginFrame();
    // Records the end timestamp, waits for it, adds the frame's time and logs the average every framesPerReport.
    void endFrame();

    double totalMilliseconds() const { return totalMs; }
    // The GPU time of the last frame ended, ms.
    double lastMilliseconds() const { return static_cast<double>(endTime - startTime) / 1000000.0; }
    int frameCount() const { return count; }

private:
    QOpenGLFunctions_4_5_Compatibility* functions;
    double totalMs = 0.0;
    int count = 0;
    int framesPerReport = 30;
    uint64_t startTime = 0;
    uint64_t endTime = 0;
    GLQuery queries[2];
    bool frameBegun = false;
};
