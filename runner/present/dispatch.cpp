#include "runner/present/dispatch.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "core/timebase.h"
#include "runner/base/check.h"
#include "runner/language/test_stats.h"
#include "runner/base/job_settings.h"
#include "runner/base/diag.h"
#include "runner/base/job_state.h"

namespace runner {

namespace {

// Type of an entry claimed by a producer and still being filled, or claimed to be run; the
// handler and the producers skip it.
constexpr int kReserved = -1;
// Time stamps and due times both come from a nanosecond counter: due by t means due by t to
// the nanosecond, whatever the rounding of the two doubles.
constexpr double kDueSlackMs = 0.5e-6;

// Entries are never unlinked while the job runs. A producer claims a free entry by
// compare-exchanging its type 0 -> reserved, fills it and publishes the type with a release
// store. Whoever runs an entry claims it the same way (type -> reserved) before it reads the
// data and frees it: the handler, or for a clock on an input thread (dispatch_open_window). A
// due time read before the claim may belong to a later filling of the entry, so it is only a
// candidate's and is checked again once claimed. New entries are linked at the end under a
// lock that only producers take; the readers follow the links with acquire.
struct DispatchEntry {
    std::atomic<DispatchEntry*> next{nullptr};
    std::atomic<int> type{DISPATCH_FREE};
    std::atomic<double> due_ms{0.0};  // written before the type is published
    DispatchData data;
};

double due_of(const DispatchEntry* e) { return e->due_ms.load(std::memory_order_relaxed); }

struct DispatchState {
    std::atomic<DispatchEntry*> head{nullptr};
    std::atomic<EventTableEntry*> events{nullptr};
    std::mutex append_lock;                // producers only, never the handler
    DispatchEntry* tail = nullptr;         // under append_lock
    EventTableEntry* events_tail = nullptr;  // under append_lock

    std::atomic<bool> in_handler{false};
    std::atomic<int> overruns{0};
    // The handler's own: the previous call's time, for the interval measurement.
    bool have_previous = false;
    unsigned previous_timer = 0;
    double previous_ms = 0.0;

    std::atomic<double> clock_on_ms{0.0};
    std::atomic<void (*)(uint32_t)> output_writer{nullptr};
    std::atomic<void (*)()> capture_signal{nullptr};
    std::atomic<void (*)(double)> clock_on_store{nullptr};
    std::atomic<void (*)(double)> clock_on_announcer{nullptr};
    std::atomic<void (*)(int, double, double)> observer{nullptr};
};

DispatchState g_dispatch;

// Set while the handler runs on this thread: its own scheduling must not wait for the lock.
thread_local bool tl_in_handler = false;

struct FatalPost {
    std::atomic<int> state{0};  // 0 none, 1 being written, 2 ready
    char text[kFatalErrorMax + 1] = {};
};

FatalPost g_fatal_post;

int current_test_mode() { return job_settings().test_mode; }
bool acoustic_control() { return job_flag(kFlagAcousticControl); }

void clock_on(double due_ms) {
    if (!acoustic_control()) {
        if (auto store = g_dispatch.clock_on_store.load(std::memory_order_acquire)) store(due_ms);
        else g_dispatch.clock_on_ms.store(due_ms, std::memory_order_release);
    }
    // Only from the states in which an item is being shown: a job that has been terminated or
    // stopped meanwhile keeps its state.
    for (int s = job_state.load(); s == JOB_PRESENTING || s == JOB_BUILD_ITEM; s = job_state.load()) {
        if (move_job_state(s, JOB_RESPONSE_WAIT)) break;
    }
    if (auto signal = g_dispatch.capture_signal.load(std::memory_order_acquire)) signal();
    // Both countdowns to 1, so every timer-paced thread, FIFO-sampled ones included, is woken
    // in this very tick.
    for (EventTableEntry* e = g_dispatch.events.load(std::memory_order_acquire); e;
         e = e->next.load(std::memory_order_acquire)) {
        e->countdown.store(1, std::memory_order_relaxed);
        e->sample_countdown.store(1, std::memory_order_relaxed);
    }
}

void write_output(uint32_t value) {
    if (auto writer = g_dispatch.output_writer.load(std::memory_order_acquire)) writer(value);
}

// e has been claimed (its type is kReserved): nobody else reads or frees it meanwhile.
void execute(DispatchEntry* e, int type, double now) {
    RUNNER_CHECK(e->type.load(std::memory_order_relaxed) == kReserved, "a dispatch entry of type %d runs unclaimed",
                 type);
    const double due = due_of(e);
    const DispatchData data = e->data;
    if (auto observe = g_dispatch.observer.load(std::memory_order_acquire)) observe(type, due, now);
    if (type == DISPATCH_OUTPUT) {
        write_output(data.value);
        const JobSettings& s = job_settings();
        if (s.revert_output) {
            // The entry itself becomes the revert: it is never free in between, so no
            // producer can take it and nothing needs to be appended.
            e->due_ms.store(now + s.revert_delay_ms, std::memory_order_relaxed);
            e->data = DispatchData{};
            e->data.value = s.revert_value;
            e->type.store(DISPATCH_REVERT, std::memory_order_release);
            return;
        }
        e->type.store(DISPATCH_FREE, std::memory_order_release);
        return;
    }
    // Free before acting, so an action may schedule into this entry.
    e->type.store(DISPATCH_FREE, std::memory_order_release);
    switch (type) {
    case DISPATCH_CLOCK_ON: clock_on(due); break;
    case DISPATCH_SIGNAL:
        if (data.event) data.event->signal();
        break;
    case DISPATCH_CALL:
        if (data.call) data.call();
        break;
    case DISPATCH_CLEAR:
        if (data.target) data.target->store(0);
        break;
    case DISPATCH_REVERT: write_output(data.value); break;
    default: post_fatal_error("unknown dispatch %d", type); break;
    }
}

// Runs every entry due by now: the smallest due time first, on equal due times the one later
// in the list.
void run_due(double now) {
    for (;;) {
        DispatchEntry* best = nullptr;
        int best_type = 0;
        double best_due = 0.0;
        for (DispatchEntry* e = g_dispatch.head.load(std::memory_order_acquire); e;
             e = e->next.load(std::memory_order_acquire)) {
            const int t = e->type.load(std::memory_order_acquire);
            if (t <= 0) continue;  // free or still being filled
            const double due = due_of(e);
            if (due <= now && (!best || due <= best_due)) {
                best = e;
                best_type = t;
                best_due = due;
            }
        }
        if (!best) return;
        // Claimed before it runs: an input thread may open a response window itself
        // (dispatch_open_window), and an entry runs once.
        const int published = best_type;
        if (!best->type.compare_exchange_strong(best_type, kReserved, std::memory_order_acq_rel)) continue;
        if (due_of(best) > now) {  // run and scheduled again since the scan
            best->type.store(published, std::memory_order_release);
            continue;
        }
        execute(best, published, now);
    }
}

// Counts every timer-paced device down; a device whose count ran out is reloaded with its
// period (the response-window one while a response is awaited), sampled if it has a sampler,
// and woken (a sampled device only about every third of its FIFO).
void pace_input(double now) {
    const bool response = job_state.load() == JOB_RESPONSE_WAIT;
    for (EventTableEntry* e = g_dispatch.events.load(std::memory_order_acquire); e;
         e = e->next.load(std::memory_order_acquire)) {
        if (e->countdown.fetch_sub(1, std::memory_order_relaxed) - 1 > 0) continue;
        const int period = response ? e->response_period : e->normal_period;
        e->countdown.store(period, std::memory_order_relaxed);
        if (e->sampler) {
            e->sampler(now);
            if (e->sample_countdown.fetch_sub(1, std::memory_order_relaxed) - 1 > 0) continue;
            e->sample_countdown.store(period > 0 ? (e->fifo_slots / 3) / period : 0, std::memory_order_relaxed);
        }
        e->wake.signal();
    }
}

// A clock on is announced as it is scheduled (before its window opens).
void announce(int type, double due_ms) {
    if (type != DISPATCH_CLOCK_ON) return;
    if (auto a = g_dispatch.clock_on_announcer.load(std::memory_order_acquire)) a(due_ms);
}

bool publish(int type, double due_ms, const DispatchData& data) {
    if (type <= 0) {
        post_fatal_error("unknown dispatch %d", type);
        return false;
    }
    for (DispatchEntry* e = g_dispatch.head.load(std::memory_order_acquire); e;
         e = e->next.load(std::memory_order_acquire)) {
        int expected = DISPATCH_FREE;
        if (e->type.load(std::memory_order_relaxed) == DISPATCH_FREE &&
            e->type.compare_exchange_strong(expected, kReserved, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            e->due_ms.store(due_ms, std::memory_order_relaxed);
            e->data = data;
            e->type.store(type, std::memory_order_release);
            return true;
        }
    }
    DispatchEntry* n = tl_in_handler ? nullptr : new (std::nothrow) DispatchEntry;
    if (!n) {
        post_fatal_error("Error building dispatch table");
        return false;
    }
    n->due_ms.store(due_ms, std::memory_order_relaxed);
    n->data = data;
    n->type.store(type, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(g_dispatch.append_lock);
    if (g_dispatch.tail) g_dispatch.tail->next.store(n, std::memory_order_release);
    else g_dispatch.head.store(n, std::memory_order_release);
    g_dispatch.tail = n;
    return true;
}

}  // namespace

bool schedule_dispatch(int type, double due_ms, const DispatchData& data) {
    if (!publish(type, due_ms, data)) return false;
    announce(type, due_ms);
    return true;
}

bool dispatch_open_window(double t_ms) {
    bool opened = false;
    for (DispatchEntry* e = g_dispatch.head.load(std::memory_order_acquire); e;
         e = e->next.load(std::memory_order_acquire)) {
        int type = DISPATCH_CLOCK_ON;
        if (e->type.load(std::memory_order_acquire) != DISPATCH_CLOCK_ON) continue;
        if (due_of(e) > t_ms + kDueSlackMs) continue;
        if (!e->type.compare_exchange_strong(type, kReserved, std::memory_order_acq_rel)) continue;
        const double due = due_of(e);
        if (due > t_ms + kDueSlackMs) {  // run and scheduled again since the check
            e->type.store(DISPATCH_CLOCK_ON, std::memory_order_release);
            continue;
        }
        e->type.store(DISPATCH_FREE, std::memory_order_release);
        if (auto observe = g_dispatch.observer.load(std::memory_order_acquire))
            observe(DISPATCH_CLOCK_ON, due, core::timebase_ms());
        clock_on(due);
        opened = true;
    }
    return opened;
}

void ms_tick_handler(unsigned id, uintptr_t, int64_t) {
    DispatchState& g = g_dispatch;
    if (g.in_handler.exchange(true, std::memory_order_acquire)) {
        g.overruns.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    tl_in_handler = true;
    const double now = core::timebase_ms();
    const int mode = current_test_mode();
    // The interval from the previous call of the same timer; the first call after a start
    // has none.
    if (g.have_previous && g.previous_timer == id) {
        if (mode == 2 || (mode == 3 && job_flags.items_in_flight.load() > 0) ||
            (mode == 5 && job_state.load() == JOB_RESPONSE_WAIT))
            add_test_value(now - g.previous_ms);
    }
    g.have_previous = true;
    g.previous_timer = id;
    g.previous_ms = now;

    run_due(now);
    pace_input(now);

    if (mode == 12) add_test_value(core::timebase_ms() - now);
    tl_in_handler = false;
    g.in_handler.store(false, std::memory_order_release);
}

int ms_tick_overruns() { return g_dispatch.overruns.load(std::memory_order_relaxed); }

int dispatch_table_size() {
    int n = 0;
    for (DispatchEntry* e = g_dispatch.head.load(std::memory_order_acquire); e;
         e = e->next.load(std::memory_order_acquire))
        ++n;
    return n;
}

double dispatch_clock_on_ms() { return g_dispatch.clock_on_ms.load(std::memory_order_acquire); }

void set_output_writer(void (*writer)(uint32_t)) { g_dispatch.output_writer.store(writer, std::memory_order_release); }
void set_capture_signal(void (*signal)()) { g_dispatch.capture_signal.store(signal, std::memory_order_release); }
void set_clock_on_store(void (*store)(double)) { g_dispatch.clock_on_store.store(store, std::memory_order_release); }
void set_clock_on_announcer(void (*announcer)(double)) {
    g_dispatch.clock_on_announcer.store(announcer, std::memory_order_release);
}
void set_dispatch_observer(void (*observer)(int, double, double)) {
    g_dispatch.observer.store(observer, std::memory_order_release);
}

EventTableEntry* event_table_add(int normal_period, int response_period, Sampler sampler, int fifo_slots) {
    EventTableEntry* e = new (std::nothrow) EventTableEntry;
    if (!e) return nullptr;
    e->normal_period = normal_period;
    e->response_period = response_period;
    e->sampler = sampler;
    e->fifo_slots = fifo_slots;
    e->countdown.store(normal_period, std::memory_order_relaxed);
    e->sample_countdown.store(normal_period, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(g_dispatch.append_lock);
    if (g_dispatch.events_tail) g_dispatch.events_tail->next.store(e, std::memory_order_release);
    else g_dispatch.events.store(e, std::memory_order_release);
    g_dispatch.events_tail = e;
    return e;
}

void dispatch_free_tables() {
    DispatchState& g = g_dispatch;
    std::lock_guard<std::mutex> guard(g.append_lock);
    for (DispatchEntry* e = g.head.exchange(nullptr); e;) {
        DispatchEntry* next = e->next.load(std::memory_order_relaxed);
        delete e;
        e = next;
    }
    g.tail = nullptr;
    for (EventTableEntry* e = g.events.exchange(nullptr); e;) {
        EventTableEntry* next = e->next.load(std::memory_order_relaxed);
        delete e;
        e = next;
    }
    g.events_tail = nullptr;
    g.have_previous = false;
    g.overruns.store(0, std::memory_order_relaxed);
}

void post_fatal_error(const char* format, ...) {
    int expected = 0;
    if (!g_fatal_post.state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(g_fatal_post.text, sizeof g_fatal_post.text, format, ap);
    va_end(ap);
    g_fatal_post.state.store(2, std::memory_order_release);
}

bool report_posted_fatal_error() {
    if (g_fatal_post.state.load(std::memory_order_acquire) != 2) return false;
    const std::string text = g_fatal_post.text;
    g_fatal_post.state.store(0, std::memory_order_release);
    fatal_error("%s", text.c_str());
    return true;
}

bool fatal_error_posted() { return g_fatal_post.state.load(std::memory_order_acquire) != 0; }

}  // namespace runner
