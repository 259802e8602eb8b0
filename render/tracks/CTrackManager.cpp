/*
 * Keeps a point store and chunk records on the GPU for each tracked object and draws them as
 * tessellated lines, bands and walls. New points pass through tracks::appendTrackPoints, which
 * calls back to reserve rows and store texels; before the GL setup those texels wait in a pending
 * list that initialize() uploads. Each frame needs setFrameSlot(), then update() to write that
 * slot's chunk records, then renderTracks() to read them. The stores of all tracks share one byte
 * count, which growth raises and release lowers, so it has to move together with storeRows.
 */
#include "render/tracks/CTrackManager.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "app/GpuBufferSupport.h"
#include "app/IContextProvider.h"
#include "app/IViewer.h"
#include "net/CObjectTable.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>

namespace
{
QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

// Rounds up to whole pages of 64 rows: 1 and 64 both give 64, 65 gives 128.
int roundUpToPage(int rows)
{
    return (rows + tracks::kRowsPerPage - 1) / tracks::kRowsPerPage * tracks::kRowsPerPage;
}
} // namespace

CTrackManager::CTrackManager() = default;

// The mappings are raw pointers that no wrapper ends, so they are given back by hand here, before
// the members and their buffers are destroyed.
CTrackManager::~CTrackManager()
{
    // The GL names go with their wrappers (deleted where their share group is current, else queued).
    for (const std::shared_ptr<STrackData>& t : qAsConst(m_tracks))
        for (void*& mapped : t->chunkMapped)
            gpubuffer::releaseMapping(mapped);
}

// Does nothing when the provider is not a view; the caller must then have the right context
// current already.
void CTrackManager::makeCurrent()
{
    if (IViewer* viewer = viewerOf(m_provider))
        viewer->makeCurrent();
}

// Can run after tracks have arrived: their rows were reserved by count alone, so the stores are
// created at that size here and the pending texels copied in.
bool CTrackManager::initialize(IContextProvider* provider)
{
    if (IViewer* viewer = viewerOf(provider))
        viewer->makeCurrent();
    if (!gl()) {
        qWarning() << "track manager: no current GL context to initialise in";
        return false;
    }
    // Setting up a second time starts from nothing, since releaseGL() also discards the tracks and
    // their points.
    if (m_initialized)
        releaseGL();
    // The point stores are plain buffers, but the tracks keep the gate of the 3D renderers (the substitute passes).
    if (!loadARBBindlessTexture()) {
        qWarning() << "track manager: bindless textures are missing; tracks and figures are not drawn";
        return false;
    }
    m_provider = provider;
    buildPrograms();
    m_figures.initialize(provider);
    m_smoothLines = CTacticalFigures::smoothLinesUsable();
    if (!viewerOf(provider))
        m_vertexArray = GLVertexArray::create();
    // Has to be set before the loop below: storeTexels() would otherwise append to the very
    // pending list that is being walked instead of uploading it.
    m_initialized = true;

    // Tracks that came before the context: their stores now.
    for (const std::shared_ptr<STrackData>& t : qAsConst(m_tracks)) {
        if (t->storeRows > 0 && growStore(*t, t->storeRows)) {
            for (const SPendingRun& run : t->pending)
                storeTexels(*t, run.row, run.column, run.texels.data(), int(run.texels.size() / tracks::kTexelFloats));
        }
        t->pending.clear();
        t->pending.shrink_to_fit();
    }
    return true;
}

// Both programs share the vertex, control and fragment stages; they differ in the evaluation stage
// and in the TRACK_LINE define. A failed build leaves an invalid program, which renderTracks()
// checks for before drawing.
void CTrackManager::buildPrograms()
{
    using B = CShaderProgramBuilder;
    const QStringList headers{QStringLiteral(":/deferred_header.glsl"), QStringLiteral(":/trackCommon.glsl")};
    auto build = [&](const char* name, const char* evaluation, bool line) {
        B b{QLatin1String(name)};
        if (line)
            b.define("TRACK_LINE");
        b.addStage(B::Vertex, QStringLiteral(":/track.vsh"), headers)
            .addStage(B::TessControl, QStringLiteral(":/track.tcsh"), headers)
            .addStage(B::TessEvaluation, QLatin1String(evaluation), headers)
            .addStage(B::Fragment, QStringLiteral(":/track.fsh"), headers);
        GLProgram p = b.build();
        if (p.isValid()) {
            // Each name receives its place in this list as its value, so _Track_Wall_ becomes 3
            // and the order matters. A name the linker has removed gives location -1, which GL
            // ignores.
            const char* const names[] = {"_Track_No_", "_Track_Line_", "_Track_Band_", "_Track_Wall_"};
            for (int i = 0; i < 4; ++i)
                gl()->glProgramUniform1i(p, gl()->glGetUniformLocation(p, names[i]), i);
        }
        return p;
    };
    m_lineProgram = build("trackLine", ":/trackLine.tesh", true);
    m_surfaceProgram = build("trackSurface", ":/trackQuad.tesh", false);
}

// The context is made current first because the programs and buffers are deleted here. The tracks
// go too, timelines included, so their points must be sent again after a new initialize().
void CTrackManager::releaseGL()
{
    makeCurrent();
    m_lineProgram.reset();
    m_surfaceProgram.reset();
    for (const std::shared_ptr<STrackData>& t : qAsConst(m_tracks))
        releaseTrack(*t);
    m_tracks.clear();
    m_trackOrder.clear();
    m_storageBytes = 0;
    m_capLogged = false;
    m_figures.releaseGL();
    m_vertexArray.reset();
    m_initialized = false;
}

// Frees the storage but leaves the timeline, whose chunks would then refer to rows that are gone;
// the callers here therefore drop the track right afterwards.
void CTrackManager::releaseTrack(STrackData& track)
{
    // Taken off the shared count while storeRows still holds the old size; after the reset below
    // the bytes would stay counted against the cap.
    m_storageBytes -= qint64(track.storeRows) * kRowBytes;
    track.storeRows = 0;
    track.points.reset();
    for (int i = 0; i < 3; ++i) {
        gpubuffer::releaseMapping(track.chunkMapped[i]);
        track.chunkMapped[i] = nullptr;
        track.chunks[i].reset();
    }
    track.chunkCapacity = 0;
    track.pending.clear();
}

// Immutable buffers cannot be resized, so a larger one is made and the old rows copied over. The
// copy length comes from track.storeRows, so the caller raises that only after this returns. On
// failure the old store stays in place.
bool CTrackManager::growStore(STrackData& track, int rows)
{
    GLBuffer larger = gpubuffer::createImmutable("track point store", qint64(rows) * kRowBytes, nullptr,
                                                 GL_DYNAMIC_STORAGE_BIT);
    if (!larger.isValid())
        return false;
    if (track.points.isValid() && track.storeRows > 0)
        gl()->glCopyNamedBufferSubData(track.points, larger, 0, 0, GLsizeiptr(qint64(track.storeRows) * kRowBytes));
    track.points = std::move(larger);
    return true;
}

// Makes sure the given row exists, growing by doubling so that a long track is not copied for
// every page. With 128 rows reserved, row 128 needs 192 and asks for 256. False means that nothing
// has changed and the points for this row are not taken.
bool CTrackManager::reserveRows(STrackData& track, int row)
{
    if (row < track.storeRows)
        return true;
    const int needed = roundUpToPage(row + 1);
    int rows = std::min(tracks::kMaxChunks, std::max(needed, 2 * track.storeRows));
    // This track's present rows are left out of the sum because the larger store replaces them.
    const qint64 others = m_storageBytes - qint64(track.storeRows) * kRowBytes;
    // The rows the cap leaves for this track, rounded down to whole pages. At 16 KiB a row the
    // default cap of 1 GiB holds 65536 rows, or eight tracks of full length.
    const qint64 budget = std::max<qint64>(0, m_storageCap - others) / kRowBytes / tracks::kRowsPerPage *
                          tracks::kRowsPerPage;
    // Near the cap the doubling gives way to what is left: if 256 rows are wanted and 192 fit, 192
    // are taken, which is still enough for the row asked for.
    rows = int(std::min<qint64>(rows, budget));
    if (rows < needed) {
        if (!m_capLogged)
            qWarning() << "track point storage: the cap of" << m_storageCap / (1024 * 1024)
                       << "MiB for all tracks is reached; further track points are dropped";
        m_capLogged = true;
        return false;
    }
    // Before the GL setup the rows are only counted, so the cap already holds for points that are
    // still pending.
    if (m_initialized && !growStore(track, rows))
        return false;
    m_storageBytes += qint64(rows - track.storeRows) * kRowBytes;
    track.storeRows = rows;
    return true;
}

// The row must have been reserved before. The texels are uploaded at once or copied into a pending
// run; the copy is needed because appendTrackPoints() reuses its buffer for the next run.
void CTrackManager::storeTexels(STrackData& track, int row, int column, const float* texels, int count)
{
    if (m_initialized && track.points.isValid()) {
        // Rows lie one after another without gaps: row 2, column 10 is texel 2058 and starts at
        // byte 32928.
        const qint64 offset = (qint64(row) * tracks::kChunkPoints + column) * tracks::kTexelFloats * qint64(sizeof(float));
        gl()->glNamedBufferSubData(track.points, GLintptr(offset),
                                   GLsizeiptr(qint64(count) * tracks::kTexelFloats * sizeof(float)), texels);
        return;
    }
    SPendingRun run;
    run.row = row;
    run.column = column;
    run.texels.assign(texels, texels + size_t(count) * tracks::kTexelFloats);
    track.pending.push_back(std::move(run));
}

// The track is created even for an empty point list, so settings may arrive before the first
// point; it then stays hidden.
bool CTrackManager::setObjectTrack(quint64 id, const QVector<SVisualObjectTrackPoint>& points,
                                   const SVisualObjectTrackSettings& settings, quint64* dropped)
{
    makeCurrent();
    quint64 oldest = 0;
    const bool dropping = m_trackOrder.touch(id, &oldest);
    // The oldest track goes before the new points are stored, so the bytes it held are available
    // to them under the cap.
    if (dropping) {
        const auto it = m_tracks.find(oldest);
        if (it != m_tracks.end()) {
            releaseTrack(**it);
            m_tracks.erase(it);
        }
        if (dropped)
            *dropped = oldest;
    }
    std::shared_ptr<STrackData>& slot = m_tracks[id];
    if (!slot)
        slot = std::make_shared<STrackData>();
    STrackData& track = *slot;
    track.settings = settings;
    if (points.isEmpty())
        return dropping;
    // The callback runs once per stretch of points within one chunk. Returning false stops the
    // append before the timeline records that stretch, which keeps the timeline and the store in
    // step.
    tracks::appendTrackPoints(track.timeline, points.constData(), int(points.size()),
                              [&](int row, int column, const float* texels, int count) {
                                  if (!reserveRows(track, row))
                                      return false;
                                  storeTexels(track, row, column, texels, count);
                                  return true;
                              });
    // A new track whose points were all refused has nothing to draw and stays hidden.
    track.hidden = !track.timeline.hasPoints;
    return dropping;
}

// Grows all three copies together, to a power of two from 16 up: 17 chunks give 32 records, 40
// give 64. Old records are not carried over, so each slot's copy has no usable content until
// update() has run with that slot.
bool CTrackManager::ensureChunkCapacity(STrackData& track)
{
    const int used = track.timeline.usedChunks();
    if (used <= track.chunkCapacity)
        return true;
    int capacity = 16;
    while (capacity < used)
        capacity *= 2;
    capacity = std::min(capacity, tracks::kMaxChunks);
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
        gpubuffer::releaseMapping(track.chunkMapped[i]);
        track.chunkMapped[i] = nullptr;
        track.chunks[i].reset();
        // The create call stands left of the && so that it runs for each copy even after an
        // earlier one has failed.
        ok = gpubuffer::createPersistentMapped("track chunk buffer", capacity * int(sizeof(SChunkDataBlock)),
                                               &track.chunks[i], &track.chunkMapped[i]) &&
             ok;
    }
    track.chunkCapacity = capacity;
    return ok;
}

// Rewrites every record each frame, because the camera matrix is part of all of them. Only the
// current slot's copy is touched, so draws still reading the other two are not disturbed. A track
// without a mapping for this slot is passed over.
void CTrackManager::update(const Matrix4x4D& worldToCamera)
{
    if (!m_initialized || m_tracks.isEmpty())
        return;
    for (const std::shared_ptr<STrackData>& t : qAsConst(m_tracks)) {
        if (t->hidden || t->timeline.chunks.empty())
            continue;
        ensureChunkCapacity(*t);
        auto* records = static_cast<SChunkDataBlock*>(t->chunkMapped[m_slot]);
        if (!records)
            continue;
        const int n = std::min(t->timeline.usedChunks(), t->chunkCapacity);
        for (int i = 0; i < n; ++i) {
            const tracks::STrackChunk& chunk = t->timeline.chunks[size_t(i)];
            // Multiplied in double before narrowing to float: the large Earth-sized offsets of the
            // two matrices cancel here, and what is left is small for chunks near the camera.
            const Matrix4x4D toCamera = worldToCamera * chunk.chunkToWorld;
            SChunkDataBlock& r = records[i];
            toCamera.copyToFloats(r.localToCamera);
            toCamera.inverted().copyToFloats(r.cameraToLocal);
            r.size = chunk.count;
            r.time = float(chunk.startTime);
            r.padding[0] = r.padding[1] = 0;
        }
    }
}

// Expects update() to have run for the same slot, since it binds that slot's records as they are.
// Tracks are skipped when hidden, of type none, without buffers or outside their time window.
void CTrackManager::renderTracks(float width, float height, const CObjectTable& objects)
{
    if (!m_initialized || m_tracks.isEmpty() || !m_lineProgram.isValid())
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glDisable(GL_DEPTH_TEST); // the fragment programs test against the scene depth
    f->glDepthMask(GL_TRUE);
    f->glDepthFunc(GL_GREATER);
    f->glDisable(GL_STENCIL_TEST);
    f->glDisable(GL_MULTISAMPLE);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glEnable(GL_BLEND);
    f->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    f->glBlendEquation(GL_FUNC_ADD);
    f->glDisable(GL_CULL_FACE);
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glPatchParameteri(GL_PATCH_VERTICES, 1);
    if (IViewer* viewer = viewerOf(m_provider))
        viewer->bindVertexArray();
    else
        f->glBindVertexArray(m_vertexArray);

    for (auto it = m_tracks.cbegin(); it != m_tracks.cend(); ++it) {
        const STrackData& t = *it.value();
        const tracks::STrackStyle style = tracks::STrackStyle::fromWord(t.settings.style);
        if (t.hidden || style.type == tracks::TrackNone || !t.points.isValid() || !t.chunks[m_slot].isValid())
            continue;
        // The object table carries just the low bits of the clock, so the track's latest time
        // serves as the reference for the rest. An object missing from the table leaves this at 0.
        double current = 0.0;
        if (style.window) {
            if (const CObjectTable::Entry* object = objects.entry(qint64(it.key())))
                current = tracks::unwrapCurrentTime(object->state.flags, t.timeline.lastTime);
        }
        const tracks::STrackRange range = tracks::trackRange(t.timeline, style, current);
        if (!range.draw)
            continue;
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kChunkBinding, t.chunks[m_slot]);
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kPointBinding, t.points);
        const quint32 c = t.settings.colour;
        // Sets the uniforms afresh for each program, as glUniform calls act on the program in use.
        // The colour word is ARGB: 0x80FF0000 becomes red 1, green 0, blue 0 and alpha about 0.5.
        auto draw = [&](GLuint p) {
            f->glUseProgram(p);
            f->glUniform1i(f->glGetUniformLocation(p, "type"), style.type);
            f->glUniform1i(f->glGetUniformLocation(p, "baseInstance"), range.firstChunk);
            f->glUniform1i(f->glGetUniformLocation(p, "instances"), range.instances);
            f->glUniform1f(f->glGetUniformLocation(p, "firstTexCoord"), range.firstTexCoord);
            f->glUniform1f(f->glGetUniformLocation(p, "lastTexCoord"), range.lastTexCoord);
            f->glUniform2f(f->glGetUniformLocation(p, "resolution"), width, height);
            f->glUniform4f(f->glGetUniformLocation(p, "color"), float((c >> 16) & 0xFFu) / 255.0f,
                           float((c >> 8) & 0xFFu) / 255.0f, float(c & 0xFFu) / 255.0f,
                           float((c >> 24) & 0xFFu) / 255.0f);
            // Patches find their chunk from gl_PrimitiveID, which software pipelines may count afresh when they
            // split a long draw: a draw covers at most kChunksPerDraw chunks (512 patches).
            const GLint batchLocation = f->glGetUniformLocation(p, "batchChunk");
            // With 70 chunks this makes three draws of 32, 32 and 6 chunks, that is 512, 512 and
            // 96 patches, and batchChunk advances by 32 each time.
            for (int first = 0; first < range.instances; first += kChunksPerDraw) {
                f->glUniform1i(batchLocation, range.firstChunk + first);
                f->glDrawArrays(GL_PATCHES, 0,
                                tracks::kPatchesPerChunk * std::min(kChunksPerDraw, range.instances - first));
            }
        };
        // The surface comes before the line because, with the depth test off, blending follows the
        // draw order and the line has to end up on top.
        if ((style.type == tracks::TrackBand || style.type == tracks::TrackWall) && m_surfaceProgram.isValid()) {
            f->glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
            draw(m_surfaceProgram);
        }
        f->glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
        if (m_smoothLines)
            f->glEnable(GL_LINE_SMOOTH);
        f->glHint(GL_LINE_SMOOTH_HINT, GL_NICEST);
        f->glLineWidth(1.5f);
        draw(m_lineProgram);
    }
    // Polygon mode, line state, vertex array and program go back to GL defaults. Blending, depth,
    // culling and multisample state stay as set above, so a later pass must set what it needs.
    f->glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    f->glDisable(GL_LINE_SMOOTH);
    f->glLineWidth(1.0f);
    f->glBindVertexArray(0);
    f->glUseProgram(0);
}

// Figure kinds are handled first and independently of the track bit. For tracks, id 0 means all of
// them, and an unknown id changes nothing.
void CTrackManager::clean(const SVisualClean& c)
{
    makeCurrent();
    m_figures.clean(c.flags, c.objectId);
    if (!(c.flags & SVisualClean::Tracks))
        return;
    if (c.objectId != 0) {
        auto it = m_tracks.find(c.objectId);
        if (it == m_tracks.end())
            return;
        releaseTrack(**it);
        m_tracks.erase(it);
        // The age order must lose the id together with the map; a leftover entry would take up one
        // of the places for live tracks.
        m_trackOrder.remove(c.objectId);
    } else {
        for (const std::shared_ptr<STrackData>& t : qAsConst(m_tracks))
            releaseTrack(*t);
        m_tracks.clear();
        m_trackOrder.clear();
    }
    // Space may be free again, so the next time the cap is reached it is logged once more.
    m_capLogged = false;
}

// The pointer leads into the track's own heap block, so adding other tracks does not move it. It
// ends when the track is dropped, cleaned or released.
const tracks::STrackTimeline* CTrackManager::timeline(quint64 id) const
{
    auto it = m_tracks.constFind(id);
    return it == m_tracks.cend() ? nullptr : &(*it)->timeline;
}

const SVisualObjectTrackSettings* CTrackManager::settings(quint64 id) const
{
    auto it = m_tracks.constFind(id);
    return it == m_tracks.cend() ? nullptr : &(*it)->settings;
}

// An unknown id counts as hidden.
bool CTrackManager::isHidden(quint64 id) const
{
    auto it = m_tracks.constFind(id);
    return it == m_tracks.cend() || (*it)->hidden;
}

int CTrackManager::storeRows(quint64 id) const
{
    auto it = m_tracks.constFind(id);
    return it == m_tracks.cend() ? 0 : (*it)->storeRows;
}

GLuint CTrackManager::pointBuffer(quint64 id) const
{
    auto it = m_tracks.constFind(id);
    return it == m_tracks.cend() ? 0 : (*it)->points.id();
}

// Gives 0 for an unknown id and for a slot outside 0..2.
GLuint CTrackManager::chunkBuffer(quint64 id, int slot) const
{
    auto it = m_tracks.constFind(id);
    return it == m_tracks.cend() || slot < 0 || slot > 2 ? 0 : (*it)->chunks[slot].id();
}

int CTrackManager::chunkCapacity(quint64 id) const
{
    auto it = m_tracks.constFind(id);
    return it == m_tracks.cend() ? 0 : (*it)->chunkCapacity;
}

// Vectors are counted by capacity, not by size, so a chunk with one point already counts the time
// array reserved for the whole chunk. One page of rows is 1 MiB, while 16 records in three copies
// take 6912 bytes.
qint64 CTrackManager::trackMemoryBytes(quint64 id) const
{
    auto it = m_tracks.constFind(id);
    if (it == m_tracks.cend())
        return 0;
    const STrackData& t = **it;
    qint64 bytes = qint64(t.storeRows) * kRowBytes + 3 * qint64(t.chunkCapacity) * qint64(sizeof(SChunkDataBlock));
    bytes += qint64(sizeof(STrackData));
    for (const tracks::STrackChunk& c : t.timeline.chunks)
        bytes += qint64(sizeof(c)) + qint64(c.times.capacity() * sizeof(double));
    for (const SPendingRun& r : t.pending)
        bytes += qint64(sizeof(r)) + qint64(r.texels.capacity() * sizeof(float));
    return bytes;
}
