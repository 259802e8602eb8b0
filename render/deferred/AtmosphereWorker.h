#pragma once

// The thread on which the atmosphere's table sets are made: its own GL context sharing the view's, the precomputation
// in slices of a few tens of milliseconds (so that a stop is seen within a fraction of a second), the disk cache,
// and the hand-off of finished sets to the GUI thread through a fence.

#include "render/deferred/AtmosphereTables.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class CStartupStatus;
class QOffscreenSurface;
class QOpenGLContext;

// What to make: the sets of the precisions in order (a small one first, so that a sky shows soon), each read from
// its file when there is one. A set of the last precision found on disk is taken at once without the others.
struct SAtmosphereJob
{
    quint64 generation = 0;
    float aerosol = 0.0f;
    SScatteringParameters params;
    std::vector<SAtmospherePrecision> precisions;
    bool secondSet = false;
};

// A finished set, with the fence after which another context may read it.
struct SAtmosphereDelivery
{
    quint64 generation = 0;
    bool last = false; // the last set of its job
    SAtmosphereTableSet set;
    void* fence = nullptr;
};

class CAtmosphereWorker : public QThread
{
public:
    // Construct on the GUI thread (the offscreen surface is made there) with the view's context.
    CAtmosphereWorker(QOpenGLContext* share, const QString& cacheDirectory);
    // On the GUI thread, after the thread has ended (stop() and wait()).
    ~CAtmosphereWorker() override;

    // The next job; replaces one that waits and stops one that runs at its next slice.
    void submit(const SAtmosphereJob& job);
    // The newest finished set, or false. The caller owns the set and the fence from then on.
    bool takeDelivery(SAtmosphereDelivery& out);
    // Asks the thread to end at its next slice; progress is no longer reported from then on.
    void stop();
    // True while a job waits or runs.
    bool busy() const;
    // The worker could not make its context or program: no set will come.
    bool failed() const { return m_failed.load(); }

    void setStartupStatus(CStartupStatus* status);
    // Milliseconds of GPU work a slice aims at (default 25).
    void setSliceMilliseconds(double ms) { m_sliceMs = ms; }

    std::atomic<int> computed{0};
    std::atomic<int> readFromFile{0};

    // Its stage in the start-up status.
    static QString stageName();

protected:
    void run() override;

private:
    bool cancelled(quint64 generation) const;
    void runJob(const SAtmosphereJob& job);
    void deliver(SAtmosphereTableSet& set, quint64 generation, bool last);
    void report(double done, double total);
    void finishStage();

    QOpenGLContext* m_share;
    std::unique_ptr<QOffscreenSurface> m_surface;
    QString m_cacheDirectory;
    double m_sliceMs = 25.0;

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_hasJob = false;
    bool m_running = false;
    SAtmosphereJob m_job;
    quint64 m_generation = 0;
    std::vector<SAtmosphereDelivery> m_deliveries; // at most one
    CStartupStatus* m_status = nullptr;
    int m_reportedPercent = -1;
    std::atomic<bool> m_failed{false};

    // Worker thread only.
    GLuint m_program = 0;
    bool m_dispatchesFinishOnReturn = false; // software rasteriser: no fence wait after a slice
    GLuint m_workingTransmittance = 0;
    SAtmospherePrecision m_workingSize;
};
