// The 3D scene's tile manager on the tile thread (no GL context). Once a frame it takes the shared camera, measures
// its speed, has the tiles for it selected, locates the tiles under objects and pending terrain requests, publishes
// the result as the draw queue of the scene's tile exchange and asks for missing tiles. Prepared tiles that come
// back are inserted into its least-recently-used tile cache and handed to the resource thread. It also collects
// the tiles along a ray for intersection tests. The scene talks to it only through queued signals.
#pragma once

#include "geo/CGeoCamera3D.h"
#include "geo/CGeoProjection.h"
#include "geo/Vector3D.h"
#include "net/CObjectTable.h"
#include "net/CTileRequestTracker.h"
#include "net/VisualAnswerTypes.h"
#include "net/VisualTypes.h"
#include "scene3d/core/CTileCache.h"
#include "scene3d/core/STile3D_2.h"
#include "scene3d/core/STileExchange.h"

#include <QHash>
#include <QList>
#include <QObject>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

class CTileSelection;
struct PreparedTileData;
struct RawOpenVRCamera;
struct SSharedCameraState;

class CTileManager : public QObject
{
    Q_OBJECT

public:
    // At most this many tiles are outstanding between requests and the scene's processing queue.
    static constexpr int kRequestBudget = 64;

    // exchange, state and tileSlots belong to the scene; capacity is the number of cache slots used (the product
    // uses 2000).
    CTileManager(STileExchange* exchange, SSharedCameraState* state, std::vector<CachedTilePtr>* tileSlots,
                 int capacity = CTileCache::kDefaultCapacity, QObject* parent = nullptr);
    ~CTileManager() override;

    // Deepest level asked for at a camera speed in metres per second: 25 below 0.25 m/s, otherwise
    // round(25 - max(0, log2(speed) + 1)), never below 1.
    static int highestLevelForSpeed(double speed);
    // The camera speed is measured between camera poses, not between updates: updates come with the paints, poses
    // at the host's rate, and an update that sees no new pose keeps the speed measured. A pose is a camera position
    // other than the last one seen, taken at the update that first sees it; the speed is the distance from the
    // latest pose at least kSpeedWindowMs older than the newest one (or the oldest there is) to the newest, over
    // the time between them. Poses more than 5000 ms apart measure nothing, and once no pose has come for three
    // times their average interval (at least kSpeedWindowMs once there are three poses, at most 5000 ms) the
    // camera stands: speed 0. The first pose after a stand is measured from the last update that saw the camera
    // standing.
    static constexpr double kSpeedWindowMs = 1000.0;

    // The clock (milliseconds) the manager reads; the high-resolution clock unless a test replaces it.
    void setClock(std::function<double()> clock) { m_clock = std::move(clock); }

    CTileCache* cache() const { return m_cache.get(); }
    CTileSelection* selection() const { return m_selection.get(); }
    const CTileRequestTracker& tracker() const { return m_tracker; }
    int capacity() const { return m_capacity.load(); }
    // Uses fewer cache slots (never more) while the cache is still empty; on the tile thread. False, and logged,
    // once tiles are cached.
    bool limitCapacity(int capacity);
    // Of the last update: the camera speed (m/s), the highest level asked for and the request budget.
    double speed() const { return m_speed; }
    int highestLevel() const { return m_highestLevel; }
    int budget() const { return m_budget; }

signals:
    void tileDataRequested(TileRequestData request);
    void firstQueryReady();
    // After every update: true when no tile in view is missing or still being loaded.
    void readyChanged(bool ready);
    void rayIntersectionTilesReady(uint id, QList<STile3D_2> tiles);
    void processTile(TProcessedTile tile);
    void releaseAnswer(PreparedTileData* data);
    void ready(int n);

public slots:
    void onStart();
    void resetTile(CachedTileType* tile);
    void onResetCache();
    void onUpdate(const RawOpenVRCamera* stereo);
    void onInsert(PreparedTileData* data);
    // The controller cancelled the requests it had (its link came up, or it gave a request up): every key still
    // pending is given up, and asked for again while it is wanted (CTileRequestTracker::cancelRequests).
    void onResetFilter();
    void onSelectRayIntersectionTiles(uint id, Vector3D startPos, Vector3D viewDir);

private:
    // The camera speed (m/s) at now, with the camera at position (kSpeedWindowMs).
    double measureSpeed(const Vector3D& position, double now);
    // How long after the newest pose the camera counts as standing (kSpeedWindowMs).
    double standingMs() const;
    void locateObjectsAndRequests();
    bool locate(double latitude, double longitude, QList<STile3D_2>& tiles, STileLocation& location);
    // The cached tile of (x, y, face, level), marked most recently used.
    CachedTilePtr lookup(quint32 x, quint32 y, int face, int level);

    STileExchange* m_exchange;
    SSharedCameraState* m_state;
    CTileRequestTracker m_tracker;
    std::vector<CachedTilePtr>* m_slots;
    std::atomic<int> m_capacity; // written on the tile thread, read anywhere
    std::unique_ptr<CTileCache> m_cache;
    std::unique_ptr<CTileSelection> m_selection;
    CGeoCamera3D m_camera;
    struct SPose
    {
        double time = 0.0;
        Vector3D position;
    };
    // The poses of the speed window, oldest first (kSpeedWindowMs).
    std::deque<SPose> m_poses;
    double m_lastUpdateTime = 0.0;
    CObjectTable m_objects;
    QList<STile3D_2> m_objectTiles;
    QList<STile3D_2> m_requestTiles;
    QHash<qint64, STileLocation> m_objectLocations;
    QHash<qint64, STileLocation> m_requestLocations;
    QList<STile3D_2> m_rayTiles;
    CGeoProjection m_projection;
    std::function<double()> m_clock;
    double m_speed = 0.0;
    int m_highestLevel = tile3d::kMaxLevel;
    int m_budget = kRequestBudget;
};
