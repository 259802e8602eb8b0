#pragma once

#include "app/GpuBufferSupport.h"

// A buffer recreated at each fill: with the data given (storage flags 0), or empty with GL_MAP_WRITE_BIT and
// mapped for writing around the CPU fill (beginWrite ... endWrite).
class CDynamicBuffer
{
public:
    GLBuffer buffer;
    int byteSize = 0;
    int count = 0;

    // Replaces the buffer by one holding elementCount elements of elementSize bytes from data.
    bool setData(const void* data, int elementSize, int elementCount);
    // Replaces the buffer by an empty writable one and maps it for writing; null on failure (nothing to write).
    void* beginWrite(int elementSize, int elementCount);
    // Unmaps the buffer mapped by beginWrite.
    void endWrite();
    void release();

private:
    bool recreate(const void* data, int elementSize, int elementCount, GLbitfield flags);
    bool writing = false;
};
