/*
 * Sets single uniforms by name on a given program. Each function fetches the current GL functions,
 * looks the location up and writes the value directly to the program, so nothing is cached between
 * calls and each call costs a lookup by string.
 */
#include "app/GLUniforms.h"

#include "app/GLCurrent.h"

#include <QMatrix4x4>
#include <QOpenGLFunctions_4_5_Compatibility>

// Also the call for sampler uniforms, which GL lets be set only as integers.
void setUniformInt(GLuint program, const char* name, int value)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    f->glProgramUniform1i(program, f->glGetUniformLocation(program, name), value);
}

void setUniformFloat(GLuint program, const char* name, float value)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    f->glProgramUniform1f(program, f->glGetUniformLocation(program, name), value);
}

void setUniformVec2(GLuint program, const char* name, float x, float y)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    f->glProgramUniform2f(program, f->glGetUniformLocation(program, name), x, y);
}

// The array parameter is really a pointer, so the compiler does not check its length: the caller
// must supply three readable floats.
void setUniformVec3(GLuint program, const char* name, const float value[3])
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    f->glProgramUniform3f(program, f->glGetUniformLocation(program, name), value[0], value[1], value[2]);
}

// The count of 1 writes a single matrix, 16 floats.
void setUniformMatrix(GLuint program, const char* name, const QMatrix4x4& value)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    f->glProgramUniformMatrix4fv(program, f->glGetUniformLocation(program, name), 1, GL_FALSE, value.constData());
}
