#pragma once

// The optional full-screen effects on the resolved HDR colour, after the temporal resolve and before the tone
// curve: a tile-based depth of field (circle of confusion, colour and CoC mip chain, min/max tiles and their
// dilation, a ring gather with foreground and background fields, a 3 x 3 median and the combine), the prefiltered
// mip-chain bloom and the signal noise of a disturbed video signal. Owned by CDeferredRenderer, which passes its resolved colour and depth.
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

    // Builds the programs (through the program preparation when one is installed, else in the current context);
    // false when one failed (logged), whose passes are then skipped.
    bool initialize();
    // The programs of each effect have come.
    bool bloomReady() const;
    bool depthOfFieldReady() const;
    bool noiseReady() const;
    void releaseGL();
    // (Re)creates the bloom chain and the depth-of-field targets for the render size.
    void resize(const QSize& renderSize);

    SBloomSettings& bloomSettings() { return m_bloom; }
    int bloomLevels() const { return m_levels; }
    float cocCentre() const { return m_cocCentre; }
    float cocHalfRange() const { return m_cocHalfRange; }
    GLuint bloomChain() const { return m_bloomChain; }
    // Depth-of-field targets: the CoC (R16F, level 0 at the 16-aligned size), the dilated (min, max) CoC tiles
    // (RG16F, one texel per 16 x 16 tile) and their sizes.
    GLuint cocTexture() const { return m_dofCoc; }
    GLuint dilatedTiles() const { return m_dofDilated; }
    QSize alignedSize() const { return m_aligned; }
    int dofMipLevels() const { return m_dofMips; }

    // Depth of field for the in-focus range near..far (metres): cocParams = ((near + far) / 2, (far - near) / 2).
    // `resolvedFbo` has `resolved` as colour 0; `nearestDepth` is the nearest reversed depth without water. Needs the
    // camera block at uniform 0. A range that is empty or not a number changes nothing.
    void renderDepthOfField(float nearMeters, float farMeters, GLuint resolved, GLuint resolvedFbo,
                            GLuint nearestDepth);
    // Bloom onto the resolved colour; the pre-exposure block (its bloom factor) at uniform 3.
    void renderBloom(GLuint resolved, GLuint resolvedFbo);
    // Signal noise of level n (> 0) over the resolved colour; camera block (time stamp) at uniform 0.
    void renderSignalNoise(float level, GLuint resolved, GLuint resolvedFbo);

    // Draws the whole bloom once on the current context into targets of its own of the given size (a warm-up on a
    // worker of the program preparation: the renderer's compiled variants of the bloom land in the shader cache).
    static void warmUpBloom(const QSize& size);

private:
    void drawPass();
    void createDepthOfFieldTargets(const QSize& renderSize);
    void attach(GLuint color0, int level0, GLuint color1 = 0, int level1 = 0);

    SBloomSettings m_bloom;
    QSize m_size;
    int m_levels = 0;
    float m_cocCentre = 50.0f;
    float m_cocHalfRange = 3.0f;
    GLProgram m_downsample, m_upsample, m_bloomBlit, m_coc, m_dofBlur, m_signalNoise;
    GLProgram m_dofMipmap, m_dofTiles, m_dofDilate, m_dofMedian, m_dofCombine;
    GLTexture m_bloomChain, m_noiseCopy;
    // depth of field
    QSize m_aligned;
    int m_dofMips = 0;
    GLTexture m_dofColor, m_dofCoc, m_dofDilated;
    GLTexture m_dofReduction[4];
    GLTexture m_blurColor, m_blurAlpha, m_medianColor, m_medianAlpha, m_combine;
    GLFramebuffer m_framebuffer, m_combineFbo;
    GLVertexArray m_vertexArray;
};
