#include "scene3d/CGeoScene3D_2.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "app/IContextProvider.h"
#include "app/IViewer.h"
#include "app/ShaderSource.h"
#include "geo/GeoConstants.h"
#include "net/SSharedCameraState.h"
#include "net/VisualClock.h"
#include "render/deferred/AtmosphereGLModel.h"
#include "render/deferred/CDeferredRenderer.h"
#include "scene3d/CMaskSubsetGrid.h"
#include "scene3d/COverlay2D.h"
#include "scene3d/CQueryResourceManager.h"
#include "scene3d/CResourceManager.h"
#include "scene3d/CTileManager.h"
#include "scene3d/CachedTile_2.h"
#include "scene3d/unprojectScreenPoint.h"

#include <QDataStream>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QMetaMethod>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
const char* const kWorkerNames[2] = {"resource", "query"};

// The process-wide atmosphere model, shared by every scene; touched on the GUI thread only.
AtmosphereGLModel* gAtmosphere = nullptr;
int gAtmosphereUsers = 0;

// GPU memory above which the terrain surface keeps its normal maps and surface data.
constexpr qint64 kHighMemoryKb = 3ll * 1024 * 1024;

QString startFailureText()
{
    return QStringLiteral("3D-вид не запущен: рабочий контекст OpenGL не создан.");
}
} // namespace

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
    : IVisualScene(nullptr), m_sizes(sizes), m_heightPool(sizes.tileSlots)
{
    m_sizes.tileSlots = m_heightPool.capacity();
    m_sizes.dropPoints = std::max(0, m_sizes.dropPoints);
    m_sizes.cloudSlots = std::clamp(m_sizes.cloudSlots, 0, kMaxCloudLayers);
    m_sizes.rainSlots = std::clamp(m_sizes.rainSlots, 0, kMaxRainPoints);
    if (!state) {
        m_ownState = std::make_unique<SSharedCameraState>();
        state = m_ownState.get();
    }
    m_state = state;
    m_sphere.setKind(CEllipsoid::MeanSphere);
    qDebug() << "scene created";

    registerSignalTypes();
    m_handOverTimer.setSingleShot(true);
    connect(&m_handOverTimer, &QTimer::timeout, this, &CGeoScene3D_2::checkHandOver);

    m_exchange = new STileExchange;
    m_tileSlots.resize(size_t(m_sizes.tileSlots));
    m_tileManager = new CTileManager(m_exchange, m_state, &m_tileSlots, m_sizes.tileSlots);
    m_queryManager = new CQueryResourceManager;
    m_resourceManager = new CResourceManager(m_exchange);

    connect(this, &CGeoScene3D_2::flushSync, m_resourceManager, &CResourceManager::onFlushSync);
    connect(m_resourceManager, &CResourceManager::updateTileCache, this, &CGeoScene3D_2::updateTileCache);
    connect(m_resourceManager, &CResourceManager::updateObjectCache, this, &CGeoScene3D_2::updateObjectCache);
    connect(m_resourceManager, &CResourceManager::pushTile, this, &CGeoScene3D_2::onPushTile);
    connect(m_queryManager, &CQueryResourceManager::screenRayIntersectionTestReady, this,
            &CGeoScene3D_2::onScreenRayIntersectionTestReady);
    connect(m_queryManager, &CQueryResourceManager::intersectionTestReady, this,
            &CGeoScene3D_2::onIntersectionTestReady);
    connect(this, &CGeoScene3D_2::insertTilesToCache, m_tileManager, &CTileManager::onInsert);
    connect(this, &CGeoScene3D_2::updateTilesToDraw, m_tileManager, &CTileManager::onUpdate);
    connect(this, &CGeoScene3D_2::resetFilter, m_tileManager, &CTileManager::onResetFilter);
    connect(this, &CGeoScene3D_2::resetCache, m_tileManager, &CTileManager::onResetCache);
    connect(m_tileManager, &CTileManager::tileDataRequested, this, &IVisualScene::tileDataRequested);
    connect(m_tileManager, &CTileManager::firstQueryReady, this, &CGeoScene3D_2::onFirstQueryReady);
    connect(m_tileManager, &CTileManager::readyChanged, this, &IVisualScene::readyChanged);
    connect(this, &CGeoScene3D_2::selectRayIntersectionTiles, m_tileManager,
            &CTileManager::onSelectRayIntersectionTiles);
    connect(m_tileManager, &CTileManager::rayIntersectionTilesReady, this, &CGeoScene3D_2::onRayIntersectionTilesReady);

    if (!gAtmosphere) {
        gAtmosphere = new AtmosphereGLModel;
        gAtmosphereUsers = 1;
    } else {
        ++gAtmosphereUsers;
    }
    m_atmosphere = gAtmosphere;

    m_deferred = std::make_unique<CDeferredRenderer>();
    m_dateTime = QDateTime::currentDateTimeUtc();
    m_dateStamp = visualClockMs();
    qDebug() << "processors:" << QThread::idealThreadCount();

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
    QThread* const threads[3] = {m_queryThread, m_resourceThread, m_tileThread};
    for (QThread* thread : threads)
        if (thread)
            thread->quit();
    QElapsedTimer clock;
    clock.start();
    for (QThread* thread : threads) {
        if (!thread)
            continue;
        const qint64 left = std::max<qint64>(0, kThreadStopMs - clock.elapsed());
        if (!thread->wait(unsigned(left))) {
            // A thread that does not end is left to finish on its own: it is not deleted under its feet, and the
            // data its worker shares with the scene stays allocated.
            qWarning() << "scene: a worker thread did not stop within" << kThreadStopMs << "ms; left running";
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
    }
    m_atmosphere = nullptr;
    m_deferred.reset();
    m_overlay.reset();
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
        emit startWork();
    }
}

void CGeoScene3D_2::checkHandOver()
{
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
    GLenum result = fence.clientWait(0);
    if (result == GL_TIMEOUT_EXPIRED)
        result = fence.clientWait(quint64(kFrameFenceTimeoutMs) * 1000000ull, true);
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
    viewer->setCurrentFunctions();
    viewer->setCurrentExtensions();
    createWorkerContexts();

    makeCurrent();
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    m_frameCounter = 0;
    // The bindless handles of the atmosphere and the resource tables.
    loadARBBindlessTexture();

    m_globalSettingsBuffer = GLBuffer::create();
    gl->glNamedBufferData(m_globalSettingsBuffer, kGlobalSettingsBytes, &m_globalSettings, GL_DYNAMIC_DRAW);

    if (m_atmosphere)
        m_atmosphere->initialize(view);
    makeCurrent();
    const qint64 memoryKb = queryTotalGpuMemoryKb();
    m_normalMaps = memoryKb > kHighMemoryKb;
    m_surfaceData = memoryKb > kHighMemoryKb;

    for (int i = 0; i < m_sizes.tileSlots; ++i) {
        auto tile = std::make_shared<CachedTile_2>();
        tile->slot = i;
        tile->heightGrid = m_heightPool.grid(i);
        m_tileSlots[size_t(i)] = std::move(tile);
    }

    buildPrograms();
    createMoonTexture();
    m_starCount = 0;

    m_timeBase = visualClockMs();

    m_deferred->initialize();
    QSize size;
    {
        QReadLocker lock(&m_state->lock);
        size = QSize(m_state->camera.width(), m_state->camera.height());
    }
    m_renderSize = m_deferred->resize(size.isValid() && !size.isEmpty() ? size : QSize(1, 1));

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

    m_intersectionProgram = CShaderProgramBuilder(QStringLiteral("intersection"))
                                .addStage(CShaderProgramBuilder::Compute, QStringLiteral(":/intersection.csh"))
                                .build();
    createCoverageMask();
}

void CGeoScene3D_2::buildPrograms()
{
    using B = CShaderProgramBuilder;
    const QString header = QStringLiteral(":/deferred_header.glsl");
    const QString transform = QStringLiteral(":/transform.glsl");
    const QString gBufferHeader = QStringLiteral(":/gBufferOutput_header.glsl");

    m_terrainDefines = terrainFragmentDefines(m_normalMaps, m_surfaceData);
    const QByteArray terrainFragment = readFileBytes(QStringLiteral(":/terrain.fsh"));
    B terrain(QStringLiteral("terrain"));
    terrain.addStage(B::Vertex, QStringLiteral(":/terrain.vsh"))
        .addStage(B::TessControl, transform, {header})
        .addStage(B::TessControl, QStringLiteral(":/terrain.tcs"), {header})
        .addStage(B::TessEvaluation, transform, {header})
        .addStage(B::TessEvaluation, QStringLiteral(":/terrain.tes"), {header})
        .addStage(B::Fragment, QStringLiteral(":/colorSpaces.glsl"));
    if (terrainFragment.isEmpty())
        terrain.addStage(B::Fragment, QStringLiteral(":/terrain.fsh")); // reported as missing by the build
    else
        terrain.addStageSource(B::Fragment, m_terrainDefines + terrainFragment, {header, gBufferHeader});
    terrain.addStage(B::Fragment, transform, {header})
        .addStage(B::Fragment, QStringLiteral(":/parallax.glsl"))
        .addStage(B::Fragment, QStringLiteral(":/perlin.glsl"))
        .addStage(B::Fragment, QStringLiteral(":/proceduralTexturing.glsl"))
        .addStage(B::Fragment, QStringLiteral(":/pack_unpackFunc.glsl"));
    m_terrainProgram = terrain.build();
    if (m_terrainProgram.isValid()) {
        QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
        const auto location = [&](const char* name) { return gl->glGetUniformLocation(m_terrainProgram, name); };
        gl->glProgramUniform1f(m_terrainProgram, location("RASTER_BORDER_OVER_SIZE"), 1.0f / 256.0f);
        gl->glProgramUniform1i(m_terrainProgram, location("LIGHTMAP_MIX_LEVEL"), 14);
    }

    m_terrainDepthProgram = B(QStringLiteral("terrain depth"))
                                .addStage(B::Vertex, QStringLiteral(":/terrain.vsh"))
                                .addStage(B::TessControl, transform, {header})
                                .addStage(B::TessControl, QStringLiteral(":/terrain.tcs"), {header})
                                .addStage(B::TessEvaluation, transform, {header})
                                .addStage(B::TessEvaluation, QStringLiteral(":/terrain.tes"), {header})
                                .addStage(B::Fragment, QStringLiteral(":/colorSpaces.glsl"))
                                .addStage(B::Fragment, QStringLiteral(":/terrainDepth.fsh"), {header, gBufferHeader})
                                .build();

    m_terrainShadowProgram = B(QStringLiteral("terrain shadow"))
                                 .addStage(B::Vertex, QStringLiteral(":/terrain.vsh"))
                                 .addStage(B::TessControl, transform, {header})
                                 .addStage(B::TessControl, QStringLiteral(":/terrain_shadow.tcs"), {header})
                                 .addStage(B::TessEvaluation, transform, {header})
                                 .addStage(B::TessEvaluation, QStringLiteral(":/terrain_shadow.tes"), {header})
                                 .addStage(B::Geometry, QStringLiteral(":/terrain_shadow.gsh"), {header})
                                 .addStage(B::Fragment, QStringLiteral(":/shadow.fsh"))
                                 .build();

    const QString materials = QStringLiteral(":/getMaterials.glsl");
    m_moonProgram = B(QStringLiteral("moon"))
                        .addStage(B::Vertex, materials)
                        .addStage(B::Vertex, QStringLiteral(":/moonImposter.vsh"))
                        .addStage(B::Geometry, materials)
                        .addStage(B::Geometry, QStringLiteral(":/moonImposter.gsh"))
                        .addStage(B::Fragment, materials)
                        .addStage(B::Fragment, QStringLiteral(":/moonImposter.fsh"))
                        .build();
    m_starProgram = B(QStringLiteral("stars"))
                        .addStage(B::Vertex, materials)
                        .addStage(B::Vertex, QStringLiteral(":/starImposter.vsh"))
                        .addStage(B::Fragment, QStringLiteral(":/starImposter.fsh"))
                        .build();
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
    m_clouds.clear();
    m_cloudLayerCount = 0;
    m_rainPoints.create();
    m_cloudLayers.create();

    using B = CShaderProgramBuilder;
    const QString materials = QStringLiteral(":/getMaterials.glsl");
    m_precipitationProgram = B(QStringLiteral("precipitation"))
                                 .addStage(B::Vertex, materials)
                                 .addStage(B::Vertex, QStringLiteral(":/precipitation.vsh"))
                                 .addStage(B::Geometry, materials)
                                 .addStage(B::Geometry, QStringLiteral(":/precipitation.gsh"))
                                 .addStage(B::Fragment, materials)
                                 .addStage(B::Fragment, QStringLiteral(":/atmo_func.glsl"))
                                 .addStage(B::Fragment, QStringLiteral(":/precipitation.fsh"))
                                 .build();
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
    m_intersectionProgram.reset();
    m_terrainProgram.reset();
    m_terrainDepthProgram.reset();
    m_terrainShadowProgram.reset();
    m_moonProgram.reset();
    m_starProgram.reset();
    m_precipitationProgram.reset();
    if (m_atmosphere)
        m_atmosphere->releaseGL();
    makeCurrent();
    m_deferred->releaseGL();
    if (m_overlay)
        m_overlay->release();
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
    if (!m_starsReceived)
        return;
    processHeightRequests();
    if (m_visualMode.flags & 0x4000000u)
        return;
    emit updateTilesToDraw(m_stereoCamera);
}

void CGeoScene3D_2::setGlobalSettings(const GlobalVisualSettings& s)
{
    m_globalSettings = s;
    if (!m_globalSettingsBuffer.isValid() || !makeCurrent())
        return;
    currentGLFunctions()->glNamedBufferData(m_globalSettingsBuffer, kGlobalSettingsBytes, &m_globalSettings,
                                            GL_DYNAMIC_DRAW);
}

void CGeoScene3D_2::attachOverlayScene(IOverlayScene2D* scene, int id)
{
    if (m_overlay && m_provider && makeCurrent())
        m_overlay->release();
    m_overlay = std::make_unique<COverlay2D>(scene, id);
}

// ---- frame output ----

void CGeoScene3D_2::present(GLuint targetFramebuffer, const QRect& viewport)
{
    if (viewport.isEmpty() || !m_deferred || !m_deferred->isInitialized())
        return;
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (!m_tilesReady && m_deferred->outputTexture()) {
        // No frame has been drawn yet: the image is black, not whatever its texture held.
        const GLubyte black[4] = {0, 0, 0, 255};
        gl->glClearTexImage(m_deferred->outputTexture(), 0, GL_RGBA, GL_UNSIGNED_BYTE, black);
    }
    if (m_overlay && !m_overlay->context())
        m_overlay->initialize();
    if (m_overlay) {
        const QSize size = m_deferred->renderSize();
        // The camera keeps its frustum angles in degrees; the overlay takes radians.
        const double toRadians = geo::kDegToRad;
        m_overlay->renderOverImage(m_deferred->outputFramebuffer(), QRect(QPoint(0, 0), size), m_projection,
                                   float((m_frameCamera.frustumRight() - m_frameCamera.frustumLeft()) * toRadians),
                                   float((m_frameCamera.frustumTop() - m_frameCamera.frustumBottom()) * toRadians));
    }
    gl->glDisable(GL_FRAMEBUFFER_SRGB);
    const QSize size = m_deferred->renderSize();
    if (size == viewport.size()) {
        gl->glNamedFramebufferTexture(m_deferred->outputFramebuffer(), GL_COLOR_ATTACHMENT0, m_deferred->outputView(),
                                      0);
        gl->glBlitNamedFramebuffer(m_deferred->outputFramebuffer(), targetFramebuffer, 0, 0, size.width(),
                                   size.height(), viewport.left(), viewport.top(), viewport.right() + 1,
                                   viewport.bottom() + 1, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        return;
    }
    if (!m_deferred->blitProgram())
        return; // the copy program failed to build (logged)
    gl->glBindFramebuffer(GL_FRAMEBUFFER, targetFramebuffer);
    gl->glDisable(GL_DEPTH_TEST);
    gl->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl->glDisable(GL_BLEND);
    gl->glDisable(GL_CULL_FACE);
    gl->glDisable(GL_STENCIL_TEST);
    gl->glDisable(GL_MULTISAMPLE);
    gl->glViewport(viewport.x(), viewport.y(), viewport.width(), viewport.height());
    gl->glUseProgram(m_deferred->blitProgram());
    gl->glBindTextureUnit(0, m_deferred->outputView());
    gl->glBindVertexArray(m_deferred->vertexArray());
    drawFullScreenQuad();
    gl->glBindVertexArray(0);
    gl->glUseProgram(0);
}

void CGeoScene3D_2::bindResultTexture(uint unit)
{
    if (m_deferred && m_deferred->outputView())
        currentGLFunctions()->glBindTextureUnit(unit, m_deferred->outputView());
}

// ---- frame: drawn from the first cached tile on ----

void CGeoScene3D_2::beginFrame(const RawOpenVRCamera* stereo)
{
    m_stereoCamera = stereo;
    if (!m_tilesReady)
        return;
}

void CGeoScene3D_2::drawFrame(int)
{
    if (!m_tilesReady)
        return;
}

void CGeoScene3D_2::paintOverlay(QPainter*)
{}

void CGeoScene3D_2::processPendingTiles(float)
{}

// ---- commands whose state the scene does not keep: accepted and dropped ----

void CGeoScene3D_2::setWarpChannel(const SWarpChannel&)
{}
void CGeoScene3D_2::setTime(const SVisualTime&)
{}
void CGeoScene3D_2::setScreenSettings(const SVisualScreen&)
{}
void CGeoScene3D_2::setAtmosphere(const SVisualAtmosphere&)
{}
void CGeoScene3D_2::setWinds(const QList<SVisualWind>&)
{}
void CGeoScene3D_2::setClouds(const QList<SVisualCloud>& c)
{
    m_clouds = c;
}
void CGeoScene3D_2::setFogs(const QList<SVisualFog>& f)
{
    m_fogs = f;
}
void CGeoScene3D_2::setObjectAnimation(const SVisualObjectHead&, const QByteArray&)
{}
void CGeoScene3D_2::setObjectTrack(qulonglong, const QVector<SVisualObjectTrackPoint>&,
                                   const SVisualObjectTrackSettings&)
{}
void CGeoScene3D_2::setObjectLabel(qulonglong, const QStringList&, const SVisualObjectLabelSettings&)
{}
void CGeoScene3D_2::setObjectSymbolGraphics(qulonglong, const SVisualObjectSymbolGraphicsSettings&)
{}
void CGeoScene3D_2::setObjectVideoFrame(qulonglong, const SVisualObjectVideoFrameSettings&, const QByteArray&)
{}
void CGeoScene3D_2::setEventLabel(const SVisualPoint&, const QStringList&, const QColor&)
{}
void CGeoScene3D_2::setVisualMode(const SVisualMode& m)
{
    m_visualMode = m;
}
void CGeoScene3D_2::setSymbolLines(const QList<SSymbolFigure>&)
{}
void CGeoScene3D_2::setSymbolAreas(const QList<SSymbolFigure>&)
{}
void CGeoScene3D_2::setSymbolVolumes(const QList<SSymbolFigure>&)
{}
void CGeoScene3D_2::clean(const SVisualClean&)
{}
void CGeoScene3D_2::setObjectXml(ushort, const QString&)
{}
void CGeoScene3D_2::requestTerrainAltitude(const SVisualTerrainAltitudeRequest&)
{}
void CGeoScene3D_2::requestTerrainIntersection(const SVisualTerrainIntersectionRequest&)
{}
void CGeoScene3D_2::requestScreenRayIntersection(const QPoint&)
{}
void CGeoScene3D_2::setObjectData(const Object3DAnswerData&)
{}
void CGeoScene3D_2::addTime(qlonglong)
{}
void CGeoScene3D_2::setStars(const QList<SStarData>&)
{}

void CGeoScene3D_2::setTileAnswer(const TileAnswer& a)
{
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
    m_exchange->processedTileCount.fetch_add(1);
}

void CGeoScene3D_2::updateTileCache(PreparedTileData* data)
{
    // Not taken into the cache by this scene: freed where prepared tiles are freed.
    emit releaseAnswer(data);
}

void CGeoScene3D_2::updateObjectCache(Object3DAnswerData, void* sync)
{
    GLFence::adopt(sync).reset();
}

void CGeoScene3D_2::processHeightRequests()
{}

void CGeoScene3D_2::processObjects(DrawQueue)
{}

void CGeoScene3D_2::onRayIntersectionTilesReady(uint, QList<STile3D_2>)
{}

void CGeoScene3D_2::onIntersectionTestReady(uint, float, uint)
{}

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
