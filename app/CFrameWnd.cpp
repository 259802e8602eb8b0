/*
 * Builds the configured map view inside the main window and applies the start-up window mode.
 * Showing the window drives the rest: the show event schedules the move and calls createViews,
 * which reads the start-up settings, so these have to be in place before the first show. View 1
 * gives the 2D map and view 2 the 3D map; another value builds neither. An accepted close starts
 * the quit deadline.
 */
#include "app/CFrameWnd.h"

#include "app/FrameWnd2D.h"
#include "app/FrameWnd3D.h"
#include "app/SStartupSettings.h"
#include "app/ViewFactories.h"
#include "net/WorkerShutdown.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QTimer>

CFrameWnd::CFrameWnd(QWidget* parent) : QWidget(parent)
{
    setupUi(this);
}

void CFrameWnd::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    QTimer::singleShot(100, this, &CFrameWnd::onMove);
    createViews();
}

void CFrameWnd::closeEvent(QCloseEvent* event)
{
    // The base class settles whether the close is accepted, so it runs before the check.
    QWidget::closeEvent(event);
    if (event->isAccepted())
        armQuitDeadline("the window closed");
}

void CFrameWnd::createViews()
{
    const SStartupSettings& s = startupSettings();
    if (s.view == 1 && !m_frame2D) {
        SMap2DViewParams params;
        params.appDir = s.appDir;
        params.extra = s.extra;
        params.port = s.port2D;
        params.interactive = s.interactive;
        // A null result leaves the pointer null, so the next show tries again.
        m_frame2D = createMap2DView(this, params);
        if (m_frame2D)
            viewLayout->addWidget(m_frame2D);
    } else if (s.view == 2 && !m_frame3D) {
        SMap3DViewParams params;
        params.appDir = s.appDir;
        params.extra = s.extra;
        params.type = s.type;
        params.indicator2D = s.indicator2D;
        params.indicationPort = s.indicationPort;
        params.port = s.port3D;
        params.width = s.windowWidth;
        params.height = s.windowHeight;
        params.interactive = s.interactive;
        params.stereo = s.stereo;
        params.controllerMode = s.controllerMode;
        params.record = s.record;
        m_frame3D = createMap3DView(this, params);
        if (m_frame3D)
            viewLayout->addWidget(m_frame3D);
    }
}

void CFrameWnd::onMove()
{
    const SStartupSettings& s = startupSettings();
    move(s.windowX, s.windowY);
}

void CFrameWnd::onNewFrame(QByteArray frame)
{
    Q_UNUSED(frame);
}

void applyWindowMode(QWidget& window, const SStartupSettings& s)
{
    if (s.fullScreen) {
        // setWindowFlags hides a visible window, so the show call has to follow it. These flags
        // replace the existing ones, while the last stay-on-top branch adds to them.
        window.setWindowFlags(Qt::WindowStaysOnTopHint | Qt::MaximizeUsingFullscreenGeometryHint);
        window.showFullScreen();
    } else if (s.splash) {
        Qt::WindowFlags flags = Qt::SplashScreen;
        if (s.stayOnTop)
            flags |= Qt::WindowStaysOnTopHint;
        window.setWindowFlags(flags);
        window.show();
    } else if (s.stayOnTop) {
        window.setWindowFlags(window.windowFlags() | Qt::WindowStaysOnTopHint);
        window.show();
    } else {
        window.show();
    }

    // The platform has no cursor display counter: a blank cursor over the application's windows hides it.
    if (s.hideCursor)
        QApplication::setOverrideCursor(QCursor(Qt::BlankCursor));
}
