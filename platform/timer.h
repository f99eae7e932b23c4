// Periodic millisecond timer.
#pragma once
#include <cstdint>

namespace platform {

// The periodic callback: the timer's id, the user word given to start_periodic, and the counter
// time (ns) the call was due at (the simulated timer passes 0).
using TimerCallback = void (*)(unsigned id, uintptr_t user, int64_t due_ns);

struct TimerCaps {
    unsigned min_period_ms;
    unsigned max_period_ms;
};

class MsTimer {
public:
    virtual ~MsTimer() = default;
    // False when the capabilities cannot be read.
    virtual bool caps(TimerCaps* out) = 0;
    virtual void begin_period(unsigned ms) = 0;
    virtual void end_period(unsigned ms) = 0;
    // Starts a periodic callback every period_ms. Returns its id, 0 on failure.
    // A late wake-up makes one call and re-grids; calls never come in a burst.
    virtual unsigned start_periodic(unsigned period_ms, TimerCallback cb, uintptr_t user) = 0;
    // Stops the timer; when it returns the callback is not running and will not run again.
    virtual void stop(unsigned id) = 0;
};

}  // namespace platform
