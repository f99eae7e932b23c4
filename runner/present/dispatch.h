// The millisecond tick handler: the dispatch table of due-time actions, the event table that
// paces the timer-driven input threads, and the fatal requests posted by threads other than
// the main thread.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace runner {

// Dispatch types.
enum DispatchType {
    DISPATCH_FREE = 0,
    DISPATCH_CLOCK_ON = 1,    // store the due time as the clock-on time, enter JOB_RESPONSE_WAIT
    DISPATCH_OUTPUT = 2,      // write the value to the output lines (and schedule the revert)
    DISPATCH_SIGNAL = 3,      // signal an event (the sound thread's)
    DISPATCH_CALL = 4,        // call a function
    DISPATCH_CLEAR = 5,       // set an integer to 0
    DISPATCH_REVERT = 6,      // write the revert value to the output lines
};

// What an entry carries; which member counts depends on the type.
struct DispatchData {
    uint32_t value = 0;                   // output and revert: the value to write
    platform::Event* event = nullptr;     // signal
    void (*call)() = nullptr;             // call
    std::atomic<int>* target = nullptr;   // clear
};

// Schedules an action for due_ms (timebase milliseconds). Any thread, including actions run
// by the handler. Takes a free entry, else appends a new one. False after posting "Error
// building dispatch table" (no memory; or, on the handler's own thread, no free entry, since
// the handler never waits for the producers' lock) or "unknown dispatch %d" (type <= 0).
bool schedule_dispatch(int type, double due_ms, const DispatchData& data);

inline bool schedule_clock_on(double due_ms) { return schedule_dispatch(DISPATCH_CLOCK_ON, due_ms, {}); }
inline bool schedule_output(double due_ms, uint32_t value) {
    DispatchData d;
    d.value = value;
    return schedule_dispatch(DISPATCH_OUTPUT, due_ms, d);
}
inline bool schedule_signal(double due_ms, platform::Event* event) {
    DispatchData d;
    d.event = event;
    return schedule_dispatch(DISPATCH_SIGNAL, due_ms, d);
}

// The millisecond tick handler, in the timer-callback form: hand it to core::mscallback_start.
void ms_tick_handler(unsigned id, uintptr_t user, int64_t due_ns);

// Calls that came while a previous call was still running (dropped).
int ms_tick_overruns();
// Entries in the dispatch table, free ones included (it only grows while the job runs).
int dispatch_table_size();

// The clock-on time stored by the last clock-on dispatch (timebase ms), unless another store
// is installed.
double dispatch_clock_on_ms();

// What the handler calls in the input and response code. Any of them may be unset.
// Output writer: absent when no board with output lines is set up.
void set_output_writer(void (*writer)(uint32_t value));
// Capture signal: installed while vocal recording or the voice key is active.
void set_capture_signal(void (*signal)());
// Clock-on store: replaces the built-in record (dispatch_clock_on_ms) when set.
void set_clock_on_store(void (*store)(double due_ms));
// Clock-on announcer: called by schedule_dispatch with the due time of every clock on it
// schedules, on the scheduling thread, before the entry can run; must not block.
void set_clock_on_announcer(void (*announcer)(double due_ms));

// A response time-stamped t_ms, while a clock on due by then has not run yet (the handler runs
// on a millisecond grid): runs that clock on now, on the calling thread, so the response
// falls in its window. Any thread; never blocks. True when one ran.
bool dispatch_open_window(double t_ms);
// Observer of every executed entry (type, due, time of execution); for logs and tests.
void set_dispatch_observer(void (*observer)(int type, double due_ms, double now_ms));

// --- Event table: timer-paced input devices ---

// Called by the handler with the time of the tick (FIFO-sampled devices).
using Sampler = void (*)(double tick_ms);

struct EventTableEntry {
    std::atomic<EventTableEntry*> next{nullptr};
    int normal_period = 10;        // ms
    int response_period = 1;       // ms, while JOB_RESPONSE_WAIT
    platform::Event wake;          // the device thread waits on this (auto-reset)
    std::atomic<int> countdown{0};
    Sampler sampler = nullptr;
    int fifo_slots = 0;            // FIFO-sampled devices: the FIFO's length
    std::atomic<int> sample_countdown{0};
};

// Appends an entry; both countdowns start at the normal period. Periods must be at least 1.
// nullptr when there is no memory (the caller reports it).
EventTableEntry* event_table_add(int normal_period, int response_period, Sampler sampler = nullptr,
                                 int fifo_slots = 0);

// Frees the dispatch and event tables and resets the handler's interval measurement and
// overrun count. Only while the millisecond callback is stopped, the device threads have
// ended and no thread schedules (the input shutdown).
void dispatch_free_tables();

// --- Fatal requests from threads other than the main thread ---

// Posts a fatal error for the job loop to report. Any thread; never blocks, never shows a
// box. While one is pending, later requests are dropped (the first one ends the job).
void post_fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Main thread, once per job-loop pass: reports a posted request through fatal_error.
// True when one was reported.
bool report_posted_fatal_error();
bool fatal_error_posted();

}  // namespace runner
