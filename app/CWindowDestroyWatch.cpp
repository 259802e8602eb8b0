/*
 * Filters the application's native XCB events and calls a handler once when the watched widget's
 * own X window is reported destroyed.
 */
#include "app/CWindowDestroyWatch.h"

#include <QCoreApplication>

#include <xcb/xcb.h>

CWindowDestroyWatch::CWindowDestroyWatch(QWidget* window, std::function<void()> onDestroyed)
    : m_window(window), m_onDestroyed(std::move(onDestroyed))
{
    QCoreApplication::instance()->installNativeEventFilter(this);
}

CWindowDestroyWatch::~CWindowDestroyWatch()
{
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool CWindowDestroyWatch::nativeEventFilter(const QByteArray& eventType, void* message, long* result)
{
    Q_UNUSED(result);
    if (m_seen || !m_window || eventType != QByteArrayLiteral("xcb_generic_event_t"))
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client; masking it matches both kinds.
    if ((event->response_type & 0x7F) != XCB_DESTROY_NOTIFY)
        return false;
    const auto* destroyed = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
    // Unlike winId(), this does not create a native window when there is none.
    const WId own = m_window->internalWinId();
    if (own == 0 || destroyed->window != xcb_window_t(own))
        return false;
    // Set before the call, so that events handled inside the handler cannot start it again.
    m_seen = true;
    if (m_onDestroyed)
        m_onDestroyed();
    return false; // Qt sees it too
}
