/*
 * Keeps copies of a framebuffer's contents at two stages of a frame, so that a later frame can
 * start from them. store builds buffers matching the source's formats, sample counts and size,
 * then copies the whole frame and records its key; the restore methods copy back, and the update
 * methods refresh an existing copy in part. All but store return false when the stage has no valid
 * copy or the framebuffer or size differs, and the caller then has to draw. All blits go through
 * copy, which puts the GL state it changes back.
 */
#include "view2d/CFrameCache2D.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

namespace
{
// Internal format and sample count of one attachment of fbo; format 0 when there is none.
void attachmentFormat(QOpenGLFunctions_4_5_Compatibility* gl, GLuint fbo, GLenum attachment, GLint* format,
                      GLint* samples)
{
    *format = 0;
    *samples = 0;
    // Stays GL_NONE for an empty attachment point, which leaves format and samples at 0.
    GLint type = GL_NONE;
    gl->glGetNamedFramebufferAttachmentParameteriv(fbo, attachment, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &type);
    GLint name = 0;
    if (type != GL_NONE)
        gl->glGetNamedFramebufferAttachmentParameteriv(fbo, attachment, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &name);
    if (type == GL_RENDERBUFFER) {
        gl->glGetNamedRenderbufferParameteriv(GLuint(name), GL_RENDERBUFFER_INTERNAL_FORMAT, format);
        gl->glGetNamedRenderbufferParameteriv(GLuint(name), GL_RENDERBUFFER_SAMPLES, samples);
    } else if (type == GL_TEXTURE) {
        // A texture's format is asked for per mipmap level, so the attached level has to be found
        // first.
        GLint level = 0;
        gl->glGetNamedFramebufferAttachmentParameteriv(fbo, attachment, GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_LEVEL,
                                                       &level);
        gl->glGetTextureLevelParameteriv(GLuint(name), level, GL_TEXTURE_INTERNAL_FORMAT, format);
        gl->glGetTextureLevelParameteriv(GLuint(name), level, GL_TEXTURE_SAMPLES, samples);
    }
}
} // namespace

bool CFrameCache2D::prepare(QOpenGLFunctions_4_5_Compatibility* gl, GLuint fbo, QSize size)
{
    if (m_failed || fbo == 0 || size.isEmpty())
        return false;
    // Same framebuffer and size: the buffers and both stages' copies stay in use.
    if (fbo == m_source && size == m_size && m_framebuffers[0].isValid())
        return true;
    // Drops the copies of both stages, not just the one about to be stored.
    release();
    GLint colourFormat = 0, colourSamples = 0, depthFormat = 0, depthSamples = 0, stencilFormat = 0, stencilSamples = 0;
    attachmentFormat(gl, fbo, GL_COLOR_ATTACHMENT0, &colourFormat, &colourSamples);
    attachmentFormat(gl, fbo, GL_DEPTH_ATTACHMENT, &depthFormat, &depthSamples);
    attachmentFormat(gl, fbo, GL_STENCIL_ATTACHMENT, &stencilFormat, &stencilSamples);
    // Colour and one combined depth-stencil buffer (or none) can be matched; separate ones are not expected.
    if (colourFormat == 0 || (depthFormat != 0 && stencilFormat != 0 && depthFormat != stencilFormat)
        || (depthFormat == 0 && stencilFormat != 0)) {
        // m_failed makes each later prepare return at once, so the warning is not repeated every
        // frame.
        qWarning() << "2D view: the framebuffer's attachments cannot be copied; every frame is drawn in full";
        m_failed = true;
        return false;
    }
    // Only buffers that the source has go into the mask used for full copies.
    m_mask = GL_COLOR_BUFFER_BIT;
    if (depthFormat != 0)
        m_mask |= GL_DEPTH_BUFFER_BIT;
    if (stencilFormat != 0)
        m_mask |= GL_STENCIL_BUFFER_BIT;
    for (size_t i = 0; i < 2; ++i) {
        m_framebuffers[i] = GLFramebuffer::create();
        m_colour[i] = GLRenderbuffer::create();
        // Sample count and format are the source's own, because a blit between multisampled
        // buffers needs equal sample counts and a depth or stencil blit needs equal formats.
        gl->glNamedRenderbufferStorageMultisample(m_colour[i], colourSamples, GLenum(colourFormat), size.width(),
                                                  size.height());
        gl->glNamedFramebufferRenderbuffer(m_framebuffers[i], GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, m_colour[i]);
        if (depthFormat != 0) {
            m_depthStencil[i] = GLRenderbuffer::create();
            gl->glNamedRenderbufferStorageMultisample(m_depthStencil[i], depthSamples, GLenum(depthFormat),
                                                      size.width(), size.height());
            gl->glNamedFramebufferRenderbuffer(m_framebuffers[i],
                                               stencilFormat != 0 ? GL_DEPTH_STENCIL_ATTACHMENT : GL_DEPTH_ATTACHMENT,
                                               GL_RENDERBUFFER, m_depthStencil[i]);
        }
        if (gl->glCheckNamedFramebufferStatus(m_framebuffers[i], GL_DRAW_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
            qWarning() << "2D view: the frame copy is incomplete; every frame is drawn in full";
            // Frees what was built so far, including a complete first framebuffer; release leaves
            // m_failed alone.
            release();
            m_failed = true;
            return false;
        }
    }
    // Set only once both framebuffers are complete, since the other methods compare against these
    // two to accept a copy.
    m_source = fbo;
    m_size = size;
    return true;
}

// Copies the buffers in mask between two framebuffers of the same size: the whole frame without a
// region, otherwise only the region's rectangles. The region counts rows from the top, and offset
// has an effect only together with a region.
void CFrameCache2D::copy(QOpenGLFunctions_4_5_Compatibility* gl, GLuint from, GLuint to, QSize size, GLbitfield mask,
                         const QRegion* region, QPoint offset)
{
    // A copy writes every sample and bit as it is: no scissor, masks open, no sRGB encoding on the way.
    const GLboolean scissor = gl->glIsEnabled(GL_SCISSOR_TEST);
    const GLboolean srgb = gl->glIsEnabled(GL_FRAMEBUFFER_SRGB);
    GLboolean colourMask[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
    GLboolean depthMask = GL_TRUE;
    GLint stencilMask = -1;
    gl->glGetBooleanv(GL_COLOR_WRITEMASK, colourMask);
    gl->glGetBooleanv(GL_DEPTH_WRITEMASK, &depthMask);
    gl->glGetIntegerv(GL_STENCIL_WRITEMASK, &stencilMask);
    gl->glDisable(GL_SCISSOR_TEST);
    gl->glDisable(GL_FRAMEBUFFER_SRGB);
    gl->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl->glDepthMask(GL_TRUE);
    gl->glStencilMask(0xFFFFFFFFu);
    if (!region) {
        gl->glBlitNamedFramebuffer(from, to, 0, 0, size.width(), size.height(), 0, 0, size.width(), size.height(), mask,
                                   GL_NEAREST);
    } else {
        // Multisampled copies go rectangle to a rectangle of the same size; GL counts rows from the bottom. With
        // an offset, the pixels of each rectangle come from where they were before they moved by it.
        for (const QRect& r : *region& QRect(QPoint(0, 0), size)) {
            // In a frame 100 high, a rectangle at y = 10 of height 20 starts at GL row 100 - 10 -
            // 20 = 70.
            const int x0 = r.x(), y0 = size.height() - r.y() - r.height();
            // The signs differ because y runs the other way in GL: for content moved by (5, 3),
            // right and down, the source lies 5 columns to the left and 3 GL rows higher, at row
            // 73 in the example above.
            const int sx = x0 - offset.x(), sy = y0 + offset.y();
            gl->glBlitNamedFramebuffer(from, to, sx, sy, sx + r.width(), sy + r.height(), x0, y0, x0 + r.width(),
                                       y0 + r.height(), mask, GL_NEAREST);
        }
    }
    // Puts back what was read at the start, so drawing goes on with the caller's masks and
    // switches.
    gl->glStencilMask(GLuint(stencilMask));
    gl->glDepthMask(depthMask);
    gl->glColorMask(colourMask[0], colourMask[1], colourMask[2], colourMask[3]);
    if (srgb)
        gl->glEnable(GL_FRAMEBUFFER_SRGB);
    if (scissor)
        gl->glEnable(GL_SCISSOR_TEST);
}

// The only method that creates buffers, so a stage has to be stored once before it can be restored
// or updated. On false nothing was copied and the key is not recorded.
bool CFrameCache2D::store(QOpenGLFunctions_4_5_Compatibility* gl, Stage stage, GLuint fbo, QSize size,
                          const SFrameKey2D& key)
{
    if (!prepare(gl, fbo, size))
        return false;
    copy(gl, fbo, m_framebuffers[size_t(stage)], size, m_mask);
    m_keys[size_t(stage)] = key;
    m_valid[size_t(stage)] = true;
    return true;
}

bool CFrameCache2D::restore(QOpenGLFunctions_4_5_Compatibility* gl, Stage stage, GLuint fbo, QSize size)
{
    if (!m_valid[size_t(stage)] || fbo != m_source || size != m_size)
        return false;
    copy(gl, m_framebuffers[size_t(stage)], fbo, size, m_mask);
    return true;
}

// Leaves pixels outside the region as they are in fbo.
bool CFrameCache2D::restore(QOpenGLFunctions_4_5_Compatibility* gl, Stage stage, GLuint fbo, QSize size,
                            const QRegion& region)
{
    if (!m_valid[size_t(stage)] || fbo != m_source || size != m_size)
        return false;
    copy(gl, m_framebuffers[size_t(stage)], fbo, size, m_mask, &region);
    return true;
}

// The key is recorded for the whole copy although only the region is refreshed, so the region has
// to cover everything that changed since the stage was last written.
bool CFrameCache2D::update(QOpenGLFunctions_4_5_Compatibility* gl, Stage stage, GLuint fbo, QSize size,
                           const QRegion& region, const SFrameKey2D& key)
{
    if (!m_valid[size_t(stage)] || fbo != m_source || size != m_size)
        return false;
    copy(gl, fbo, m_framebuffers[size_t(stage)], size, m_mask, &region);
    m_keys[size_t(stage)] = key;
    return true;
}

void CFrameCache2D::release()
{
    for (size_t i = 0; i < 2; ++i) {
        m_framebuffers[i].reset();
        m_colour[i].reset();
        m_depthStencil[i].reset();
    }
    // Without buffers the stages hold nothing, so their copies must not be accepted any more.
    invalidate();
    m_source = 0;
    m_size = QSize();
}

// Brings back the stage's colour shifted by offset, for a view that has scrolled. Depth and
// stencil in fbo are not touched.
bool CFrameCache2D::restoreMoved(QOpenGLFunctions_4_5_Compatibility* gl, Stage stage, GLuint fbo, QSize size,
                                 QPoint offset, const QRect& target)
{
    if (!m_valid[size_t(stage)] || fbo != m_source || size != m_size)
        return false;
    // Only pixels the copy holds: the target within the frame, whose sources lie within it too.
    const QRect whole(QPoint(0, 0), size);
    // In a 100 by 100 frame moved by (10, 0), a target of the full frame shrinks to columns 10 to
    // 99, read from 0 to 89. Columns 0 to 9 have no source and are left for the caller to draw.
    const QRegion region(target & whole & whole.translated(offset));
    copy(gl, m_framebuffers[size_t(stage)], fbo, size, GL_COLOR_BUFFER_BIT, &region, offset);
    return true;
}

// Refreshes only the colour, over the full frame; the copy's depth and stencil stay from the
// earlier store or update, yet the new key covers them too.
bool CFrameCache2D::updateColour(QOpenGLFunctions_4_5_Compatibility* gl, Stage stage, GLuint fbo, QSize size,
                                 const SFrameKey2D& key)
{
    if (!m_valid[size_t(stage)] || fbo != m_source || size != m_size)
        return false;
    copy(gl, fbo, m_framebuffers[size_t(stage)], size, GL_COLOR_BUFFER_BIT);
    m_keys[size_t(stage)] = key;
    return true;
}
