#include "scene3d/CViewer3D.h"

#include "app/CGpuTimer.h"
#include "net/VisualClock.h"
#include "scene3d/core/IDrawableScene.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QPainter>
#include <QWheelEvent>

#include <cstring>

CViewer3D::CViewer3D(const QSurfaceFormat& format, QWidget* parent)
    : CSynchroViewer(format, parent, false, true, true), m_clock(visualClockMs)
{
    // A tile-only paint draws nothing: the widget's framebuffer keeps the last picture between paints, and a drawn
    // paint clears it itself.
    setUpdateBehavior(QOpenGLWidget::PartialUpdate);
}

CViewer3D::~CViewer3D()
{
    // The view base releases its own GL objects; publishing the view's tables first lets GL objects that the
    // viewer still drops find their context.
    if (glFunctions())
        makeCurrent();
}

void CViewer3D::showStatus(const QString& text)
{
    m_status = text;
    update();
}

void CViewer3D::initializeScene()
{
    glFunctions()->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glFunctions()->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    if (m_scene)
        m_scene->init(this);
    connect(this, &QOpenGLWidget::frameSwapped, this, &CViewer3D::onFrameSwapped, Qt::UniqueConnection);
    connect(this, &QOpenGLWidget::aboutToCompose, this, &CViewer3D::onAboutToCompose, Qt::UniqueConnection);
}

void CViewer3D::resizeScene(int w, int h)
{
    emit windowResized(w, h);
}

SGPUStatisticsAnswer CViewer3D::frameStatisticsRecord(float frameMs, float gpuMs, float intervalMs, quint32 flags,
                                                     quint32 frame)
{
    SGPUStatisticsAnswer answer;
    const float times[3] = {frameMs, gpuMs, intervalMs};
    std::memcpy(answer.data, times, sizeof times);
    std::memcpy(answer.data + 12, &flags, 4);
    answer.value = frame;
    return answer;
}

void CViewer3D::onStatisticsRequested()
{
    m_statisticsRequested = true;
    update();
}

CViewer3D::SPaintSituation CViewer3D::paintSituation(double nowMs) const
{
    SPaintSituation s;
    s.pictureShown = m_pictureSize == size();
    s.statisticsWaiting = m_statisticsRequested;
    s.frameGrabbing = m_frameGrabbing;
    s.tileOnlyPaints = m_tileOnlyPaints;
    s.sinceFrameMs = m_previousFrameStart >= 0.0 ? nowMs - m_previousFrameStart : 0.0;
    s.lastFrameMs = m_lastFrameMs;
    if (m_scene) {
        s.cameraStill = m_scene->cameraStill();
        s.tilesWaiting = tileWorkAllowed() && m_scene->tileWorkWaits();
        s.sceneReady = m_scene->sceneReady();
    }
    return s;
}

void CViewer3D::drawScene()
{
    // One reading of the clock starts the paint: the situation and a drawn frame's start share it.
    const double t0 = m_clock();
    const SPaintSituation situation = paintSituation(t0);
    if (paintsTilesOnly(situation)) {
        ++m_tileOnlyPaints;
        m_scene->processPendingTiles(float(tileOnlyBudgetMs(situation.sinceFrameMs, situation.lastFrameMs)));
        m_scene->updateTiles();
        return;
    }
    m_tileOnlyPaints = 0;

    QOpenGLFunctions_4_5_Compatibility* gl = glFunctions();
    ++m_framesPainted;
    const double intervalMs = m_previousFrameStart >= 0.0 ? t0 - m_previousFrameStart : 0.0;
    m_previousFrameStart = t0;
    // A requested frame's statistics include its GPU time, measured for that frame alone.
    const bool statistics = m_statisticsRequested;
    m_statisticsRequested = false;
    if (statistics)
        beginGpuTimer();
    // The widget keeps its framebuffer between paints (for the tile-only ones): a drawn paint starts from a cleared
    // target (the widget would otherwise have discarded it before the paint), so text drawn before the scene presents
    // an image never lands on an older picture.
    const GLuint target = outputFramebuffer();
    gl->glBindFramebuffer(GL_FRAMEBUFFER, target);
    gl->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);

    if (m_scene) {
        m_scene->beginFrame(nullptr);
        m_scene->drawFrame(0);
        m_scene->present(target, QRect(0, 0, width(), height()));
    }

    m_shownStartupText = m_startupText ? m_startupText() : QString();
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    {
        QPainter painter(this);
        if (m_scene)
            m_scene->paintOverlay(&painter);
        if (!m_status.isEmpty())
            paintStatus(painter);
        else if (!m_shownStartupText.isEmpty())
            paintStartupText(painter, m_shownStartupText);
    }
    // The painter leaves its own state behind: the frame's GL tables are the current ones again.
    setCurrentFunctions();
    setCurrentExtensions();
    if (m_frameGrabbing)
        readFrameToPackBuffer();
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);

    const double frameMs = m_clock() - t0;
    m_lastFrameMs = frameMs;
    m_pictureSize = size();
    if (statistics) {
        endGpuTimer();
        const CGpuTimer* timer = gpuTimerObject();
        const float gpuMs = timer ? float(timer->lastMilliseconds()) : 0.0f;
        const quint32 flags = m_shownStartupText.isEmpty() ? 0u : quint32(StatisticsStarting);
        emit frameStatistics(frameStatisticsRecord(float(frameMs), gpuMs, float(intervalMs), flags, m_framesPainted));
    }
    if (m_scene) {
        if (tileWorkAllowed())
            m_scene->processPendingTiles(float(tileBudgetMs(frameMs, !situation.cameraStill)));
        m_scene->updateTiles();
    }
}

void CViewer3D::paintStatus(QPainter& painter)
{
    painter.setPen(Qt::white);
    painter.drawText(rect().adjusted(8, 8, -8, -8), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, m_status);
}

void CViewer3D::paintStartupText(QPainter& painter, const QString& text)
{
    // One line a stage at the bottom left, on a dark band that keeps it readable over a bright sky.
    const QFontMetrics metrics(painter.font());
    const int lines = int(text.count(QLatin1Char('\n'))) + 1;
    const int band = lines * metrics.lineSpacing() + 8;
    const QRect area(0, height() - band, width(), band);
    painter.fillRect(area, QColor(0, 0, 0, 160));
    painter.setPen(Qt::white);
    painter.drawText(area.adjusted(8, 4, -8, -4), Qt::AlignLeft | Qt::AlignVCenter, text);
}

void CViewer3D::onAboutToCompose()
{}

void CViewer3D::onFrameSwapped()
{
    if (m_frameGrabbing) {
        makeCurrent();
        if (void* frame = takeRingFrame())
            emit frameGrabbed(static_cast<const char*>(frame), width(), height());
        if (stagingPackBufferSize() != 0)
            copyPackBufferToRing();
        doneCurrent();
    }
    update();
}

// ---- input ----

void CViewer3D::wheelEvent(QWheelEvent* event)
{
    const QPoint angle = event->angleDelta();
    emit mouseWheelChanged(uint(event->buttons()), angle.y() != 0 ? angle.y() : angle.x());
}

void CViewer3D::mousePressEvent(QMouseEvent* event)
{
    emit mousePressChanged(uint(event->buttons()), event->localPos().toPoint());
}

void CViewer3D::mouseReleaseEvent(QMouseEvent* event)
{
    emit mouseReleaseChanged(uint(event->buttons()), event->localPos().toPoint());
}

void CViewer3D::mouseMoveEvent(QMouseEvent* event)
{
    emit mouseMoveChanged(uint(event->buttons()), event->localPos().toPoint());
}

void CViewer3D::mouseDoubleClickEvent(QMouseEvent* event)
{
    emit mouseDoubleClickChanged(uint(event->buttons()), event->localPos().toPoint());
}

void CViewer3D::keyPressEvent(QKeyEvent* event)
{
    emit keyPressChanged(event->key());
    CSynchroViewer::keyPressEvent(event);
}

void CViewer3D::keyReleaseEvent(QKeyEvent* event)
{
    emit keyReleaseChanged(event->key());
    CSynchroViewer::keyReleaseEvent(event);
}
