#pragma once

#include "scene3d/CQueryResourceManager.h"
#include "scene3d/CResourceManager.h"
#include "scene3d/CSceneFrame.h"
#include "scene3d/CSceneHostState.h"
#include "scene3d/CSceneHeightRequests.h"
#include "scene3d/CSceneQueries.h"
#include "scene3d/CSceneRenderers.h"
#include "scene3d/CSceneTileHandOver.h"
#include "scene3d/SSceneSizes.h"
#include "scene3d/core/CStartupStatus.h"
#include "scene3d/core/CTileManager.h"
#include "scene3d/core/IVisualScene.h"
#include "scene3d/core/PreparedTileData.h"
#include "scene3d/core/RawOpenVRCamera.h"
#include "scene3d/core/STile3D_2.h"
#include "scene3d/core/STileExchange.h"
#include "scene3d/core/STileHeightPool.h"

#include "app/GLObject.h"

#include "net/CAgeOrder.h"
#include "render/objects/CObjectAnnotations.h"
#include "render/lidar/CLidarRenderer.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QPointer>
#include <QTimer>

#include <array>
#include <functional>
#include <memory>
#include <vector>

class AtmosphereGLModel;
class CDeferredRenderer;
class CEffectRenderer;
class CObjectRenderer;
class COverlay2D;
class CProgramPreparation;
class CTerrainMapProcessor;
class CTrackManager;
class CWarpRenderer;
class CWaterRenderer;
class IHeightQueryBackend;
class QOffscreenSurface;
class QOpenGLContext;
class QThread;
struct SSharedCameraState;
namespace forest
{
class CForestRenderer;
}

// The 3D scene. The 3D view draws it through IDrawableScene, the visual controller updates it through
// IVisualScene's slots, and it owns three workers on threads of their own: the tile manager on the tile thread (no
// GL context), the resource manager on the resource thread and the query resource manager on the query thread (each
// with a GL context sharing the view's). It talks to its workers only through the signals and slots below; every
// connection to a worker is queued, and pointers to prepared tiles and GL fences cross as plain values that take
// their ownership with them.
//
// Each job behind the interface is held by a class of its own, which the scene makes and delegates to: what the
// host's commands set (CSceneHostState), the renderers (CSceneRenderers), the tiles the resource thread hands over
// (CSceneTileHandOver), the terrain height requests (CSceneHeightRequests), the terrain and screen-ray queries
// (CSceneQueries) and the frame (CSceneFrame, docs/frame.md). The scene keeps its start-up, its workers, the GL
// side of the host's commands with the GL objects of its own, and the renderers' life.
//
// Start-up: the constructor starts the three threads; init() (from the view, its context current) builds the GL
// objects and hands a shared context to each GL worker; when both report ready the scene logs "glReady" and emits
// startWork() once. A worker that does not report within the hand-over time-out is logged and reported to the
// start failure handler (the view shows it); nothing waits for it.
//
// The meta-object order continues IVisualScene's and is part of the interface: signals 0-13, slots 14-24.
class CGeoScene3D_2 : public IVisualScene
{
    Q_OBJECT

public:
    // Records of the frame's tile block (the frame holds the per-frame GPU buffers), and the scene's buffers.
    static constexpr int kTileBlockRecords = CSceneFrame::kTileBlockRecords;
    static constexpr int kGlobalSettingsBytes = 116;
    static constexpr int kPreexposureBytes = 16;
    static constexpr int kWindTexels = CSceneHostState::kWindTexels;
    // Longest the destructor waits for the three worker threads together.
    static constexpr int kThreadStopMs = 5000;
    // During a quit they get what is left of the quit deadline but this much, which the rest of the quit needs.
    static constexpr int kQuitMarginMs = 300;
    // Longest wait for a frame slot's fence.
    static constexpr int kFrameFenceTimeoutMs = CSceneFrame::kFrameFenceTimeoutMs;

    // state: the 3D view's shared camera state (not owned); without one the scene keeps a private one.
    explicit CGeoScene3D_2(SSharedCameraState* state = nullptr, const SSceneSizes& sizes = SSceneSizes());
    ~CGeoScene3D_2() override;

    // Registers every type that crosses threads in the scene's signals (the constructor does it too).
    static void registerSignalTypes();

    // ---- IUpdatableVisualScene
    void attachOverlayScene(IOverlayScene2D* scene, int id) override;
    void setWarpChannel(const SWarpChannel& c) override;
    void setTime(const SVisualTime& t) override;
    void setScreenSettings(const SVisualScreen& a) override;
    void setAtmosphere(const SVisualAtmosphere& a) override;
    void setWinds(const QList<SVisualWind>& w) override;
    void setClouds(const QList<SVisualCloud>& c) override;
    void setFogs(const QList<SVisualFog>& f) override;
    void setObjectAnimation(const SVisualObjectHead& h, const QByteArray& p) override;
    void setObjectTrack(qulonglong n, const QVector<SVisualObjectTrackPoint>& p,
                        const SVisualObjectTrackSettings& s) override;
    void setObjectLabel(qulonglong n, const QStringList& l, const SVisualObjectLabelSettings& c) override;
    void setObjectSymbolGraphics(qulonglong n, const SVisualObjectSymbolGraphicsSettings& c) override;
    void setObjectVideoFrame(qulonglong n, const SVisualObjectVideoFrameSettings& s, const QByteArray& f) override;
    void setEventLabel(const SVisualPoint& p, const QStringList& l, const QColor& c) override;
    void setVisualMode(const SVisualMode& m) override;
    void setSymbolLines(const QList<SSymbolFigure>& f) override;
    void setSymbolAreas(const QList<SSymbolFigure>& f) override;
    void setSymbolVolumes(const QList<SSymbolFigure>& f) override;
    void clean(const SVisualClean& c) override;
    void setObjectXml(ushort c, const QString& x) override;
    void requestTerrainAltitude(const SVisualTerrainAltitudeRequest& r) override;
    void requestTerrainIntersection(const SVisualTerrainIntersectionRequest& r) override;
    void requestScreenRayIntersection(const QPoint& pos) override;
    void setTileAnswer(const TileAnswer& a) override; // emits setTileResources
    void setHdr(float val) override;                  // does nothing
    void setObjectData(const Object3DAnswerData& data) override;
    void cancelRequests() override; // emits resetFilter, nothing else
    void addTime(qlonglong s) override;
    void setStars(const QList<SStarData>& s) override;
    // Stores the record and uploads it whole into the global settings buffer (also when it did not change).
    void setGlobalSettings(const GlobalVisualSettings& s) override;

    // ---- IDrawableScene
    // Builds the scene's GL objects in the view's context and hands shared contexts to the GL workers.
    void init(IContextProvider* view) override;
    // Releases every GL object of init(); the scene returns to its state before it.
    void cleanup() override;
    // Once a paint: answers height requests and asks the tile thread for the next selection (after the star list).
    void updateTiles() override;
    void drawFrame(int eye) override;
    void beginFrame(const RawOpenVRCamera* stereo) override;
    void paintOverlay(QPainter* painter) override;
    // Puts the finished image on the target: with a 2D overlay drawn over it, then blitted at the render size or
    // scaled by the copy program.
    void present(GLuint targetFramebuffer, const QRect& viewport) override;
    void bindResultTexture(uint unit) override;
    void processPendingTiles(float budgetMs) override;
    // The shared camera's view, projection and size are those of the last frame drawn (false before the first).
    bool cameraStill() const override;
    // Tiles are queued for processPendingTiles, or forest imposter work waits for its budget.
    bool tileWorkWaits() const override;
    // The readiness the scene reports (readyChanged): the tile thread has what it wants, and the last frame (if
    // any) left nothing out.
    bool sceneReady() const override { return m_readyReported; }

    // Hands GL contexts to the two GL workers (resource manager first, then query manager), with the view's
    // context current: one context that shares objects with viewContext and one offscreen surface per worker,
    // both made here on the GUI thread. Each worker's ready(int) is connected to contextReady(int), and
    // createResourceContext to the worker's onMainContextInitialized(QOpenGLContext*, QOffscreenSurface*) only
    // around its own emission, so each worker receives exactly one call. When both have not reported ready
    // within the hand-over time-out, the missing ones are logged and a missing resource context is reported to
    // the resource tables (so nothing waits for its mesh pool). Returns false (logged) when the shared context
    // cannot be made or a worker lacks the slot or signal.
    bool createWorkerContexts(QOpenGLContext* viewContext, QObject* resourceWorker, QObject* queryWorker);
    // The same for the scene's own workers and the view's context (init() calls it once).
    bool createWorkerContexts();
    // How long the hand-over waits for both workers (product default 10 s); while it waits, the wait ends ms from
    // now.
    void setHandOverTimeout(int ms);
    bool isWorking() const { return m_workStarted; }
    // Stops the tile, resource and query threads now (the destructor does it otherwise); a program that quits stops
    // them before it ends. Their deadline is kThreadStopMs, or what is left of the quit deadline during a quit.
    void stopWorkerThreads() { stopThreads(); }
    // A worker thread did not stop in time and is left to finish on its own (what it reads stays allocated).
    bool workersLeftRunning() const { return m_workersAbandoned; }
    // Called with a user-facing text when the scene cannot start its work (a worker's GL context failed).
    void setStartFailureHandler(std::function<void(const QString&)> handler);

    // Passes a fence of the GUI thread's context to the resource thread with flushSync. The receiver owns the
    // fence from then on; without a receiver the fence is deleted here.
    void handOverFlushFence(GLFence fence);

    // The cloud layer and rain point records of the current frame slot: index 0 .. slots - 1, null past the
    // scene's slots (logged once per scene).
    void* cloudLayerRecord(int index) { return m_frame->cloudLayerRecord(index); }
    void* rainPointRecord(int index) { return m_frame->rainPointRecord(index); }

    // ---- state for the frame and for tests
    const SSceneSizes& sizes() const { return m_sizes; }
    CEffectRenderer* effectRenderer() const { return m_renderers.effects.get(); }
    STileExchange* tileExchange() const { return m_exchange; }
    CTileManager* tileManager() const { return m_tileManager; }
    CResourceManager* resourceManager() const { return m_resourceManager; }
    CQueryResourceManager* queryResourceManager() const { return m_queryManager; }
    QThread* tileThread() const { return m_tileThread; }
    QThread* resourceThread() const { return m_resourceThread; }
    QThread* queryThread() const { return m_queryThread; }
    IContextProvider* contextProvider() const { return m_provider; }
    QSize renderSize() const { return m_frame->renderSize(); }
    CDeferredRenderer* deferredRenderer() const { return m_renderers.deferred.get(); }
    CWarpRenderer* warpRenderer() const { return m_renderers.warp.get(); }
    // Object tracks and tactical figures (built with the scene).
    CTrackManager* trackManager() const { return m_renderers.trackManager.get(); }
    // The FFT water of the frame's water pass (built with the scene, its GL objects by init).
    CWaterRenderer* waterRenderer() const { return m_renderers.water.get(); }
    // Forests, trees and grass (built by init; null before).
    forest::CForestRenderer* forestRenderer() const { return m_renderers.forest.get(); }
    AtmosphereGLModel* atmosphereModel() const { return m_atmosphere; }
    COverlay2D* overlay() const { return m_renderers.overlay.get(); }
    const std::vector<CachedTilePtr>& tileSlots() const { return m_tileSlots; }
    const STileHeightPool& heightPool() const { return m_heightPool; }
    const GlobalVisualSettings& globalSettings() const { return m_host.globalSettings(); }
    GLuint globalSettingsBuffer() const { return m_globalSettingsBuffer; }
    GLuint coverageMaskTexture() const { return m_coverageMask; }
    GLuint windTexture() const { return m_windTexture; }
    GLuint preexposureBuffer() const { return m_preexposureBuffer; }
    GLuint dropBuffer() const { return m_dropBuffer; }
    const CSceneFrame::CameraBlockBuffer& cameraBlockBuffer() const { return m_frame->cameraBlockBuffer(); }
    const CSceneFrame::TileBlockBuffer& tileBlockBuffer() const { return m_frame->tileBlockBuffer(); }
    const CSceneFrame::CloudLayerBuffer& cloudLayerBuffer() const { return m_frame->cloudLayerBuffer(); }
    const CSceneFrame::RainPointBuffer& rainPointBuffer() const { return m_frame->rainPointBuffer(); }
    const QList<SVisualCloud>& clouds() const { return m_host.clouds(); }
    // The define lines the terrain fragment stage was built with (see terrainFragmentDefines).
    const QByteArray& terrainFragmentPrefix() const { return m_terrainDefines; }
    // Pending terrain-intersection queries in arrival order; the first is in flight.
    const QList<rayquery::SRayIntersectionQuery>& rayQueries() const { return m_queries->rayQueries(); }
    double timeBase() const { return m_frame->frameState().timeBase; }
    quint64 frameCounter() const { return m_frame->frameState().frameCounter; }
    // The frame state the camera block carries from frame to frame (clock, matrices, sun and moon, night).
    const SFrameCameraState& frameState() const { return m_frame->frameState(); }
    SFrameCameraState& frameState() { return m_frame->frameState(); }

    // ---- steps of the frame, for tests and benchmarks that run them with inputs of their own (the frame runs them
    // in its passes)
    // Writes the frame slot's camera block from the frame camera, binds it at uniform block 0, sets the star
    // program's rotation and leaves the star program bound.
    void updateCameraBlock() { m_frame->updateCameraBlock(); }
    // The frame slot's cloud layer and rain point records from the cloud list (skipped when it is empty).
    void updateCloudInstances() { m_frame->updateCloudInstances(); }
    // The frame slot's tile block: visible, object and further tiles, bound at storage block 3.
    void fillTileBlock(const QVector<STile3D_2>& visible, const QList<STile3D_2>& objectTiles,
                       const QList<STile3D_2>& further)
    {
        m_frame->fillTileBlock(visible, objectTiles, further);
    }
    bool waterVisible() const { return m_frame->waterVisible(); }
    int rainPointCount() const { return m_frame->rainPointCount(); }
    // The render size for a viewport: the deferred renderer's targets follow it (recreated only when it changes).
    void updateRenderTargets(const QSize& size) { m_frame->updateRenderTargets(size); }
    // The triple-buffer slot the next frame writes and the frames drawn so far (frames before the first cached tile
    // are not drawn and do not count).
    int frameSlot() const { return m_frame->frameSlot(); }
    quint64 framesDrawn() const { return m_frame->framesDrawn(); }
    // Whether the frame that used a slot has left its fence (waited for before the slot is written again).
    bool frameFencePending(int slot) const { return m_frame->frameFencePending(slot); }
    // The wait for a frame slot's fence: the default is glClientWaitSync; tests hold fences back with their own.
    // Called with the slot, the fence and the longest wait in nanoseconds; returns what glClientWaitSync would.
    void setFrameFenceWait(CSceneFrame::FrameFenceWait wait) { m_frame->setFrameFenceWait(std::move(wait)); }
    // The aerial scattering program of the frame's volumetrics step (0 when it failed to build: the scattering
    // results then stay as they are).
    GLuint scatteringProgram() const;

    // The define lines of the terrain fragment stage: the normal-map and surface-data lines when those switches
    // are on, and always the colour compression line.
    static QByteArray terrainFragmentDefines(bool normalMap, bool surfaceData);
    // Reads the precipitation drop points: a big-endian data stream of a 32-bit count and four doubles a point.
    // At most capacity points are read; a short or missing file gives the points it holds (none for a missing
    // one).
    static QVector<float> readDropPoints(const QString& fileName, int capacity);
    // The process-wide atmosphere model and the number of scenes that use it.
    static AtmosphereGLModel* sharedAtmosphereModel();
    static int atmosphereUseCount();
    // Where the atmosphere keeps its finished tables: the program's Data directory (next to the directory of the
    // program), unless set here first ("" keeps none). Read when the shared model is made.
    static void setAtmosphereCacheDirectory(const QString& directory);
    static QString atmosphereCacheDirectory();
    // False while the atmosphere's first table set is still being made: the passes that read the tables wait.
    bool atmosphereTablesReady() const;
    // The long start stages report their progress here; the view shows its text while the scene starts.
    CStartupStatus& startupStatus() { return m_startupStatus; }
    // The scene's own start stages: from its GL set-up to both workers' contexts (startWork), and from then to the
    // first frame drawn with terrain.
    static constexpr const char* kContextStage = "opening the GL contexts";
    static constexpr const char* kFirstTilesStage = "loading the first tiles";

    // ---- state set by the controller's commands, as the host state stores it
    // The scene's date and time (UTC) and the clock time (ms) at which it was last set.
    const QDateTime& dateTime() const { return m_host.dateTime(); }
    double dateStamp() const { return m_host.dateStamp(); }
    bool depthOfFieldOn() const { return m_host.depthOfFieldOn(); }
    float depthOfFieldA() const { return m_host.depthOfFieldA(); }
    float depthOfFieldB() const { return m_host.depthOfFieldB(); }
    bool postProcessingFlag() const { return m_host.postProcessingFlag(); }
    float screenValue() const { return m_host.screenValue(); }
    // Unit vector (east, north) of the wind at the ground and its speed (m/s).
    QPointF groundWindDirection() const { return m_host.groundWindDirection(); }
    float groundWindSpeed() const { return m_host.groundWindSpeed(); }
    bool anyWind() const { return m_host.anyWind(); }
    // Index of the first cloud of type 14 in the cloud list, -1 without one.
    int specialCloudIndex() const { return m_host.specialCloudIndex(); }
    const QList<SVisualFog>& fogs() const { return m_host.fogs(); }
    bool fogChanged() const { return m_host.fogChanged(); }
    const SVisualMode& visualMode() const { return m_host.visualMode(); }
    bool starsReceived() const { return m_host.starsReceived(); }
    GLuint starBuffer() const { return m_starBuffer; }
    int starCount() const { return m_starCount; }
    // Per object, from its track settings: the minimum angular size word and whether the model is hidden.
    using STrackSettings = CSceneHostState::STrackSettings;
    const QHash<qint64, STrackSettings>& trackSettings() const { return m_host.trackSettings(); }
    // Object labels, event labels (by their point), video frames and symbol graphics; clean() empties them.
    using SVideoFrame = CObjectAnnotations::SVideoFrame;
    using SObjectLabel = CObjectAnnotations::SObjectLabel;
    using SEventLabel = CObjectAnnotations::SEventLabel;
    const QHash<quint64, SVideoFrame>& videoFrames() const { return m_host.annotations().videoFrames(); }
    const QHash<quint64, SObjectLabel>& objectLabels() const { return m_host.annotations().objectLabels(); }
    const QHash<CObjectAnnotations::SPointKey, SEventLabel>& eventLabels() const
    {
        return m_host.annotations().eventLabels();
    }
    CObjectAnnotations& annotations() { return m_host.annotations(); }
    // The logo as last painted (scaled to the view, at most kMaxLogoSide: the painter scales it further for a
    // larger view), null before.
    static constexpr int kMaxLogoSide = 2048;
    const QImage& scaledLogo() const { return m_scaledLogo; }
    // Objects recorded as lidar sensors, with their type (2 or 3): at most kMaxLidarSensors; one more drops the one
    // set longest ago (one log line), with its cube.
    static constexpr int kMaxLidarSensors = 256;
    const QHash<qint64, int>& lidarSensors() const { return m_lidarSensors; }
    // The lidar renderer, made with the first sensor (null before); the sizes it is made with.
    CLidarRenderer* lidarRenderer() const { return m_renderers.lidar.get(); }
    void setLidarParameters(const CLidarRenderer::SParameters& p) { m_lidarParameters = p; }
    // The process-wide plain-colour switch, the renderers' "usePlainColor" (bit 28 of the visual mode).
    static bool plainColorSwitch();

    // The wind texture's 40 texels (east, north) at 0, 500, ... 19500 m from wind layers in ascending altitude.
    static QVector<QPointF> windTexels(const QList<SVisualWind>& layers);
    // A star's record of the star buffer: sin a cos d, sin d, cos a cos d and 108400 * 10^(-0.4 m).
    static std::array<float, 4> starRecord(const SStarData& star);

    // ---- terrain heights and object value sets
    // Height queries run on the terrain map processor unless a test sets a back end of its own (null: the
    // processor again). Not owned.
    void setHeightQueryBackend(IHeightQueryBackend* backend) { m_heightRequests->setHeightQueryBackend(backend); }
    CTerrainMapProcessor* terrainMapProcessor() const { return m_renderers.terrainMaps.get(); }
    // Terrain height requests (1101) pending at once: one more drops the one waiting longest, unanswered (one log
    // line). Terrain-intersection requests (1102) waiting behind the one in flight: one more drops the oldest
    // waiting one, unanswered.
    static constexpr int kMaxPendingRequests = CSceneHeightRequests::kMaxPendingRequests;
    static constexpr int kMaxRayQueries = CSceneQueries::kMaxRayQueries;
    void setRequestTimeout(double ms) { m_heightRequests->setRequestTimeout(ms); }
    const QHash<qint64, SHeightQuery>& objectHeightQueries() const { return m_heightRequests->objectQueries(); }
    const QHash<qint64, SHeightQuery>& pendingTerrainRequests() const { return m_heightRequests->pendingRequests(); }
    bool cameraAnswerOn() const { return m_heightRequests->cameraAnswerOn(); }
    // Model type of the marker an object leaves where it went below the ground.
    static constexpr quint16 kCrashMarkerType = CSceneHeightRequests::kCrashMarkerType;
    // The last description per object type and the type templates (packets with object id 0); see CSceneHostState.
    const QHash<quint16, QString>& objectXml() const { return m_host.objectXml(); }
    const QHash<quint16, CSceneHostState::SObjectValueSet>& typeTemplates() const { return m_host.typeTemplates(); }
    // What the last frame ran, against the plan of its inputs.
    const SFrameRunReport& lastFrameReport() const { return m_frame->lastFrameReport(); }
    // The last frame drawn left out a planned pass whose programs were not ready yet (false before any frame).
    bool lastFrameLeftOut() const { return !m_frame->lastFrameReport().notReady.empty(); }
    // The tile thread's side of it: it has every tile it wants.
    bool tileThreadReady() const { return m_tileThreadReady; }
    // The workers that build the view's programs (null before init and after clean-up). Programs come to their
    // owners at the start of each frame; a pass whose programs have not come yet is left out.
    CProgramPreparation* programPreparation() const { return m_programPreparation.get(); }
    // Workers of the program preparation the next init starts (0: from the processor count).
    void setProgramWorkers(int workers) { m_programWorkers = workers; }
    // Test tool: hands over programs as they come until all have come or ms have passed (true when all came).
    // Tests that draw frames right after init call it; the view never waits.
    bool waitForPrograms(int ms = 120000);
    // Measuring: off, the program preparation hands programs over without their warm-ups (on by default).
    void setProgramWarmUps(bool on);
    // Test hook for the program preparation (the running one and the one the next init starts): programs whose
    // name it holds are kept back from their owners.
    void setProgramHoldBack(std::function<bool(const QString& name)> hold);
    // The same for every scene built from now on (tests whose view sets itself up as it is shown).
    static void setNewSceneProgramHoldBack(std::function<bool(const QString& name)> hold);
    // The runner of the frame's passes (benchmarks time its passes).
    CFramePassRunner& framePasses() { return m_frame->framePasses(); }
    const SFramePassInputs& lastFrameInputs() const { return m_frame->lastFrameInputs(); }
    // The frame's snapshot (beginFrame).
    const DrawQueue& frameDrawQueue() const { return m_frame->frameDrawQueue(); }
    const CObjectTable& frameObjects() const { return m_frame->frameObjects(); }
    CObjectRenderer* objectRenderer() const { return m_renderers.objectRenderer.get(); } // null before init
    const CGeoCamera3D& eyeCamera(int eye) const { return m_frame->eyeCamera(eye); }
    bool tilesReady() const { return m_tileHandOver->tilesReady(); }

    // ---- pending tiles (the tile hand-over holds them)
    const QList<TProcessedTile>& pendingTiles() const { return m_tileHandOver->pendingTiles(); }
    // True once the first prepared tile of level 0 came in (the intro started).
    bool introStarted() const { return m_tileHandOver->introStarted(); }
    // The test of an upload fence: true when it has passed. The default asks GL with a zero time-out; tests hold
    // fences back with their own.
    void setFencePoll(std::function<bool(void*)> poll) { m_tileHandOver->setFencePoll(std::move(poll)); }
    // The millisecond clock the pending tiles measure their budget with (the high-resolution clock unless a test
    // replaces it).
    void setTileClock(std::function<double()> clock) { m_tileHandOver->setTileClock(std::move(clock)); }
    // Tiles finished on the GUI thread by every scene of the process.
    static quint64 processedTileTotal();

signals:
    void flushSync(void* sync);                                                          // 0
    void resetCache();                                                                   // 1: never emitted
    void insertTilesToCache(PreparedTileData*);                                          // 2
    void updateTilesToDraw(const RawOpenVRCamera* stereo);                               // 3
    void resetFilter();                                                                  // 4
    void createResourceContext(QOpenGLContext* mainContext, QOffscreenSurface* surface); // 5
    void setTileResources(TileAnswer answer);                                            // 6
    void setObjectResources(Object3DAnswerData answer);                                  // 7
    void selectRayIntersectionTiles(uint, Vector3D, Vector3D);                           // 8
    void waitForIntersectionTest(uint, void*, uint);                                     // 9
    void waitForScreenRayIntersectionTest(uint, QPointF, void*, uint);                   // 10
    void releaseAnswer(PreparedTileData*);                                               // 11
    void linkedObjectHeightChanged(qulonglong);                                          // 12
    void reliefHeightUnderCameraChanged(float h);                                        // 13

public slots:
    virtual void onPushTile(TProcessedTile);                                   // 14
    void contextReady(int);                                                    // 15
    void freeAnswer(PreparedTileData* answer);                                 // 16
    void onScreenRayIntersectionTestReady(uint id, QPointF pos, float depth);  // 17
    virtual void onRayIntersectionTilesReady(uint id, QList<STile3D_2> tiles); // 18
    virtual void onIntersectionTestReady(uint id, float distance, uint matID); // 19
    void onFirstQueryReady();                                                  // 20: does nothing
    virtual void updateTileCache(PreparedTileData*);                           // 21
    // The slot owns sync (a fence of the resource context, or null): GLFence::adopt it.
    virtual void updateObjectCache(Object3DAnswerData answer, void* sync); // 22
    virtual void processHeightRequests();                                  // 23
    virtual void processObjects(DrawQueue tileExchange);                   // 24

protected:
    // The frame (tests of a scene reach its camera and projection through it).
    CSceneFrame& frame() { return *m_frame; }
    // Set when the scene takes in its first tile data: terrain and screen-ray requests are dropped before.
    bool m_queryReady = false;

private:
    CStartupStatus m_startupStatus;

    // The object renderer's life and its caches (SceneObjects.cpp); the frame draws the objects.
    void initObjects();
    void releaseObjects();
    void updateObjectTypes(PreparedTileData* data);
    void updateObjectModels(const Object3DAnswerData& answer, void* sync);
    void setObjectTrackSettings(qint64 id, bool hideModel, float angularSize);
    void cleanObjectTracks(quint64 id);
    // Lidar sensors (SceneLidar.cpp): their symbol graphics, the renderer made with the first.
    void setLidarSymbolGraphics(qulonglong n, const SVisualObjectSymbolGraphicsSettings& c);
    void releaseLidar();
    // The effect renderer's life and the object light maps of tiles (SceneEffects.cpp).
    void initEffects();
    void releaseEffects();
    // The object light maps a finished tile asks for (its vector tile's (slot, type id) list), before its maps.
    void updateTileLightMaps(PreparedTileData* data);

    // The building renderer's life and its type tables (SceneBuildings.cpp).
    void initBuildings();
    void releaseBuildings();
    void updateBuildingTypes(PreparedTileData* data);

    // The forest renderer's life and its tables fed from prepared tiles (SceneForest.cpp).
    void initForest();
    void releaseForest();
    void updateForestCache(PreparedTileData* data);
    // The forest tiles' tree generation (SceneForestGeneration.cpp).
    void initForestGeneration();

    void checkHandOver();
    void startWorkWhenReady();
    bool makeCurrent();
    void startThreads();
    void stopThreads();
    void buildPrograms();
    void createCloudsAndPrecipitation();
    void createCoverageMask();
    // The month of the scene's time for the tile and resource threads; a change of season renews the tile cache.
    void setSceneMonth(int month);
    void createMoonTexture();
    void createDropBuffer();
    // Releases a prepared tile here, with the view's context current: used by the clean-up, when the resource
    // thread may be gone.
    void releasePreparedHere(PreparedTileData* data);
    // The water's GL life (SceneWater.cpp).
    void initWater();
    void releaseWater();
    // Hands the programs the workers finished to their owners and reports the progress.
    void collectPrograms();
    // The tile thread's readiness; the scene reports it once a frame has left nothing out.
    void onTilesReadyChanged(bool ready);
    void stopProgramPreparation();
    void updateReadiness();
    std::unique_ptr<CProgramPreparation> m_programPreparation;
    int m_programWorkers = 0;
    bool m_programWarmUps = true;
    std::function<bool(const QString& name)> m_programHoldBack;
    bool m_tileThreadReady = false;
    bool m_readyReported = false;

    // Hand-over of the worker contexts.
    std::unique_ptr<QOpenGLContext> m_workerShareContext;
    std::unique_ptr<QOffscreenSurface> m_workerSurfaces[2];
    QTimer m_handOverTimer;
    int m_handOverTimeoutMs = 10000;
    bool m_viewContextReady = false;
    bool m_workerReady[2] = {false, false}; // resource (1), query (2)
    bool m_workStarted = false;
    std::function<void(const QString&)> m_startFailureHandler;

    SSceneSizes m_sizes;
    GLBuffer m_globalSettingsBuffer;
    std::unique_ptr<SSharedCameraState> m_ownState; // only without a state from the view
    SSharedCameraState* m_state = nullptr;
    CSceneHostState m_host;
    STileExchange* m_exchange = nullptr;
    std::vector<CachedTilePtr> m_tileSlots;
    STileHeightPool m_heightPool;
    IContextProvider* m_provider = nullptr;
    QThread* m_tileThread = nullptr;
    QThread* m_resourceThread = nullptr;
    QThread* m_queryThread = nullptr;
    const RawOpenVRCamera* m_stereoCamera = nullptr; // the last frame's, for the tile thread's next selection
    AtmosphereGLModel* m_atmosphere = nullptr;
    // The last accepted display channel for the warp output, applied as soon as the view's context can be made
    // current (at the latest by present).
    std::unique_ptr<SWarpChannel> m_pendingWarpChannel;
    void applyWarpChannel();
    // The workers live on their threads and are deleted there when the thread finishes; the guards turn null then.
    QPointer<CTileManager> m_tileManager;
    QPointer<CResourceManager> m_resourceManager;
    QPointer<CQueryResourceManager> m_queryManager;
    GLTexture m_coverageMask;
    GLTexture m_windTexture;
    GLBuffer m_dropBuffer;
    int m_dropPointCount = 0;
    GLBuffer m_starBuffer;
    int m_starCount = 0;
    GLBuffer m_preexposureBuffer;

    // The scene's own programs and the moon texture.
    GLProgram m_terrainProgram;
    GLProgram m_terrainDepthProgram;
    GLProgram m_terrainShadowProgram;
    GLProgram m_moonProgram;
    GLProgram m_starProgram;
    GLProgram m_precipitationProgram;
    GLTexture m_moonTexture;
    QByteArray m_terrainDefines;
    // Quality switches of the terrain surface: on when the GPU has more than 3 GiB.
    bool m_normalMaps = false;
    bool m_surfaceData = false;
    bool m_workersAbandoned = false;
    bool m_threadsStopped = false;

    // Objects that are lidar sensors, with their type (SceneLidar.cpp).
    QHash<qint64, int> m_lidarSensors;
    // The logo (SceneOverlay.cpp).
    QImage m_logo;
    QImage m_scaledLogo;
    int m_logoSide = -1;
    void initOverlay();
    void releaseOverlay();
    CLidarRenderer::SParameters m_lidarParameters;
    QHash<qint64, SVisualObjectSymbolGraphicsSettings> m_lidarGraphics; // the symbol graphics of sensor objects
    CAgeOrder<qint64> m_lidarOrder{"lidar sensors", kMaxLidarSensors};
    // Uploads the host state's last star list (again when the GL objects are made anew).
    void uploadStars();

    // Terrain heights (made with the tile exchange).
    std::unique_ptr<CSceneHeightRequests> m_heightRequests;
    // Counts an object answer into the bytes waiting for the resource thread; false (dropped, logged once) when it
    // would pass their bound and others are waiting.
    bool admitAnswer(qint64 bytes);
    qint64 m_droppedAnswers = 0;

    // The tile hand-over (made with the tile exchange).
    std::unique_ptr<CSceneTileHandOver> m_tileHandOver;
    // The frame: its plan and passes, targets, records and snapshot (made after the tile hand-over).
    std::unique_ptr<CSceneFrame> m_frame;
    // Terrain-intersection and screen-ray queries (they read the frame's camera).
    std::unique_ptr<CSceneQueries> m_queries;

    // The renderers (last: they go first, while what they point at is still there).
    CSceneRenderers m_renderers;
};

// The resource thread's side of flushSync: takes over the fence, waits for it (first without, then with the
// flush bit, at most timeoutNs) and deletes it. A null fence is nothing to wait for. Returns the wait's result
// (GL_ALREADY_SIGNALED, GL_CONDITION_SATISFIED, GL_TIMEOUT_EXPIRED logged, GL_WAIT_FAILED logged).
GLenum finishFlushSync(void* sync, quint64 timeoutNs = 2000000000ull);
