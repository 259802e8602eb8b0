#include "scene3d/CResourceManager.h"

#include "app/CWorkerContext.h"
#include "app/GLObject.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/CResourceTables.h"

#include <QDebug>

CResourceManager::CResourceManager(STileExchange* exchange, QObject* parent) : QObject(parent), m_exchange(exchange)
{}

CResourceManager::~CResourceManager()
{
    destroySceneWorkerContext(m_context);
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
    if (m_context)
        emit ready(1);
}

void CResourceManager::onProcessTile(TProcessedTile tile)
{
    if (m_context) {
        const int month = m_exchange ? m_exchange->sceneMonth.load(std::memory_order_relaxed) : 1;
        tileresources::processCachedTile(tile.tile, tile.data, tile3d::seasonOfMonth(month), m_images);
    }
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
    qDebug() << name << current << created;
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
