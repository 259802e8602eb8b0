#pragma once

// The optional full-screen effects on the resolved HDR colour, after the temporal resolve and before the tone
// curve: depth of field (circle of confusion and a disc gather), the prefiltered mip-chain bloom and the signal
// noise of a disturbed video signal. Owned by CDeferredRenderer, which passes its resolved colour and depth.
// Every pass is a full-screen primitive (one rectangle-filled triangle where available, else a 4-vertex strip).

#include "app/GLObject.h"

#include <QSize>

class CPostEffects
{
public:
    struct SBloomSettings
    {
        int levels = 5;        // limited by the bloom width (deferred::bloomLevelsFor)
        float strength = 1.0f; // 0..1
        bool dirt = false;
        bool prefilter = true;
        float highlight = 1000.0f; // infinity: the prefilter only thresholds
        float threshold = 1.8f;
    };

    // Builds the programs in the current context; false when one failed (logged), whose passes are then skipped.
    bool initialize();
    void releaseGL();
    // (Re)creates the bloom chain and the depth-of-field targets for the render size.
    void resize(const QSize& renderSize);

    SBloomSettings& bloomSettings() { return m_bloom; }
    int bloomLevels() const { return m_levels; }
    float cocCentre() const { return m_cocCentre; }
    float cocHalfRange() const { return m_cocHalfRange; }
    GLuint bloomChain() const { return m_bloomChain; }
    GLuint cocTexture() const { return m_cocTarget; }

    // Depth of field for the in-focus range near..far (metres): cocParams = ((near + far) / 2, (far - near) / 2).
    // `resolvedFbo` has `resolved` as colour 0; `nearestDepth` is the nearest reversed depth without water. Needs the
    // camera block at uniform 0. A range that is empty or not a number changes nothing.
    void renderDepthOfField(float nearMeters, float farMeters, GLuint resolved, GLuint resolvedFbo,
                            GLuint nearestDepth);
    // Bloom onto the resolved colour; the pre-exposure block (its bloom factor) at uniform 3.
    void renderBloom(GLuint resolved, GLuint resolvedFbo);
    // Signal noise of level n (> 0) over the resolved colour; camera block (time stamp) at uniform 0.
    void renderSignalNoise(float level, GLuint resolved, GLuint resolvedFbo);

private:
    void drawPass();

    SBloomSettings m_bloom;
    QSize m_size;
    int m_levels = 0;
    float m_cocCentre = 50.0f;
    float m_cocHalfRange = 3.0f;
    GLProgram m_downsample, m_upsample, m_bloomBlit, m_coc, m_dofBlur, m_signalNoise;
    GLTexture m_bloomChain, m_cocTarget, m_noiseCopy;
    GLFramebuffer m_framebuffer;
    GLVertexArray m_vertexArray;
};
