#include "scene3d/CQueryResourceManager.h"

#include "app/CWorkerContext.h"

#include <QDebug>

CQueryResourceManager::CQueryResourceManager(QObject* parent) : QObject(parent)
{}

CQueryResourceManager::~CQueryResourceManager()
{
    if (m_context) {
        m_context->makeCurrent();
        m_context->destroy();
    }
}

void CQueryResourceManager::onMainContextInitialized(QOpenGLContext* mainContext, QOffscreenSurface* surface)
{
    m_context = std::make_unique<CWorkerContext>(mainContext, surface);
    const bool created = m_context->create();
    const bool current = created && m_context->makeCurrent();
    qDebug() << "queryContext" << current << created;
    if (!current) {
        m_context.reset();
        return;
    }
    emit ready(2);
}
