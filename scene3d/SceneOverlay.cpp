// The scene's annotations and what it paints over the finished image: object and event labels into the object
// annotations and the painter pass (the logo until the first tile data, then video frames and labels in the labels
// mode). The frame draws the ground symbols among its 3D overlays (CSceneFrameOverlays.cpp).
#include "scene3d/CGeoScene3D_2.h"

#include "app/GLCurrent.h"
#include "net/SSharedCameraState.h"
#include "render/objects/CObjectRenderer.h"

#include <QOpenGLFunctions_4_5_Compatibility>
#include <QPainter>
#include <QReadLocker>

void CGeoScene3D_2::setObjectLabel(qulonglong n, const QStringList& l, const SVisualObjectLabelSettings& c)
{
    m_host.annotations().setObjectLabel(n, l, c);
}

void CGeoScene3D_2::setEventLabel(const SVisualPoint& p, const QStringList& l, const QColor& c)
{
    m_host.annotations().setEventLabel(p, l, c);
}

void CGeoScene3D_2::initOverlay()
{
    m_host.annotations().setCamera(&m_frame->frameCamera());
    if (m_renderers.objectRenderer)
        m_renderers.objectRenderer->setAnnotations(&m_host.annotations());
}

void CGeoScene3D_2::releaseOverlay()
{
    m_host.annotations().releaseGL();
}

void CGeoScene3D_2::paintOverlay(QPainter* painter)
{
    if (!painter)
        return;
    if (!m_queryReady) {
        QSize size;
        {
            QReadLocker lock(&m_state->lock);
            size = QSize(m_state->camera.width(), m_state->camera.height());
        }
        if (m_logo.isNull() && m_logoSide == -1) {
            m_logo = QImage(QStringLiteral(":/logo.png"));
            m_logoSide = 0;
        }
        const int side = qMin(size.width(), size.height());
        if (!m_logo.isNull() && side > 0) {
            // The kept image is at most kMaxLogoSide: the painter scales it up for a larger view as it draws (an
            // image of a huge view's size would take gigabytes, or cannot be made at all).
            const int scaledSide = qMin(side, kMaxLogoSide);
            if (scaledSide != m_logoSide) {
                m_scaledLogo = m_logo.scaled(scaledSide, scaledSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
                m_logoSide = scaledSide;
            }
            // Centred along the longer side: at the top of a wide view, at the left of a tall one.
            const QSize shown = m_scaledLogo.size().scaled(side, side, Qt::KeepAspectRatio);
            const bool wide = size.width() > size.height();
            const QPoint at = wide ? QPoint((size.width() - shown.width()) / 2, 0)
                                   : QPoint(0, (size.height() - shown.height()) / 2);
            if (!m_scaledLogo.isNull())
                painter->drawImage(QRect(at, shown), m_scaledLogo);
        }
    }
    if ((m_host.visualMode().flags & 0x7u) == 0x7u) {
        m_host.annotations().paintVideoFrames(painter);
        m_host.annotations().paintLabels(painter, QRect(0, 0, m_frame->frameCamera().width(), m_frame->frameCamera().height()));
    }
}
