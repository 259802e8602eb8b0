#pragma once

#include "net/VisualAnswerTypes.h"
#include "render/objects/ObjectRecords.h"
#include "scene3d/core/PreparedTileData.h"
#include "scene3d/core/STile3D_2.h"
#include "scene3d/TileResourceProcessing.h"

#include <QObject>

#include <memory>

class CModelResources;
class CResourceTables;
class CWorkerContext;
class QOffscreenSurface;
class QOpenGLContext;
struct STileExchange;

// The worker object of the 3D scene's resource thread. It owns a GL context that shares objects with the view's
// (made on this thread from the context and surface the scene hands over), turns answers into GPU resources and
// table entries, and releases prepared tiles. The scene creates it, moves it to the resource thread and talks to it
// only through queued signals; it is deleted on its thread when that thread finishes.
//
// Answers: every tile item of a tile answer becomes one prepared tile with a fence of its own uploads, handed to
// the scene with updateTileCache; an object answer goes back with updateObjectCache and a fence, or null when its
// uploads had passed already. Models, meshes, lights and object-type part lists go into the shared tables (see
// CModelResources). An answer element whose flag byte is 0xFF asks for the GL queue to be finished; the queue is
// finished once at the end of such an answer, however many of its elements ask for it.
class CResourceManager : public QObject
{
    Q_OBJECT

public:
    explicit CResourceManager(STileExchange* exchange, QObject* parent = nullptr);
    // With tables of its own (tests); the product uses resourceTables().
    CResourceManager(STileExchange* exchange, CResourceTables& tables, QObject* parent = nullptr);
    ~CResourceManager() override;

    STileExchange* exchange() const { return m_exchange; }
    // The worker context, null before onMainContextInitialized or when it failed.
    CWorkerContext* workerContext() const { return m_context.get(); }
    // The mesh pool's size, for a pool not made yet (CResourceTables::setMeshPoolCapacity); call before the
    // worker context is handed over.
    void setMeshPoolCapacity(int vertices, int triangles);
    // The object renderer's frame capacities, which the placement of a tile's objects keeps to (the product's by
    // default); call before the worker context is handed over.
    void setObjectCapacities(const objects::SCapacities& capacities) { m_objectCapacities = capacities; }
    // How often the GL queue was finished for elements with the flag byte 0xFF.
    int finishCount() const { return m_finishCount; }

signals:
    void updateTileCache(PreparedTileData* data);                  // 0
    void updateObjectCache(Object3DAnswerData answer, void* sync); // 1: the receiver owns sync
    void ready(int n);                                             // 2: 1 once the context is current
    void pushTile(TProcessedTile tile);                            // 3

public slots:
    // Takes over a fence of the GUI thread's context, waits for it (bounded, flushing) and deletes it.
    void onFlushSync(void* sync);
    // Releases a prepared tile's GPU objects and deletes it.
    void onReleaseAnswer(PreparedTileData* answer);
    // Makes this thread's context from the view's context on the given surface (made on the GUI thread), logs
    // "resourceContext 1" with the outcome and emits ready(1) only when the context is current; then creates the
    // persistent buffers of the shared tables. The destructor unmaps and deletes the material buffers.
    void onMainContextInitialized(QOpenGLContext* mainContext, QOffscreenSurface* surface);
    void setObjectResources(Object3DAnswerData answer);
    void setTileResources(TileAnswer answer);
    // Uploads a cached tile's resources (tileresources::processCachedTile) and fences them, then hands the tile
    // to the scene with pushTile (also a tile that was not cached, and every tile when this thread has no context).
    void onProcessTile(TProcessedTile tile);

private:
    bool contextCurrent() const;
    // Counts a taken answer out of the bytes waiting for this thread (scene3d/core/WaitingAnswers.h).
    void takeAnswer(qint64 bytes);
    void setItemResources(const SIdBlobList16& models, const SIdBlobList16& meshes, const SIdBlobList16& lights);

    STileExchange* m_exchange;
    CResourceTables& m_tables;
    std::unique_ptr<CModelResources> m_models;
    std::unique_ptr<CWorkerContext> m_context;
    int m_finishCount = 0;
    tileresources::SImageScratch m_images;
    objects::SCapacities m_objectCapacities;
};

// The worker context of a GL worker of the scene, made on the calling (worker) thread from the view's context on a
// surface the scene made on the GUI thread, and left current. Logs name with whether it became current and whether
// it was made ("resourceContext 1 true true"); null when it did not become current.
std::unique_ptr<CWorkerContext> makeSceneWorkerContext(QOpenGLContext* mainContext, QOffscreenSurface* surface,
                                                       const char* name);
// Makes the worker context current and destroys it (on its worker thread).
void destroySceneWorkerContext(std::unique_ptr<CWorkerContext>& context);

// Tells the shared resource tables that the resource thread has no GL context, so nothing waits for its buffers.
void reportResourceContextMissing();

// Deletes a prepared tile and the GL objects it holds (its buffers and upload fence) with whatever context of the
// view's share group is current on the calling thread. Null does nothing.
void releasePreparedTile(PreparedTileData* data);
