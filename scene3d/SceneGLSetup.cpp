// The 3D scene's GL set-up (init: the programs, the renderers' GL objects, the per-frame buffers and textures) and
// its clean-up, which releases all of them and the prepared tiles still held.
#include "scene3d/CGeoScene3D_2.h"
#include "net/WorkerShutdown.h"
#include "scene3d/core/WaitingAnswers.h"

#include "app/BindlessSubstitute.h"
#include "app/CProgramPreparation.h"
#include "app/CSetUpEventPump.h"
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
#include "terrain/water/CWaterRenderer.h"
#include "terrain/vegetation/CForestRenderer.h"
#include "render/warp/CWarpRenderer.h"
#include "render/warp/WarpMeshes.h"
#include "render/tracks/CTrackManager.h"
#include "scene3d/core/CMaskSubsetGrid.h"
#include "scene3d/core/COverlay2D.h"
#include "scene3d/CQueryResourceManager.h"
#include "scene3d/CResourceManager.h"
#include "scene3d/core/CTileManager.h"
#include "scene3d/core/CachedTile_2.h"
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
#include <QSet>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace
{
// GPU memory above which the terrain surface keeps its normal maps and surface data.
constexpr qint64 kHighMemoryKb = 3ll * 1024 * 1024;
} // namespace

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
    makeCurrent();
    const qint64 memoryKb = queryTotalGpuMemoryKb();
    m_sizes = sizesForMemoryTier(m_sizes, memoryKb > kHighMemoryKb);
    // The resource thread makes the mesh pool as soon as it has its context.
    if (m_resourceManager) {
        m_resourceManager->setMeshPoolCapacity(m_sizes.meshPoolVertices, m_sizes.meshPoolVertices);
        m_resourceManager->setObjectCapacities(objects::capacitiesForNodes(m_sizes.objectNodes));
    }
    createWorkerContexts();

    makeCurrent();
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    // The steps below take seconds on a software renderer without a shader cache: between them a window close is
    // taken (the view puts off its paints meanwhile), and the view's context and tables are current again after.
    const auto letWindowEventsThrough = [this] {
        CSetUpEventPump::pump();
        makeCurrent();
    };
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
    letWindowEventsThrough();
    makeCurrent();
    m_normalMaps = memoryKb > kHighMemoryKb;
    m_surfaceData = memoryKb > kHighMemoryKb;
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
    letWindowEventsThrough();
    createMoonTexture();
    m_starCount = 0;
    uploadStars(); // a star list that came before
    letWindowEventsThrough();

    m_frame->startClock(visualClockMs());

    m_renderers.terrainMaps->initialize(view);
    letWindowEventsThrough();
    makeCurrent();
    {
        // The cascades follow the window on the low memory tier (no memory query: a software renderer).
        QReadLocker lock(&m_state->lock);
        m_renderers.deferred->limitShadowMapSize(deferred::shadowMapSizeForView(m_state->camera.width(),
                                                                      m_state->camera.height(),
                                                                      memoryKb > kHighMemoryKb));
    }
    m_renderers.deferred->initialize();
    letWindowEventsThrough();
    // The lighting's programs before those of the passes the first picture can do without (objects, buildings,
    // forest, effects, water): sky and terrain are lit by them.
    m_renderers.deferred->setLighting(std::make_unique<CDeferredLighting>());
    letWindowEventsThrough();
    initObjects();
    letWindowEventsThrough();
    initBuildings();
    letWindowEventsThrough();
    initForest();
    letWindowEventsThrough();
    initForestGeneration();
    letWindowEventsThrough();
    initEffects();
    letWindowEventsThrough();
    initOverlay();
    letWindowEventsThrough();
    QSize size;
    {
        QReadLocker lock(&m_state->lock);
        size = QSize(m_state->camera.width(), m_state->camera.height());
    }
    m_frame->setInitialRenderSize(size);

    m_preexposureBuffer = GLBuffer::create();
    gl->glNamedBufferStorage(m_preexposureBuffer, kPreexposureBytes, nullptr, 0);
    m_frame->createBlockRecords();

    m_windTexture = GLTexture::create(GL_TEXTURE_1D);
    gl->glTextureParameteri(m_windTexture, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl->glTextureParameteri(m_windTexture, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl->glTextureParameteri(m_windTexture, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl->glTextureStorage1D(m_windTexture, 1, GL_RG16F, kWindTexels);

    createCloudsAndPrecipitation();
    letWindowEventsThrough();

    m_queries->buildIntersectionProgram();
    letWindowEventsThrough();
    createCoverageMask();
    letWindowEventsThrough();
    m_renderers.trackManager->initialize(view);
    letWindowEventsThrough();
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
    m_queries->setRayDepthProgram(
        scenedraw::buildTerrainProgram(scenedraw::TerrainDepthProgram, m_terrainDefines, {"ORTHOGRAPHIC_CAMERA"}));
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
    m_frame->createCloudRecords();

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
    m_queries->releasePrograms();
    m_terrainProgram.reset();
    m_terrainDepthProgram.reset();
    releaseOverlay();
    m_terrainShadowProgram.reset();
    m_moonProgram.reset();
    m_starProgram.reset();
    m_precipitationProgram.reset();
    m_renderers.volumetricClouds->releaseGL();
    m_renderers.cloudLayerRenderer->releaseGL();
    m_renderers.aerialScattering->releaseGL();
    if (m_atmosphere)
        m_atmosphere->releaseGL();
    makeCurrent();
    // Queries in flight hold fences of this context; their slots come back with the processor's set-up.
    for (auto* queries : {&m_heightRequests->objectQueries(), &m_heightRequests->pendingRequests()}) {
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
    m_frame->releaseGL(); // its records, the slots' fences
    m_globalSettingsBuffer.reset();
    m_windTexture.reset();
    m_dropBuffer.reset();
    m_starBuffer.reset();
    m_moonTexture.reset();
    m_coverageMask.reset();

    // Prepared tiles still held by cache entries and by the queue of processed tiles are freed here, in the
    // view's context: the resource thread that would free them may already be gone. A level-18 tile's data is
    // held by both while the tile still waits in the queue: it is freed once.
    QSet<PreparedTileData*> freed;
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
        if (tile->preparedData)
            freed.insert(tile->preparedData);
        releasePreparedHere(tile->preparedData);
        tile->preparedData = nullptr;
    }
    for (TProcessedTile& tile : m_tileHandOver->takePendingTiles())
        if (!freed.contains(tile.data))
            releasePreparedHere(tile.data);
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
