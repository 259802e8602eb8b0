#include "render/deferred/AtmosphereWorker.h"

#include "app/CWorkerContext.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "scene3d/CStartupStatus.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>

namespace
{
// Work units of the first slice of a set; later slices follow the time the last one took.
constexpr double kFirstSliceWork = 2.0e5;
} // namespace

QString CAtmosphereWorker::stageName()
{
    return QStringLiteral("preparing the atmosphere");
}

CAtmosphereWorker::CAtmosphereWorker(QOpenGLContext* share, const QString& cacheDirectory)
    : m_share(share), m_surface(std::make_unique<QOffscreenSurface>()), m_cacheDirectory(cacheDirectory)
{
    if (share)
        m_surface->setFormat(share->format());
    m_surface->create();
}

CAtmosphereWorker::~CAtmosphereWorker()
{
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

void CAtmosphereWorker::report(double done, double total)
{
    const int percent = total > 0.0 ? std::min(100, int(100.0 * done / total)) : 0;
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_status || percent == m_reportedPercent)
        return;
    m_reportedPercent = percent;
    m_status->report(stageName(), percent, 100);
}

void CAtmosphereWorker::finishStage()
{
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
    set = SAtmosphereTableSet();
}

void CAtmosphereWorker::run()
{
    CWorkerContext context(m_share, m_surface.get());
    if (!context.create() || !context.makeCurrent()) {
        qWarning() << "atmosphere: the worker's GL context cannot be made; the atmosphere stays off";
        m_failed = true;
        return;
    }
    m_dispatchesFinishOnReturn = softwareRasterizer();
    GLProgram program;
    if (loadARBBindlessTexture())
        program = atmosphere_gl::buildPrecomputeProgram();
    m_program = program.id();
    if (!program.isValid()) {
        qWarning() << "atmosphere: the precomputation program did not build on the worker; the atmosphere stays off";
        m_failed = true;
    }
    while (program.isValid()) {
        SAtmosphereJob job;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_wake.wait(lock, [this] { return m_stop || m_hasJob; });
            if (m_stop)
                break;
            job = m_job;
            m_hasJob = false;
            m_running = true;
        }
        runJob(job);
        std::lock_guard<std::mutex> lock(m_lock);
        m_running = false;
    }
    atmosphere_gl::releaseTexture(m_workingTransmittance);
    program.reset();
    context.doneCurrent();
    context.destroy();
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
    report(0.0, total);

    auto readFile = [&](const SAtmospherePrecision& p, bool last) {
        SAtmosphereTableSet set;
        const QByteArray key = atmosphere_cache::key(p, job.params, job.aerosol, job.secondSet);
        if (atmosphere_cache::read(m_cacheDirectory, key, p, job.params, job.aerosol, job.secondSet, set)
            != atmosphere_cache::ERead::Read)
            return false;
        ++readFromFile;
        deliver(set, job.generation, last);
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
        qDebug() << "atmosphere init begin";
        QElapsedTimer clock;
        clock.start();
        CAtmospherePrecomputation precomputation(p, job.params, job.aerosol, job.secondSet);
        if (!precomputation.begin(m_program, m_workingTransmittance)) {
            qWarning() << "atmosphere: the worker cannot start a table set; the atmosphere stays as it is";
            m_failed = true;
            return;
        }
        double budget = kFirstSliceWork;
        while (!precomputation.finished()) {
            if (cancelled(job.generation))
                return; // the set being made goes with the precomputation
            QElapsedTimer slice;
            slice.start();
            precomputation.step(budget);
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
            // The next slice aims at the slice time from what this one took.
            const double ms = std::max(0.01, double(slice.nsecsElapsed()) / 1.0e6);
            budget = std::max(1.0, budget * std::clamp(m_sliceMs / ms, 0.25, 2.0));
            report(done + precomputation.workDone(), total);
        }
        done += precomputation.workTotal();
        SAtmosphereTableSet set = precomputation.take();
        ++computed;
        qDebug().noquote() << "atmosphere init end" << clock.elapsed();
        if (!m_cacheDirectory.isEmpty())
            atmosphere_cache::write(m_cacheDirectory,
                                    atmosphere_cache::key(p, job.params, job.aerosol, job.secondSet), set);
        deliver(set, job.generation, last);
    }
    finishStage();
}
