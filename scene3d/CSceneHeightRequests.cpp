// Terrain height requests of the host and of the scene's objects: their queries on the height back end, the
// answers, ground contact and crash markers.
#include "scene3d/CSceneHeightRequests.h"

#include "geo/GeoConstants.h"
#include "net/SSharedCameraState.h"
#include "net/VisualClock.h"
#include "scene3d/CSceneRenderers.h"
#include "scene3d/core/IHeightQueryBackend.h"
#include "terrain/maps/CTerrainMapProcessor.h"

#include <QDebug>
#include <QReadLocker>
#include <QWriteLocker>

// ---- terrain height requests and ground contact ----

namespace
{
// Answers terrain height questions in two stages: requests are queued as queries in radians, and
// processHeightRequests later collects whatever the back end has finished. Request id 0 is the
// exception and is answered at once from the height stored with object 0. The same collecting step
// stores heights in the shared objects, reports camera changes and detects objects passing below
// the terrain. Pending requests live in three containers, for query, start time and order, which
// must be changed together. Shared objects are touched only under the state's lock, and the links
// are called after it is released.
SVisualTerrainAnswer terrainAnswer(qint64 id, double latitude, double longitude, float height, int surfaceFlag)
{
    SVisualTerrainAnswer answer;
    // Undoes the sign extension made when the request was queued: id 0xFFFFFFFF is kept as -1 and
    // leaves as 0xFFFFFFFF again.
    answer.requestId = quint32(id);
    answer.latitude = latitude;
    answer.longitude = longitude;
    answer.height = height;
    answer.surfaceFlag = quint8(surfaceFlag);
    answer.valid = 1;
    return answer;
}
} // namespace

// Neither pointer is checked here or where it is used, so both state and exchange must be valid
// for as long as requests are made and processed.
CSceneHeightRequests::CSceneHeightRequests(CSceneRenderers& renderers, SSharedCameraState* state,
                                           STileExchange* exchange, SSceneLinks links)
    : m_renderers(renderers), m_state(state), m_exchange(exchange), m_links(std::move(links))
{}

// An override wins even when the terrain maps are not initialised. Otherwise the result is null
// until they are, and callers have to allow for that.
IHeightQueryBackend* CSceneHeightRequests::heightBackend()
{
    if (m_heightBackendOverride)
        return m_heightBackendOverride;
    return m_renderers.terrainMaps && m_renderers.terrainMaps->isInitialized() ? m_renderers.terrainHeights.get()
                                                                               : nullptr;
}

void CSceneHeightRequests::requestTerrainAltitude(const SVisualTerrainAltitudeRequest& r)
{
    const qint64 id = qint64(qint32(r.requestId));
    if (id != 0) {
        // A repeated id is ignored while the first request is pending, which keeps its original
        // position and start time.
        if (m_pendingRequests.contains(id))
            return;
        if (m_pendingRequests.size() >= kMaxPendingRequests) {
            // The request waiting longest makes room; it gets no answer.
            const qint64 oldest = m_requestOrder.oldest();
            auto it = m_pendingRequests.find(oldest);
            if (it != m_pendingRequests.end()) {
                // Only a query with a fence has been started on the back end, so only that kind is
                // cancelled. This must happen before the entry is erased.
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
        // The query, its start time and its place in the order are entered together; timeout and
        // eviction rely on all three.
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
            // The height is the one processHeightRequests last stored for object 0, while the
            // coordinates are echoed from the request.
            answer = terrainAnswer(0, r.latitude, r.longitude, camera->terrainHeight, int(camera->surfaceFlag));
        }
    }
    if (!found)
        return;
    m_links.terrainRequestAnswered(answer);
    // From now on processHeightRequests sends an id 0 answer whenever the camera's height or
    // surface flag changes. If object 0 is missing, the method returns earlier and this stays
    // unset.
    m_cameraAnswerOn = true;
}

void CSceneHeightRequests::addCrashMarker(const SHeightQuery& query, double now)
{
    // The marker takes the clock's microseconds as its id, moved on past any id in use and away from the ids of
    // the camera, the clouds and the fog.
    QWriteLocker lock(&m_state->lock);
    // At 12.5 seconds the id starts at 12500000. At time 0 it starts at 0, which is reserved, and
    // moves on to 1.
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

// Object queries are handled first, then host requests. Without a back end the first loop is
// skipped, but the second still runs so that requests without a fence can time out.
void CSceneHeightRequests::processHeightRequests()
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
                // The comparison is strict and needs ground contact with an altitude that is not
                // terrain relative. At altitude 100, a terrain height of 101.5 counts as below,
                // and a height of exactly 100 does not.
                below = (flags & SVisualObjectState::GroundContact) && !(flags & SVisualObjectState::TerrainRelative)
                        && query.height > entry->state.altitude;
                linked = entry->linked;
            }
        }
        const SHeightQuery result = query;
        if (!present) {
            heights->cancelHeightQuery(query);
            it = m_objectQueries.erase(it);
            // Forgetting the contact state means that a later object with the same id starts with
            // no history.
            m_groundContact.remove(id); // the object went away
            continue;
        }
        // Advanced before the reports, since the continue statements below rely on it having
        // moved.
        ++it;
        if (linked)
            m_links.linkedObjectHeightChanged(qulonglong(id));

        if (id == 0) {
            if (result.height != m_lastCameraHeight)
                m_links.reliefHeightUnderCameraChanged(result.height);
            // A changed surface flag is enough: the same height with a new flag sends an answer
            // but no relief height change.
            if (m_cameraAnswerOn && (result.height != m_lastCameraHeight || result.surfaceFlag != m_lastCameraFlag)) {
                m_links.terrainRequestAnswered(terrainAnswer(0, result.latitude * geo::kRadToDeg,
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
            // A marker needs an earlier answer that was not below. The answers above, below, below
            // give one marker and two damage reports; an object first seen below gives damage but
            // no marker. addCrashMarker takes the write lock itself, so it is called with the lock
            // released.
            if (contact != m_groundContact.constEnd() && !contact.value())
                addCrashMarker(result, now);
            m_links.objectDamaged(qulonglong(id));
        }
        m_groundContact.insert(id, below);
    }

    for (auto it = m_pendingRequests.begin(); it != m_pendingRequests.end();) {
        SHeightQuery& query = it.value();
        if (query.fence && heights && heights->readHeightQuery(query)) {
            m_links.terrainRequestAnswered(terrainAnswer(it.key(), query.latitude * geo::kRadToDeg,
                                                      query.longitude * geo::kRadToDeg, query.height,
                                                      query.surfaceFlag));
            m_requestTimes.remove(it.key());
            m_requestOrder.remove(it.key());
            it = m_pendingRequests.erase(it);
            continue;
        }
        // Only requests without a fence expire. If no start time is found, the default of nowMs
        // gives an age of 0, so the request stays.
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

    // Published last, so the copy no longer holds the requests answered or dropped above.
    QWriteLocker lock(&m_exchange->requestLock);
    m_exchange->pendingRequests = m_pendingRequests;
}
