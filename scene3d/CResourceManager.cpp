#include "scene3d/CResourceManager.h"

#include "app/DiagnosticsLog.h"
#include "terrain/buildings/CBuildingRenderer.h"
#include "scene3d/core/CachedTile_2.h"
#include "terrain/vegetation/TileVegetation.h"

#include "app/CWorkerContext.h"
#include "app/GLExtensions.h"
#include "app/GLCurrent.h"
#include "app/GLObject.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/core/CModelResources.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/SceneObjects.h"
#include "scene3d/core/TileObjectResources.h"
#include "scene3d/core/WaitingAnswers.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

CResourceManager::CResourceManager(STileExchange* exchange, QObject* parent)
    : CResourceManager(exchange, resourceTables(), parent)
{}

CResourceManager::CResourceManager(STileExchange* exchange, CResourceTables& tables, QObject* parent)
    : QObject(parent), m_exchange(exchange), m_tables(tables), m_models(std::make_unique<CModelResources>(tables))
{}

CResourceManager::~CResourceManager()
{
    // The tables' GL objects were made in this scene's share group, which ends with the scene: they are released
    // here (deleted at once with the context current, otherwise queued to their group) and the next scene makes
    // them anew, instead of writing through the mappings of a group that is gone.
    if (m_context)
        m_context->makeCurrent();
    m_tables.releaseSceneResources();
    destroySceneWorkerContext(m_context);
}

bool CResourceManager::contextCurrent() const
{
    if (m_context && m_context->isCurrent())
        return true;
    qWarning() << "resource thread: no GL context, answer dropped";
    return false;
}

void CResourceManager::onFlushSync(void* sync)
{
    finishFlushSync(sync);
}

void CResourceManager::onReleaseAnswer(PreparedTileData* answer)
{
    releasePreparedTile(answer);
}

void CResourceManager::onMainContextInitialized(QOpenGLContext* mainContext, QOffscreenSurface* surface)
{
    m_context = makeSceneWorkerContext(mainContext, surface, "resourceContext 1");
    if (!m_context) {
        m_tables.reportMeshPoolFailure();
        return;
    }
    emit ready(1);
    m_tables.createGpuBuffers();
}

void CResourceManager::setMeshPoolCapacity(int vertices, int triangles)
{
    m_tables.setMeshPoolCapacity(vertices, triangles);
}

void CResourceManager::setItemResources(const SIdBlobList16& models, const SIdBlobList16& meshes,
                                        const SIdBlobList16& lights)
{
    m_models->setModelResources(models);
    m_models->setMeshResources(meshes);
    m_models->setLightResources(lights);
}

void CResourceManager::takeAnswer(qint64 bytes)
{
    if (m_exchange)
        m_exchange->waitingAnswerBytes.fetch_sub(bytes);
}

void CResourceManager::setObjectResources(Object3DAnswerData answer)
{
    takeAnswer(waitinganswers::bytesOf(answer));
    if (!contextCurrent())
        return;
    m_models->beginAnswer();
    setItemResources(answer.resources.models, answer.resources.meshes, answer.resources.lights);
    GLFence fence = GLFence::insert(false);
    const GLenum state = fence.clientWait(1, true);
    if (state == GL_ALREADY_SIGNALED || state == GL_CONDITION_SATISFIED)
        fence.reset();
    emit updateObjectCache(answer, fence.release());
}

void CResourceManager::setTileResources(TileAnswer answer)
{
    if (!contextCurrent())
        return;
    bool finish = false;
    for (const auto& element : qAsConst(answer)) {
        for (const STileServerData& item : element.second) {
            auto* prepared = new PreparedTileData;
            prepared->level = element.first;
            prepared->reliefData = item.reliefData;
            prepared->vectorTile = item.vector;
            prepared->vectorTile.key = item.key;
            prepared->blockA = item.raster[0].image;
            prepared->blockB = item.raster[1].image;
            for (size_t s = 0; s < prepared->seasonBlocks.size(); ++s)
                prepared->seasonBlocks[s] = item.raster[s + 2].image;

            m_models->beginAnswer();
            setItemResources(tileModelList(item.vector), tileMeshList(item.vector), tileLightList(item.vector));
            m_models->setObjectTypeResources(tileObjectTypeList(item.vector));
            m_models->setObjectTypeInstances(tileObjectTypeInstances(item.vector));

            prepared->uploadFence = GLFence::insert().release();
            emit updateTileCache(prepared);
        }
        // A peer's flag asks for the queue to be finished after the element; once at the end of the answer does
        // the same for what the GUI thread sees, and a long answer cannot stall the thread element by element.
        finish = finish || element.first == PreparedTileData::kNoTile;
    }
    if (finish) {
        currentGLFunctions()->glFinish();
        ++m_finishCount;
    }
}

void CResourceManager::onProcessTile(TProcessedTile tile)
{
    if (m_context) {
        const int month = m_exchange ? m_exchange->sceneMonth.load(std::memory_order_relaxed) : 1;
        // The building map's footprint buffers go before the tile's upload fence; the lists after its box is made.
        CBuildingRenderer::uploadTile(tile.data);
        tileresources::processCachedTile(tile.tile, tile.data, tile3d::seasonOfMonth(month), m_images);
        CBuildingRenderer::buildTileGeometry(tile.tile, tile.data);
        sceneobjects::placeTileObjects(tile, m_tables, m_objectCapacities);
    }
    // The tile's vegetation lists for the forest and grass passes (GL objects follow on the GUI thread).
    CachedTile_2* cached = tile.tile.tile().get();
    if (cached && tile.data && tile.data->level != PreparedTileData::kNoTile)
        cached->resources.forest = forest::makeTileForest(tile.data->vectorTile, tile.data->level);
    emit pushTile(tile);
}

void releasePreparedTile(PreparedTileData* data)
{
    if (!data)
        return;
    for (SGLBuffer& buffer : data->buffers) {
        if (buffer.name != 0)
            GLBuffer::adopt(buffer.name).reset();
        buffer = SGLBuffer();
    }
    GLFence::adopt(data->uploadFence).reset();
    data->uploadFence = nullptr;
    delete data;
}

void reportResourceContextMissing()
{
    resourceTables().reportMeshPoolFailure();
}

std::unique_ptr<CWorkerContext> makeSceneWorkerContext(QOpenGLContext* mainContext, QOffscreenSurface* surface,
                                                       const char* name)
{
    auto context = std::make_unique<CWorkerContext>(mainContext, surface);
    const bool created = context->create();
    const bool current = created && context->makeCurrent();
    // Material textures, tables and the renderers' records take bindless handles on these threads: the context
    // loads them as the view's does (on the substitute: the same pools and slots of the share group).
    if (current)
        loadARBBindlessTexture();
    // A context that did not become current leaves the scene without its worker: the operator sees that one.
    if (current)
        qCDebug(lcStartupDiagnostics) << name << current << created;
    else
        qWarning() << name << current << created;
    if (!current)
        context.reset();
    return context;
}

void destroySceneWorkerContext(std::unique_ptr<CWorkerContext>& context)
{
    if (!context)
        return;
    context->makeCurrent();
    context->destroy();
    context.reset();
}
