// The scene's terrain-intersection and screen-ray query steps (see CSceneQueries.h), built on the helpers of
// SceneQueries.h.
#include "scene3d/CSceneQueries.h"

#include "geo/CGeoCamera3D.h"
#include "render/deferred/CDeferredRenderer.h"
#include "scene3d/CSceneRenderers.h"
#include "scene3d/core/FrameCameraBlock.h"
#include "scene3d/core/FrameRecords.h"
#include "scene3d/core/unprojectScreenPoint.h"
#include "terrain/maps/CTerrainMapProcessor.h"

#include <QDebug>

using namespace rayquery;

// The renderers, flag, camera and matrix are kept as references, so they must outlive this object;
// each call sees their current values.
CSceneQueries::CSceneQueries(CSceneRenderers& renderers, const bool& queryReady, const CGeoCamera3D& frameCamera,
                             const Matrix4x4D& inverseProjection, SSceneLinks links)
    : m_renderers(renderers), m_queryReady(queryReady), m_frameCamera(frameCamera),
      m_inverseProjection(inverseProjection), m_links(std::move(links))
{}

void CSceneQueries::buildIntersectionProgram()
{
    // The namespace is needed: the unqualified name would find this method and recurse.
    m_intersectionProgram = rayquery::buildIntersectionProgram();
}

// Only the programs go; queued queries stay in the list.
void CSceneQueries::releasePrograms()
{
    m_intersectionProgram.reset();
    m_rayDepthProgram.reset();
}

void CSceneQueries::requestTerrainIntersection(const SVisualTerrainIntersectionRequest& r)
{
    // Dropped without an answer or a log line.
    if (!m_queryReady)
        return;
    // Taken before the append, since the list is never empty afterwards. Only a request that finds
    // the list empty starts the pipeline; the others wait for onIntersectionTestReady.
    const bool idle = m_rayQueries.isEmpty();
    // The count includes the query in flight, so at most 1023 wait behind it.
    if (m_rayQueries.size() >= kMaxRayQueries) {
        // The head is in flight; the oldest one waiting behind it makes room and gets no answer.
        m_rayQueries.removeAt(1);
        if (!m_rayQueriesFullLogged)
            qWarning() << "terrain-intersection requests:" << kMaxRayQueries
                       << "are waiting; the oldest waiting ones are dropped unanswered (logged once)";
        m_rayQueriesFullLogged = true;
    }
    m_rayQueries.append(queryFor(r));
    if (idle)
        startHeadRayQuery();
}

// Sends the first usable query to the tile thread but leaves it at the head of the list, where the
// later steps look it up; onIntersectionTestReady removes it.
void CSceneQueries::startHeadRayQuery()
{
    // Queries the tile thread cannot take (id 0 means "no query" there; no direction) are answered as misses here,
    // in their turn, so that they hold up nothing behind them.
    while (!m_rayQueries.isEmpty()) {
        const SRayIntersectionQuery& head = m_rayQueries.first();
        if (head.id != 0 && head.direction != Vector3D()) {
            m_links.selectRayIntersectionTiles(head.id, head.start, head.direction);
            return;
        }
        // Copied because head refers into the list and is invalid once the element is removed.
        const quint32 id = head.id;
        m_rayQueries.removeFirst();
        m_links.terrainRequestAnswered(missFor(id));
    }
    // Nothing is left to run, so id 0 withdraws the tile selection.
    m_links.selectRayIntersectionTiles(0, Vector3D(), Vector3D());
}

void CSceneQueries::onRayIntersectionTilesReady(uint id, const QList<STile3D_2>& tiles)
{
    // Only the query in flight is selected for; a list for anything else is stale.
    if (m_rayQueries.isEmpty() || m_rayQueries.first().id != id)
        return;
    // Without tiles no GL work is needed; otherwise the context must be current before the GL
    // calls below. The miss goes through the normal answer step, which also starts the next query.
    if (tiles.isEmpty() || !m_links.makeCurrent()) {
        onIntersectionTestReady(0.0f, 0);
        return;
    }
    GLTexture result;
    SFrameSlot slot;
    // The slot is taken last, so it is not claimed when a renderer is missing; once taken, it has
    // to be given back through frameSlotUsed. If a condition fails, result stays invalid and the
    // query ends as a miss.
    if (m_renderers.deferred && m_renderers.terrainMaps && m_renderers.terrainMaps->isInitialized()
        && m_links.takeFrameSlot(&slot)) {
        const SRayCamera camera = rayCamera(m_rayQueries.first());
        writeRayCamera(*reinterpret_cast<SCameraBlock*>(slot.cameraRecord), camera);
        SRayTestDraw draw;
        draw.tileCount = writeRayTileRecords(reinterpret_cast<STileRecord*>(slot.tileRecords), slot.tileCapacity,
                                             tiles, camera.view);
        GLuint maps[CTerrainMapProcessor::MapCount];
        for (int m = 0; m < CTerrainMapProcessor::MapCount; ++m)
            maps[m] = m_renderers.terrainMaps->map(m);
        // Points to a local array, so the draw has to run inside this block.
        draw.maps = maps;
        draw.mapCount = CTerrainMapProcessor::MapCount;
        draw.depthProgram = m_rayDepthProgram;
        draw.intersectionProgram = m_intersectionProgram;
        draw.pickFramebuffer = m_renderers.deferred->pickFramebuffer();
        draw.pickColor = m_renderers.deferred->pickColor();
        draw.cameraBuffer = slot.cameraBuffer;
        draw.tileBuffer = slot.tileBuffer;
        draw.waterBuffer = m_renderers.terrainMaps->tables().waterBuffer();
        draw.waterEntries = m_renderers.terrainMaps->tables().waterCount();
        m_links.bindVertexArray();
        result = runRayTest(draw);
        // Comes after the draw, so that the slot's fence covers the commands reading its records.
        m_links.frameSlotUsed();
    }
    // Without a worker nobody would read the result back, and the queue would stall behind this
    // query; a miss keeps it moving.
    if (!result.isValid() || !m_links.queryWorker()) {
        if (!m_rayTestLogged) {
            qWarning() << "terrain ray test not available; ray queries are answered as misses";
            m_rayTestLogged = true;
        }
        onIntersectionTestReady(0.0f, 0);
        return;
    }
    // Inserted after the test's commands, so once it signals, the result texture has been written.
    GLFence fence = GLFence::insert(true);
    // Both release calls give up ownership here: the receiver of the signal has to free the fence
    // and the texture.
    m_links.waitForIntersectionTest(id, fence.release(), result.release());
}

// Carries no id and takes the head as the query meant, which holds because one query is in flight
// at a time. Distance 0 with matID 0 is what the failing paths above pass for a miss.
void CSceneQueries::onIntersectionTestReady(float distance, uint matID)
{
    if (m_rayQueries.isEmpty())
        return;
    const SRayIntersectionQuery query = m_rayQueries.takeFirst();
    m_links.terrainRequestAnswered(answerFor(query, distance, matID));
    // Started after the answer, which keeps the answers in request order.
    startHeadRayQuery();
}

// Independent of the terrain queue. A request that cannot run, or whose depth copy fails, is
// dropped without an answer.
void CSceneQueries::requestScreenRayIntersection(const QPoint& pos)
{
    if (!m_queryReady || !m_renderers.deferred || !m_links.queryWorker() || !m_links.makeCurrent())
        return;
    const QSize viewport(m_frameCamera.width(), m_frameCamera.height());
    // Normalised because the depth target may differ in size from the view; depthTexel maps the
    // point onto that target's own size.
    const QPointF point = normalisedScreenPoint(pos, viewport);
    const QSize depthSize = m_renderers.deferred->renderSize();
    GLTexture texture = copyDepthTexel(m_renderers.deferred->pixelDepthBounds(), 1, depthTexel(point, depthSize));
    if (!texture.isValid())
        return;
    GLFence fence = GLFence::insert(true);
    // The point travels with the request and comes back with the depth, so nothing about it is
    // stored here.
    m_links.waitForScreenRayIntersectionTest(0, point, fence.release(), texture.release());
}

// When the depth cannot be unprojected to a point, no answer goes out.
void CSceneQueries::onScreenRayIntersectionTestReady(const QPointF& pos, float depth)
{
    Vector3D hit;
    if (unprojectScreenPoint(pos, depth, m_frameCamera.nearPlane(), m_inverseProjection,
                             m_frameCamera.inverseViewMatrix(), &hit))
        m_links.screenRayIntersectionRequestAnswered(hit);
}
