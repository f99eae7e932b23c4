// Refresh rate determination: many flips in a row, timed; the full-screen blit time; the check
// that exposes a flip that does not wait for the retrace.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "utility/video_modes.h"

namespace utility {

// The RefreshCycles value "%d %d %d %d".
struct CycleSettings {
    int cycles_to_time = 100;
    int cycles_to_ignore = 5;      // below 3 counts as 3
    bool dont_bother = false;      // no message dispatched between flips
    bool read_between_flips = false;  // wait for each flip to be done before the next
};
std::string format_cycles(const CycleSettings& c);
// Four numbers, else false and *c untouched (a malformed value keeps the defaults quietly).
bool parse_cycles(const std::string& text, CycleSettings* c);
// Both counts 1..19999 as a dialog's unsigned field; else "Invalid Cycle count, must be 1 < k <
// 20000".
bool check_cycles(const std::string& ignore_text, const std::string& time_text, CycleSettings* c,
                  std::string* message);
// Reads RefreshCycles from the settings (defaults when absent or malformed).
CycleSettings read_cycle_settings();

// The flip bookkeeping, fed with the time of each flip in turn.
struct FlipTimer {
    int ignore = 3;  // already raised to 3
    int time = 100;
    int flips = 0;   // flips noted
    double first_flip = 0, first_interval = 0, start = 0, check_time = 0, check_interval = 0, end = 0;
    double last_timed = 0;  // time of the last flip from the start on
    bool ended = false;
};
FlipTimer flip_timer_make(int cycles_to_time, int cycles_to_ignore);
// Notes flip number flips (0, 1, ...) at time t.
void flip_timer_note(FlipTimer* f, double t);
// Flips the loop makes in all: 2 x ignore + time.
int flip_timer_total(const FlipTimer& f);
// The interval: (end - start) / time when the loop ran to its end; after an early stop the
// intervals timed so far; 0 when none was timed.
double flip_timer_interval(const FlipTimer& f);
// A flip that does not wait: the check interval below 0.1 ms.
bool flip_timer_cheating(const FlipTimer& f);
std::string cheating_text(const FlipTimer& f);

// The refresh-rate panel's fields by control id: 100 the mode, 101 the result, 102 the cycles to
// time, 104 the cycles to ignore, 103 and 105 the two check boxes ("0" or "1").
struct RefreshPanel {
    std::map<int, std::string> text;
};
// Opening: the mode "%dx%d(%d) %d bit color (%d Hz)", "Currently Undetermined", and the cycle
// settings stored (the template's 100, 5 and clear boxes when absent or malformed).
RefreshPanel refresh_panel_open(const core::VideoMode& last, const std::string* stored_cycles);
// "Do Test": the counts checked (the ignore count first) and the settings to run with and to
// store as typed; false with the message when a count is refused.
bool refresh_panel_settings(const RefreshPanel& p, CycleSettings* c, std::string* message);

struct RefreshResult;
// After the test: "%.2fms" of the interval (0.00ms when nothing was measured).
void refresh_panel_result(RefreshPanel* p, const RefreshResult& r);

struct RefreshResult {
    bool ran = false;
    double interval_ms = 0.0;  // 0: not determined
    double blit_ms = 0.0;      // the shorter of the two full-screen blits
    bool cheating = false;
    FlipTimer timer;
    std::vector<double> flip_times;  // every flip's time, for the plot
};

// The refresh-rate routine inside the display test. Stops early when *stop becomes true
// (an operator's key), when given.
void refresh_rate_routine(DisplayCtx& ctx, const CycleSettings& c, RefreshResult* r, const bool* stop = nullptr);
// Runs the display test in the mode with the routine.
RefreshResult determine_refresh(int display, const core::VideoMode& mode, const CycleSettings& c);

}  // namespace utility
