#pragma once

// A function harness for GLSL libraries: a compute program evaluates one library function for each record of an
// input table and writes one vec4 per record into a storage buffer, which the test compares with C++.
//
// The program's compute stage is the test's evaluate function followed by tests/function_harness.glsl:
//   builder.addStage(CShaderProgramBuilder::Compute, glharness::mainFile(), {"my_evaluate.glsl"});
// where my_evaluate.glsl defines `vec4 evaluate(int fn, vec4 a, vec4 b)` (fn selects the function, a and b are the
// record's eight arguments) after the library's own headers.

#include <QOpenGLFunctions_4_5_Compatibility>
#include <QString>

#include <array>
#include <vector>

namespace glharness
{
using Args = std::array<float, 8>;
using Result = std::array<float, 4>;

inline QString mainFile()
{
    return QStringLiteral(VIEWER_SOURCE_DIR "/tests/function_harness.glsl");
}

// Runs the harness program for function fn over args (the caller has bound the blocks and textures the library
// reads) and returns one result per record.
inline std::vector<Result> run(QOpenGLFunctions_4_5_Compatibility* gl, GLuint program, int fn,
                               const std::vector<Args>& args)
{
    GLuint buffers[2];
    gl->glCreateBuffers(2, buffers);
    gl->glNamedBufferData(buffers[0], static_cast<GLsizeiptr>(args.size() * sizeof(Args)), args.data(), GL_STATIC_DRAW);
    gl->glNamedBufferData(buffers[1], static_cast<GLsizeiptr>(args.size() * sizeof(Result)), nullptr, GL_STATIC_READ);
    gl->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffers[0]);
    gl->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, buffers[1]);
    gl->glUseProgram(program);
    gl->glUniform1i(0, fn);
    gl->glUniform1i(1, static_cast<GLint>(args.size()));
    gl->glDispatchCompute(static_cast<GLuint>((args.size() + 63) / 64), 1, 1);
    gl->glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    std::vector<Result> out(args.size());
    gl->glGetNamedBufferSubData(buffers[1], 0, static_cast<GLsizeiptr>(out.size() * sizeof(Result)), out.data());
    gl->glDeleteBuffers(2, buffers);
    gl->glUseProgram(0);
    return out;
}
} // namespace glharness
