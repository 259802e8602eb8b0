#pragma once

#include "scene3d/core/STile3D_2.h"

#include "app/GLObject.h"

#include <QList>

#include <functional>

class CSceneHostState;
struct CSceneRenderers;
struct PreparedTileData;
struct STileExchange;

// The GUI thread's side of the tile hand-over: the prepared tiles the resource thread answers with go into the
// renderers' tile and object caches, and the processed tiles wait here until frames' budgets finish them (their
// surface maps made, in steps, their cache entries marked drawable). It reads the renderers, the host's visual
// mode and the tile exchange; what it needs of the scene besides (its context, the object steps, its signals to
// the workers) comes through SSceneLinks.
class CSceneTileHandOver
{
public:
    // At most this many tiles with a cache entry are finished a frame.
    static constexpr int kMaxTilesPerFrame = 7;

    struct SSceneLinks
    {
        std::function<bool()> makeCurrent;                          // the view's context current (false: none)
        std::function<void()> firstTileData;                        // the first prepared tile of level 0 came in
        std::function<void(PreparedTileData*)> updateContentTypes;  // object, building and forest tables of a tile
        std::function<void(PreparedTileData*)> updateLightMaps;     // object light maps a finished tile asks for
        std::function<void(GLFence)> handOverFlushFence;            // an upload fence to the resource thread
        std::function<void(PreparedTileData*)> releaseAnswer;       // a prepared tile back to the resource thread
        std::function<void(PreparedTileData*)> insertTilesToCache;  // a prepared tile to the tile thread's cache
    };

    CSceneTileHandOver(CSceneRenderers& renderers, const CSceneHostState& host, SSceneLinks links);
    CSceneTileHandOver(const CSceneTileHandOver&) = delete;
    CSceneTileHandOver& operator=(const CSceneTileHandOver&) = delete;

    // The tile exchange the processed-tile count and the scene's month are shared through (set once the scene made
    // it; not owned).
    void setExchange(STileExchange* exchange) { m_exchange = exchange; }

    // A processed tile of the resource thread: queued for processPendingTiles. One whose cache entry is that of the
    // tile in progress leaves that tile's steps done (it starts again in its turn).
    void pushTile(const TProcessedTile& tile);
    // A prepared tile of the resource thread: into the terrain maps' and the content renderers' caches, then on to
    // the tile thread (a "no tile" answer goes back to the resource thread). The first of level 0 starts the intro.
    void updateTileCache(PreparedTileData* data);
    // Works on queued tiles within budgetMs, looked at after each unit of work: a step of a tile's surface maps
    // (CTerrainMapProcessor::continueTile), or a tile finished without them; one unit is always done, at most
    // kMaxTilesPerFrame tiles are finished, and a quit asked meanwhile ends the work at the next unit. A tile whose
    // maps are made over several frames stays queued and not drawable until its last step, and goes on first in
    // the next frame (one at a time). A tile whose upload fence has not passed waits for the next frame, the GPU
    // waiting for it meanwhile; a tile whose surface passes use a map program that has not come from the program
    // preparation waits (the map processor asks for it), with the tiles below it, while the others go on. Forest
    // imposter work gets the same budget first.
    void processPendingTiles(float budgetMs);

    // The season of the scene's month changed against the season the tiles' surfaces were made in: true once (the
    // tiles are made again), false when no tile was made since the start or the last change.
    bool takeSeasonChange(int season);
    // The clean-up: the queued tiles are handed back (their prepared data to be freed by the caller; the tile in
    // progress is left), nothing is drawable any more.
    QList<TProcessedTile> takePendingTiles();

    const QList<TProcessedTile>& pendingTiles() const { return m_pendingTiles; }
    // processPendingTiles has work: queued tiles, or forest imposter captures or canopy atlases.
    bool workWaits() const;
    bool introStarted() const { return m_introStarted; }
    // A tile with a cache entry was finished (the frame draws from then on).
    bool tilesReady() const { return m_tilesReady; }
    void setFencePoll(std::function<bool(void*)> poll) { m_fencePoll = std::move(poll); }
    void setTileClock(std::function<double()> clock) { m_tileClock = std::move(clock); }
    // Tiles finished on the GUI thread by every scene of the process.
    static quint64 processedTileTotal();

private:
    bool holdForUploadFence(void*& fence);

    CSceneRenderers& m_renderers;
    const CSceneHostState& m_host;
    SSceneLinks m_links;
    STileExchange* m_exchange = nullptr;
    QList<TProcessedTile> m_pendingTiles;
    int m_madeSeason = -1; // the season of the last tile whose surface maps were made, -1: none since the start
    bool m_introStarted = false;
    bool m_tilesReady = false;
    std::function<bool(void*)> m_fencePoll;
    std::function<double()> m_tileClock;
};
