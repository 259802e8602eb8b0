/*
 * Finishes GPU intersection queries away from the thread that issued them. Each query arrives as a
 * fence and a result texture: waitAndDelete polls the fence, readAndDelete copies the texel to
 * floats, and a signal carries the values back under the caller's id. Both helpers need the
 * context made in onMainContextInitialized to be current on this thread.
 */
#include "scene3d/CQueryResourceManager.h"

#include "app/CWorkerContext.h"
#include "app/GLCurrent.h"
#include "app/GLObject.h"
#include "scene3d/CResourceManager.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QThread>

#include <cmath>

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

bool CQueryResourceManager::waitAndDelete(void* sync)
{
    if (!sync)
        return true;
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    const auto poll = [&]() -> GLenum {
        if (m_fencePoll)
            return GLenum(m_fencePoll(sync));
        return f ? f->glClientWaitSync(static_cast<GLsync>(sync), 0, 1) : GLenum(GL_WAIT_FAILED);
    };
    QElapsedTimer timer;
    timer.start();
    bool passed = false;
    for (;;) {
        const GLenum r = poll();
        if (r == GL_ALREADY_SIGNALED || r == GL_CONDITION_SATISFIED) {
            passed = true;
            break;
        }
        if (r == GL_WAIT_FAILED) {
            qWarning() << "query fence wait failed; reading the result anyway";
            break;
        }
        // Checked after the poll, so even a limit of 0 ms polls the fence once.
        if (timer.elapsed() >= m_fenceWaitMs) {
            qWarning() << "query fence not passed within" << m_fenceWaitMs << "ms; reading the result anyway";
            break;
        }
        QThread::usleep(50);
    }
    if (f)
        GLFence::adopt(sync).reset();
    return passed;
}

void CQueryResourceManager::readAndDelete(uint texture, unsigned int format, int count, float* out)
{
    // Zeroed before the early return, so callers report distance 0 and material 0 when nothing can
    // be read.
    for (int i = 0; i < count; ++i)
        out[i] = 0.0f;
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    if (!f || texture == 0)
        return;
    GLTexture owned = GLTexture::adopt(texture);
    f->glBindTexture(GL_TEXTURE_1D, owned);
    f->glGetTextureImage(owned, 0, GLenum(format), GL_FLOAT, GLsizei(count * sizeof(float)), out);
    f->glBindTexture(GL_TEXTURE_1D, 0);
    owned.reset();
}

void CQueryResourceManager::onWaitForIntersectionTest(uint id, void* syncID, uint texID)
{
    // The outcome is ignored on purpose of the flow: a late or failed fence still yields one
    // answer for this id.
    waitAndDelete(syncID);
    float texel[2];
    readAndDelete(texID, GL_RG, 2, texel);
    // Adding 0.5 before floor rounds halves up: 6.5 gives 7, 0.4 gives 0. NaN, infinity, negatives
    // and values from 2^32 up become 0, since casting them to uint would be undefined.
    const float m = std::floor(texel[1] + 0.5f);
    const uint material = std::isfinite(m) && m > 0.0f && m < 4294967296.0f ? uint(m) : 0u;
    emit intersectionTestReady(id, texel[0], material);
}

void CQueryResourceManager::onWaitForScreenRayIntersectionTest(uint id, QPointF pos, void* syncID, uint texID)
{
    waitAndDelete(syncID);
    float texel[4];
    // Four floats are read, so texel needs room for all of them, though only red is reported.
    readAndDelete(texID, GL_RGBA, 4, texel);
    emit screenRayIntersectionTestReady(id, pos, texel[0]);
}
