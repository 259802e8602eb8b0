/*
 * Once per update the tile thread copies the shared camera and objects, measures the camera speed,
 * lets the selection walk the cached tile tree and publishes the resulting lists under the draw
 * queue's lock. The keys the walk found missing then become a request, limited by a deepest level
 * that falls with speed and by a budget of outstanding tiles. Tiles that come back get a cache
 * slot when the last walk still misses them and the ancestors they need are cached; with or
 * without a slot they go on to processing. Cache and selection are built on first use and depend
 * on each other in that order.
 */
#include "scene3d/core/CTileManager.h"

#include "geo/GeoConstants.h"
#include "net/SSharedCameraState.h"
#include "net/VisualClock.h"
#include "scene3d/core/CTileCache.h"
#include "scene3d/core/CTileSelection.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/PreparedTileData.h"

#include <QDebug>
#include <QReadLocker>
#include <QWriteLocker>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace
{
// Updates further apart than this measure no speed.
constexpr double kMaxSampleGapMs = 5000.0;
// Up to 0.5 m/s log2(speed) + 1 is at most 0 anyway, so this limit changes no level; it keeps log2
// away from a speed of 0.
constexpr double kRestSpeed = 0.25; // m/s
// More poses than this within the speed window only narrow it.
constexpr size_t kMaxPositionSamples = 512;

// Longitude in [-pi, pi).
double wrapLongitude(double lon)
{
    // Values already in range come back unchanged, without rounding.
    if (lon >= -geo::kPi && lon < geo::kPi)
        return lon;
    // remainder() gives a value from -pi to pi, both ends included, so 3 pi / 2 becomes -pi / 2;
    // the next line moves pi itself to -pi to keep the range half open.
    const double wrapped = std::remainder(lon, geo::kTwoPi);
    return wrapped >= geo::kPi ? wrapped - geo::kTwoPi : wrapped;
}
} // namespace

// Without tile slots the capacity is 0, whatever was asked for. The cache is not built here but by
// onStart().
CTileManager::CTileManager(STileExchange* exchange, SSharedCameraState* state, std::vector<CachedTilePtr>* tileSlots,
                           int capacity, QObject* parent)
    : QObject(parent), m_exchange(exchange), m_state(state), m_tracker(tile3d::kLevelCount), m_slots(tileSlots),
      m_capacity(std::max(0, std::min(capacity, tileSlots ? int(tileSlots->size()) : 0))),
      m_projection(1.0, CGeoProjection::Octahedral, QPointF(), QPointF()), m_clock(visualClockMs)
{}

CTileManager::~CTileManager()
{
    // The selection works on the cache through a plain pointer, so it goes first.
    m_selection.reset();
    m_cache.reset();
}

// Each doubling of the speed above 0.5 m/s costs one level. At 100 m/s, log2 is about 6.64, g is
// 7.64 and 25 - 7.64 + 0.5 = 17.86 gives level 17.
int CTileManager::highestLevelForSpeed(double speed)
{
    double g = 0.0;
    if (speed >= kRestSpeed)
        g = std::max(0.0, std::log2(speed) + 1.0);
    const int h = int(std::floor(tile3d::kMaxLevel - g + 0.5));
    return h < 2 ? 1 : h;
}

void CTileManager::onStart()
{
    // The slots that need the cache call onStart() themselves, so a second call must leave a
    // filled cache alone.
    if (m_cache)
        return;
    m_cache = std::make_unique<CTileCache>(m_slots, m_capacity.load());
    m_selection = std::make_unique<CTileSelection>(m_cache.get());
}

// The cache takes its capacity when it is built, so a new limit means building cache and selection
// again. Pointers obtained earlier from cache() and selection() are invalid after a call that
// returns true.
bool CTileManager::limitCapacity(int capacity)
{
    if (m_cache && m_cache->size() > 0) {
        qWarning() << "tile manager: the cache holds tiles; it keeps its" << m_capacity.load() << "slots";
        return false;
    }
    // The limit can only fall: after 500 a call with 1000 leaves 500. A negative number gives 0.
    m_capacity = std::max(0, std::min(m_capacity.load(), capacity));
    m_selection.reset();
    m_cache.reset();
    onStart();
    return true;
}

void CTileManager::onUpdate(const RawOpenVRCamera*)
{
    onStart();
    double now = 0.0;
    double age = 0.0;
    {
        // The copies made under the lock are one consistent state; the long work below runs on
        // them without holding up whoever writes the state.
        QReadLocker locker(&m_state->lock);
        now = m_clock();
        m_camera = m_state->camera;
        m_objects = m_state->objects;
        age = m_state->drawQueueAge;
    }

    // Speed of the camera, once the scene draws.
    if (age == 0.0) {
        // With the poses gone, measureSpeed() finds a single pose and returns 0, so movement from
        // before the scene draws does not count.
        m_poses.clear();
        m_lastUpdateTime = now;
    }
    m_speed = measureSpeed(m_camera.inverseViewMatrix().translation(), now);

    // The draw list, the missing keys and the loading count used below all come from this walk.
    m_selection->select(m_camera);

    // The tree searches run before the write lock is taken, so that the lock covers just the
    // copying of finished lists.
    locateObjectsAndRequests();

    {
        // Tiles and locations change under one lock because a location names its tile by index in
        // the matching list.
        QWriteLocker locker(&m_exchange->drawQueueLock);
        DrawQueue& queue = m_exchange->drawQueue;
        queue.tiles = m_selection->drawList();
        queue.furtherTiles = m_selection->furtherList();
        queue.objectTiles = m_objectTiles;
        queue.objectLocations = m_objectLocations;
        queue.requestTiles = m_requestTiles;
        queue.requestLocations = m_requestLocations;
        m_exchange->drawQueueTime = now;
    }

    m_highestLevel = highestLevelForSpeed(m_speed);
    // Old requests expire before the budget is worked out from the pending count.
    if (const int expired = m_tracker.expireRequests(now))
        qWarning() << "tile manager:" << expired << "tiles asked for more than" << m_tracker.expiryMs()
                   << "ms ago have not come; they are asked for again while they are wanted";
    // With 40 requests pending and 10 tiles waiting to be processed, 64 - 50 leaves 14 new
    // requests; from 64 outstanding tiles on the budget is 0.
    m_budget = std::max(0, kRequestBudget - m_tracker.pendingCount()
                               - m_exchange->processedTileCount.load(std::memory_order_relaxed));

    QVector<QList<quint64>> wanted(tile3d::kLevelCount);
    // Levels deeper than the speed allows keep an empty list. The ready signal below ignores their
    // missing keys too, so a fast camera can be ready without its finest tiles.
    for (int level = 0; level <= m_highestLevel; ++level) {
        const QVector<quint64>& keys = m_selection->missingKeys(level);
        wanted[level] = QList<quint64>(keys.begin(), keys.end());
    }
    const auto taken = m_tracker.takeRequests(wanted, m_highestLevel, m_budget, now);

    // Ready only when nothing in view is missing (asked for or not) or still being loaded.
    emit readyChanged(m_selection->missingCount(m_highestLevel) == 0 && m_selection->loadingCount() == 0);
    if (!taken.isEmpty()) {
        TileRequestData request;
        for (const auto& layer : taken) {
            QList<qint64> keys;
            keys.reserve(layer.second.size());
            for (quint64 key : layer.second)
                keys.append(qint64(key));
            request.append(qMakePair(quint8(layer.first), keys));
        }
        emit tileDataRequested(request);
    }
}

// Two poses 200 ms apart give 3 * 200 = 600 ms; three poses 100 ms apart give the floor of 1000
// ms; two poses 4000 ms apart are cut from 12000 to 5000 ms.
double CTileManager::standingMs() const
{
    // One pose has no interval to go by, so the window's length serves.
    if (m_poses.size() < 2)
        return kSpeedWindowMs;
    const double interval = (m_poses.back().time - m_poses.front().time) / double(m_poses.size() - 1);
    // A lone step (the first of a flight, or a jump to another place) holds only for three of its own length;
    // a flight of several steps bridges a pause of the host's poses of up to the window's length.
    const double floor = m_poses.size() > 2 ? kSpeedWindowMs : 0.0;
    return std::min(kMaxSampleGapMs, std::max(floor, 3.0 * interval));
}

// An unchanged position adds no pose but still moves m_lastUpdateTime, which is how a stand is
// told from a slow pose rate. The result is 0 whenever fewer than two usable poses remain.
double CTileManager::measureSpeed(const Vector3D& position, double now)
{
    // Poses from a clock that went back go.
    while (!m_poses.empty() && m_poses.back().time > now)
        m_poses.pop_back();
    if (m_poses.empty() || !(m_poses.back().position == position)) {
        // After a stand the camera left its place after the last update that saw it there: the measure starts
        // from that update.
        if (!m_poses.empty() && m_lastUpdateTime - m_poses.back().time > standingMs()) {
            // Copied before clear(), which destroys the pose it is read from. If the camera stood
            // from 0 to 3000 ms and is seen elsewhere at 3016, the step is measured over 16 ms,
            // not over 3016.
            const Vector3D place = m_poses.back().position;
            m_poses.clear();
            m_poses.push_back(SPose{m_lastUpdateTime, place});
        }
        m_poses.push_back(SPose{now, position});
    }
    // Set after the test for a stand, which needs the time of the previous update.
    m_lastUpdateTime = now;
    // With poses at 0, 400, 900 and 1500 ms the loop drops the one at 0, since 400 is already 1100
    // ms before the newest, and keeps 400, since 900 is just 600 ms before it. The span is then
    // 1100 ms.
    const double newest = m_poses.back().time;
    // Poses a gap apart measure nothing; of the others the window keeps the latest one at least its length before
    // the newest.
    while (m_poses.size() > 1
           && (m_poses[1].time - m_poses[0].time > kMaxSampleGapMs || newest - m_poses[1].time >= kSpeedWindowMs
               || m_poses.size() > kMaxPositionSamples))
        m_poses.pop_front();
    if (m_poses.size() < 2)
        return 0.0;
    const SPose& from = m_poses.front();
    const double span = newest - from.time;
    // Two poses can carry the same time, which must not become a divisor.
    if (span <= 0.0 || now - newest > standingMs())
        return 0.0;
    // Positions are in units of the Earth's radius; the factor 1000 turns milliseconds into
    // seconds.
    return (m_poses.back().position - from.position).length() / span * geo::kEarthRadius * 1000.0;
}

// Takes radians. When no loaded tile covers the point it returns false and leaves both the list
// and the location untouched.
bool CTileManager::locate(double latitude, double longitude, QList<STile3D_2>& tiles, STileLocation& location)
{
    const double lon = wrapLongitude(longitude);
    const int zone = octantQuadrant(latitude, lon);
    // The projection is shared by all calls, so its zone must be set before each forward().
    m_projection.setZone(zone);
    double x = 0.0;
    double y = 0.0;
    m_projection.forward(latitude, lon, x, y);
    STile3D_2 tile;
    if (!m_selection->findDeepestLoadedTile(zone, QPointF(x, y), tile))
        return false;
    // Taken before the append, the size is the index the tile is about to get.
    location.tileIndex = tiles.size();
    location.latitude = latitude;
    location.longitude = longitude;
    location.x = x;
    location.y = y;
    tiles.append(tile);
    return true;
}

void CTileManager::locateObjectsAndRequests()
{
    // Either flag is enough for an object to be located.
    constexpr quint32 kLocatedFlags = SVisualObjectState::TerrainRelative | SVisualObjectState::GroundContact;
    m_objectTiles.clear();
    m_objectLocations.clear();
    for (auto it = m_objects.cbegin(); it != m_objects.cend(); ++it) {
        const SVisualObjectState& s = it.value().state;
        if (!(s.flags & kLocatedFlags))
            continue;
        STileLocation location;
        // Object states are in degrees, while the pending requests below are already in radians.
        if (locate(s.latitude * geo::kDegToRad, s.longitude * geo::kDegToRad, m_objectTiles, location))
            m_objectLocations.insert(it.key(), location);
    }

    m_requestTiles.clear();
    m_requestLocations.clear();
    QHash<qint64, SHeightQuery> requests;
    {
        QReadLocker locker(&m_exchange->requestLock);
        // Copied so that the tree searches below do not hold the request lock.
        requests = m_exchange->pendingRequests;
    }
    for (auto it = requests.cbegin(); it != requests.cend(); ++it) {
        if (it.value().fence)
            continue;
        STileLocation location;
        if (locate(it.value().latitude, it.value().longitude, m_requestTiles, location))
            m_requestLocations.insert(it.key(), location);
    }
}

CachedTilePtr CTileManager::lookup(quint32 x, quint32 y, int face, int level)
{
    return m_cache->lookup(SPackedTileKey::of(x, y, face, level));
}

// Data with a valid key goes on through processTile even when it gets no slot; the record then has
// no tile handle. Just an impossible key is answered with releaseAnswer here.
void CTileManager::onInsert(PreparedTileData* data)
{
    if (!data)
        return;
    onStart();
    const double now = m_clock();
    const int level = data->level;
    const quint64 key = data->key();
    if (!tile3d::isValidTileKey(level, key)) {
        qWarning() << "tile manager: dropped a tile with an impossible key, level" << level << "key" << key;
        emit releaseAnswer(data);
        return;
    }
    STile3D_2 record = STile3D_2::fromKey(level, key);
    // Done before the choice below, so that the request is closed for a tile that is not cached as
    // well.
    m_tracker.completeRequest(level, key, now);

    const int face = record.face;
    CachedTilePtr parent;
    CachedTilePtr ancestor18;
    // The missing keys date from the last walk. If the same tile arrives twice before the next
    // one, the key still counts as missing, and the cache lookup stops the second insertion.
    bool insert = m_selection->isMissing(level, key) && !m_cache->lookup(record.packedKey());
    if (insert && level > 0) {
        parent = lookup(record.x >> 1, record.y >> 1, face, level - 1);
        insert = bool(parent);
    }
    if (insert && level > tile3d::kVectorLevel) {
        // Two levels below kVectorLevel, up is 2 and x >> 2 is the ancestor's column.
        const int up = level - tile3d::kVectorLevel;
        ancestor18 = lookup(record.x >> up, record.y >> up, face, tile3d::kVectorLevel);
        insert = bool(ancestor18);
    }

    if (insert) {
        // The nearest cached ancestors that carry each of the three data blocks.
        std::array<CachedTilePtr, 3> sources;
        // Goes from the parent towards the root and stops once all three are found. Bit b of a
        // tile's flags says whether it carries the block of sources[b]; the nearest carrier wins
        // because a filled source is not replaced.
        for (int l = level - 1; l >= 0 && !(sources[0] && sources[1] && sources[2]); --l) {
            const int up = level - l;
            CachedTilePtr t = lookup(record.x >> up, record.y >> up, face, l);
            if (!t)
                continue;
            for (size_t b = 0; b < sources.size(); ++b) {
                if (!sources[b] && (t->flags & (1u << b)))
                    sources[b] = t;
            }
        }

        const int season = tile3d::seasonOfMonth(m_exchange->sceneMonth.load(std::memory_order_relaxed));
        // The handles in parent, ancestor18 and sources raise the use counts of those tiles, so
        // insert() cannot take the slot of an ancestor this record names.
        const int slot = m_cache->insert(record.packedKey());
        if (slot >= 0) {
            const CachedTilePtr& tile = m_cache->tileOfSlot(slot);
            // The slot may still carry the state of its last tile. Resetting it first hands back
            // its old prepared data and leaves just the kept flags to build on.
            resetTile(tile.get());
            quint32 flags = tile->flags | (quint32(level) << CachedTile_2::LevelShift);
            if (!data->blockA.isEmpty())
                flags |= CachedTile_2::HasBlockA;
            if (!data->blockB.isEmpty())
                flags |= CachedTile_2::HasBlockB;
            if (!data->seasonBlocks[size_t(season)].isEmpty())
                flags |= CachedTile_2::HasSeasonBlock;
            tile->flags = flags;
            // At this level the tile keeps the prepared data until resetTile() gives it back.
            if (level == tile3d::kVectorLevel)
                tile->preparedData = data;
            record.handles[0] = tile;
            record.handles[1] = parent;
            record.ancestorCount = parent ? 1 : 0;
            record.level18Ancestor = ancestor18;
            record.sourceA = sources[0];
            record.sourceB = sources[1];
            record.sourceS = sources[2];
        }
    }
    emit processTile(TProcessedTile{record, data});
}

void CTileManager::resetTile(CachedTileType* tile)
{
    if (!tile)
        return;
    tile->flags &= CachedTile_2::KeptFlags;
    tile->contentFlags = 0;
    tile->minHeight = tile->maxHeight = tile->contentTop = 0.0f;
    tile->flatMarker = 0.0f;
    tile->extraHeight.store(0.0f, std::memory_order_relaxed);
    tile->horizontalMargin.store(0.0f, std::memory_order_relaxed);
    tile->treeHeight.store(0.0f, std::memory_order_relaxed);
    tile->treeRadius.store(0.0f, std::memory_order_relaxed);
    makeEmptyBounds(tile->contentBox);
    tile->resources.reset();
    tile->drawable.store(0, std::memory_order_release);
    tile->ready.store(0, std::memory_order_release);
    // The pointer is taken out before the signal, so the data is handed back once.
    PreparedTileData* held = tile->preparedData;
    tile->preparedData = nullptr;
    if (held)
        emit releaseAnswer(held);
}

void CTileManager::onResetCache()
{
    onStart();
    {
        QWriteLocker locker(&m_exchange->drawQueueLock);
        // The locations go with the tile lists they index.
        m_exchange->drawQueue = DrawQueue();
    }
    // These lists and the selection's hold tile handles. They must be emptied before the loop
    // below, or their tiles would count as held and not be reset.
    m_objectLocations.clear();
    m_requestLocations.clear();
    m_objectTiles.clear();
    m_requestTiles.clear();
    m_rayTiles.clear();
    m_selection->dropTiles();
    // Only the tiles nobody else holds are reset here. The others are still on their way or in use (the GUI
    // thread's copy of the draw queue, a tile the resource thread prepares or the GUI thread makes in steps, a
    // record that names them as ancestors): their lists, textures and prepared data stay theirs until they let go,
    // and the slot is reset when insert() takes it again.
    for (int i = 0; i < m_capacity.load(); ++i) {
        const CachedTilePtr& tile = (*m_slots)[size_t(i)];
        // A count of 1 means the slot is the sole holder; an empty slot counts 0 and is passed
        // over too.
        if (tile.use_count() != 1)
            continue;
        // As in CTileCache::insert(): orders the last holder's reads before the reset.
        std::atomic_thread_fence(std::memory_order_acquire);
        resetTile(tile.get());
    }
    m_cache->clear();
}

void CTileManager::onResetFilter()
{
    if (const int given = m_tracker.cancelRequests(m_clock()))
        qInfo() << "tile manager: the tile requests were cancelled;" << given
                << "tiles are asked for again while they are wanted";
}

void CTileManager::onSelectRayIntersectionTiles(uint id, Vector3D startPos, Vector3D viewDir)
{
    // An id of 0 just drops the tiles of the last ray and sends no answer.
    m_rayTiles.clear();
    if (id == 0)
        return;
    onStart();
    // A reference to the list that collectRayTiles() appends to, so it must be emptied before the
    // walk.
    QList<STile3D_2>& list = m_selection->rayList();
    list.clear();
    for (int face = 0; face < tile3d::kFaceCount; ++face) {
        STile3D_2 root = STile3D_2::root(face);
        m_selection->collectRayTiles(root, startPos, viewDir);
    }
    m_rayTiles = list;
    emit rayIntersectionTilesReady(id, m_rayTiles);
}
