#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWidget>

#include <functional>

// Watches a top-level window for its destruction by another client (XDestroyWindow from outside, as a window
// tool's "close" may do): the window is then gone without a close event, and a program that waits for its close
// would run on without a window. The handler runs once, on the GUI thread, when the window's X window is destroyed
// while the widget still has it (Qt's own destruction of the window, at the end or when it makes the window again,
// comes after the widget has let go of it or names another window).
class CWindowDestroyWatch : public QAbstractNativeEventFilter
{
public:
    CWindowDestroyWatch(QWidget* window, std::function<void()> onDestroyed);
    ~CWindowDestroyWatch() override;
    CWindowDestroyWatch(const CWindowDestroyWatch&) = delete;
    CWindowDestroyWatch& operator=(const CWindowDestroyWatch&) = delete;

    bool nativeEventFilter(const QByteArray& eventType, void* message, long* result) override;

private:
    QPointer<QWidget> m_window;
    std::function<void()> m_onDestroyed;
    bool m_seen = false;
};
