#include "net/WorkerShutdown.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "net/CDataManagerExt.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QThread>

int stopWorkersTogether(const QVector<SWorkerThread>& workers, const char* owner, int deadlineMs)
{
    // First everybody hears it, so that the slow ones wind down side by side.
    for (const SWorkerThread& w : workers) {
        if (w.worker)
            w.worker->stop();
        if (!w.thread)
            continue;
        if (w.worker) {
            // Behind what is queued already: the stop request goes out before the thread ends.
            QThread* thread = w.thread;
            QMetaObject::invokeMethod(
                w.worker, [thread] { thread->quit(); }, Qt::QueuedConnection);
        } else {
            w.thread->quit();
        }
    }

    const QDeadlineTimer deadline(deadlineMs);
    int abandoned = 0;
    for (const SWorkerThread& w : workers) {
        QThread* thread = w.thread;
        if (!thread)
            continue;
        if (thread->wait(deadline)) {
            delete thread; // its finished() has deleted the worker
            continue;
        }
        ++abandoned;
        qWarning() << owner << ": a map-server worker did not stop within" << deadlineMs
                   << "ms; it is left to finish on its own";
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        if (thread->isFinished())
            thread->deleteLater(); // it ended just now, perhaps before the connection was made
    }
    return abandoned;
}

namespace
{
std::atomic<int> gQuitDeadlineMs{0};
std::atomic<bool> gQuitArmed{false};
std::atomic<bool> gQuitRequested{false};
// When the armed deadline ends the process, on the steady clock (ms); 0 while none is armed.
std::atomic<qint64> gQuitEndMs{0};

qint64 steadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

void setQuitDeadline(int ms)
{
    gQuitDeadlineMs.store(ms);
}

bool quitRequested()
{
    return gQuitRequested.load(std::memory_order_relaxed);
}

int quitTimeLeftMs()
{
    const qint64 end = gQuitEndMs.load();
    if (end == 0)
        return -1;
    return int(std::max<qint64>(0, end - steadyNowMs()));
}

void armQuitDeadline(const char* cause)
{
    const int ms = gQuitDeadlineMs.load();
    if (ms <= 0)
        return;
    gQuitRequested.store(true, std::memory_order_relaxed);
    if (gQuitArmed.exchange(true))
        return;
    gQuitEndMs.store(steadyNowMs() + ms);
    std::fprintf(stderr, "quit: %s; the program ends within %d ms\n", cause, ms);
    std::thread([ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::fprintf(stderr, "quit: the teardown did not end within %d ms; the process ends now\n", ms);
        std::fflush(nullptr);
        std::_Exit(0);
    }).detach();
}
