// The 2D overlay output of the 3D view: draws the items of a host's 2D scene (IOverlayScene2D) with an
// orthographic camera into offscreen targets, either one target per viewport rectangle (whose textures the
// projector warp output takes) or one multisampled target the size of the 3D image that is composited over it.
// GUI thread, the view's context current.
#pragma once

#include "app/GLObject.h"
#include "scene3d/core/COrthoCamera2D.h"
#include "scene3d/core/IOverlayScene2D.h"

#include <QList>
#include <QRect>
#include <QRectF>

#include <memory>
#include <vector>

class QOpenGLContext;

// One offscreen target of the overlay. Per viewport: a single framebuffer with an RGBA8 colour and a depth-stencil
// texture, the result an sRGB view of the colour. Over the image: a multisampled drawing framebuffer and a resolve
// framebuffer whose single-sample colour is the result.
struct SOverlayTarget
{
    int width = 0;
    int height = 0;
    GLFramebuffer drawFramebuffer;
    GLFramebuffer resolveFramebuffer; // multisampled targets only
    GLTexture result;
    GLTexture depthStencil;
    GLTexture color;
    int samples = 0; // 0 for a single-sample target

    // Creates the target on the current context; samples above the context's limits are clamped.
    static std::unique_ptr<SOverlayTarget> create(int width, int height, bool multisampled);
    void release();
};

// A viewport of the per-viewport rendering and the texture that holds its picture.
struct SOverlayViewport
{
    QRectF rect;
    GLuint texture = 0;
};

class COverlay2D
{
public:
    // The overlay's multisampled target asks for this many samples; the context's maximum wins when lower.
    static constexpr int kRequestedSamples = 6;
    // A viewport's target is this many times the viewport's size.
    static constexpr int kViewportScale = 3;

    COverlay2D(IOverlayScene2D* scene, int id);
    ~COverlay2D();
    COverlay2D(const COverlay2D&) = delete;
    COverlay2D& operator=(const COverlay2D&) = delete;

    int id() const { return m_id; }
    IOverlayScene2D* scene() const { return m_scene; }
    // The context of the initialisation, null before it.
    QOpenGLContext* context() const { return m_context; }
    bool isMultisampled() const { return m_multisampled; }
    COrthoCamera2D& camera() { return m_camera; }
    const std::vector<std::unique_ptr<SOverlayTarget>>& targets() const { return m_targets; }

    // Remembers the current context, builds the composition program and vertex array and initialises the scene.
    void initialize();
    // Draws the scene's items grouped by their rectangle, one target per group (3 x the rectangle's size).
    QList<SOverlayViewport> renderPerViewport();
    // Draws the items into one multisampled target of the rectangle's size and composites it over framebuffer
    // target within the rectangle. projection places the items (their angles) in the 3D image; angleX and angleY
    // are the 3D view's horizontal and vertical field of view in radians.
    void renderOverImage(GLuint target, const QRect& rect, const Matrix4x4D& projection, float angleX, float angleY);
    // Releases the targets, the program and the vertex array.
    void release();

private:
    void drawItems(SOverlayTarget& target, const QList<quint16>& items);
    void clearTarget(SOverlayTarget& target);
    void passCamera();
    void resolve(SOverlayTarget& target);

    int m_id;
    IOverlayScene2D* m_scene;
    QOpenGLContext* m_context = nullptr;
    GLProgram m_rectProgram;
    GLVertexArray m_vertexArray;
    COrthoCamera2D m_camera;
    std::vector<std::unique_ptr<SOverlayTarget>> m_targets;
    bool m_multisampled = false;
};
