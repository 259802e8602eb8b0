/*
 * Creates immutable square 2D textures for the map passes and their warm-ups, warns of incomplete
 * draw framebuffers and deletes upload buffers, all through the GL functions of the current
 * context, so the caller must have one current.
 */
#include "terrain/maps/TerrainMapGL.h"

#include "scene3d/core/PreparedTileData.h"

#include "app/GLCurrent.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

namespace
{
QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}
} // namespace

namespace surfacemap
{
GLTexture makeTexture2D(GLenum format, int size, int levels, GLenum min, GLenum mag, bool clamp)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    GLTexture t = GLTexture::create(GL_TEXTURE_2D);
    f->glTextureStorage2D(t, levels, format, size, size);
    if (min != 0) {
        f->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GLint(min));
        f->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GLint(mag));
    }
    if (clamp) {
        f->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        f->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    return t;
}

void checkFramebuffer(GLuint fb, const char* name)
{
    const GLenum status = gl()->glCheckNamedFramebufferStatus(fb, GL_DRAW_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE)
        qWarning() << "surface maps:" << name << "framebuffer incomplete" << Qt::hex << status;
}

void deleteBuffer(SGLBuffer& buffer)
{
    GLBuffer::adopt(buffer.name).reset();
    buffer = SGLBuffer{};
}
} // namespace surfacemap
