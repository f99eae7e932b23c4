// What the display made of every flip of a run: each visible frame's scheduled tick and time
// next to its onset as the display measured it (or, in a dry run, as the simulated display
// showed it), the run's time sources at its start, and a summary line at its end.
//
// The scheduler notes each flip it asks for; the tick callback (and the run's end) collects
// the flips that became visible from the display's flip records, in order.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace runner {

struct Frame;

struct TimingOptions {
    std::string log_path;   // --timing-log FILE: one line per visible frame ("" none)
    bool strict = false;    // --strict-timing: a run on modelled display onsets does not start
};
TimingOptions& timing_options();

// One visible frame.
struct FrameOnset {
    int64_t tick = 0;         // the tick it was scheduled for
    double scheduled_ms = 0;  // the time it was to become visible (job clock)
    double onset_ms = 0;      // when it did (job clock)
    std::string name;
    int item = 0;
    bool late = false;        // shown after the blank it was asked for
    int missed = 0;           // blanks missed
};

// The run so far: its frames in order, and its sources.
struct TimingRun {
    std::vector<FrameOnset> frames;
    std::string display_source;
    bool measured = false;
    int64_t page_flips = 0;
    int64_t copies = 0;
};
const TimingRun& timing_run();

// At the start of a run (the screen is taken): diagnostic lines naming the display's and the
// input's time sources, the display's notes and warnings, and the timing log's header. False
// (with a diagnostic line) when --strict-timing refuses modelled onsets or the log cannot be
// opened.
bool timing_run_start();
// A flip of f was asked for, to be visible at scheduled_ms. The queue lock is held.
void timing_flip_asked(const Frame& f, double scheduled_ms);
// Collects the flips that have become visible (the tick callback's, and at the end).
void timing_collect();
// At the end of a run: the last flips collected, the summary line (when frames were shown:
// "timing: N frames, N late, N blanks missed, onset error median %.1f ms, max %.1f ms, N page
// flips"), a note when the time source changed, the log closed.
void timing_run_end();

// The median and the largest (in size) of the onset errors.
void onset_error_stats(const std::vector<FrameOnset>& frames, double* median, double* max_abs);

}  // namespace runner
