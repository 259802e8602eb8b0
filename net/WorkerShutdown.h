// One stop policy for every owner of map-server workers (CDataManagerExt on threads of their own).
#pragma once

#include <QVector>

class CDataManagerExt;
class QThread;

// A worker and the thread it runs on; the owner connected the thread's finished() to the worker's deleteLater().
struct SWorkerThread
{
    CDataManagerExt* worker = nullptr;
    QThread* thread = nullptr;
};

// Longest an owner waits for all its workers together.
constexpr int kWorkerStopDeadlineMs = 2000;

// Stops the workers together, all within one deadline: every worker is told to stop at once (its waits on the
// socket end within CDataManagerExt::kStopLatencyMs), each thread ends after the requests already queued to it
// (a stop request of mode 1 emitted before this call still goes out on an open connection), and all threads are
// waited for against one shared deadline of deadlineMs. A thread still running then is logged and abandoned: it
// finishes on its own and is deleted when it ends (its worker with it). Threads that stopped are deleted.
// Returns the number of abandoned threads. Call it on the thread that owns the QThread objects.
int stopWorkersTogether(const QVector<SWorkerThread>& workers, const char* owner,
                        int deadlineMs = kWorkerStopDeadlineMs);
