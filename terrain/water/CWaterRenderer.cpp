/*
 * Simulates an ocean surface with FFTs in compute shaders and draws it as tessellated patches.
 * Setup builds the programs and textures, uploads a spectrum made on the CPU and then fills the
 * slope-variance table from it; each step reads what an earlier one made, so their order is fixed.
 * Each frame, simulateWaves transforms the spectrum into m_fftA and passes the data back and forth
 * between m_fftA and m_fftB, after which drawSurface samples m_fftA. Both do nothing until
 * m_initialized is set.
 */
#include "terrain/water/CWaterRenderer.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLRecordDraws.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>
#include <utility>

namespace
{
constexpr int kGroup = 8; // work-group side of the transform and FFT passes
constexpr int kFftUnit = 11;
constexpr int kSlopeVarianceUnit = 21;
// Surface uniforms: waves summed by the surface, tessellation level, pixels a patch spans, and the level-of-detail
// steps (log2 0.1, 49 / (log2 60 - log2 0.1)).
constexpr int kWaveCount = 50;
constexpr float kTessLevel = 8.0f;
constexpr float kPixelsPerPatch = 127.0f;
constexpr float kRelativeBorderWidth = 0.015625f;

// Rounds up so that a partly filled group is still dispatched: with side 8, both 9 and 16 give 2
// groups.
int groupsOf(int n, int side)
{
    return (n + side - 1) / side;
}

GLProgram buildCompute(const char* name, const char* file, bool withDeferredHeader)
{
    CShaderProgramBuilder builder{QString::fromLatin1(name)};
    QStringList headers;
    if (withDeferredHeader)
        headers << QStringLiteral(":/deferred_header.glsl");
    builder.addStage(CShaderProgramBuilder::Compute, QStringLiteral(":/") + QLatin1String(file), headers);
    return builder.build();
}

// One shader source serves both directions. ALONG_X is fixed when the program is built, so each
// direction needs a program of its own.
GLProgram buildFourStepFft(bool alongX)
{
    CShaderProgramBuilder builder{alongX ? QStringLiteral("water horizontal FFT, four steps")
                                         : QStringLiteral("water vertical FFT, four steps")};
    builder.define("ALONG_X", alongX ? 1 : 0);
    builder.addStage(CShaderProgramBuilder::Compute, QStringLiteral(":/waterfft_fft4.csh"));
    return builder.build();
}
} // namespace

CWaterRenderer::CWaterRenderer(const ocean::SWaterParameters& parameters)
    : m_parameters(parameters)
{
}

bool CWaterRenderer::initialize()
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    // Cleared first, so that a failed rebuild leaves simulateWaves and drawSurface idle even after
    // an earlier success.
    m_initialized = false;
    if (!f)
        return false;
    // Checked before any GL object is made, because the texture sizes, the mip count and the FFT
    // loop all rely on these values.
    if (!m_parameters.valid()) {
        qWarning() << "water renderer: FFT size" << m_parameters.fftSize << "with" << m_parameters.fftPasses
                   << "passes is not usable; no ocean simulation";
        return false;
    }
    if (!buildPrograms())
        return false;
    createTextures();

    const ocean::COceanSpectrum spectrum(m_parameters);
    // The generator is shared by the process and moves on with every draw, so a second initialize
    // gives the waves other phases.
    m_spectrumData = ocean::generateSpectrum(m_parameters, spectrum, ocean::processPhaseGenerator());
    const int n = m_parameters.fftSize;
    f->glTextureSubImage2D(m_spectrum12, 0, 0, 0, n, n, GL_RGBA, GL_FLOAT, m_spectrumData.grids12.data());
    f->glTextureSubImage2D(m_spectrum34, 0, 0, 0, n, n, GL_RGBA, GL_FLOAT, m_spectrumData.grids34.data());
    // Half of the slope variance that the model has but the sampled grids leave out.
    // buildSlopeVariances passes it to its shader, so it must be set before that call.
    m_varianceDelta =
        0.5 * (spectrum.theoreticSlopeVariance() - ocean::resolvedSlopeVariance(m_parameters, m_spectrumData));
    buildSlopeVariances();
    setSurfaceUniforms();
    if (!m_emptyVertexArray.isValid())
        m_emptyVertexArray = GLVertexArray::create();
    m_initialized = true;
    return true;
}

bool CWaterRenderer::buildPrograms()
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    m_transformProgram = buildCompute("water spectrum transform", "waterfft_spectrumTransform.csh", true);
    m_variancesProgram = buildCompute("water slope variances", "waterfft_variances.csh", false);
    m_fftxProgram = buildCompute("water horizontal FFT", "waterfft_fftx.csh", false);
    m_fftyProgram = buildCompute("water vertical FFT", "waterfft_ffty.csh", false);
    m_fftx2Program = buildCompute("water horizontal FFT, two steps", "waterfft_fftx2.csh", false);
    m_ffty2Program = buildCompute("water vertical FFT, two steps", "waterfft_ffty2.csh", false);
    m_fftx4Program = buildFourStepFft(true);
    m_ffty4Program = buildFourStepFft(false);
    {
        using B = CShaderProgramBuilder;
        const QStringList headers = {QStringLiteral(":/deferred_header.glsl"), QStringLiteral(":/waterTable.glsl"),
                                     QStringLiteral(":/terrain_header.glsl")};
        B builder(QStringLiteral("water surface"));
        builder.addStage(B::Vertex, QStringLiteral(":/water.vsh"))
            .addStage(B::TessControl, QStringLiteral(":/waterQuad.tcs"), headers)
            .addStage(B::TessEvaluation, QStringLiteral(":/waterQuad.tes"), headers)
            .addStage(B::Fragment, QStringLiteral(":/water_fft.fsh"), headers)
            .addStage(B::Fragment, QStringLiteral(":/gBuffer_func.glsl"), {headers[0]});
        m_surfaceProgram = builder.build();
    }
    // Tested before the first glProgramUniform call, which raises a GL error for a program that
    // has not been linked successfully.
    if (!m_transformProgram.isValid() || !m_variancesProgram.isValid() || !m_fftxProgram.isValid()
        || !m_fftyProgram.isValid() || !m_fftx2Program.isValid() || !m_ffty2Program.isValid()
        || !m_fftx4Program.isValid() || !m_ffty4Program.isValid() || !m_surfaceProgram.isValid())
        return false;
    f->glProgramUniform1f(m_surfaceProgram, f->glGetUniformLocation(m_surfaceProgram, "RELATIVE_BORDER_WIDTH"),
                          kRelativeBorderWidth);
    const auto& g = m_parameters.gridSizes;
    // Location 1 is given as a number here, so it must agree with the layout in the transform
    // shader.
    f->glProgramUniform4f(m_transformProgram, 1, g[0], g[1], g[2], g[3]);
    return true;
}

// glTextureStorage makes immutable storage, so a rebuild creates new texture objects instead of
// resizing the old ones.
void CWaterRenderer::createTextures()
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    const int n = m_parameters.fftSize;
    auto spectrumTexture = [&] {
        GLTexture t = GLTexture::create(GL_TEXTURE_2D);
        f->glTextureStorage2D(t, 1, GL_RGBA16F, n, n);
        f->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_REPEAT);
        f->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_REPEAT);
        f->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        f->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        return t;
    };
    m_spectrum12 = spectrumTexture();
    m_spectrum34 = spectrumTexture();

    const int v = m_parameters.slopeVarianceSize;
    m_slopeVariance = GLTexture::create(GL_TEXTURE_3D);
    f->glTextureStorage3D(m_slopeVariance, 1, GL_R16F, v, v, v);
    for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
        f->glTextureParameteri(m_slopeVariance, wrap, GL_CLAMP_TO_EDGE);
    f->glTextureParameteri(m_slopeVariance, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    f->glTextureParameteri(m_slopeVariance, GL_TEXTURE_MAG_FILTER, GL_NEAREST);

    auto fftArray = [&] {
        GLTexture t = GLTexture::create(GL_TEXTURE_2D_ARRAY);
        // fftPasses + 1 levels are the full mip chain: 256 texels with 8 passes need 9 levels,
        // from 256 down to 1. The FFT writes level 0 only; drawSurface makes the others, which the
        // trilinear filter set below reads.
        f->glTextureStorage3D(t, m_parameters.fftPasses + 1, GL_RGBA16F, n, n, FftLayerCount);
        f->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_REPEAT);
        f->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_REPEAT);
        f->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
        f->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        return t;
    };
    m_fftA = fftArray();
    m_fftB = fftArray();
}

void CWaterRenderer::setSurfaceUniforms()
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    const GLuint p = m_surfaceProgram;
    // A name that is not an active uniform gives location -1, which glProgramUniform ignores
    // without an error.
    auto at = [&](const char* name) { return f->glGetUniformLocation(p, name); };
    const auto& g = m_parameters.gridSizes;
    const auto& c = m_parameters.choppiness;
    f->glProgramUniform4f(p, at("gridSizes"), g[0], g[1], g[2], g[3]);
    f->glProgramUniform4f(p, at("choppy"), c[0], c[1], c[2], c[3]);
    f->glProgramUniform1i(p, at("nbWaves"), kWaveCount);
    f->glProgramUniform1f(p, at("tessLevel"), kTessLevel);
    f->glProgramUniform1f(p, at("pixelsPerPatch"), kPixelsPerPatch);
    const float low = std::log2(0.1f);
    // log2 60 - log2 0.1 is about 9.23, which makes the factor about 5.31. A value of 60 then lies
    // 49 steps above 0.1, one less than kWaveCount.
    f->glProgramUniform2f(p, at("min_step"), low, 49.0f / (std::log2(60.0f) - low));
    // Sent with every build, because setPlainColor may have run before this program existed.
    f->glProgramUniform1i(p, at("usePlainColor"), m_plainColor ? 1 : 0);
}

// The flag is stored even without a context or a program; setSurfaceUniforms then applies it at
// the next build.
void CWaterRenderer::setPlainColor(bool on)
{
    m_plainColor = on;
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    if (f && m_surfaceProgram.isValid())
        f->glProgramUniform1i(m_surfaceProgram, f->glGetUniformLocation(m_surfaceProgram, "usePlainColor"),
                              on ? 1 : 0);
}

void CWaterRenderer::drawSurface(int visibleTiles, GLsizeiptr tileRecordBytes, int tilesPerDraw)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    if (!f || !m_initialized || visibleTiles <= 0)
        return;
    // The FFT results were written by image stores, and texture fetches are not guaranteed to see
    // those without this barrier.
    f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT);
    // simulateWaves rewrites level 0 only, so the coarser levels must be remade before the surface
    // samples them.
    f->glGenerateTextureMipmap(m_fftA);
    f->glUseProgram(m_surfaceProgram);
    f->glEnable(GL_CULL_FACE);
    f->glCullFace(GL_BACK);
    f->glFrontFace(GL_CCW);
    f->glBindTextureUnit(kFftUnit, m_fftA);
    f->glBindTextureUnit(kSlopeVarianceUnit, m_slopeVariance);
    // An empty vertex array keeps attribute arrays set up by other passes out of these draws.
    f->glBindVertexArray(m_emptyVertexArray);
    f->glPatchParameteri(GL_PATCH_VERTICES, 1);
    drawRecordPatches(f, 3, visibleTiles, tileRecordBytes, 4, tileRecordBytes > 0 ? tilesPerDraw : visibleTiles);
    // Culling, the program and the vertex array are reset here, but the two texture units and the
    // one-vertex patch size stay as set above.
    f->glBindVertexArray(0);
    f->glDisable(GL_CULL_FACE);
    f->glUseProgram(0);
}

// Runs the variance shader over the whole table. It reads both spectrum textures and
// m_varianceDelta, so initialize calls it after the upload.
void CWaterRenderer::buildSlopeVariances()
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    const auto& g = m_parameters.gridSizes;
    const int v = m_parameters.slopeVarianceSize;
    f->glProgramUniform1i(m_variancesProgram, 0, m_parameters.fftSize);
    f->glProgramUniform4f(m_variancesProgram, 1, g[0], g[1], g[2], g[3]);
    f->glProgramUniform1f(m_variancesProgram, 2, float(m_varianceDelta));
    f->glProgramUniform1i(m_variancesProgram, 3, v);
    f->glUseProgram(m_variancesProgram);
    f->glBindImageTexture(0, m_spectrum12, 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA16F);
    f->glBindImageTexture(1, m_spectrum34, 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA16F);
    // GL_TRUE binds the whole volume; with GL_FALSE the shader could write slice 0 only.
    f->glBindImageTexture(2, m_slopeVariance, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_R16F);
    f->glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT);
    // The table is covered by 4 x 4 blocks in x and y and by one group per slice in z: a size of
    // 10 gives 3 x 3 x 10 groups.
    f->glDispatchCompute(GLuint(groupsOf(v, 4)), GLuint(groupsOf(v, 4)), GLuint(v));
    f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    f->glUseProgram(0);
}

void CWaterRenderer::simulateWaves()
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    if (!f || !m_initialized || m_plainColor)
        return;
    const int n = m_parameters.fftSize;
    // Last frame's level 0 is not read again, so the driver need not preserve it.
    f->glInvalidateTexImage(m_fftA, 0);
    f->glInvalidateTexImage(m_fftB, 0);

    f->glUseProgram(m_transformProgram);
    f->glBindImageTexture(0, m_spectrum12, 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA16F);
    f->glBindImageTexture(1, m_spectrum34, 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA16F);
    f->glBindImageTexture(2, m_fftA, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_RGBA16F);
    // No barrier follows here, because dispatchFft issues one before each of its passes.
    f->glDispatchCompute(GLuint(groupsOf(n, kGroup)), GLuint(groupsOf(n, kGroup)), 1);

    // Horizontal then vertical passes, alternating A -> B -> A; the same count of dispatches in both directions ends
    // in A. Four steps per dispatch while four are left, then two while two are, then one.
    GLuint source = m_fftA;
    GLuint target = m_fftB;
    // source and target carry over from the horizontal to the vertical direction, so nothing is
    // copied between them. Seven passes are split into 4, 2 and 1 steps, which makes three swaps
    // per direction and six in all, so the last write goes to m_fftA.
    for (const bool alongX : {true, false}) {
        for (int stage = 0; stage < m_parameters.fftPasses;) {
            const int left = m_parameters.fftPasses - stage;
            const int steps = !m_fusedFftSteps ? 1 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
            // The size doubles with each finished step: seven fused passes send 2, 32 and 128, for
            // stages 0, 4 and 6.
            dispatchFft(2 << stage, source, target, steps, alongX);
            std::swap(source, target);
            stage += steps;
        }
    }
    f->glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    f->glUseProgram(0);
}

// Runs one dispatch that advances the FFT by the given number of steps, reading source and writing
// target. The two must be different textures, because target is invalidated before source is read.
void CWaterRenderer::dispatchFft(int subSize, GLuint source, GLuint target, int steps, bool alongX)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    const int n = m_parameters.fftSize;
    // Makes the previous dispatch's image writes, from the spectrum transform or the last FFT
    // pass, visible to the reads of this one.
    f->glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    f->glInvalidateTexImage(target, 0);
    const GLuint program = steps == 4   ? (alongX ? m_fftx4Program.id() : m_ffty4Program.id())
                           : steps == 2 ? (alongX ? m_fftx2Program.id() : m_ffty2Program.id())
                                        : (alongX ? m_fftxProgram.id() : m_fftyProgram.id());
    f->glUseProgram(program);
    // glUniform1i acts on the program in use, so it must follow glUseProgram.
    f->glUniform1i(1, subSize);
    f->glBindImageTexture(0, source, 0, GL_TRUE, 0, GL_READ_ONLY, GL_RGBA16F);
    f->glBindImageTexture(1, target, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_RGBA16F);
    // An invocation makes 1, 4 or 16 outputs along its direction.
    const int along = groupsOf(steps == 4 ? n / 16 : steps == 2 ? n / 4 : n, kGroup);
    // Across the transform direction every line needs its own invocation, so this count does not
    // shrink with steps. For n = 256 it is 32, while along is 32, 8 or 2 for one, two or four
    // steps.
    const int across = groupsOf(n, kGroup);
    // A four-step invocation does every layer with the same twiddles.
    f->glDispatchCompute(GLuint(alongX ? along : across), GLuint(alongX ? across : along),
                         steps == 4 ? 1u : GLuint(FftLayerCount));
}

// Drops the GL objects only: the parameters, the CPU spectrum, the variance delta and the
// plain-colour flag remain, so initialize can build everything again.
void CWaterRenderer::releaseGL()
{
    m_initialized = false;
    m_surfaceProgram.reset();
    m_emptyVertexArray.reset();
    m_transformProgram.reset();
    m_variancesProgram.reset();
    m_fftxProgram.reset();
    m_fftyProgram.reset();
    m_fftx2Program.reset();
    m_ffty2Program.reset();
    m_fftx4Program.reset();
    m_ffty4Program.reset();
    m_spectrum12.reset();
    m_spectrum34.reset();
    m_slopeVariance.reset();
    m_fftA.reset();
    m_fftB.reset();
}
