// The 3D scene's tile hand-over: answers of the resource and query workers, the pending tiles the GUI thread
// finishes within a frame's budget, and the tile and object cache updates.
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
std::atomic<quint64> gProcessedTiles{0};
} // namespace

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
    if (m_renderers.forest
        && (m_renderers.forest->pendingImposterCaptures() > 0 || m_renderers.forest->pendingCanopyAtlases() > 0)
        && makeCurrent())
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
