#pragma once

#include "app/GLDebugGroup.h"
#include "app/GLObject.h"
#include "render/deferred/CDeferredPrograms.h"
#include "render/deferred/CDeferredTargets.h"
#include "render/deferred/CPostEffects.h"
#include "render/deferred/CShadowCascades.h"
#include "render/deferred/DeferredMath.h"
#include "scene3d/core/SHaltonJitter.h"

#include <QPointF>
#include <QSize>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <vector>

class IDeferredLighting;
class IViewer;
class QOpenGLContext;

// The deferred pipeline of the 3D view: a multisampled G-buffer, depth reduction and pixel classification with
// indirect dispatch of four lighting classes, tiled light lists, sun shadow cascades, a temporal resolve into a
// single-sample HDR colour and the output post-process into an sRGB image. It owns every target, framebuffer,
// buffer and program of that chain (in CDeferredTargets and CDeferredPrograms); the geometry, lighting, cloud and
// forward passes of other renderers draw into its targets between its passes. Everything runs on the GUI thread
// with the view's context current.
//
// Frame order (the 3D frame's plan runs its passes in it, docs/frame.md):
//   pre-exposure, G-buffer geometry (other renderers), reduceDepth, classifyPixels, sun shadows
//   (reduceShadowPartitions, casters, resolveShadowCascades; shadows().clear() in a frame without them), cullLights,
//   cullParticleFields, local shadows, volumetrics and scattering, renderLighting, forward passes into the lit colour,
//   resolveTemporal, depth of field / bloom / noise, output (copyOverlayDepth when the overlays need depth,
//   bindOutput, drawPostProcess), swapHistory.
class CDeferredRenderer
{
public:
    struct SParameters
    {
        QSize renderLimit = deferred::kDefaultRenderLimit; // the render size never exceeds it
        int shadowMapSize = deferred::kDefaultShadowMapSize;
        int samples = deferred::kGBufferSamples; // clamped to what the context offers
    };

    // Passes with a debug group and a GPU timer each.
    enum EPass
    {
        PassPreexposure,
        PassDepthReduction,
        PassClassification,
        PassShadowPartitions,
        PassShadowResolve,
        PassLightCulling,
        PassParticleFieldCulling,
        PassLighting,
        PassTemporalResolve,
        PassDepthCopy,
        PassPostProcess,
        PassDepthOfField,
        PassBloom,
        PassSignalNoise,
        PassCount
    };
    static const char* passName(EPass pass);

    CDeferredRenderer();
    explicit CDeferredRenderer(const SParameters& parameters);
    ~CDeferredRenderer();
    CDeferredRenderer(const CDeferredRenderer&) = delete;
    CDeferredRenderer& operator=(const CDeferredRenderer&) = delete;

    // Builds the framebuffers, fixed buffers, 1 x 1 pick target and programs in the view's context (made current
    // first), or the current one without a view. False when a program failed to build (logged); passes whose program
    // is missing are skipped.
    bool initialize(IViewer* view = nullptr);
    // The context initialize ran in.
    QOpenGLContext* context() const { return m_context; }
    // Render size for a viewport (rounded up to whole tiles, capped); recreates the size-dependent targets only
    // when that size changes.
    QSize resize(const QSize& viewport);
    void releaseGL();

    // The lighting passes (object, water object, sky, water sky) live in their own class; it is initialised with
    // the renderer and called by renderLighting.
    void setLighting(std::unique_ptr<IDeferredLighting> lighting);
    IDeferredLighting* lighting() const { return m_lighting.get(); }

    bool isInitialized() const { return m_initialized; }
    // Every framebuffer was complete at the last initialize/resize (incomplete ones are logged).
    bool targetsComplete() const { return m_complete; }
    const SParameters& parameters() const { return m_parameters; }
    QSize renderSize() const { return m_sizes.render; }
    QSize requestedSize() const { return m_sizes.rounded; }
    QSize halfSize() const { return m_sizes.half; }
    QSize tileCount() const { return m_sizes.tiles; }
    int sampleCount() const { return m_samples; }
    int lightsPerTile() const { return m_lightsPerTile; }
    int frameCounter() const { return m_frameCounter; }
    void advanceFrameCounter() { ++m_frameCounter; }
    const std::vector<QPointF>& samplePositions() const { return m_samplePositions; }
    const std::vector<deferred::SResolveTap>& resolveTaps() const { return m_programs.resolveTaps(); }

    // ---- frame passes (the camera block is bound at uniform 0 by the frame)
    // Whether a pass has what it needs to run (its program built); the particle-field culling builds its program
    // here on first use. The frame asks it as the readiness of the renderer's passes.
    bool passReady(EPass pass);
    // Exposure, main light and bloom factor of the frame into its pre-exposure block (16 bytes: preexposition,
    // mainLightIntensity, moonFlag, bloomFactor), left bound at uniform 3. Needs the atmosphere blocks bound.
    void runPreexposure(GLuint preexposeBuffer);
    // G-buffer framebuffer bound with draw buffers (0, 1, -, 3), reversed depth cleared, velocity cleared.
    void bindGBuffer();
    // Water G-buffer bound, its depth cleared.
    void bindWaterGBuffer();
    void reduceDepth();
    void classifyPixels();
    void reduceShadowPartitions(bool useLiSPSM);
    void bindShadowCasterTarget();
    void resolveShadowCascades();
    // Tile light lists for lightCount instances (bound by the frame at storage 7, count at uniform 15).
    void cullLights(GLuint lightCount);
    // Tile lists of particle-emitter fields: each tile's own region of 1024 indices at (row x tiles per row + column)
    // x 1024, the count in the field tile texture. The field of an emitter comes from the particle system's
    // getEmitterFieldBounds (its library file, setParticleFieldLibrary; the default ":/particleFieldBounds.glsl"
    // reads the particle system's field records at storage 27, bound from setParticleFields); without a library
    // the lists stay empty.
    void cullParticleFields(GLuint emitterCount);
    void setParticleFieldLibrary(const QString& file);
    // The field records the default library reads (a buffer range; 0: none, the culling binds nothing there).
    void setParticleFields(GLuint buffer, GLintptr offset, GLsizeiptr bytes)
    {
        m_particleFields = buffer;
        m_particleFieldsOffset = offset;
        m_particleFieldsBytes = bytes;
    }
    static constexpr int kParticleFieldsBinding = 27;
    // Common inputs of the lighting passes (see IDeferredLighting) and the indirect dispatch of one class.
    void bindLightingInputs();
    void dispatchPixelClass(deferred::EPixelClass pixelClass);
    void renderLighting(uint32_t visualMode, bool night);
    // Lit-colour framebuffer bound with the state the forward passes expect.
    void bindLitColor();
    void resolveTemporal();
    // The output: the output framebuffer bound with the final colour (and, with depth, the depth copy attached),
    // in the labels mode first the scene's nearest depth copied into the depth copy for the overlays
    // (copyOverlayDepth binds the output with it), then the post-process drawn into it.
    void bindOutput(bool withDepthCopy);
    void copyOverlayDepth();
    void drawPostProcess(bool grayscale, int toneMap);
    // A frame's post-process runs a program with its tone curve alone instead of the one that chooses the curve by
    // subroutine: a software rasteriser runs every branch, so that one costs all the curves in every tap. The first
    // frame that uses a curve asks for its program (of the program preparation installed at initialize, else built
    // at once) and the frames draw with the subroutine program, the same picture, until it came. Off, the
    // subroutine program always (to compare the two).
    void setToneCurvePrograms(bool on) { m_programs.setToneCurvePrograms(on); }
    // The program of a tone curve alone; 0 until it came (or without it).
    GLuint toneCurveProgram(int toneMap) const { return m_programs.toneCurveProgram(toneMap); }
    // Effects on the resolved colour between resolveTemporal and drawPostProcess (see CPostEffects): depth of field for
    // an in-focus range in metres, bloom (pre-exposure block at uniform 3), signal noise of a level above 0.
    // The caller that knows the frame's bloom factor is 0 (deferred::bloomFactorIsZero) passes it: the bloom then
    // adds nothing and is skipped.
    void renderDepthOfField(float nearMeters, float farMeters);
    void renderBloom(bool bloomFactorZero = false);
    void renderSignalNoise(float level);
    CPostEffects& postEffects() { return m_post; }
    void swapHistory();

    // ---- targets
    GLuint gbufferFramebuffer() const { return m_targets.gbufferFramebuffer(); }
    GLuint waterFramebuffer() const { return m_targets.waterFramebuffer(); }
    GLuint pickFramebuffer() const { return m_targets.pickFramebuffer(); }
    GLuint litFramebuffer() const { return m_targets.litFramebuffer(); }
    GLuint outputFramebuffer() const { return m_targets.outputFramebuffer(); }
    GLuint gbufferDepth() const { return m_targets.gbufferDepth(); }
    GLuint gbufferEmission() const { return m_targets.gbufferEmission(); }
    GLuint gbufferPacked() const { return m_targets.gbufferPacked(); }
    GLuint gbufferVelocity() const { return m_targets.gbufferVelocity(); }
    GLuint waterPacked() const { return m_targets.waterPacked(); }
    GLuint waterDepth() const { return m_targets.waterDepth(); }
    GLuint pickDepth() const { return m_targets.pickDepth(); }
    GLuint pickColor() const { return m_targets.pickColor(); }
    GLuint litColor() const { return m_targets.litColor(); }
    GLuint resolvedColor() const { return m_targets.resolvedColor(); }
    GLuint historyColor() const { return m_targets.historyColor(); }
    GLuint resolvedVelocity() const { return m_targets.resolvedVelocity(); }
    GLuint pixelDepthBounds() const { return m_targets.pixelDepthBounds(); }
    GLuint farthestDepthView() const { return m_targets.farthestDepthView(); }
    GLuint nearestDepthView() const { return m_targets.nearestDepthView(); }
    GLuint depthCopy() const { return m_targets.depthCopy(); }
    GLuint tileDepthBounds() const { return m_targets.tileDepthBounds(); }
    GLuint scatteringDepth() const { return m_targets.scatteringDepth(); }
    GLuint scatteringResult(int i) const { return m_targets.scatteringResult(i); }
    GLuint scatteringDepthLayer() const { return m_targets.scatteringDepthLayer(); }
    GLuint lightTiles() const { return m_targets.lightTiles(); }
    // Whether every tile light list is known to be empty: the last cullLights() cleared the lists and culled no
    // light (nothing has filled them since). The lighting then adds no local light anywhere.
    bool lightListsEmpty() const { return m_lightListsEmpty; }
    GLuint lightIndexBuffer() const { return m_targets.lightIndexBuffer(); }
    GLuint particleTiles() const { return m_targets.particleTiles(); }
    GLuint particleIndexBuffer() const { return m_targets.particleIndexBuffer(); }
    GLuint pixelBuffer() const { return m_targets.pixelBuffer(); }
    GLuint classCounterBuffer() const { return m_targets.classCounterBuffer(); }
    GLuint indirectBuffer() const { return m_targets.indirectBuffer(); }
    GLuint minMaxDepthBuffer() const { return m_targets.minMaxDepthBuffer(); }
    GLuint outputTexture() const { return m_targets.outputTexture(); }
    GLuint outputView() const { return m_targets.outputView(); }
    GLuint vertexArray() const { return m_targets.vertexArray(); }
    GLuint blitProgram() const { return m_programs.blitProgram(); }
    GLuint resolveProgram() const { return m_programs.resolveProgram(); }
    CShadowCascades& shadows() { return m_shadows; }
    // Lowers the side of the sun's shadow cascades before initialize() (see deferred::shadowMapSizeForView).
    void limitShadowMapSize(int size) { m_shadows.limitMapSize(size); }
    SHaltonJitter& jitter() { return m_jitter; }

    GLGroupTimer& passTimer(EPass pass) { return m_timers[size_t(pass)]; }

private:
    void updateSamplePattern();
    int clampedSamples(int requested) const;

    SHaltonJitter m_jitter; // the renderer's own jitter sequences
    SParameters m_parameters;
    QOpenGLContext* m_context = nullptr;
    CPostEffects m_post;
    bool m_initialized = false;
    bool m_complete = false;
    bool m_firstResize = true;
    int m_samples = 0;
    int m_lightsPerTile = deferred::kMaxLightsPerTile;
    int m_frameCounter = 0;
    int m_warnedToneMap = -1;
    deferred::SRenderSizes m_sizes;
    std::vector<QPointF> m_samplePositions;

    CDeferredTargets m_targets;
    bool m_lightListsEmpty = false; // see lightListsEmpty(); false while the lists' content is unknown

    CDeferredPrograms m_programs;
    GLuint m_particleFields = 0;
    GLintptr m_particleFieldsOffset = 0;
    GLsizeiptr m_particleFieldsBytes = 0;

    CShadowCascades m_shadows;
    std::unique_ptr<IDeferredLighting> m_lighting;
    std::array<GLGroupTimer, PassCount> m_timers;
};
