#include "render/objects/CAnimationScriptEngine.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptEngineAgent>
#include <QScriptProgram>
#include <QScriptValueIterator>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>

#include <cstdio>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace
{
// Engine extensions that the language does not define; they are removed from the global object.
const char* const kExtensions[] = {"print", "gc", "version"};

bool isPlainIdentifier(const QString& name)
{
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_$][A-Za-z0-9_$]*$"));
    return identifier.match(name).hasMatch();
}

// Bytes the process holds resident (the script engine allocates outside the C library's heap, so its growth shows
// here and not in the heap's statistics). Read from /proc/self/statm through a descriptor kept open by the engine's
// thread; 0 when it cannot be read.
qint64 residentBytes()
{
    thread_local const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[128];
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    long long size = 0;
    long long resident = 0;
    if (std::sscanf(text, "%lld %lld", &size, &resident) != 2)
        return 0;
    static const long page = ::sysconf(_SC_PAGESIZE);
    return qint64(resident) * page;
}

// The program a call runs: the script's function, its result taken as a number inside the call (typeof runs no
// script code; a boolean counts 0 or 1, anything else is NaN).
const char* const kCallProgram =
    "(function(r){ return typeof r === 'number' ? r : typeof r === 'boolean' ? (r ? 1 : 0) : NaN; })(f())";

// How often the watch reads the resident memory while a call runs.
constexpr qint64 kHeapSampleNs = 250000;
} // namespace

// Watches the running call at every statement and every function entry and exit (native functions included):
// aborts it once it has run longer than its time limit or the resident memory has grown by more than its memory
// limit since it started. Runs on the engine's thread, inside the evaluation.
class CCallWatch : public QScriptEngineAgent
{
public:
    CCallWatch(QScriptEngine* engine, qint64 limitNs, qint64 memoryBytes)
        : QScriptEngineAgent(engine), m_limitNs(limitNs), m_memoryBytes(memoryBytes)
    {}

    void start()
    {
        m_aborted = Reason::None;
        m_residentAtStart = residentBytes();
        m_lastSampleNs = 0;
        m_clock.start();
        m_watching = true;
    }
    void stop() { m_watching = false; }
    qint64 elapsedNs() const { return m_clock.nsecsElapsed(); }

    enum class Reason
    {
        None,
        Time,
        Memory
    };
    Reason aborted() const { return m_aborted; }

    void positionChange(qint64, int, int) override { check(); }
    void functionEntry(qint64) override { check(); }
    void functionExit(qint64, const QScriptValue&) override { check(); }

    // The same check from the engine's periodic event processing: a loop without statements (for(;;){}) reaches
    // no statement boundary.
    void check()
    {
        if (!m_watching || m_aborted != Reason::None)
            return;
        const qint64 now = m_clock.nsecsElapsed();
        Reason reason = Reason::None;
        if (now > m_limitNs) {
            reason = Reason::Time;
        } else if (now - m_lastSampleNs >= kHeapSampleNs) {
            m_lastSampleNs = now;
            if (residentBytes() - m_residentAtStart > m_memoryBytes)
                reason = Reason::Memory;
        }
        if (reason == Reason::None)
            return;
        m_aborted = reason;
        engine()->abortEvaluation();
    }

private:
    qint64 m_limitNs;
    qint64 m_memoryBytes;
    QElapsedTimer m_clock;
    qint64 m_residentAtStart = 0;
    qint64 m_lastSampleNs = 0;
    bool m_watching = false;
    Reason m_aborted = Reason::None;
};

// What the engine's thread keeps: the engine, its compiled scripts and the watchdog of the running call.
struct SEngineState
{
    struct SScript
    {
        QScriptValue function; // the body wrapped in a scope it reads its published names from
        QScriptValue holder;   // holder.s is the scope of the call
    };

    QScriptEngine* engine = nullptr;
    CCallWatch* watch = nullptr;
    QScriptValue functionConstructor;
    QScriptProgram callProgram;
    QHash<int, SScript> scripts;
    int nextId = 1;
    // What a stopped call made is collected after its batch, where the thread's stack is shallow (the collector
    // scans the stack for references, and the batch's own frames may still hold some).
    bool collect = false;
};

struct CAnimationScriptEngine::SShared
{
    std::mutex mutex;
    std::condition_variable changed;
    std::function<void(SEngineState&)> job;
    bool jobPending = false;
    bool stop = false;
    bool ready = false;
    QSet<QString> reserved; // written by the thread before ready, read-only afterwards
    std::atomic<int> liveScripts{0};
};

class CAnimationScriptEngine::CThread : public QThread
{
public:
    CThread(std::shared_ptr<SShared> shared, const SLimits& limits) : m_shared(std::move(shared)), m_limits(limits) {}

protected:
    void run() override
    {
        QScriptEngine engine;
        SEngineState state;
        state.engine = &engine;
        QScriptValue global = engine.globalObject();
        state.functionConstructor = global.property(QStringLiteral("Function"));
        state.callProgram = QScriptProgram(QString::fromLatin1(kCallProgram));
        QSet<QString> reserved;
        for (const char* name : kExtensions)
            global.setProperty(QString::fromLatin1(name), QScriptValue());
        QScriptValueIterator it(global);
        QList<QPair<QString, QScriptValue>> builtIns;
        while (it.hasNext()) {
            it.next();
            builtIns.append({it.name(), it.value()});
        }
        // The built-ins cannot be replaced or deleted by scripts.
        for (const auto& b : builtIns) {
            reserved.insert(b.first);
            global.setProperty(b.first, b.second,
                               QScriptValue::ReadOnly | QScriptValue::Undeletable | QScriptValue::SkipInEnumeration);
        }
        reserved.insert(QStringLiteral("time"));

        // A runaway call is aborted by the watch, which the engine asks at every statement and function call, and
        // from its periodic event processing (which runs this thread's events only).
        CCallWatch* watch = new CCallWatch(&engine, qint64(m_limits.callTimeLimitMs) * 1000000, m_limits.callMemoryBytes);
        engine.setAgent(watch);
        state.watch = watch;
        const int interval = qMax(1, m_limits.callTimeLimitMs / 4);
        engine.setProcessEventsInterval(interval);
        QTimer watchdog;
        watchdog.setInterval(interval);
        QObject::connect(&watchdog, &QTimer::timeout, [watch] { watch->check(); });
        watchdog.start();

        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            m_shared->reserved = reserved;
            m_shared->ready = true;
        }
        m_shared->changed.notify_all();

        for (;;) {
            std::function<void(SEngineState&)> job;
            {
                std::unique_lock<std::mutex> lock(m_shared->mutex);
                m_shared->changed.wait(lock, [this] { return m_shared->stop || m_shared->jobPending; });
                if (m_shared->stop)
                    break;
                job = m_shared->job;
            }
            job(state);
            if (state.collect) {
                state.collect = false;
                engine.collectGarbage();
                malloc_trim(0); // and not kept resident
            }
            {
                std::lock_guard<std::mutex> lock(m_shared->mutex);
                m_shared->job = nullptr;
                m_shared->jobPending = false;
                m_shared->liveScripts = state.scripts.size();
            }
            m_shared->changed.notify_all();
        }
        watchdog.stop();
        engine.setAgent(nullptr);
        delete watch;
        state.scripts.clear();
    }

private:
    std::shared_ptr<SShared> m_shared;
    SLimits m_limits;
};

CAnimationScriptEngine::CAnimationScriptEngine(const SLimits& limits)
    : m_limits(limits), m_shared(std::make_shared<SShared>())
{
    m_thread = new CThread(m_shared, m_limits);
    m_thread->setObjectName(QStringLiteral("animation scripts"));
    m_thread->start();
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    if (!m_shared->changed.wait_for(lock, std::chrono::milliseconds(m_limits.batchWaitMs),
                                    [this] { return m_shared->ready; }))
        qWarning() << "animation scripts: the script engine did not start";
}

CAnimationScriptEngine::~CAnimationScriptEngine()
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->stop = true;
    }
    m_shared->changed.notify_all();
    if (m_thread->wait(unsigned(m_limits.stopWaitMs))) {
        delete m_thread;
    } else {
        // A script is stuck inside the engine where it cannot be aborted; the thread ends on its own once it comes
        // back, and keeps what it needs.
        qWarning() << "animation scripts: the script thread does not end; it is left to finish on its own";
    }
}

bool CAnimationScriptEngine::isPublishableName(const QString& name) const
{
    if (!isPlainIdentifier(name) || name.startsWith(QLatin1String("__")))
        return false;
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->ready && !m_shared->reserved.contains(name);
}

int CAnimationScriptEngine::liveScripts() const
{
    return m_shared->liveScripts;
}

bool CAnimationScriptEngine::runJob(std::function<void(SEngineState&)> job, int waitMs)
{
    const std::shared_ptr<SShared>& shared = m_shared;
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (!shared->ready || shared->jobPending || shared->stop)
        return false;
    shared->job = std::move(job);
    shared->jobPending = true;
    shared->changed.notify_all();
    return shared->changed.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return !shared->jobPending; });
}

int CAnimationScriptEngine::compile(const QString& body, QString* error)
{
    struct SOutcome
    {
        int id = 0;
        QString error;
    };
    auto outcome = std::make_shared<SOutcome>();
    const SLimits limits = m_limits;
    const bool finished = runJob(
        [outcome, body, limits](SEngineState& s) {
            QScriptEngine& engine = *s.engine;
            if (body.size() > limits.maxSourceChars) {
                outcome->error = QStringLiteral("the body has %1 characters, more than %2")
                                     .arg(body.size())
                                     .arg(limits.maxSourceChars);
                return;
            }
            if (s.scripts.size() >= limits.maxScripts) {
                outcome->error = QStringLiteral("%1 scripts are compiled already").arg(s.scripts.size());
                return;
            }
            // The function constructor parses the text as a function body and nothing else; it runs nothing.
            const QScriptValue probe = s.functionConstructor.construct(QScriptValueList() << body);
            if (engine.hasUncaughtException() || !probe.isFunction()) {
                outcome->error = QStringLiteral("not a function body: %1").arg(engine.uncaughtException().toString());
                engine.clearExceptions();
                return;
            }
            const QScriptSyntaxCheckResult syntax =
                QScriptEngine::checkSyntax(QStringLiteral("(function(){\n%1\n})").arg(body));
            if (syntax.state() != QScriptSyntaxCheckResult::Valid) {
                outcome->error = QStringLiteral("syntax error at line %1: %2")
                                     .arg(syntax.errorLineNumber() - 1)
                                     .arg(syntax.errorMessage());
                return;
            }
            // A function expression whose inner function reads its names from the scope its holder points to; the
            // evaluation only creates the functions.
            QScriptValue outer = engine.evaluate(
                QStringLiteral("(function(__holder){ return function(){ with(__holder.s){\n%1\n} }; })").arg(body));
            SEngineState::SScript script;
            script.holder = engine.newObject();
            if (!engine.hasUncaughtException() && outer.isFunction())
                script.function = outer.call(QScriptValue(), QScriptValueList() << script.holder);
            if (engine.hasUncaughtException() || !script.function.isFunction()) {
                outcome->error = QStringLiteral("cannot compile: %1").arg(engine.uncaughtException().toString());
                engine.clearExceptions();
                return;
            }
            outcome->id = s.nextId++;
            s.scripts.insert(outcome->id, script);
        },
        m_limits.batchWaitMs);
    if (!finished)
        outcome = std::make_shared<SOutcome>(SOutcome{0, QStringLiteral("the script engine is busy")});
    if (error)
        *error = outcome->error;
    return outcome->id;
}

void CAnimationScriptEngine::release(const QVector<int>& scripts)
{
    if (scripts.isEmpty())
        return;
    runJob(
        [scripts](SEngineState& s) {
            for (int id : scripts)
                s.scripts.remove(id);
        },
        m_limits.batchWaitMs);
}

void CAnimationScriptEngine::beginFrame()
{
    m_frameResume = m_frameStoppedAt >= 0 ? m_frameStoppedAt : 0;
    m_frameSpentMs = 0.0;
    m_frameCalls = 0;
    m_frameStoppedAt = -1;
    m_frameStarted = 0;
}

QVector<CAnimationScriptEngine::SResult> CAnimationScriptEngine::run(double time, const QVector<SGroup>& groups)
{
    int callCount = 0;
    for (const SGroup& g : groups)
        callCount += g.calls.size();
    // What the job hands back: the results, the time its calls took and the first call left for the budget.
    struct SOutcome
    {
        QVector<SResult> results;
        double spentMs = 0.0;
        int stoppedAt = -1; // index within this run
        int started = 0;    // calls evaluated
    };
    auto outcome = std::make_shared<SOutcome>();
    outcome->results.resize(callCount);
    const QSet<QString> reserved = [this] {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        return m_shared->reserved;
    }();
    const int firstCall = m_frameCalls;
    m_frameCalls += callCount;
    // Calls before the frame's resume point ran last frame; this frame starts after them.
    const int skipBefore = qMax(0, m_frameResume - firstCall);
    const double budgetMs = double(m_limits.frameBudgetMs) - m_frameSpentMs;
    // A frame always makes progress: its first call runs however long what came before it took (a busy machine may
    // hold the engine's thread past the whole budget before it gets there), so no script waits for ever.
    const bool firstOfFrame = m_frameStarted == 0;
    if ((budgetMs <= 0.0 && !firstOfFrame) || skipBefore >= callCount) {
        if (budgetMs <= 0.0 && m_frameStoppedAt < 0 && skipBefore < callCount)
            m_frameStoppedAt = firstCall + skipBefore;
        return QVector<SResult>(callCount);
    }
    const int limitMs = m_limits.callTimeLimitMs;
    const bool finished = runJob(
        [outcome, groups, time, reserved, limitMs, skipBefore, budgetMs, firstOfFrame](SEngineState& s) {
            QScriptEngine& engine = *s.engine;
            const auto publishable = [&reserved](const QString& name) {
                return isPlainIdentifier(name) && !name.startsWith(QLatin1String("__")) && !reserved.contains(name);
            };
            QElapsedTimer batch;
            batch.start();
            bool collect = false;
            QScriptContext* context = engine.pushContext();
            QScriptValue activation = context->activationObject();
            int n = 0;
            for (const SGroup& group : groups) {
                QScriptValue scope = engine.newObject();
                scope.setPrototype(QScriptValue(QScriptValue::NullValue));
                scope.setProperty(QStringLiteral("time"), time);
                for (auto v = group.values.constBegin(); v != group.values.constEnd(); ++v) {
                    if (publishable(v.key()))
                        scope.setProperty(v.key(), double(v.value()));
                }
                for (const SCall& call : group.calls) {
                    const int index = n++;
                    SResult& result = outcome->results[index];
                    if (!call.publishName.isEmpty() && publishable(call.publishName))
                        scope.setProperty(call.publishName, double(call.publishValue));
                    if (index < skipBefore || outcome->stoppedAt >= 0)
                        continue;
                    const bool mayStop = !firstOfFrame || outcome->started > 0;
                    if (mayStop && double(batch.nsecsElapsed()) / 1e6 >= budgetMs) {
                        outcome->stoppedAt = index;
                        continue;
                    }
                    const auto script = s.scripts.find(call.script);
                    if (script == s.scripts.end())
                        continue;
                    script->holder.setProperty(QStringLiteral("s"), scope);
                    activation.setProperty(QStringLiteral("f"), script->function);
                    ++outcome->started;
                    s.watch->start();
                    const QScriptValue value = engine.evaluate(s.callProgram);
                    s.watch->stop();
                    if (s.watch->aborted() != CCallWatch::Reason::None) {
                        if (s.watch->aborted() == CCallWatch::Reason::Time)
                            qWarning() << "animation scripts: script" << call.script << "ran past" << limitMs
                                       << "ms; it is stopped";
                        else
                            qWarning() << "animation scripts: script" << call.script
                                       << "grew the memory past its limit; it is stopped";
                        s.scripts.remove(call.script);
                        engine.clearExceptions();
                        collect = true;
                        continue;
                    }
                    result.ran = true;
                    // A number already (see kCallProgram), unless the call threw: an error gives NaN.
                    result.value = value.isNumber() ? float(value.toNumber()) : std::numeric_limits<float>::quiet_NaN();
                    engine.clearExceptions();
                }
            }
            engine.popContext();
            activation = QScriptValue();
            outcome->spentMs = double(batch.nsecsElapsed()) / 1e6;
            s.collect = s.collect || collect;
        },
        m_limits.frameBudgetMs + m_limits.callTimeLimitMs + 50);
    if (!finished) {
        // The batch runs on (one native operation past the watch): the frame's budget is used up, and its turn
        // taken by the call that runs on.
        m_frameSpentMs = m_limits.frameBudgetMs;
        ++m_frameStarted;
        if (m_frameStoppedAt < 0)
            m_frameStoppedAt = firstCall + skipBefore;
        return QVector<SResult>(callCount);
    }
    m_frameSpentMs += outcome->spentMs;
    m_frameStarted += outcome->started;
    if (outcome->stoppedAt >= 0 && m_frameStoppedAt < 0)
        m_frameStoppedAt = firstCall + outcome->stoppedAt;
    return outcome->results;
}
