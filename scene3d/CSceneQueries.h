#pragma once

#include "scene3d/SceneQueries.h"
#include "scene3d/core/STile3D_2.h"

#include "app/GLObject.h"
#include "geo/Matrix4x4D.h"
#include "geo/Vector3D.h"
#include "net/VisualTypes.h"

#include <QList>
#include <QPoint>
#include <QPointF>

#include <functional>

class CGeoCamera3D;
struct CSceneRenderers;

// The host's terrain-intersection requests (1102) and the screen-ray requests of the view. A terrain ray runs as a
// strict pipeline of queued steps, one query in flight: the tile thread selects the loaded tiles along the ray, the
// GUI thread draws them into the 1 x 1 pick target with an orthographic camera along the ray (in the frame's camera
// and tile records of the current frame slot, which it takes and gives back through SSceneLinks), reads the nearest
// depth out with a compute program and hands a fence and the result texture to the query thread, which reads it
// back; the answers go out in request order. A screen ray copies the depth texel under the pixel for the query
// thread and unprojects the value read back with the frame's camera. It reads the renderers (the deferred targets,
// the terrain maps), the scene's frame camera and the flag set by the first tile data; everything else it needs of
// the scene (its context, the frame slot, its signals to the workers and the controller) comes through SSceneLinks.
// GUI thread only.
class CSceneQueries
{
public:
    // Terrain-intersection requests waiting behind the one in flight: one more drops the oldest waiting one,
    // unanswered (one log line).
    static constexpr int kMaxRayQueries = 1024;

    // The frame slot a ray test writes its camera and tile records into.
    struct SFrameSlot
    {
        void* cameraRecord = nullptr; // one camera block
        void* tileRecords = nullptr;  // tileCapacity tile records
        int tileCapacity = 0;
        GLuint cameraBuffer = 0;
        GLuint tileBuffer = 0;
    };

    struct SSceneLinks
    {
        std::function<bool()> makeCurrent;             // the view's context current (false: none)
        std::function<bool(SFrameSlot*)> takeFrameSlot; // waits for the current slot; false without frame records
        std::function<void()> frameSlotUsed;           // the slot's fence, the next slot
        std::function<void()> bindVertexArray;         // the view's vertex array (nothing without a view)
        std::function<bool()> queryWorker;             // the query thread's worker is there
        // The scene's signals.
        std::function<void(uint, Vector3D, Vector3D)> selectRayIntersectionTiles;
        std::function<void(uint, void*, uint)> waitForIntersectionTest;
        std::function<void(uint, QPointF, void*, uint)> waitForScreenRayIntersectionTest;
        std::function<void(const SVisualTerrainAnswer&)> terrainRequestAnswered;
        std::function<void(const Vector3D&)> screenRayIntersectionRequestAnswered;
    };

    // queryReady: set by the scene when its first tile data came (requests are dropped before). frameCamera and
    // inverseProjection: the last frame's, which a screen ray unprojects with.
    CSceneQueries(CSceneRenderers& renderers, const bool& queryReady, const CGeoCamera3D& frameCamera,
                  const Matrix4x4D& inverseProjection, SSceneLinks links);
    CSceneQueries(const CSceneQueries&) = delete;
    CSceneQueries& operator=(const CSceneQueries&) = delete;

    // A host request: queued behind the one in flight, or started when none is.
    void requestTerrainIntersection(const SVisualTerrainIntersectionRequest& r);
    // The tile thread's tiles along the query in flight (a list for any other id is stale): drawn and handed to the
    // query thread, or answered as a miss when there is nothing to draw or no ray test.
    void onRayIntersectionTilesReady(uint id, const QList<STile3D_2>& tiles);
    // The query thread's read-back of the query in flight: answered, the next one started.
    void onIntersectionTestReady(float distance, uint matID);
    // A screen-ray request at a pixel of the view (widget pixels) and the query thread's depth under it.
    void requestScreenRayIntersection(const QPoint& pos);
    void onScreenRayIntersectionTestReady(const QPointF& pos, float depth);

    // The programs of the ray test, made by the scene's GL set-up (the depth program with the terrain's defines)
    // and released by its clean-up.
    void buildIntersectionProgram();
    void setRayDepthProgram(GLProgram program) { m_rayDepthProgram = std::move(program); }
    void releasePrograms();
    GLuint intersectionProgram() const { return m_intersectionProgram; }
    GLuint rayDepthProgram() const { return m_rayDepthProgram; }

    // Pending terrain-intersection queries in arrival order; the first is in flight.
    const QList<rayquery::SRayIntersectionQuery>& rayQueries() const { return m_rayQueries; }

private:
    void startHeadRayQuery();

    CSceneRenderers& m_renderers;
    const bool& m_queryReady;
    const CGeoCamera3D& m_frameCamera;
    const Matrix4x4D& m_inverseProjection;
    SSceneLinks m_links;

    GLProgram m_intersectionProgram;
    GLProgram m_rayDepthProgram;
    QList<rayquery::SRayIntersectionQuery> m_rayQueries;
    bool m_rayTestLogged = false;
    bool m_rayQueriesFullLogged = false;
};
