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

// The end of a program asked to quit (command 0 of the 3D stream, or its window closed): the program that owns its
// process sets a deadline once with setQuitDeadline; from then on the first armQuitDeadline (the command decoder
// calls it when it takes command 0, the main window when it takes its close, the application when its event loop
// ends) makes sure the process ends within that many milliseconds, and logs once what asked for the end (cause): the orderly teardown normally ends it sooner; when it is still running then (a thread or a GL call
// that does not come back, or a GUI thread still busy with a slow frame), one line is logged and the process ends
// with exit code 0, what the event loop gives for a quit. Without a deadline set (a host program that embeds a view, tests) arming does nothing.
constexpr int kQuitDeadlineMs = 1500;
void setQuitDeadline(int ms);
void armQuitDeadline(const char* cause = "command 0 taken");
// True once command 0 was taken in a program with a quit deadline: work that only makes the next frames (tiles
// waiting for their surface maps) can be left.
bool quitRequested();
// Milliseconds left until the quit deadline ends the process (0 when it has passed), or -1 while no quit deadline
// runs. Waits of a quit's teardown stay within it.
int quitTimeLeftMs();
