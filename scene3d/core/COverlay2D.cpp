/*
 * Draws the items of a 2D scene into offscreen textures in one of two ways. renderPerViewport
 * groups items by rectangle, draws each group into a single-sample target and returns the
 * textures; renderOverImage draws all items into one multisampled target, resolves it and blends
 * the result over a given framebuffer. Both share m_camera and m_targets and reuse only targets of
 * their own kind, so switching between them builds targets anew. initialize comes first, as it
 * prepares the scene, the program and the vertex array.
 */
#include "scene3d/core/COverlay2D.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"

#include <QDebug>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cmath>

namespace
{
constexpr GLenum kTextureMaxAnisotropy = 0x84FE;    // GL_TEXTURE_MAX_ANISOTROPY
constexpr GLenum kMaxTextureMaxAnisotropy = 0x84FF; // GL_MAX_TEXTURE_MAX_ANISOTROPY
constexpr float kAnisotropy = 16.0f;

// Most samples a multisampled colour and depth-stencil texture may have on the current context.
int maxTextureSamples(QOpenGLFunctions_4_5_Compatibility* gl)
{
    GLint samples = 0;
    GLint color = 0;
    GLint depth = 0;
    gl->glGetIntegerv(GL_MAX_SAMPLES, &samples);
    gl->glGetIntegerv(GL_MAX_COLOR_TEXTURE_SAMPLES, &color);
    gl->glGetIntegerv(GL_MAX_DEPTH_TEXTURE_SAMPLES, &depth);
    // All three limits count, because colour and depth-stencil textures share one sample count. At
    // least 1 comes back, so samples stays above 0 for a multisampled target.
    return std::max(1, std::min({samples, color, depth}));
}

// Applies to the texture that is read later, which is single-sampled in both kinds of target;
// multisample textures take no filter settings. The storage has one level, so the mipmap filter
// has only level 0 to read.
void setResultSampling(QOpenGLFunctions_4_5_Compatibility* gl, GLuint texture)
{
    gl->glTextureParameteri(texture, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    gl->glTextureParameteri(texture, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl->glTextureParameteri(texture, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl->glTextureParameteri(texture, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    if (anisotropicFilteringUsable()) {
        GLfloat limit = 1.0f;
        gl->glGetFloatv(kMaxTextureMaxAnisotropy, &limit);
        gl->glTextureParameterf(texture, kTextureMaxAnisotropy, std::min(kAnisotropy, limit));
    }
}
} // namespace

// ---- SOverlayTarget ----

std::unique_ptr<SOverlayTarget> SOverlayTarget::create(int width, int height, bool multisampled)
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    auto target = std::make_unique<SOverlayTarget>();
    // Texture storage of width or height 0 is a GL error, so an empty size becomes one pixel.
    target->width = std::max(1, width);
    target->height = std::max(1, height);
    const int w = target->width;
    const int h = target->height;
    target->drawFramebuffer = GLFramebuffer::create();
    if (multisampled) {
        target->samples = std::min(COverlay2D::kRequestedSamples, maxTextureSamples(gl));
        target->color = GLTexture::create(GL_TEXTURE_2D_MULTISAMPLE);
        // Colour and depth-stencil need the same sample count and the same fixed sample locations
        // (GL_TRUE), or the framebuffer would be incomplete.
        gl->glTextureStorage2DMultisample(target->color, target->samples, GL_RGBA8, w, h, GL_TRUE);
        target->depthStencil = GLTexture::create(GL_TEXTURE_2D_MULTISAMPLE);
        gl->glTextureStorage2DMultisample(target->depthStencil, target->samples, GL_DEPTH24_STENCIL8, w, h, GL_TRUE);
        target->resolveFramebuffer = GLFramebuffer::create();
        target->result = GLTexture::create(GL_TEXTURE_2D);
        gl->glTextureStorage2D(target->result, 1, GL_RGBA8, w, h);
        gl->glNamedFramebufferTexture(target->resolveFramebuffer, GL_COLOR_ATTACHMENT0, target->result, 0);
    } else {
        target->color = GLTexture::create(GL_TEXTURE_2D);
        gl->glTextureStorage2D(target->color, 1, GL_RGBA8, w, h);
        target->depthStencil = GLTexture::create(GL_TEXTURE_2D);
        gl->glTextureStorage2D(target->depthStencil, 1, GL_DEPTH24_STENCIL8, w, h);
        // glTextureView wants a name that has no target yet, hence glGenTextures, and a source
        // with immutable storage, as made above. The view shares the texels of color: drawing
        // writes them as plain RGBA8, while sampling the view decodes them from sRGB.
        GLuint view = 0;
        gl->glGenTextures(1, &view);
        gl->glTextureView(view, GL_TEXTURE_2D, target->color, GL_SRGB8_ALPHA8, 0, 1, 0, 1);
        target->result = GLTexture::adopt(view);
    }
    gl->glNamedFramebufferTexture(target->drawFramebuffer, GL_COLOR_ATTACHMENT0, target->color, 0);
    gl->glNamedFramebufferTexture(target->drawFramebuffer, GL_DEPTH_STENCIL_ATTACHMENT, target->depthStencil, 0);
    setResultSampling(gl, target->result);
    // An incomplete target is logged but still returned, so callers get a non-null pointer either
    // way.
    const GLenum status = gl->glCheckNamedFramebufferStatus(target->drawFramebuffer, GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE)
        qWarning() << "2D overlay: target" << w << "x" << h << "incomplete, status" << Qt::hex << status;
    return target;
}

void SOverlayTarget::release()
{
    drawFramebuffer.reset();
    resolveFramebuffer.reset();
    result.reset();
    depthStencil.reset();
    color.reset();
    // Sizes in use are at least 1, so a released target matches no later size search.
    width = 0;
    height = 0;
    samples = 0;
}

// ---- COverlay2D ----

COverlay2D::COverlay2D(IOverlayScene2D* scene, int id) : m_id(id), m_scene(scene)
{
    m_camera.setViewport(800, 600);
    // This window is centred on the origin. Over 800 x 600 pixels it comes to 0.381 units per
    // pixel both ways, which is set by hand here, so updateMatrices is enough.
    m_camera.setViewWindow(-152.4, -114.3, 304.8, 228.6);
    m_camera.unitsPerPixelX = 304.8 / 800.0;
    m_camera.unitsPerPixelY = 228.6 / 600.0;
    m_camera.updateMatrices();
}

COverlay2D::~COverlay2D() = default;

void COverlay2D::initialize()
{
    m_context = QOpenGLContext::currentContext();
    m_rectProgram = CShaderProgramBuilder(QStringLiteral("2D overlay"))
                        .addStage(CShaderProgramBuilder::Vertex, QStringLiteral(":/rect.vsh"))
                        .addStage(CShaderProgramBuilder::Fragment, QStringLiteral(":/rect.fsh"))
                        .build();
    if (m_scene)
        m_scene->initialize(qMakePair(128.0, 128.0), currentGLFunctions());
    m_vertexArray = GLVertexArray::create();
}

void COverlay2D::release()
{
    for (auto& target : m_targets)
        target->release();
    m_targets.clear();
    m_rectProgram.reset();
    m_vertexArray.reset();
    m_context = nullptr;
}

// Leaves the target bound as the drawing framebuffer, which the scene's drawItem calls rely on.
// Pixels that no item touches keep alpha 0.
void COverlay2D::clearTarget(SOverlayTarget& target)
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    gl->glBindFramebuffer(GL_FRAMEBUFFER, target.drawFramebuffer);
    gl->glViewport(0, 0, target.width, target.height);
    gl->glDisable(GL_BLEND);
    // glClear obeys the scissor and the colour and stencil masks, so leftovers of earlier drawing
    // are reset first; otherwise parts of a reused target's old picture could remain.
    gl->glDisable(GL_SCISSOR_TEST);
    gl->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl->glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    gl->glStencilMask(255);
    gl->glClearStencil(0);
    gl->glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    gl->glUseProgram(0);
}

// Call after each camera change and before drawItem. Pixels per unit is the inverse of the
// camera's scale: 0.381 gives about 2.62, and a zero scale gives 0 instead of a division by zero.
void COverlay2D::passCamera()
{
    m_scene->setMatrices(m_camera.projection, Matrix4x4D());
    m_scene->setPixelsPerUnit(m_camera.unitsPerPixelX != 0.0 ? 1.0 / m_camera.unitsPerPixelX : 0.0,
                              m_camera.unitsPerPixelY != 0.0 ? 1.0 / m_camera.unitsPerPixelY : 0.0);
}

// Clears once and then draws the group in list order; the camera must already show the group's
// rectangle.
void COverlay2D::drawItems(SOverlayTarget& target, const QList<quint16>& items)
{
    clearTarget(target);
    passCamera();
    for (quint16 item : items)
        m_scene->drawItem(m_id, item);
}

void COverlay2D::resolve(SOverlayTarget& target)
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    gl->glDisable(GL_FRAMEBUFFER_SRGB);
    gl->glDisable(GL_BLEND);
    // A multisample blit needs source and destination of equal size, hence the same corners twice.
    // Only colour is copied, as the resolve framebuffer has no depth-stencil.
    gl->glBlitNamedFramebuffer(target.drawFramebuffer, target.resolveFramebuffer, 0, 0, target.width, target.height, 0,
                               0, target.width, target.height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
}

QList<SOverlayViewport> COverlay2D::renderPerViewport()
{
    QList<SOverlayViewport> result;
    m_multisampled = false;
    if (!m_scene)
        return result;

    // Item numbers grouped by their rectangle, groups in order of appearance.
    QList<QRectF> rects;
    // Runs parallel to rects: items with rectangles A, B, A give rects {A, B} and groups {first,
    // third}, {second}.
    QList<QList<quint16>> groups;
    for (const SOverlayItem& item : m_scene->itemsForId(m_id)) {
        const int index = rects.indexOf(item.geometry);
        if (index >= 0) {
            groups[index].append(item.number);
        } else {
            rects.append(item.geometry);
            groups.append({item.number});
        }
    }

    // One target per group, taken over from the previous frame when one of that size is left.
    std::vector<std::unique_ptr<SOverlayTarget>> previous = std::move(m_targets);
    m_targets.clear();
    for (const QRectF& rect : rects) {
        // A rectangle 100.4 wide gives 301.2 and so 301 pixels. The minimum of 1 matches the one
        // in create, so the search below compares like with like.
        const int w = std::max(1, int(std::lround(rect.width() * kViewportScale)));
        const int h = std::max(1, int(std::lround(rect.height() * kViewportScale)));
        auto same = std::find_if(previous.begin(), previous.end(), [&](const std::unique_ptr<SOverlayTarget>& t) {
            return t->samples == 0 && t->width == w && t->height == h;
        });
        if (same != previous.end()) {
            m_targets.push_back(std::move(*same));
            // Taken out of previous, so two rectangles of equal size never get the same target;
            // what remains is released below.
            previous.erase(same);
        } else {
            m_targets.push_back(SOverlayTarget::create(w, h, false));
        }
    }
    for (auto& target : previous)
        target->release();

    for (int i = 0; i < rects.size(); ++i) {
        SOverlayTarget& target = *m_targets[size_t(i)];
        const QRectF& rect = rects[i];
        // The window is the exact rectangle but the target is rounded to whole pixels, so update
        // derives the scale anew from both.
        m_camera.setViewWindow(rect.x(), rect.y(), rect.width(), rect.height());
        if (m_camera.hasViewport())
            m_camera.setViewport(target.width, target.height);
        m_camera.update();
        drawItems(target, groups[i]);
        // m_targets still owns the texture: the next rendering may draw over it or release it.
        result.append({rect, target.result});
    }
    return result;
}

void COverlay2D::renderOverImage(GLuint framebuffer, const QRect& rect, const Matrix4x4D& projection, float angleX,
                                 float angleY)
{
    // QRect's right is left + width - 1, so this refuses a width or height below 1.
    if (!m_scene || rect.right() < rect.left() || rect.bottom() < rect.top())
        return;
    m_multisampled = true;
    const QList<SOverlayItem> items = m_scene->itemsForId(m_id);
    if (items.isEmpty())
        return;

    const float g = float(10.0 / std::tan(1.0));
    const double w = 2.0 * g * std::tan(angleX / 2.0);
    const double h = 2.0 * g * std::tan(angleY / 2.0);
    if (m_camera.hasViewport())
        m_camera.setViewport(rect.width(), rect.height());

    auto same = std::find_if(m_targets.begin(), m_targets.end(), [&](const std::unique_ptr<SOverlayTarget>& t) {
        return t->samples > 0 && t->width == rect.width() && t->height == rect.height();
    });
    // Without a match every old target goes, whichever way of rendering made it, so this mode
    // keeps a single one.
    if (same == m_targets.end()) {
        for (auto& target : m_targets)
            target->release();
        m_targets.clear();
        m_targets.push_back(SOverlayTarget::create(rect.width(), rect.height(), true));
        same = m_targets.begin();
    }
    SOverlayTarget& target = **same;
    clearTarget(target);

    for (const SOverlayItem& item : items) {
        // The item's direction: straight ahead turned about x by its y angle, then about y by its x angle.
        Matrix4x4D aboutX;
        aboutX.rotate(item.geometry.y() * 0.1, 1.0, 0.0, 0.0);
        Matrix4x4D aboutY;
        aboutY.rotate(item.geometry.x() * 0.1, 0.0, 1.0, 0.0);
        const double direction[4] = {0.0, 0.0, -1.0, 0.0};
        double turned[4];
        double mapped[4];
        double clip[4];
        aboutX.mapVector4(direction, turned);
        aboutY.mapVector4(turned, mapped);
        // With w 0 the turns acted on a direction; w 1 makes it a point one unit away that the
        // projection can place.
        mapped[3] = 1.0;
        projection.mapVector4(mapped, clip);
        const double px = clip[3] != 0.0 ? clip[0] / clip[3] : 0.0;
        const double py = clip[3] != 0.0 ? clip[1] / clip[3] : 0.0;
        // Shifts the window so that the scene's origin lands on the item's place. With px 0 it
        // runs from -w/2 to w/2; with px 0.5 it starts at -0.75 w, which puts the origin at three
        // quarters of the width.
        m_camera.setViewWindow(-px * w / 2.0 - w / 2.0, -py * h / 2.0 - h / 2.0, w, h);
        m_camera.update();
        passCamera();
        m_scene->drawItem(m_id, item.number);
    }
    resolve(target);

    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    gl->glDisable(GL_CULL_FACE);
    gl->glDisable(GL_MULTISAMPLE);
    gl->glDisable(GL_FRAMEBUFFER_SRGB);
    gl->glEnable(GL_BLEND);
    // Takes the colour as already multiplied by alpha: a pixel of 0.5 in all four channels adds
    // half white to half of the image beneath.
    gl->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    gl->glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    gl->glViewport(rect.x(), rect.y(), rect.width(), rect.height());
    if (!m_rectProgram.isValid())
        return; // the composition program failed to build (logged): the overlay is not shown
    gl->glBindTextureUnit(0, target.result);
    gl->glUseProgram(m_rectProgram);
    gl->glBindVertexArray(m_vertexArray);
    gl->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    gl->glBindVertexArray(0);
    gl->glUseProgram(0);
}
