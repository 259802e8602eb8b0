#include "scene3d/CViewer3D.h"

#include "net/VisualClock.h"
#include "scene3d/IDrawableScene.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QPainter>
#include <QWheelEvent>

CViewer3D::CViewer3D(const QSurfaceFormat& format, QWidget* parent)
    : CSynchroViewer(format, parent, false, true, true), m_clock(visualClockMs)
{}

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

void CViewer3D::drawScene()
{
    QOpenGLFunctions_4_5_Compatibility* gl = glFunctions();
    const double t0 = m_clock();
    const GLuint target = outputFramebuffer();
    const GLenum attachment = GL_COLOR_ATTACHMENT0;
    gl->glInvalidateNamedFramebufferSubData(target, 1, &attachment, 0, 0, width(), height());

    if (m_scene) {
        m_scene->beginFrame(nullptr);
        m_scene->drawFrame(0);
        m_scene->present(target, QRect(0, 0, width(), height()));
    }

    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    {
        QPainter painter(this);
        if (m_scene)
            m_scene->paintOverlay(&painter);
        if (!m_status.isEmpty())
            paintStatus(painter);
    }
    // The painter leaves its own state behind: the frame's GL tables are the current ones again.
    setCurrentFunctions();
    setCurrentExtensions();
    if (m_frameGrabbing)
        readFrameToPackBuffer();
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);

    const double frameMs = m_clock() - t0;
    if (m_scene) {
        m_scene->processPendingTiles(float(tileBudgetMs(frameMs)));
        m_scene->updateTiles();
    }
}

void CViewer3D::paintStatus(QPainter& painter)
{
    painter.setPen(Qt::white);
    painter.drawText(rect().adjusted(8, 8, -8, -8), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, m_status);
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
