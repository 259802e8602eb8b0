#pragma once

// Runs the event loop until the condition holds or ms have passed; returns the condition. For tests that wait for
// signals across threads: the bound is a hang bound, not a speed goal.

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

inline bool waitUntil(const std::function<bool()>& condition, int ms = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return condition();
}
