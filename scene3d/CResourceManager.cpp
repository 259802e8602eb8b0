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
    if (m_context) {
        m_context->makeCurrent();
        m_context->destroy();
    }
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
    m_context = std::make_unique<CWorkerContext>(mainContext, surface);
    const bool created = m_context->create();
    const bool current = created && m_context->makeCurrent();
    qDebug() << "resourceContext 1" << current << created;
    if (!current) {
        m_context.reset();
        return;
    }
    emit ready(1);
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
