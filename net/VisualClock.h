#pragma once

#include <chrono>

// The clock of object expiry times and camera update times, shared by the controller, the UDP receiver and the
// scene: a steady clock, in milliseconds and in seconds.
inline double visualClockMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

inline double visualClockSeconds()
{
    return visualClockMs() / 1000.0;
}
