#pragma once

// The warp output of one projector channel: resamples the finished 3D image through the channel's warp mesh (each
// mesh point's view direction projected into the scene camera), draws indication windows into the warped image, and
// writes the result to the output framebuffer with colour correction, corner darkening and edge blending.
//
// Made, initialised and given its channel in one step per display-channel command, never updated in place; GUI
// thread, the view's context current. A channel that cannot be meshed (see warp::channelProblem) or a renderer
// whose programs did not build is refused by setChannel with one log line and never becomes ready.

#include "app/GLObject.h"

#include <QList>
#include <QRect>
#include <QRectF>

class QOpenGLContext;
class SWarpChannel;

// An indication window: its rectangle in tenths of a degree of the channel's view and the texture it shows.
struct SWarpWindow
{
    QRectF rect;
    GLuint texture = 0;
};

class CWarpRenderer
{
public:
    CWarpRenderer() = default;
    ~CWarpRenderer() = default;
    CWarpRenderer(const CWarpRenderer&) = delete;
    CWarpRenderer& operator=(const CWarpRenderer&) = delete;

    // Set once a channel has been applied; the scene presents through the warp only then.
    bool isReady() const { return m_ready; }

    // Records the current context and builds the programs, vertex array and framebuffer. Needs
    // GL_EXT_direct_state_access (warns and builds nothing without it). False when anything failed (logged).
    bool initialize();
    // Builds the channel's meshes and curves and uploads them; false (and not ready, one log line) when the channel
    // is refused or initialize() did not succeed.
    bool setChannel(const SWarpChannel& channel);
    // Draws the scene image through the warp mesh into the warp target (reallocated when the size changes).
    void renderWarp(const QRect& outputRect, GLuint sceneTexture);
    // Draws the windows into the warp target; nothing for an empty list or a brightness of 0.
    void renderIndication(const QList<SWarpWindow>& windows, float brightness);
    // Writes the warp target into the rectangle of the target framebuffer with gamma, brightness and the blends.
    void present(GLuint targetFramebuffer, const QRect& outputRect);
    // Deletes every GL object and forgets the context.
    void releaseGL();

    // For tests: the warp target, its size and how often it was (re)allocated.
    GLuint warpTarget() const { return m_target; }
    int targetWidth() const { return m_width; }
    int targetHeight() const { return m_height; }
    int targetAllocations() const { return m_targetAllocations; }

private:
    bool m_ready = false;
    QOpenGLContext* m_context = nullptr;
    GLProgram m_warpProgram;
    GLProgram m_edgeProgram;
    GLProgram m_cornerProgram;
    GLProgram m_indicationProgram;
    GLProgram m_blitProgram;
    GLVertexArray m_vertexArray;
    GLTexture m_target;
    GLFramebuffer m_framebuffer;
    GLTexture m_warpMap;
    GLTexture m_directionMap;
    GLTexture m_edgeTextures[4];
    bool m_edgeEnabled[4] = {false, false, false, false};
    int m_width = -1;
    int m_height = -1;
    int m_targetAllocations = 0;
};
