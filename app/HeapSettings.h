// The process heap of the viewer: how many allocator arenas its threads share and when memory freed inside the heap
// goes back to the system. The 3D view runs dozens of threads (tile, resource and query workers, map readers, the
// program workers, the renderer's own threads), each of which would otherwise get an arena of its own, and its heap
// comes free in bursts (a tile burst, programs linked or deleted together) whose pages the allocator keeps.
#pragma once

#include <QByteArray>
#include <QtGlobal>

struct SHeapSettings
{
    // Most allocator arenas; 0 leaves the C library's default (eight per core).
    static constexpr int kDefaultArenaLimit = 4;
    // How often the trimmer looks at the free memory inside the heap.
    static constexpr int kDefaultTrimIntervalMs = 20000;
    // The trimmer hands pages back once this much more lies free inside the heap than after its last trim (or
    // than the least free since then). Small: what comes free between two looks is often reused before the next,
    // so a large figure let tens of MiB of free pages stay resident for good.
    static constexpr qint64 kDefaultTrimFreeBytes = qint64(4) << 20;

    int arenaLimit = kDefaultArenaLimit;
    int trimIntervalMs = kDefaultTrimIntervalMs; // 0: no trimmer
    qint64 trimFreeBytes = kDefaultTrimFreeBytes;
};

// The settings for the values of the environment variables MALLOC_ARENA_MAX, GLIBC_TUNABLES and
// VIEWER_HEAP_TRIM_SECONDS (empty: unset). An arena limit set for the C library (either of the first two naming
// it) is the library's own and stays: the arena limit is then 0. VIEWER_HEAP_TRIM_SECONDS is the trimmer's
// interval in seconds, 0 turning it off; any other value keeps the default.
SHeapSettings heapSettingsFor(const QByteArray& arenaMax, const QByteArray& tunables, const QByteArray& trimSeconds);
// The same from the process environment.
SHeapSettings heapSettingsFromEnvironment();

// Sets the arena limit (before the process starts its threads: arenas made before stay).
void applyHeapSettings(const SHeapSettings& settings);

// Bytes free inside the heap's arenas (memory taken from the system and not in use).
qint64 heapFreeBytes();
// Hands every free page inside the heap back to the system. True when some were.
bool trimHeap();

// Starts the trimmer: a thread of its own that every trimIntervalMs trims the heap when at least trimFreeBytes more
// lie free inside it than after its last trim (or than the least free since then). Nothing when the interval is 0
// or a trimmer runs already. The thread never blocks the process's end (it is not joined).
void startHeapTrimmer(const SHeapSettings& settings);
// How many times the trimmer has trimmed so far (for tests and diagnostics).
int heapTrimCount();
