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

    // Longest wait for a slot's fence.
    static constexpr int kWaitTimeoutMs = 2000;

    // Waits until the slot's fence has passed (a poll, then one flushing wait of at most timeoutMs), deletes the
    // fence and returns the mapped pointer. When the time runs out the fence stays, the wait is logged and the result
    // is null: the slot's data is not ready. Uses the current context.
    void* wait(int timeoutMs = kWaitTimeoutMs);
};
