#pragma once

#include "app/GpuBufferSupport.h"

// One immutable buffer of count elements of T without CPU access: filled by copies or by GPU writes.
template <typename T>
class CResourceBuffer
{
public:
    GLBuffer buffer;
    int byteSize = 0;

    // Creates the buffer for count elements; an earlier buffer of the object is dropped. Sizes above
    // 1 MiB log "resource buffer of capacity in Mb". A negative count, a size beyond 2 GiB or a refused allocation
    // is logged and leaves buffer 0 and byteSize 0; returns false then.
    bool create(int count) { return create(count, nullptr); }
    // The same with initial data of count elements.
    bool create(int count, const T* data)
    {
        const qint64 bytes = static_cast<qint64>(count) * static_cast<qint64>(sizeof(T));
        byteSize = 0;
        buffer.reset();
        if (count < 0 || bytes > 0x7FFFFFFFll) {
            gpubuffer::logResourceCapacity(bytes);
            return false;
        }
        if (bytes > gpubuffer::kCapacityLogThreshold)
            gpubuffer::logResourceCapacity(bytes);
        buffer = gpubuffer::createImmutable("resource buffer", bytes, data, 0);
        byteSize = buffer.isValid() ? static_cast<int>(bytes) : 0;
        return buffer.isValid();
    }

    void release()
    {
        buffer.reset();
        byteSize = 0;
    }
};
