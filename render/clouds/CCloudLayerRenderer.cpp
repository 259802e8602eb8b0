/*
 * Draws one cloud layer of a cloud list as two shells of a spherical cap into a two-layer depth
 * and coverage target, and loads the image arrays and noise buffer kept beside it. initialize()
 * has to build the program and framebuffer first; resizeTarget() then gives the framebuffer its
 * textures, and render() draws only when both steps have succeeded. When there is nothing to draw,
 * render() zeroes an existing target through clearTarget(), so bindForScattering() does not offer
 * an earlier frame's shells. The size outlives releaseGL(), which lets a second initialize()
 * rebuild the target by itself.
 */
#include "render/clouds/CCloudLayerRenderer.h"

#include "app/CShaderProgramBuilder.h"
#include "app/DiagnosticsLog.h"
#include "app/GLCurrent.h"
#include "app/IViewer.h"
#include "net/VisualTypes.h"
#include "render/TextureSampling.h"
#include "render/clouds/CloudMath.h"

#include <QDebug>
#include <QFile>
#include <QImage>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>

namespace
{
// Only initialize() tests this for null; the other functions that call it rely on a context being
// current.
QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}
} // namespace

CCloudLayerRenderer::CCloudLayerRenderer() : CCloudLayerRenderer(SParameters())
{}

CCloudLayerRenderer::CCloudLayerRenderer(const SParameters& parameters) : m_parameters(parameters)
{}

CCloudLayerRenderer::~CCloudLayerRenderer() = default;

// The result tells only whether the program is valid: an image or noise file that fails to load is
// logged, but initialization still succeeds.
bool CCloudLayerRenderer::initialize(IViewer* view)
{
    if (view)
        view->makeCurrent();
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!f) {
        qWarning() << "cloud layer renderer: no current GL context";
        return false;
    }
    // The old objects go before the tessellation check, so a renderer that fails there is left
    // without a program and isInitialized() turns false.
    releaseGL();
    // Starting from 0 makes a query that writes nothing count as no tessellation.
    GLint patchVertices = 0;
    f->glGetIntegerv(GL_MAX_PATCH_VERTICES, &patchVertices);
    if (patchVertices <= 0) {
        qWarning() << "cloud layer renderer: tessellation is not available";
        return false;
    }
    using B = CShaderProgramBuilder;
    const QString header = QStringLiteral(":/deferred_header.glsl");
    m_program = B(QStringLiteral("cloud sphere"))
                    .addStage(B::Vertex, QStringLiteral(":/cloudSphere.vsh"))
                    .addStage(B::TessControl, QStringLiteral(":/cloudSphere.tcsh"))
                    .addStage(B::TessEvaluation, QStringLiteral(":/cloudSphere.tesh"), {header})
                    .addStage(B::Fragment, QStringLiteral(":/cloudSphere.fsh"), {QStringLiteral(":/perlin.glsl")})
                    .build();
    m_vertexArray = GLVertexArray::create();
    m_framebuffer = GLFramebuffer::create();
    m_cloudImages = loadImageArray(m_parameters.imagePrefix + QStringLiteral("Clouds_%1.png"),
                                   m_parameters.cloudImages, m_loadedCloudImages);
    m_cirrusImages = loadImageArray(m_parameters.imagePrefix + QStringLiteral("Cirrus_%1.png"),
                                    m_parameters.cirrusImages, m_loadedCirrusImages);
    loadNoise();
    // resizeTarget() ignores a size equal to m_size, so the remembered size is moved aside and
    // blanked first; otherwise the call would return early and leave no target after releaseGL().
    if (!m_size.isEmpty()) {
        const QSize size = m_size;
        m_size = QSize();
        resizeTarget(size);
    }
    return m_program.isValid();
}

// Leaves m_size alone, since initialize() reads it to recreate the target.
void CCloudLayerRenderer::releaseGL()
{
    m_program.reset();
    m_vertexArray.reset();
    m_cloudImages.reset();
    m_cirrusImages.reset();
    m_noise.reset();
    m_depth.reset();
    m_coverage.reset();
    m_framebuffer.reset();
    m_loadedCloudImages = m_loadedCirrusImages = m_noiseVectors = 0;
}

// Files are numbered from 1 and layers from 0, so file 3 lands in layer 2. The first image fixes
// the size of the array and is therefore required; a later one that is missing or differs in size
// is skipped and not counted in loaded.
GLTexture CCloudLayerRenderer::loadImageArray(const QString& pattern, int count, int& loaded)
{
    loaded = 0;
    if (count <= 0)
        return GLTexture();
    QImage first(pattern.arg(1));
    if (first.isNull()) {
        qWarning() << "cloud layer renderer: cannot load" << pattern.arg(1) << "- the image array stays empty";
        return GLTexture();
    }
    const int w = first.width(), h = first.height();
    // A full mip chain has 1 + floor(log2(longest side)) levels, and asking for more is a GL
    // error. A 64 x 32 image gets 7 levels, while 1024 x 1024 would have 11 and is held to 9.
    const int levels = std::min(9, 1 + int(std::floor(std::log2(double(std::max(w, h))))));
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    GLTexture t = GLTexture::create(GL_TEXTURE_2D_ARRAY);
    f->glTextureStorage3D(t, levels, GL_RGBA8, w, h, count);
    // New storage has undefined contents, so level 0 is zeroed for the layers that the loop may
    // skip.
    const unsigned char zero[4] = {0, 0, 0, 0};
    f->glClearTexImage(t, 0, GL_RGBA, GL_UNSIGNED_BYTE, zero);
    for (int i = 0; i < count; ++i) {
        QImage image = i == 0 ? first : QImage(pattern.arg(i + 1));
        if (image.isNull() || image.size() != first.size()) {
            qWarning() << "cloud layer renderer: cannot load" << pattern.arg(i + 1) << "- its layer stays empty";
            continue;
        }
        // Four bytes a pixel match the upload format and keep the rows free of padding under GL's
        // default unpack alignment of 4.
        image = image.convertToFormat(QImage::Format_RGBA8888);
        f->glTextureSubImage3D(t, 0, 0, 0, i, w, h, 1, GL_RGBA, GL_UNSIGNED_BYTE, image.constBits());
        ++loaded;
    }
    setTextureSampling(t, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE);
    // The smaller levels are derived from level 0, so this has to follow the last upload.
    f->glGenerateTextureMipmap(t);
    return t;
}

// The buffer has room for kNoiseVectors vectors of four floats whatever the file holds: vectors
// that were not read stay zero, and m_noiseVectors tells how many were.
void CCloudLayerRenderer::loadNoise()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    std::vector<float> data(size_t(clouds::kNoiseVectors) * 4, 0.0f);
    QFile file(m_parameters.imagePrefix + QStringLiteral("cloudNoise.dat"));
    m_noiseVectors = 0;
    if (file.open(QIODevice::ReadOnly)) {
        QString note;
        // Passing kNoiseVectors as the capacity bounds the result, which keeps the copy below
        // inside data.
        const std::vector<float> parsed = clouds::parseCloudNoise(file.readAll(), clouds::kNoiseVectors, &note);
        if (!note.isEmpty())
            qCDebug(lcStartupDiagnostics) << "cloud layer renderer:" << note;
        std::copy(parsed.begin(), parsed.end(), data.begin());
        m_noiseVectors = int(parsed.size() / 4);
    } else {
        qWarning() << "cloud layer renderer: cannot read" << file.fileName();
    }
    m_noise = GLBuffer::create();
    // Flags of 0 close the storage to later glNamedBufferSubData() updates and to mapping, so new
    // noise needs a new buffer.
    f->glNamedBufferStorage(m_noise, GLsizeiptr(data.size() * sizeof(float)), data.data(), 0);
}

void CCloudLayerRenderer::resizeTarget(const QSize& halfSize)
{
    if (halfSize == m_size || halfSize.isEmpty())
        return;
    m_size = halfSize;
    // Without a framebuffer the size is only noted; initialize() creates the target from it later.
    if (!m_framebuffer.isValid())
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // Storage from glTextureStorage3D() cannot be resized, so a new size takes new textures, which
    // then have to be attached to the framebuffer again.
    m_depth = GLTexture::create(GL_TEXTURE_2D_ARRAY);
    f->glTextureStorage3D(m_depth, 1, GL_DEPTH_COMPONENT32F, halfSize.width(), halfSize.height(), 2);
    setTextureSampling(m_depth, GL_NEAREST, GL_NEAREST);
    m_coverage = GLTexture::create(GL_TEXTURE_2D_ARRAY);
    f->glTextureStorage3D(m_coverage, 1, GL_R16F, halfSize.width(), halfSize.height(), 2);
    setTextureSampling(m_coverage, GL_NEAREST, GL_NEAREST);
    f->glNamedFramebufferTextureLayer(m_framebuffer, GL_COLOR_ATTACHMENT0, m_coverage, 0, 0);
    f->glNamedFramebufferTextureLayer(m_framebuffer, GL_COLOR_ATTACHMENT1, m_coverage, 0, 1);
    f->glNamedFramebufferTextureLayer(m_framebuffer, GL_DEPTH_ATTACHMENT, m_depth, 0, 0);
    clearTarget();
}

void CCloudLayerRenderer::clearTarget()
{
    // Depth and coverage are created and released together, so testing one covers both.
    if (!m_depth.isValid())
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const float zero[4] = {0, 0, 0, 0};
    f->glClearTexImage(m_depth, 0, GL_DEPTH_COMPONENT, GL_FLOAT, zero);
    f->glClearTexImage(m_coverage, 0, GL_RED, GL_FLOAT, zero);
}

bool CCloudLayerRenderer::render(const QList<SVisualCloud>& clouds, const Matrix4x4D& view, float altitudeOffset)
{
    const int index = clouds::selectedCloudLayer(clouds);
    if (!m_program.isValid() || !m_depth.isValid()) {
        clearTarget();
        return false;
    }
    if (index < 0) {
        clearTarget();
        return false;
    }
    const clouds::SCloudLayerParameters p = clouds::cloudLayerParameters(clouds[index], altitudeOffset);
    // Written as !(x > 0) so that a NaN range fails too. The altitude has to stay above minus the
    // earth radius because the cap's relative radius, 1 + altitude / radius as in
    // clouds::capVertex(), would otherwise be zero or negative.
    if (!(p.rangeMeters > 0.0) || !std::isfinite(p.rangeMeters) || !std::isfinite(p.altitudeMeters)
        || !std::isfinite(p.latitude) || !std::isfinite(p.longitude) || !(p.altitudeMeters > -clouds::kEarthRadiusMeters)) {
        clearTarget();
        return false;
    }
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    m_localToCamera = clouds::cloudLayerMatrix(view, p.latitude, p.longitude);
    float matrix[16];
    m_localToCamera.copyToFloats(matrix);

    f->glDisable(GL_BLEND);
    f->glDisable(GL_STENCIL_TEST);
    f->glEnable(GL_DEPTH_TEST);
    f->glDisable(GL_DEPTH_CLAMP);
    f->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    f->glFrontFace(GL_CW);
    // Clears obey the write masks too, so the depth and colour masks have to be open before the
    // clears in the loop.
    f->glDepthMask(GL_TRUE);
    f->glEnable(GL_CULL_FACE);
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glUseProgram(m_program);
    // One single-vertex patch is the whole input; the tessellation stages make the cap from it,
    // and no vertex attributes are set up.
    f->glPatchParameteri(GL_PATCH_VERTICES, 1);
    f->glViewport(0, 0, m_size.width(), m_size.height());
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    // Depth is reversed: with the 0 to 1 clip range and a clear to 0, larger values are nearer and
    // win.
    f->glDepthFunc(GL_GREATER);
    f->glUniformMatrix4fv(f->glGetUniformLocation(m_program, "localToCameraMatrix"), 1, GL_FALSE, matrix);
    f->glUniform1f(f->glGetUniformLocation(m_program, "altitude"), float(p.altitudeMeters));
    f->glUniform1f(f->glGetUniformLocation(m_program, "range"), float(p.rangeMeters));
    f->glUniform1i(f->glGetUniformLocation(m_program, "cloudType"), p.type);
    f->glUniform1f(f->glGetUniformLocation(m_program, "density"), float(p.density));
    f->glBindVertexArray(m_vertexArray);
    const float zero[4] = {0, 0, 0, 0};
    const float depthZero = 0.0f;
    for (int shell = 0; shell < 2; ++shell) {
        // Shell 0: the far side (front faces culled) into layer 0; shell 1: the near side into layer 1.
        f->glNamedFramebufferTextureLayer(m_framebuffer, GL_DEPTH_ATTACHMENT, m_depth, 0, shell);
        // The shell's attachment sits at the draw buffer index equal to the shell number, because
        // glClearNamedFramebufferfv() below takes that index and not an attachment. For shell 1
        // the list is GL_NONE, GL_COLOR_ATTACHMENT1, which leaves layer 0 as shell 0 drew it.
        const GLenum buffers[2] = {GLenum(shell == 0 ? GL_COLOR_ATTACHMENT0 : GL_NONE),
                                   GLenum(shell == 1 ? GL_COLOR_ATTACHMENT1 : GL_NONE)};
        f->glNamedFramebufferDrawBuffers(m_framebuffer, 2, buffers);
        f->glClearNamedFramebufferfv(m_framebuffer, GL_DEPTH, 0, &depthZero);
        f->glClearNamedFramebufferfv(m_framebuffer, GL_COLOR, shell, zero);
        f->glCullFace(shell == 0 ? GL_FRONT : GL_BACK);
        f->glDrawArrays(GL_PATCHES, 0, 1);
    }
    f->glBindVertexArray(0);
    // Culling and winding return to the GL defaults, while the depth test, its GL_GREATER
    // comparison and the 0 to 1 clip range stay as set above.
    f->glDisable(GL_DEPTH_CLAMP);
    f->glFrontFace(GL_CCW);
    f->glCullFace(GL_BACK);
    f->glDisable(GL_CULL_FACE);
    f->glUseProgram(0);
    f->glBindFramebuffer(GL_FRAMEBUFFER, 0);
    f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_FRAMEBUFFER_BARRIER_BIT);
    return true;
}

void CCloudLayerRenderer::bindForScattering() const
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glBindTextureUnit(kDepthUnit, m_depth);
    f->glBindTextureUnit(kCoverageUnit, m_coverage);
}
