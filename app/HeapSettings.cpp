/*
 * Tunes the glibc heap of the process from environment variables. The strings are first turned
 * into settings, which applyHeapSettings() uses to cap the number of malloc arenas and
 * startHeapTrimmer() to run a background thread. That thread wakes at a fixed interval and returns
 * free memory to the system once enough of it has newly built up.
 */
#include "app/HeapSettings.h"

#include <QDebug>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <malloc.h>
#include <thread>

namespace
{
std::atomic<bool> g_trimmerStarted{false};
std::atomic<int> g_trimCount{0};

// An unset variable and an empty one give the same result.
QByteArray environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value ? QByteArray(value) : QByteArray();
}
} // namespace

SHeapSettings heapSettingsFor(const QByteArray& arenaMax, const QByteArray& tunables, const QByteArray& trimSeconds)
{
    SHeapSettings settings;
    // An arena limit given through the environment wins: 0 makes applyHeapSettings() leave the
    // allocator alone.
    if (!arenaMax.trimmed().isEmpty() || tunables.contains("glibc.malloc.arena_max"))
        settings.arenaLimit = 0;
    const QByteArray trim = trimSeconds.trimmed();
    if (!trim.isEmpty()) {
        bool ok = false;
        const int seconds = trim.toInt(&ok);
        // "90" becomes 90000 ms, and "0" is accepted and keeps the trimmer from starting. Anything
        // rejected leaves the default interval in place.
        if (ok && seconds >= 0 && seconds <= 3600)
            settings.trimIntervalMs = seconds * 1000;
        else
            qWarning().noquote() << QStringLiteral("VIEWER_HEAP_TRIM_SECONDS=%1 is no number of seconds from 0 to "
                                                   "3600; the heap is trimmed every %2 s")
                                        .arg(QString::fromLocal8Bit(trimSeconds))
                                        .arg(settings.trimIntervalMs / 1000);
    }
    return settings;
}

SHeapSettings heapSettingsFromEnvironment()
{
    return heapSettingsFor(environmentValue("MALLOC_ARENA_MAX"), environmentValue("GLIBC_TUNABLES"),
                           environmentValue("VIEWER_HEAP_TRIM_SECONDS"));
}

// The limit governs arenas still to be made and does not remove existing ones, so call this before
// threads start allocating.
void applyHeapSettings(const SHeapSettings& settings)
{
    if (settings.arenaLimit > 0)
        mallopt(M_ARENA_MAX, settings.arenaLimit);
}

qint64 heapFreeBytes()
{
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.fordblks + info.fsmblks);
}

bool trimHeap()
{
    return malloc_trim(0) != 0;
}

void startHeapTrimmer(const SHeapSettings& settings)
{
    // The interval is tested first, so a call with trimming turned off does not use up the one
    // start. After that, exchange() lets just one caller through, even with several threads.
    if (settings.trimIntervalMs <= 0 || g_trimmerStarted.exchange(true))
        return;
    const auto interval = std::chrono::milliseconds(settings.trimIntervalMs);
    const qint64 threshold = settings.trimFreeBytes;
    // Detached: it only sleeps, asks the allocator and trims, so the process may end at any moment around it.
    std::thread([interval, threshold] {
        // A trim leaves the chunks it emptied free in the allocator's books: only what came free since the
        // lowest free count after the last trim is new.
        qint64 floor = heapFreeBytes();
        for (;;) {
            std::this_thread::sleep_for(interval);
            const qint64 free = heapFreeBytes();
            // With a threshold of 64 and a floor of 100, 150 free does nothing and 170 trims. If
            // free memory falls to 40 the floor follows, and the next trim comes at 104.
            if (free - floor >= threshold) {
                trimHeap();
                g_trimCount.fetch_add(1, std::memory_order_relaxed);
                floor = heapFreeBytes();
            } else
                floor = std::min(floor, free);
        }
    }).detach();
}

int heapTrimCount()
{
    return g_trimCount.load(std::memory_order_relaxed);
}
