#pragma once

#include "app/GLObject.h"

#include <QtGui/qopengl.h>

// A buffer of a large virtual size whose pages are committed as they are needed.
// With GL_ARB_sparse_buffer the storage is sparse (GL_SPARSE_STORAGE_BIT_ARB | GL_DYNAMIC_STORAGE_BIT) and commit()
// commits pages. Without it (the substitute layer) the storage grows: commit() reallocates to cover the committed
// range (doubling, at most the virtual size) and copies the old content, so the buffer NAME CHANGES; always read
// `buffer` after a commit. Data is written with glNamedBufferSubData in both cases.
class CSparseBuffer
{
public:
    static constexpr qint64 kPageSize = 128 * 1024;

    GLBuffer buffer;
    qint64 virtualSize = 0;   // pageCount * kPageSize
    qint64 committedSize = 0; // bytes from offset 0 that can be written

    // Creates the buffer with a virtual size of pageCount pages; nothing is committed yet.
    bool create(int pageCount);
    // Makes [offset, offset + size) writable; false (logged) when the range is outside the virtual size or the
    // storage could not grow (the old storage and its content then stay).
    bool commit(qint64 offset, qint64 size);
    // The storage (bytes) the buffer holds once [0, end) is committed: the committed pages, or the grown storage of
    // the substitute. What a caller that keeps many such buffers within a cap counts.
    qint64 committedSizeFor(qint64 end) const;
    void release();
    bool isSparse() const { return sparse; }

private:
    bool sparse = false;
    qint64 sparsePageSize = kPageSize;
};
