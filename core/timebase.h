// The process-wide millisecond timebase and the periodic millisecond callback.
#pragma once
#include <cstdint>

#include "platform/timer.h"
#include "platform/ui.h"

namespace core {

// Takes a new origin. Reports and returns false when there is no high-resolution counter.
bool timebase_init(platform::Window owner);
// Milliseconds since the origin, with the fraction kept. Any thread; no lock.
double timebase_ms();
// The platform counter reading at ms on the timebase, and the timebase time of a reading.
int64_t timebase_counter_at(double ms);
double timebase_ms_of(int64_t counter);

// Starts the periodic callback at the finest period. A second start while one is active
// changes nothing and succeeds.
bool mscallback_start(platform::Window owner, platform::TimerCallback callback);
// Ends the periodic callback if one is active.
void mscallback_stop();
bool mscallback_active();

}  // namespace core
