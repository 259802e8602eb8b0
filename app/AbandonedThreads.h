#pragma once

class QThread;

// Threads that missed their stop deadline are left to end on their own; the application waits for them once more
// as it ends (a bounded wait), so that none still runs on GL contexts and surfaces while the application and its
// platform connection are taken down.
namespace abandoned_threads
{
// Registers a thread still running after its owner gave up waiting for it. The thread object must stay alive
// until the application ends (or until the thread finished and deleted itself).
void add(QThread* thread, const char* owner);
// Waits for every registered thread (at most kExitWaitMs each); called as the application ends.
void waitForAll();
constexpr unsigned long kExitWaitMs = 30000;
} // namespace abandoned_threads
