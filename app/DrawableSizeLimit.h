// The largest window the views can draw into: the view's framebuffer is a texture and renderbuffers of the window's
// size, drawn through a viewport of that size, so each of those limits of the context bounds it. Beyond them the
// view's framebuffer cannot be made and nothing it draws is valid.
#pragma once

#include <QSize>

class QOpenGLFunctions_4_5_Compatibility;

// Every OpenGL 4.5 context holds at least this many pixels in each dimension (texture, renderbuffer and viewport).
constexpr int kGuaranteedDrawableSide = 16384;

// The limit of the current context: the smallest of GL_MAX_TEXTURE_SIZE, GL_MAX_RENDERBUFFER_SIZE and
// GL_MAX_VIEWPORT_DIMS, per dimension.
QSize drawableSizeLimit(QOpenGLFunctions_4_5_Compatibility* gl);

// The limit of a context of the kind the views make (4.5 compatibility profile), made for the question and
// dropped again; the guaranteed size when no such context can be made. Needs the application object.
QSize probeDrawableSizeLimit();

// A requested window size bounded by the limit in each dimension.
QSize boundedDrawableSize(const QSize& requested, const QSize& limit);
