#include "app/CProgramPreparation.h"

#include "app/AbandonedThreads.h"
#include "app/CWorkerContext.h"
#include "app/DiagnosticsLog.h"
#include "app/GLCurrent.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace
{
thread_local CProgramPreparation* tCurrent = nullptr;

int defaultWorkerCount()
{
    return std::clamp(QThread::idealThreadCount() / 2, 1, CProgramPreparation::kMaxWorkers);
}
} // namespace

struct SPreparationJob
{
    explicit SPreparationJob(CShaderProgramBuilder b) : builder(std::move(b)) {}
    CShaderProgramBuilder builder;
    CProgramPreparation::Deliver deliver;
    CProgramPreparation::Setup setup;
    CProgramPreparation::Warm warm;
    GLProgram program;
};

struct CProgramPreparation::SShared
{
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::unique_ptr<SPreparationJob>> first; // queued with Order::First: taken before the queue
    std::deque<std::unique_ptr<SPreparationJob>> queue;
    std::vector<std::unique_ptr<SPreparationJob>> done;
    std::atomic<bool> stopping{false};
    std::atomic<bool> warmUps{true};
    std::atomic<int> total{0};
    std::atomic<int> delivered{0};
    int running = 0;  // workers whose context was made and which still take jobs
    int busy = 0;     // workers building a job now
    int contexts = 0; // workers that hold their context now
    // The GUI thread raises it to have the workers that hold a context release it (they are all idle then).
    unsigned releaseRound = 0;
    std::condition_variable released; // a worker released its context
    std::chrono::steady_clock::time_point lastWork = std::chrono::steady_clock::now();
    std::atomic<int> idleReleaseMs{CProgramPreparation::kIdleReleaseMs};
    std::atomic<int> releases{0};
    HoldBack hold;

    struct SWorker
    {
        QThread* thread = nullptr;
        std::shared_ptr<CWorkerContext> context;
    };
    std::vector<SWorker> workers;
};

namespace
{
void runJob(CProgramPreparation::SShared& shared, SPreparationJob& job)
{
    job.program = job.builder.build();
    if (!job.program.isValid() || shared.stopping.load())
        return;
    if (job.setup)
        job.setup(job.program);
    if (job.warm && shared.warmUps.load() && !shared.stopping.load())
        job.warm(job.program);
    // What the worker did to the program is complete before the GUI thread first uses it.
    if (QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions())
        f->glFinish();
}

bool makeContext(CProgramPreparation::SShared& shared, CWorkerContext& context)
{
    if (!context.create() || !context.makeCurrent()) {
        context.destroy();
        return false;
    }
    std::lock_guard<std::mutex> lock(shared.lock);
    ++shared.contexts;
    return true;
}

void workerLoop(const std::shared_ptr<CProgramPreparation::SShared>& shared,
                const std::shared_ptr<CWorkerContext>& context)
{
    const bool made = makeContext(*shared, *context);
    unsigned releaseRound = 0; // the last round of releases this worker answered
    {
        std::lock_guard<std::mutex> lock(shared->lock);
        if (made)
            ++shared->running;
        releaseRound = shared->releaseRound;
    }
    if (!made) {
        qWarning() << "program preparation: a worker has no GL context";
        shared->wake.notify_all();
        return;
    }
    for (;;) {
        std::unique_ptr<SPreparationJob> job;
        bool fromFirst = false;
        {
            std::unique_lock<std::mutex> lock(shared->lock);
            shared->wake.wait(lock, [&] {
                return shared->stopping.load() || !shared->first.empty() || !shared->queue.empty()
                       || shared->releaseRound != releaseRound;
            });
            if (shared->stopping.load())
                break;
            if (shared->first.empty() && shared->queue.empty()) {
                // Asked to release: the GUI thread waits, making no GL calls, until every idle worker has.
                releaseRound = shared->releaseRound;
                if (!context->isCreated())
                    continue;
                lock.unlock();
                // The variants its renderer compiled for the programs it built go with the context.
                context->destroy();
                lock.lock();
                --shared->contexts;
                ++shared->releases;
                shared->released.notify_all();
                continue;
            }
            fromFirst = !shared->first.empty();
            auto& from = fromFirst ? shared->first : shared->queue;
            job = std::move(from.front());
            from.pop_front();
            ++shared->busy;
            // A round asked while it had no context, or before this job, is answered: releases are asked only of
            // workers that are all idle, and then the GUI thread waits for them.
            releaseRound = shared->releaseRound;
        }
        if (!context->isCreated() && !makeContext(*shared, *context)) {
            // Its jobs go to the other workers, or to the GUI thread once none is left.
            qWarning() << "program preparation: a worker could not make its GL context again; it ends";
            {
                std::lock_guard<std::mutex> lock(shared->lock);
                (fromFirst ? shared->first : shared->queue).push_front(std::move(job));
                --shared->busy;
                --shared->running;
            }
            shared->wake.notify_all();
            return;
        }
        runJob(*shared, *job);
        if (shared->stopping.load())
            break; // its program goes with the job, on this context
        std::lock_guard<std::mutex> lock(shared->lock);
        --shared->busy;
        shared->lastWork = std::chrono::steady_clock::now();
        shared->done.push_back(std::move(job));
    }
    {
        std::lock_guard<std::mutex> lock(shared->lock);
        --shared->running;
    }
    // The context stays: programs it linked outlive it in the share group, and Mesa may crash when the share group
    // ends after the context that linked them was destroyed while another thread still used them.
    context->doneCurrent();
}
} // namespace

CProgramPreparation::CProgramPreparation(QOpenGLContext* share, int workers) : m_shared(std::make_shared<SShared>())
{
    startWorkers(share, workers > 0 ? std::min(workers, kMaxWorkers) : defaultWorkerCount());
}

CProgramPreparation::~CProgramPreparation()
{
    stop();
}

void CProgramPreparation::startWorkers(QOpenGLContext* share, int workers)
{
    if (!share) {
        qWarning() << "program preparation: no context to share; programs are built in place";
        return;
    }
    for (int i = 0; i < workers; ++i) {
        SShared::SWorker worker;
        worker.context = std::make_shared<CWorkerContext>(share); // its surface is made here, on the GUI thread
        std::shared_ptr<SShared> shared = m_shared;
        std::shared_ptr<CWorkerContext> context = worker.context;
        worker.thread = QThread::create([shared, context] { workerLoop(shared, context); });
        worker.thread->setObjectName(QStringLiteral("program preparation %1").arg(i + 1));
        worker.thread->start();
        m_shared->workers.push_back(std::move(worker));
    }
}

int CProgramPreparation::workerCount() const
{
    return int(m_shared->workers.size());
}

namespace
{
bool submitTo(const std::shared_ptr<CProgramPreparation::SShared>& shared, CShaderProgramBuilder builder,
              CProgramPreparation::Deliver deliver, CProgramPreparation::Setup setup, CProgramPreparation::Warm warm,
              CProgramPreparation::Order order)
{
    auto job = std::make_unique<SPreparationJob>(std::move(builder));
    job->deliver = std::move(deliver);
    job->setup = std::move(setup);
    job->warm = std::move(warm);
    if (shared->stopping.load())
        return false;
    ++shared->total;
    if (shared->workers.empty()) {
        // Nothing to hand it to: built here, handed over at the next collect() like the others.
        runJob(*shared, *job);
        std::lock_guard<std::mutex> lock(shared->lock);
        shared->done.push_back(std::move(job));
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(shared->lock);
        (order == CProgramPreparation::Order::First ? shared->first : shared->queue).push_back(std::move(job));
    }
    shared->wake.notify_one();
    return true;
}
} // namespace

void CProgramPreparation::submit(CShaderProgramBuilder builder, Deliver deliver, Setup setup, Warm warm, Order order)
{
    submitTo(m_shared, std::move(builder), std::move(deliver), std::move(setup), std::move(warm), order);
}

bool CProgramPreparation::Link::isActive() const
{
    const std::shared_ptr<SShared> shared = m_shared.lock();
    return shared && !shared->stopping.load();
}

bool CProgramPreparation::Link::submit(CShaderProgramBuilder builder, Deliver deliver, Setup setup, Warm warm,
                                       Order order) const
{
    const std::shared_ptr<SShared> shared = m_shared.lock();
    return shared
           && submitTo(shared, std::move(builder), std::move(deliver), std::move(setup), std::move(warm), order);
}

CProgramPreparation::Link CProgramPreparation::currentLink()
{
    Link link;
    if (tCurrent)
        link.m_shared = tCurrent->m_shared;
    return link;
}

int CProgramPreparation::collect()
{
    std::vector<std::unique_ptr<SPreparationJob>> ready;
    {
        std::lock_guard<std::mutex> lock(m_shared->lock);
        if (m_shared->stopping.load())
            return 0;
        auto& done = m_shared->done;
        for (auto it = done.begin(); it != done.end();) {
            if (m_shared->hold && m_shared->hold((*it)->builder.name())) {
                ++it;
                continue;
            }
            ready.push_back(std::move(*it));
            it = done.erase(it);
        }
        // Workers that could not make their context leave their jobs to the GUI thread.
        if (m_shared->running == 0 && (!m_shared->first.empty() || !m_shared->queue.empty())) {
            bool allTried = true;
            for (const SShared::SWorker& w : m_shared->workers)
                allTried = allTried && w.thread->isFinished();
            for (auto* queue : {&m_shared->first, &m_shared->queue}) {
                while (allTried && !queue->empty()) {
                    std::unique_ptr<SPreparationJob> job = std::move(queue->front());
                    queue->pop_front();
                    runJob(*m_shared, *job);
                    ready.push_back(std::move(job));
                }
            }
        }
    }
    for (auto& job : ready) {
        if (job->deliver)
            job->deliver(std::move(job->program));
        ++m_shared->delivered;
    }
    releaseIdleContexts();
    return int(ready.size());
}

void CProgramPreparation::releaseIdleContexts()
{
    SShared& shared = *m_shared;
    const int idleMs = shared.idleReleaseMs.load();
    if (idleMs <= 0 || shared.workers.empty())
        return;
    std::unique_lock<std::mutex> lock(shared.lock);
    if (shared.stopping.load() || shared.contexts == 0 || shared.busy > 0 || !shared.first.empty()
        || !shared.queue.empty() || !shared.done.empty()
        || std::chrono::steady_clock::now() - shared.lastWork < std::chrono::milliseconds(idleMs))
        return;
    // Destroying a context walks the variants of the programs it built, which this thread's draws look up and add
    // to without a lock: this thread waits, making no GL calls, while the workers release theirs. Jobs come from
    // this thread only, so none arrives meanwhile.
    QElapsedTimer clock;
    clock.start();
    ++shared.releaseRound;
    shared.wake.notify_all();
    const bool all = shared.released.wait_for(lock, std::chrono::milliseconds(kReleaseWaitMs),
                                              [&] { return shared.contexts == 0 || shared.stopping.load(); });
    if (!all)
        qWarning() << "program preparation: idle workers did not release their contexts within" << kReleaseWaitMs
                   << "ms";
    else
        qCDebug(lcStartupDiagnostics) << "program preparation: idle workers released their contexts in"
                                      << clock.elapsed() << "ms";
}

void CProgramPreparation::setIdleRelease(int ms)
{
    m_shared->idleReleaseMs.store(ms);
}

int CProgramPreparation::contextsHeld() const
{
    std::lock_guard<std::mutex> lock(m_shared->lock);
    return m_shared->contexts;
}

int CProgramPreparation::contextReleases() const
{
    return m_shared->releases.load();
}

int CProgramPreparation::total() const
{
    return m_shared->total.load();
}

int CProgramPreparation::delivered() const
{
    return m_shared->delivered.load();
}

void CProgramPreparation::setHoldBack(HoldBack hold)
{
    std::lock_guard<std::mutex> lock(m_shared->lock);
    m_shared->hold = std::move(hold);
}

void CProgramPreparation::setWarmUps(bool on)
{
    m_shared->warmUps.store(on);
}

QSize CProgramPreparation::warmUpSizeFor(const QSize& renderSize)
{
    // A side of 64 where the render size's is a power of two, else 96 (both whole 32-pixel tiles, and their halves
    // and tile counts keep the same power-of-two-ness as the render size's).
    const auto side = [](int v) { return v > 0 && (v & (v - 1)) == 0 ? 64 : 96; };
    return renderSize.isEmpty() ? QSize() : QSize(side(renderSize.width()), side(renderSize.height()));
}

bool CProgramPreparation::stopped() const
{
    return m_shared->stopping.load();
}

bool CProgramPreparation::stop(int ms)
{
    if (m_shared->stopping.exchange(true) && m_shared->workers.empty())
        return true;
    {
        std::lock_guard<std::mutex> lock(m_shared->lock);
        m_shared->first.clear();
        m_shared->queue.clear();
    }
    m_shared->wake.notify_all();
    QElapsedTimer clock;
    clock.start();
    bool all = true;
    for (SShared::SWorker& worker : m_shared->workers) {
        const qint64 left = std::max<qint64>(0, ms - clock.elapsed());
        if (worker.thread->wait(unsigned(left))) {
            delete worker.thread;
            (void)new std::shared_ptr<CWorkerContext>(std::move(worker.context)); // kept, see workerLoop
            continue;
        }
        qWarning() << "program preparation: a worker did not stop within" << ms << "ms; left to end by itself";
        abandoned_threads::add(worker.thread, "program preparation");
        // The worker still holds its context; the surface it draws into stays with it.
        (void)new std::shared_ptr<CWorkerContext>(std::move(worker.context));
        all = false;
    }
    m_shared->workers.clear();
    // Programs finished but never handed over go here, on whatever context is current (or queued for one).
    std::lock_guard<std::mutex> lock(m_shared->lock);
    m_shared->done.clear();
    return all;
}

CProgramPreparation* CProgramPreparation::current()
{
    return tCurrent;
}

CProgramPreparation::Scope::Scope(CProgramPreparation* preparation) : m_previous(tCurrent)
{
    tCurrent = preparation;
}

CProgramPreparation::Scope::~Scope()
{
    tCurrent = m_previous;
}

void prepareProgram(CShaderProgramBuilder builder, CProgramPreparation::Deliver deliver,
                    CProgramPreparation::Setup setup, CProgramPreparation::Warm warm)
{
    if (CProgramPreparation* preparation = CProgramPreparation::current()) {
        preparation->submit(std::move(builder), std::move(deliver), std::move(setup), std::move(warm));
        return;
    }
    GLProgram program = builder.build();
    if (program.isValid()) {
        if (setup)
            setup(program);
        if (warm)
            warm(program);
    }
    if (deliver)
        deliver(std::move(program));
}

QSize preparedWarmUpSize()
{
    const CProgramPreparation* preparation = CProgramPreparation::current();
    return preparation ? preparation->warmUpSize() : QSize();
}
