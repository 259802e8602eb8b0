// Object tracks on the CPU: the style word, chunks of 1024 points with their own frames, the time searches, the
// time window (with millisecond times days into a session and the object table's 28-bit clock), and the chunk
// limit.

#include "render/tracks/TrackMath.h"

#include "geo/Geocentric.h"
#include "geo/findFloatInterval.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <cmath>
#include <vector>

using namespace tracks;

namespace
{
constexpr double kDeg = 3.14159265358979323846 / 180.0;

QStringList gLog;
void captureMessage(QtMsgType, const QMessageLogContext&, const QString& text)
{
    gLog << text;
}

SVisualObjectTrackPoint point(double lat, double lon, float alt, quint32 timeMs, float roll = 0.0f)
{
    SVisualObjectTrackPoint p;
    p.latitude = lat;
    p.longitude = lon;
    p.altitude = alt;
    p.roll = roll;
    p.timeMs = timeMs;
    return p;
}

// Points eastwards along the equator, one every step ms from t0.
std::vector<SVisualObjectTrackPoint> eastward(int n, quint32 t0, quint32 step, double lon0 = 10.0)
{
    std::vector<SVisualObjectTrackPoint> v;
    for (int i = 0; i < n; ++i)
        v.push_back(point(0.0, lon0 + 1e-4 * i, 100.0f, t0 + quint32(i) * step));
    return v;
}

struct SRun
{
    int row, column, count;
};

STrackTimeline timelineOf(const std::vector<SVisualObjectTrackPoint>& points)
{
    STrackTimeline t;
    appendTrackPoints(t, points.data(), int(points.size()), nullptr);
    return t;
}

quint32 styleWord(int type, bool window, int before, int after)
{
    return quint32(type) << 1 | (window ? 1u << 5 : 0u) | quint32(before) << 6 | quint32(after) << 19;
}
} // namespace

TEST(TrackStyle, WordFields)
{
    const STrackStyle s = STrackStyle::fromWord(0xFFFFFFFFu);
    EXPECT_EQ(s.type, 7);
    EXPECT_TRUE(s.window);
    EXPECT_EQ(s.beforeSeconds, 8191);
    EXPECT_EQ(s.afterSeconds, 8191);
    // Bits 0 and 4 are not read.
    const STrackStyle t = STrackStyle::fromWord(styleWord(3, false, 30, 10) | 0x11u);
    EXPECT_EQ(t.type, 3);
    EXPECT_FALSE(t.window);
    EXPECT_EQ(t.beforeSeconds, 30);
    EXPECT_EQ(t.afterSeconds, 10);
}

TEST(TrackChunks, FullChunkClosesAndNextPointOpensNewFrame)
{
    std::vector<SRun> runs;
    std::vector<float> lastTexels;
    auto sink = [&](int row, int column, const float* texels, int count) {
        runs.push_back({row, column, count});
        lastTexels.assign(texels, texels + 4 * count);
        return true;
    };
    STrackTimeline t;
    std::vector<SVisualObjectTrackPoint> pts = eastward(1030, 1000, 10);
    pts[1024].latitude = 45.0; // the second chunk starts far away: its frame must be its own
    pts[1024].longitude = -30.0;
    pts[1024].roll = 12.5f;

    EXPECT_EQ(appendTrackPoints(t, pts.data(), 1000, sink), 1000);
    EXPECT_EQ(appendTrackPoints(t, pts.data() + 1000, 24, sink), 24);
    EXPECT_EQ(t.completeChunks, 1);
    EXPECT_EQ(t.fill, 0);
    ASSERT_EQ(t.chunks.size(), 1u);
    EXPECT_EQ(t.chunks[0].count, 1024);
    EXPECT_EQ(t.chunks[0].startTime, 1000.0);
    EXPECT_EQ(t.chunks[0].endTime, 1000.0 + 1023 * 10);

    EXPECT_EQ(appendTrackPoints(t, pts.data() + 1024, 6, sink), 6);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[1].row, 0);
    EXPECT_EQ(runs[1].column, 1000);
    EXPECT_EQ(runs[1].count, 24);
    EXPECT_EQ(runs[2].row, 1);
    EXPECT_EQ(runs[2].column, 0);
    ASSERT_EQ(t.chunks.size(), 2u);
    EXPECT_EQ(t.fill, 6);
    EXPECT_EQ(t.chunks[1].startTime, 1000.0 + 1024 * 10);

    // The new chunk's frame sits at sea level under its first point: that point is (0, 0, altitude) there, with
    // its roll negated.
    EXPECT_NEAR(lastTexels[0], 0.0, 1e-9);
    EXPECT_NEAR(lastTexels[1], 0.0, 1e-9);
    EXPECT_NEAR(lastTexels[2], 100.0 / kEarthRadiusMeters, 1e-10);
    EXPECT_EQ(lastTexels[3], -12.5f);
    const Vector3D origin = t.chunks[1].chunkToWorld.map(Vector3D(0, 0, 0));
    const Vector3D expected = geoToUnitSphere(45.0 * kDeg, -30.0 * kDeg, 0.0);
    EXPECT_NEAR((origin - expected).length(), 0.0, 1e-12);
    // Local x points east and y north.
    const Vector3D east = t.chunks[1].chunkToWorld.map(Vector3D(1e-6, 0, 0)) - origin;
    EXPECT_NEAR(east.y, 0.0, 1e-15);
    EXPECT_GT(dotProduct(east, Vector3D(std::cos(-30.0 * kDeg), 0, -std::sin(-30.0 * kDeg))), 0.0);
    const Vector3D north = t.chunks[1].chunkToWorld.map(Vector3D(0, 1e-6, 0)) - origin;
    EXPECT_GT(north.y, 0.0);

}

TEST(TrackChunks, ChunkLimitAndRefusingSinkStopAppending)
{
    STrackTimeline full;
    full.completeChunks = kMaxChunks; // as after 8192 full chunks
    full.hasPoints = true;
    const std::vector<SVisualObjectTrackPoint> pts = eastward(10, 0, 1);
    gLog.clear();
    QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    int calls = 0;
    auto sink = [&](int, int, const float*, int) {
        ++calls;
        return true;
    };
    EXPECT_EQ(appendTrackPoints(full, pts.data(), 10, sink), 0);
    EXPECT_EQ(appendTrackPoints(full, pts.data(), 10, sink), 0);
    qInstallMessageHandler(previous);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(full.completeChunks, kMaxChunks);
    EXPECT_EQ(gLog.size(), 1) << gLog.join('\n').toStdString(); // once per track

    // A store that cannot take the next row keeps the track as it was.
    STrackTimeline t;
    const std::vector<SVisualObjectTrackPoint> many = eastward(1500, 0, 1);
    EXPECT_EQ(appendTrackPoints(t, many.data(), 1500, [](int row, int, const float*, int) { return row < 1; }),
              1024);
    EXPECT_EQ(t.pointCount(), 1024);
    EXPECT_EQ(t.chunks.size(), 1u);
}

TEST(TrackSearch, FindTrackPoint)
{
    // Chunks [0, 10], [20, 30], [40, 50].
    std::vector<STrackChunk> chunks(3);
    for (int i = 0; i < 3; ++i) {
        chunks[size_t(i)].startTime = 20.0 * i;
        chunks[size_t(i)].endTime = 20.0 * i + 10.0;
    }
    const struct
    {
        double t;
        int expected;
    } cases[] = {{-5, 0}, {0, 0}, {5, 0}, {10, 0}, {15, -1}, {20, 1}, {25, 1}, {35, -1}, {45, 2}, {50, 2}, {60, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(findTrackPoint(chunks, c.t), c.expected) << "t = " << c.t;
    EXPECT_EQ(findTrackPoint({}, 1.0), -1);
    EXPECT_EQ(findTrackPoint(std::vector<STrackChunk>(chunks.begin(), chunks.begin() + 1), 5.0), 0);
}

TEST(TrackSearch, TimeIndexAgreesWithTheMapViewAndKeepsMilliseconds)
{
    // Where floats are exact, the index is the 2D view's.
    const std::vector<double> times{0, 10, 20, 30, 40};
    const QVector<float> floats{0, 10, 20, 30, 40};
    for (double t : {-1.0, 0.0, 5.0, 10.0, 15.0, 25.0, 39.0, 40.0, 41.0})
        EXPECT_EQ(findTimeIndex(times, t), int(findFloatInterval(floats, float(t)))) << "t = " << t;
    EXPECT_EQ(findTimeIndex({}, 3.0), 0);

    // Three days into a session times 1 ms apart stay apart (as floats they are one value).
    const double t0 = 250000000.0;
    const std::vector<double> late{t0, t0 + 1, t0 + 2, t0 + 3};
    EXPECT_EQ(findTimeIndex(late, t0 + 0.5), 0);
    EXPECT_EQ(findTimeIndex(late, t0 + 2.5), 3);
    EXPECT_NE(int(findFloatInterval({float(t0), float(t0 + 1), float(t0 + 2), float(t0 + 3)}, float(t0 + 0.5))), 0);
}

TEST(TrackTime, Unwrapping)
{
    // The object's 28-bit time next to the track's latest time; flag bits above are not time.
    EXPECT_EQ(unwrapCurrentTime(61000u, 65000.0), 61000.0);
    EXPECT_EQ(unwrapCurrentTime(0x80000000u | 61000u, 65000.0), 61000.0);
    EXPECT_EQ(unwrapCurrentTime((268435600u) & kObjectTimeMask, 268435900.0), 268435600.0);
    EXPECT_EQ(unwrapCurrentTime(268435000u, 300.0), 268435000.0 - 268435456.0);

    // Point words: 32-bit serial steps, and the 28-bit clock starting again.
    EXPECT_EQ(unwrapPointTime(5u, 0xFFFFFFF0u, 4294967280.0), 4294967301.0);
    EXPECT_EQ(unwrapPointTime(100u, 268435400u, 268435400.0), 268435556.0);
    EXPECT_EQ(unwrapPointTime(900u, 1000u, 1000.0), 900.0);
    EXPECT_EQ(unwrapPointTime(300000000u, 1000u, 1000.0), 300000000.0);

    // A track whose point words pass 2^28 ms (74.6 h) gets the right window for an object clock that wrapped.
    // Points every 100 ms from 268435000 to 268437900; the object's clock reads 268436600 - 2^28.
    STrackTimeline t = timelineOf(eastward(30, 268435000u, 100));
    const double current = unwrapCurrentTime(268436600u - 268435456u, t.lastTime);
    const STrackRange r = trackRange(t, STrackStyle::fromWord(styleWord(TrackLine, true, 1, 1)), current);
    ASSERT_TRUE(r.draw);
    EXPECT_EQ(r.start, 268435600.0);
    EXPECT_EQ(r.end, 268437600.0);
    EXPECT_EQ(r.firstTexCoord, 6.0f);
}

TEST(TrackWindow, Ranges)
{
    // One chunk of points at 1000, 2000, ... 65000 ms.
    const STrackTimeline t = timelineOf(eastward(65, 1000, 1000));
    {
        const STrackRange r = trackRange(t, STrackStyle::fromWord(styleWord(TrackLine, true, 30, 10)), 61000.0);
        ASSERT_TRUE(r.draw);
        EXPECT_EQ(r.start, 31000.0);
        EXPECT_EQ(r.end, 65000.0);
        EXPECT_EQ(r.firstChunk, 0);
        EXPECT_EQ(r.instances, 1);
        EXPECT_EQ(r.lastTexCoord, 64.0f);
    }
    {
        // Starting before the first point: from the first point.
        const STrackRange r = trackRange(t, STrackStyle::fromWord(styleWord(TrackLine, true, 30, 5)), 5000.0);
        EXPECT_EQ(r.start, 1000.0);
        EXPECT_EQ(r.end, 10000.0);
        EXPECT_EQ(r.firstTexCoord, 0.0f);
    }
    // Both lengths 0: nothing; no window: everything.
    EXPECT_FALSE(trackRange(t, STrackStyle::fromWord(styleWord(TrackLine, true, 0, 0)), 30000.0).draw);
    const STrackRange all = trackRange(t, STrackStyle::fromWord(styleWord(TrackBand, false, 0, 0)), 0.0);
    EXPECT_TRUE(all.draw);
    EXPECT_EQ(all.instances, 1);
    EXPECT_EQ(all.firstTexCoord, 0.0f);
    EXPECT_EQ(all.lastTexCoord, 1024.0f);
    EXPECT_FALSE(trackRange(STrackTimeline(), STrackStyle::fromWord(styleWord(TrackLine, false, 0, 0)), 0.0).draw);
}

TEST(TrackWindow, EdgesBetweenChunks)
{
    // Chunk 0: 0 .. 10230 ms; chunk 1 from 20000 ms, every 10 ms.
    std::vector<SVisualObjectTrackPoint> pts = eastward(1024, 0, 10);
    const std::vector<SVisualObjectTrackPoint> second = eastward(1024, 20000, 10);
    pts.insert(pts.end(), second.begin(), second.end());
    const STrackTimeline t = timelineOf(pts);
    ASSERT_EQ(t.chunks.size(), 2u);

    // End in the gap: up to chunk 0's last point.
    STrackRange r = trackRange(t, STrackStyle::fromWord(styleWord(TrackLine, true, 10, 1)), 15000.0);
    ASSERT_TRUE(r.draw);
    EXPECT_EQ(r.firstChunk, 0);
    EXPECT_EQ(r.instances, 1);
    EXPECT_EQ(r.lastTexCoord, 1023.0f);
    // Start in the gap: from chunk 1's first point.
    r = trackRange(t, STrackStyle::fromWord(styleWord(TrackLine, true, 1, 1)), 19500.0);
    ASSERT_TRUE(r.draw);
    EXPECT_EQ(r.firstChunk, 1);
    EXPECT_EQ(r.instances, 1);
    EXPECT_EQ(r.firstTexCoord, 0.0f);
    EXPECT_NEAR(r.lastTexCoord, 50.0f, 1.0f);
    // The whole window in the gap: nothing.
    EXPECT_FALSE(trackRange(t, STrackStyle::fromWord(styleWord(TrackLine, true, 1, 1)), 15000.0).draw);
    // Across the gap: both chunks.
    r = trackRange(t, STrackStyle::fromWord(styleWord(TrackLine, true, 10, 10)), 15000.0);
    EXPECT_EQ(r.firstChunk, 0);
    EXPECT_EQ(r.instances, 2);
}
