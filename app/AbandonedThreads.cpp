/*
 * Collects threads that outlived their owner's stop deadline in a locked list, and waits for them,
 * up to kExitWaitMs each, from a Qt post routine that the first add registers.
 */
#include "app/AbandonedThreads.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>
#include <QThread>

#include <mutex>
#include <utility>
#include <vector>

namespace
{
struct SAbandoned
{
    QPointer<QThread> thread; // cleared when a finished thread deleted itself
    const char* owner;
};
std::mutex gLock;
std::vector<SAbandoned> gThreads;
} // namespace

void abandoned_threads::add(QThread* thread, const char* owner)
{
    static std::once_flag registered;
    std::call_once(registered, [] {
        if (QCoreApplication::instance())
            qAddPostRoutine(waitForAll);
    });
    std::lock_guard<std::mutex> lock(gLock);
    gThreads.push_back({thread, owner});
}

void abandoned_threads::waitForAll()
{
    std::vector<SAbandoned> threads;
    {
        // Swapping the list out lets the long waits run without gLock, so add does not block
        // behind them.
        std::lock_guard<std::mutex> lock(gLock);
        threads.swap(gThreads);
    }
    for (const SAbandoned& a : threads) {
        if (a.thread && !a.thread->wait(kExitWaitMs))
            qWarning() << a.owner << ": a worker still runs as the application ends";
    }
}
