#pragma once

#include "app/GLObject.h"

#include <QtGui/qopengl.h>

// One fenced, persistently mapped buffer: the read-back ring of the view and other per-frame slots.
struct SFenceSlot
{
    void* mapped = nullptr;
    GLFence fence;
    GLBuffer buffer;
    int byteSize = 0;

    // Waits until the slot's fence has passed (1 ns client waits, flushing from the second on), deletes the fence
    // and returns the mapped pointer. Uses the current context.
    void* wait();
};
