// The vertical retrace thread: the tick source of both programs.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "core/settings.h"
#include "platform/threads.h"
#include "platform/ui.h"

namespace core {

// Timing values of one video mode, tuned by the utility.
struct Tuning {
    uint32_t sleep_ms = 0;      // sleep after a tick before polling for the next retrace
    double timeout_ms = 0.0;    // longest wait since the previous tick before the retrace counts as missed
    int32_t max_blit_lines = 0; // most lines the band copier copies in one step
    double refresh_ms = 0.0;    // the refresh interval
};

// Miss counters, changed by atomic increments (the frame scheduler reads and clears some).
struct RetraceCounters {
    std::atomic<int32_t> timed_out{0};
    std::atomic<int32_t> repeated_timeouts{0};
    std::atomic<int32_t> multiple_misses{0};
    std::atomic<int32_t> skipped_intervals{0};
};

using TickCallback = void (*)();

// Diagnostic ring of per-tick entries.
inline constexpr int kTraceEntries = 2880;
struct TraceRing {
    double entries[kTraceEntries] = {};
    int index = 0;  // pre-incremented, wraps from kTraceEntries to 0
};
TraceRing& retrace_trace();
// Empties the ring: index 0, entry 0 the start marker -99. While the thread runs it does this
// itself before its next tick's entries (it is the ring's only writer then).
void retrace_trace_reset();

// True when all four fields are positive and finite.
bool tuning_complete(const Tuning& t);

// Starts the thread (a no-op that succeeds when it runs). With a complete tuning record the
// values come from it; otherwise from the per-mode key of driver_name and mode, copied into
// *tuning when given. counters may be nullptr (an internal record is used).
bool retrace_start(platform::Window owner, platform::ThreadPriority priority, TickCallback callback, int display,
                   const std::string& driver_name, const VideoMode& mode, bool trace, Tuning* tuning,
                   RetraceCounters* counters);
// Asks the thread to end and waits up to 1000 ms for it.
void retrace_stop();
bool retrace_running();

int32_t retrace_ticks();
double retrace_last_ms();
// Tick count and tick time of one and the same tick.
void retrace_snapshot(int32_t* ticks, double* last_ms);

}  // namespace core
