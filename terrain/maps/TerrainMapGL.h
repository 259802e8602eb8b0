#pragma once

#include "app/GLObject.h"

#include <QtGui/qopengl.h>

struct SGLBuffer;

// The target sizes and the GL helpers that the surface-map processor and its parts share.
namespace surfacemap
{
constexpr GLenum kAnisotropy = 0x84FE; // GL_TEXTURE_MAX_ANISOTROPY
constexpr int kTarget = 256;           // side of the scratch targets of the map passes
constexpr int kSplatTarget = 384;      // side of the colour passes' targets and the splatting inputs
constexpr int kMaterialBorder = 4;     // texels of the material target around the material map

GLTexture makeTexture2D(GLenum format, int size, int levels, GLenum min, GLenum mag, bool clamp);
// Warns when the framebuffer is not complete.
void checkFramebuffer(GLuint fb, const char* name);
// Deletes a pixel-unpack buffer the tile's images came in; the prepared data forgets it.
void deleteBuffer(SGLBuffer& buffer);
} // namespace surfacemap
