// The tile hand-over: answers of the resource thread, the pending tiles the GUI thread finishes within a frame's
// budget, and the tile and object cache updates.
#include "scene3d/CSceneTileHandOver.h"

#include "app/GLCurrent.h"
#include "net/VisualClock.h"
#include "net/WorkerShutdown.h"
#include "scene3d/CSceneHostState.h"
#include "scene3d/CSceneRenderers.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/PreparedTileData.h"
#include "scene3d/core/STileExchange.h"
#include "terrain/maps/CSurfaceContentPasses.h"
#include "terrain/maps/CTerrainMapProcessor.h"
#include "terrain/vegetation/CForestRenderer.h"

#include <QDebug>
#include <QLoggingCategory>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QScopeGuard>
#include <QSet>

#include <algorithm>
#include <atomic>

Q_LOGGING_CATEGORY(lcTileSteps, "viewer.tilesteps", QtWarningMsg)

namespace
{
std::atomic<quint64> gProcessedTiles{0};

// What one processPendingTiles call did (debug output of viewer.tilesteps): units of work, the longest of them and
// the time spent against the budget.
struct SStepTally
{
    double mark = 0.0;
    double longestMs = 0.0;
    const char* longest = "";
    int steps = 0;
    void unitDone(double now, const char* name)
    {
        if (now - mark > longestMs) {
            longestMs = now - mark;
            longest = name;
        }
        mark = now;
        ++steps;
    }
};
} // namespace

CSceneTileHandOver::CSceneTileHandOver(CSceneRenderers& renderers, const CSceneHostState& host, SSceneLinks links)
    : m_renderers(renderers), m_host(host), m_links(std::move(links))
{}

quint64 CSceneTileHandOver::processedTileTotal()
{
    return gProcessedTiles.load();
}

void CSceneTileHandOver::pushTile(const TProcessedTile& tile)
{
    // The tile thread gave the cache entry of the tile in progress to another tile: the steps done are left, and
    // the tile starts again when its turn comes (the new one follows it and makes the layer its own).
    CTerrainMapProcessor* processor = m_renderers.terrainMaps.get();
    if (processor && tile.tile.tile() && processor->tileInProgress() == tile.tile.tile().get())
        processor->abandonTile();
    m_pendingTiles.append(tile);
    m_exchange->processedTileCount.store(int(m_pendingTiles.size()));
}

void CSceneTileHandOver::updateTileCache(PreparedTileData* data)
{
    if (!data)
        return;
    m_links.makeCurrent();
    if (!m_introStarted && data->level == 0) {
        m_introStarted = true;
        m_links.firstTileData();
    }
    if (m_renderers.terrainMaps->isInitialized())
        m_renderers.terrainMaps->updateTileCache(data);
    m_links.updateContentTypes(data);
    if (data->level == PreparedTileData::kNoTile)
        m_links.releaseAnswer(data);
    else
        m_links.insertTilesToCache(data);
}

bool CSceneTileHandOver::takeSeasonChange(int season)
{
    if (m_madeSeason < 0 || m_madeSeason == season)
        return false;
    m_madeSeason = -1;
    return true;
}

QList<TProcessedTile> CSceneTileHandOver::takePendingTiles()
{
    m_tilesReady = false;
    // Their prepared data goes: the tile in progress is left.
    if (m_renderers.terrainMaps)
        m_renderers.terrainMaps->abandonTile();
    QList<TProcessedTile> tiles;
    tiles.swap(m_pendingTiles);
    if (m_exchange)
        m_exchange->processedTileCount.store(0);
    return tiles;
}

// ---- pending tiles ----

bool CSceneTileHandOver::workWaits() const
{
    if (!m_pendingTiles.isEmpty())
        return true;
    const auto* forest = m_renderers.forest.get();
    return forest && (forest->pendingImposterCaptures() > 0 || forest->pendingCanopyAtlases() > 0);
}

bool CSceneTileHandOver::holdForUploadFence(void*& fence)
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
    m_links.handOverFlushFence(GLFence::adopt(fence));
    fence = nullptr;
    return true;
}

void CSceneTileHandOver::processPendingTiles(float budgetMs)
{
    // The program is asked to quit: nothing here would be seen any more, and the quit should not wait for it.
    if (quitRequested())
        return;
    // Imposter captures and canopy atlases of the forest come in slices, never all at once in the frame that brought
    // their descriptions: each frame gives them the same time as its tiles (at least one capture view; the view's
    // budget is never below a share of its frame's own time), so the work still ends in a number of frames.
    if (m_renderers.forest
        && (m_renderers.forest->pendingImposterCaptures() > 0 || m_renderers.forest->pendingCanopyAtlases() > 0)
        && m_links.makeCurrent())
        m_renderers.forest->continueImposterWork(double(budgetMs));
    if (m_pendingTiles.isEmpty())
        return;
    const bool maps = m_renderers.terrainMaps->isInitialized();
    const auto now = [this] { return m_tileClock ? m_tileClock() : visualClockMs(); };
    const double start = now();
    const bool tally = lcTileSteps().isDebugEnabled();
    SStepTally steps;
    steps.mark = start;
    int finished = 0;
    const auto report = qScopeGuard([&] {
        if (tally && steps.steps > 0)
            qCDebug(lcTileSteps).nospace()
                << "tiles: budget " << budgetMs << " ms, spent " << now() - start << " ms, " << steps.steps
                << " steps (longest " << steps.longestMs << " ms, " << steps.longest << "), " << finished << " finished, "
                << m_pendingTiles.size() << " queued" << (m_tilesReady ? "" : ", none drawable yet");
    });
    if (!m_links.makeCurrent())
        return;
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (maps) {
        for (const GLuint program : m_renderers.terrainMaps->splattingPrograms()) {
            gl->glProgramUniform1i(program, gl->glGetUniformLocation(program, "hideForeground"),
                                   int((m_host.visualMode().flags >> 29) & 1u));
            gl->glProgramUniform1i(program, gl->glGetUniformLocation(program, "hideSplatting"),
                                   int((m_host.visualMode().flags >> 19) & 1u));
        }
    }
    // The content passes set the splatting's switches themselves, from the same visual mode.
    CSurfaceContentPasses::SModes modes = m_renderers.surfacePasses->modes();
    modes.hideForeground = (m_host.visualMode().flags >> 29) & 1u;
    modes.hideSplatting = (m_host.visualMode().flags >> 19) & 1u;
    modes.plainColour = CSceneHostState::plainColorSwitch();
    m_renderers.terrainMaps->setPlainColour(modes.plainColour);
    // The season of the scene's time: snow in winter (December to February), autumn colours from September to
    // November. The snow factor the splatting writes is what roofs, trees and grass read.
    const int season = tile3d::seasonOfMonth(m_exchange->sceneMonth.load(std::memory_order_relaxed));
    modes.winter = season == 0;
    modes.autumn = season == 3;
    m_renderers.surfacePasses->setModes(modes);
    // The map processor's programs come from the program preparation: a tile whose passes use one that has not
    // come waits here (pending, not drawable) instead of being made with those passes skipped, and so do the tiles
    // below it (their heights start from its grid); the others go on.
    QSet<const CachedTile_2*> waiting;
    const auto waitsForPrograms = [&](const TProcessedTile& t) {
        bool wait = !m_renderers.terrainMaps->tileProgramsReady(t.tile, t.data);
        for (quint32 i = 1; i <= std::min<quint32>(t.tile.ancestorCount, STile3D_2::kHandleCount - 1); ++i)
            wait = wait || waiting.contains(t.tile.handles[i].get());
        return wait;
    };
    // The budget is looked at after each unit of work (a step of a tile's maps, or a tile finished without them),
    // and one unit is always done, so that the queue drains however slow the frames are; a quit asked meanwhile
    // ends the work at the next unit. Tiles without a cache entry cost nothing.
    bool worked = false;
    const auto stop = [&] { return quitRequested() || now() - start >= double(budgetMs); };
    const auto moreSteps = [&] {
        if (tally)
            steps.unitDone(now(), CTerrainMapProcessor::stepName(m_renderers.terrainMaps->lastStep()));
        return !stop();
    };
    CTerrainMapProcessor& processor = *m_renderers.terrainMaps;
    // A tile whose maps are made over several frames goes on first: one tile is in progress at a time.
    int resumed = -1;
    if (maps && processor.tileInProgress()) {
        for (int i = 0; i < m_pendingTiles.size() && resumed < 0; ++i)
            if (processor.isTileInProgress(m_pendingTiles[i].tile, m_pendingTiles[i].data))
                resumed = i;
        if (resumed < 0)
            processor.abandonTile();
    }
    for (int i = std::max(resumed, 0); i < m_pendingTiles.size();) {
        TProcessedTile& t = m_pendingTiles[i];
        PreparedTileData* d = t.data;
        CachedTile_2* c = t.tile.tile().get();
        const bool inProgress = i == resumed;
        if (!inProgress) {
            if (c && maps && waitsForPrograms(t)) {
                waiting.insert(c);
                ++i;
                continue;
            }
            if (d && holdForUploadFence(d->uploadFence))
                return;
            m_links.updateLightMaps(d);
            if (c && holdForUploadFence(c->uploadFence))
                return;
        }
        if (c) {
            worked = true;
            if (maps) {
                const bool done = processor.continueTile(t.tile, d, moreSteps);
                if (tally && done)
                    steps.unitDone(now(), CTerrainMapProcessor::stepName(processor.lastStep())); // its last step
                if (!done)
                    return; // the budget is spent; the tile goes on next frame, not drawable until its last step
                m_madeSeason = season;
            }
            ++finished;
            c->drawable.store(1, std::memory_order_release);
            m_tilesReady = true;
        }
        // Level-18 tiles keep their data in the cache entry until it is reset.
        if (!c || t.tile.level != tile3d::kVectorLevel)
            m_links.releaseAnswer(d);
        m_pendingTiles.removeAt(i);
        m_exchange->processedTileCount.store(int(m_pendingTiles.size()));
        gProcessedTiles.fetch_add(1);
        if (inProgress) {
            resumed = -1;
            i = 0; // the tiles before it were left while it was in progress
        }
        if (worked && stop())
            return;
        if (finished >= kMaxTilesPerFrame)
            return;
    }
}
