/*
 * Changes the texture by name through direct state access, so the caller's texture bindings stay
 * as they are; a context that offers the OpenGL 4.5 functions has to be current.
 */
#include "render/TextureSampling.h"

#include "app/GLCurrent.h"

#include <QOpenGLFunctions_4_5_Compatibility>

void setTextureSampling(GLuint texture, GLenum minFilter, GLenum magFilter, GLenum wrap)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    f->glTextureParameteri(texture, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(minFilter));
    f->glTextureParameteri(texture, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(magFilter));
    f->glTextureParameteri(texture, GL_TEXTURE_WRAP_S, static_cast<GLint>(wrap));
    f->glTextureParameteri(texture, GL_TEXTURE_WRAP_T, static_cast<GLint>(wrap));
    f->glTextureParameteri(texture, GL_TEXTURE_WRAP_R, static_cast<GLint>(wrap));
}
