// Retrace tuning: the automatic values, the checks of the tuned values, the per-mode value,
// the trace listing and the retrace test on the display.
//
// The functions above the line "On the display" touch nothing but their arguments; the panel
// and the batch form (tickwise --tune) call the same ones.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/retrace.h"
#include "core/settings.h"
#include "utility/timer_test.h"

namespace utility {

// ---- Automatic values ----

// Sleep = whole ms of the interval less 3 (0 becomes 1); time-out = interval + 0.3; max lines =
// scan lines / (trunc(blit / 3) + 1), at most the scan lines, at least 1; refresh = interval.
// False, *out untouched, when the interval is not a usable measurement: not finite, or under
// 3 ms (a determination that measured nothing gives 0, a flip that does not wait about 0.01),
// where the sleep would go below zero.
bool automatic_values(double refresh_ms, double blit_ms, int scan_lines, core::Tuning* out);

// ---- Tuned values, as typed ----

// The texts of the tuned edits and of the sound-at-retrace fields.
struct TunedTexts {
    std::string sleep, timeout, refresh, max_lines;
    std::string sound_start[3] = {"0", "0", "0"};
    std::string recycle = "0";
};

// Sound-at-retrace settings (ticks after the start tick; 0: never played / no recycling).
struct SoundSchedule {
    unsigned start[3] = {0, 0, 0};
    unsigned recycle = 0;
};

// Checks the fields in order; each field that passes is stored into *current (or *sound) at
// once, so a failure further on leaves the earlier fields changed. False with the message
// (caption "Failure") of the first field that fails.
bool validate_tuned(const TunedTexts& texts, int scan_lines, core::Tuning* current, SoundSchedule* sound,
                    std::string* message);

// A whole number as a dialog's unsigned field reads it: leading blanks, then digits only, no
// overflow. False for anything else ("", "-1", "12abc").
bool read_dialog_uint(const std::string& text, unsigned* out);

// The per-mode value "%d %1.3f %d %1.3f" (what retrace_start reads back).
std::string format_tuning(const core::Tuning& t);
// Values that may be stored: every field finite and positive (never sleep 0, max lines 0, a
// sleep that wrapped below zero or a NaN).
bool tuning_savable(const core::Tuning& t);

// ---- Sound at retraces ----

// The retrace thread's per-tick state of the test sounds.
struct SoundTicks {
    SoundSchedule schedule;
    int32_t reference = -1;  // the start tick; -1 while no test runs (nothing plays)
    int32_t next_recycle = 0;
    bool played[3] = {false, false, false};
};
// At the test's start tick: the schedule, the reference tick and the first recycling.
void sound_ticks_begin(SoundTicks* s, const SoundSchedule& schedule, int32_t start_tick);
// One tick (the tick count): the buffers to play now, bit i for buffer i + 1. A start time of 0
// never plays; recycling moves only the start times that are not 0 by the period.
unsigned sound_tick(SoundTicks* s, int32_t ticks);

// ---- Statistics of the test ----

// The two largest values seen (both 0 at the start and at every reset).
struct TwoLargest {
    double largest = 0.0;
    double second = 0.0;
};
void two_largest_add(TwoLargest* t, double v);
// "%.2f, %.2f": the second largest first.
std::string two_largest_text(const TwoLargest& t);

// ---- The test's picture ----

// What the frame of the retrace test shows.
struct ViewState {
    bool ms_callback = false;  // the millisecond callback runs
    bool retrace = true;       // the retrace thread runs
    int adjust = 0;            // the operator's "A" count: picks the view
    double millisec = 0.0;     // time since the start (or the last reset)
    std::vector<std::string> ms_lines;  // the millisecond view: statistics, then bins by count
    int32_t retraces = 0;
    double ms_per_retrace = 0.0;
    int32_t certain = 0, multiply = 0, timed_out = 0;
    double last_blt = 0.0, last_blt_wait = 0.0, last_flip = 0.0;
    TwoLargest blt, flip;
};
// The lines of the frame: "Millisectime %.2f", then the millisecond view (callback on, adjust
// odd), the retrace view (thread on, adjust even) or the blit view, then the flip lines unless
// the millisecond view shows.
std::vector<std::string> view_lines(const ViewState& v);

// ---- The trace listing ----

struct TraceListing {
    std::vector<std::string> lines;  // in the order the sorted list shows them
    int ticks = 0;                   // ticks met
    int timed_out = 0;               // markers -4 and -5
    int marked = 0;                  // marks appended
    int certain = 0;                 // markers -5
    // The percentage texts ("%d%%", "%d%%", "%.2f%%"); empty when no tick was met.
    std::string timed_out_text, marked_text, certain_text;
};

// Walks the ring backwards from its write index (at most the ring's size, stopping at the
// start marker -99) and builds the listing. current_ticks numbers the newest tick.
TraceListing list_retraces(const double* entries, int size, int index, int32_t current_ticks);

// ---- On the display ----

struct RetraceTestOptions {
    bool retrace = true;        // the retrace thread runs (off: the millisecond callback test)
    bool ms_callback = false;   // the millisecond callback runs with the interval recorder
    int ticks = 300;            // how long the test runs (the listing covers at most 320 ticks;
                                // without the retrace thread, twice the frames drawn)
    bool time_critical = false; // the retrace thread's priority (else highest)
    int cycles_to_ignore = 5;   // frames after which the statistics are reset once
};

// What one retrace test measured. The counts are those since the statistics reset.
struct RetraceTestResult {
    bool ran = false;            // the display test and the retrace thread started
    int32_t ticks = 0;           // ticks counted since the reset
    double ms_per_retrace = 0.0; // time of the last tick since the reset, per tick
    int32_t timed_out = 0;
    int32_t repeated_timeouts = 0;
    int32_t multiple_misses = 0;
    int frames = 0;
    TwoLargest blit;             // blit call plus its completion, per frame
    TwoLargest flip;             // flip until it became visible, per frame
    TraceListing listing;
    std::vector<Bin> bins;       // the millisecond callback's intervals (with ms_callback)
    // Per tick of the listing window, oldest first: how long the sleep lasted, what was asked
    // for, how late the tick came after the sleep ended, and whether it timed out.
    struct Tick {
        double start_ms, slept_ms, requested_ms, elapsed_ms;
        int outcome;  // -3 found, -4 timed out, -5 timed out with skipped intervals
    };
    std::vector<Tick> trace;
};

// Runs the retrace thread with the tuning (complete) in the mode, drawing and blitting a frame
// every second refresh interval in strips of max lines, for options.ticks ticks, then lists the
// trace. Failures are reported by the routines that find them; result->ran is false then.
bool run_retrace_test(const std::string& driver_name, int display, const core::VideoMode& mode,
                      const core::Tuning& tuning, const RetraceTestOptions& options, RetraceTestResult* result);

// The per-tick entries of the ring, oldest first (the same walk as the listing).
std::vector<RetraceTestResult::Tick> trace_ticks(const double* entries, int size, int index);

}  // namespace utility
