/*
 * Offers a buffer of a large virtual size whose storage arrives as ranges are committed. create()
 * picks the way: sparse pages where they are native, else an ordinary buffer that starts at one
 * page and is replaced by a larger copy as commit() needs it. committedSizeFor() works out the
 * same growth without touching GL.
 */
#include "app/CSparseBuffer.h"

#include "app/BindlessSubstitute.h"
#include "app/GLCurrent.h"
#include "app/GpuBufferSupport.h"
#include "app/SGLExtensionTable.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

bool CSparseBuffer::create(int pageCount)
{
    release();
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (!gl || pageCount <= 0) {
        qWarning() << "sparse buffer allocation failed:" << pageCount << "pages";
        return false;
    }
    virtualSize = static_cast<qint64>(pageCount) * kPageSize;
    committedSize = 0;
    sparse = bindless::nativeSparseBuffer();
    if (sparse) {
        GLint pageSize = 0;
        gl->glGetIntegerv(GL_SPARSE_BUFFER_PAGE_SIZE_ARB, &pageSize);
        sparsePageSize = pageSize > 0 ? pageSize : kPageSize;
        buffer = gpubuffer::createImmutable("sparse buffer", virtualSize, nullptr,
                                            GL_SPARSE_STORAGE_BIT_ARB | GL_DYNAMIC_STORAGE_BIT);
        return buffer.isValid();
    }
    // Substitute: real storage of one page to start with; commit() grows it.
    buffer = gpubuffer::createImmutable("sparse buffer", kPageSize, nullptr, GL_DYNAMIC_STORAGE_BIT);
    committedSize = buffer.isValid() ? kPageSize : 0;
    return buffer.isValid();
}

bool CSparseBuffer::commit(qint64 offset, qint64 size)
{
    if (!buffer.isValid() || offset < 0 || size <= 0 || offset + size > virtualSize) {
        qWarning() << "sparse buffer commit outside its range:" << offset << size << "of" << virtualSize;
        return false;
    }
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const qint64 end = offset + size;
    if (sparse) {
        const SGLExtensionTable* t = currentGLExtensions();
        if (!t || !t->glNamedBufferPageCommitmentEXT)
            return false;
        // Widens the range to whole pages. With pages of 65536, offset 70000 and size 10000 give
        // first 65536 and last 131072. The end may be unaligned only where it is the buffer's end.
        const qint64 first = offset / sparsePageSize * sparsePageSize;
        const qint64 last = qMin(virtualSize, (end + sparsePageSize - 1) / sparsePageSize * sparsePageSize);
        t->glNamedBufferPageCommitmentEXT(buffer, first, last - first, GL_TRUE);
        committedSize = qMax(committedSize, last);
        return true;
    }
    if (end <= committedSize)
        return true;
    // Doubles to keep copies rare: from 1 page, a range ending in page 5 of 6 goes 2, 4, 8 and is
    // capped at 6.
    qint64 grown = qMax<qint64>(committedSize, kPageSize);
    while (grown < end)
        grown *= 2;
    grown = qMin(grown, virtualSize);
    GLBuffer larger = gpubuffer::createImmutable("sparse buffer", grown, nullptr, GL_DYNAMIC_STORAGE_BIT);
    if (!larger.isValid())
        return false;
    gl->glCopyNamedBufferSubData(buffer, larger, 0, 0, committedSize);
    // The buffer has a new GL name from here on, so bindings to the old one must be renewed.
    buffer = std::move(larger);
    committedSize = grown;
    return true;
}

// Must follow commit()'s rounding and doubling exactly; an end beyond the virtual size is clamped
// here, where commit() refuses it.
qint64 CSparseBuffer::committedSizeFor(qint64 end) const
{
    end = qMin(end, virtualSize);
    if (end <= committedSize)
        return committedSize;
    if (sparse)
        return qMin(virtualSize, (end + sparsePageSize - 1) / sparsePageSize * sparsePageSize);
    qint64 grown = qMax<qint64>(committedSize, kPageSize);
    while (grown < end)
        grown *= 2;
    return qMin(grown, virtualSize);
}

void CSparseBuffer::release()
{
    buffer.reset();
    virtualSize = 0;
    committedSize = 0;
    sparse = false;
}
