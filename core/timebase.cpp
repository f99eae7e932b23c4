/*
 * Turns readings of the platform counter into milliseconds since a chosen origin and back, and
 * runs one periodic callback. timebase_init has to come first, because it sets the origin and the
 * scale that the conversions share. The callback keeps its own state and does not depend on the
 * timebase.
 */
#include "core/timebase.h"

#include "core/report.h"
#include "platform/platform.h"

namespace core {

namespace {

struct TimebaseState {
    int64_t origin = 0;
    double counts_per_ms = 1e6;
};

struct MsCallbackState {
    bool active = false;
    unsigned timer_id = 0;
};

TimebaseState g_timebase;
MsCallbackState g_mscallback;

}  // namespace

bool timebase_init(platform::Window owner) {
    int64_t frequency = 0;
    if (!platform::g_services.clock->frequency(&frequency) || frequency <= 0) {
        report(owner, kError,
               "Timebase query failure.\nThis program requires a high performance timer, typically found\n"
               "on Pentium (or superior) class processors.");
        return false;
    }
    g_timebase.counts_per_ms = double(frequency) * 0.001;
    g_timebase.origin = platform::counter();
    return true;
}

double timebase_ms() { return double(platform::counter() - g_timebase.origin) / g_timebase.counts_per_ms; }

int64_t timebase_counter_at(double ms) {
    // The cast cuts toward zero, so half a count is added away from zero to round to the nearest:
    // 1.6 counts become 2.1 and then 2, and -1.6 become -2.1 and then -2.
    return g_timebase.origin + int64_t(ms * g_timebase.counts_per_ms + (ms >= 0 ? 0.5 : -0.5));
}

double timebase_ms_of(int64_t counter) { return double(counter - g_timebase.origin) / g_timebase.counts_per_ms; }

bool mscallback_start(platform::Window owner, platform::TimerCallback callback) {
    if (g_mscallback.active) return true;
    platform::TimerCaps caps{};
    if (!platform::timer().caps(&caps)) {
        report(owner, kError, "Cannot get multimedia timer capabilities");
        return false;
    }
    // The one-millisecond period is requested before the timer is made, and must be given back
    // with the same value when the timer fails or is stopped.
    platform::timer().begin_period(1);
    unsigned id = platform::timer().start_periodic(caps.min_period_ms, callback, 0);
    if (id == 0) {
        platform::timer().end_period(1);
        report(owner, kError, "Cannot create millisecond callback");
        return false;
    }
    g_mscallback.timer_id = id;
    g_mscallback.active = true;
    return true;
}

void mscallback_stop() {
    if (!g_mscallback.active) return;
    platform::timer().stop(g_mscallback.timer_id);
    platform::timer().end_period(1);
    g_mscallback.active = false;
    g_mscallback.timer_id = 0;
}

bool mscallback_active() { return g_mscallback.active; }

}  // namespace core
