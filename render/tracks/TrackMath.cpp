/*
 * Holds the arithmetic of tracks and figures without any GL calls. Incoming points are unwrapped
 * in time, turned into chunk-local floats and handed to a sink, and the timeline records what the
 * sink accepts. For drawing, the style word and the current time are turned into a range of chunks
 * and point indices by searching that timeline. The searches rely on chunks and times being in
 * ascending order. The figure helpers at the end supply positions, normals and edge subdivision.
 */
#include "render/tracks/TrackMath.h"

#include "geo/Geocentric.h"

#include <QDebug>

#include <algorithm>
#include <cmath>

namespace tracks
{
namespace
{
constexpr double kDegToRad = 3.14159265358979323846 / 180.0;
constexpr qint64 kClock28 = qint64(1) << 28;
} // namespace

// Bits 1-3 hold the type, bit 5 the window switch, bits 6-18 and 19-31 the seconds before and
// after, each up to 8191. The word 0xF00F24 gives type 2, window on, 60 s before and 30 s after.
STrackStyle STrackStyle::fromWord(quint32 word)
{
    STrackStyle s;
    s.type = int((word >> 1) & 0x7u);
    s.window = ((word >> 5) & 1u) != 0;
    s.beforeSeconds = int((word >> 6) & 0x1FFFu);
    s.afterSeconds = int((word >> 19) & 0x1FFFu);
    return s;
}

// The calls act on a local point in reverse order: up to sea level on the z axis, then tilted by
// latitude, then turned by longitude. Latitude 0, longitude 90 puts the local origin at world (1,
// 0, 0).
Matrix4x4D chunkFrame(double latitudeDeg, double longitudeDeg)
{
    Matrix4x4D m;
    m.rotate(longitudeDeg, 0.0, 1.0, 0.0);
    m.rotate(-latitudeDeg, 1.0, 0.0, 0.0);
    m.translate(0.0, 0.0, 1.0);
    return m;
}

// The signed 32-bit difference takes care of a full wrap: 0xFFFFFF00 to 0x100 is +512. For two
// values below 2^28, a fall of more than half that range counts as the 28-bit clock starting
// again: 0x0FFFFF00 to 0x100 is also +512. Smaller steps back stay negative.
double unwrapPointTime(quint32 raw, quint32 previousRaw, double previousTime)
{
    qint64 delta = qint32(raw - previousRaw);
    if (raw < quint32(kClock28) && previousRaw < quint32(kClock28) && delta < -(kClock28 / 2))
        delta += kClock28;
    return previousTime + double(delta);
}

// Picks the turn of the 28-bit clock that lands nearest the reference, at most about 37 hours
// away. With reference 268435000 and a clock of 200, k is 1 and the result 268435656, 656 ms
// later.
double unwrapCurrentTime(quint32 timeWord, double reference)
{
    const double c = double(timeWord & kObjectTimeMask);
    const double k = std::round((reference - c) / double(kClock28));
    return c + k * double(kClock28);
}

// Splits the input at chunk borders: with 1000 points in the open chunk, 100 new ones become 24 at
// column 1000 and 76 at column 0 of the next row. Returns how many points were taken, which is
// fewer than count when the chunk limit or the sink stops it.
int appendTrackPoints(STrackTimeline& track, const SVisualObjectTrackPoint* points, int count, const TexelSink& sink)
{
    int taken = 0;
    std::vector<float> texels;
    std::vector<double> times;
    while (taken < count) {
        if (track.fill == 0 && track.completeChunks >= kMaxChunks) {
            if (!track.chunkLimitLogged)
                qWarning() << "track: all" << kMaxChunks << "chunks of" << kChunkPoints
                           << "points are used; further points of this track are dropped";
            track.chunkLimitLogged = true;
            break;
        }
        const int n = std::min(count - taken, kChunkPoints - track.fill);
        const SVisualObjectTrackPoint* p = points + taken;
        const bool newChunk = track.fill == 0;
        Matrix4x4D frame, inverse;
        if (newChunk) {
            frame = chunkFrame(p[0].latitude, p[0].longitude);
            inverse = frame.inverted();
        } else {
            // A chunk keeps the frame of its first point, because the texels already stored are
            // relative to it.
            inverse = track.chunks.back().worldToChunk;
        }

        texels.resize(size_t(n) * kTexelFloats);
        times.resize(size_t(n));
        quint32 previousRaw = track.lastRawTime;
        double previousTime = track.lastTime;
        bool any = track.hasPoints;
        for (int i = 0; i < n; ++i) {
            const Vector3D world = geoToUnitSphere(p[i].latitude * kDegToRad, p[i].longitude * kDegToRad,
                                                   double(p[i].altitude) / kEarthRadiusMeters);
            // Mapped in double and then narrowed: near one Earth radius a float moves in steps of
            // roughly half a metre, while local coordinates close to the chunk's origin are far
            // finer.
            const Vector3D local = inverse.map(world);
            texels[size_t(i) * 4 + 0] = float(local.x);
            texels[size_t(i) * 4 + 1] = float(local.y);
            texels[size_t(i) * 4 + 2] = float(local.z);
            texels[size_t(i) * 4 + 3] = -p[i].roll;
            const double t = any ? unwrapPointTime(p[i].timeMs, previousRaw, previousTime) : double(p[i].timeMs);
            times[size_t(i)] = t;
            previousRaw = p[i].timeMs;
            previousTime = t;
            any = true;
        }
        // Nothing in the track has changed up to here; the clock values are held in locals. A
        // refusal therefore leaves the timeline as it was after the last accepted run.
        if (sink && !sink(track.completeChunks, track.fill, texels.data(), n))
            break;

        if (newChunk) {
            STrackChunk chunk;
            chunk.chunkToWorld = frame;
            chunk.worldToChunk = inverse;
            chunk.startTime = times.front();
            chunk.times.reserve(kChunkPoints);
            track.chunks.push_back(std::move(chunk));
        }
        STrackChunk& chunk = track.chunks.back();
        chunk.times.insert(chunk.times.end(), times.begin(), times.end());
        chunk.count += n;
        chunk.endTime = times.back();
        if (!track.hasPoints)
            track.firstTime = times.front();
        track.hasPoints = true;
        track.lastRawTime = previousRaw;
        track.lastTime = previousTime;
        track.fill += n;
        if (track.fill == kChunkPoints) {
            ++track.completeChunks;
            track.fill = 0;
        }
        taken += n;
    }
    return taken;
}

// Gives the index of a chunk, not of a point. Times outside the track are clamped to the first or
// last chunk; -1 means no chunks, or a time between the end of one chunk and the start of the
// next.
int findTrackPoint(const std::vector<STrackChunk>& chunks, double t)
{
    const int n = int(chunks.size());
    if (n == 0)
        return -1;
    if (t < chunks.front().startTime)
        return 0;
    if (t > chunks.back().endTime)
        return n - 1;
    int lo = 0;
    int hi = n;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (t < chunks[size_t(mid)].startTime)
            hi = mid;
        else if (t > chunks[size_t(mid)].endTime)
            lo = mid + 1;
        else
            return mid;
    }
    return -1;
}

// Clamps to the ends and otherwise returns the index probed last, which lies directly beside the
// place where t falls. With times 0, 10, 20 and 30, t = 15 gives 1.
int findTimeIndex(const std::vector<double>& times, double t)
{
    const int count = int(times.size());
    if (count == 0 || t < times.front())
        return 0;
    if (t > times.back())
        return count - 1;
    int lo = 0;
    int hi = count;
    int mid = 0;
    while (lo < hi) {
        mid = lo + (hi - lo) / 2;
        if (times[size_t(mid)] <= t)
            lo = mid + 1;
        else
            hi = mid;
    }
    return mid;
}

// A result with draw unset means there is nothing to show. Without a window the whole track is
// taken; with one, both ends are cut to the track's own times.
STrackRange trackRange(const STrackTimeline& track, const STrackStyle& style, double current)
{
    STrackRange r;
    const std::vector<STrackChunk>& chunks = track.chunks;
    if (!track.hasPoints || chunks.empty())
        return r;
    if (!style.window) {
        r.draw = true;
        r.firstChunk = 0;
        r.instances = int(chunks.size());
        r.firstTexCoord = 0.0f;
        r.lastTexCoord = float(kChunkPoints);
        r.start = track.firstTime;
        r.end = chunks.back().endTime;
        return r;
    }
    if (style.beforeSeconds == 0 && style.afterSeconds == 0)
        return r;
    const double lastEnd = chunks.back().endTime;
    // With the first point at 0 and the current time at 10000, 4 s before gives 6000, while 60 s
    // is cut back to 0. The outer max keeps the start from passing the current time.
    r.start = current - std::max(0.0, std::min(current - track.firstTime, style.beforeSeconds * 1000.0));
    r.end = current + std::max(0.0, std::min(lastEnd - current, style.afterSeconds * 1000.0));

    int first = findTrackPoint(chunks, r.start);
    int firstIndex = 0;
    if (first < 0) {
        // Between two chunks: from the later chunk's first point.
        first = int(std::upper_bound(chunks.begin(), chunks.end(), r.start,
                                     [](double t, const STrackChunk& c) { return t < c.startTime; }) -
                    chunks.begin());
        firstIndex = 0;
    } else {
        firstIndex = findTimeIndex(chunks[size_t(first)].times, r.start);
    }
    int last = findTrackPoint(chunks, r.end);
    int lastIndex = 0;
    if (last < 0) {
        // Between two chunks: up to the earlier chunk's last point.
        last = int(std::lower_bound(chunks.begin(), chunks.end(), r.end,
                                    [](const STrackChunk& c, double t) { return c.endTime < t; }) -
                   chunks.begin()) -
               1;
        lastIndex = last >= 0 ? chunks[size_t(last)].count - 1 : 0;
    } else {
        lastIndex = findTimeIndex(chunks[size_t(last)].times, r.end);
    }
    // Catches a window that lies wholly in a gap: for chunks 0-1000 and 2000-3000, a window of
    // 1200-1800 gives first 1 and last 0.
    if (first >= int(chunks.size()) || last < 0 || last < first)
        return r;
    r.draw = true;
    r.firstChunk = first;
    r.instances = last - first + 1;
    r.firstTexCoord = float(firstIndex);
    r.lastTexCoord = float(lastIndex);
    return r;
}

// Measures along the sphere at the larger of the two radii. atan2 of cross and dot product stays
// exact for tiny angles, where acos would lose digits. A point at the Earth's centre has no
// direction and gives 0.
double figureArcMeters(const Vector3D& p0, const Vector3D& p1)
{
    const double l0 = p0.length();
    const double l1 = p1.length();
    if (l0 <= 0.0 || l1 <= 0.0)
        return 0.0;
    const Vector3D n0 = p0 / l0;
    const Vector3D n1 = p1 / l1;
    const double angle = std::atan2(crossProduct(n0, n1).length(), dotProduct(n0, n1));
    return std::max(l0, l1) * angle * kEarthRadiusMeters;
}

// An edge of 120 km gets 3 segments, 10 km gets the minimum of 2, and 5000 km would need 100 but
// is held at 64.
int figureEdgeSegments(const Vector3D& p0, const Vector3D& p1)
{
    const double segments = std::ceil(figureArcMeters(p0, p1) / 50000.0);
    return int(std::min(64.0, std::max(2.0, segments)));
}

// Unit normal by the right-hand rule, so swapping two of the points turns it round.
Vector3D computeFigurePlane(const Vector3D& p1, const Vector3D& p2, const Vector3D& p3)
{
    return crossProduct(p2 - p1, p3 - p1).normalized();
}

Vector3D figurePoint(const SVisualPoint& p)
{
    return geoToUnitSphere(p.latitude * kDegToRad, p.longitude * kDegToRad, double(p.altitude) / kEarthRadiusMeters);
}
} // namespace tracks
