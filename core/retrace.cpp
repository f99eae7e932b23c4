#include "core/retrace.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "core/report.h"
#include "core/timebase.h"
#include "platform/platform.h"

namespace core {

namespace {

// Largest error of a tuned refresh interval per interval: the value is stored as "%1.3f".
constexpr double kStoredRoundingMs = 0.0005;

// Everything the thread uses. Shared with the thread, so a thread that does not end when
// asked keeps its state alive after the stop.
struct RetraceShared {
    std::atomic<bool> running{false};
    std::atomic<bool> ended{false};
    platform::Window owner = nullptr;
    Tuning tuning;
    TickCallback callback = nullptr;
    int display = 0;
    bool trace = false;
    double longest_poll_ms = 0.0;
    std::atomic<RetraceCounters*> counters{nullptr};
    RetraceCounters internal_counters;
    RetraceCounters abandoned_counters;  // takes the counts of a thread left running after a stop
};

struct RetraceState {
    std::shared_ptr<RetraceShared> shared;     // the running thread's state
    std::shared_ptr<RetraceShared> abandoned;  // a thread that did not end when stopped
    platform::Thread* thread = nullptr;
};

RetraceState g_retrace;
TraceRing g_trace;
// The published tick. Only one thread ever publishes: a start is refused while a thread left
// running by a stop is still alive.
std::atomic<double> g_last_retrace_ms{0.0};
std::atomic<int32_t> g_ticks{0};
platform::Lock g_publication;

void no_tick() {}

// Set by the UI thread, taken by the retrace thread before its next tick's entries.
std::atomic<bool> g_trace_reset_request{false};

void trace_reset_now() {
    g_trace.index = 0;
    g_trace.entries[0] = -99.0;
}

void trace_put(double v) {
    if (++g_trace.index == kTraceEntries) g_trace.index = 0;
    g_trace.entries[g_trace.index] = v;
}

bool query_blank(RetraceShared& s, bool* ok) {
    double before = s.trace ? timebase_ms() : 0.0;
    platform::VblankStatus st = platform::display().vblank_status(s.display);
    if (s.trace) {
        double took = timebase_ms() - before;
        if (took > s.longest_poll_ms) s.longest_poll_ms = took;
    }
    if (ok) *ok = st.code == 0;
    return st.code == 0 && st.in_blank;
}

// Waits for a blank to come and go. Gives up when a query fails, when the thread is asked to
// end, or after a few refresh intervals (a display whose blank never comes or never ends).
bool synchronise(RetraceShared& s) {
    double limit = std::max(3.0 * s.tuning.refresh_ms, 50.0);
    double start = timebase_ms();
    bool ok = true;
    while (!query_blank(s, &ok)) {
        if (!ok) return true;
        if (!s.running.load() || timebase_ms() - start > limit) return false;
    }
    while (query_blank(s, &ok)) {
        if (!s.running.load() || timebase_ms() - start > limit) return false;
    }
    return true;
}

// One tick's wait: true when the blank was seen, false on time-out.
bool wait_for_retrace(RetraceShared& s) {
    if (s.trace) s.longest_poll_ms = 0.0;
    for (;;) {
        if (timebase_ms() - g_last_retrace_ms.load() > s.tuning.timeout_ms) return false;
        if (query_blank(s, nullptr)) break;
    }
    while (query_blank(s, nullptr)) {
        if (!s.running.load()) break;
    }
    return true;
}

void retrace_body(std::shared_ptr<RetraceShared> sp) {
    RetraceShared& s = *sp;
    bool previous_timed_out = false;
    int repeated_run = 0;
    if (!synchronise(s)) s.counters.load()->multiple_misses.fetch_add(1);
    g_last_retrace_ms.store(timebase_ms());
    while (s.running.load()) {
        double iteration_start = s.trace ? timebase_ms() : 0.0;
        double last = g_last_retrace_ms.load();
        double sleep = std::trunc(last + double(s.tuning.sleep_ms) - timebase_ms());
        double sleep_start = s.trace ? timebase_ms() : 0.0;
        if (sleep > 0) platform::sleep_ms(int64_t(sleep));
        double slept = s.trace ? timebase_ms() - sleep_start : 0.0;

        double tick_ms;
        double outcome;
        RetraceCounters& c = *s.counters.load();
        if (wait_for_retrace(s)) {
            tick_ms = timebase_ms();
            previous_timed_out = false;
            repeated_run = 0;
            outcome = -3.0;
        } else {
            // The published tick is the last retrace whose blank has ended by now. The tuned
            // interval is stored with three decimals, so k intervals may be off by up to
            // k x kStoredRoundingMs: a blank that ended just before now (a stall of a whole
            // number of refreshes) still counts as passed.
            double predicted = last + s.tuning.refresh_ms;
            double now = timebase_ms();
            bool multiple = false;
            int intervals = 1;
            while (predicted + s.tuning.refresh_ms - double(intervals + 1) * kStoredRoundingMs < now) {
                predicted += s.tuning.refresh_ms;
                ++intervals;
                multiple = true;
                c.skipped_intervals.fetch_add(1);
            }
            if (previous_timed_out) {
                c.repeated_timeouts.fetch_add(1);
                repeated_run++;
            }
            if (repeated_run > 30) {
                repeated_run = 0;
                multiple = true;
                synchronise(s);
            }
            if (multiple) c.multiple_misses.fetch_add(1);
            previous_timed_out = true;
            c.timed_out.fetch_add(1);
            tick_ms = predicted;
            outcome = multiple ? -5.0 : -4.0;
        }

        g_publication.lock();
        g_last_retrace_ms.store(tick_ms);
        g_ticks.fetch_add(1);
        g_publication.unlock();

        s.callback();

        if (s.trace) {
            if (g_trace_reset_request.exchange(false)) trace_reset_now();
            trace_put(s.longest_poll_ms);
            trace_put(-2.0);
            trace_put(tick_ms);
            trace_put(timebase_ms() - iteration_start);
            trace_put(outcome);
            trace_put(sleep > 0 ? sleep : 0.0);
            trace_put(slept);
            trace_put(iteration_start);
            trace_put(-1.0);
        }
    }
    s.ended.store(true);
}

bool parse_tuning(const std::string& text, Tuning* t) {
    int sleep_ms = 0, lines = 0;
    double timeout = 0, refresh = 0;
    if (sscanf(text.c_str(), "%d %lf %d %lf", &sleep_ms, &timeout, &lines, &refresh) != 4) return false;
    // Zero, negative or non-finite values would make the thread spin or sleep for days.
    if (sleep_ms <= 0) return false;
    t->sleep_ms = uint32_t(sleep_ms);
    t->timeout_ms = timeout;
    t->max_blit_lines = lines;
    t->refresh_ms = refresh;
    return tuning_complete(*t);
}

}  // namespace

TraceRing& retrace_trace() { return g_trace; }

void retrace_trace_reset() {
    if (g_retrace.shared && !g_retrace.abandoned) {
        g_trace_reset_request.store(true);
    } else {
        g_trace_reset_request.store(false);
        trace_reset_now();
    }
}

bool tuning_complete(const Tuning& t) {
    return t.sleep_ms > 0 && t.timeout_ms > 0.0 && std::isfinite(t.timeout_ms) && t.max_blit_lines > 0 &&
           t.refresh_ms > 0.0 && std::isfinite(t.refresh_ms);
}

bool retrace_start(platform::Window owner, platform::ThreadPriority priority, TickCallback callback, int display,
                   const std::string& driver_name, const VideoMode& mode, bool trace, Tuning* tuning,
                   RetraceCounters* counters) {
    if (g_retrace.shared) return true;
    if (g_retrace.abandoned) {
        if (!g_retrace.abandoned->ended.load()) {
            report(owner, kError, "Retrace Thread did not self terminate (and is still extant)");
            return false;
        }
        g_retrace.abandoned.reset();
    }

    platform::VblankStatus st = platform::display().vblank_status(display);
    if (st.code != 0) {
        report(owner, kError,
               "Get Vertical Blank Status failed %s\nTickwise and Stimora will not be capable of using this video card",
               display_error_text(st.code).c_str());
        return false;
    }

    auto s = std::make_shared<RetraceShared>();
    s->trace = trace;
    s->display = display;
    s->counters.store(counters ? counters : &s->internal_counters);

    if (tuning && tuning_complete(*tuning)) {
        s->tuning = *tuning;
    } else {
        std::string key = key_name(kKeyVideoMode, driver_name, mode);
        std::string value;
        if (!registry_read(owner, key, &value)) {
            report(owner, kError,
                   "Could not find Registry Key <%s>\n\nA request has been made to use the %dx%d (%dx%d) %d bits "
                   "per pixel %dHz video mode.\nYou need to use Tickwise 2's Advanced / Time Video Mode option and "
                   "tune some\nvalues for anticipating the Vertical Retrace.",
                   key.c_str(), mode.width, mode.scan_lines, mode.width, mode.height, mode.bpp, mode.refresh_hz);
            return false;
        }
        if (!parse_tuning(value, &s->tuning)) {
            report(owner, kError, "Invalid Value <%s> for Registry Key <%s>", value.c_str(), key.c_str());
            return false;
        }
        if (tuning) *tuning = s->tuning;
    }

    s->owner = owner;
    s->running.store(true);
    g_ticks.store(0);
    RetraceCounters& c = *s->counters.load();
    c.timed_out.store(0);
    c.repeated_timeouts.store(0);
    c.multiple_misses.store(0);
    g_last_retrace_ms.store(timebase_ms());
    s->callback = callback ? callback : no_tick;

    platform::Thread* t = platform::threads().start("retrace", [s] { retrace_body(s); });
    if (!t) {
        report(owner, kError, "Could not create Vertical Retrace Thread");
        return false;
    }
    g_retrace.shared = s;
    g_retrace.thread = t;
    if (int err = platform::threads().set_priority(t, priority); err != 0)
        report(owner, kFailure, "Could not set Retrace Thread Priority [%d]", err);
    return true;
}

void retrace_stop() {
    if (!g_retrace.shared) return;
    std::shared_ptr<RetraceShared> s = std::move(g_retrace.shared);
    s->running.store(false);
    if (!platform::threads().join_for(g_retrace.thread, 1000)) {
        // No thread can be terminated safely: leave it running on its own state, with its
        // counts going to a record of its own rather than to the caller's.
        s->counters.store(&s->abandoned_counters);
        platform::threads().detach(g_retrace.thread);
        g_retrace.abandoned = s;
        report(s->owner, kError, "Retrace Thread did not self terminate (and is still extant)");
    }
    g_retrace.thread = nullptr;
    g_last_retrace_ms.store(0.0);
}

bool retrace_running() { return g_retrace.shared != nullptr; }

int32_t retrace_ticks() { return g_ticks.load(); }

// The time is one atomic double, so a reader never sees half an update.
double retrace_last_ms() { return g_last_retrace_ms.load(); }

void retrace_snapshot(int32_t* ticks, double* last_ms) {
    g_publication.lock();
    *ticks = g_ticks.load();
    *last_ms = g_last_retrace_ms.load();
    g_publication.unlock();
}

}  // namespace core
