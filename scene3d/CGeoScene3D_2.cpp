// The 3D scene (CGeoScene3D_2): its construction, worker threads and the hand-over of their GL contexts, its GL
// set-up and clean-up, the frame and its output, the pending tiles and cache updates, and the terrain height
// requests. What the host's commands set is stored by CSceneHostState, the renderers are held by CSceneRenderers;
// the frame's pass functions and each renderer's steps live in the Scene*.cpp files.
#include "scene3d/CGeoScene3D_2.h"
#include "net/WorkerShutdown.h"
#include "scene3d/core/WaitingAnswers.h"

#include "app/BindlessSubstitute.h"
#include "app/CProgramPreparation.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "app/IContextProvider.h"
#include "app/IViewer.h"
#include "app/SStartupSettings.h"
#include "app/ShaderSource.h"
#include "geo/GeoConstants.h"
#include "net/ObjectAnimationFields.h"
#include "net/SSharedCameraState.h"
#include "net/VisualClock.h"
#include "terrain/buildings/CBuildingRenderer.h"
#include "render/clouds/CAerialScattering.h"
#include "render/clouds/CCloudLayerRenderer.h"
#include "render/clouds/CVolumetricClouds.h"
#include "render/deferred/AtmosphereGLModel.h"
#include "render/deferred/CDeferredLighting.h"
#include "render/deferred/CDeferredRenderer.h"
#include "terrain/buildings/CBuildingRenderer.h"
#include "render/objects/CObjectRenderer.h"
#include "terrain/water/CWaterRenderer.h"
#include "terrain/vegetation/CForestRenderer.h"
#include "render/warp/CWarpRenderer.h"
#include "render/warp/WarpMeshes.h"
#include "render/tracks/CTrackManager.h"
#include "scene3d/core/CMaskSubsetGrid.h"
#include "scene3d/core/COverlay2D.h"
#include "scene3d/CQueryResourceManager.h"
#include "scene3d/CResourceManager.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/CTileManager.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/FramePassPlan.h"
#include "scene3d/core/FrameRecords.h"
#include "scene3d/core/IHeightQueryBackend.h"
#include "scene3d/SceneDraws.h"
#include "scene3d/core/unprojectScreenPoint.h"
#include "terrain/maps/CSurfaceContentPasses.h"
#include "render/effects/CEffectRenderer.h"
#include "terrain/maps/CTerrainMapProcessor.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMetaMethod>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace
{
const char* const kWorkerNames[2] = {"resource", "query"};

// The process-wide atmosphere model, shared by every scene; touched on the GUI thread only.
AtmosphereGLModel* gAtmosphere = nullptr;
int gAtmosphereUsers = 0;
bool gAtmosphereCacheSet = false;
QString gAtmosphereCache;

// GPU memory above which the terrain surface keeps its normal maps and surface data.
constexpr qint64 kHighMemoryKb = 3ll * 1024 * 1024;

// The terrain map processor's GPU height queries as the scene's height back end.
class STerrainHeightQueries : public IHeightQueryBackend
{
public:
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
    static std::function<bool(const QString&)> hold;
    return hold;
}

QString startFailureText()
{
    return QStringLiteral("3D-вид не запущен: рабочий контекст OpenGL не создан.");
}
} // namespace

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
        sizes.lowTierTileSlots = count;
    } else
        qWarning().noquote() << QStringLiteral("VIEWER_SCENE_TILE_SLOTS=%1 is no slot count from 1 to %2; the scene "
                                               "keeps %2 slots")
                                    .arg(QString::fromLocal8Bit(text))
                                    .arg(sizes.tileSlots);
    return sizes;
}

SSceneSizes sizesForMemoryTier(const SSceneSizes& sizes, bool highTier)
{
    SSceneSizes tier = sizes;
    if (highTier)
        return tier;
    if (sizes.lowTierEmitterSlots > 0)
        tier.emitterSlots = std::min(sizes.emitterSlots, sizes.lowTierEmitterSlots);
    if (sizes.lowTierLightMapSize > 0)
        tier.lightMapSize = std::min(sizes.lightMapSize, sizes.lowTierLightMapSize);
    return tier;
}

void CGeoScene3D_2::registerSignalTypes()
{
    registerVisualTypes();
    registerTileRecordTypes();
    qRegisterMetaType<QVector<PreparedTileData*>>("QVector<PreparedTileData *>");
    qRegisterMetaType<QList<QPair<int, QPointF>>>("QList<QPair<int, QPointF> >");
    qRegisterMetaType<QVector<PreparedTileData*>>("PreparedTileAnswer");
    qRegisterMetaType<DrawQueue>("DrawQueue");
    qRegisterMetaType<QOpenGLContext*>("QOpenGLContext*");
    qRegisterMetaType<QOffscreenSurface*>("QOffscreenSurface*");
}

CGeoScene3D_2::CGeoScene3D_2(SSharedCameraState* state, const SSceneSizes& sizes)
    : IVisualScene(nullptr), m_sizes(sizes), m_ownState(state ? nullptr : std::make_unique<SSharedCameraState>()),
      m_state(state ? state : m_ownState.get()), m_host(m_state), m_heightPool(sizes.tileSlots)
{
    m_sizes.tileSlots = m_heightPool.capacity();
    m_sizes.dropPoints = std::max(0, m_sizes.dropPoints);
    m_sizes.cloudSlots = std::clamp(m_sizes.cloudSlots, 0, kMaxCloudLayers);
    m_sizes.rainSlots = std::clamp(m_sizes.rainSlots, 0, kMaxRainPoints);
    m_sphere.setKind(CEllipsoid::MeanSphere);
    qDebug() << "scene created";

    registerSignalTypes();
    m_handOverTimer.setParent(this);
    m_handOverTimer.setObjectName(QStringLiteral("handOverTimer"));
    m_handOverTimer.setSingleShot(true);
    connect(&m_handOverTimer, &QTimer::timeout, this, &CGeoScene3D_2::checkHandOver);

    m_exchange = new STileExchange;
    m_tileSlots.resize(size_t(m_sizes.tileSlots));
    m_tileManager = new CTileManager(m_exchange, m_state, &m_tileSlots, m_sizes.tileSlots);
    m_queryManager = new CQueryResourceManager;
    m_resourceManager = new CResourceManager(m_exchange);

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
    m_renderers.terrainHeights = std::make_unique<STerrainHeightQueries>(m_renderers.terrainMaps.get());
    qDebug() << "processors:" << QThread::idealThreadCount();

    m_programHoldBack = newSceneHoldBack();
    registerFramePasses();
    startThreads();
}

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
    connect(this, &CGeoScene3D_2::releaseAnswer, resources,
            [resources](PreparedTileData* answer) { resources->onReleaseAnswer(answer); });
    connect(m_tileManager, &CTileManager::releaseAnswer, resources,
            [resources](PreparedTileData* answer) { resources->onReleaseAnswer(answer); });
}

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
            thread->quit();
        }
    }
    // A quit does not wait for them beyond its own deadline.
    const int quitLeft = quitTimeLeftMs();
    const int deadline = quitLeft >= 0 ? std::clamp(quitLeft - kQuitMarginMs, 0, kThreadStopMs) : kThreadStopMs;
    QElapsedTimer clock;
    clock.start();
    for (QThread* thread : threads) {
        // Always waited for: isFinished() is already true while a thread is still inside its end, where its worker
        // is deleted and releases its context on the surface this scene is about to destroy.
        if (!thread)
            continue;
        const qint64 left = std::max<qint64>(0, deadline - clock.elapsed());
        if (!thread->wait(unsigned(left))) {
            // A thread that does not end is left to finish on its own: it is not deleted under its feet, and the
            // data its worker shares with the scene stays allocated.
            qWarning() << "scene: a worker thread did not stop within" << deadline << "ms; left running";
            thread->setParent(nullptr);
            connect(thread, &QThread::finished, thread, &QObject::deleteLater);
            m_workersAbandoned = true;
        }
    }
}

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

AtmosphereGLModel* CGeoScene3D_2::sharedAtmosphereModel()
{
    return gAtmosphere;
}

int CGeoScene3D_2::atmosphereUseCount()
{
    return gAtmosphereUsers;
}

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
    const QString data = QDir(startupSettings().appDir).absoluteFilePath(QStringLiteral("../Data"));
    return QFileInfo(data).isDir() ? QDir::cleanPath(data) : QString();
}

bool CGeoScene3D_2::atmosphereTablesReady() const
{
    return !m_atmosphere || !m_atmosphere->waitingForTables();
}

void CGeoScene3D_2::setStartFailureHandler(std::function<void(const QString&)> handler)
{
    m_startFailureHandler = std::move(handler);
}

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

bool CGeoScene3D_2::createWorkerContexts(QOpenGLContext* viewContext, QObject* resourceWorker, QObject* queryWorker)
{
    if (!viewContext || !resourceWorker || !queryWorker) {
        qWarning() << "worker contexts: no view context or no worker";
        return false;
    }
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
    m_viewContextReady = true;

    QObject* const workers[2] = {resourceWorker, queryWorker};
    bool ok = true;
    for (int i = 0; i < 2; ++i) {
        m_workerSurfaces[i] = std::make_unique<QOffscreenSurface>();
        m_workerSurfaces[i]->setFormat(viewContext->format());
        m_workerSurfaces[i]->create();
        if (!connect(workers[i], SIGNAL(ready(int)), this, SLOT(contextReady(int)), Qt::UniqueConnection)) {
            qWarning() << "worker contexts: the" << kWorkerNames[i] << "worker has no ready(int)";
            ok = false;
        }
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
    if (!m_workStarted)
        m_handOverTimer.start(m_handOverTimeoutMs);
    startWorkWhenReady();
    return ok;
}

void CGeoScene3D_2::setHandOverTimeout(int ms)
{
    m_handOverTimeoutMs = ms;
    if (m_handOverTimer.isActive())
        m_handOverTimer.start(ms);
}

void CGeoScene3D_2::contextReady(int n)
{
    if (n != 1 && n != 2) {
        qWarning() << "shared glContext" << n << "is no worker of the scene";
        return;
    }
    qDebug() << "shared glContext" << n << "ready";
    m_workerReady[n - 1] = true;
    startWorkWhenReady();
}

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

void CGeoScene3D_2::handOverFlushFence(GLFence fence)
{
    if (!fence.isValid())
        return;
    if (isSignalConnected(QMetaMethod::fromSignal(&CGeoScene3D_2::flushSync)))
        emit flushSync(fence.release());
    // otherwise the fence is deleted here, with the GUI thread's context current
}

bool CGeoScene3D_2::waitForFrameSlot(int slot)
{
    if (slot < 0 || slot > 2)
        return false;
    GLFence& fence = m_frameFences[slot];
    if (!fence.isValid())
        return true;
    const quint64 timeoutNs = quint64(kFrameFenceTimeoutMs) * 1000000ull;
    GLenum result = GL_WAIT_FAILED;
    if (m_frameFenceWait) {
        result = m_frameFenceWait(slot, fence.get(), timeoutNs);
    } else {
        result = fence.clientWait(0);
        if (result == GL_TIMEOUT_EXPIRED)
            result = fence.clientWait(timeoutNs, true);
    }
    const bool passed = result == GL_ALREADY_SIGNALED || result == GL_CONDITION_SATISFIED;
    if (!passed)
        qWarning() << "frame slot" << slot << "fence not passed within" << kFrameFenceTimeoutMs << "ms";
    fence.reset();
    return passed;
}

void* CGeoScene3D_2::cloudLayerRecord(int index)
{
    if (index >= 0 && index < m_sizes.cloudSlots && m_cloudLayers.data(m_frameSlot))
        return m_cloudLayers.data(m_frameSlot) + index;
    if (index >= m_sizes.cloudSlots && !m_cloudSlotsLogged) {
        qWarning() << "more cloud layers than the" << m_sizes.cloudSlots << "slots of a frame; the rest are dropped";
        m_cloudSlotsLogged = true;
    }
    return nullptr;
}

void* CGeoScene3D_2::rainPointRecord(int index)
{
    if (index >= 0 && index < m_sizes.rainSlots && m_rainPoints.data(m_frameSlot))
        return m_rainPoints.data(m_frameSlot) + index;
    if (index >= m_sizes.rainSlots && !m_rainSlotsLogged) {
        qWarning() << "more rain points than the" << m_sizes.rainSlots << "slots of a frame; the rest are dropped";
        m_rainSlotsLogged = true;
    }
    return nullptr;
}

// ---- GL initialisation and clean-up ----

QByteArray CGeoScene3D_2::terrainFragmentDefines(bool normalMap, bool surfaceData)
{
    QByteArray defines;
    if (normalMap)
        defines += "\n#define useNormalMap\n";
    if (surfaceData)
        defines += "\n#define useSurfaceData\n";
    defines += "\n#define useYCoCgColorCompression\n";
    return defines;
}

void CGeoScene3D_2::init(IContextProvider* view)
{
    IViewer* viewer = viewerOf(view);
    if (!viewer) {
        qWarning() << "scene: initialised without a view";
        return;
    }
    m_provider = view;
    if (!m_workStarted)
        m_startupStatus.report(QLatin1String(kContextStage), 0, 0);
    viewer->setCurrentFunctions();
    viewer->setCurrentExtensions();
    createWorkerContexts();

    makeCurrent();
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    // The programs of the set-up below are compiled, linked and set up on workers; each pass joins the frame once
    // its programs have come.
    m_programPreparation = std::make_unique<CProgramPreparation>(QOpenGLContext::currentContext(), m_programWorkers);
    if (m_programHoldBack)
        m_programPreparation->setHoldBack(m_programHoldBack);
    m_programPreparation->setWarmUps(m_programWarmUps);
    {
        // Warm-ups draw at a small size that matches the render size in what makes the renderer compile anew.
        QReadLocker lock(&m_state->lock);
        const QSize viewport(m_state->camera.width(), m_state->camera.height());
        if (!viewport.isEmpty())
            m_programPreparation->setWarmUpSize(
                CProgramPreparation::warmUpSizeFor(deferred::renderSizesFor(viewport).render));
    }
    CProgramPreparation::Scope preparedPrograms(m_programPreparation.get());
    m_startupStatus.report(QStringLiteral("compiling shaders"), 0, 0); // its clock starts with the first program
    // The bindless handles of the atmosphere and the resource tables.
    loadARBBindlessTexture();

    m_globalSettingsBuffer = GLBuffer::create();
    gl->glNamedBufferData(m_globalSettingsBuffer, kGlobalSettingsBytes, &m_host.globalSettings(), GL_DYNAMIC_DRAW);

    if (m_atmosphere)
        m_atmosphere->initialize(view);
    makeCurrent();
    const qint64 memoryKb = queryTotalGpuMemoryKb();
    m_normalMaps = memoryKb > kHighMemoryKb;
    m_surfaceData = memoryKb > kHighMemoryKb;
    m_sizes = sizesForMemoryTier(m_sizes, memoryKb > kHighMemoryKb);
    if (memoryKb <= kHighMemoryKb && m_sizes.lowTierTileSlots > 0 && m_sizes.lowTierTileSlots < m_sizes.tileSlots) {
        // The low tier caches fewer tiles: the map arrays take a layer per slot. The tile thread takes the limit
        // before any tile can arrive (tiles are asked for only once the workers are ready).
        const int slotCount = m_sizes.lowTierTileSlots;
        m_renderers.terrainMaps->limitLayerCount(slotCount);
        CTileManager* manager = m_tileManager;
        QMetaObject::invokeMethod(
            manager, [manager, slotCount] { manager->limitCapacity(slotCount); }, Qt::QueuedConnection);
        qDebug() << "scene: low GPU-memory tier," << slotCount << "of" << m_sizes.tileSlots << "tile cache slots";
    }

    for (int i = 0; i < m_sizes.tileSlots; ++i) {
        auto tile = std::make_shared<CachedTile_2>();
        tile->slot = i;
        tile->heightGrid = m_heightPool.grid(i);
        m_tileSlots[size_t(i)] = std::move(tile);
    }

    buildPrograms();
    createMoonTexture();
    m_starCount = 0;
    uploadStars(); // a star list that came before

    m_frameState.start(visualClockMs());

    m_renderers.terrainMaps->initialize(view);
    makeCurrent();
    {
        // The cascades follow the window on the low memory tier (no memory query: a software renderer).
        QReadLocker lock(&m_state->lock);
        m_renderers.deferred->limitShadowMapSize(deferred::shadowMapSizeForView(m_state->camera.width(),
                                                                      m_state->camera.height(),
                                                                      memoryKb > kHighMemoryKb));
    }
    m_renderers.deferred->initialize();
    initObjects();
    initBuildings();
    initForest();
    initForestGeneration();
    initEffects();
    initOverlay();
    m_renderers.deferred->setLighting(std::make_unique<CDeferredLighting>());
    QSize size;
    {
        QReadLocker lock(&m_state->lock);
        size = QSize(m_state->camera.width(), m_state->camera.height());
    }
    m_renderSize = m_renderers.deferred->resize(size.isValid() && !size.isEmpty() ? size : QSize(1, 1));

    m_preexposureBuffer = GLBuffer::create();
    gl->glNamedBufferStorage(m_preexposureBuffer, kPreexposureBytes, nullptr, 0);
    m_cameraBlock.create();
    m_tileBlock.create();

    m_windTexture = GLTexture::create(GL_TEXTURE_1D);
    gl->glTextureParameteri(m_windTexture, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl->glTextureParameteri(m_windTexture, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl->glTextureParameteri(m_windTexture, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl->glTextureStorage1D(m_windTexture, 1, GL_RG16F, kWindTexels);

    createCloudsAndPrecipitation();

    m_intersectionProgram = rayquery::buildIntersectionProgram();
    createCoverageMask();
    m_renderers.trackManager->initialize(view);
    initWater();
    collectPrograms(); // the status says from here on how many programs have come
}

void CGeoScene3D_2::buildPrograms()
{
    m_terrainDefines = terrainFragmentDefines(m_normalMaps, m_surfaceData);
    // Each comes when the program preparation has built it; the passes that use it wait for it.
    scenedraw::prepareTerrainProgram(&m_terrainProgram, scenedraw::TerrainProgram, m_terrainDefines);
    scenedraw::prepareTerrainProgram(&m_terrainDepthProgram, scenedraw::TerrainDepthProgram, m_terrainDefines);
    // Terrain ray queries may come before the first frame: their program is there from the start.
    m_rayDepthProgram =
        scenedraw::buildTerrainProgram(scenedraw::TerrainDepthProgram, m_terrainDefines, {"ORTHOGRAPHIC_CAMERA"});
    scenedraw::prepareTerrainProgram(&m_terrainShadowProgram, scenedraw::TerrainShadowProgram, m_terrainDefines);
    scenedraw::prepareMoonProgram(&m_moonProgram);
    scenedraw::prepareStarProgram(&m_starProgram);
    m_renderers.volumetricClouds->initialize();
    m_renderers.cloudLayerRenderer->initialize(viewerOf(m_provider));
    m_renderers.aerialScattering->initialize();
}

void CGeoScene3D_2::createMoonTexture()
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    m_moonTexture = GLTexture::create(GL_TEXTURE_2D);
    const QImage image(QStringLiteral(":/moon.png"));
    if (image.isNull())
        return; // the texture stays without storage
    const QImage pixels = convertToGLFormat(image);
    const int levels = int(std::floor(std::log2(std::max(pixels.width(), pixels.height())))) + 1;
    gl->glTextureStorage2D(m_moonTexture, levels, GL_SRGB8_ALPHA8, pixels.width(), pixels.height());
    gl->glTextureSubImage2D(m_moonTexture, 0, 0, 0, pixels.width(), pixels.height(), GL_RGBA, GL_UNSIGNED_BYTE,
                            pixels.constBits());
    gl->glTextureParameteri(m_moonTexture, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl->glTextureParameteri(m_moonTexture, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl->glTextureParameteri(m_moonTexture, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    gl->glTextureParameteri(m_moonTexture, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl->glGenerateTextureMipmap(m_moonTexture);
}

void CGeoScene3D_2::createCloudsAndPrecipitation()
{
    m_host.clearCloudList();
    m_cloudLayerCount = 0;
    m_rainPoints.create();
    m_cloudLayers.create();

    scenedraw::preparePrecipitationProgram(&m_precipitationProgram);
    createDropBuffer();
}

QVector<float> CGeoScene3D_2::readDropPoints(const QString& fileName, int capacity)
{
    QVector<float> values;
    QFile file(fileName);
    if (capacity <= 0 || !file.open(QIODevice::ReadOnly))
        return values;
    QDataStream in(&file); // big-endian, floating-point values as 8-byte doubles
    quint32 count = 0;
    in >> count;
    const int points = int(std::min<quint32>(count, quint32(capacity)));
    values.reserve(points * 4);
    for (int i = 0; i < points; ++i) {
        float point[4];
        in >> point[0] >> point[1] >> point[2] >> point[3];
        if (in.status() != QDataStream::Ok)
            break; // a short file: only whole points count
        values.append(point[0]);
        values.append(point[1]);
        values.append(point[2]);
        values.append(point[3]);
    }
    return values;
}

void CGeoScene3D_2::createDropBuffer()
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const QVector<float> points = readDropPoints(QStringLiteral(":/cloudNoise.dat"), m_sizes.dropPoints);
    m_dropPointCount = points.size() / 4;
    const qsizetype bytes = qsizetype(m_sizes.dropPoints) * 4 * qsizetype(sizeof(float));
    m_dropBuffer = GLBuffer::create();
    if (bytes <= 0)
        return;
    gl->glNamedBufferStorage(m_dropBuffer, bytes, nullptr, GL_MAP_WRITE_BIT);
    void* mapped = gl->glMapNamedBufferRange(m_dropBuffer, 0, bytes, GL_MAP_WRITE_BIT);
    if (!mapped)
        return;
    // The points read, then zeros: never more than the file held.
    const qsizetype filled = qsizetype(points.size()) * qsizetype(sizeof(float));
    std::memcpy(mapped, points.constData(), size_t(filled));
    std::memset(static_cast<char*>(mapped) + filled, 0, size_t(bytes - filled));
    gl->glUnmapNamedBuffer(m_dropBuffer);
}

void CGeoScene3D_2::createCoverageMask()
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    CMaskSubsetGrid& grid = maskSubsetGrid9();
    grid.fill();
    constexpr int kColumns = 9;
    constexpr int kRows = 70;
    QByteArray texels(kColumns * kRows, '\0');
    for (int k = 0; k < kColumns; ++k) {
        const QVector<quint32>& masks = grid.masks(8, k);
        if (masks.isEmpty())
            continue;
        for (int j = 0; j < kRows; ++j)
            texels[j * kColumns + k] = char(quint8(masks[j % masks.size()]));
    }
    m_coverageMask = GLTexture::create(GL_TEXTURE_2D);
    gl->glTextureParameteri(m_coverageMask, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl->glTextureParameteri(m_coverageMask, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl->glTextureParameteri(m_coverageMask, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl->glTextureParameteri(m_coverageMask, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl->glTextureStorage2D(m_coverageMask, 1, GL_R8UI, kColumns, kRows);
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl->glTextureSubImage2D(m_coverageMask, 0, 0, 0, kColumns, kRows, GL_RED_INTEGER, GL_UNSIGNED_BYTE,
                            texels.constData());
}

void CGeoScene3D_2::releasePreparedHere(PreparedTileData* data)
{
    releasePreparedTile(data);
}

void CGeoScene3D_2::cleanup()
{
    if (!m_provider)
        return;
    makeCurrent();
    stopProgramPreparation();
    m_intersectionProgram.reset();
    m_terrainProgram.reset();
    m_terrainDepthProgram.reset();
    m_rayDepthProgram.reset();
    releaseOverlay();
    m_terrainShadowProgram.reset();
    m_moonProgram.reset();
    m_starProgram.reset();
    m_precipitationProgram.reset();
    m_renderers.volumetricClouds->releaseGL();
    m_renderers.cloudLayerRenderer->releaseGL();
    m_renderers.aerialScattering->releaseGL();
    m_cloudTargetSize = QSize();
    if (m_atmosphere)
        m_atmosphere->releaseGL();
    makeCurrent();
    // Queries in flight hold fences of this context; their slots come back with the processor's set-up.
    for (auto* queries : {&m_objectQueries, &m_pendingRequests}) {
        for (SHeightQuery& query : *queries) {
            GLFence::adopt(query.fence).reset();
            query.fence = nullptr;
            query.slot = -1;
        }
    }
    m_renderers.surfacePasses->releaseGL();
    m_renderers.terrainMaps->releaseGL();
    makeCurrent();
    releaseEffects();
    releaseLidar();
    releaseObjects();
    releaseBuildings();
    releaseForest();
    m_renderers.deferred->releaseGL();
    m_renderers.trackManager->releaseGL();
    releaseWater();
    if (m_renderers.overlay)
        m_renderers.overlay->release();
    if (m_renderers.warp)
        m_renderers.warp->releaseGL();
    m_preexposureBuffer.reset();
    m_cameraBlock.release();
    m_tileBlock.release();
    m_rainPoints.release();
    m_cloudLayers.release();
    m_globalSettingsBuffer.reset();
    m_windTexture.reset();
    m_dropBuffer.reset();
    m_starBuffer.reset();
    for (GLFence& fence : m_frameFences)
        fence.reset();
    m_tilesReady = false;
    m_moonTexture.reset();
    m_coverageMask.reset();

    // Prepared tiles still held by cache entries and by the queue of processed tiles are freed here, in the
    // view's context: the resource thread that would free them may already be gone.
    for (CachedTilePtr& tile : m_tileSlots) {
        if (!tile)
            continue;
        GLFence::adopt(tile->secondFence).reset();
        tile->secondFence = nullptr;
        GLFence::adopt(tile->uploadFence).reset();
        tile->uploadFence = nullptr;
        if (tile->texture != 0)
            GLTexture::adopt(tile->texture).reset();
        tile->texture = 0;
        releasePreparedHere(tile->preparedData);
        tile->preparedData = nullptr;
    }
    for (TProcessedTile& tile : m_pendingTiles) {
        releasePreparedHere(tile.data);
        tile.data = nullptr;
    }
    m_pendingTiles.clear();
    m_exchange->processedTileCount.store(0);
    m_provider = nullptr;
}

void CGeoScene3D_2::updateTiles()
{
    collectPrograms();
    if (!m_host.starsReceived())
        return;
    processHeightRequests();
    if (m_host.visualMode().flags & 0x4000000u)
        return;
    emit updateTilesToDraw(m_stereoCamera);
}

void CGeoScene3D_2::setGlobalSettings(const GlobalVisualSettings& s)
{
    m_host.setGlobalSettings(s);
    if (!m_globalSettingsBuffer.isValid() || !makeCurrent())
        return;
    currentGLFunctions()->glNamedBufferData(m_globalSettingsBuffer, kGlobalSettingsBytes, &m_host.globalSettings(),
                                            GL_DYNAMIC_DRAW);
}

void CGeoScene3D_2::attachOverlayScene(IOverlayScene2D* scene, int id)
{
    if (m_renderers.overlay && m_provider && makeCurrent())
        m_renderers.overlay->release();
    m_renderers.overlay = std::make_unique<COverlay2D>(scene, id);
}

// ---- frame output ----

void CGeoScene3D_2::present(GLuint targetFramebuffer, const QRect& viewport)
{
    if (viewport.isEmpty() || !m_renderers.deferred || !m_renderers.deferred->isInitialized())
        return;
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (!m_tilesReady && m_renderers.deferred->outputTexture()) {
        // No frame has been drawn yet: the image is black, not whatever its texture held.
        const GLubyte black[4] = {0, 0, 0, 255};
        gl->glClearTexImage(m_renderers.deferred->outputTexture(), 0, GL_RGBA, GL_UNSIGNED_BYTE, black);
    }
    if (m_renderers.overlay && !m_renderers.overlay->context())
        m_renderers.overlay->initialize();
    if (m_pendingWarpChannel)
        applyWarpChannel();
    if (m_renderers.warp && m_renderers.warp->isReady()) {
        // Projector output: the image through the channel's warp, the overlay's viewports as indication windows.
        if (m_renderers.overlay) {
            QList<SWarpWindow> windows;
            for (const SOverlayViewport& v : m_renderers.overlay->renderPerViewport())
                windows.append({v.rect, v.texture});
            m_renderers.warp->renderWarp(viewport, m_renderers.deferred->outputTexture());
            const float value = m_renderers.overlay->scene() ? m_renderers.overlay->scene()->valueForId(m_renderers.overlay->id()) : 0.0f;
            m_renderers.warp->renderIndication(windows, value);
        } else {
            m_renderers.warp->renderWarp(viewport, m_renderers.deferred->outputTexture());
        }
        m_renderers.warp->present(targetFramebuffer, viewport);
        return;
    }
    if (m_renderers.overlay) {
        const QSize size = m_renderers.deferred->renderSize();
        // The camera keeps its frustum angles in degrees; the overlay takes radians.
        const double toRadians = geo::kDegToRad;
        m_renderers.overlay->renderOverImage(m_renderers.deferred->outputFramebuffer(), QRect(QPoint(0, 0), size), m_projection,
                                   float((m_frameCamera.frustumRight() - m_frameCamera.frustumLeft()) * toRadians),
                                   float((m_frameCamera.frustumTop() - m_frameCamera.frustumBottom()) * toRadians));
    }
    gl->glDisable(GL_FRAMEBUFFER_SRGB);
    const QSize size = m_renderers.deferred->renderSize();
    if (size == viewport.size()) {
        gl->glNamedFramebufferTexture(m_renderers.deferred->outputFramebuffer(), GL_COLOR_ATTACHMENT0, m_renderers.deferred->outputView(),
                                      0);
        gl->glBlitNamedFramebuffer(m_renderers.deferred->outputFramebuffer(), targetFramebuffer, 0, 0, size.width(),
                                   size.height(), viewport.left(), viewport.top(), viewport.right() + 1,
                                   viewport.bottom() + 1, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        return;
    }
    if (!m_renderers.deferred->blitProgram())
        return; // the copy program failed to build (logged)
    gl->glBindFramebuffer(GL_FRAMEBUFFER, targetFramebuffer);
    gl->glDisable(GL_DEPTH_TEST);
    gl->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl->glDisable(GL_BLEND);
    gl->glDisable(GL_CULL_FACE);
    gl->glDisable(GL_STENCIL_TEST);
    gl->glDisable(GL_MULTISAMPLE);
    gl->glViewport(viewport.x(), viewport.y(), viewport.width(), viewport.height());
    gl->glUseProgram(m_renderers.deferred->blitProgram());
    gl->glBindTextureUnit(0, m_renderers.deferred->outputView());
    gl->glBindVertexArray(m_renderers.deferred->vertexArray());
    drawFullScreenQuad();
    gl->glBindVertexArray(0);
    gl->glUseProgram(0);
}

void CGeoScene3D_2::bindResultTexture(uint unit)
{
    if (m_renderers.deferred && m_renderers.deferred->outputView())
        currentGLFunctions()->glBindTextureUnit(unit, m_renderers.deferred->outputView());
}

// ---- frame: drawn from the first cached tile on ----

void CGeoScene3D_2::updateRenderTargets(const QSize& size)
{
    if (!m_renderers.deferred || !m_renderers.deferred->isInitialized())
        return;
    // A window not laid out yet has no size: the renderer keeps a frame of one tile.
    m_renderSize = m_renderers.deferred->resize(size.isValid() && !size.isEmpty() ? size : QSize(1, 1));
    const QSize half = m_renderers.deferred->halfSize();
    if (half != m_cloudTargetSize) {
        m_renderers.volumetricClouds->resize(half);
        m_renderers.cloudLayerRenderer->resizeTarget(half);
        m_cloudTargetSize = half;
    }
}

void CGeoScene3D_2::drawFrame(int eye)
{
    // The frame camera is eye camera 0; the second eye's frame draws from eye camera 1.
    if (eye == 1)
        m_frameCamera = m_secondEyeCamera;
    collectPrograms();
    if (!m_tilesReady)
        return; // nothing cached yet: the image stays as it is and the slot does not advance
    if (!m_renderers.deferred || !m_renderers.deferred->isInitialized() || !makeCurrent())
        return;
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();

    updateRenderTargets(QSize(m_frameCamera.width(), m_frameCamera.height()));
    waitForFrameSlot(m_frameSlot);
    // A table set the atmosphere's worker finished is taken over here, between frames; then the atmosphere's table
    // handles (uniform 1) and its block (uniform 2), made resident for this context.
    if (m_atmosphere) {
        m_atmosphere->adoptFinishedTables();
        m_atmosphere->bindUniformBuffers(1);
    }
    if (!atmosphereTablesReady()) {
        // Before the atmosphere's first tables the passes that read them wait (so does the post-processing that
        // would show their empty targets): the image is the view's plain background, overlays drawn over it.
        const IViewer* viewer = viewerOf(m_provider);
        const QColor c = viewer ? viewer->backgroundColor() : QColor(Qt::black);
        const float colour[4] = {float(c.redF()), float(c.greenF()), float(c.blueF()), 1.0f};
        gl->glClearTexImage(m_renderers.deferred->outputTexture(), 0, GL_RGBA, GL_FLOAT, colour);
    }
    beginRendererFrames();

    // What the frame knows before its passes; the passes fill the rest as they run.
    m_frameInputs = SFramePassInputs();
    m_frameEffects = SFrameEffects();
    SFramePassInputs& in = m_frameInputs;
    in.visualFlags = m_host.visualMode().flags;
    in.fill(EFrameInput::VisualMode);
    in.cloudCount = int(m_host.clouds().size());
    in.fill(EFrameInput::CloudList);
    in.hasSpecialCloud = m_host.specialCloudIndex() >= 0;
    in.fill(EFrameInput::SpecialCloud);
    in.screenEffect = m_host.screenValue();
    in.fill(EFrameInput::ScreenValue);
    in.depthOfField = m_host.depthOfFieldOn();
    in.fill(EFrameInput::DepthOfField);
    in.trackManagerReady = m_renderers.trackManager->isInitialized();
    in.fill(EFrameInput::TrackManager);
    in.hasSymbolVolumes = !m_renderers.trackManager->figures().ranges(CTacticalFigures::Volumes).empty();
    in.fill(EFrameInput::SymbolVolumes);
    in.lidarExists = m_renderers.lidar && m_renderers.lidar->hasSensors();
    in.fill(EFrameInput::Lidar);
    m_frameTime = visualClockSeconds();

    m_framePasses.run(in, m_frameReport);

    // The next frame's objects read this frame's projection transforms as their previous ones.
    if (m_renderers.objectRenderer && m_renderers.objectRenderer->isInitialized())
        m_renderers.objectRenderer->swapTransformBuffers();
    gl->glBindVertexArray(0);
    gl->glUseProgram(0);
    m_frameFences[m_frameSlot] = GLFence::insert(false);
    m_frameSlot = (m_frameSlot + 1) % 3;
    if (++m_framesDrawn == 1)
        m_startupStatus.finish(QLatin1String(kFirstTilesStage));
    updateReadiness();
}

// ---- programs built on workers, and the readiness they hold back

void CGeoScene3D_2::collectPrograms()
{
    if (!m_programPreparation || m_programPreparation->stopped())
        return;
    static const QString kStage = QStringLiteral("compiling shaders");
    if (m_programPreparation->finished() && m_programPreparation->total() == 0)
        return;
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

void CGeoScene3D_2::setNewSceneProgramHoldBack(std::function<bool(const QString& name)> hold)
{
    newSceneHoldBack() = std::move(hold);
}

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

void CGeoScene3D_2::stopProgramPreparation()
{
    if (!m_programPreparation)
        return;
    m_programPreparation->stop();
    m_programPreparation.reset();
}

void CGeoScene3D_2::onTilesReadyChanged(bool ready)
{
    m_tileThreadReady = ready;
    // Before the first frame nothing was left out; after it, the next frame says.
    if (!ready || !m_provider || m_framesDrawn == 0)
        updateReadiness();
}

void CGeoScene3D_2::updateReadiness()
{
    // A frame that left a pass out holds the tile thread's readiness back. Once every program has come, a pass
    // still left out has a program that failed (logged): it no longer holds it back.
    const bool programsCame = !m_programPreparation || m_programPreparation->finished();
    const bool ready = m_tileThreadReady && (!m_provider || !lastFrameLeftOut() || programsCame);
    if (ready == m_readyReported)
        return;
    m_readyReported = ready;
    emit readyChanged(ready);
}

void CGeoScene3D_2::beginRendererFrames()
{
    // The renderers write the frame slot from here on; their counts start at zero, so that a pass that does not
    // run this frame leaves nothing of an earlier frame to draw.
    if (m_renderers.objectRenderer && m_renderers.objectRenderer->isInitialized())
        m_renderers.objectRenderer->beginFrame(m_frameSlot);
    beginForestFrame();
    if (m_renderers.buildings) {
        m_renderers.buildings->setFrameSlot(m_frameSlot);
        m_renderers.buildings->resetFrameCounts();
    }
    m_renderers.trackManager->setFrameSlot(m_frameSlot);
    m_renderers.deferred->advanceFrameCounter();
    // No light or emitter-field list of an earlier frame survives into this one (their passes fill them anew).
    m_renderers.deferred->cullLights(0);
    m_renderers.deferred->cullParticleFields(0);
    m_cloudLayerCount = m_rainPointCount = 0;
}

// ---- passes of the frame (registered in SceneFramePasses.cpp)

void CGeoScene3D_2::cameraBlockStep()
{
    updateCameraBlock();
    currentGLFunctions()->glBindBufferBase(GL_UNIFORM_BUFFER, 7, m_globalSettingsBuffer);
    bindless::bindSlots();
}

void CGeoScene3D_2::gbufferTargetStep()
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    m_renderers.deferred->bindGBuffer();
    gl->glBindTextureUnit(20, m_coverageMask);
    const GLenum surfaceBuffers[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_NONE, GL_NONE};
    gl->glNamedFramebufferDrawBuffers(m_renderers.deferred->gbufferFramebuffer(), 4, surfaceBuffers);
}

void CGeoScene3D_2::drawTerrainStep()
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const GLenum surfaceBuffers[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_NONE, GL_NONE};
    gl->glNamedFramebufferDrawBuffers(m_renderers.deferred->gbufferFramebuffer(), 4, surfaceBuffers);
    gl->glBindFramebuffer(GL_FRAMEBUFFER, m_renderers.deferred->gbufferFramebuffer());
    m_renderers.terrainMaps->bindMaps();
    drawTerrain(m_drawQueue.tiles);
}

void CGeoScene3D_2::drawStarsStep()
{
    // The sky objects write emission only, behind everything drawn so far.
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const GLuint gbuffer = m_renderers.deferred->gbufferFramebuffer();
    const GLenum emissionOnly[4] = {GL_COLOR_ATTACHMENT0, GL_NONE, GL_NONE, GL_NONE};
    gl->glNamedFramebufferDrawBuffers(gbuffer, 4, emissionOnly);
    gl->glBindFramebuffer(GL_FRAMEBUFFER, gbuffer);
    gl->glBindBufferBase(GL_UNIFORM_BUFFER, 7, m_globalSettingsBuffer);
    drawStars();
}

void CGeoScene3D_2::drawMoonStep()
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    IViewer* viewer = viewerOf(m_provider);
    const GLuint gbuffer = m_renderers.deferred->gbufferFramebuffer();
    const GLenum emissionOnly[4] = {GL_COLOR_ATTACHMENT0, GL_NONE, GL_NONE, GL_NONE};
    gl->glNamedFramebufferDrawBuffers(gbuffer, 4, emissionOnly);
    gl->glBindFramebuffer(GL_FRAMEBUFFER, gbuffer);
    gl->glDisable(GL_MULTISAMPLE);
    gl->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    gl->glEnable(GL_DEPTH_TEST);
    gl->glDepthFunc(GL_GREATER);
    gl->glDepthMask(GL_FALSE);
    gl->glDisable(GL_BLEND);
    gl->glDisable(GL_CULL_FACE);
    viewer->bindVertexArray();
    scenedraw::drawMoon(m_moonProgram, m_moonTexture);
    gl->glBindVertexArray(0);
    gl->glDepthMask(GL_TRUE);
}

void CGeoScene3D_2::waterTargetStep()
{
    // The renderer's own list again for whoever draws into the G-buffer next, then the water G-buffer.
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const GLenum allBuffers[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_NONE, GL_COLOR_ATTACHMENT3};
    gl->glNamedFramebufferDrawBuffers(m_renderers.deferred->gbufferFramebuffer(), 4, allBuffers);
    gl->glUseProgram(0);
    m_renderers.deferred->bindWaterGBuffer();
}

void CGeoScene3D_2::drawTerrainShadowStep()
{
    IViewer* viewer = viewerOf(m_provider);
    const int visible = std::min(int(m_drawQueue.tiles.size()), m_firstFurtherTileRecord);
    const int further = std::min(int(m_drawQueue.furtherTiles.size()), m_tileRecordCount - m_firstFurtherTileRecord);
    if (!viewer || (visible <= 0 && further <= 0))
        return;
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    // Every record of the frame: the forest and water steps bind the visible ones alone.
    gl->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 3, m_tileBlock.buffers[m_frameSlot], 0,
                          GLsizeiptr(m_tileRecordCount) * kTileRecordBytes);
    m_renderers.terrainMaps->bindMaps();
    gl->glDisable(GL_STENCIL_TEST);
    gl->glEnable(GL_DEPTH_TEST);
    gl->glCullFace(GL_FRONT);
    gl->glFrontFace(GL_CCW);
    gl->glEnable(GL_CULL_FACE);
    gl->glEnable(GL_MULTISAMPLE);
    gl->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    gl->glUseProgram(m_terrainShadowProgram);
    viewer->bindVertexArray();
    gl->glPatchParameteri(GL_PATCH_VERTICES, 1);
    if (visible > 0) {
        gl->glUniform1i(0, 0);
        gl->glDrawArrays(GL_PATCHES, 0, 8 * visible);
    }
    if (further > 0) {
        gl->glDisable(GL_CULL_FACE);
        gl->glUniform1i(0, m_firstFurtherTileRecord);
        gl->glDrawArrays(GL_PATCHES, 0, 8 * further);
    }
    gl->glBindVertexArray(0);
    gl->glCullFace(GL_BACK);
    gl->glDisable(GL_CULL_FACE);
    gl->glUseProgram(0);
}

void CGeoScene3D_2::cullLightsStep()
{
    // The visible light instances of the object renderer (their count on the GPU, at uniform 15) into the tile
    // light lists, with the light records (uniform 8); the lighting reads them with the same bindings.
    bindLightBuffer();
    m_renderers.objectRenderer->bindLights();
    m_renderers.deferred->cullLights(GLuint(culledLightCount(m_frameInputs)));
}

void CGeoScene3D_2::lightingStep()
{
    // The lights of this frame for the lighting passes: instances, their count and the local shadow maps.
    if (m_renderers.objectRenderer && m_renderers.objectRenderer->isInitialized()) {
        bindLightBuffer();
        bindless::bindSlots();
        m_renderers.objectRenderer->bindLights();
        currentGLFunctions()->glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT
                                              | GL_UNIFORM_BARRIER_BIT);
    }
    currentGLFunctions()->glBindBufferBase(GL_UNIFORM_BUFFER, 7, m_globalSettingsBuffer);
    m_renderers.deferred->renderLighting(m_frameInputs.visualFlags, m_frameInputs.night);
    // The forward passes draw into the lit colour with the depth test on.
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    gl->glEnable(GL_DEPTH_TEST);
    gl->glMemoryBarrier(GL_FRAMEBUFFER_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT);
}

void CGeoScene3D_2::renderVolumetricClouds()
{
    // Volumetric clouds of the frame's cloud records (its results are read only while the camera block's
    // useClouds is set: with clouds on and records this frame).
    CVolumetricClouds::SFrame clouds;
    clouds.cloudRecords = m_cloudLayers.buffers[m_frameSlot];
    clouds.cloudCount = m_cloudLayerCount;
    clouds.scatteringDepth = m_renderers.deferred->scatteringDepth();
    clouds.renderSize = m_renderers.deferred->renderSize();
    clouds.hasWind = m_host.anyWind();
    m_renderers.volumetricClouds->render(clouds);
}

void CGeoScene3D_2::renderCloudLayers()
{
    // The cloud layer stands on the terrain under its cloud entry (clouds are entered as -100 + their index).
    float specialHeight = 0.0f;
    if (m_host.specialCloudIndex() >= 0) {
        const auto entry = m_objects.constFind(-100 + qint64(m_host.specialCloudIndex()));
        if (entry != m_objects.constEnd())
            specialHeight = entry->terrainHeight;
    }
    m_frameEffects.cloudSphere =
        m_renderers.cloudLayerRenderer->render(m_host.clouds(), m_frameCamera.viewMatrix(), specialHeight);
}

void CGeoScene3D_2::dispatchScattering()
{
    // The aerial scattering composites the layers drawn this frame with the air between the camera and the
    // surface into the renderer's scattering results.
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    m_renderers.volumetricClouds->bindForScattering();
    CAerialScattering::SSwitches switches;
    switches.cloudSphere = m_frameEffects.cloudSphere;
    if (switches.cloudSphere)
        m_renderers.cloudLayerRenderer->bindForScattering();
    CObjectRenderer* objects = m_renderers.objectRenderer.get();
    switches.smokeImpostors = m_frameEffects.smoke && objects;
    switches.particles = m_frameEffects.particles && objects;
    if (switches.smokeImpostors || switches.particles) {
        gl->glBindTextureUnit(23, objects->particleDepth());
        gl->glBindTextureUnit(24, objects->particleColor());
        gl->glBindTextureUnit(29, objects->particleEmission());
    }
    switches.volumetricLights = m_frameEffects.volumetricLights && objects;
    if (switches.volumetricLights) {
        gl->glBindTextureUnit(26, objects->volumetricDepth());
        gl->glBindTextureUnit(27, objects->volumetricColor());
    }
    gl->glBindBufferBase(GL_UNIFORM_BUFFER, 7, m_globalSettingsBuffer);
    gl->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    m_renderers.aerialScattering->dispatch(*m_renderers.deferred, switches);
}

GLuint CGeoScene3D_2::scatteringProgram() const
{
    return m_renderers.aerialScattering ? m_renderers.aerialScattering->program() : 0;
}

void CGeoScene3D_2::drawPrecipitationStep()
{
    drawPrecipitation(m_frameTime);
}

bool CGeoScene3D_2::passUsable(EFramePass pass, bool usable)
{
    return m_framePasses.passUsable(pass, usable);
}

// ---- scene state from the controller: stored by the host state; the GL side of a command stays here ----

namespace
{
std::atomic<quint64> gProcessedTiles{0};
} // namespace

bool CGeoScene3D_2::plainColorSwitch()
{
    return CSceneHostState::plainColorSwitch();
}

void CGeoScene3D_2::setWarpChannel(const SWarpChannel& c)
{
    // A channel that cannot be meshed is refused here, so that the current warp output stays.
    const QString problem = warp::channelProblem(c);
    if (!problem.isEmpty()) {
        qWarning().noquote() << QStringLiteral("warp channel refused: %1").arg(problem);
        return;
    }
    m_pendingWarpChannel = std::make_unique<SWarpChannel>(c);
    if (m_provider && m_renderers.deferred && makeCurrent())
        applyWarpChannel();
}

void CGeoScene3D_2::applyWarpChannel()
{
    const std::unique_ptr<SWarpChannel> channel = std::move(m_pendingWarpChannel);
    auto next = std::make_unique<CWarpRenderer>();
    if (!next->initialize() || !next->setChannel(*channel)) {
        next->releaseGL(); // logged; the current output stays
        return;
    }
    if (m_renderers.warp)
        m_renderers.warp->releaseGL();
    m_renderers.warp = std::move(next);
}

void CGeoScene3D_2::setTime(const SVisualTime& t)
{
    if (m_host.setTime(t, visualClockMs()))
        setSceneMonth(m_host.dateTime().date().month());
}

void CGeoScene3D_2::addTime(qlonglong s)
{
    m_host.addTime(s, visualClockMs());
    if (m_host.dateTime().isValid())
        setSceneMonth(m_host.dateTime().date().month());
}

void CGeoScene3D_2::setSceneMonth(int month)
{
    m_exchange->sceneMonth.store(month);
    // The tiles' surfaces carry the season they were made in (snow masks, snow and autumn colours): a new season has
    // every tile fetched and made again, once tiles of another season have been made.
    const int season = tile3d::seasonOfMonth(month);
    if (m_madeSeason >= 0 && m_madeSeason != season) {
        m_madeSeason = -1;
        emit resetCache();
    }
}

void CGeoScene3D_2::setScreenSettings(const SVisualScreen& a)
{
    m_host.setScreenSettings(a);
}

void CGeoScene3D_2::setAtmosphere(const SVisualAtmosphere& a)
{
    if (m_provider)
        makeCurrent();
    if (m_atmosphere)
        m_atmosphere->setAtmosphere(a);
}

QVector<QPointF> CGeoScene3D_2::windTexels(const QList<SVisualWind>& layers)
{
    return CSceneHostState::windTexels(layers);
}

void CGeoScene3D_2::setWinds(const QList<SVisualWind>& w)
{
    QOpenGLFunctions_4_5_Compatibility* gl = nullptr;
    if (m_windTexture.isValid() && makeCurrent())
        gl = currentGLFunctions();
    if (gl)
        gl->glClearTexImage(m_windTexture, 0, GL_RG, GL_FLOAT, nullptr);
    const QVector<QPointF> texels = m_host.setWinds(w);
    if (texels.isEmpty() || !gl)
        return;
    std::array<float, 2 * kWindTexels> values{};
    for (int i = 0; i < kWindTexels; ++i) {
        values[size_t(2 * i)] = float(texels[i].x());
        values[size_t(2 * i + 1)] = float(texels[i].y());
    }
    gl->glTextureSubImage1D(m_windTexture, 0, 0, kWindTexels, GL_RG, GL_FLOAT, values.data());
}

void CGeoScene3D_2::setClouds(const QList<SVisualCloud>& c)
{
    m_host.setClouds(c);
}

void CGeoScene3D_2::setFogs(const QList<SVisualFog>& f)
{
    m_host.setFogs(f);
}

void CGeoScene3D_2::setObjectTrack(qulonglong n, const QVector<SVisualObjectTrackPoint>& p,
                                   const SVisualObjectTrackSettings& s)
{
    quint64 dropped = 0;
    if (m_renderers.trackManager->setObjectTrack(n, p, s, &dropped)) {
        // The track set longest ago made room for this one: its settings go with it.
        m_host.removeTrackSettings(qint64(dropped));
        if (m_renderers.objectRenderer)
            m_renderers.objectRenderer->removeTrackSettings(dropped);
    }
    const STrackSettings settings = m_host.setTrackSettings(n, s);
    float angularSize = 0.0f;
    std::memcpy(&angularSize, &settings.word, sizeof angularSize);
    setObjectTrackSettings(qint64(n), settings.flag, angularSize);
}

void CGeoScene3D_2::setObjectSymbolGraphics(qulonglong n, const SVisualObjectSymbolGraphicsSettings& c)
{
    m_host.annotations().setSymbolGraphics(n, c);
    setLidarSymbolGraphics(n, c);
    const int type = c.graphicsType();
    if (type == 2 || type == 3)
        m_lidarSensors.insert(qint64(n), type);
}

void CGeoScene3D_2::setObjectVideoFrame(qulonglong n, const SVisualObjectVideoFrameSettings& s, const QByteArray& f)
{
    m_host.setVideoFrame(n, s, f);
}

void CGeoScene3D_2::setVisualMode(const SVisualMode& m)
{
    m_host.setVisualMode(m);
}

void CGeoScene3D_2::setSymbolLines(const QList<SSymbolFigure>& f)
{
    m_renderers.trackManager->setSymbolLines(f);
}
void CGeoScene3D_2::setSymbolAreas(const QList<SSymbolFigure>& f)
{
    m_renderers.trackManager->setSymbolAreas(f);
}
void CGeoScene3D_2::setSymbolVolumes(const QList<SSymbolFigure>& f)
{
    m_renderers.trackManager->setSymbolVolumes(f);
}
void CGeoScene3D_2::clean(const SVisualClean& c)
{
    // Tracks and symbol figures, labels, symbol graphics and the lidar sensors they make.
    m_renderers.trackManager->clean(c);
    if (c.flags & SVisualClean::Tracks)
        cleanObjectTracks(c.objectId);
    if (c.flags & SVisualClean::ObjectLabels)
        m_host.annotations().clearObjectLabels();
    else if (c.flags & SVisualClean::EventLabels)
        m_host.annotations().clearEventLabels();
    if (c.flags & SVisualClean::SymbolGraphics) {
        m_host.annotations().clearSymbolGraphics();
        m_lidarGraphics.clear(); // the sensors go with the next depth pass
        m_lidarOrder.clear();
    }
}

void CGeoScene3D_2::setObjectData(const Object3DAnswerData& data)
{
    if (admitAnswer(waitinganswers::bytesOf(data)))
        emit setObjectResources(data);
}

std::array<float, 4> CGeoScene3D_2::starRecord(const SStarData& star)
{
    const double a = double(star.rightAscension) * M_PI / 180.0;
    const double d = double(star.declination) * M_PI / 180.0;
    return {float(std::sin(a) * std::cos(d)), float(std::sin(d)), float(std::cos(a) * std::cos(d)),
            float(108400.0 * std::pow(10.0, -0.4 * double(star.magnitude)))};
}

void CGeoScene3D_2::setStars(const QList<SStarData>& s)
{
    m_host.setStars(s);
    m_starCount = int(s.size());
    if (s.isEmpty())
        return; // the buffer is kept
    uploadStars();
}

void CGeoScene3D_2::uploadStars()
{
    const QList<SStarData>& stars = m_host.stars();
    if (stars.isEmpty() || !m_provider || !makeCurrent()) {
        if (!stars.isEmpty() && !m_provider)
            m_starCount = 0; // uploaded when the GL objects are made
        return;
    }
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const qsizetype bytes = qsizetype(stars.size()) * 16;
    m_starBuffer = GLBuffer::create();
    gl->glNamedBufferStorage(m_starBuffer, bytes, nullptr, GL_MAP_WRITE_BIT);
    auto* mapped = static_cast<float*>(gl->glMapNamedBufferRange(m_starBuffer, 0, bytes, GL_MAP_WRITE_BIT));
    if (!mapped) {
        qWarning() << "star buffer of" << stars.size() << "stars could not be mapped";
        m_starBuffer.reset();
        m_starCount = 0;
        return;
    }
    for (int i = 0; i < stars.size(); ++i) {
        const std::array<float, 4> record = starRecord(stars[i]);
        std::memcpy(mapped + 4 * i, record.data(), 16);
    }
    gl->glUnmapNamedBuffer(m_starBuffer);
    m_starCount = int(stars.size());
}

bool CGeoScene3D_2::admitAnswer(qint64 bytes)
{
    const qint64 waiting = m_exchange->waitingAnswerBytes.load();
    if (waiting + bytes > waitinganswers::kMaxWaitingAnswerBytes && waiting > 0) {
        if (m_droppedAnswers++ == 0)
            qWarning() << "scene: the answers waiting for the resource thread hold" << waiting << "bytes; an answer of"
                       << bytes << "bytes is dropped (further ones are not logged)";
        return false;
    }
    m_exchange->waitingAnswerBytes.fetch_add(bytes);
    return true;
}

void CGeoScene3D_2::setTileAnswer(const TileAnswer& a)
{
    // Tile answers are bounded by the tile manager's request budget (a dropped one would stay pending there).
    emit setTileResources(a);
}

void CGeoScene3D_2::setHdr(float)
{}

void CGeoScene3D_2::cancelRequests()
{
    emit resetFilter();
}

// ---- worker answers ----

void CGeoScene3D_2::onPushTile(TProcessedTile tile)
{
    m_pendingTiles.append(tile);
    m_exchange->processedTileCount.store(int(m_pendingTiles.size()));
}

void CGeoScene3D_2::updateTileCache(PreparedTileData* data)
{
    if (!data)
        return;
    makeCurrent();
    if (!m_introStarted && data->level == 0) {
        m_introStarted = true;
        m_queryReady = true;
        emit startIntroAnimation();
    }
    if (m_renderers.terrainMaps->isInitialized())
        m_renderers.terrainMaps->updateTileCache(data);
    updateObjectTypes(data);
    updateBuildingTypes(data);
    updateForestCache(data);
    if (data->level == PreparedTileData::kNoTile)
        emit releaseAnswer(data);
    else
        emit insertTilesToCache(data);
}

void CGeoScene3D_2::updateObjectCache(Object3DAnswerData answer, void* sync)
{
    updateObjectModels(answer, sync);
}

void CGeoScene3D_2::freeAnswer(PreparedTileData* answer)
{
    emit releaseAnswer(answer);
}

void CGeoScene3D_2::onScreenRayIntersectionTestReady(uint, QPointF pos, float depth)
{
    Vector3D hit;
    if (unprojectScreenPoint(pos, depth, m_frameCamera.nearPlane(), m_inverseProjection,
                             m_frameCamera.inverseViewMatrix(), &hit))
        emit screenRayIntersectionRequestAnswered(hit);
}

void CGeoScene3D_2::onFirstQueryReady()
{}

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

// ---- object descriptions and animation packets ----

void CGeoScene3D_2::setObjectXml(ushort type, const QString& xml)
{
    m_host.setObjectXml(type, xml);
}

void CGeoScene3D_2::setObjectAnimation(const SVisualObjectHead& h, const QByteArray& p)
{
    m_host.setObjectAnimation(h, p);
}

// ---- terrain height requests and ground contact ----

namespace
{
SVisualTerrainAnswer terrainAnswer(qint64 id, double latitude, double longitude, float height, int surfaceFlag)
{
    SVisualTerrainAnswer answer;
    answer.requestId = quint32(id);
    answer.latitude = latitude;
    answer.longitude = longitude;
    answer.height = height;
    answer.surfaceFlag = quint8(surfaceFlag);
    answer.valid = 1;
    return answer;
}
} // namespace

IHeightQueryBackend* CGeoScene3D_2::heightBackend()
{
    if (m_heightBackendOverride)
        return m_heightBackendOverride;
    return m_renderers.terrainMaps && m_renderers.terrainMaps->isInitialized() ? m_renderers.terrainHeights.get() : nullptr;
}

void CGeoScene3D_2::requestTerrainAltitude(const SVisualTerrainAltitudeRequest& r)
{
    const qint64 id = qint64(qint32(r.requestId));
    if (id != 0) {
        if (m_pendingRequests.contains(id))
            return;
        if (m_pendingRequests.size() >= kMaxPendingRequests) {
            // The request waiting longest makes room; it gets no answer.
            const qint64 oldest = m_requestOrder.oldest();
            auto it = m_pendingRequests.find(oldest);
            if (it != m_pendingRequests.end()) {
                if (IHeightQueryBackend* heights = it->fence ? heightBackend() : nullptr)
                    heights->cancelHeightQuery(*it);
                m_pendingRequests.erase(it);
            }
            m_requestTimes.remove(oldest);
            m_requestOrder.remove(oldest);
            if (!m_pendingRequestsFullLogged)
                qWarning() << "terrain height requests:" << kMaxPendingRequests
                           << "are pending; the oldest are dropped unanswered (logged once)";
            m_pendingRequestsFullLogged = true;
        }
        SHeightQuery query;
        query.latitude = r.latitude * geo::kDegToRad;
        query.longitude = r.longitude * geo::kDegToRad;
        m_pendingRequests.insert(id, query);
        m_requestTimes.insert(id, visualClockMs());
        qint64 unused = 0;
        m_requestOrder.touch(id, &unused);
        return;
    }
    bool found = false;
    SVisualTerrainAnswer answer;
    {
        QReadLocker lock(&m_state->lock);
        const auto camera = m_state->objects.constFind(0);
        if (camera != m_state->objects.constEnd()) {
            found = true;
            answer = terrainAnswer(0, r.latitude, r.longitude, camera->terrainHeight, int(camera->surfaceFlag));
        }
    }
    if (!found)
        return;
    emit terrainRequestAnswered(answer);
    m_cameraAnswerOn = true;
}

void CGeoScene3D_2::addCrashMarker(const SHeightQuery& query, double now)
{
    // The marker takes the clock's microseconds as its id, moved on past any id in use and away from the ids of
    // the camera, the clouds and the fog.
    QWriteLocker lock(&m_state->lock);
    qint64 id = qint64(quint64(now * 1000000.0));
    while ((id >= -100 && id <= 0) || m_state->objects.contains(id))
        ++id;
    SVisualObjectEntry marker;
    marker.modelType = kCrashMarkerType;
    marker.modelSubtype = 1;
    marker.state = SVisualObjectState();
    marker.state.latitude = query.latitude * geo::kRadToDeg;
    marker.state.longitude = query.longitude * geo::kRadToDeg;
    marker.state.altitude = query.height;
    marker.expiryTime = now + kCrashMarkerSeconds;
    m_state->objects.insert(id, marker);
}

void CGeoScene3D_2::processHeightRequests()
{
    const double nowMs = visualClockMs();
    const double now = nowMs / 1000.0;
    IHeightQueryBackend* heights = heightBackend();

    for (auto it = m_objectQueries.begin(); heights && it != m_objectQueries.end();) {
        const qint64 id = it.key();
        SHeightQuery& query = it.value();
        if (!query.fence || !heights->readHeightQuery(query)) {
            ++it;
            continue;
        }
        bool present = false;
        bool below = false;
        bool linked = false;
        {
            QWriteLocker lock(&m_state->lock);
            const auto entry = m_state->objects.find(id);
            if (entry != m_state->objects.end()) {
                present = true;
                entry->terrainHeight = query.height;
                entry->surfaceFlag = quint32(query.surfaceFlag);
                const quint32 flags = entry->state.flags;
                below = (flags & SVisualObjectState::GroundContact) && !(flags & SVisualObjectState::TerrainRelative)
                        && query.height > entry->state.altitude;
                linked = entry->linked;
            }
        }
        const SHeightQuery result = query;
        if (!present) {
            heights->cancelHeightQuery(query);
            it = m_objectQueries.erase(it);
            if (id == 0)
                continue;
        } else {
            ++it;
            if (linked)
                emit linkedObjectHeightChanged(qulonglong(id));
        }

        if (id == 0) {
            if (result.height != m_lastCameraHeight)
                emit reliefHeightUnderCameraChanged(result.height);
            if (m_cameraAnswerOn && (result.height != m_lastCameraHeight || result.surfaceFlag != m_lastCameraFlag)) {
                emit terrainRequestAnswered(terrainAnswer(0, result.latitude * geo::kRadToDeg,
                                                          result.longitude * geo::kRadToDeg, result.height,
                                                          result.surfaceFlag));
                m_lastCameraHeight = result.height;
                m_lastCameraFlag = result.surfaceFlag;
            }
            continue;
        }
        if (id >= -100 && id <= -1)
            continue; // clouds and fog
        if (below) {
            const auto contact = m_groundContact.constFind(id);
            if (contact != m_groundContact.constEnd() && !contact.value())
                addCrashMarker(result, now);
            emit objectDamaged(qulonglong(id));
        }
        m_groundContact.insert(id, below);
    }

    for (auto it = m_pendingRequests.begin(); it != m_pendingRequests.end();) {
        SHeightQuery& query = it.value();
        if (query.fence && heights && heights->readHeightQuery(query)) {
            emit terrainRequestAnswered(terrainAnswer(it.key(), query.latitude * geo::kRadToDeg,
                                                      query.longitude * geo::kRadToDeg, query.height,
                                                      query.surfaceFlag));
            m_requestTimes.remove(it.key());
            m_requestOrder.remove(it.key());
            it = m_pendingRequests.erase(it);
            continue;
        }
        if (!query.fence && nowMs - m_requestTimes.value(it.key(), nowMs) > m_requestTimeoutMs) {
            // No tile covers the point (or none arrived): the host gets no answer rather than a wrong one.
            if (m_expiredRequests++ == 0)
                qWarning() << "terrain height request" << it.key() << "at" << query.latitude * geo::kRadToDeg
                           << query.longitude * geo::kRadToDeg << "dropped: no terrain tile within"
                           << m_requestTimeoutMs / 1000.0 << "s (further ones are not logged)";
            m_requestTimes.remove(it.key());
            m_requestOrder.remove(it.key());
            it = m_pendingRequests.erase(it);
            continue;
        }
        ++it;
    }

    QWriteLocker lock(&m_exchange->requestLock);
    m_exchange->pendingRequests = m_pendingRequests;
}

// ---- frame begin ----

void CGeoScene3D_2::beginFrame(const RawOpenVRCamera* stereo)
{
    m_stereoCamera = stereo;
    if (!m_tilesReady)
        return;
    double stamp = 0.0;
    {
        QReadLocker lock(&m_exchange->drawQueueLock);
        m_drawQueue = m_exchange->drawQueue;
        stamp = m_exchange->drawQueueTime;
    }
    // The frame's tile block holds the visible tiles and then the object tiles: object tiles that would not fit
    // are left out, with the placements on them.
    const int room = std::max(0, kTileBlockRecords - int(m_drawQueue.tiles.size()));
    if (m_drawQueue.objectTiles.size() > room) {
        if (!m_objectTilesLogged)
            qWarning() << "objects on" << m_drawQueue.objectTiles.size() << "tiles, room for" << room
                       << "in the tile block: the objects on the rest get no terrain height";
        m_objectTilesLogged = true;
        m_drawQueue.objectTiles = m_drawQueue.objectTiles.mid(0, room);
        for (auto it = m_drawQueue.objectLocations.begin(); it != m_drawQueue.objectLocations.end();) {
            if (it->tileIndex >= room)
                it = m_drawQueue.objectLocations.erase(it);
            else
                ++it;
        }
    }
    processObjects(m_drawQueue);
    {
        QWriteLocker lock(&m_state->lock);
        m_state->drawQueueAge = visualClockMs() - stamp;
        m_frameCamera = m_state->camera;
        m_objects = m_state->objects;
        if (stereo)
            m_state->matrix = stereo->headPose;
    }
    animateObjects(visualClockMs());
    if (!stereo)
        return;
    m_secondEyeCamera = m_frameCamera;
    CGeoCamera3D* const eyes[2] = {&m_frameCamera, &m_secondEyeCamera};
    for (int e = 0; e < 2; ++e) {
        // The display gives each eye's exact angles: the size must not refit them.
        eyes[e]->setAutoFit(false);
        eyes[e]->setFrustumAngles(stereo->leftAngle[e], stereo->rightAngle[e], stereo->topAngle[e],
                                  stereo->bottomAngle[e]);
        eyes[e]->resize(stereo->width, stereo->height);
        eyes[e]->applyEyeTransform(stereo->headPose * stereo->eyeToHead[e]);
    }
}

void CGeoScene3D_2::processObjects(DrawQueue q)
{
    const double now = visualClockSeconds();
    {
        QWriteLocker lock(&m_state->lock);
        auto& objects = m_state->objects;
        for (auto it = objects.begin(); it != objects.end();) {
            if (it.key() != 0 && now >= it->expiryTime) {
                it = objects.erase(it);
                continue;
            }
            if (it->valueFields.isEmpty()) {
                const QString xml = m_host.objectXml().value(it->modelType);
                if (!xml.isEmpty())
                    objectfields::parse(xml, it->valueFields, it->values);
            }
            ++it;
        }
        // Queries of objects that went away and have nothing in flight go with them.
        for (auto it = m_objectQueries.begin(); it != m_objectQueries.end();) {
            if (!it->fence && it.key() != 0 && !objects.contains(it.key()))
                it = m_objectQueries.erase(it);
            else
                ++it;
        }
        SVisualObjectEntry& camera = objects[0];
        camera.state.latitude = m_state->camera.latitude() * geo::kRadToDeg;
        camera.state.longitude = m_state->camera.longitude() * geo::kRadToDeg;
        camera.state.altitude = float(m_state->camera.altitude());
        camera.state.flags |= SVisualObjectState::GroundContact;
    }

    IHeightQueryBackend* heights = heightBackend();
    const auto dispatch = [heights](SHeightQuery& query, const STileLocation& at, const QList<STile3D_2>& tiles) {
        if (query.fence || at.tileIndex < 0 || at.tileIndex >= tiles.size())
            return;
        query.latitude = at.latitude;
        query.longitude = at.longitude;
        query.x = at.x;
        query.y = at.y;
        if (heights)
            heights->dispatchHeightQuery(query, tiles[at.tileIndex]);
    };
    for (auto it = q.objectLocations.cbegin(); it != q.objectLocations.cend(); ++it)
        dispatch(m_objectQueries[it.key()], it.value(), q.objectTiles);
    for (auto it = q.requestLocations.cbegin(); it != q.requestLocations.cend(); ++it) {
        const auto request = m_pendingRequests.find(it.key());
        if (request != m_pendingRequests.end())
            dispatch(request.value(), it.value(), q.requestTiles);
    }
}

// ---- pending tiles ----

quint64 CGeoScene3D_2::processedTileTotal()
{
    return gProcessedTiles.load();
}

void CGeoScene3D_2::setFencePoll(std::function<bool(void*)> poll)
{
    m_fencePoll = std::move(poll);
}

void CGeoScene3D_2::setTileClock(std::function<double()> clock)
{
    m_tileClock = std::move(clock);
}

bool CGeoScene3D_2::holdForUploadFence(void*& fence)
{
    if (!fence)
        return false;
    bool passed = false;
    if (m_fencePoll) {
        passed = m_fencePoll(fence);
    } else {
        const GLenum result = currentGLFunctions()->glClientWaitSync(GLsync(fence), 0, 0);
        passed = result == GL_ALREADY_SIGNALED || result == GL_CONDITION_SATISFIED;
    }
    if (passed)
        return false;
    // The resource thread flushes its context when it waits on the fence and then deletes it; this context's
    // later commands wait for it on the GPU, so the tile may be finished next frame without a CPU wait.
    currentGLFunctions()->glWaitSync(GLsync(fence), 0, GL_TIMEOUT_IGNORED);
    handOverFlushFence(GLFence::adopt(fence));
    fence = nullptr;
    return true;
}

void CGeoScene3D_2::processPendingTiles(float budgetMs)
{
    // The program is asked to quit: nothing here would be seen any more, and the quit should not wait for it.
    if (quitRequested())
        return;
    // Imposter captures and canopy atlases of the forest come in slices, never all at once in the frame that brought
    // their descriptions: each frame gives them the same time as its tiles (at least one capture view; the view's
    // budget is never below a share of its frame's own time), so the work still ends in a number of frames.
    if (m_renderers.forest && (m_renderers.forest->pendingImposterCaptures() > 0 || m_renderers.forest->pendingCanopyAtlases() > 0) && makeCurrent())
        m_renderers.forest->continueImposterWork(double(budgetMs));
    if (m_pendingTiles.isEmpty())
        return;
    const auto now = [this] { return m_tileClock ? m_tileClock() : visualClockMs(); };
    const double start = now();
    if (!makeCurrent())
        return;
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const bool maps = m_renderers.terrainMaps->isInitialized();
    if (maps && m_renderers.terrainMaps->splattingProgram()) {
        const GLuint program = m_renderers.terrainMaps->splattingProgram();
        gl->glProgramUniform1i(program, gl->glGetUniformLocation(program, "hideForeground"),
                               int((m_host.visualMode().flags >> 29) & 1u));
        gl->glProgramUniform1i(program, gl->glGetUniformLocation(program, "hideSplatting"),
                               int((m_host.visualMode().flags >> 19) & 1u));
    }
    // The content passes set the splatting's switches themselves, from the same visual mode.
    CSurfaceContentPasses::SModes modes = m_renderers.surfacePasses->modes();
    modes.hideForeground = (m_host.visualMode().flags >> 29) & 1u;
    modes.hideSplatting = (m_host.visualMode().flags >> 19) & 1u;
    modes.plainColour = plainColorSwitch();
    m_renderers.terrainMaps->setPlainColour(modes.plainColour);
    // The season of the scene's time: snow in winter (December to February), autumn colours from September to
    // November. The snow factor the splatting writes is what roofs, trees and grass read.
    const int season = tile3d::seasonOfMonth(m_exchange->sceneMonth.load(std::memory_order_relaxed));
    modes.winter = season == 0;
    modes.autumn = season == 3;
    m_renderers.surfacePasses->setModes(modes);
    int finished = 0;
    while (!m_pendingTiles.isEmpty()) {
        TProcessedTile& t = m_pendingTiles.first();
        PreparedTileData* d = t.data;
        if (d && holdForUploadFence(d->uploadFence))
            return;
        updateTileLightMaps(d);
        CachedTile_2* c = t.tile.tile().get();
        if (c) {
            if (holdForUploadFence(c->uploadFence))
                return;
            if (maps) {
                m_renderers.terrainMaps->processTile(t.tile, d);
                m_madeSeason = season;
            }
            ++finished;
            c->drawable.store(1, std::memory_order_release);
            m_tilesReady = true;
        }
        // Level-18 tiles keep their data in the cache entry until it is reset.
        if (!c || t.tile.level != tile3d::kVectorLevel)
            emit releaseAnswer(d);
        m_pendingTiles.removeFirst();
        m_exchange->processedTileCount.store(int(m_pendingTiles.size()));
        gProcessedTiles.fetch_add(1);
        if (m_introStarted && now() - start >= double(budgetMs))
            return;
        if (finished >= kMaxTilesPerFrame)
            return;
    }
}

// ---- the scene's own frame steps: camera block ----

void CGeoScene3D_2::updateCameraBlock()
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    SCameraBlockInput input;
    input.camera = &m_frameCamera;
    input.renderSize = m_renderers.deferred ? m_renderers.deferred->renderSize() : m_renderSize;
    input.requestedSize = m_renderers.deferred ? m_renderers.deferred->requestedSize() : m_renderSize;
    input.visualMode = m_host.visualMode().flags;
    if (!m_host.fogs().isEmpty()) {
        input.fog = &m_host.fogs().first();
        const auto fogEntry = m_objects.constFind(-1);
        input.fogTerrainHeight = fogEntry != m_objects.constEnd() ? fogEntry->terrainHeight : 0.0f;
    }
    input.cloudLayerCount = m_cloudLayerCount;
    input.nowMs = visualClockMs();
    input.jitter = &m_jitter;

    SCameraBlock scratch;
    auto* slot = m_cameraBlock.data(m_frameSlot);
    SCameraBlock& block = slot ? *reinterpret_cast<SCameraBlock*>(slot->bytes) : scratch;
    // The scene's clock is set by the controller's time commands; the camera block runs it on.
    m_frameState.dateTime = m_host.dateTime();
    m_frameState.dateStamp = m_host.dateStamp();
    ::updateCameraBlock(m_frameState, input, block);
    m_host.setClock(m_frameState.dateTime, m_frameState.dateStamp);
    m_projection = m_frameState.projection;
    m_inverseProjection = m_frameState.inverseProjection;

    if (!gl)
        return;
    gl->glBindBufferBase(GL_UNIFORM_BUFFER, 0, m_cameraBlock.buffers[m_frameSlot]);
    if (m_starProgram.isValid()) {
        gl->glUseProgram(m_starProgram);
        float modelView[16];
        m_frameState.starModelView.copyToFloats(modelView);
        gl->glUniformMatrix4fv(gl->glGetUniformLocation(m_starProgram, "modelViewMatrix"), 1, GL_FALSE, modelView);
    }
}

// ---- the scene's own frame steps: records and draws ----

void CGeoScene3D_2::updateCloudInstances()
{
    m_cloudLayerCount = 0;
    m_rainPointCount = 0;
    if (m_host.clouds().isEmpty())
        return;
    // The frame state's view is still the last frame's here: the clouds' transform into the previous camera.
    const Matrix4x4D view = m_frameCamera.viewMatrix();
    const Matrix4x4D previous = m_frameState.frameCounter > 0 ? m_frameState.view : view;
    const framerecords::SCloudCounts counts = framerecords::fillCloudRecords(
        m_host.clouds(),
        [this](int i) {
            const auto entry = m_objects.constFind(-100 + qint64(i));
            return entry != m_objects.constEnd() ? entry->terrainHeight : 0.0f;
        },
        view, previous, [this](int n) { return static_cast<SCloudLayerRecord*>(cloudLayerRecord(n)); },
        [this](int n) { return static_cast<SRainPointRecord*>(rainPointRecord(n)); });
    m_cloudLayerCount = counts.cloudLayers;
    m_rainPointCount = counts.rainPoints;
}

void CGeoScene3D_2::fillTileBlock(const QVector<STile3D_2>& visible, const QList<STile3D_2>& objectTiles,
                                  const QList<STile3D_2>& further)
{
    auto* records = reinterpret_cast<STileRecord*>(m_tileBlock.data(m_frameSlot));
    framerecords::CTileBlockWriter writer(records, records ? kTileBlockRecords : 0, m_frameCamera.viewMatrix());
    for (const STile3D_2& tile : visible)
        writer.addVisible(tile);
    for (const STile3D_2& tile : objectTiles)
        writer.addObject(tile);
    m_firstFurtherTileRecord = writer.count();
    for (const STile3D_2& tile : further)
        writer.addFurther(tile);
    m_waterVisible = writer.waterVisible();
    m_tileRecordCount = writer.count();
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (writer.count() > 0 && gl)
        gl->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 3, m_tileBlock.buffers[m_frameSlot], 0,
                              GLsizeiptr(writer.count()) * kTileRecordBytes);
}

void CGeoScene3D_2::setDefaultDrawState()
{
    scenedraw::setDefaultDrawState();
}

void CGeoScene3D_2::drawTerrain(const QVector<STile3D_2>& visible)
{
    IViewer* viewer = viewerOf(m_provider);
    if (visible.isEmpty() || !m_renderers.terrainMaps || !viewer)
        return;
    GLuint maps[CTerrainMapProcessor::MapCount];
    for (int m = 0; m < CTerrainMapProcessor::MapCount; ++m)
        maps[m] = m_renderers.terrainMaps->map(m);
    scenedraw::STerrainDraw draw;
    draw.program = m_terrainProgram;
    draw.depthProgram = m_terrainDepthProgram;
    draw.maps = maps;
    draw.visibleTiles = std::min(visible.size(), m_firstFurtherTileRecord);
    draw.wireframe = (m_host.visualMode().flags & (1u << 18)) != 0;
    draw.bindResourceTables = true;
    m_renderers.terrainMaps->tables().bindWater(12);
    viewer->bindVertexArray();
    scenedraw::drawTerrain(draw);
    currentGLFunctions()->glBindVertexArray(0);
}

void CGeoScene3D_2::drawStars()
{
    IViewer* viewer = viewerOf(m_provider);
    if (m_starCount <= 0 || !viewer)
        return;
    scenedraw::SStarDraw draw;
    draw.program = m_starProgram;
    draw.starBuffer = m_starBuffer;
    draw.starCount = m_starCount;
    draw.renderSize = m_renderers.deferred ? m_renderers.deferred->renderSize() : m_renderSize;
    draw.fovxDeg = m_frameCamera.frustumRight() - m_frameCamera.frustumLeft();
    draw.fovyDeg = m_frameCamera.frustumTop() - m_frameCamera.frustumBottom();
    viewer->bindVertexArray();
    scenedraw::drawStars(draw);
    currentGLFunctions()->glBindVertexArray(0);
}

void CGeoScene3D_2::drawPrecipitation(double t)
{
    IViewer* viewer = viewerOf(m_provider);
    if (m_rainPointCount <= 0 || !viewer)
        return;
    scenedraw::SPrecipitationDraw draw;
    draw.program = m_precipitationProgram;
    draw.rainPoints = m_rainPoints.buffers[m_frameSlot];
    draw.rainPointCount = m_rainPointCount;
    draw.dropBuffer = m_dropBuffer;
    draw.dropCount = m_sizes.dropPoints;
    draw.windTexture = m_windTexture;
    draw.velocity = m_frameCamera.auxiliaryValues();
    draw.timeSeconds = t;
    viewer->bindVertexArray();
    scenedraw::drawPrecipitation(draw);
    currentGLFunctions()->glBindVertexArray(0);
}
