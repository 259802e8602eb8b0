/*
 * Resamples a scene texture through a mesh into an sRGB texture, blends window textures over it,
 * and copies the result to the output framebuffer, where corner and edge ramps are multiplied in.
 * initialize() comes first, as it builds the programs, vertex array and framebuffer; setChannel()
 * then uploads maps, curves and uniforms and sets m_ready, without which the drawing calls return
 * at once. In a frame the order is renderWarp, renderIndication, present: the first clears the
 * target and fixes the size the second draws at, and the third reads the finished target. The warp
 * and indication passes share the two map textures, so both follow the same mesh.
 */
#include "render/warp/CWarpRenderer.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "app/GLUniforms.h"
#include "net/SWarpChannel.h"
#include "render/warp/WarpMeshes.h"

#include <QDebug>
#include <QMatrix4x4>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>

namespace
{
// The maps hold one sample more per axis than there are cells: 81 x 81 samples bound 80 x 80
// cells.
constexpr int kMeshCells = warp::kMapSteps * warp::kMapSteps; // 6400 points, one per mesh cell

// The stages are resources that share the stem base and differ in suffix. The blit program goes
// without a geometry stage because present() draws it as a ready triangle strip, while the other
// programs are drawn as points.
GLProgram buildProgram(const QString& name, const QString& base, bool geometry)
{
    CShaderProgramBuilder builder(name);
    builder.addStage(CShaderProgramBuilder::Vertex, QStringLiteral(":/%1.vsh.h").arg(base));
    if (geometry)
        builder.addStage(CShaderProgramBuilder::Geometry, QStringLiteral(":/%1.gsh.h").arg(base));
    builder.addStage(CShaderProgramBuilder::Fragment, QStringLiteral(":/%1.fsh.h").arg(base));
    return builder.build();
}

// Switches off tests and modes that earlier drawing may have left on and that would drop or
// outline mesh polygons. Blending and sRGB conversion are not touched, since they differ between
// the passes and each pass sets them itself.
void plainDrawState(QOpenGLFunctions_4_5_Compatibility* gl)
{
    gl->glDisable(GL_MULTISAMPLE);
    gl->glDisable(GL_STENCIL_TEST);
    gl->glDisable(GL_DEPTH_TEST);
    gl->glDisable(GL_CULL_FACE);
    gl->glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
}

double radians(double degrees)
{
    return degrees * M_PI / 180.0;
}
} // namespace

bool CWarpRenderer::initialize()
{
    m_context = QOpenGLContext::currentContext();
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    // Leaving here creates nothing, so the programs stay invalid and a later setChannel() refuses
    // the channel.
    if (!gl || !loadEXTDirectStateAccess())
        return false;
    // No attributes are attached to it here; binding it keeps the draws independent of the arrays
    // that another vertex array has enabled.
    m_vertexArray = GLVertexArray::create();
    m_warpProgram = buildProgram(QStringLiteral("warp"), QStringLiteral("warp"), true);
    m_edgeProgram = buildProgram(QStringLiteral("warp edge blend"), QStringLiteral("warpBlend"), true);
    m_cornerProgram = buildProgram(QStringLiteral("warp corner blend"), QStringLiteral("warpCornerBlend"), true);
    m_indicationProgram = buildProgram(QStringLiteral("warp indication"), QStringLiteral("warpIndication"), true);
    m_blitProgram = buildProgram(QStringLiteral("warp blit"), QStringLiteral("warpBlit"), false);
    m_framebuffer = GLFramebuffer::create();
    return m_warpProgram.isValid() && m_edgeProgram.isValid() && m_cornerProgram.isValid()
           && m_indicationProgram.isValid() && m_blitProgram.isValid();
}

// Both refusals come before the first upload, so a refused channel changes no texture and no
// uniform. The channel itself is not kept: whatever the drawing calls need later is copied into
// textures, program uniforms and m_edgeEnabled.
bool CWarpRenderer::setChannel(const SWarpChannel& channel)
{
    const QString problem = warp::channelProblem(channel);
    if (!problem.isEmpty()) {
        qWarning().noquote() << QStringLiteral("warp channel refused: %1").arg(problem);
        return false;
    }
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    // The uniforms below are written straight into these programs, so all of them must exist
    // before anything is uploaded.
    if (!gl || !m_warpProgram.isValid() || !m_edgeProgram.isValid() || !m_cornerProgram.isValid()
        || !m_indicationProgram.isValid() || !m_blitProgram.isValid()) {
        qWarning().noquote() << QStringLiteral("warp channel not applied: the warp programs are not built");
        return false;
    }

    const std::vector<warp::Vec2f> warpMap = warp::buildWarpMap(channel);
    const std::vector<warp::Vec3f> directionMap = warp::buildDirectionMap(channel);

    // Orientation: the second angle about the view axis, the first about the right axis, the third about up.
    QMatrix4x4 modelView;
    // rotate() multiplies from the right, so a column vector is turned about z by yawOffset first,
    // then about x by the negated pitchOffset, and last about y by rollOffset. Swapping the calls
    // gives another orientation as soon as two angles are non-zero.
    modelView.rotate(float(channel.rollOffset), 0.0f, 1.0f, 0.0f);
    modelView.rotate(float(-channel.pitchOffset), 1.0f, 0.0f, 0.0f);
    modelView.rotate(float(channel.yawOffset), 0.0f, 0.0f, 1.0f);
    QMatrix4x4 projection;
    // Each angle opens the view towards its own side, hence the minus for left and bottom: left 30
    // and right 45 give a near plane from -0.0577 to 0.1. channelProblem() has ensured angles
    // below 90 degrees and positive sums, which keeps the width and height above zero.
    projection.frustum(float(-0.1 * std::tan(radians(channel.left))), float(0.1 * std::tan(radians(channel.right))),
                       float(-0.1 * std::tan(radians(channel.bottom))), float(0.1 * std::tan(radians(channel.top))),
                       0.1f, 10.0f);

    // Storage made with glTextureStorage2D cannot be respecified, so each call creates a new
    // texture. Nearest filtering returns the stored mesh values themselves, not a mixture of
    // neighbouring points.
    auto mapTexture = [&](GLenum format, GLenum pixelFormat, const void* data) {
        GLTexture t = GLTexture::create(GL_TEXTURE_2D);
        gl->glTextureStorage2D(t, 1, format, warp::kMapSize, warp::kMapSize);
        gl->glTextureSubImage2D(t, 0, 0, 0, warp::kMapSize, warp::kMapSize, pixelFormat, GL_FLOAT, data);
        gl->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        gl->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        return t;
    };
    m_warpMap = mapTexture(GL_RG16F, GL_RG, warpMap.data());
    m_directionMap = mapTexture(GL_RGB16F, GL_RGB, directionMap.data());

    // Uniform values stay in their program until they are written again, which is why renderWarp()
    // sets none.
    setUniformInt(m_warpProgram, "texWidth", warp::kMapSize);
    setUniformInt(m_warpProgram, "texHeight", warp::kMapSize);
    setUniformMatrix(m_warpProgram, "modelViewMatrix", modelView);
    setUniformMatrix(m_warpProgram, "projectionMatrix", projection);
    setUniformInt(m_warpProgram, "texFlag", 1);
    setUniformInt(m_warpProgram, "editor", 0);
    // The same rotation as in the warp pass makes the windows follow the channel's orientation.
    setUniformMatrix(m_indicationProgram, "modelViewMatrix", modelView);
    setUniformInt(m_indicationProgram, "texWidth", warp::kMapSize);
    setUniformInt(m_indicationProgram, "texHeight", warp::kMapSize);

    // Edges top, bottom, left, right; a disabled edge's texture is named but has no storage.
    float gammas[12];
    // The gammas are gathered for disabled edges too, because the shader array is uploaded as four
    // whole vec3 values. Component c of edge k sits at k * 3 + c, so the second component of the
    // bottom edge (k = 1) is element 4.
    for (int k = 0; k < 4; ++k) {
        const SWarpEdge& edge = channel.edges[k];
        m_edgeTextures[k] = GLTexture::create(GL_TEXTURE_1D_ARRAY);
        m_edgeEnabled[k] = edge.enabled;
        for (int c = 0; c < 3; ++c)
            gammas[k * 3 + c] = edge.gamma[c];
        if (!edge.enabled)
            continue;
        // buildBlendRamp() takes the knot count from whichever of a and b is not 1. An edge of 5
        // points is passed as (1, 5) or (5, 1), and both give 4 segments.
        const bool horizontal = k == SWarpChannel::Top || k == SWarpChannel::Bottom;
        const int a = horizontal ? 1 : edge.count;
        const int b = horizontal ? edge.count : 1;
        const GLuint t = m_edgeTextures[k];
        // For a 1D array texture the height is the number of layers: layer 0 takes curveA and
        // layer 1 curveB, and the y offset of the upload selects the layer.
        gl->glTextureStorage2D(t, 1, GL_RG16F, warp::kCurveSamples, 2);
        const QVector<QPointF>* curves[2] = {&edge.curveA, &edge.curveB};
        for (int layer = 0; layer < 2; ++layer) {
            // The ramp's length depends on the number of knots; curveSamples() brings it to
            // exactly kCurveSamples entries, the width that the upload reads.
            const std::vector<warp::Vec2f> samples =
                warp::curveSamples(warp::buildBlendRamp(*curves[layer], a, b, warp::kKnotExponent));
            gl->glTextureSubImage2D(t, 0, 0, layer, warp::kCurveSamples, 1, GL_RG, GL_FLOAT, samples.data());
        }
        // Linear filtering interpolates along a curve only. Layers of an array texture are not
        // mixed, so curveA and curveB stay separate.
        gl->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        gl->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        gl->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    setUniformInt(m_edgeProgram, "numPoints", warp::kCurveSamples);
    gl->glProgramUniform3fv(m_edgeProgram, gl->glGetUniformLocation(m_edgeProgram, "gammaPower"), 4, gammas);

    setUniformVec3(m_blitProgram, "gammaPower", channel.gammaPower);
    setUniformVec3(m_blitProgram, "brightness", channel.brightness);

    // The channel stores its corners top-left, top-right, bottom-left, bottom-right; the shader numbers them
    // bottom-left, bottom-right, top-left, top-right.
    const int order[4] = {2, 3, 0, 1};
    float brightness[4], power[4];
    for (int i = 0; i < 4; ++i) {
        // Shader corner 0 (bottom-left) therefore reads channel entry 2, and shader corner 3
        // (top-right) reads entry 1.
        brightness[i] = float(channel.cornerBrightness[order[i]]);
        power[i] = float(channel.cornerPower[order[i]]);
    }
    gl->glProgramUniform4fv(m_cornerProgram, gl->glGetUniformLocation(m_cornerProgram, "cornerBrightness"), 1,
                            brightness);
    gl->glProgramUniform4fv(m_cornerProgram, gl->glGetUniformLocation(m_cornerProgram, "cornerPower"), 1, power);
    setUniformVec3(m_cornerProgram, "gammaPower", channel.gammaPower);

    // Set last, so the drawing calls start only when every texture and uniform is in place.
    m_ready = true;
    return true;
}

// Only the size of the rectangle matters here; its position is applied in present(). The target
// starts opaque black, so pixels that the mesh does not cover stay black.
void CWarpRenderer::renderWarp(const QRect& rect, GLuint sceneTexture)
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (!m_ready || !gl || rect.width() <= 0 || rect.height() <= 0)
        return;
    const int w = rect.width();
    const int h = rect.height();
    // m_width and m_height start at -1, so the first valid call allocates. Later calls reuse the
    // texture until the size changes.
    if (w != m_width || h != m_height) {
        m_width = w;
        m_height = h;
        m_target = GLTexture::create(GL_TEXTURE_2D);
        gl->glTextureStorage2D(m_target, 1, GL_SRGB8_ALPHA8, w, h);
        gl->glTextureParameteri(m_target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl->glTextureParameteri(m_target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        gl->glTextureParameteri(m_target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl->glTextureParameteri(m_target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // The framebuffer keeps its attachment between frames, so it has to be attached again only
        // when the texture is replaced.
        gl->glNamedFramebufferTexture(m_framebuffer, GL_COLOR_ATTACHMENT0, m_target, 0);
        ++m_targetAllocations;
    }

    gl->glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    gl->glViewport(0, 0, w, h);
    gl->glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    // glClear obeys the colour mask, so the mask must be opened before the clear or some channels
    // would keep old values.
    gl->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl->glClear(GL_COLOR_BUFFER_BIT);
    plainDrawState(gl);
    gl->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    gl->glDisable(GL_BLEND);
    // The target has an sRGB format: with this enabled, linear shader output is encoded on
    // writing, and sampling the texture in present() decodes it again.
    gl->glEnable(GL_FRAMEBUFFER_SRGB);

    gl->glUseProgram(m_warpProgram);
    gl->glBindTextureUnit(0, sceneTexture);
    gl->glBindTextureUnit(1, m_warpMap);
    gl->glBindTextureUnit(2, m_directionMap);
    gl->glBindVertexArray(m_vertexArray);
    gl->glDrawArrays(GL_POINTS, 0, kMeshCells);
    gl->glBindVertexArray(0);
    gl->glUseProgram(0);
}

// Draws over the image renderWarp() left, without clearing it. Until that method has run once,
// m_width is -1 and there is no target, hence the last test of the guard.
void CWarpRenderer::renderIndication(const QList<SWarpWindow>& windows, float brightness)
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (!m_ready || !gl || windows.isEmpty() || brightness == 0.0f || m_width <= 0)
        return;
    gl->glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    gl->glEnable(GL_FRAMEBUFFER_SRGB);
    gl->glUseProgram(m_indicationProgram);
    gl->glProgramUniform1f(m_indicationProgram, gl->glGetUniformLocation(m_indicationProgram, "amplificationKoeff"),
                           1.0f);
    gl->glProgramUniform1f(m_indicationProgram, gl->glGetUniformLocation(m_indicationProgram, "brightness"),
                           brightness);
    gl->glViewport(0, 0, m_width, m_height);
    plainDrawState(gl);
    gl->glEnable(GL_BLEND);
    gl->glBlendEquation(GL_FUNC_ADD);
    // Blending for premultiplied alpha: a source of 0.3 with alpha 0.5 over 0.4 gives 0.3 + 0.4 *
    // 0.5 = 0.5. As sRGB conversion is on, the sum is formed from linear values.
    gl->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    gl->glBindTextureUnit(1, m_warpMap);
    gl->glBindTextureUnit(2, m_directionMap);
    gl->glBindVertexArray(m_vertexArray);
    const GLint offsetLocation = gl->glGetUniformLocation(m_indicationProgram, "offsetMatrix");
    const GLint centerLocation = gl->glGetUniformLocation(m_indicationProgram, "center");
    const GLint halfSizeLocation = gl->glGetUniformLocation(m_indicationProgram, "halfSize");
    // Each window draws the whole mesh again with its own matrix, centre, size and texture. Where
    // windows overlap, later ones in the list are blended over earlier ones.
    for (const SWarpWindow& window : windows) {
        // Tenths of a degree: the centre in degrees, the half-size in radians.
        const double cx = 0.1 * (window.rect.x() + 0.5 * window.rect.width());
        const double cy = 0.1 * (window.rect.y() + 0.5 * window.rect.height());
        // 0.05 is half of a tenth: a width of 200 is 20 degrees, so halfX is 10 degrees or 0.1745
        // radians. With x = -100 the same window is centred at cx = 0.
        const double halfX = radians(0.05 * window.rect.width());
        const double halfY = radians(0.05 * window.rect.height());
        // The negated comparisons also reject NaN sizes, which a plain "<= 0" test would let
        // through.
        if (!(halfX > 0.0) || !(halfY > 0.0) || !window.texture)
            continue; // an empty box shows nothing (and would divide by zero in the shader)
        QMatrix4x4 offset;
        // Applied to a column vector, the turn about x by -cy comes first and the turn about z by
        // cx follows.
        offset.rotate(float(cx), 0.0f, 0.0f, 1.0f);
        offset.rotate(float(-cy), 1.0f, 0.0f, 0.0f);
        offset.rotate(0.0f, 0.0f, 1.0f, 0.0f);
        gl->glProgramUniformMatrix4fv(m_indicationProgram, offsetLocation, 1, GL_FALSE, offset.constData());
        gl->glProgramUniform2f(m_indicationProgram, centerLocation, float(radians(cx)), float(radians(cy)));
        gl->glProgramUniform2f(m_indicationProgram, halfSizeLocation, float(halfX), float(halfY));
        gl->glBindTextureUnit(5, window.texture);
        gl->glDrawArrays(GL_POINTS, 0, kMeshCells);
    }
    gl->glBindVertexArray(0);
    gl->glDisable(GL_BLEND);
    gl->glUseProgram(0);
}

// Three passes go to the output: a blit that overwrites the rectangle, then the corner and edge
// passes that scale it. The blit must come first, since the others read the destination through
// blending.
void CWarpRenderer::present(GLuint targetFramebuffer, const QRect& rect)
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (!m_ready || !gl || rect.width() <= 0 || rect.height() <= 0 || !m_target.isValid())
        return;
    plainDrawState(gl);
    gl->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl->glBindFramebuffer(GL_FRAMEBUFFER, targetFramebuffer);
    // With conversion off, the shader's output is stored as it is, and the later passes multiply
    // those stored values directly.
    gl->glDisable(GL_FRAMEBUFFER_SRGB);
    gl->glViewport(rect.x(), rect.y(), rect.width(), rect.height());
    gl->glBindVertexArray(m_vertexArray);
    gl->glBindTextureUnit(0, m_target);

    gl->glUseProgram(m_blitProgram);
    gl->glDisable(GL_BLEND);
    gl->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);

    // The blend passes multiply what the blit wrote.
    gl->glEnable(GL_BLEND);
    gl->glBlendEquation(GL_FUNC_ADD);
    // The result is source times destination: 0.5 over 0.8 leaves 0.4, and a source of 1 leaves
    // the pixel unchanged. Where a corner and an edge overlap, their factors multiply.
    gl->glBlendFunc(GL_DST_COLOR, GL_ZERO);
    gl->glUseProgram(m_cornerProgram);
    gl->glDrawArrays(GL_POINTS, 0, 4);

    gl->glUseProgram(m_edgeProgram);
    const GLint sideLocation = gl->glGetUniformLocation(m_edgeProgram, "side");
    for (int k = 0; k < 4; ++k) {
        // A disabled edge must be skipped because its texture has no storage to sample.
        if (!m_edgeEnabled[k])
            continue;
        gl->glBindTextureUnit(1, m_edgeTextures[k]);
        // k is the index used for the gammas and textures in setChannel(), so side also selects
        // the matching gamma triple.
        gl->glProgramUniform1i(m_edgeProgram, sideLocation, k);
        // One point per interval between neighbouring curve samples, hence one less than the
        // number of samples.
        gl->glDrawArrays(GL_POINTS, 0, warp::kCurveSamples - 1);
    }
    gl->glDisable(GL_BLEND);
    gl->glBindVertexArray(0);
    gl->glUseProgram(0);
}

// The context that owns the objects must be current, as deleting GL objects acts on the current
// context. Afterwards the drawing calls do nothing until initialize() and setChannel() have run
// again.
void CWarpRenderer::releaseGL()
{
    m_framebuffer.reset();
    m_warpMap.reset();
    m_directionMap.reset();
    for (GLTexture& t : m_edgeTextures)
        t.reset();
    m_target.reset();
    m_vertexArray.reset();
    m_warpProgram.reset();
    m_edgeProgram.reset();
    m_cornerProgram.reset();
    m_indicationProgram.reset();
    m_blitProgram.reset();
    m_context = nullptr;
    m_ready = false;
    // A size of -1 matches no rectangle, so the next renderWarp() allocates a target again.
    m_width = m_height = -1;
}
