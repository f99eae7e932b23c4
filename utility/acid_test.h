// The tachistoscopic acid test: a black and a white rectangle alternate every N ticks of the
// retrace thread running on the mode's tuned values, each flip made either at the last minute
// (the target tick has just been seen and the refresh interval is not over) or after the tick
// callback's event, and every late flip counted by its cause. A status line shows one counter;
// the results list them all. Optionally the test sounds play at ticks and a 1 ms counter goes
// out on the digital I/O board (the pulse train).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/image.h"
#include "utility/retrace_tune.h"
#include "utility/shell_logic.h"

namespace utility {

// ---- Fields ----

struct AcidTexts {
    std::string half_period = "5";
    std::string width = "300";
    std::string height = "50";
    std::string start[3] = {"0", "0", "0"};
    std::string recycle = "0";
};
struct AcidParams {
    unsigned half_period = 5;  // N, ticks
    int width = 300, height = 50;
    SoundSchedule sounds;      // ticks
    bool pulse_train = false;
};
// Checks the fields in order against the mode (width 1 to the mode width, height 1 to its scan
// lines). False with the message (caption "Failure") of the first that fails.
bool validate_acid(const AcidTexts& texts, const core::VideoMode& mode, AcidParams* out, std::string* message);

// The rectangle, centred (truncating towards zero).
struct AcidRect {
    int left = 0, top = 0, width = 0, height = 0;
};
AcidRect acid_rect(const core::VideoMode& mode, int width, int height);

// ---- Counters ----

struct AcidCounts {
    int flips = 0;
    int last_minute = 0;             // last-minute flips
    int wfb = 0;                     // flips that waited for their blit
    int wfb_late = 0;
    double wfb_late_ms = 0.0;        // the last such lateness
    int lm_late = 0;                 // last-minute flips that came too late
    double lm_late_ms = 0.0;
    int tick_late = 0;               // the tick callback found the target passed
    int tick_late_ticks = 0;
    int refused = 0;                 // flips refused at least once
    int refused_retries = 0;
    int event_timeouts = 0;
    double longest_message = 0.0, longest_flip = 0.0, longest_blit = 0.0, longest_text = 0.0;
    int timed_out = 0, repeated_timeouts = 0, multiple_misses = 0;  // the retrace thread's
};
// Tick-late plus last-minute late plus wait-for-blit late.
int total_late(const AcidCounts& c);

// The status line for the step value (digit keys, "0" 10, "-" -1, none 0) and the adjust count;
// ticks and ms for the video time view.
std::string acid_status_line(const AcidCounts& c, int step, int adjust, int32_t ticks, double ms);
// k = (s - 1) remainder 10, with the sign of the dividend.
int acid_status_index(int step);
// The results message (caption "Results").
std::string acid_results_text(const AcidCounts& c);

// ---- Timing arithmetic ----

// How late now is past the end of the interval of the tick seen last (<= 0: in time).
double acid_lateness(double now, double last_tick_ms, double refresh_ms);
// The event wait's time-out: (target - ticks) x refresh + last tick + refresh - now, truncated
// to whole ms, at least 0 and at most (N + 11) x refresh + 100 ms (the first flip after a reset
// is due N + 10 ticks on).
int64_t acid_wait_timeout(int32_t target, int32_t ticks, double refresh_ms, double last_tick_ms, double now,
                          unsigned half_period);

// ---- The pulse train ----

// The 1 ms counter split over the board's ports, each masked to its width: a direct port gets
// bits 0-7 on port C (base + 2), 8-15 on B (base + 1), 16-23 on A (base); a board through the
// library bits 0-3 on C low, 4-7 on C high, 8-15 on B, 16-23 on A.
struct PulsePorts {
    unsigned a = 0, b = 0, c = 0, c_low = 0, c_high = 0;
};
PulsePorts pulse_ports(uint32_t counter);

// ---- A run ----

struct AcidRunOptions {
    AcidParams params;
    double seconds = 10.0;          // ends the cycle, as the continue flag does; <= 0: only the operator ends it
    bool time_critical = false;     // the retrace thread's priority
    std::string driver;             // the video driver name of the tuned values
    int display = 0;
    core::VideoMode mode;
    // Scripted keys: at a flip count, a character typed on the full-screen window.
    std::vector<std::pair<int, char>> keys;
    // The flags the operator's keys set (the shell's); null: the run's own. The step value is
    // cleared at the start, so the status line never depends on an earlier test.
    KeyFlags* flags = nullptr;
    // Dispatches one pending message of the windows that steer the test (after a signalled
    // flip and on every tenth last-minute flip); empty: none.
    std::function<void()> dispatch;
};
struct AcidFlip {
    int64_t serial = 0;   // the display's flip serial (0 when it keeps none)
    int32_t tick = 0;     // the retrace thread's tick count when the flip was issued
    bool white = false;   // the rectangle the flip shows
    bool after_reset = false;  // the first flip after a reset (not due N blanks after the one before)
    // The display's vertical-blank counter of the blank that showed it, read while the display
    // still holds the record; -1 when it has none measured by a vblank clock.
    int64_t counter = -1;
};
struct AcidRun {
    bool ran = false;     // the retrace thread ran with the tuned values
    AcidCounts counts;
    std::vector<std::string> status_lines;  // the status line of each flip's frame
    std::vector<AcidFlip> flips;
    bool pulse_train = false;  // the board took the pulse train
    uint32_t pulses = 0;       // counter values written
    std::string results;       // acid_results_text at the end
    bool cancelled = false;    // Cancel at "Continue the Test?"
    // The last frame shown: the dark blue screen with the rectangle and its status line, put
    // together at the end from the memory surface of the last flip (empty when none was made).
    platform::Image frame;
    // The display's time source at the end of the flips: whose counter the flip records
    // carry (the run's sources, changes included, are in display_source.h).
    std::string vblank_source;
};
// Runs the test in the mode on the installed platform (the display test holds the screen).
// Every exit passes the same clean-up: the ports back to input, the callbacks stopped, the
// retrace thread stopped. False when it did not run (reported: no tuned values, a mode that
// cannot be set, ...).
bool run_acid_test(const AcidRunOptions& options, AcidRun* run);

// Against the display's own count of blanks, where its vblank clock gave the flips' counters:
// how many flips were shown exactly N blanks after the one before, and how many later or earlier.
struct AcidVblankCheck {
    bool available = false;
    int compared = 0, exact = 0, late = 0, early = 0;
    std::vector<int64_t> gaps;  // blanks between each flip and the one before
    std::string source;
};
AcidVblankCheck acid_vblank_check(const AcidRun& run, unsigned half_period);

}  // namespace utility
