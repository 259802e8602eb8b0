#pragma once

// The thread on which the atmosphere's table sets are made: its own GL context sharing the view's, the precomputation
// in slices of a few tens of milliseconds (so that a stop is seen within a fraction of a second), the disk cache,
// and the hand-off of finished sets to the GUI thread through a fence. Asked to (setIdleRelease), it gives its context
// back when it has been idle for a while (the precomputation program and the working texture go with it; a linked
// program keeps tens of MiB on a software rasteriser for as long as the context that linked it lives) and makes it
// again for the next job.

#include "render/deferred/AtmosphereTables.h"

#include <QString>
#include <QThread>

#include <algorithm>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class CStartupStatus;
class CWorkerContext;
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
    // Workers made and not yet deleted in this process (one left to end on its own counts until it is deleted).
    static int liveCount();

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
    // On a software rasteriser the slices run on the cores that draw the view's frames: once the view has a set
    // (or the job handed one over), the worker keeps to this share of the time (a pause after each slice of (1 / share - 1) times its length).
    // 1 makes the sets without pauses; default 0.25.
    void setBackgroundShare(double share) { m_backgroundShare = std::clamp(share, 0.01, 1.0); }
    // The view draws with a set of tables (the model says so when it takes one over): a job is made in the
    // background from its first slice.
    void setViewHasTables(bool has) { m_viewHasTables = has; }
    // Milliseconds without a job after which the worker gives its GL context back (0 at once after the job, below 0
    // never: the default). The next job makes it again. The view keeps it: a context of its share group destroyed
    // while the GUI thread draws has the driver walk the shared textures' and programs' per-context state that the
    // GUI thread's draws add to (the program preparation's workers wait for the GUI thread for that reason).
    void setIdleRelease(int ms) { m_idleReleaseMs = ms; }

    std::atomic<int> computed{0};
    std::atomic<int> readFromFile{0};
    std::atomic<int> contextsReleased{0}; // times the idle worker gave its context back

    // Its stage in the start-up status.
    static QString stageName();
    // What the thread is doing now, for a log line when a set is late: e.g. "making its GL context", "computing
    // set 1 of 2 (40 %, 12 slices)", "idle".
    QString activity() const;

protected:
    void run() override;

private:
    bool cancelled(quint64 generation) const;
    // Waits up to ms unless the job is cancelled meanwhile; false when cancelled.
    bool pause(quint64 generation, double ms);
    void runJob(const SAtmosphereJob& job);
    // Makes the context and the program on the worker thread; false (logged, failed()) when either cannot be had.
    bool openContext();
    // Deletes what the worker made on its context (the sets it handed over are the view's) and the context itself.
    void closeContext();
    void deliver(SAtmosphereTableSet& set, quint64 generation, bool last);
    // Progress of the job: done of total work. The start-up status shows it against the work of the job's first set,
    // the one whose hand-over ends the start (a finer set after it is refinement, ~1600 times the work).
    void report(double done, double total);
    void finishStage();
    enum class EActivity
    {
        NotStarted,
        MakingContext,
        BuildingProgram,
        Idle,
        Released,
        ReadingFile,
        Computing,
        WritingFile,
        Delivering,
        Ended
    };
    void setActivity(EActivity a) { m_activity = int(a); }

    QOpenGLContext* m_share;
    std::unique_ptr<QOffscreenSurface> m_surface;
    QString m_cacheDirectory;
    std::atomic<double> m_sliceMs{25.0};
    std::atomic<double> m_backgroundShare{0.25};
    std::atomic<bool> m_viewHasTables{false};
    std::atomic<int> m_idleReleaseMs{-1};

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
    double m_stageWork = 0.0; // work of the job's first set (worker thread only)
    std::atomic<bool> m_failed{false};
    std::atomic<int> m_activity{int(EActivity::NotStarted)};
    std::atomic<int> m_activitySet{0};      // 1-based set of the job being made
    std::atomic<int> m_activitySets{0};     // sets of the job
    std::atomic<int> m_activityPercent{0};  // of the whole job
    std::atomic<int> m_activitySlices{0};   // slices of the set being made

    // Worker thread only.
    std::unique_ptr<CWorkerContext> m_context;
    GLProgram m_precomputeProgram;
    GLuint m_program = 0;
    bool m_dispatchesFinishOnReturn = false; // software rasteriser: no fence wait after a slice
    bool m_delivered = false;                // the running job handed a set over: its later slices are paced
    bool m_stageFinished = false;            // the running job's start stage ended with its first set
    GLuint m_workingTransmittance = 0;
    SAtmospherePrecision m_workingSize;
};
