#pragma once

#include "app/GLObject.h"

#include <QRectF>
#include <QRegion>
#include <QSize>
#include <QtGui/qopengl.h>

#include <array>

class QOpenGLFunctions_4_5_Compatibility;

// What the 2D view's picture depends on up to one stage of its frame: the camera, the size and the generations of
// the layers drawn so far. Two frames with equal keys show the same pixels up to that stage.
struct SFrameKey2D
{
    QRectF visible;
    QSize size;
    float rotation = 0.0f;
    quint64 scene = 0;
    quint64 objects = 0; // 0 for the map stage
    quint64 ruler = 0;   // 0 for the map stage

    bool operator==(const SFrameKey2D& o) const
    {
        return visible == o.visible && size == o.size && rotation == o.rotation && scene == o.scene
               && objects == o.objects && ruler == o.ruler;
    }
    bool operator!=(const SFrameKey2D& o) const { return !(*this == o); }
};

// Copies of the view's framebuffer (colour, depth and stencil, every sample) taken at two stages of a frame: once
// the map layers are drawn and once the whole frame is. A frame whose key matches the whole-frame copy is that copy;
// one whose map key matches starts from the map copy and draws only the overlay on it. The copies have the view
// framebuffer's own formats and sample count, so restoring one gives back exactly the pixels it was taken from.
// Where the copies cannot be made (formats that cannot be matched, an incomplete framebuffer) the cache turns
// itself off and every frame is drawn in full.
class CFrameCache2D
{
public:
    enum Stage
    {
        MapStage = 0,
        FrameStage = 1
    };

    // Whether the copy of stage was taken with this key.
    bool holds(Stage stage, const SFrameKey2D& key) const { return m_valid[stage] && m_keys[stage] == key; }
    // Copies the framebuffer fbo (size pixels) into the copy of stage; false when the cache is off.
    bool store(QOpenGLFunctions_4_5_Compatibility* gl, Stage stage, GLuint fbo, QSize size, const SFrameKey2D& key);
    // Copies the copy of stage back into fbo; false when it does not hold that copy.
    bool restore(QOpenGLFunctions_4_5_Compatibility* gl, Stage stage, GLuint fbo, QSize size);
    // The same within a region only (pixels from the top left, as the widget counts them).
    bool restore(QOpenGLFunctions_4_5_Compatibility* gl, Stage stage, GLuint fbo, QSize size, const QRegion& region);
    // Copies fbo within region into the copy of stage, which then holds key: the copy must hold the frame's pixels
    // outside the region already. False when the cache does not hold a copy of stage for fbo at this size.
    bool update(QOpenGLFunctions_4_5_Compatibility* gl, Stage stage, GLuint fbo, QSize size, const QRegion& region,
                const SFrameKey2D& key);
    // Copies the copy of stage into fbo moved by offset (widget pixels, y down), within the rectangle target of fbo
    // only; colour alone (what a frame shows). False when the cache does not hold that copy.
    bool restoreMoved(QOpenGLFunctions_4_5_Compatibility* gl, Stage stage, GLuint fbo, QSize size, QPoint offset,
                      const QRect& target);
    // Copies the colour of fbo into the copy of stage, which then holds key (its depth and stencil stay as they
    // were: nothing is drawn over a copy that needs them). False when the cache does not hold a copy of stage for
    // fbo at this size.
    bool updateColour(QOpenGLFunctions_4_5_Compatibility* gl, Stage stage, GLuint fbo, QSize size,
                      const SFrameKey2D& key);
    void invalidate(Stage stage) { m_valid[size_t(stage)] = false; }
    // The key of the copy of stage; null when there is none.
    const SFrameKey2D* key(Stage stage) const { return m_valid[stage] ? &m_keys[stage] : nullptr; }
    void invalidate() { m_valid = {false, false}; }
    // Drops the GL objects (the view's context current).
    void release();
    bool failed() const { return m_failed; }

private:
    bool prepare(QOpenGLFunctions_4_5_Compatibility* gl, GLuint fbo, QSize size);
    static void copy(QOpenGLFunctions_4_5_Compatibility* gl, GLuint from, GLuint to, QSize size, GLbitfield mask,
                     const QRegion* region = nullptr, QPoint offset = QPoint());

    std::array<GLFramebuffer, 2> m_framebuffers;
    std::array<GLRenderbuffer, 2> m_colour;
    std::array<GLRenderbuffer, 2> m_depthStencil;
    std::array<SFrameKey2D, 2> m_keys;
    std::array<bool, 2> m_valid{{false, false}};
    GLuint m_source = 0; // the framebuffer the copies were made for
    QSize m_size;
    GLbitfield m_mask = 0; // buffers copied
    bool m_failed = false;
};
