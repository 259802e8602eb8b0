#pragma once

#include "app/GLObject.h"
#include "render/deferred/DeferredMath.h"

#include <array>

// The targets of the deferred pipeline: its framebuffers, vertex array, fixed buffers and 1 x 1 pick target
// (createFixedTargets, at the renderer's initialize) and the textures and buffers of a render size (createSizedTargets
// and createFramebuffers, at a resize). Owned by CDeferredRenderer, whose passes read and write them.
class CDeferredTargets
{
public:
    // In the current context; false when the pick framebuffer is incomplete (logged).
    bool createFixedTargets();
    // The size-dependent targets of the render sizes, the G-buffer's with `samples` samples per pixel.
    void createSizedTargets(const deferred::SRenderSizes& sizes, int samples);
    // The sized targets attached to the framebuffers; false when one is incomplete (logged).
    bool createFramebuffers();
    void releaseSizedTargets();
    void releaseGL();
    // The resolved and history colour change roles; the resolved framebuffer follows.
    void swapHistory();

    GLuint gbufferFramebuffer() const { return m_gbufferFbo; }
    GLuint waterFramebuffer() const { return m_waterFbo; }
    GLuint pickFramebuffer() const { return m_pickFbo; }
    GLuint litFramebuffer() const { return m_litFbo; }
    GLuint resolvedFramebuffer() const { return m_resolvedFbo; }
    GLuint outputFramebuffer() const { return m_outputFbo; }
    GLuint vertexArray() const { return m_vertexArray; }
    GLuint classCounterBuffer() const { return m_classCounters; }
    GLuint indirectBuffer() const { return m_indirect; }
    GLuint minMaxDepthBuffer() const { return m_minMaxDepth; }
    GLuint lightCounterBuffer() const { return m_lightCounter; }
    GLuint pickDepth() const { return m_pickDepth; }
    GLuint pickColor() const { return m_pickColor; }

    GLuint gbufferDepth() const { return m_gbufferDepth; }
    GLuint gbufferEmission() const { return m_gbufferEmission; }
    GLuint gbufferPacked() const { return m_gbufferPacked; }
    GLuint gbufferVelocity() const { return m_gbufferVelocity; }
    GLuint waterPacked() const { return m_waterPacked; }
    GLuint waterDepth() const { return m_waterDepth; }
    GLuint litColor() const { return m_litColor; }
    GLuint resolvedColor() const { return m_resolved; }
    GLuint historyColor() const { return m_history; }
    GLuint resolvedVelocity() const { return m_resolvedVelocity; }
    GLuint pixelDepthBounds() const { return m_pixelDepthBounds; }
    GLuint farthestDepthView() const { return m_depthBoundsViews[0]; }
    GLuint nearestDepthView() const { return m_depthBoundsViews[1]; }
    GLuint depthCopy() const { return m_depthCopy; }
    GLuint tileDepthBounds() const { return m_tileDepthBounds; }
    GLuint scatteringDepth() const { return m_scatteringDepth; }
    GLuint scatteringResult(int i) const { return m_scatteringResults[size_t(i)]; }
    GLuint scatteringDepthLayer() const { return m_scatteringDepthLayer; }
    GLuint lightTiles() const { return m_lightTiles; }
    GLuint lightIndexBuffer() const { return m_lightIndices; }
    GLuint particleTiles() const { return m_particleTiles; }
    GLuint particleIndexBuffer() const { return m_particleIndices; }
    GLuint pixelBuffer() const { return m_pixelBuffer; }
    GLuint outputTexture() const { return m_output; }
    GLuint outputView() const { return m_outputView; }

private:
    bool checkFramebuffer(GLuint framebuffer, const char* name);

    // fixed objects (createFixedTargets)
    GLFramebuffer m_gbufferFbo, m_waterFbo, m_pickFbo, m_litFbo, m_resolvedFbo, m_outputFbo;
    GLVertexArray m_vertexArray;
    GLBuffer m_classCounters, m_indirect, m_minMaxDepth, m_lightCounter;
    GLTexture m_pickDepth, m_pickColor;

    // size-dependent targets (createSizedTargets)
    GLTexture m_gbufferDepth, m_gbufferEmission, m_gbufferPacked, m_gbufferVelocity;
    GLTexture m_waterPacked, m_waterDepth;
    GLTexture m_litColor, m_resolved, m_history, m_resolvedVelocity;
    GLTexture m_pixelDepthBounds;
    std::array<GLTexture, 3> m_depthBoundsViews;
    GLTexture m_depthCopy, m_tileDepthBounds, m_scatteringDepth, m_scatteringDepthLayer;
    std::array<GLTexture, 2> m_scatteringResults;
    GLTexture m_lightTiles, m_particleTiles;
    GLBuffer m_lightIndices, m_particleIndices, m_pixelBuffer;
    GLTexture m_output, m_outputView;
};
