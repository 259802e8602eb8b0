// The object effects of the 3D frame on top of the object renderer's buffers and targets: smoke trails (records,
// sorting and compositing of their puffs), the particle emitters and GPU particles, light glow sprites (the aerial
// scattering lays the smoke and particle images over the frame), and the object light maps that the terrain's tile
// light maps stamp. GUI thread, with the view's context current.
#pragma once

#include "app/CPreparedProgramSlots.h"
#include "app/GLObject.h"
#include "geo/Matrix4x4D.h"
#include "render/effects/CLightMaps.h"
#include "render/effects/CParticleSystem.h"
#include "render/effects/CSmokeTrails.h"

#include <QMatrix4x4>
#include <QSize>

#include <array>
#include <functional>
#include <memory>

class CObjectRenderer;
struct GlobalVisualSettings;

class CEffectRenderer
{
public:
    enum EProgram
    {
        SmokeSorting,
        LightImposter,
        ProceduralObject,
        AfterburnerImposter,
        HelicopterRotorImposter,
        PowerLine,
        PowerLineLow,
        VolumetricLight,
        ProgramCount
    };
    static const char* programName(EProgram program);

    struct SParameters
    {
        int emitterSlots = 2048;  // particle emitter slots
        int lightMapLayers = 256; // object light-map slots
        int lightMapSize = 128;   // texels across an object light-map footprint
    };

    explicit CEffectRenderer(const GlobalVisualSettings* settings);
    CEffectRenderer(const GlobalVisualSettings* settings, const SParameters& parameters);
    ~CEffectRenderer();
    CEffectRenderer(const CEffectRenderer&) = delete;
    CEffectRenderer& operator=(const CEffectRenderer&) = delete;

    // Particle buffers and light-map targets in the current context; the programs come with their first use (each
    // linked program holds megabytes of the renderer's code, and a scene without afterburners, rotors or power lines
    // never needs theirs). A part that cannot be made is logged and its pass skipped; returns false when nothing
    // could be made.
    bool initialize(double nowSeconds);
    void releaseGL();
    // Builds the program on its first call (a failure is logged once) and says whether it linked. Where a program
    // preparation was installed at initialize(), the first call asks it for the program instead: false until the
    // program has come (the preparation's collect()), and the pass draws from then on.
    bool programValid(EProgram p);
    // Some program is on its way from the program preparation (the effect passes wait for it).
    bool programsComing() const;
    // Whether the program is linked, without building it.
    bool programBuilt(EProgram p) const { return m_programs.isReady(p); }

    CParticleSystem& particles() { return m_particles; }
    CSmokeTrails& smokeTrails() { return m_smoke; }
    CObjectLightMaps& lightMaps() { return m_lightMaps; }

    // The position of a queued object (degrees, metres); false when the object is not known.
    using PositionOf = std::function<bool(quint64 id, double& latitude, double& longitude, double& altitude)>;

    // Smoke trails of the frame's prepared objects into the object renderer's smoke buffers (its frame slot);
    // returns the trails written. view: world (Earth radii) to camera.
    int updateSmokeTrails(CObjectRenderer& objects, const PositionOf& positionOf, const Matrix4x4D& view,
                          double nowMs);
    // Sorts and composites the written trails' puffs into layer 0 of the particle images (nothing without trails).
    void renderSmokeTrails(CObjectRenderer& objects);
    // Emitters of the frame's prepared objects, the particle step and the composite into layer 1; sceneDepth is
    // the scattering depth (reversed, 0 = sky). Returns the emitter slots simulated.
    int updateParticles(CObjectRenderer& objects, double nowSeconds, GLuint sceneDepth);
    // Glow sprites of the visible lights (the light pass's count) added to the bound framebuffer's emission; the
    // caller binds the camera, settings, pre-exposure and light blocks.
    void drawLightImposters(CObjectRenderer& objects);

    // Gathers this frame's procedural, rotor and afterburner records of the prepared objects into the object
    // renderer's effect buffers (its frame slot; 128 each, the excess dropped with one log line while it lasts);
    // cameraSide: this frame's camera space to the previous frame's clip space. materialUsed receives every
    // material a written record names (the caller makes its textures resident).
    void gatherEffectRecords(CObjectRenderer& objects, const QMatrix4x4& cameraSide,
                             const std::function<void(quint16)>& materialUsed = {});
    int proceduralCount() const { return m_counts[0]; }
    int rotorCount() const { return m_counts[1]; }
    int afterburnerCount() const { return m_counts[2]; }
    // The procedural objects of the gathered records into the bound G-buffer (colour 0, 1 and 3); the caller binds
    // the camera and material blocks and the substitute's slots.
    void drawProceduralObjects(CObjectRenderer& objects);
    // The same from count records of a buffer.
    void drawProceduralObjects(GLuint records, int count);

    // The rotor discs of the gathered records into the bound G-buffer (colour 0, 1 and 3), with multisampling and
    // alpha to coverage.
    void drawRotors(CObjectRenderer& objects);
    void drawRotors(GLuint records, int count);
    // The afterburner flames and nozzle discs of the gathered records over the bound framebuffer (the lit frame):
    // depth test GREATER without depth writes, premultiplied blending. timeMs picks the texture layers.
    void drawAfterburners(CObjectRenderer& objects, const QSize& viewport, double timeMs);
    void drawAfterburners(GLuint records, int count, const QSize& viewport, double timeMs);

    // The power-line spans of this frame (the object renderer's power-line nodes of its frame slot, on the frame's
    // tile records at storage 3) into the bound G-buffer (colour 0, 1 and 3): first the thin lines with their
    // coverage, then the tubes of spans at least a pixel wide. The caller binds the camera block.
    void drawPowerLines(CObjectRenderer& objects, const QSize& viewport);
    // The same from count spans of a buffer; cableRadiusMeters is the cables' radius.
    void drawPowerLines(GLuint nodes, int count, const QSize& viewport, float cableRadiusMeters = kCableRadiusMeters);
    static constexpr float kCableRadiusMeters = 0.015f;

    // The halos of the visible lights in haze (the light pass's count) into the object renderer's volumetric-light
    // targets, cleared first: colour (scattering, transmittance) added in its framebuffer, the nearest halo start's
    // reverse depth (float bits) by atomic maximum in the R32UI target. sceneDepth: the scattering depth (reverse,
    // 0 = sky) on unit 20. The caller binds the camera, atmosphere, pre-exposure, settings and light blocks and
    // the substitute's slots. False when nothing was drawn (no program, no targets).
    bool drawVolumetricLights(CObjectRenderer& objects, GLuint sceneDepth);
    // The same with explicit targets and instances; count is read by the GPU from drawArguments.
    struct SVolumetricTargets
    {
        GLuint framebuffer = 0; // the colour target as attachment 0
        GLuint color = 0;       // RGBA16F
        GLuint depth = 0;       // R32UI
        QSize size;
    };
    bool drawVolumetricLights(const SVolumetricTargets& targets, GLuint lightInstances, GLuint drawArguments,
                              GLuint sceneDepth);

    // Whether this frame's smoke (layer 0) and particle (layer 1) images hold something, for the aerial scattering.
    bool smokeDrawn() const { return m_smokeDrawn; }
    bool particlesDrawn() const { return m_particlesDrawn; }
    int smokeTrailsWritten() const { return m_trailsWritten; }
    int smokePointsWritten() const { return m_pointsWritten; }

private:
    CShaderProgramBuilder programBuilder(EProgram p) const;

    const GlobalVisualSettings* m_settings;
    CParticleSystem m_particles;
    CSmokeTrails m_smoke;
    CObjectLightMaps m_lightMaps;
    CPreparedProgramSlots m_programs{ProgramCount};
    bool m_initialized = false;
    GLVertexArray m_emptyLayout;
    int m_trailsWritten = 0;
    int m_pointsWritten = 0;
    bool m_particlesDrawn = false;
    bool m_smokeDrawn = false;
    std::array<int, 3> m_counts{};
    effects::COverflowLog m_proceduralOverflow{QStringLiteral("procedural object")};
    effects::COverflowLog m_rotorOverflow{QStringLiteral("rotor")};
    effects::COverflowLog m_afterburnerOverflow{QStringLiteral("afterburner")};
};
