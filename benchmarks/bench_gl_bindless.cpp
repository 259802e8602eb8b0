// Cost of sampling through bindless handles on the substitute (a loop over the slot textures) against sampling
// one texture array directly, for a 320 x 256 full-screen pass with a handle that changes from pixel to pixel.
// Run under xvfb-run: bench_gl_bindless

#include "GLBenchmarkMain.h"
#include "GLTestFixture.h"

#include "app/BindlessSubstitute.h"
#include "app/BindlessTexture.h"
#include "app/GLExtensions.h"
#include "app/GLObject.h"
#include "app/SGLExtensionTable.h"
#include "app/ShaderSource.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QOpenGLShaderProgram>

namespace
{
// Times a full-screen pass that picks one of eight textures per pixel, either through bindless
// handles or as layers of one array. Both benchmarks go through runFrames, which resets the
// substitute, has makeScene build the resources and the chosen shader, and then draws in the timed
// loop. This pointer starts out null and main passes its address to runGLBenchmarks; runFrames
// uses it unchecked, so it must be set before a benchmark runs.
GLTestContext* gContext = nullptr;

// Owns the GL objects of one run, so it has to be destroyed while the context is still current.
struct Scene
{
    std::unique_ptr<GLOffscreenTarget> target;
    std::unique_ptr<QOpenGLShaderProgram> program;
    GLVertexArray vao;
    GLBuffer ssbo;
    GLTexture plainArray;
};

// Eight 64 x 64 textures in two pools (two sizes), one handle per pixel from the pixel position.
Scene makeScene(bool throughHandles)
{
    Scene s;
    auto* f = gContext->functions();
    s.target = std::make_unique<GLOffscreenTarget>(320, 256);
    QVector<quint64> handles;
    for (int i = 0; i < 8; ++i) {
        const int size = i < 4 ? 64 : 32;
        STextureDescription d;
        d.width = d.height = static_cast<quint16>(size);
        d.flags = texflags::make(1, 1, 1, 8, 0, texflags::kGenerateMipmaps);
        // One level of four bytes per texel: 64 * 64 * 4 = 16384 bytes for the first four textures
        // and 4096 for the last four.
        d.levelData.append(QByteArray(size * size * 4, char(30 * i)));
        d.levelSizes.append(qMakePair(size, size));
        handles.append(createBindlessTexture(d).handle);
    }
    makeTextureHandlesResident(handles);
    s.ssbo = GLBuffer::create();
    // Eight handles of 8 bytes fill 64 bytes, matching the std430 array of uvec2 in the shader.
    f->glNamedBufferStorage(s.ssbo, handles.size() * 8, handles.constData(), 0);
    s.plainArray = GLTexture::create(GL_TEXTURE_2D_ARRAY);
    // Seven levels are the full mip chain of 64 texels: 64, 32, 16, 8, 4, 2, 1.
    f->glTextureStorage3D(s.plainArray, 7, GL_RGBA8, 64, 64, 8);
    s.vao = GLVertexArray::create();

    const QByteArray vs = QByteArray("#version 450\n") + readFileBytes(QStringLiteral(":/gl/fullscreen.vsh"));
    // Both bodies choose by (x + y) & 7, so pixel (5, 6) reads entry 3 and its neighbour entry 4.
    // They differ only in how the texture is reached.
    const QByteArray body = throughHandles ? QByteArray(R"(
layout(std430, binding = 0) readonly buffer Handles { uvec2 handles[8]; };
void main() { ivec2 p = ivec2(gl_FragCoord.xy); colour = bindlessTexture2DArray(handles[(p.x + p.y) & 7], vec3(fullScreenUV * 4.0, 0.0)); }
)")
                                           : QByteArray(R"(
layout(binding = 0) uniform sampler2DArray plain;
void main() { ivec2 p = ivec2(gl_FragCoord.xy); colour = texture(plain, vec3(fullScreenUV * 4.0, float((p.x + p.y) & 7))); }
)");
    // GLSL wants #version ahead of everything else, and the body uses fullScreenUV and colour, so
    // their declarations must precede it.
    const QByteArray fs = QByteArray("#version 450\n") + readFileBytes(QStringLiteral(":/gl/bindless.glsl"))
                          + "in vec2 fullScreenUV;\nout vec4 colour;\n" + body;
    s.program = buildGLProgram({{QOpenGLShader::Vertex, vs}, {QOpenGLShader::Fragment, fs}});
    return s;
}

void runFrames(benchmark::State& state, bool throughHandles)
{
    gContext->makeCurrent();
    bindless::resetSubstitute();
    Scene s = makeScene(throughHandles);
    if (!s.program) {
        state.SkipWithError("program did not build");
        return;
    }
    auto* f = gContext->functions();
    s.target->bind();
    f->glBindVertexArray(s.vao);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, s.ssbo);
    f->glBindTextureUnit(0, s.plainArray);
    s.program->bind();
    bindless::bindSlots();
    for (auto _ : state) {
        drawFullScreenQuad();
        // Draw calls may return before the GPU has done the work; glFinish waits for it, so the
        // timing covers the rendering.
        f->glFinish();
    }
    s.program->release();
    // These go before the substitute is reset; the target and the program follow when s leaves
    // scope.
    s.vao.reset();
    s.ssbo.reset();
    s.plainArray.reset();
    bindless::resetSubstitute();
}

void BM_PerPixelHandlesOnSubstitute(benchmark::State& state)
{
    runFrames(state, true);
}
void BM_PlainArraySampling(benchmark::State& state)
{
    runFrames(state, false);
}
BENCHMARK(BM_PerPixelHandlesOnSubstitute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainArraySampling)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv)
{
    return runGLBenchmarks(
        argc, argv, &gContext,
        [] {
            // Declared before the load so that it stays alive until the call has returned.
            MessageBoxCloser closer;
            loadARBBindlessTexture();
        },
        {{"per-pixel handles on the substitute / plain array", "BM_PerPixelHandlesOnSubstitute",
          "BM_PlainArraySampling"}});
}
