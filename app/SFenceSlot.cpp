#include "app/SFenceSlot.h"

#include <QDebug>

void* SFenceSlot::wait(int timeoutMs)
{
    if (fence.isValid()) {
        GLenum result = fence.clientWait(0);
        if (result == GL_TIMEOUT_EXPIRED)
            result = fence.clientWait(quint64(qMax(0, timeoutMs)) * 1000000ull, true);
        if (result == GL_TIMEOUT_EXPIRED) {
            qWarning() << "fenced slot not ready within" << timeoutMs << "ms";
            return nullptr;
        }
        // GL_WAIT_FAILED: the fence is not valid on this context, nothing will ever signal it.
        fence.reset();
    }
    return mapped;
}
