// The script engine of object animation scripts. Scripts come from map servers and the controlling host, so the
// engine treats them as untrusted:
// - a body is compiled as a function body only (a body that would close the function and go on is refused) and
//   nothing of it runs at load;
// - every call is watched at each statement and each function it calls: a call that runs past its time limit or
//   makes the process's resident memory grow by more than its memory limit is aborted, its script is stopped for good, what
//   it made is collected and the batch goes on with the next call (one native operation, such as joining two
//   strings, runs to its end before the watch sees it);
// - a call's result is taken inside the watched call and only as a number (a boolean counts 0 or 1): anything else
//   gives NaN without being converted, so no script code runs outside the watch;
// - all calls of one frame together have a time budget: calls beyond it wait for a later frame, taking turns, so
//   every script keeps running, less often; a frame runs at least one call, however late it gets to it;
// - parameters are published into a scope of their own per group of calls (one animation index, one object), never
//   into the global object; names of the engine's built-ins, "time" and names that are no plain identifiers are
//   refused;
// - the global object offers the language's built-ins only (no engine extensions), and they cannot be replaced;
// - body size and the number of live scripts are capped.
// The engine lives on a thread of its own, so that aborting a runaway call never runs the caller's events; the
// caller waits for each batch with a time-out and goes on without its results when it expires.
#pragma once

#include <QHash>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include <functional>
#include <memory>

struct SEngineState;

struct SAnimationScriptLimits
{
    int callTimeLimitMs = 20;   // a call that runs longer is aborted and its script stopped
    int maxSourceChars = 16384; // longest body compiled
    int maxScripts = 4096;      // live compiled scripts
    int batchWaitMs = 3000;     // longest wait of the caller for one compilation
    qint64 callMemoryBytes = qint64(64) << 20; // resident growth during one call beyond which it is aborted
    int frameBudgetMs = 8;      // script time of all calls of one frame (beginFrame to beginFrame)
    int stopWaitMs = 500;       // longest wait for the engine's thread when the engine goes
};

class CAnimationScriptEngine
{
public:
    using SLimits = SAnimationScriptLimits;

    // One call of a batch: the script, and optionally a name under which the value given is published into the
    // group's scope before the call (an empty name publishes nothing).
    struct SCall
    {
        int script = 0;
        QString publishName;
        float publishValue = 0.0f;
    };

    // Calls that share one scope: "time" and the named values are published into it, then the calls run in order.
    struct SGroup
    {
        QHash<QString, float> values;
        QVector<SCall> calls;
    };

    // The result of one call: ran (false when the script is unknown, stopped or the batch did not finish) and the
    // number conversion of what it returned.
    struct SResult
    {
        bool ran = false;
        float value = 0.0f;
    };

    explicit CAnimationScriptEngine(const SLimits& limits = SLimits());
    ~CAnimationScriptEngine();
    CAnimationScriptEngine(const CAnimationScriptEngine&) = delete;
    CAnimationScriptEngine& operator=(const CAnimationScriptEngine&) = delete;

    // Compiles a body; returns its script id (> 0), or 0 with the reason in error when the body is refused (too
    // long, too many scripts, not a function body, a syntax error). Nothing of the body runs.
    int compile(const QString& body, QString* error = nullptr);
    // Drops compiled scripts.
    void release(const QVector<int>& scripts);
    // Runs the groups in order with "time" set to time; results come in the order of the calls, group after group.
    // Calls beyond the frame's budget do not run (ran is false), except the frame's first call, which runs however
    // much of the budget is gone; the caller waits for the batch no longer than the budget and one call's limit allow.
    QVector<SResult> run(double time, const QVector<SGroup>& groups);
    // Starts a frame: its calls share one frame budget. When the last frame ran out of budget, this frame's calls
    // start where it stopped (the calls before wait for the next frame).
    void beginFrame();

    // Whether a name may be published to scripts.
    bool isPublishableName(const QString& name) const;
    int liveScripts() const;
    const SLimits& limits() const { return m_limits; }

private:
    struct SShared;
    class CThread;
    // Hands a job to the engine's thread and waits for it at most waitMs. False when the previous job still runs
    // or this one did not finish in time (its results are then dropped).
    bool runJob(std::function<void(SEngineState&)> job, int waitMs);
    SLimits m_limits;
    std::shared_ptr<SShared> m_shared;
    CThread* m_thread = nullptr;
    // The frame's budget: time spent, calls made (numbered across the frame's runs), the first call left out for
    // the budget (-1: none) in this frame, the first call that runs in this frame, and the calls evaluated in it.
    double m_frameSpentMs = 0.0;
    int m_frameCalls = 0;
    int m_frameStoppedAt = -1;
    int m_frameResume = 0;
    int m_frameStarted = 0;
};
