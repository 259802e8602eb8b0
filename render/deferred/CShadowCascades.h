#pragma once

#include "app/GLObject.h"
#include "render/deferred/DeferredMath.h"

#include <QSize>
#include <QVector2D>

#include <algorithm>
#include <array>
#include <functional>

// Sun (or moon) shadows of the deferred renderer: up to four cascades fitted every frame to the visible depth range,
// each bounded by the light-space box of the pixels that fall into it, optionally warped (light-space perspective),
// drawn as multisampled depth by the shadow casters of other renderers and resolved into mipmapped exponential
// variance moments (EVSM) that the lighting looks up. Also holds the compute resolve that the local shadow maps of
// the object renderer use.
//
// Buffers: split bounds (storage 9, 128 bytes: per cascade light-space min xyzw then max xyzw as order-preserving
// integers), split ranges (storage 1, then uniform 6: per cascade (near |z|, far |z|, 0, 0)), light projections
// (storage 2, then uniform 5: five mat4, one per cascade from camera space and a fifth around all of them).
class CShadowCascades
{
public:
    explicit CShadowCascades(int mapSize = deferred::kDefaultShadowMapSize);
    ~CShadowCascades();
    CShadowCascades(const CShadowCascades&) = delete;
    CShadowCascades& operator=(const CShadowCascades&) = delete;

    // Targets, buffers and programs on the current context (samples already clamped to the context); false when a
    // program failed.
    bool initialize(int samples);
    // The split, partition and resolve programs have come (from the program preparation, when one was installed).
    bool isReady() const;
    // Dispatches the partition program once on the current context over stand-ins of its inputs at the given size
    // (a warm-up on a worker of the program preparation).
    static void warmUpPartitions(GLuint program, const QSize& size);
    void releaseGL();

    int mapSize() const { return m_mapSize; }
    // A smaller side for the cascades (never a larger one than the constructor's); takes effect at initialize().
    void limitMapSize(int size) { m_mapSize = std::max(1, std::min(m_mapSize, size)); }
    int cascadeLevels() const { return m_levels; }
    QVector2D exponents() const { return m_exponents; }

    // Fits the cascades to the frame (reads the min/max depth counters at uniform 4 and the per-pixel depth bounds)
    // and leaves the projections and ranges bound at uniforms 5 and 6.
    void reducePartitions(bool useLiSPSM, GLuint minMaxDepthBuffer, GLuint pixelDepthBounds, const QSize& renderSize);
    // The cascade framebuffer bound and cleared with the state of the caster draws: standard depth (LESS,
    // -1..1 clip), depth clamp, polygon offset (1, 1), colour writes off, viewport of the map size.
    void bindCasterTarget();
    // Moments of the drawn depth, their mipmaps; the depth is invalidated. Restores reversed depth. Only the cascades
    // in use this frame are resolved (the lookup never reads the others).
    void resolve();
    // No valid cascade (every range infinite), so lookups leave every point lit: the state after initialize and of
    // a frame that draws no sun shadows, which must not look up the cascades of an earlier frame.
    void clear();
    // Projections at uniform 5, ranges at uniform 6, moments at unit 8.
    void bindForLookup();

    GLuint depthTexture() const { return m_depth; }
    GLuint momentsTexture() const { return m_moments; }
    GLuint casterFramebuffer() const { return m_casterFbo; }
    GLuint momentsFramebuffer() const { return m_momentsFbo; }
    GLuint splitBoundsBuffer() const { return m_splitBounds; }
    GLuint splitRangeBuffer() const { return m_splitRanges; }
    GLuint lightProjectionBuffer() const { return m_projections; }
    GLuint computeResolveProgram() const { return m_computeResolveProgram; }
    // Whether the mipmaps come from the renderer's own downsampling of the cascades in use (map sizes that halve
    // evenly down to the last level), rather than from a mipmap generation over every layer.
    bool downsamplesInUseOnly() const { return m_downsampleProgram.isValid(); }
    bool complete() const { return m_complete; }

private:
    int m_mapSize;
    int m_levels = 4;
    QVector2D m_exponents{deferred::kShadowExponent, deferred::kShadowExponent};
    bool m_complete = false;
    GLTexture m_depth, m_moments;
    GLFramebuffer m_casterFbo, m_momentsFbo;
    GLBuffer m_splitBounds, m_splitRanges, m_projections;
    GLProgram m_splitProgram, m_partitionProgram, m_drawResolveProgram, m_computeResolveProgram;
    GLProgram m_downsampleProgram; // empty where the map size does not halve evenly
    std::array<GLTexture, 4> m_levelViews; // one view per moments level (the downsampling reads them)
    std::array<GLFramebuffer, 4> m_levelFbos; // every layer of one moments level (levels 1 up)
    GLVertexArray m_vertexArray;
};
