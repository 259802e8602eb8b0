#pragma once

#include "net/CAgeOrder.h"
#include "net/VisualTypes.h"
#include "scene3d/core/STileExchange.h"

#include <QHash>

#include <functional>

struct CSceneRenderers;
class IHeightQueryBackend;
struct SSharedCameraState;

// The terrain height requests of the host (1101) and of the scene's objects: the queries the frame dispatches on the
// height back end, their answers, the camera's relief height, ground contact and crash markers. It reads the
// renderers (the terrain map processor's heights), writes the objects' terrain heights into the shared camera state
// and publishes the pending requests to the tile thread through the tile exchange; its answers go out through
// SSceneLinks (the scene's signals). GUI thread only.
class CSceneHeightRequests
{
public:
    // A pending terrain request that no tile has taken up within this time is dropped with a log line.
    static constexpr double kRequestTimeoutMs = 30000.0;
    // Terrain height requests pending at once: one more drops the one waiting longest, unanswered (one log line).
    static constexpr int kMaxPendingRequests = 4096;
    // Model type of the marker an object leaves where it went below the ground, and how long the marker stays.
    static constexpr quint16 kCrashMarkerType = 14902;
    static constexpr double kCrashMarkerSeconds = 60.0;

    struct SSceneLinks
    {
        std::function<void(const SVisualTerrainAnswer&)> terrainRequestAnswered;
        std::function<void(qulonglong)> linkedObjectHeightChanged;
        std::function<void(float)> reliefHeightUnderCameraChanged;
        std::function<void(qulonglong)> objectDamaged;
    };

    CSceneHeightRequests(CSceneRenderers& renderers, SSharedCameraState* state, STileExchange* exchange,
                         SSceneLinks links);
    CSceneHeightRequests(const CSceneHeightRequests&) = delete;
    CSceneHeightRequests& operator=(const CSceneHeightRequests&) = delete;

    // A host request: with id 0 the camera's terrain height now (and from then on whenever it changes); any other
    // id waits for a tile under the point.
    void requestTerrainAltitude(const SVisualTerrainAltitudeRequest& r);
    // Reads the queries that finished: answers, object terrain heights, ground contact; drops requests that no tile
    // took up within the time-out; hands the pending requests to the tile thread.
    void processHeightRequests();

    // The back end the queries run on: the terrain map processor unless a test set its own (null: none yet).
    IHeightQueryBackend* heightBackend();
    void setHeightQueryBackend(IHeightQueryBackend* backend) { m_heightBackendOverride = backend; }
    void setRequestTimeout(double ms) { m_requestTimeoutMs = ms; }
    // The frame dispatches these (and drops the queries of objects that went away); the clean-up drops their fences.
    QHash<qint64, SHeightQuery>& objectQueries() { return m_objectQueries; }
    QHash<qint64, SHeightQuery>& pendingRequests() { return m_pendingRequests; }
    const QHash<qint64, SHeightQuery>& objectQueries() const { return m_objectQueries; }
    const QHash<qint64, SHeightQuery>& pendingRequests() const { return m_pendingRequests; }
    bool cameraAnswerOn() const { return m_cameraAnswerOn; }
    // An object that went away: what its last query found about its ground contact goes with it.
    void forgetGroundContact(qint64 id) { m_groundContact.remove(id); }
    int groundContactCount() const { return m_groundContact.size(); }

private:
    void addCrashMarker(const SHeightQuery& query, double now);

    CSceneRenderers& m_renderers;
    SSharedCameraState* m_state;
    STileExchange* m_exchange;
    SSceneLinks m_links;
    IHeightQueryBackend* m_heightBackendOverride = nullptr;
    QHash<qint64, SHeightQuery> m_objectQueries;
    QHash<qint64, SHeightQuery> m_pendingRequests;
    QHash<qint64, double> m_requestTimes; // clock ms at which each pending request came
    CAgeOrder<qint64> m_requestOrder{"terrain height requests", kMaxPendingRequests};
    bool m_pendingRequestsFullLogged = false;
    qint64 m_expiredRequests = 0;
    double m_requestTimeoutMs = kRequestTimeoutMs;
    QHash<qint64, bool> m_groundContact;
    bool m_cameraAnswerOn = false;
    float m_lastCameraHeight = -1.0e9f;
    int m_lastCameraFlag = 0;
};
