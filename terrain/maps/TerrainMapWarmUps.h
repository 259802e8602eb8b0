#pragma once

#include <QtGui/qopengl.h>

namespace surfacemap
{
// The warm-up of a map program (STerrainMapIndices::EProgram) on a worker of the program preparation (its context
// current): one draw or dispatch of it with stand-ins of its pass's targets, inputs and state, made and dropped here.
// normalMaps and surfaceData are the memory tier's switches (which targets the colour passes have).
void warmUpMapProgram(int program, GLuint name, bool normalMaps, bool surfaceData);
} // namespace surfacemap
