#pragma once

#include <QtGui/qopengl.h>

// Sets a texture's filters and its wrap mode on every axis, through the current context's functions.
void setTextureSampling(GLuint texture, GLenum minFilter, GLenum magFilter, GLenum wrap = GL_CLAMP_TO_EDGE);
