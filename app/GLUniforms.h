#pragma once

#include <QtGui/qopengl.h>

class QMatrix4x4;

// Setting one uniform of a program by its name, through the GL functions current on the calling thread.
//
// The program is named explicitly (glProgramUniform*), so it need not be the one in use, and the one in use stays
// as it is. A name the program does not have (never declared, or optimised away) has location -1, which GL ignores:
// setting it changes nothing and raises no error.
void setUniformInt(GLuint program, const char* name, int value);
void setUniformFloat(GLuint program, const char* name, float value);
void setUniformVec2(GLuint program, const char* name, float x, float y);
void setUniformVec3(GLuint program, const char* name, const float value[3]);
// The matrix as QMatrix4x4 keeps it: column-major, not transposed.
void setUniformMatrix(GLuint program, const char* name, const QMatrix4x4& value);
