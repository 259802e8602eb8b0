#include "scene3d/CQueryResourceManager.h"

#include "app/CWorkerContext.h"
#include "scene3d/CResourceManager.h"

CQueryResourceManager::CQueryResourceManager(QObject* parent) : QObject(parent)
{}

CQueryResourceManager::~CQueryResourceManager()
{
    destroySceneWorkerContext(m_context);
}

void CQueryResourceManager::onMainContextInitialized(QOpenGLContext* mainContext, QOffscreenSurface* surface)
{
    m_context = makeSceneWorkerContext(mainContext, surface, "queryContext");
    if (m_context)
        emit ready(2);
}
