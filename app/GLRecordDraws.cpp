/*
 * Splits one large patch draw over a shader storage block into several smaller ones by sliding the
 * block's bound range forward. It reads the current binding from GL, checks that the range can
 * move by whole steps, issues the draws and restores the binding in the form it had.
 */
#include "app/GLRecordDraws.h"

#include <algorithm>

void drawRecordPatches(QOpenGLFunctions_4_5_Compatibility* gl, GLuint binding, int records, GLsizeiptr recordBytes,
                       int patchesPerRecord, int recordsPerDraw)
{
    if (records <= 0 || patchesPerRecord <= 0)
        return;
    GLint buffer = 0;
    GLint64 start = 0, size = 0;
    GLint alignment = 1;
    gl->glGetIntegeri_v(GL_SHADER_STORAGE_BUFFER_BINDING, binding, &buffer);
    gl->glGetInteger64i_v(GL_SHADER_STORAGE_BUFFER_START, binding, &start);
    gl->glGetInteger64i_v(GL_SHADER_STORAGE_BUFFER_SIZE, binding, &size);
    gl->glGetIntegerv(GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT, &alignment);
    // Bytes the binding moves per draw. With 64-byte records and 4 per draw it is 256, which suits
    // an alignment of 256; 3 per draw gives 192 and leads to the single draw.
    const GLint64 step = GLint64(std::max(recordsPerDraw, 1)) * recordBytes;
    const bool wholeBuffer = size == 0; // bound as a whole (glBindBufferBase)
    GLint64 end = start + size;
    // A whole-buffer binding reports size 0, so its end has to come from the buffer itself.
    if (buffer != 0 && wholeBuffer)
        gl->glGetNamedBufferParameteri64v(GLuint(buffer), GL_BUFFER_SIZE, &end);
    if (buffer == 0 || recordsPerDraw >= records || alignment <= 0 || start % alignment != 0 || step % alignment != 0
        || end <= start) {
        gl->glDrawArrays(GL_PATCHES, 0, patchesPerRecord * records);
        return;
    }
    // For 10 records, 4 per draw and 100 patches each, the counts are 400, 400 and 200.
    // gl_PrimitiveID restarts at 0 in each draw, which is why the range must move.
    for (int first = 0; first < records; first += recordsPerDraw) {
        const GLint64 offset = start + GLint64(first) * recordBytes;
        if (offset >= end)
            break; // records past the bound range: the one draw would not have read them either
        gl->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, binding, GLuint(buffer), GLintptr(offset),
                              GLsizeiptr(end - offset));
        gl->glDrawArrays(GL_PATCHES, 0, patchesPerRecord * std::min(recordsPerDraw, records - first));
    }
    // Restored as a whole binding and not as a fixed range, so that it keeps following the
    // buffer's size.
    if (wholeBuffer)
        gl->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, GLuint(buffer));
    else
        gl->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, binding, GLuint(buffer), GLintptr(start), GLsizeiptr(size));
}
