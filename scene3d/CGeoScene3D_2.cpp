// The 3D scene (CGeoScene3D_2): its construction, the worker threads and the hand-over of their GL contexts, the
// shared atmosphere model, and the programs built on workers with the readiness they hold back. The rest of the
// scene is in files named after their job: SceneGLSetup.cpp, SceneOutput.cpp, SceneHostCommands.cpp and each
// renderer's Scene*.cpp file (its life and caches); the frame with its plan and passes is CSceneFrame
// (CSceneFrame*.cpp), what the host's commands set is stored by CSceneHostState, the renderers are held by
// CSceneRenderers, the tiles the resource thread hands over are finished by CSceneTileHandOver, the terrain height
// requests answered by CSceneHeightRequests and the terrain and screen-ray queries by CSceneQueries.
#include "scene3d/CGeoScene3D_2.h"

#include "app/CProgramPreparation.h"
#include "app/DiagnosticsLog.h"
#include "app/GLCurrent.h"
#include "app/IContextProvider.h"
#include "app/IViewer.h"
#include "app/SStartupSettings.h"
#include "net/SSharedCameraState.h"
#include "net/WorkerShutdown.h"
#include "render/clouds/CAerialScattering.h"
#include "render/clouds/CCloudLayerRenderer.h"
#include "render/clouds/CVolumetricClouds.h"
#include "render/deferred/AtmosphereGLModel.h"
#include "render/deferred/CDeferredRenderer.h"
#include "terrain/water/CWaterRenderer.h"
#include "render/tracks/CTrackManager.h"
#include "scene3d/core/COverlay2D.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/IHeightQueryBackend.h"
#include "terrain/maps/CSurfaceContentPasses.h"
#include "terrain/maps/CTerrainMapProcessor.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMetaMethod>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QReadLocker>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace
{
// Indexed like m_workerReady and m_workerSurfaces: 0 is the resource worker and 1 the query
// worker, one less than the number each sends with ready(int).
const char* const kWorkerNames[2] = {"resource", "query"};

// The process-wide atmosphere model, shared by every scene; touched on the GUI thread only.
AtmosphereGLModel* gAtmosphere = nullptr;
// Number of living scenes that hold gAtmosphere. The constructor that makes the model sets it to
// 1, later ones add 1, and the destructor that brings it back to 0 deletes the model.
int gAtmosphereUsers = 0;
// Tells a directory that was set, even an empty one, from none set at all. An empty
// gAtmosphereCache alone could not show the difference.
bool gAtmosphereCacheSet = false;
QString gAtmosphereCache;

// The terrain map processor's GPU height queries as the scene's height back end.
class STerrainHeightQueries : public IHeightQueryBackend
{
public:
    // Keeps a plain pointer and owns nothing: the processor belongs to m_renderers.terrainMaps and
    // has to outlive this adapter.
    explicit STerrainHeightQueries(CTerrainMapProcessor* maps) : m_maps(maps) {}
    void dispatchHeightQuery(SHeightQuery& query, const STile3D_2& tile) override
    {
        m_maps->dispatchHeightQuery(query, tile);
    }
    bool readHeightQuery(SHeightQuery& query) override { return m_maps->readHeightQuery(query); }
    void cancelHeightQuery(SHeightQuery& query) override { m_maps->cancelHeightQuery(query); }

private:
    CTerrainMapProcessor* m_maps;
};

// The program hold-back test hook given to every scene built from now on.
std::function<bool(const QString&)>& newSceneHoldBack()
{
    // A function-local static is built on first use, so the hook can be set before the first scene
    // exists. The reference returned lets setNewSceneProgramHoldBack() write it and the
    // constructor copy it.
    static std::function<bool(const QString&)> hold;
    return hold;
}

QString startFailureText()
{
    return QStringLiteral("3D-вид не запущен: рабочий контекст OpenGL не создан.");
}
} // namespace

// The variable can lower the tile slot count but not raise it, because the default is the upper
// limit. With a default of 500, "200" gives 200 slots, while "0", "abc" or "600" log a warning and
// keep 500. An unset or blank variable keeps the default without a warning.
SSceneSizes sceneSizesFromEnvironment()
{
    SSceneSizes sizes;
    const QByteArray text = qgetenv("VIEWER_SCENE_TILE_SLOTS").trimmed();
    if (text.isEmpty())
        return sizes;
    bool ok = false;
    const int count = text.toInt(&ok);
    if (ok && count >= 1 && count <= sizes.tileSlots) {
        sizes.tileSlots = count;
        // The low tier gets the same number, so the override holds whichever of the two counts is
        // read.
        sizes.lowTierTileSlots = count;
    } else
        qWarning().noquote() << QStringLiteral("VIEWER_SCENE_TILE_SLOTS=%1 is no slot count from 1 to %2; the scene "
                                               "keeps %2 slots")
                                    .arg(QString::fromLocal8Bit(text))
                                    .arg(sizes.tileSlots);
    return sizes;
}

// On the high tier the sizes pass through unchanged. On the low tier each limit above zero is
// applied through a minimum, so it can reduce a size but not enlarge it; zero or less means no
// limit. With 1000 emitter slots, a limit of 400 gives 400, while a limit of 2000 or 0 leaves
// 1000.
SSceneSizes sizesForMemoryTier(const SSceneSizes& sizes, bool highTier)
{
    SSceneSizes tier = sizes;
    if (highTier)
        return tier;
    if (sizes.lowTierEmitterSlots > 0)
        tier.emitterSlots = std::min(sizes.emitterSlots, sizes.lowTierEmitterSlots);
    if (sizes.lowTierLightMapSize > 0)
        tier.lightMapSize = std::min(sizes.lightMapSize, sizes.lowTierLightMapSize);
    if (sizes.lowTierMeshPoolVertices > 0)
        tier.meshPoolVertices = std::min(sizes.meshPoolVertices, sizes.lowTierMeshPoolVertices);
    if (sizes.lowTierBuildingRecords > 0)
        tier.buildingRecords = std::min(sizes.buildingRecords, sizes.lowTierBuildingRecords);
    if (sizes.lowTierObjectNodes > 0)
        tier.objectNodes = std::min(sizes.objectNodes, sizes.lowTierObjectNodes);
    return tier;
}

// Arguments of queued signals are copied through the meta-type system, which finds a type by its
// registered name. The scene and its workers live on different threads, so a type missing here
// would make Qt drop the queued call with a warning. A new signal argument type needs its line
// here, spelled as in the signal's declaration.
void CGeoScene3D_2::registerSignalTypes()
{
    registerVisualTypes();
    registerTileRecordTypes();
    qRegisterMetaType<QVector<PreparedTileData*>>("QVector<PreparedTileData *>");
    qRegisterMetaType<QList<QPair<int, QPointF>>>("QList<QPair<int, QPointF> >");
    // The same vector type as above under a second name, for signals declared with that spelling.
    qRegisterMetaType<QVector<PreparedTileData*>>("PreparedTileAnswer");
    qRegisterMetaType<DrawQueue>("DrawQueue");
    qRegisterMetaType<QOpenGLContext*>("QOpenGLContext*");
    qRegisterMetaType<QOffscreenSurface*>("QOffscreenSurface*");
}

// With a null state the scene makes and owns one; otherwise it borrows the caller's, which has to
// outlive the scene. Members are initialised in the order of their declaration, so m_ownState has
// to be declared before m_state, and m_state before m_host, since each is built from the one
// before.
CGeoScene3D_2::CGeoScene3D_2(SSharedCameraState* state, const SSceneSizes& sizes)
    : IVisualScene(nullptr), m_sizes(sizes), m_ownState(state ? nullptr : std::make_unique<SSharedCameraState>()),
      m_state(state ? state : m_ownState.get()), m_host(m_state), m_heightPool(sizes.tileSlots)
{
    // From here on the pool's own capacity is the slot count. The slot vector, the tile manager
    // and the terrain processor's layers all take their size from it, so one slot index is valid
    // in each of them.
    m_sizes.tileSlots = m_heightPool.capacity();
    m_sizes.dropPoints = std::max(0, m_sizes.dropPoints);
    // The upper bounds are the frame's fixed maxima. A negative count becomes 0 and a larger one
    // is cut to the maximum.
    m_sizes.cloudSlots = std::clamp(m_sizes.cloudSlots, 0, CSceneFrame::kMaxCloudLayers);
    m_sizes.rainSlots = std::clamp(m_sizes.rainSlots, 0, CSceneFrame::kMaxRainPoints);
    qCDebug(lcStartupDiagnostics) << "scene created";

    registerSignalTypes();
    m_handOverTimer.setParent(this);
    m_handOverTimer.setObjectName(QStringLiteral("handOverTimer"));
    m_handOverTimer.setSingleShot(true);
    connect(&m_handOverTimer, &QTimer::timeout, this, &CGeoScene3D_2::checkHandOver);

    // Shared by raw pointer with the hand-over, the height requests, the frame and two workers.
    // The destructor deletes it only when every worker thread has ended.
    m_exchange = new STileExchange;
    m_tileHandOver = std::make_unique<CSceneTileHandOver>(
        m_renderers, m_host,
        CSceneTileHandOver::SSceneLinks{
            [this] { return makeCurrent(); },
            [this] {
                // Set before the signal goes out, so a slot called directly by it already finds
                // the queries ready.
                m_queryReady = true;
                emit startIntroAnimation();
            },
            [this](PreparedTileData* data) {
                updateObjectTypes(data);
                updateBuildingTypes(data);
                updateForestCache(data);
            },
            [this](PreparedTileData* data) { updateTileLightMaps(data); },
            [this](GLFence fence) { handOverFlushFence(std::move(fence)); },
            [this](PreparedTileData* data) { emit releaseAnswer(data); },
            [this](PreparedTileData* data) { emit insertTilesToCache(data); }});
    m_tileHandOver->setExchange(m_exchange);
    m_heightRequests = std::make_unique<CSceneHeightRequests>(
        m_renderers, m_state, m_exchange,
        CSceneHeightRequests::SSceneLinks{
            [this](const SVisualTerrainAnswer& answer) { emit terrainRequestAnswered(answer); },
            [this](qulonglong id) { emit linkedObjectHeightChanged(id); },
            [this](float height) { emit reliefHeightUnderCameraChanged(height); },
            [this](qulonglong id) { emit objectDamaged(id); }});
    m_frame = std::make_unique<CSceneFrame>(CSceneFrame::SSceneContext{
        m_renderers, m_host, *m_tileHandOver, *m_state, m_exchange, m_provider, m_atmosphere, m_sizes,
        m_lidarGraphics,
        CSceneFrame::SSceneGLObjects{m_globalSettingsBuffer, m_preexposureBuffer, m_dropBuffer, m_starBuffer,
                                     m_starCount, m_coverageMask, m_windTexture, m_moonTexture, m_terrainProgram,
                                     m_terrainDepthProgram, m_terrainShadowProgram, m_moonProgram, m_starProgram,
                                     m_precipitationProgram},
        CSceneFrame::SSceneLinks{[this] { return makeCurrent(); }, [this] { collectPrograms(); },
                                 [this](const DrawQueue& queue) { processObjects(queue); },
                                 [this] {
                                     // Ends the stage that startWorkWhenReady() opened, on the
                                     // first frame drawn. The readiness is worked out again at
                                     // every call, because the frame just drawn decides whether a
                                     // left-out pass still holds it back.
                                     if (m_frame->framesDrawn() == 1)
                                         m_startupStatus.finish(QLatin1String(kFirstTilesStage));
                                     updateReadiness();
                                 }}});
    // Has to come after m_frame, whose camera and inverse projection are fetched while this object
    // is being built.
    m_queries = std::make_unique<CSceneQueries>(
        m_renderers, m_queryReady, m_frame->frameCamera(), m_frame->inverseProjection(),
        CSceneQueries::SSceneLinks{
            [this] { return makeCurrent(); },
            [this](CSceneQueries::SFrameSlot* slot) {
                // Lends the queries one of the frame's record slots. When the frame has none to
                // give, the answer is false and *slot stays as it was; otherwise the record
                // pointers and buffers of that slot are copied over along with the room for tile
                // records.
                CSceneFrame::SSlotRecords records;
                if (!m_frame->takeSlot(&records))
                    return false;
                slot->cameraRecord = records.cameraRecord;
                slot->tileRecords = records.tileRecords;
                slot->tileCapacity = kTileBlockRecords;
                slot->cameraBuffer = records.cameraBuffer;
                slot->tileBuffer = records.tileBuffer;
                return true;
            },
            [this] { m_frame->slotUsed(); },
            [this] {
                if (IViewer* viewer = viewerOf(m_provider))
                    viewer->bindVertexArray();
            },
            [this] { return !m_queryManager.isNull(); },
            [this](uint id, Vector3D start, Vector3D direction) {
                emit selectRayIntersectionTiles(id, start, direction);
            },
            [this](uint id, void* fence, uint texture) { emit waitForIntersectionTest(id, fence, texture); },
            [this](uint id, QPointF point, void* fence, uint texture) {
                emit waitForScreenRayIntersectionTest(id, point, fence, texture);
            },
            [this](const SVisualTerrainAnswer& answer) { emit terrainRequestAnswered(answer); },
            [this](const Vector3D& hit) { emit screenRayIntersectionRequestAnswered(hit); }});
    // The vector gets its full length before its address goes to the tile manager, which works on
    // another thread once startThreads() has run.
    m_tileSlots.resize(size_t(m_sizes.tileSlots));
    // The workers are made without a parent because Qt refuses to move an object that has one to
    // another thread. Their deletion is tied to the end of their threads in startThreads()
    // instead.
    m_tileManager = new CTileManager(m_exchange, m_state, &m_tileSlots, m_sizes.tileSlots);
    m_queryManager = new CQueryResourceManager;
    m_resourceManager = new CResourceManager(m_exchange);

    // These connections are made while the workers still live on this thread. Qt chooses between a
    // direct and a queued call when the signal is emitted, so after moveToThread() the same
    // connections deliver on the receiver's thread.
    connect(this, &CGeoScene3D_2::flushSync, m_resourceManager, &CResourceManager::onFlushSync);
    connect(this, &CGeoScene3D_2::setTileResources, m_resourceManager, &CResourceManager::setTileResources);
    connect(this, &CGeoScene3D_2::setObjectResources, m_resourceManager, &CResourceManager::setObjectResources);
    connect(m_resourceManager, &CResourceManager::updateTileCache, this, &CGeoScene3D_2::updateTileCache);
    connect(m_resourceManager, &CResourceManager::updateObjectCache, this, &CGeoScene3D_2::updateObjectCache);
    connect(m_resourceManager, &CResourceManager::pushTile, this, &CGeoScene3D_2::onPushTile);
    connect(m_queryManager, &CQueryResourceManager::screenRayIntersectionTestReady, this,
            &CGeoScene3D_2::onScreenRayIntersectionTestReady);
    connect(m_queryManager, &CQueryResourceManager::intersectionTestReady, this,
            &CGeoScene3D_2::onIntersectionTestReady);
    connect(this, &CGeoScene3D_2::waitForIntersectionTest, m_queryManager,
            &CQueryResourceManager::onWaitForIntersectionTest);
    connect(this, &CGeoScene3D_2::waitForScreenRayIntersectionTest, m_queryManager,
            &CQueryResourceManager::onWaitForScreenRayIntersectionTest);
    connect(this, &CGeoScene3D_2::insertTilesToCache, m_tileManager, &CTileManager::onInsert);
    connect(m_tileManager, &CTileManager::processTile, m_resourceManager, &CResourceManager::onProcessTile);
    connect(this, &CGeoScene3D_2::updateTilesToDraw, m_tileManager, &CTileManager::onUpdate);
    connect(this, &CGeoScene3D_2::resetFilter, m_tileManager, &CTileManager::onResetFilter);
    connect(this, &CGeoScene3D_2::resetCache, m_tileManager, &CTileManager::onResetCache);
    connect(m_tileManager, &CTileManager::tileDataRequested, this, &IVisualScene::tileDataRequested);
    connect(m_tileManager, &CTileManager::firstQueryReady, this, &CGeoScene3D_2::onFirstQueryReady);
    connect(m_tileManager, &CTileManager::readyChanged, this, [this](bool ready) { onTilesReadyChanged(ready); });
    connect(this, &CGeoScene3D_2::selectRayIntersectionTiles, m_tileManager,
            &CTileManager::onSelectRayIntersectionTiles);
    connect(m_tileManager, &CTileManager::rayIntersectionTilesReady, this, &CGeoScene3D_2::onRayIntersectionTilesReady);

    // The first scene makes the model, sets its cache directory and attaches its own startup
    // status. A scene made while the model exists just adds itself to the count.
    if (!gAtmosphere) {
        gAtmosphere = new AtmosphereGLModel;
        // The tables are made on a thread of their own and kept on disk: the product set takes minutes without a GPU.
        gAtmosphere->precomputeOffThread = true;
        gAtmosphere->setCacheDirectory(atmosphereCacheDirectory());
        gAtmosphere->setStartupStatus(&m_startupStatus);
        gAtmosphereUsers = 1;
    } else {
        ++gAtmosphereUsers;
    }
    m_atmosphere = gAtmosphere;

    m_renderers.deferred = std::make_unique<CDeferredRenderer>();
    m_renderers.trackManager = std::make_unique<CTrackManager>();
    ocean::SWaterParameters water;
    water.fftSize = m_sizes.waterFftSize;
    // The number of passes is the base-2 logarithm of the size: 512 gives 9. Rounding keeps a
    // result a hair below 9 from being cut to 8, and a size of 0 is handled apart because its
    // logarithm is minus infinity.
    water.fftPasses = m_sizes.waterFftSize > 0 ? int(std::lround(std::log2(double(m_sizes.waterFftSize)))) : 0;
    m_renderers.water = std::make_unique<CWaterRenderer>(water);
    m_renderers.volumetricClouds = std::make_unique<CVolumetricClouds>();
    m_renderers.cloudLayerRenderer = std::make_unique<CCloudLayerRenderer>();
    m_renderers.aerialScattering = std::make_unique<CAerialScattering>();
    CTerrainMapProcessor::SParameters terrainParameters;
    terrainParameters.layerCount = m_sizes.tileSlots;
    m_renderers.terrainMaps = std::make_unique<CTerrainMapProcessor>(&m_host.globalSettings(), terrainParameters);
    // Without its content passes the processor would leave every tile's colour map unwritten.
    m_renderers.surfacePasses = std::make_unique<CSurfaceContentPasses>(m_renderers.terrainMaps.get());
    m_renderers.terrainMaps->setContentPasses(m_renderers.surfacePasses.get());
    // The splatting draws grounds of constant materials with its program without the material library.
    m_renderers.terrainMaps->setMaterialFlagsSource([](int slot) {
        const Material record = resourceTables().readMaterialRecord(slot);
        return CTerrainMapProcessor::SMaterialFlags{record.flags, record.numExtraLayers};
    });
    m_renderers.terrainHeights = std::make_unique<STerrainHeightQueries>(m_renderers.terrainMaps.get());
    qCDebug(lcStartupDiagnostics) << "processors:" << QThread::idealThreadCount();

    // Copied at this moment, so a later setNewSceneProgramHoldBack() does not reach this scene;
    // setProgramHoldBack() does.
    m_programHoldBack = newSceneHoldBack();
    // Comes last because the threads begin to run here, and a worker may answer as soon as its
    // thread does. The connections and the objects their slots use have to exist by then.
    startThreads();
}

// Each worker is moved before its thread starts, so onStart() and every queued call run on that
// thread. A worker is deleted through the finished signal of its thread, whose pending deletions
// Qt still carries out while the thread ends; the scene must not delete a worker itself.
void CGeoScene3D_2::startThreads()
{
    m_tileThread = new QThread(this);
    connect(m_tileThread, &QThread::started, m_tileManager, &CTileManager::onStart);
    connect(m_tileThread, &QThread::finished, m_tileManager, &QObject::deleteLater);
    m_tileManager->moveToThread(m_tileThread);
    m_tileThread->start(QThread::InheritPriority);

    m_resourceThread = new QThread(this);
    connect(m_resourceThread, &QThread::finished, m_resourceManager, &QObject::deleteLater);
    m_resourceManager->moveToThread(m_resourceThread);
    m_resourceThread->start(QThread::InheritPriority);

    m_queryThread = new QThread(this);
    connect(m_queryThread, &QThread::finished, m_queryManager, &QObject::deleteLater);
    m_queryManager->moveToThread(m_queryThread);
    m_queryThread->start(QThread::InheritPriority);

    // Prepared tiles are freed on the resource thread, from the scene and from the tile manager alike.
    CResourceManager* resources = m_resourceManager;
    // The worker is also the context object of the connection. That makes the lambda run on the
    // worker's thread and removes the connection when the worker is destroyed, so the captured
    // pointer is not used after that.
    connect(this, &CGeoScene3D_2::releaseAnswer, resources,
            [resources](PreparedTileData* answer) { resources->onReleaseAnswer(answer); });
    connect(m_tileManager, &CTileManager::releaseAnswer, resources,
            [resources](PreparedTileData* answer) { resources->onReleaseAnswer(answer); });
}

// A second call returns at once. The destructor calls this before it frees anything the workers
// use.
void CGeoScene3D_2::stopThreads()
{
    // All three are told at once and waited for against one deadline, query thread first. Each worker is deleted
    // on its thread when the thread ends.
    if (m_threadsStopped)
        return;
    m_threadsStopped = true;
    QThread* const threads[3] = {m_queryThread, m_resourceThread, m_tileThread};
    for (QThread* thread : threads) {
        if (thread) {
            thread->requestInterruption(); // long decoding work stops at its next check
            // quit() ends the event loop, not a slot in progress: the thread returns from its
            // present call first. That is why the interruption is requested as well.
            thread->quit();
        }
    }
    // A quit does not wait for them beyond its own deadline.
    const int quitLeft = quitTimeLeftMs();
    // A negative time left means no quit limit applies, and the full kThreadStopMs is used.
    // Otherwise the margin is taken off and the result kept between 0 and kThreadStopMs: were the
    // margin 500, 2000 ms left would allow at most 1500, and 300 ms left would allow 0, which
    // merely asks whether the thread has ended.
    const int deadline = quitLeft >= 0 ? std::clamp(quitLeft - kQuitMarginMs, 0, kThreadStopMs) : kThreadStopMs;
    QElapsedTimer clock;
    clock.start();
    for (QThread* thread : threads) {
        // Always waited for: isFinished() is already true while a thread is still inside its end, where its worker
        // is deleted and releases its context on the surface this scene is about to destroy.
        if (!thread)
            continue;
        // The three waits share one budget. If it is 1000 ms and the query thread takes 300, the
        // resource thread gets at most 700; once it is used up, the remaining threads are asked
        // with a wait of 0.
        const qint64 left = std::max<qint64>(0, deadline - clock.elapsed());
        if (!thread->wait(unsigned(left))) {
            // A thread that does not end is left to finish on its own: it is not deleted under its feet, and the
            // data its worker shares with the scene stays allocated.
            qWarning() << "scene: a worker thread did not stop within" << deadline << "ms; left running";
            // As a child of the scene the thread would be deleted by the scene's base destructor,
            // and Qt aborts the program when a running QThread is destroyed. Without a parent it
            // lives on until its finished signal.
            thread->setParent(nullptr);
            connect(thread, &QThread::finished, thread, &QObject::deleteLater);
            // Makes the destructor leave the share context, the surfaces, the own camera state,
            // the tile slots and the exchange allocated, since the running worker may still reach
            // them.
            m_workersAbandoned = true;
        }
    }
}

// The order matters. The threads end first, so no worker uses the contexts, surfaces or tiles
// while they go. The GL objects are then cleaned up with the view's context current, which needs a
// provider. The shared model is given back after that.
CGeoScene3D_2::~CGeoScene3D_2()
{
    stopThreads();
    if (m_provider) {
        makeCurrent();
        cleanup();
    }
    if (--gAtmosphereUsers <= 0) {
        delete static_cast<IAtmosphereScatteringService*>(gAtmosphere);
        gAtmosphere = nullptr;
        gAtmosphereUsers = 0;
    } else if (gAtmosphere) {
        gAtmosphere->setStartupStatus(nullptr); // this scene's status goes with it
    }
    m_atmosphere = nullptr;
    m_renderers.deferred.reset();
    m_renderers.overlay.reset();
    if (m_workersAbandoned) {
        // What a running worker may still touch is left allocated.
        (void)m_workerShareContext.release();
        for (auto& surface : m_workerSurfaces)
            (void)surface.release();
        (void)m_ownState.release();
        (void)new std::vector<CachedTilePtr>(std::move(m_tileSlots));
    } else {
        delete m_exchange;
    }
    m_exchange = nullptr;
}

// Null while no scene lives. The model is deleted with the last scene, so a caller should not keep
// the pointer beyond the life of a scene.
AtmosphereGLModel* CGeoScene3D_2::sharedAtmosphereModel()
{
    return gAtmosphere;
}

int CGeoScene3D_2::atmosphereUseCount()
{
    return gAtmosphereUsers;
}

// Has to be called before the first scene is built to have an effect on its model, because the
// constructor reads the directory only when it makes the model. An empty directory is accepted as
// a setting and then returned as it is.
void CGeoScene3D_2::setAtmosphereCacheDirectory(const QString& directory)
{
    gAtmosphereCache = directory;
    gAtmosphereCacheSet = true;
}

QString CGeoScene3D_2::atmosphereCacheDirectory()
{
    if (gAtmosphereCacheSet)
        return gAtmosphereCache;
    // The program makes Plugins, Ini and Data next to the directory it runs from; without that directory (a view
    // built by its factory in another program) no files are kept, rather than next to the working directory.
    if (startupSettings().appDir.isEmpty())
        return QString();
    // A program directory of /opt/viewer/bin gives /opt/viewer/bin/../Data, returned as
    // /opt/viewer/Data once cleaned. The directory is not created: if it does not exist, the
    // result is empty.
    const QString data = QDir(startupSettings().appDir).absoluteFilePath(QStringLiteral("../Data"));
    return QFileInfo(data).isDir() ? QDir::cleanPath(data) : QString();
}

// A scene without a model has nothing to wait for and counts as ready.
bool CGeoScene3D_2::atmosphereTablesReady() const
{
    return !m_atmosphere || !m_atmosphere->waitingForTables();
}

// The handler gets a text for the user when the shared context cannot be created and when the
// hand-over times out. It may be empty; both places test it before the call.
void CGeoScene3D_2::setStartFailureHandler(std::function<void(const QString&)> handler)
{
    m_startFailureHandler = std::move(handler);
}

// True means that GL functions can be had from the context now current, not merely that the viewer
// was asked. Without a viewer the current context is left as it was.
bool CGeoScene3D_2::makeCurrent()
{
    IViewer* viewer = viewerOf(m_provider);
    if (!viewer)
        return false;
    viewer->makeCurrent();
    return currentGLFunctions() != nullptr;
}

// ---- worker hand-over ----

bool CGeoScene3D_2::createWorkerContexts()
{
    if (m_viewContextReady)
        return true; // the workers keep the contexts they were given
    if (!makeCurrent()) {
        qWarning() << "worker contexts: the scene has no view";
        return false;
    }
    return createWorkerContexts(QOpenGLContext::currentContext(), m_resourceManager, m_queryManager);
}

// Both workers receive the same context pointer and each a surface of its own. They answer through
// contextReady(), and the work starts when both have. The result is false when a worker lacks the
// signal or slot, even though the other one is still served.
bool CGeoScene3D_2::createWorkerContexts(QOpenGLContext* viewContext, QObject* resourceWorker, QObject* queryWorker)
{
    if (!viewContext || !resourceWorker || !queryWorker) {
        qWarning() << "worker contexts: no view context or no worker";
        return false;
    }
    // Shares with the view's context, so textures and buffers made on a worker's sharing context
    // can be used by the view. The format is the view's, as sharing may fail between different
    // formats.
    m_workerShareContext = std::make_unique<QOpenGLContext>();
    m_workerShareContext->setFormat(viewContext->format());
    m_workerShareContext->setShareContext(viewContext);
    if (!m_workerShareContext->create()) {
        qWarning() << "worker contexts: the shared context could not be created";
        m_workerShareContext.reset();
        reportResourceContextMissing();
        if (m_startFailureHandler)
            m_startFailureHandler(startFailureText());
        return false;
    }
    // Set before the loop, because a worker living on this thread answers during the emit and
    // contextReady() then needs to find it true. If creation failed above, it stays false and a
    // later call can try again.
    m_viewContextReady = true;

    QObject* const workers[2] = {resourceWorker, queryWorker};
    bool ok = true;
    for (int i = 0; i < 2; ++i) {
        // Made here and not by the worker, since Qt requires offscreen surfaces to be created on
        // the GUI thread. The scene keeps ownership, so the surfaces have to outlast the workers'
        // use of them.
        m_workerSurfaces[i] = std::make_unique<QOffscreenSurface>();
        m_workerSurfaces[i]->setFormat(viewContext->format());
        m_workerSurfaces[i]->create();
        // The workers are known only as QObject, so the connection goes by signature text and can
        // fail at run time. The unique flag keeps a repeated hand-over from connecting the same
        // worker twice.
        if (!connect(workers[i], SIGNAL(ready(int)), this, SLOT(contextReady(int)), Qt::UniqueConnection)) {
            qWarning() << "worker contexts: the" << kWorkerNames[i] << "worker has no ready(int)";
            ok = false;
        }
        // The signal is connected to one worker just for the emit below. If the connection stayed,
        // the second round would reach the first worker again with the second worker's surface.
        // Disconnecting right away loses nothing: a call already queued for another thread is
        // still delivered.
        const QMetaObject::Connection handOver =
            connect(this, SIGNAL(createResourceContext(QOpenGLContext*, QOffscreenSurface*)), workers[i],
                    SLOT(onMainContextInitialized(QOpenGLContext*, QOffscreenSurface*)));
        if (!handOver) {
            qWarning() << "worker contexts: the" << kWorkerNames[i]
                       << "worker has no onMainContextInitialized(QOpenGLContext*, QOffscreenSurface*)";
            ok = false;
            continue;
        }
        emit createResourceContext(m_workerShareContext.get(), m_workerSurfaces[i].get());
        disconnect(handOver);
    }
    // Workers that answered directly during the loop have already started the work, and then no
    // time-out is needed.
    if (!m_workStarted)
        m_handOverTimer.start(m_handOverTimeoutMs);
    startWorkWhenReady();
    return ok;
}

// A hand-over in progress gets the whole new time from now on, not what remains of it: changing to
// 5000 after 3000 ms allows 5000 more. Otherwise the value waits for the next hand-over.
void CGeoScene3D_2::setHandOverTimeout(int ms)
{
    m_handOverTimeoutMs = ms;
    if (m_handOverTimer.isActive())
        m_handOverTimer.start(ms);
}

// Number 1 is the resource worker and 2 the query worker; anything else is refused, as it would
// index outside m_workerReady. A repeated report changes nothing.
void CGeoScene3D_2::contextReady(int n)
{
    if (n != 1 && n != 2) {
        qWarning() << "shared glContext" << n << "is no worker of the scene";
        return;
    }
    qCDebug(lcStartupDiagnostics) << "shared glContext" << n << "ready";
    m_workerReady[n - 1] = true;
    startWorkWhenReady();
}

// Called after each event that can complete the three conditions, so their order does not matter.
// m_workStarted makes startWork go out once. The first-tiles stage opened here is finished by the
// frame's link after the first frame.
void CGeoScene3D_2::startWorkWhenReady()
{
    if (m_viewContextReady && m_workerReady[0] && m_workerReady[1] && !m_workStarted) {
        qDebug() << "glReady";
        m_workStarted = true;
        m_handOverTimer.stop();
        m_startupStatus.finish(QLatin1String(kContextStage));
        m_startupStatus.report(QLatin1String(kFirstTilesStage), 0, 0);
        emit startWork();
    }
}

// Runs when the time-out passes. It reports but cancels nothing: a worker that becomes ready later
// still starts the work through contextReady().
void CGeoScene3D_2::checkHandOver()
{
    // The GUI thread may have been busy past the time-out (a long GL set-up): reports the workers sent meanwhile
    // wait in the queue and count.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    if (m_workStarted)
        return;
    for (int i = 0; i < 2; ++i) {
        if (!m_workerReady[i])
            qWarning() << "shared glContext" << i + 1 << "(" << kWorkerNames[i] << "thread) not ready within"
                       << m_handOverTimeoutMs << "ms: the scene does not start its work";
    }
    if (!m_workerReady[0])
        reportResourceContextMissing();
    if (m_startFailureHandler)
        m_startFailureHandler(startFailureText());
}

// Ownership leaves as a raw pointer, since the fence object itself is not sent through the signal,
// and the receiver has to adopt it again. It is released only when a slot is connected; with no
// receiver the sync object would be lost.
void CGeoScene3D_2::handOverFlushFence(GLFence fence)
{
    if (!fence.isValid())
        return;
    if (isSignalConnected(QMetaMethod::fromSignal(&CGeoScene3D_2::flushSync)))
        emit flushSync(fence.release());
    // otherwise the fence is deleted here, with the GUI thread's context current
}

// Takes over the sync object, which is deleted on every return path, so the caller must not use
// the pointer again. A GL context that shares the fence has to be current. A null pointer counts
// as already passed. The first wait of 0 just asks for the state; the second may block for up to
// timeoutNs, and 5000000 shows as 5 ms in the warning.
GLenum finishFlushSync(void* sync, quint64 timeoutNs)
{
    GLFence fence = GLFence::adopt(sync);
    if (!fence.isValid())
        return GL_ALREADY_SIGNALED;
    GLenum result = fence.clientWait(0);
    if (result == GL_TIMEOUT_EXPIRED)
        result = fence.clientWait(timeoutNs, true);
    if (result == GL_TIMEOUT_EXPIRED)
        qWarning() << "flush fence not passed within" << timeoutNs / 1000000 << "ms";
    else if (result == GL_WAIT_FAILED)
        qWarning() << "flush fence wait failed";
    return result;
}


// ---- worker answers: the tile hand-over takes the tiles, the object steps the models ----

void CGeoScene3D_2::onPushTile(TProcessedTile tile)
{
    m_tileHandOver->pushTile(tile);
}

void CGeoScene3D_2::updateTileCache(PreparedTileData* data)
{
    m_tileHandOver->updateTileCache(data);
}

void CGeoScene3D_2::updateObjectCache(Object3DAnswerData answer, void* sync)
{
    updateObjectModels(answer, sync);
}

// Emits instead of deleting, so the answer is freed on the resource thread like the others.
void CGeoScene3D_2::freeAnswer(PreparedTileData* answer)
{
    emit releaseAnswer(answer);
}

void CGeoScene3D_2::onFirstQueryReady()
{}

void CGeoScene3D_2::requestTerrainAltitude(const SVisualTerrainAltitudeRequest& r)
{
    m_heightRequests->requestTerrainAltitude(r);
}

void CGeoScene3D_2::processHeightRequests()
{
    m_heightRequests->processHeightRequests();
}

void CGeoScene3D_2::requestTerrainIntersection(const SVisualTerrainIntersectionRequest& r)
{
    m_queries->requestTerrainIntersection(r);
}

void CGeoScene3D_2::onRayIntersectionTilesReady(uint id, QList<STile3D_2> tiles)
{
    m_queries->onRayIntersectionTilesReady(id, tiles);
}

void CGeoScene3D_2::onIntersectionTestReady(uint, float distance, uint matID)
{
    m_queries->onIntersectionTestReady(distance, matID);
}

void CGeoScene3D_2::requestScreenRayIntersection(const QPoint& pos)
{
    m_queries->requestScreenRayIntersection(pos);
}

void CGeoScene3D_2::onScreenRayIntersectionTestReady(uint, QPointF pos, float depth)
{
    m_queries->onScreenRayIntersectionTestReady(pos, depth);
}

void CGeoScene3D_2::processPendingTiles(float budgetMs)
{
    m_tileHandOver->processPendingTiles(budgetMs);
}

// Compares the live camera with the one the last frame was drawn with. The test is exact, so the
// smallest move or a resize counts as motion, and before the first frame there is nothing to
// compare with. The lock is held up to the return because `now` refers to the shared camera
// itself.
bool CGeoScene3D_2::cameraStill() const
{
    if (m_frame->framesDrawn() == 0)
        return false;
    const CGeoCamera3D& drawn = m_frame->frameCamera();
    QReadLocker lock(&m_state->lock);
    const CGeoCamera3D& now = m_state->camera;
    return now.width() == drawn.width() && now.height() == drawn.height() && now.viewMatrix() == drawn.viewMatrix()
           && now.projectionMatrix() == drawn.projectionMatrix();
}

bool CGeoScene3D_2::tileWorkWaits() const
{
    return m_tileHandOver->workWaits();
}

quint64 CGeoScene3D_2::processedTileTotal()
{
    return CSceneTileHandOver::processedTileTotal();
}


// ---- programs built on workers, and the readiness they hold back

void CGeoScene3D_2::collectPrograms()
{
    if (!m_programPreparation || m_programPreparation->stopped())
        return;
    static const QString kStage = QStringLiteral("compiling shaders");
    // Nothing was ever queued, so there is no stage to report.
    if (m_programPreparation->finished() && m_programPreparation->total() == 0)
        return;
    // Read before collect(), which may itself bring the last program. The call that completes the
    // set therefore still goes on to finish the stage, and only later calls that collect nothing
    // leave here.
    const bool wasFinished = m_programPreparation->finished();
    if (m_programPreparation->collect() == 0 && wasFinished)
        return;
    // The programs come to their owners with the view's context current.
    makeCurrent();
    if (m_programPreparation->finished())
        m_startupStatus.finish(kStage);
    else
        m_startupStatus.report(kStage, m_programPreparation->delivered(), m_programPreparation->total());
}

// Reaches scenes built after this call; the existing ones keep the copy they took in their
// constructor.
void CGeoScene3D_2::setNewSceneProgramHoldBack(std::function<bool(const QString& name)> hold)
{
    newSceneHoldBack() = std::move(hold);
}

// Blocks the calling thread and collects every 2 ms until the programs are finished or the time is
// up. The last collection takes in what arrived during the final sleep, so a call with 0 still
// collects once. Without a preparation the answer is true at once.
bool CGeoScene3D_2::waitForPrograms(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (m_programPreparation && !m_programPreparation->finished() && clock.elapsed() < ms) {
        collectPrograms();
        QThread::msleep(2);
    }
    collectPrograms();
    return !m_programPreparation || m_programPreparation->finished();
}

void CGeoScene3D_2::setProgramHoldBack(std::function<bool(const QString& name)> hold)
{
    m_programHoldBack = std::move(hold);
    if (m_programPreparation)
        m_programPreparation->setHoldBack(m_programHoldBack);
}

void CGeoScene3D_2::setProgramWarmUps(bool on)
{
    m_programWarmUps = on;
    if (m_programPreparation)
        m_programPreparation->setWarmUps(on);
}

// After this the pointer is null, which waitForPrograms() and updateReadiness() read as no program
// outstanding.
void CGeoScene3D_2::stopProgramPreparation()
{
    if (!m_programPreparation)
        return;
    m_programPreparation->stop();
    m_programPreparation.reset();
}

// A loss of readiness is passed on at once. A gain after the first frame, in a scene with a
// provider, is only stored, and updateReadiness() picks it up when the frame next calls it.
void CGeoScene3D_2::onTilesReadyChanged(bool ready)
{
    m_tileThreadReady = ready;
    // Before the first frame nothing was left out; after it, the next frame says.
    if (!ready || !m_provider || m_frame->framesDrawn() == 0)
        updateReadiness();
}

void CGeoScene3D_2::updateReadiness()
{
    // A frame that left a pass out holds the tile thread's readiness back. Once every program has come, a pass
    // still left out has a program that failed (logged): it no longer holds it back.
    const bool programsCame = !m_programPreparation || m_programPreparation->finished();
    // With the tiles ready and 12 of 40 programs in, a frame that left out a pass gives false; the
    // same frame gives true once all 40 have come. A scene without a provider follows the tile
    // thread alone.
    const bool ready = m_tileThreadReady && (!m_provider || !lastFrameLeftOut() || programsCame);
    if (ready == m_readyReported)
        return;
    // Stored before the signal, so a slot that leads back here finds the state already reported
    // and does not send it twice.
    m_readyReported = ready;
    emit readyChanged(ready);
}
