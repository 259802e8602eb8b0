#pragma once

// The CPU side of object tracks and tactical figures: the style word, the chunked timeline of a track with its
// local frames and point texels, the time searches and the time window, and the figure geometry helpers. No GL here:
// CTrackManager feeds the texels to its point stores.

#include "geo/Matrix4x4D.h"
#include "geo/Vector3D.h"
#include "net/VisualTypes.h"

#include <QtGlobal>

#include <functional>
#include <vector>

namespace tracks
{
constexpr int kChunkPoints = 1024;   // points of one chunk, one row of the point store
constexpr int kMaxChunks = 8192;     // rows of a track's point store: 8,388,608 points
constexpr int kRowsPerPage = 64;     // the store grows by whole pages of rows (1 MiB)
constexpr int kTexelFloats = 4;      // x, y, z in the chunk's frame (Earth radii), negated roll (degrees)
constexpr int kPatchPoints = 64;     // points covered by one tessellation patch
constexpr int kPatchesPerChunk = kChunkPoints / kPatchPoints;
constexpr quint32 kObjectTimeMask = 0x0FFFFFFFu; // the object table's time word: milliseconds in 28 bits
constexpr double kEarthRadiusMeters = 6371000.0;

enum TrackType
{
    TrackNone = 0,
    TrackLine = 1,
    TrackBand = 2,
    TrackWall = 3
};

// The style word of a track's settings: bits 1-3 type, bit 5 time window, 6-18 seconds before, 19-31 after.
struct STrackStyle
{
    int type = TrackNone;
    bool window = false;
    int beforeSeconds = 0;
    int afterSeconds = 0;

    static STrackStyle fromWord(quint32 word);
};

// One chunk of up to 1024 points with its local frame (x east, y north, z up at sea level under its first point).
struct STrackChunk
{
    Matrix4x4D worldToChunk;
    Matrix4x4D chunkToWorld;
    double startTime = 0.0; // ms, of the first point
    double endTime = 0.0;   // ms, of the last point
    int count = 0;
    // Point times in ms as doubles: whole milliseconds stay exact for any 32-bit time (floats lose them past
    // 2^24 ms, 4.66 h).
    std::vector<double> times;
};

// The timeline of one track: its chunks (the last one may be incomplete) and its clock.
struct STrackTimeline
{
    std::vector<STrackChunk> chunks;
    int completeChunks = 0; // chunks with 1024 points
    int fill = 0;           // points of the current incomplete chunk (0..1023)
    double firstTime = 0.0; // ms, time of the first point ever received
    bool hasPoints = false;
    quint32 lastRawTime = 0;  // the last point's time word as received
    double lastTime = 0.0;    // ... and unwrapped
    bool chunkLimitLogged = false;

    int pointCount() const { return completeChunks * kChunkPoints + fill; }
    // Chunks that hold points (the complete ones and the current one when it is not empty).
    int usedChunks() const { return int(chunks.size()); }
};

// Receives texels of one row run: row (chunk index), first column, and count x 4 floats. Returns false when the
// row cannot be stored (the store is full): appending stops there.
using TexelSink = std::function<bool(int row, int column, const float* texels, int count)>;

// The chunk-to-world frame at a geodetic point (degrees): rotation by the longitude about Y, by minus the latitude
// about X, then a translation by (0, 0, 1).
Matrix4x4D chunkFrame(double latitudeDeg, double longitudeDeg);

// A point time word unwrapped against the previous point: 32-bit serial arithmetic, and a step back of more than
// 2^27 ms between two words below 2^28 is read as the 28-bit clock starting again (the object table's clock).
double unwrapPointTime(quint32 raw, quint32 previousRaw, double previousTime);

// The object's current time (low 28 bits of its time word) placed in the track's time line: the value congruent
// to it modulo 2^28 nearest to reference (the track's latest time).
double unwrapCurrentTime(quint32 timeWord, double reference);

// Appends points to the timeline; every run of texels goes to sink before the chunk takes the points. Returns the
// number of points taken: all of them, or fewer when the track is at kMaxChunks (logged once per track) or the sink
// refused a row.
int appendTrackPoints(STrackTimeline& track, const SVisualObjectTrackPoint* points, int count, const TexelSink& sink);

// The chunk holding time t: 0 below the first chunk's start, the last index above the last chunk's end, otherwise
// the chunk whose [start, end] contains t, or -1 when t falls between two chunks. -1 without chunks.
int findTrackPoint(const std::vector<STrackChunk>& chunks, double t);

// Index of time t in a chunk's sorted times: 0 below the first, count - 1 above the last, otherwise the last index
// probed by the binary search for the first time greater than t (the 2D view's findFloatInterval on doubles).
int findTimeIndex(const std::vector<double>& times, double t);

// What to draw of a track at a current time.
struct STrackRange
{
    bool draw = false;
    int firstChunk = 0;
    int instances = 0;          // chunks from firstChunk
    float firstTexCoord = 0.0f; // point index in the first chunk
    float lastTexCoord = 0.0f;  // point index in the last chunk
    double start = 0.0;         // the window in ms (whole track without a window)
    double end = 0.0;
};

// The chunk and point range of a track: everything without the window; with it [current - before, current + after]
// kept within the first point and the last point (both lengths 0: nothing). A window edge between two chunks moves to
// the later chunk's first point (start) or the earlier chunk's last point (end).
STrackRange trackRange(const STrackTimeline& track, const STrackStyle& style, double current);

// Segments of a figure edge along the sphere: clamp(ceil(arc / 50 km), 2, 64), arc = max(|p0|, |p1|) x angle in
// metres (points in Earth radii).
double figureArcMeters(const Vector3D& p0, const Vector3D& p1);
int figureEdgeSegments(const Vector3D& p0, const Vector3D& p1);

// Unit normal of the plane through three points; (p2 - p1) x (p3 - p1) unchanged when it is all but zero.
Vector3D computeFigurePlane(const Vector3D& p1, const Vector3D& p2, const Vector3D& p3);

// A figure point in the geocentric frame (Earth radii).
Vector3D figurePoint(const SVisualPoint& p);
} // namespace tracks
