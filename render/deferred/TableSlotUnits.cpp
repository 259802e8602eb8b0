#include "render/deferred/TableSlotUnits.h"

#include "app/BindlessSubstitute.h"
#include "app/GLCurrent.h"
#include "render/deferred/AtmosphereGLModel.h"

#include <QOpenGLFunctions_4_5_Compatibility>

#include <cstddef>

namespace tableslots
{
namespace
{
// Reads bytes of the buffer bound at a uniform binding (these blocks are written by the CPU only, so the read
// waits for no GPU work); false when nothing that large is bound there.
bool readBound(GLuint binding, GLintptr offset, GLsizeiptr bytes, void* out)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    GLint buffer = 0;
    GLint64 start = 0, size = 0, bufferSize = 0;
    f->glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, binding, &buffer);
    if (buffer <= 0)
        return false;
    f->glGetInteger64i_v(GL_UNIFORM_BUFFER_START, binding, &start);
    f->glGetInteger64i_v(GL_UNIFORM_BUFFER_SIZE, binding, &size);
    f->glGetNamedBufferParameteri64v(GLuint(buffer), GL_BUFFER_SIZE, &bufferSize);
    if (start + offset + bytes > bufferSize || (size > 0 && offset + bytes > size))
        return false;
    f->glGetNamedBufferSubData(GLuint(buffer), GLintptr(start) + offset, bytes, out);
    return true;
}

// The unit of a handle of the kind; false for another kind. A zero handle (nothing is read from it) takes the
// kind's first slot.
bool unitOf(quint64 handle, bindless::Kind kind, GLint& unit)
{
    const int slot = handle == 0 ? 0 : bindless::handleSlot(handle);
    if ((handle != 0 && bindless::handleKind(handle) != kind) || slot >= bindless::kBudget[kind].slotCount)
        return false;
    unit = bindless::kFirstUnit + bindless::kBudget[kind].firstUnit + slot;
    return true;
}
} // namespace

SUnits currentUnits()
{
    SUnits u;
    quint64 tables[2] = {}; // irradiance, transmittance
    static_assert(offsetof(SAtmoBufferBlock, transmittanceTexture)
                      == offsetof(SAtmoBufferBlock, irradianceTexture) + sizeof(quint64),
                  "table handle order");
    quint64 slices[16] = {}; // 8 entries of 16 bytes: the handle in the first 8
    if (!readBound(2, offsetof(SAtmoBufferBlock, irradianceTexture), sizeof tables, tables)
        || !readBound(1, 0, sizeof slices, slices))
        return u;
    for (int q = 1; q < 8; ++q)
        if (slices[2 * q] != slices[0])
            return u;
    u.valid = unitOf(tables[0], bindless::Kind2D, u.irradiance) && unitOf(tables[1], bindless::Kind2D, u.transmittance)
              && unitOf(slices[0], bindless::Kind3D, u.scattering);
    return u;
}

void apply(GLuint program, const SUnits& units)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    f->glProgramUniform1i(program, f->glGetUniformLocation(program, "atmoTransmittanceSlot"), units.transmittance);
    f->glProgramUniform1i(program, f->glGetUniformLocation(program, "atmoIrradianceSlot"), units.irradiance);
    f->glProgramUniform1i(program, f->glGetUniformLocation(program, "atmoScatteringSlot"), units.scattering);
}
} // namespace tableslots
