#include "app/HeapSettings.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cstring>
#include <memory>
#include <vector>

namespace
{
qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return -1;
}

// Fills the heap with 16 KiB blocks (below the size the allocator maps on its own), touches them and frees all
// but every 64th: about 126 MiB lie free inside the heap, held in place by the blocks kept between them.
struct SFragmentedHeap
{
    static constexpr int kBlocks = 8192;
    static constexpr size_t kBlockBytes = 16 << 10;
    std::vector<std::unique_ptr<char[]>> kept;

    SFragmentedHeap()
    {
        std::vector<std::unique_ptr<char[]>> blocks(kBlocks);
        for (auto& block : blocks) {
            block.reset(new char[kBlockBytes]);
            std::memset(block.get(), 1, kBlockBytes);
        }
        for (int i = 0; i < kBlocks; ++i)
            if (i % 64 == 63)
                kept.push_back(std::move(blocks[size_t(i)]));
    }
};
} // namespace

TEST(HeapSettings, FromEnvironmentValues)
{
    const struct
    {
        const char* arenaMax;
        const char* tunables;
        const char* trimSeconds;
        int arenaLimit;
        int trimIntervalMs;
    } cases[] = {
        {"", "", "", SHeapSettings::kDefaultArenaLimit, SHeapSettings::kDefaultTrimIntervalMs},
        // The C library's own arena limit stays the library's.
        {"2", "", "", 0, SHeapSettings::kDefaultTrimIntervalMs},
        {"", "glibc.malloc.arena_max=16", "", 0, SHeapSettings::kDefaultTrimIntervalMs},
        {"", "glibc.malloc.tcache_count=0", "", SHeapSettings::kDefaultArenaLimit, SHeapSettings::kDefaultTrimIntervalMs},
        {"", "", "0", SHeapSettings::kDefaultArenaLimit, 0},
        {"", "", " 5 ", SHeapSettings::kDefaultArenaLimit, 5000},
        // Values that are no interval keep the default.
        {"", "", "soon", SHeapSettings::kDefaultArenaLimit, SHeapSettings::kDefaultTrimIntervalMs},
        {"", "", "-1", SHeapSettings::kDefaultArenaLimit, SHeapSettings::kDefaultTrimIntervalMs},
        {"", "", "3601", SHeapSettings::kDefaultArenaLimit, SHeapSettings::kDefaultTrimIntervalMs},
    };
    for (const auto& c : cases) {
        const SHeapSettings s = heapSettingsFor(c.arenaMax, c.tunables, c.trimSeconds);
        EXPECT_EQ(s.arenaLimit, c.arenaLimit) << c.arenaMax << " | " << c.tunables << " | " << c.trimSeconds;
        EXPECT_EQ(s.trimIntervalMs, c.trimIntervalMs) << c.arenaMax << " | " << c.tunables << " | " << c.trimSeconds;
        EXPECT_EQ(s.trimFreeBytes, SHeapSettings::kDefaultTrimFreeBytes);
    }
}

// Memory freed between blocks still in use stays resident until the heap is trimmed.
TEST(HeapSettings, TrimHandsFreedPagesBack)
{
    SFragmentedHeap heap;
    EXPECT_GE(heapFreeBytes(), qint64(100) << 20);
    const qint64 before = residentBytes();
    ASSERT_GT(before, qint64(120) << 20);
    EXPECT_TRUE(trimHeap());
    const qint64 after = residentBytes();
    EXPECT_LT(after, before - (qint64(64) << 20)) << before << " -> " << after;
}

TEST(HeapSettings, TrimmerTrimsOnceEnoughIsFree)
{
    SHeapSettings settings;
    settings.trimIntervalMs = 20;
    settings.trimFreeBytes = qint64(64) << 20;
    startHeapTrimmer(settings);
    startHeapTrimmer(settings); // a second start adds no second trimmer

    const int trimsBefore = heapTrimCount();
    const qint64 base = residentBytes();
    SFragmentedHeap heap;
    // What was freed goes back within a few of the trimmer's rounds (a minute is for a loaded machine).
    QElapsedTimer clock;
    clock.start();
    while ((heapTrimCount() == trimsBefore || residentBytes() > base + (qint64(64) << 20)) && clock.elapsed() < 60000)
        QThread::msleep(10);
    EXPECT_LE(residentBytes(), base + (qint64(64) << 20));
    EXPECT_GT(heapTrimCount(), trimsBefore);
}
