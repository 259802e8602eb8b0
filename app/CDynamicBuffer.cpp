/*
 * Holds one GPU buffer with immutable storage, so new contents replace the buffer instead of
 * updating it. setData supplies the bytes at creation, while beginWrite maps the new buffer for
 * the caller to fill. endWrite must then unmap it before the GPU reads it.
 */
#include "app/CDynamicBuffer.h"

#include "app/GLCurrent.h"

#include <QOpenGLFunctions_4_5_Compatibility>

bool CDynamicBuffer::recreate(const void* data, int elementSize, int elementCount, GLbitfield flags)
{
    // Unmapping needs the old buffer, so it precedes the reset.
    endWrite();
    buffer.reset();
    byteSize = 0;
    count = 0;
    // Computed in 64 bits: 65536 x 65536 is rejected instead of wrapping to 0.
    const qint64 bytes = static_cast<qint64>(elementSize) * elementCount;
    if (elementSize <= 0 || elementCount <= 0 || bytes > 0x7FFFFFFFll)
        return false;
    buffer = gpubuffer::createImmutable("dynamic buffer", bytes, data, flags);
    if (!buffer.isValid())
        return false;
    byteSize = static_cast<int>(bytes);
    count = elementCount;
    return true;
}

bool CDynamicBuffer::setData(const void* data, int elementSize, int elementCount)
{
    return recreate(data, elementSize, elementCount, 0);
}

void* CDynamicBuffer::beginWrite(int elementSize, int elementCount)
{
    if (!recreate(nullptr, elementSize, elementCount, GL_MAP_WRITE_BIT))
        return nullptr;
    void* pointer = currentGLFunctions()->glMapNamedBufferRange(buffer, 0, byteSize, GL_MAP_WRITE_BIT);
    writing = pointer != nullptr;
    return pointer;
}

void CDynamicBuffer::endWrite()
{
    if (writing && buffer)
        currentGLFunctions()->glUnmapNamedBuffer(buffer);
    writing = false;
}

void CDynamicBuffer::release()
{
    endWrite();
    buffer.reset();
    byteSize = 0;
    count = 0;
}
