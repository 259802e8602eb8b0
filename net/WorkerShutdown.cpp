#include "net/WorkerShutdown.h"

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
