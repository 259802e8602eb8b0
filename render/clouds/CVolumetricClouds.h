#pragma once

#include "app/GLObject.h"

#include <QSize>

#include <array>

// Ray-marched volumetric clouds at half the render resolution. Each frame one texel of every 2 x 2 block is
// marched through every cloud record in use (the scene's cloud point block, uniform 31, 208 bytes a record; none
// when there are none) and the other three are filled from the reprojected history, so a block is complete after
// four frames. Results for the aerial scattering pass: the accumulated cloud colour (rgb scattering per unit of the
// main light, a = 1 - transmittance) and depth range (near and far view z) at units 22 and 21, and the cloud shadow
// alpha on visible surfaces at unit 25. The cloud shape textures come through the atmosphere block (uniform 2) and
// the camera block is at uniform 0; both are bound by the frame with the pre-exposure block (3).
class CVolumetricClouds
{
public:
    struct SParameters
    {
        int maxSteps = 256;      // density samples of one texel's march, all records together
        int recordCapacity = 16; // records the programs' cloud point block holds
        // Texel sizes of the cloud textures (the level of detail of the density reads depends on them).
        float weatherSize = 256.0f;
        float lowNoiseSize = 128.0f;
        float highNoiseSize = 32.0f;
        float curlSize = 128.0f;
        // On the bindless substitute, the march reads the cloud textures through samplers set to the units of
        // their handles' slots instead of the substitute's functions (same texels, one fetch each instead of one
        // per slot of the kind). Off only to compare the two.
        bool slotSamplers = true;
    };
    struct SFrame
    {
        GLuint cloudRecords = 0; // buffer of the frame's cloud point records
        GLintptr cloudRecordOffset = 0; // where the frame's records start in it (a uniform-offset multiple)
        int cloudCount = 0;      // records in it
        GLuint scatteringDepth = 0; // half-size reverse depth (CDeferredRenderer::scatteringDepth)
        QSize renderSize;
        bool hasWind = false;
        float shadowFactor = 0.5f;
        float shadowLodOffset = 8.0f;
        float transmittanceThresholds[2] = {0.001f, 1.0f};
    };
    static constexpr int kRecordBytes = 208;
    static constexpr int kDepthUnit = 21;
    static constexpr int kColorUnit = 22;
    static constexpr int kShadowUnit = 25;

    CVolumetricClouds();
    explicit CVolumetricClouds(const SParameters& parameters);
    ~CVolumetricClouds();
    CVolumetricClouds(const CVolumetricClouds&) = delete;
    CVolumetricClouds& operator=(const CVolumetricClouds&) = delete;

    // Builds the march and temporal programs in the current context; false when one fails (logged).
    bool initialize();
    void releaseGL();
    bool isInitialized() const { return m_march.isValid() && m_temporal.isValid(); }
    // (Re)creates the seven half-size targets (cleared: the history is empty after a resize).
    void resize(const QSize& halfSize);
    QSize size() const { return m_size; }

    // The cloud passes of a frame: clear, march, temporal fill, history swap, frame counter + 1. With no record
    // (or no program) the results are cleared instead, so the scattering pass sees no cloud.
    void render(const SFrame& frame);
    // Empties the results (history, current and shadow).
    void clear();
    void bindForScattering() const;

    int frameCounter() const { return m_frameCounter; }
    GLuint colorHistory() const { return m_color[1]; }
    GLuint depthHistory() const { return m_depth[1]; }
    GLuint currentColor() const { return m_color[0]; }
    GLuint currentDepth() const { return m_depth[0]; }
    GLuint cloudShadow() const { return m_shadow; }
    const SParameters& parameters() const { return m_parameters; }

private:
    // The march program for this frame, with the cloud texture samplers set when it reads through them.
    GLuint marchProgram();
    GLProgram buildMarch(bool slotSamplers) const;

    SParameters m_parameters;
    QSize m_size;
    int m_frameCounter = 0;
    bool m_cappedLogged = false;
    GLProgram m_march, m_temporal;
    GLProgram m_generalMarch; // through the substitute's functions: built when a handle is not of the kind expected
    bool m_slotMarch = false; // m_march reads through the slot samplers
    // 0 current, 1 history, 2 next history
    std::array<GLTexture, 3> m_color, m_depth;
    GLTexture m_shadow;
};
