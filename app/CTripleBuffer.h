#pragma once

#include "app/GpuBufferSupport.h"

#include <cstddef>

// Three persistently mapped copies of count elements of T (at most N, chosen by create), one per frame in flight.
// Frame f writes through data(f % 3) and binds buffers[f % 3]; the user fences the GPU work that reads a copy and
// waits for that fence (SFenceSlot::wait) before writing the copy again. Storage flags are write, persistent and
// coherent (0xC2), so writes need no flush. A copy whose allocation failed is logged and backed by a CPU scratch
// block: writes to it are harmless and reach no GPU buffer (its name stays 0).
template <typename T, int N>
class CTripleBuffer
{
    static_assert(N > 0, "a triple buffer holds at least one element");
    static_assert(static_cast<unsigned long long>(N) * sizeof(T) <= 0x7FFFFFFFull, "triple buffer copy exceeds 2 GiB");

public:
    GLBuffer buffers[3];
    void* mapped[3] = {nullptr, nullptr, nullptr};
    int byteSize = 0;
    int count = 0;

    // Creates the three copies with room for `elements` each (1..N, others clamped; N by default); returns false
    // when any copy could not be allocated (see above).
    bool create(int elements = N)
    {
        count = elements < 1 ? 1 : (elements > N ? N : elements);
        byteSize = static_cast<int>(count * sizeof(T));
        bool ok = true;
        for (int i = 0; i < 3; ++i)
            ok = gpubuffer::createPersistentMapped("triple buffer", byteSize, &buffers[i], &mapped[i]) && ok;
        if (byteSize > gpubuffer::kCapacityLogThreshold)
            gpubuffer::logTripleCapacity(byteSize);
        return ok;
    }

    // Drops the three buffers (deleted in their share group) and zeroes the record.
    void release()
    {
        for (int i = 0; i < 3; ++i) {
            gpubuffer::releaseMapping(mapped[i]);
            buffers[i].reset();
            mapped[i] = nullptr;
        }
        byteSize = 0;
        count = 0;
    }

    T* data(int slot) const { return static_cast<T*>(mapped[slot]); }
    bool isValid() const { return buffers[0] != 0 && buffers[1] != 0 && buffers[2] != 0; }
};
