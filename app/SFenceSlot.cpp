#include "app/SFenceSlot.h"

void* SFenceSlot::wait()
{
    if (fence.isValid()) {
        GLenum result = fence.clientWait(1);
        while (result != GL_ALREADY_SIGNALED && result != GL_CONDITION_SATISFIED) {
            if (result == GL_WAIT_FAILED)
                break; // the fence is not valid on this context: nothing will ever signal it
            result = fence.clientWait(1, true);
        }
        fence.reset();
    }
    return mapped;
}
