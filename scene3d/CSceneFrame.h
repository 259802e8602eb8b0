#pragma once

#include "scene3d/SSceneSizes.h"
#include "scene3d/SceneDraws.h"
#include "scene3d/core/CFramePassRunner.h"
#include "scene3d/core/FrameCameraBlock.h"
#include "scene3d/core/FramePassPlan.h"
#include "scene3d/core/SHaltonJitter.h"
#include "scene3d/core/STile3D_2.h"
#include "scene3d/core/STileExchange.h"

#include "app/CTripleBuffer.h"
#include "app/GLObject.h"
#include "geo/CGeoCamera3D.h"
#include "geo/Matrix4x4D.h"
#include "net/CObjectTable.h"
#include "net/VisualTypes.h"

#include <QHash>
#include <QList>
#include <QSize>
#include <QVector>

#include <functional>

class AtmosphereGLModel;
class CSceneHostState;
class CSceneTileHandOver;
class IContextProvider;
struct CSceneRenderers;
struct RawOpenVRCamera;
struct SSharedCameraState;

// A GPU record of a fixed size, written through the mapped copy of a triple buffer.
template <int Bytes>
struct SGpuRecordBytes
{
    alignas(16) unsigned char bytes[Bytes];
};

// One image of the 3D view. The frame runs the pass plan (FramePassPlan.h) through its runner: it registers the
// function of every pass with the readiness it needs (CSceneFramePasses.cpp) and holds what the passes share within
// and between frames: the snapshot of tiles and objects it draws (beginFrame), the frame camera and projection, the
// render size, the triple-buffered camera, tile, cloud-layer and rain-point records with the fences of their slots,
// and the report of what ran. The passes of the scene's own (terrain, sky, clouds, lighting, precipitation) are in
// CSceneFrame.cpp, the renderers' steps in CSceneFrameObjects.cpp, CSceneFrameBuildings.cpp,
// CSceneFrameVegetation.cpp and CSceneFrameOverlays.cpp.
//
// It reaches the rest of the scene through SSceneContext: the renderers, the host state, the tile hand-over (whether
// anything is drawable), the shared camera state and tile exchange, the scene's own GL objects (made and released by
// the scene's GL set-up) and a few links. GUI thread only.
class CSceneFrame
{
public:
    // Records of the per-frame GPU buffers.
    static constexpr int kCameraBlockBytes = 688;
    static constexpr int kTileRecordBytes = scenedraw::kTerrainTileRecordBytes; // the terrain's tile record
    static constexpr int kTileBlockRecords = 2000;
    static constexpr int kCloudLayerBytes = 208;
    static constexpr int kMaxCloudLayers = 16; // the cloud layer block of the shaders holds as many
    static constexpr int kRainPointBytes = 80;
    static constexpr int kMaxRainPoints = 16;
    // Longest wait for a frame slot's fence.
    static constexpr int kFrameFenceTimeoutMs = 2000;

    using CameraBlockBuffer = CTripleBuffer<SGpuRecordBytes<kCameraBlockBytes>, 1>;
    using TileBlockBuffer = CTripleBuffer<SGpuRecordBytes<kTileRecordBytes>, kTileBlockRecords>;
    using CloudLayerBuffer = CTripleBuffer<SGpuRecordBytes<kCloudLayerBytes>, kMaxCloudLayers>;
    using RainPointBuffer = CTripleBuffer<SGpuRecordBytes<kRainPointBytes>, kMaxRainPoints>;
    // The wait for a frame slot's fence: called with the slot, the fence and the longest wait in nanoseconds;
    // returns what glClientWaitSync would.
    using FrameFenceWait = std::function<GLenum(int slot, GLsync fence, quint64 timeoutNs)>;

    // The scene's own GL objects the passes draw with (the scene's GL set-up makes and releases them).
    struct SSceneGLObjects
    {
        const GLBuffer& globalSettingsBuffer;
        const GLBuffer& preexposureBuffer;
        const GLBuffer& dropBuffer;
        const GLBuffer& starBuffer;
        const int& starCount;
        const GLTexture& coverageMask;
        const GLTexture& windTexture;
        const GLTexture& moonTexture;
        const GLProgram& terrainProgram;
        const GLProgram& terrainDepthProgram;
        const GLProgram& terrainShadowProgram;
        const GLProgram& moonProgram;
        const GLProgram& starProgram;
        const GLProgram& precipitationProgram;
    };

    struct SSceneLinks
    {
        std::function<bool()> makeCurrent;                // the view's context current (false: none)
        std::function<void()> collectPrograms;            // programs the workers finished, to their owners
        std::function<void(const DrawQueue&)> processObjects; // the host's objects and height queries of a snapshot
        std::function<void()> frameDrawn;                 // after each frame drawn (framesDrawn() counts it)
    };

    struct SSceneContext
    {
        CSceneRenderers& renderers;
        CSceneHostState& host;
        const CSceneTileHandOver& tileHandOver;
        SSharedCameraState& state;
        STileExchange* const& exchange;       // the scene's, null once it stopped its threads
        IContextProvider* const& provider;    // the view (null before init and after clean-up)
        AtmosphereGLModel* const& atmosphere; // the shared atmosphere model (null without)
        const SSceneSizes& sizes;
        // The symbol graphics of the objects that are lidar sensors.
        const QHash<qint64, SVisualObjectSymbolGraphicsSettings>& lidarGraphics;
        SSceneGLObjects gl;
        SSceneLinks links;
    };

    explicit CSceneFrame(SSceneContext context);
    CSceneFrame(const CSceneFrame&) = delete;
    CSceneFrame& operator=(const CSceneFrame&) = delete;

    // ---- the scene's side: snapshot, frame, GL life
    // The frame's snapshot of the tile thread's draw queue and of the shared camera state and objects (from the first
    // drawable tile on); with a stereo camera the two eye cameras.
    void beginFrame(const RawOpenVRCamera* stereo);
    // One image: nothing before the first drawable tile (the slot does not advance), else the plan's passes.
    void drawFrame(int eye);
    // The GL set-up's start of the frame clock, and the frame's records.
    void startClock(double nowMs) { m_frameState.start(nowMs); }
    void setInitialRenderSize(const QSize& size);
    void createBlockRecords();
    void createCloudRecords();
    // The clean-up: the records, the slots' fences and the cloud targets' size.
    void releaseGL();
    // A ray test writes the frame's camera and tile records of the current slot (false without records) and gives
    // the slot back (its fence, the next slot) when it is done.
    struct SSlotRecords
    {
        void* cameraRecord = nullptr;
        void* tileRecords = nullptr;
        GLuint cameraBuffer = 0;
        GLuint tileBuffer = 0;
    };
    bool takeSlot(SSlotRecords* slot);
    void slotUsed();

    // ---- steps of the frame (the passes call them in their order; tests call them with their own inputs)
    // The render size for a viewport: the deferred renderer's targets follow it (recreated only when it changes).
    void updateRenderTargets(const QSize& size);
    // Waits for the fence of a frame slot at most kFrameFenceTimeoutMs (logged when it expires) and drops it.
    // True when the slot's earlier frame is known to be done.
    bool waitForFrameSlot(int slot);
    // The cloud layer and rain point records of the current frame slot: index 0 .. slots - 1, null past the
    // scene's slots (logged once per frame object).
    void* cloudLayerRecord(int index);
    void* rainPointRecord(int index);
    // Writes the frame slot's camera block from the frame camera, binds it at uniform block 0, sets the star
    // program's rotation and leaves the star program bound.
    void updateCameraBlock();
    // The frame slot's cloud layer and rain point records from the cloud list (skipped when it is empty).
    void updateCloudInstances();
    // The frame slot's tile block: visible, object and further tiles, bound at storage block 3.
    void fillTileBlock(const QVector<STile3D_2>& visible, const QList<STile3D_2>& objectTiles,
                       const QList<STile3D_2>& further);
    void setDefaultDrawState();
    // The visible tiles into the bound G-buffer (and the wireframe overlay in wireframe mode).
    void drawTerrain(const QVector<STile3D_2>& visible);
    void drawStars();
    // t: the frame's clock time in seconds.
    void drawPrecipitation(double t);

    // ---- state
    QSize renderSize() const { return m_renderSize; }
    const SHaltonJitter& jitter() const { return m_jitter; }
    int frameSlot() const { return m_frameSlot; }
    quint64 framesDrawn() const { return m_framesDrawn; }
    bool frameFencePending(int slot) const { return slot >= 0 && slot < 3 && m_frameFences[slot].isValid(); }
    void setFrameFenceWait(FrameFenceWait wait) { m_frameFenceWait = std::move(wait); }
    const CameraBlockBuffer& cameraBlockBuffer() const { return m_cameraBlock; }
    const TileBlockBuffer& tileBlockBuffer() const { return m_tileBlock; }
    const CloudLayerBuffer& cloudLayerBuffer() const { return m_cloudLayers; }
    const RainPointBuffer& rainPointBuffer() const { return m_rainPoints; }
    bool waterVisible() const { return m_waterVisible; }
    int firstFurtherTileRecord() const { return m_firstFurtherTileRecord; }
    int cloudLayerCount() const { return m_cloudLayerCount; }
    int rainPointCount() const { return m_rainPointCount; }
    const SFrameCameraState& frameState() const { return m_frameState; }
    SFrameCameraState& frameState() { return m_frameState; }
    const SFrameRunReport& lastFrameReport() const { return m_frameReport; }
    CFramePassRunner& framePasses() { return m_framePasses; }
    const SFramePassInputs& lastFrameInputs() const { return m_frameInputs; }
    const DrawQueue& frameDrawQueue() const { return m_drawQueue; }
    const CObjectTable& frameObjects() const { return m_objects; }
    // The frame camera is eye camera 0; eye camera 1 is the second eye in stereo. The queries and the annotations
    // read the frame camera and the projection of the last frame.
    const CGeoCamera3D& eyeCamera(int eye) const { return eye == 1 ? m_secondEyeCamera : m_frameCamera; }
    const CGeoCamera3D& frameCamera() const { return m_frameCamera; }
    const Matrix4x4D& projection() const { return m_projection; }
    const Matrix4x4D& inverseProjection() const { return m_inverseProjection; }
    // The same to set (tests that place a camera without drawing a frame).
    CGeoCamera3D& frameCamera() { return m_frameCamera; }
    Matrix4x4D& projection() { return m_projection; }
    Matrix4x4D& inverseProjection() { return m_inverseProjection; }

private:
    void registerPasses();
    bool atmosphereTablesReady() const;
    // What a pass writes into the G-buffer: the emission alone (sky objects, glow sprites), the emission and the
    // packed surface (terrain, after the geometry of others), or those and the velocity (objects, buildings, trees;
    // the deferred renderer's own list). Sets the G-buffer's draw buffers and returns its framebuffer.
    enum class EGBufferOutputs
    {
        Emission,
        Surface,
        SurfaceAndVelocity
    };
    GLuint setGBufferOutputs(EGBufferOutputs outputs);
    // The renderers' frame slots and counts, set before the passes run.
    void beginRendererFrames();
    // The particle-field culling of the frame (for the next frame's vegetation), and the end of a frame without it.
    void cullParticleFieldsStep(int emitters);
    void endParticleFields();
    QVector<STile3D_2> recordedVisibleTiles() const;
    // The scene's own passes (CSceneFrame.cpp).
    void cameraBlockStep();
    void gbufferTargetStep();
    void drawTerrainStep();
    void drawStarsStep();
    void drawMoonStep();
    void waterTargetStep();
    void drawTerrainShadowStep();
    void cullLightsStep();
    void renderVolumetricClouds();
    void renderCloudLayers();
    void dispatchScattering();
    void lightingStep();
    void drawPrecipitationStep();
    // The objects and their effects (CSceneFrameObjects.cpp): the static animation of a snapshot, the frame's
    // object passes with the visible tiles (skipped with visual-mode bit 15), the effects (bit 12).
    void animateObjects(double timeMs);
    void prepareObjectsStep();
    void gatherObjectsStep();
    void drawObjectsStep();
    void drawObjectShadowCasters();
    void drawObjectLocalShadows();
    void drawObjectEffects();
    void drawPowerLinesStep();
    void drawLightImpostersStep();
    int drawSmokeAndParticles();
    void drawAfterburnersStep();
    // The halos of the visible lights in haze for the aerial scattering (bound at units 26 and 27); false when
    // there are none (no light nodes, visual-mode bits 13, 14 or 15).
    bool drawVolumetricLightHalos();
    // Buildings, bridges and water (CSceneFrameBuildings.cpp).
    void gatherBuildingsStep();
    void gatherBridgesStep();
    void drawBuildingGeometry(bool bridges);
    void drawBuildingShadows();
    void simulateWaterStep();
    void drawWaterStep();
    // Forests, trees and grass (CSceneFrameVegetation.cpp).
    void beginForestFrame();
    void buildGrassStep();
    void gatherForestTilesStep();
    void generateTreesStep();
    void drawForestGeometry(bool trees);
    void drawGrassStep();
    void drawForestShadows();
    // Tracks, tactical figures, lidar and ground symbols (CSceneFrameOverlays.cpp): drawn over the finished image
    // against the scene's depth copy.
    void updateTracksStep();
    void bindOverlayTarget();
    void drawTracksStep();
    void drawSymbolVolumesStep();
    void drawSymbolAreasAndLinesStep();
    void endOverlayStep();
    void prepareLidarFrame();
    void renderLidarDepthMaps();
    void renderLidarOverlays();
    void drawSymbolGraphics();

    // The context.
    CSceneRenderers& m_renderers;
    CSceneHostState& m_host;
    const CSceneTileHandOver& m_tileHandOver;
    SSharedCameraState& m_state;
    STileExchange* const& m_exchange;
    IContextProvider* const& m_provider;
    AtmosphereGLModel* const& m_atmosphere;
    const SSceneSizes& m_sizes;
    const QHash<qint64, SVisualObjectSymbolGraphicsSettings>& m_lidarGraphics;
    const SSceneGLObjects m_gl;
    const SSceneLinks m_links;

    // The plan's runner and what the last frame filled and ran.
    CFramePassRunner m_framePasses;
    SFramePassInputs m_frameInputs;
    SFrameRunReport m_frameReport;
    // What this frame's passes drew for the scattering.
    struct SFrameEffects
    {
        bool cloudSphere = false;
        bool volumetricLights = false;
        bool smoke = false;
        bool particles = false;
    };
    SFrameEffects m_frameEffects;
    // The particle emitters whose fields the deferred renderer's particle-field lists hold: the last culling's,
    // which the next frame's trees and grass sway in (0: the lists are empty).
    int m_fieldEmitters = 0;
    bool m_fieldsCulled = false; // this frame's particle-field culling ran
    double m_frameTime = 0.0; // the frame's clock time in seconds
    quint64 m_framesDrawn = 0;
    double m_measuredMs = 0.0; // frames timed for the pass log (viewer.framepasses) and their wall time so far
    int m_measuredFrames = 0;

    // The snapshot (beginFrame).
    DrawQueue m_drawQueue;
    CObjectTable m_objects;
    bool m_objectTilesLogged = false;
    CGeoCamera3D m_frameCamera;
    CGeoCamera3D m_secondEyeCamera;
    Matrix4x4D m_projection;
    Matrix4x4D m_inverseProjection;
    // The frame matrices besides projection and inverse projection above (a copy of the frame state's), the local
    // frame, the scene's clock, the sun and moon of the frame, use LiSPSM and night.
    SFrameCameraState m_frameState;

    // Targets and records.
    QSize m_renderSize{-1, -1};
    QSize m_cloudTargetSize; // the size the cloud targets of the volumetrics step were made for
    SHaltonJitter m_jitter;
    GLFence m_frameFences[3];
    int m_frameSlot = 0;
    FrameFenceWait m_frameFenceWait;
    CameraBlockBuffer m_cameraBlock;
    TileBlockBuffer m_tileBlock;
    RainPointBuffer m_rainPoints;
    CloudLayerBuffer m_cloudLayers;
    bool m_waterVisible = false;
    int m_firstFurtherTileRecord = 0;
    int m_tileRecordCount = 0;
    int m_rainPointCount = 0;
    int m_cloudLayerCount = 0;
    bool m_cloudSlotsLogged = false;
    bool m_rainSlotsLogged = false;
};
