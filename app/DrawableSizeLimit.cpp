/*
 * Finds the largest drawable a GL context supports and clamps requested sizes to it. The limit
 * comes from a context that is already current or from a temporary one made for the question;
 * where neither gives an answer, the guaranteed side length is used.
 */
#include "app/DrawableSizeLimit.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QSurfaceFormat>

#include <algorithm>

QSize drawableSizeLimit(QOpenGLFunctions_4_5_Compatibility* gl)
{
    if (!gl)
        return QSize(kGuaranteedDrawableSide, kGuaranteedDrawableSide);
    GLint texture = 0;
    GLint renderbuffer = 0;
    GLint viewport[2] = {0, 0};
    gl->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &texture);
    gl->glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &renderbuffer);
    gl->glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
    // The smallest limit counts for each direction: texture 16384, renderbuffer 16384 and viewport
    // 32768 x 8192 give 16384 x 8192.
    const int side = std::min(texture, renderbuffer);
    const QSize limit(std::min(side, viewport[0]), std::min(side, viewport[1]));
    // A context that answers nothing sensible is taken at its guaranteed size.
    return limit.width() > 0 && limit.height() > 0 ? limit : QSize(kGuaranteedDrawableSide, kGuaranteedDrawableSide);
}

QSize probeDrawableSizeLimit()
{
    QSurfaceFormat format;
    format.setVersion(4, 5);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    format.setOption(QSurfaceFormat::DeprecatedFunctions);
    QOpenGLContext context;
    context.setFormat(format);
    QOffscreenSurface surface;
    surface.setFormat(format);
    surface.create();
    QSize limit(kGuaranteedDrawableSide, kGuaranteedDrawableSide);
    // If any step fails, the limit keeps its guaranteed value.
    if (context.create() && surface.isValid() && context.makeCurrent(&surface)) {
        if (auto* gl = context.versionFunctions<QOpenGLFunctions_4_5_Compatibility>()) {
            gl->initializeOpenGLFunctions();
            limit = drawableSizeLimit(gl);
        }
        context.doneCurrent();
    }
    return limit;
}

QSize boundedDrawableSize(const QSize& requested, const QSize& limit)
{
    // Width and height are cut separately, so the aspect ratio may change.
    return QSize(std::min(requested.width(), limit.width()), std::min(requested.height(), limit.height()));
}
