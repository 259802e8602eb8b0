/*
 * Draws three kinds of symbol figures, translucent volumes, areas and lines, over the scene. Each
 * setter flattens its figures into one CPU array of points for the kind, records a range per
 * figure and uploads the result; the matching render call binds those buffers as shader storage
 * and issues draws range by range. The CPU arrays outlive the GL objects, so figures may be set
 * before initialize, which uploads whatever is there. The render calls don't make a context
 * current themselves, unlike the setters, and draw nothing until initialize has got that far.
 */
#include "render/tracks/CTacticalFigures.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/IContextProvider.h"
#include "app/IViewer.h"
#include "render/tracks/TrackMath.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

namespace
{
// Storage buffer binding points shared by the three render calls; each call rebinds what it uses,
// since the second one changes meaning with the kind.
constexpr GLuint kPositionBinding = 24;
constexpr GLuint kSecondBinding = 25; // area indices or volume normals
// One explicit uniform location serves the matrix in all four programs, whereas the colour is
// looked up by name.
constexpr GLint kToCameraLocation = 10;

QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

// Reorders ARGB bytes into RGBA floats in 0..1: 0x80FF0000 becomes 1, 0, 0, 0.502.
void colorOf(quint32 argb, float* out)
{
    out[0] = float((argb >> 16) & 0xFFu) / 255.0f;
    out[1] = float((argb >> 8) & 0xFFu) / 255.0f;
    out[2] = float(argb & 0xFFu) / 255.0f;
    out[3] = float((argb >> 24) & 0xFFu) / 255.0f;
}

// Each point takes four doubles, 32 bytes, the stride that a dvec3 or dvec4 array has in a storage
// buffer. Dropping the padding value would shift every point after the first.
void appendPoint(std::vector<double>& out, const Vector3D& p)
{
    out.push_back(p.x);
    out.push_back(p.y);
    out.push_back(p.z);
    out.push_back(0.0);
}

// Reallocates the whole store, so the new data may be larger or smaller than the old; an empty
// array leaves a store of size zero.
void uploadDoubles(GLuint buffer, const std::vector<double>& data)
{
    gl()->glNamedBufferData(buffer, GLsizeiptr(data.size() * sizeof(double)), data.empty() ? nullptr : data.data(),
                            GL_STATIC_DRAW);
}
} // namespace

// False only when the renderer string names llvmpipe, Mesa's software rasterizer. Without GL
// functions or a renderer string the answer is true, so ask with the context current.
bool CTacticalFigures::smoothLinesUsable()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const GLubyte* renderer = f ? f->glGetString(GL_RENDERER) : nullptr;
    return !(renderer && QByteArray(reinterpret_cast<const char*>(renderer)).contains("llvmpipe"));
}

CTacticalFigures::CTacticalFigures() = default;

CTacticalFigures::~CTacticalFigures() = default;

// Does nothing without a viewer; the caller must then have made a context current.
void CTacticalFigures::makeCurrent()
{
    if (IViewer* viewer = viewerOf(m_provider))
        viewer->makeCurrent();
}

// May be called again: the earlier GL objects are released first and the kept arrays are uploaded
// anew. Returns false at once without GL functions, but a failed program only turns the result
// false, and the kinds whose programs did build are still drawn.
bool CTacticalFigures::initialize(IContextProvider* provider)
{
    releaseGL();
    // Stored before makeCurrent, which finds the viewer through it.
    m_provider = provider;
    makeCurrent();
    if (!gl())
        return false;

    using B = CShaderProgramBuilder;
    const QString header = QStringLiteral(":/deferred_header.glsl");
    const QString common = QStringLiteral(":/tacticCommon.glsl");
    const QStringList headers{header, common};
    m_programs[ProgramVolume] = B(QStringLiteral("volumeTriangles"))
                                    .addStage(B::Vertex, QStringLiteral(":/volumeTriangles.vsh"), headers)
                                    .addStage(B::Fragment, QStringLiteral(":/volumeTriangles.fsh"), headers)
                                    .build();
    m_programs[ProgramAreaWalls] = B(QStringLiteral("tacticArea"))
                                       .addStage(B::Vertex, QStringLiteral(":/tacticArea.vsh"), headers)
                                       .addStage(B::TessControl, QStringLiteral(":/tacticArea.tcsh"), headers)
                                       .addStage(B::TessEvaluation, QStringLiteral(":/tacticArea.tesh"), headers)
                                       .addStage(B::Fragment, QStringLiteral(":/tacticArea.fsh"), headers)
                                       .build();
    // Shares only the fragment stage with the walls, as it works on triangles of three indices
    // rather than on outline segments.
    m_programs[ProgramAreaCover] =
        B(QStringLiteral("tacticAreaCover"))
            .addStage(B::Vertex, QStringLiteral(":/tacticAreaCover.vsh"), headers)
            .addStage(B::TessControl, QStringLiteral(":/tacticAreaCover.tcsh"), headers)
            .addStage(B::TessEvaluation, QStringLiteral(":/tacticAreaCover.tesh"), headers)
            .addStage(B::Fragment, QStringLiteral(":/tacticArea.fsh"), headers)
            .build();
    // Same stages as the walls except tessellation evaluation, so a change to tacticArea.vsh or
    // tacticArea.tcsh affects both.
    m_programs[ProgramLines] = B(QStringLiteral("tacticLine"))
                                   .addStage(B::Vertex, QStringLiteral(":/tacticArea.vsh"), headers)
                                   .addStage(B::TessControl, QStringLiteral(":/tacticArea.tcsh"), headers)
                                   .addStage(B::TessEvaluation, QStringLiteral(":/tacticLine.tesh"), headers)
                                   .addStage(B::Fragment, QStringLiteral(":/tacticArea.fsh"), headers)
                                   .build();
    bool ok = true;
    for (const GLProgram& p : m_programs)
        ok = ok && p.isValid();

    for (GLBuffer& b : m_positionBuffers)
        b = GLBuffer::create();
    m_normalBuffer = GLBuffer::create();
    m_indexBuffer = GLBuffer::create();
    // The same condition as in bindVertexArray: an own vertex array exists only where there is no
    // viewer to supply one.
    if (!viewerOf(m_provider))
        m_vertexArray = GLVertexArray::create();
    m_smoothLines = smoothLinesUsable();
    // Must be set before the loop, because upload returns early while it is false.
    m_initialized = true;
    for (int k = 0; k < KindCount; ++k)
        upload(Kind(k));
    if (!ok)
        qWarning() << "tactical figures: a program failed; figures whose program is missing are not drawn";
    return ok;
}

// Leaves the lists, ranges and CPU arrays alone, which is what lets a later initialize restore the
// figures.
void CTacticalFigures::releaseGL()
{
    for (GLProgram& p : m_programs)
        p.reset();
    for (GLBuffer& b : m_positionBuffers)
        b.reset();
    m_normalBuffer.reset();
    m_indexBuffer.reset();
    m_vertexArray.reset();
    m_initialized = false;
}

// Sends the arrays of one kind, including its normals or indices, since the ranges address them
// together. Before initialize it returns quietly and the data waits in the CPU arrays.
void CTacticalFigures::upload(Kind kind)
{
    if (!m_initialized || !gl())
        return;
    uploadDoubles(m_positionBuffers[kind], m_positions[kind]);
    if (kind == Volumes)
        uploadDoubles(m_normalBuffer, m_normals);
    if (kind == Areas)
        gl()->glNamedBufferData(m_indexBuffer, GLsizeiptr(m_indices.size() * sizeof(quint32)),
                                m_indices.empty() ? nullptr : m_indices.data(), GL_STATIC_DRAW);
}

// Replaces all volumes. The points are taken three by three as separate triangles; a figure with
// any other count is left out whole, so that it can't shift the triangles of those after it.
void CTacticalFigures::setSymbolVolumes(const QList<SSymbolFigure>& figures)
{
    makeCurrent();
    m_lists[Volumes] = figures;
    std::vector<SFigureRange>& ranges = m_ranges[Volumes];
    std::vector<double>& positions = m_positions[Volumes];
    ranges.clear();
    positions.clear();
    m_normals.clear();
    int v = 0;
    int refused = 0;
    for (const SSymbolFigure& f : figures) {
        const int n = int(f.points.size());
        if (n % 3 != 0) {
            ++refused;
            continue;
        }
        SFigureRange r;
        colorOf(f.colour, r.color);
        r.firstVertex = v;
        r.vertexCount = n;
        ranges.push_back(r);
        std::vector<Vector3D> p;
        p.reserve(size_t(n));
        for (const SVisualPoint& point : f.points) {
            p.push_back(tracks::figurePoint(point));
            appendPoint(positions, p.back());
        }
        // The plane's normal is stored once per corner, which keeps normals and positions
        // parallel: 6 points give 24 doubles in each array, and one vertex number reads both.
        for (int i = 0; i + 2 < n; i += 3) {
            const Vector3D normal = tracks::computeFigurePlane(p[size_t(i)], p[size_t(i) + 1], p[size_t(i) + 2]);
            for (int k = 0; k < 3; ++k)
                appendPoint(m_normals, normal);
        }
        v += n;
    }
    if (refused > 0)
        qWarning() << "symbol volumes:" << refused
                   << "figure(s) whose point count is not a multiple of 3 are left out";
    upload(Volumes);
}

// Replaces all areas, each with an outline for the walls and triangles for the cover. Ranges count
// points and triangles, not doubles or indices: after a first figure of 4 points and 2 triangles,
// the next one starts at vertex 5 and triangle 2.
void CTacticalFigures::setSymbolAreas(const QList<SSymbolFigure>& figures)
{
    makeCurrent();
    m_lists[Areas] = figures;
    std::vector<SFigureRange>& ranges = m_ranges[Areas];
    std::vector<double>& positions = m_positions[Areas];
    ranges.clear();
    positions.clear();
    m_indices.clear();
    int v = 0;
    int t = 0;
    int refused = 0;
    for (const SSymbolFigure& f : figures) {
        const int n = int(f.points.size());
        SFigureRange r;
        colorOf(f.colour, r.color);
        r.firstVertex = v;
        r.firstTriangle = t;
        for (const SVisualPoint& point : f.points)
            appendPoint(positions, tracks::figurePoint(point));
        if (n > 0)
            appendPoint(positions, tracks::figurePoint(f.points.front())); // closes the outline
        // Counts the repeated first point, so 4 points give 5 vertices and 4 wall segments; an
        // empty figure adds nothing.
        r.vertexCount = n > 0 ? n + 1 : 0;
        for (const SSymbolTriangle& tri : f.triangles) {
            const qint32 idx[3] = {tri.a, tri.b, tri.c};
            // The test is against n, not the vertex count with its closing point. An index beyond
            // it would reach into another figure's points, so the triangle is dropped and not
            // counted, which keeps t in step with m_indices.
            bool inside = true;
            for (qint32 i : idx)
                inside = inside && i >= 0 && i < n;
            if (!inside) {
                ++refused;
                continue;
            }
            // Indices are made absolute within the shared position array: with v = 5, corner 2 is
            // stored as 7.
            for (qint32 i : idx)
                m_indices.push_back(quint32(v + i));
            ++r.triangleCount;
        }
        ranges.push_back(r);
        v += r.vertexCount;
        t += r.triangleCount;
    }
    if (refused > 0)
        qWarning() << "symbol areas:" << refused << "triangle(s) with an index outside their figure's points are left out";
    upload(Areas);
}

// Replaces all lines. They stay open, with no repeated first point, and a figure of fewer than two
// points keeps its range but is skipped when drawing.
void CTacticalFigures::setSymbolLines(const QList<SSymbolFigure>& figures)
{
    makeCurrent();
    m_lists[Lines] = figures;
    std::vector<SFigureRange>& ranges = m_ranges[Lines];
    std::vector<double>& positions = m_positions[Lines];
    ranges.clear();
    positions.clear();
    int v = 0;
    for (const SSymbolFigure& f : figures) {
        SFigureRange r;
        colorOf(f.colour, r.color);
        r.firstVertex = v;
        r.vertexCount = int(f.points.size());
        for (const SVisualPoint& point : f.points)
            appendPoint(positions, tracks::figurePoint(point));
        ranges.push_back(r);
        v += r.vertexCount;
    }
    upload(Lines);
}

// Acts only for id 0, which clears whole kinds by flag. It makes no GL call, so no context is
// needed.
void CTacticalFigures::clean(quint32 flags, quint64 id)
{
    if (id != 0)
        return;
    // Indexed by Kind, so the order here must follow that enum.
    const quint32 bits[KindCount] = {SVisualClean::SymbolVolumes, SVisualClean::SymbolAreas, SVisualClean::SymbolLines};
    for (int k = 0; k < KindCount; ++k) {
        if (flags & bits[k]) {
            m_lists[k].clear();
            m_ranges[k].clear(); // the buffers keep their content; nothing of the kind is drawn
        }
    }
}

// Common state for the three render calls: no depth test, so figures cover what was drawn before,
// alpha blending in draw order, and both faces filled. It isn't put back afterwards; code drawing
// next has to set what it relies on.
void CTacticalFigures::setDrawState()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glDisable(GL_DEPTH_TEST);
    f->glDisable(GL_MULTISAMPLE);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glEnable(GL_BLEND);
    f->glBlendEquation(GL_FUNC_ADD);
    f->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    f->glDisable(GL_CULL_FACE);
    f->glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
}

void CTacticalFigures::bindVertexArray()
{
    if (IViewer* viewer = viewerOf(m_provider))
        viewer->bindVertexArray();
    else
        gl()->glBindVertexArray(m_vertexArray);
}

// Writes straight into the given program, whether or not it is the one in use.
void CTacticalFigures::setColor(GLuint program, const SFigureRange& r)
{
    gl()->glProgramUniform4fv(program, gl()->glGetUniformLocation(program, "color"), 1, r.color);
}

void CTacticalFigures::renderSymbolAreas(const Matrix4x4D& worldToCamera)
{
    const std::vector<SFigureRange>& ranges = m_ranges[Areas];
    if (!m_initialized || ranges.empty() || !m_programs[ProgramAreaWalls] || !m_programs[ProgramAreaCover])
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    setDrawState();
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kPositionBinding, m_positionBuffers[Areas]);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kSecondBinding, m_indexBuffer);
    bindVertexArray();
    const GLuint walls = m_programs[ProgramAreaWalls];
    const GLuint cover = m_programs[ProgramAreaCover];
    f->glProgramUniformMatrix4dv(walls, kToCameraLocation, 1, GL_FALSE, worldToCamera.constData());
    f->glProgramUniformMatrix4dv(cover, kToCameraLocation, 1, GL_FALSE, worldToCamera.constData());
    for (const SFigureRange& r : ranges) {
        // One single-vertex patch per outline segment, hence one fewer than the vertices: 5
        // vertices give 4 patches.
        if (r.vertexCount > 1) {
            f->glUseProgram(walls);
            setColor(walls, r);
            f->glPatchParameteri(GL_PATCH_VERTICES, 1);
            f->glDrawArrays(GL_PATCHES, r.firstVertex, r.vertexCount - 1);
        }
        if (r.triangleCount > 0) {
            // Program and patch size switch within each figure, so its cover is blended over its
            // own walls before the next figure starts.
            f->glUseProgram(cover);
            setColor(cover, r);
            f->glPatchParameteri(GL_PATCH_VERTICES, 3);
            // The index buffer is bound as storage, not as an element array, so this is a plain
            // array draw whose vertex numbers are positions in m_indices: triangle 2 starts at 6.
            f->glDrawArrays(GL_PATCHES, 3 * r.firstTriangle, 3 * r.triangleCount);
        }
    }
    f->glBindVertexArray(0);
    f->glUseProgram(0);
}

void CTacticalFigures::renderSymbolLines(const Matrix4x4D& worldToCamera)
{
    const std::vector<SFigureRange>& ranges = m_ranges[Lines];
    if (!m_initialized || ranges.empty() || !m_programs[ProgramLines])
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    setDrawState();
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kPositionBinding, m_positionBuffers[Lines]);
    // Smoothing works through the fragment's alpha and so depends on the blending that
    // setDrawState enabled.
    if (m_smoothLines)
        f->glEnable(GL_LINE_SMOOTH);
    f->glLineWidth(2.0f);
    f->glPatchParameteri(GL_PATCH_VERTICES, 1);
    const GLuint program = m_programs[ProgramLines];
    f->glUseProgram(program);
    f->glProgramUniformMatrix4dv(program, kToCameraLocation, 1, GL_FALSE, worldToCamera.constData());
    bindVertexArray();
    for (const SFigureRange& r : ranges) {
        if (r.vertexCount < 2)
            continue;
        setColor(program, r);
        f->glDrawArrays(GL_PATCHES, r.firstVertex, r.vertexCount - 1);
    }
    f->glBindVertexArray(0);
    f->glUseProgram(0);
    // Back to the GL defaults, so later line drawing isn't affected; disabling is harmless when
    // smoothing was never enabled.
    f->glDisable(GL_LINE_SMOOTH);
    f->glLineWidth(1.0f);
}

// The only kind drawn as plain triangles, without tessellation. Positions and normals are both
// addressed by the vertex number.
void CTacticalFigures::renderSymbolVolumes(const Matrix4x4D& worldToCamera)
{
    const std::vector<SFigureRange>& ranges = m_ranges[Volumes];
    if (!m_initialized || ranges.empty() || !m_programs[ProgramVolume])
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    setDrawState();
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kPositionBinding, m_positionBuffers[Volumes]);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kSecondBinding, m_normalBuffer);
    const GLuint program = m_programs[ProgramVolume];
    f->glUseProgram(program);
    f->glProgramUniformMatrix4dv(program, kToCameraLocation, 1, GL_FALSE, worldToCamera.constData());
    bindVertexArray();
    for (const SFigureRange& r : ranges) {
        // Counts are multiples of 3 by the setter's check, so this skips just the empty figures.
        if (r.vertexCount < 3)
            continue;
        setColor(program, r);
        f->glDrawArrays(GL_TRIANGLES, r.firstVertex, r.vertexCount);
    }
    f->glBindVertexArray(0);
    f->glUseProgram(0);
}
