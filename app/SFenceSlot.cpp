#include "app/SFenceSlot.h"

#include "app/GLCurrent.h"

#include <QOpenGLFunctions_4_5_Compatibility>

void* SFenceSlot::wait()
{
    if (fence) {
        QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
        if (gl) {
            GLenum result = gl->glClientWaitSync(fence, 0, 1);
            while (result != GL_ALREADY_SIGNALED && result != GL_CONDITION_SATISFIED) {
                if (result == GL_WAIT_FAILED)
                    break; // the fence is not valid on this context: nothing will ever signal it
                result = gl->glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, 1);
            }
            gl->glDeleteSync(fence);
        }
        fence = nullptr;
    }
    return mapped;
}
