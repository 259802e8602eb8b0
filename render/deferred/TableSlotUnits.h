#pragma once

#include <QtGui/qopengl.h>

// The atmosphere tables (transmittance, irradiance, scattering) as plain samplers. Their handles come from the
// atmosphere and scattering table blocks and are the same for every invocation of a program, so on the bindless
// substitute a program may read them through samplers set to the units of the handles' slots: one fetch per read,
// where the substitute's functions (made for handles that differ between pixels) fetch from every slot of the
// kind in turn, which a software rasteriser pays for in full. Such a program defines ATMO_SLOT_SAMPLERS
// (atmo_func.glsl) and gets its units from here before each dispatch.
namespace tableslots
{
struct SUnits
{
    bool valid = false; // every table handle is of the kind the samplers expect (or zero)
    GLint transmittance = 0;
    GLint irradiance = 0;
    GLint scattering = 0;
};

// The units of the tables whose handles the blocks bound at uniform bindings 2 (atmosphere) and 1 (scattering
// tables) name; not valid when a block is not bound, a handle has another kind, or the scattering slices name
// different tables.
SUnits currentUnits();
// Sets the three samplers of a program built with ATMO_SLOT_SAMPLERS.
void apply(GLuint program, const SUnits& units);
} // namespace tableslots
