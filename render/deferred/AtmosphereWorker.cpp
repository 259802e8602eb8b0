#include "render/deferred/AtmosphereWorker.h"

#include "app/CWorkerContext.h"
#include "app/DiagnosticsLog.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "scene3d/core/CStartupStatus.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <chrono>
#include <map>

namespace
{
// Work units of the first slice of a kind of work; later slices of that kind follow the time per unit the last one
// took (the kinds differ in cost per unit by an order of magnitude, so that one rate for all made slices of many
// times the aim at each change of kind).
constexpr double kFirstSliceWork = 2.0e5;
} // namespace

QString CAtmosphereWorker::stageName()
{
    return QStringLiteral("preparing the atmosphere");
}

QString CAtmosphereWorker::activity() const
{
    const QString set = QStringLiteral("set %1 of %2").arg(m_activitySet.load()).arg(m_activitySets.load());
    switch (EActivity(m_activity.load())) {
    case EActivity::NotStarted:
        return QStringLiteral("not started");
    case EActivity::MakingContext:
        return QStringLiteral("making its GL context");
    case EActivity::BuildingProgram:
        return QStringLiteral("building the precomputation program");
    case EActivity::Idle:
        return QStringLiteral("idle");
    case EActivity::Released:
        return QStringLiteral("idle, its GL context given back");
    case EActivity::ReadingFile:
        return QStringLiteral("reading %1 from its file").arg(set);
    case EActivity::Computing:
        return QStringLiteral("computing %1 (%2 %, %3 slices)")
            .arg(set)
            .arg(m_activityPercent.load())
            .arg(m_activitySlices.load());
    case EActivity::WritingFile:
        return QStringLiteral("writing %1 to its file").arg(set);
    case EActivity::Delivering:
        return QStringLiteral("handing %1 over").arg(set);
    case EActivity::Ended:
        return failed() ? QStringLiteral("ended after a failure") : QStringLiteral("ended");
    }
    return QString();
}

namespace
{
std::atomic<int> gLiveWorkers{0};
}

int CAtmosphereWorker::liveCount()
{
    return gLiveWorkers.load();
}

CAtmosphereWorker::CAtmosphereWorker(QOpenGLContext* share, const QString& cacheDirectory)
    : m_share(share), m_surface(std::make_unique<QOffscreenSurface>()), m_cacheDirectory(cacheDirectory)
{
    ++gLiveWorkers;
    if (share)
        m_surface->setFormat(share->format());
    m_surface->create();
}

CAtmosphereWorker::~CAtmosphereWorker()
{
    --gLiveWorkers;
    if (m_surface)
        m_surface->destroy();
}

void CAtmosphereWorker::submit(const SAtmosphereJob& job)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_job = job;
    m_generation = job.generation;
    m_hasJob = true;
    m_wake.notify_all();
}

bool CAtmosphereWorker::takeDelivery(SAtmosphereDelivery& out)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_deliveries.empty())
        return false;
    out = m_deliveries.back();
    m_deliveries.clear();
    return true;
}

void CAtmosphereWorker::stop()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_stop = true;
    m_status = nullptr;
    m_wake.notify_all();
}

bool CAtmosphereWorker::busy() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_hasJob || m_running;
}

void CAtmosphereWorker::setStartupStatus(CStartupStatus* status)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_status = status;
}

bool CAtmosphereWorker::cancelled(quint64 generation) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_stop || m_generation != generation;
}

bool CAtmosphereWorker::pause(quint64 generation, double ms)
{
    std::unique_lock<std::mutex> lock(m_lock);
    return !m_wake.wait_for(lock, std::chrono::microseconds(qint64(ms * 1000.0)),
                            [&] { return m_stop || m_generation != generation; });
}

void CAtmosphereWorker::report(double done, double total)
{
    m_activityPercent = total > 0.0 ? std::min(100, int(100.0 * done / total)) : 0;
    if (m_stageFinished)
        return; // the view draws with a set: the rest is made in the background, not as a start stage
    // The start stage ends with the first set; measured against the whole job its figure would stay at 0 %.
    const int percent = m_stageWork > 0.0 ? std::min(100, int(100.0 * done / m_stageWork)) : 0;
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_status || percent == m_reportedPercent)
        return;
    m_reportedPercent = percent;
    m_status->report(stageName(), percent, 100);
}

void CAtmosphereWorker::finishStage()
{
    if (m_stageFinished)
        return;
    m_stageFinished = true;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_status)
        m_status->finish(stageName());
}

void CAtmosphereWorker::deliver(SAtmosphereTableSet& set, quint64 generation, bool last)
{
    currentGLFunctions()->glMemoryBarrier(GL_ALL_BARRIER_BITS);
    GLFence fence = GLFence::insert(true);
    std::lock_guard<std::mutex> lock(m_lock);
    // A set nobody took yet gives way to the newer one.
    for (SAtmosphereDelivery& old : m_deliveries) {
        old.set.release();
        GLFence::adopt(old.fence).reset();
    }
    m_deliveries.clear();
    SAtmosphereDelivery d;
    d.generation = generation;
    d.last = last;
    d.set = set;
    d.fence = fence.release();
    m_deliveries.push_back(d);
    m_delivered = true;
    set = SAtmosphereTableSet();
}

void CAtmosphereWorker::run()
{
    // However the thread ends, a job it did not take is not waited for.
    struct SEnd
    {
        CAtmosphereWorker* worker;
        ~SEnd()
        {
            std::lock_guard<std::mutex> lock(worker->m_lock);
            worker->m_hasJob = false;
            worker->m_running = false;
            worker->setActivity(EActivity::Ended);
        }
    } end{this};
    if (!openContext())
        return;
    for (;;) {
        SAtmosphereJob job;
        setActivity(m_context ? EActivity::Idle : EActivity::Released);
        bool release = false;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            const auto woken = [this] { return m_stop || m_hasJob; };
            const int idleMs = m_idleReleaseMs;
            if (m_context && idleMs >= 0)
                release = !m_wake.wait_for(lock, std::chrono::milliseconds(idleMs), woken);
            else
                m_wake.wait(lock, woken);
            if (m_stop)
                break;
            if (!release) {
                job = m_job;
                m_hasJob = false;
                m_running = true;
            }
        }
        if (release) {
            // A job submitted meanwhile waits in m_job and is taken at the next turn, on a new context.
            closeContext();
            ++contextsReleased;
            qDebug() << "atmosphere: the idle worker gave its GL context back";
            continue;
        }
        if (!m_context && !openContext())
            break; // the job is dropped with the thread (failed())
        runJob(job);
        std::lock_guard<std::mutex> lock(m_lock);
        m_running = false;
    }
    closeContext();
}

bool CAtmosphereWorker::openContext()
{
    setActivity(EActivity::MakingContext);
    auto context = std::make_unique<CWorkerContext>(m_share, m_surface.get());
    if (!context->create() || !context->makeCurrent()) {
        qWarning() << "atmosphere: the worker's GL context cannot be made; the atmosphere stays off";
        m_failed = true;
        return false;
    }
    m_context = std::move(context);
    m_dispatchesFinishOnReturn = softwareRasterizer();
    setActivity(EActivity::BuildingProgram);
    if (loadARBBindlessTexture())
        m_precomputeProgram = atmosphere_gl::buildPrecomputeProgram();
    m_program = m_precomputeProgram.id();
    if (!m_precomputeProgram.isValid()) {
        qWarning() << "atmosphere: the precomputation program did not build on the worker; the atmosphere stays off";
        m_failed = true;
        closeContext();
        return false;
    }
    return true;
}

void CAtmosphereWorker::closeContext()
{
    if (!m_context)
        return;
    atmosphere_gl::releaseTexture(m_workingTransmittance);
    m_workingSize = SAtmospherePrecision();
    m_precomputeProgram.reset();
    m_program = 0;
    // The sets handed over are shared textures the view keeps; their fence must have passed before the context
    // that inserted it goes, whether the view has taken the last set yet or not.
    currentGLFunctions()->glFinish();
    m_context->doneCurrent();
    m_context->destroy();
    m_context.reset();
}

void CAtmosphereWorker::runJob(const SAtmosphereJob& job)
{
    if (job.precisions.empty())
        return;
    double total = 0.0;
    for (const SAtmospherePrecision& p : job.precisions)
        total += CAtmospherePrecomputation::workOf(p);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_reportedPercent = -1;
    }
    m_delivered = false;
    m_stageFinished = false;
    m_activitySets = int(job.precisions.size());
    m_activitySet = int(job.precisions.size());
    m_stageWork = CAtmospherePrecomputation::workOf(job.precisions.front());
    report(0.0, total);

    auto readFile = [&](const SAtmospherePrecision& p, bool last) {
        SAtmosphereTableSet set;
        const QByteArray key = atmosphere_cache::key(p, job.params, job.aerosol, job.secondSet);
        setActivity(EActivity::ReadingFile);
        if (atmosphere_cache::read(m_cacheDirectory, key, p, job.params, job.aerosol, job.secondSet, set)
            != atmosphere_cache::ERead::Read)
            return false;
        ++readFromFile;
        setActivity(EActivity::Delivering);
        deliver(set, job.generation, last);
        finishStage();
        return true;
    };
    // The wanted set from its file: nothing else to make.
    if (readFile(job.precisions.back(), true)) {
        report(total, total);
        finishStage();
        return;
    }

    double done = 0.0;
    for (size_t i = 0; i < job.precisions.size(); ++i) {
        const SAtmospherePrecision p = job.precisions[i].sanitized();
        const bool last = i + 1 == job.precisions.size();
        if (cancelled(job.generation))
            return;
        m_activitySet = int(i) + 1;
        if (!last && readFile(p, false)) {
            done += CAtmospherePrecomputation::workOf(p);
            continue;
        }
        // The transmittance is made in one texture of the worker's that keeps its handle, so that a set being made
        // holds no other handle (the units of the bindless substitute are few).
        if (!m_workingTransmittance || m_workingSize.transmittanceWidth != p.transmittanceWidth
            || m_workingSize.transmittanceHeight != p.transmittanceHeight) {
            atmosphere_gl::releaseTexture(m_workingTransmittance);
            m_workingTransmittance =
                atmosphere_gl::createTexture2D(GL_RGBA16F, p.transmittanceWidth, p.transmittanceHeight);
            m_workingSize = p;
            if (!atmosphere_gl::takeHandle(m_workingTransmittance)) {
                qWarning() << "atmosphere: no bindless handle for the worker's transmittance table";
                atmosphere_gl::releaseTexture(m_workingTransmittance);
                m_failed = true;
                return;
            }
        }
        setActivity(EActivity::Computing);
        m_activitySlices = 0;
        qCDebug(lcStartupDiagnostics) << "atmosphere init begin";
        QElapsedTimer clock;
        clock.start();
        CAtmospherePrecomputation precomputation(p, job.params, job.aerosol, job.secondSet);
        if (!precomputation.begin(m_program, m_workingTransmittance)) {
            qWarning() << "atmosphere: the worker cannot start a table set; the atmosphere stays as it is";
            m_failed = true;
            return;
        }
        std::map<int, double> budgets; // by kind of work
        while (!precomputation.finished()) {
            if (cancelled(job.generation))
                return; // the set being made goes with the precomputation
            const int stage = precomputation.nextStage();
            const auto known = budgets.find(stage);
            const double budget = known != budgets.end() ? known->second : kFirstSliceWork;
            const double before = precomputation.workDone();
            QElapsedTimer slice;
            slice.start();
            precomputation.step(budget);
            ++m_activitySlices;
            if (m_dispatchesFinishOnReturn) {
                // The slice has run; a fence would wait for the view's frames in the shared rasteriser, which paced
                // the tables by the frame rate (a slice a frame: hours for the product set).
                currentGLFunctions()->glFlush();
            } else {
                GLFence fence = GLFence::insert(true);
                while (fence.clientWait(2000000) == GL_TIMEOUT_EXPIRED) {
                    if (cancelled(job.generation))
                        return;
                }
            }
            // The next slice of this kind aims at the slice time from the time per unit this one took; it grows by
            // a few times at most (a first slice may carry one-off costs).
            const double ms = std::max(0.01, double(slice.nsecsElapsed()) / 1.0e6);
            const double units = std::max(1.0, precomputation.workDone() - before);
            budgets[stage] = std::max(1.0, std::min(units * m_sliceMs / ms, 4.0 * std::max(budget, units)));
            report(done + precomputation.workDone(), total);
            // Once the view has tables, the rest is made in the background: the frames keep most of the cores.
            const double share = m_backgroundShare;
            if (m_dispatchesFinishOnReturn && (m_delivered || m_viewHasTables) && share < 1.0 && !precomputation.finished()
                && !pause(job.generation, ms * (1.0 / share - 1.0)))
                return;
        }
        done += precomputation.workTotal();
        SAtmosphereTableSet set = precomputation.take();
        ++computed;
        qCDebug(lcStartupDiagnostics).noquote() << "atmosphere init end" << clock.elapsed();
        setActivity(EActivity::WritingFile);
        if (!m_cacheDirectory.isEmpty())
            atmosphere_cache::write(m_cacheDirectory,
                                    atmosphere_cache::key(p, job.params, job.aerosol, job.secondSet), set);
        setActivity(EActivity::Delivering);
        deliver(set, job.generation, last);
        // The start ends with the first set the view can draw with; a finer set after it (on a software
        // rasteriser, for an hour or more) is refinement and keeps no status line up.
        finishStage();
    }
}
