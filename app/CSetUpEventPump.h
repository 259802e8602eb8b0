#pragma once

// A view's GL set-up runs on the GUI thread and, on a software renderer without a shader cache, takes seconds. The
// window system's events wait meanwhile, a window close among them: the close would be taken only once the set-up
// has ended. The set-up marks itself with a Scope and calls pump() between its long steps; pending events are handled
// there (a close is taken at once), so the program can end within its quit deadline in every state of its start.
//
// pump() does nothing outside a scope, on another thread, from inside a pump or sooner than kIntervalMs after the
// last pump. Timers wait for the set-up's end; user input that comes during a pump is dropped (the window system
// counts a close as user input, so input cannot be left waiting while the close is taken). Events that reach a view during a pump find
// setUpRunning() true: the view puts its paints and resizes off until its set-up has ended. The GL context current
// before a pump, its framebuffer binding and the current GL tables are current again after it.
class CSetUpEventPump
{
public:
    static constexpr int kIntervalMs = 50;

    class Scope
    {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

    // On the GUI thread: a set-up scope is open.
    static bool setUpRunning();
    static void pump();
};
