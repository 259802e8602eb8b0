/*
 * Creates immutable GL buffers and turns allocation failures into results the caller can live
 * with. Both creators empty the GL error queue, allocate, and read the queue again to judge the
 * outcome. A failed persistent mapping is replaced by ordinary heap memory, which is recorded in a
 * locked set so that releaseMapping() can tell it from a real mapping.
 */
#include "app/GpuBufferSupport.h"

#include "app/DiagnosticsLog.h"
#include "app/GLCurrent.h"

#include <QDebug>
#include <QMutex>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QSet>

#include <cstdlib>

namespace gpubuffer
{
namespace
{
// Scratch blocks handed out for failed allocations; freed by releaseMapping.
QMutex gScratchMutex;
QSet<void*> gScratchBlocks;

void logFailure(const char* what, qint64 byteSize)
{
    qWarning() << what << "allocation failed:" << byteSize << "bytes";
}

// Drains the error queue and tells whether an out-of-memory or invalid-value error was in it.
bool allocationErrorPending(QOpenGLFunctions_4_5_Compatibility* gl)
{
    bool failed = false;
    // Bounded, because a context that keeps reporting an error would otherwise hold the loop
    // forever.
    for (int i = 0; i < 16; ++i) {
        const GLenum error = gl->glGetError();
        if (error == GL_NO_ERROR)
            break;
        // Other errors are removed from the queue too but do not count as a failed allocation.
        if (error == GL_OUT_OF_MEMORY || error == GL_INVALID_VALUE)
            failed = true;
    }
    return failed;
}
} // namespace

bool createPersistentMapped(const char* what, int byteSize, GLBuffer* buffer, void** mapped)
{
    // The old buffer goes first, so it is given up even if the new allocation fails.
    buffer->reset();
    *mapped = nullptr;
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (gl && byteSize > 0) {
        allocationErrorPending(gl); // start from a clean error queue
        GLBuffer name = GLBuffer::create();
        // The same flags serve storage and mapping, because GL refuses a mapping that asks for
        // access the storage was not created with.
        gl->glNamedBufferStorage(name, byteSize, nullptr, kPersistentWriteFlags);
        // If this ends up null, the local wrapper still owns the new buffer and drops it at the
        // end of the block.
        void* pointer =
            allocationErrorPending(gl) ? nullptr : gl->glMapNamedBufferRange(name, 0, byteSize, kPersistentWriteFlags);
        if (pointer) {
            *buffer = std::move(name);
            *mapped = pointer;
            return true;
        }
    }
    logFailure(what, byteSize);
    // A zero or negative size gets no scratch block: *mapped stays null and the result is still
    // false.
    if (byteSize > 0) {
        *mapped = std::calloc(static_cast<size_t>(byteSize), 1);
        QMutexLocker lock(&gScratchMutex);
        gScratchBlocks.insert(*mapped);
    }
    return false;
}

// With null data the storage exists but its contents are undefined. On an allocation error the
// local wrapper drops the name and an empty one is returned.
GLBuffer createImmutable(const char* what, qint64 byteSize, const void* data, GLbitfield flags)
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (gl && byteSize > 0) {
        allocationErrorPending(gl);
        GLBuffer name = GLBuffer::create();
        gl->glNamedBufferStorage(name, static_cast<GLsizeiptr>(byteSize), data, flags);
        if (!allocationErrorPending(gl))
            return name;
    }
    logFailure(what, byteSize);
    return GLBuffer();
}

void releaseMapping(void* mapped)
{
    QMutexLocker lock(&gScratchMutex);
    // Only a recorded block is removed and freed, so a pointer from GL or a repeated call has no
    // effect here.
    if (mapped && gScratchBlocks.remove(mapped))
        std::free(mapped);
}

// Prints the size and the factor separately: 2097152 bytes appear as 2 x 3.
void logTripleCapacity(int byteSize)
{
    qCDebug(lcStartupDiagnostics) << "triple buffer of capacity" << byteSize / 1048576.0 << "x" << 3 << "Mb";
}

void logResourceCapacity(qint64 byteSize)
{
    // A size the buffer refuses (negative or above 2 GiB) is a failure, not a diagnostic.
    if (byteSize < 0 || byteSize > 0x7FFFFFFFll)
        qWarning() << "resource buffer of capacity in Mb" << byteSize / 1048576.0 << "refused";
    else
        qCDebug(lcStartupDiagnostics) << "resource buffer of capacity in Mb" << byteSize / 1048576.0;
}

void logPersistentCapacity(qint64 byteSize)
{
    qCDebug(lcStartupDiagnostics) << "persistent buffer of capacity in Mb" << byteSize / 1048576.0;
}
} // namespace gpubuffer
