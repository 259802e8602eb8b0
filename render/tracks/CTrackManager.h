#pragma once

// Object tracks in the 3D view, and the owner of the tactical figures (CTacticalFigures).
//
// Each tracked object keeps its points in chunks of 1024 with a local frame of their own (x east, y north, z up at
// sea level under the chunk's first point); a chunk is one row of the track's point store (four floats a point:
// x, y, z in Earth radii and the negated roll). The store is a GL buffer that grows by whole pages of 64 rows as the
// track grows (never the 8192 rows at once), up to 8192 rows; all stores of the manager together stay within a cap
// (points that would pass it are dropped with one log line). Points past the 8192nd chunk are dropped (one line
// per track).
//
// Per frame update() writes one 144-byte record per chunk (chunk-to-camera and back, point count, start time) into
// the frame slot's copy of the track's chunk buffer (three persistently mapped copies, grown with the chunk count).
// renderTracks() draws each track as a line, a band of 20 m or a wall down to 1000 m below the ground, by
// tessellation (16 patches of 64 points a chunk, up to 64 segments a patch by distance), optionally cut to a time
// window around its object's current time.
//
// Times are kept as doubles of whole milliseconds: exact over the whole 32-bit range. Point times are unwrapped as
// they come (32-bit wrap, and the 28-bit clock of the object table starting again); the object's 28-bit current time
// is placed next to the track's latest time.
//
// GUI thread only, with the view's context current (the setters make it current themselves).

#include "render/tracks/CTacticalFigures.h"
#include "render/tracks/TrackMath.h"

#include "app/GLObject.h"
#include "geo/Matrix4x4D.h"
#include "net/CAgeOrder.h"
#include "net/VisualTypes.h"

#include <QHash>
#include <QList>
#include <QVector>

#include <memory>
#include <vector>

class CObjectTable;
class IContextProvider;

// The per-frame chunk record (storage block 18, std430).
struct SChunkDataBlock
{
    float localToCamera[16];
    float cameraToLocal[16];
    qint32 size;
    float time;
    qint32 padding[2];
};
static_assert(sizeof(SChunkDataBlock) == 144, "a chunk record is 144 bytes");

class CTrackManager
{
public:
    static constexpr qint64 kRowBytes = qint64(tracks::kChunkPoints) * tracks::kTexelFloats * sizeof(float);
    // The product's cap on the point stores of all tracks together.
    static constexpr qint64 kDefaultStorageCap = qint64(1) << 30;
    static constexpr GLuint kChunkBinding = 18;
    static constexpr GLuint kPointBinding = 19;
    // Chunks drawn by one draw call.
    static constexpr int kChunksPerDraw = 32;

    CTrackManager();
    virtual ~CTrackManager();
    CTrackManager(const CTrackManager&) = delete;
    CTrackManager& operator=(const CTrackManager&) = delete;

    // Builds the programs and the figure buffers with the view's context; the tracks received so far get their
    // stores. Without the bindless-texture extension (or its substitute) nothing is set up and false is returned.
    bool initialize(IContextProvider* provider);
    bool isInitialized() const { return m_initialized; }
    // Deletes the programs, every track and the figure buffers.
    void releaseGL();

    // The frame slot (0..2) whose chunk-buffer copy update() writes and renderTracks() binds.
    void setFrameSlot(int slot) { m_slot = ((slot % 3) + 3) % 3; }
    int frameSlot() const { return m_slot; }

    // The most tracks kept: a track for one more object drops the track set longest ago (one log line).
    static constexpr int kMaxTracks = 128;
    // Appends points to the object's track and replaces its settings (an empty list changes the settings only).
    // Returns true with the object whose track was dropped for it in *dropped.
    bool setObjectTrack(quint64 id, const QVector<SVisualObjectTrackPoint>& points,
                        const SVisualObjectTrackSettings& settings, quint64* dropped = nullptr);
    void update(const Matrix4x4D& worldToCamera);
    // Draws every track into the bound framebuffer; objects gives each track's current time.
    void renderTracks(float width, float height, const CObjectTable& objects);

    void setSymbolLines(const QList<SSymbolFigure>& f) { m_figures.setSymbolLines(f); }
    void setSymbolAreas(const QList<SSymbolFigure>& f) { m_figures.setSymbolAreas(f); }
    void setSymbolVolumes(const QList<SSymbolFigure>& f) { m_figures.setSymbolVolumes(f); }
    void renderSymbolAreas(const Matrix4x4D& worldToCamera) { m_figures.renderSymbolAreas(worldToCamera); }
    void renderSymbolLines(const Matrix4x4D& worldToCamera) { m_figures.renderSymbolLines(worldToCamera); }
    // The volume draw of the frame (the figure lists' volume program, positions at 24 and normals at 25).
    void renderSymbolVolumes(const Matrix4x4D& worldToCamera) { m_figures.renderSymbolVolumes(worldToCamera); }
    // 0x80 tracks of c.id (0: all), 0x200 / 0x400 / 0x800 figure kinds (only with id 0).
    void clean(const SVisualClean& c);

    // ---- sizes and state for tests and benchmarks
    // The cap on all point stores together (bytes; the product's is kDefaultStorageCap).
    void setStorageCap(qint64 bytes) { m_storageCap = bytes; }
    qint64 storageCap() const { return m_storageCap; }
    // Bytes of point-store rows held by all tracks.
    qint64 storageBytes() const { return m_storageBytes; }
    int trackCount() const { return m_tracks.size(); }
    const tracks::STrackTimeline* timeline(quint64 id) const;
    const SVisualObjectTrackSettings* settings(quint64 id) const;
    bool isHidden(quint64 id) const;
    int storeRows(quint64 id) const;
    GLuint pointBuffer(quint64 id) const;
    GLuint chunkBuffer(quint64 id, int slot) const;
    int chunkCapacity(quint64 id) const;
    // Everything a track takes: its point store, its three chunk-buffer copies and its CPU timeline.
    qint64 trackMemoryBytes(quint64 id) const;
    CTacticalFigures& figures() { return m_figures; }
    const CTacticalFigures& figures() const { return m_figures; }
    GLuint lineProgram() const { return m_lineProgram; }
    GLuint surfaceProgram() const { return m_surfaceProgram; }

private:
    struct SPendingRun
    {
        int row = 0;
        int column = 0;
        std::vector<float> texels;
    };
    struct STrackData
    {
        tracks::STrackTimeline timeline;
        SVisualObjectTrackSettings settings;
        bool hidden = true;
        int storeRows = 0; // rows reserved (a multiple of 64)
        GLBuffer points;
        GLBuffer chunks[3];
        void* chunkMapped[3] = {nullptr, nullptr, nullptr};
        int chunkCapacity = 0;
        std::vector<SPendingRun> pending; // texels received before the GL store existed
    };

    void makeCurrent();
    bool reserveRows(STrackData& track, int row);
    bool growStore(STrackData& track, int rows);
    void storeTexels(STrackData& track, int row, int column, const float* texels, int count);
    bool ensureChunkCapacity(STrackData& track);
    void releaseTrack(STrackData& track);
    void buildPrograms();

    IContextProvider* m_provider = nullptr;
    bool m_initialized = false;
    int m_slot = 0;
    qint64 m_storageCap = kDefaultStorageCap;
    qint64 m_storageBytes = 0;
    bool m_capLogged = false;
    bool m_smoothLines = false;
    QHash<quint64, std::shared_ptr<STrackData>> m_tracks;
    CAgeOrder<quint64> m_trackOrder{"tracks", kMaxTracks};
    GLProgram m_lineProgram;
    GLProgram m_surfaceProgram;
    GLVertexArray m_vertexArray; // used when the provider is not a view
    CTacticalFigures m_figures;
};
