#pragma once

#include "app/GLObject.h"

#include <QByteArray>
#include <QtGlobal>

#include <vector>

// GPU time of one named group of GL commands, measured with a pair of timestamp queries per frame. The pairs live
// in a small ring: a frame's result is read a few frames later, once the GPU has it, and never waited for. When the
// ring slot a frame would use still waits for its result, that frame is not measured (counted as skipped). Use it
// on one context (queries belong to the context that made them).
class GLGroupTimer
{
public:
    explicit GLGroupTimer(int ringSize = 4);

    // Called by GLDebugGroup around the group's commands.
    void begin();
    void end();

    // Collects the finished results without waiting; begin() does it too.
    void collect();

    // Benchmarks on a software rasteriser: while on, every timer measures instead the wall time from a glFinish at
    // its begin to a glFinish at its end, so that work queued before the group is not counted in it (a software
    // rasteriser stamps the time when it runs the queued work, which may be inside a later group). It serialises the
    // GL work: never on in the product.
    static void setFinishing(bool on);
    static bool finishing();
    // With finishing on, the mean CPU time of the whole process (every thread, a software rasteriser's included) per
    // measured group in milliseconds: steadier than wall time on a loaded machine (-1 without results).
    double averageProcessCpuMilliseconds() const { return m_cpuCount ? m_cpuTotal / m_cpuCount : -1.0; }
    // The same for the calling thread alone (on a software rasteriser: issuing, vertex and tessellation work, binning).
    double averageThreadCpuMilliseconds() const { return m_cpuCount ? m_threadCpuTotal / m_cpuCount : -1.0; }
    // With finishing on and GL_ARB_pipeline_statistics_query, the outermost timed group (groups of the same kind of
    // query cannot nest) also counts per measurement the primitives that reached clipping, those that came out of it
    // (in the view) and the fragment shader invocations; means per measured group, -1 without results.
    double averageClippingInput() const { return m_statsCount ? m_clipIn / m_statsCount : -1.0; }
    double averageClippingOutput() const { return m_statsCount ? m_clipOut / m_statsCount : -1.0; }
    double averageFragmentInvocations() const { return m_statsCount ? m_fragments / m_statsCount : -1.0; }

    // The latest result in milliseconds (-1 before the first one), the mean of all results, their number and the
    // frames that were not measured because the ring was full.
    double lastMilliseconds() const { return m_last; }
    double averageMilliseconds() const { return m_count ? m_total / m_count : -1.0; }
    int resultCount() const { return m_count; }
    int skippedCount() const { return m_skipped; }

private:
    struct Slot
    {
        GLQuery start;
        GLQuery end;
        bool pending = false;
    };
    std::vector<Slot> m_slots;
    int m_next = 0;
    int m_open = -1;
    qint64 m_finishedStart = -1; // nanoseconds of the wall clock at a finishing begin, -1 outside one
    qint64 m_finishedCpuStart = 0;
    qint64 m_finishedThreadCpuStart = 0;
    double m_threadCpuTotal = 0.0;
    double m_cpuTotal = 0.0;
    int m_cpuCount = 0;
    GLQuery m_statsQueries[3]; // clipping input, clipping output, fragment invocations; empty when not counting
    double m_clipIn = 0.0, m_clipOut = 0.0, m_fragments = 0.0;
    int m_statsCount = 0;
    double m_last = -1.0;
    double m_total = 0.0;
    int m_count = 0;
    int m_skipped = 0;
};

// A KHR_debug group for its lifetime: glPushDebugGroup at construction, glPopDebugGroup at destruction, so that
// debuggers and the debug log show the commands under the group's name. Does nothing where the current context
// lacks GL_KHR_debug. With a timer the group's GPU time is measured (see GLGroupTimer), with or without KHR_debug.
class GLDebugGroup
{
public:
    explicit GLDebugGroup(const QByteArray& name, GLGroupTimer* timer = nullptr);
    ~GLDebugGroup();
    GLDebugGroup(const GLDebugGroup&) = delete;
    GLDebugGroup& operator=(const GLDebugGroup&) = delete;

    // Whether the current context offers GL_KHR_debug.
    static bool available();

private:
    bool m_pushed = false;
    GLGroupTimer* m_timer;
};
