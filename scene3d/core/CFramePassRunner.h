#pragma once

#include "app/GLDebugGroup.h"
#include "scene3d/core/FramePassPlan.h"

#include <QByteArray>

#include <array>
#include <functional>
#include <vector>

// What one frame ran, against what its inputs planned.
struct SFrameRunReport
{
    std::vector<EFramePass> ran;          // in the order they ran
    std::vector<EFramePass> notReady;     // planned, left out: the pass was not ready (its program)
    std::vector<EFramePass> unregistered; // planned, but the frame has no function for it
    quint64 unfilledReads = 0;            // inputs a pass read before anything had filled them (frameInputBit)
    quint64 unfilledWrites = 0;           // inputs a pass that ran should have filled and did not
    SFramePassPlan plan;                  // the plan of the frame's inputs as they stood at its end

    // Everything planned ran, with every input filled in time.
    bool complete() const;
    // One line of the passes that ran, and of any gap.
    QByteArray describe() const;
};

// Runs a frame as its pass rules say (framePassRules): each pass a named function registered here. For each rule in
// frame order the runner checks that the inputs the rule reads are filled, decides by the rule, and runs the pass's
// function inside a debug group of its name when it holds and the pass is ready. A pass that does not run leaves the
// inputs it would fill empty (the frame resets them first) and marks them filled, so later rules read a definite
// value. The readiness of a pass (its programs) is asked here and nowhere else.
class CFramePassRunner
{
public:
    using PassFunction = std::function<void()>;
    using Readiness = std::function<bool()>;

    // Registers the function of a pass; ready (may be empty: always ready) is asked each frame before it runs.
    void add(EFramePass pass, PassFunction run, Readiness ready = {});
    bool isRegistered(EFramePass pass) const { return bool(m_passes[size_t(pass)].run); }
    // Every pass has a function.
    bool isComplete() const;

    // Runs the passes for the inputs; the pass functions fill the inputs they make into the same record.
    void run(SFramePassInputs& inputs, SFrameRunReport& report);

    // The one place where a pass's readiness is judged: logs once per pass when it is not ready.
    bool passUsable(EFramePass pass, bool usable);

    // Measuring: while on, each pass that runs is timed by its own GLGroupTimer (benchmarks; off in the product, where
    // the timestamp queries of every pass would cost for nothing). A pass never timed has no results.
    void setTimed(bool on) { m_timed = on; }
    const GLGroupTimer& passTimer(EFramePass pass) const { return m_timers[size_t(pass)]; }
    void resetTimers();

private:
    struct SPass
    {
        PassFunction run;
        Readiness ready;
        QByteArray name;
    };
    std::array<SPass, size_t(EFramePass::Count)> m_passes;
    std::array<GLGroupTimer, size_t(EFramePass::Count)> m_timers;
    bool m_timed = false;
    quint64 m_skippedLogged = 0;
    quint64 m_gapsLogged = 0;
};
