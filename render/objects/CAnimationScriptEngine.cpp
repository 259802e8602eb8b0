#include "render/objects/CAnimationScriptEngine.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptProgram>
#include <QScriptValueIterator>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace
{
// Engine extensions that the language does not define; they are removed from the global object.
const char* const kExtensions[] = {"print", "gc", "version"};

bool isPlainIdentifier(const QString& name)
{
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_$][A-Za-z0-9_$]*$"));
    return identifier.match(name).hasMatch();
}
} // namespace

// What the engine's thread keeps: the engine, its compiled scripts and the watchdog of the running call.
struct SEngineState
{
    struct SScript
    {
        QScriptValue function; // the body wrapped in a scope it reads its published names from
        QScriptValue holder;   // holder.s is the scope of the call
    };

    QScriptEngine* engine = nullptr;
    QScriptValue functionConstructor;
    QScriptProgram callProgram;
    QHash<int, SScript> scripts;
    int nextId = 1;
    QElapsedTimer callClock;
    bool inCall = false;
    bool aborted = false;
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
        state.callProgram = QScriptProgram(QStringLiteral("f()"));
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

        // A runaway call is aborted from the engine's periodic event processing, which runs this thread's events
        // only.
        const int interval = qMax(1, m_limits.callTimeLimitMs / 4);
        engine.setProcessEventsInterval(interval);
        QTimer watchdog;
        watchdog.setInterval(interval);
        QObject::connect(&watchdog, &QTimer::timeout, [&state, this] {
            if (state.inCall && state.callClock.elapsed() > m_limits.callTimeLimitMs && !state.aborted) {
                state.aborted = true;
                state.engine->abortEvaluation();
            }
        });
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
            {
                std::lock_guard<std::mutex> lock(m_shared->mutex);
                m_shared->job = nullptr;
                m_shared->jobPending = false;
                m_shared->liveScripts = state.scripts.size();
            }
            m_shared->changed.notify_all();
        }
        watchdog.stop();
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
    if (m_thread->wait(unsigned(m_limits.batchWaitMs))) {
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

QVector<CAnimationScriptEngine::SResult> CAnimationScriptEngine::run(double time, const QVector<SGroup>& groups)
{
    int callCount = 0;
    for (const SGroup& g : groups)
        callCount += g.calls.size();
    auto results = std::make_shared<QVector<SResult>>(callCount);
    const QSet<QString> reserved = [this] {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        return m_shared->reserved;
    }();
    const int limitMs = m_limits.callTimeLimitMs;
    const bool finished = runJob(
        [results, groups, time, reserved, limitMs](SEngineState& s) {
            QScriptEngine& engine = *s.engine;
            const auto publishable = [&reserved](const QString& name) {
                return isPlainIdentifier(name) && !name.startsWith(QLatin1String("__")) && !reserved.contains(name);
            };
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
                    SResult& result = (*results)[n++];
                    if (!call.publishName.isEmpty() && publishable(call.publishName))
                        scope.setProperty(call.publishName, double(call.publishValue));
                    const auto script = s.scripts.find(call.script);
                    if (script == s.scripts.end())
                        continue;
                    script->holder.setProperty(QStringLiteral("s"), scope);
                    activation.setProperty(QStringLiteral("f"), script->function);
                    s.aborted = false;
                    s.inCall = true;
                    s.callClock.start();
                    const QScriptValue value = engine.evaluate(s.callProgram);
                    s.inCall = false;
                    if (s.aborted) {
                        qWarning() << "animation scripts: script" << call.script << "ran past" << limitMs
                                   << "ms; it is stopped";
                        s.scripts.remove(call.script);
                        engine.clearExceptions();
                        continue;
                    }
                    result.ran = true;
                    result.value = float(value.toNumber());
                    engine.clearExceptions();
                }
            }
            engine.popContext();
        },
        m_limits.batchWaitMs);
    if (!finished)
        return QVector<SResult>(callCount);
    return *results;
}
