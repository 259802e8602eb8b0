#pragma once

#include "app/GpuBufferSupport.h"

// One buffer of a fixed byte size, created like one copy of a triple buffer (write, persistent, coherent) and
// mapped once. Sizes above 1 MiB log "persistent buffer of capacity in Mb". A failed allocation is logged and the
// pointer refers to a CPU scratch block (buffer stays 0), so writes through it are harmless.
class CPersistentBuffer
{
public:
    void* pointer = nullptr;
    GLBuffer buffer;
    int byteSize = 0;

    bool create(int size)
    {
        byteSize = size;
        if (size > gpubuffer::kCapacityLogThreshold)
            gpubuffer::logPersistentCapacity(size);
        return gpubuffer::createPersistentMapped("persistent buffer", size, &buffer, &pointer);
    }

    void release()
    {
        gpubuffer::releaseMapping(pointer);
        buffer.reset();
        pointer = nullptr;
        byteSize = 0;
    }

    template <typename T>
    T* data() const
    {
        return static_cast<T*>(pointer);
    }
};
