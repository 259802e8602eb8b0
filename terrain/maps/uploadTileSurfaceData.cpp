/*
 * Moves a prepared tile's vector surface data from CPU memory into immutable GL buffers and
 * records in the tile what was created. The vertex block goes up as it is, while layoutSurfaceData
 * first checks the commands and returns them as one block with offsets and counts per type. State
 * from an earlier upload is cleared before the new layout is written, so the same tile can be
 * uploaded again. Timestamps taken between the steps feed a diagnostic line for slow tiles.
 */
#include "terrain/maps/uploadTileSurfaceData.h"

#include "terrain/maps/SurfaceData.h"

#include "scene3d/core/PreparedTileData.h"

#include "app/DiagnosticsLog.h"
#include "app/GLCurrent.h"
#include "app/GLObject.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QOpenGLFunctions_4_5_Compatibility>

namespace
{
// (Re)creates one immutable buffer with the bytes (no access flags) and records its size.
void createBuffer(QOpenGLFunctions_4_5_Compatibility* f, SGLBuffer& buffer, const QByteArray& bytes)
{
    // Storage made by glNamedBufferStorage can't be resized, so a repeated upload deletes the old
    // name and starts with a new buffer.
    GLBuffer::adopt(buffer.name).reset();
    buffer = SGLBuffer{};
    GLuint name = 0;
    f->glCreateBuffers(1, &name);
    f->glNamedBufferStorage(name, bytes.size(), bytes.constData(), 0);
    buffer.name = name;
    buffer.byteSize = quint32(bytes.size());
    // The count is in bytes here, equal to byteSize, and not a number of vertices or commands.
    buffer.count = quint32(bytes.size());
}
} // namespace

void uploadTileSurfaceData(PreparedTileData* prepared)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    // Without a tile or current GL functions nothing is touched, so the tile keeps its earlier
    // state.
    if (!prepared || !f)
        return;
    QElapsedTimer clock;
    clock.start();
    const SVector3DTile& tile = prepared->vectorTile;

    const QByteArray& vertices = surfacemap::vertexBlock(tile);
    if (!vertices.isEmpty())
        createBuffer(f, prepared->buffers[PreparedTileData::SurfaceVertexBuffer], vertices);
    const qint64 afterVertices = clock.nsecsElapsed();

    // All settings buffers go first, because the loop further down skips types with an empty block
    // and would otherwise leave them a name from an earlier upload.
    for (quint32& settings : prepared->furtherBuffers) {
        GLBuffer::adopt(settings).reset();
        settings = 0;
    }
    prepared->surfaceCommandOffsets.fill(0);
    prepared->surfaceCommandCounts.fill(0);

    // The checks walk the lists in type order (the offsets) and build the concatenated block.
    const surfacemap::SSurfaceLayout layout = surfacemap::layoutSurfaceData(tile);
    prepared->surfaceValues = layout.values;
    for (const QString& line : layout.log)
        qWarning().noquote() << QStringLiteral("tile %1: %2").arg(prepared->key()).arg(line);
    const qint64 afterLayout = clock.nsecsElapsed();
    qint64 afterConcat = afterLayout, afterUpload = afterLayout, afterSettings = afterLayout;
    if (!layout.commands.isEmpty()) {
        prepared->surfaceCommandOffsets = layout.offsets;
        prepared->surfaceCommandCounts = layout.counts;
        afterConcat = clock.nsecsElapsed();
        createBuffer(f, prepared->buffers[PreparedTileData::SurfaceCommandBuffer], layout.commands);
        afterUpload = clock.nsecsElapsed();
        for (int type = 0; type < surfacemap::SurfaceTypeCount; ++type) {
            const QByteArray& block = layout.settings[size_t(type)];
            // A type without settings keeps the name 0 set above.
            if (block.isEmpty())
                continue;
            GLuint name = 0;
            f->glCreateBuffers(1, &name);
            f->glNamedBufferStorage(name, block.size(), block.constData(), 0);
            prepared->furtherBuffers[size_t(type)] = name;
        }
        afterSettings = clock.nsecsElapsed();
    } else {
        afterConcat = afterUpload = afterSettings = clock.nsecsElapsed();
    }
    const qint64 total = clock.nsecsElapsed();
    // The clock counts nanoseconds, so the limit is 10,000,000 ns. The times are printed last step
    // first: settings, command upload, copying of offsets and counts, layout, vertices; the vertex
    // block's size in bytes ends the line.
    if (total > 10 * 1000000ll) {
        const auto ms = [](qint64 ns) { return double(ns) / 1e6; };
        qCDebug(lcStartupDiagnostics) << "uploadTileSurfaceData:" << ms(afterSettings - afterUpload) << ms(afterUpload - afterConcat)
                 << ms(afterConcat - afterLayout) << ms(afterLayout - afterVertices) << ms(afterVertices)
                 << vertices.size();
    }
}
