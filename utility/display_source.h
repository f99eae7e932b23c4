// The display's time sources of the utility's runs. Every test that holds the screen goes
// through run_display_test, which notes what the display took into use while its mode was
// set (read before the mode is restored: a display given back names no clock any more). The
// lines that say where a run's times came from are made from that record, after the run.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/display.h"

namespace utility {

// The sources of one or more runs, in the order the display took them.
struct DisplaySources {
    int runs = 0;          // runs that took the screen
    int modes_set = 0;     // of those, runs that got as far as setting their mode
    std::vector<platform::DisplaySourceUse> used;  // a source taken again straight after itself is listed once
    bool changed = false;  // the source changed during the runs (also when only the last is known)
};

// run_display_test: a run begins (before it takes the screen), and its mode is set and about
// to be restored (the display still runs the mode's clock).
void display_run_begin();
void display_run_mode_done();

// A mark before a series of runs (a batch form's several tests).
int64_t display_runs_mark();
// The sources of the runs after the mark; of the last run alone.
DisplaySources display_sources_since(int64_t mark);
DisplaySources last_run_display_sources();

// "display: <source>, measured", "display: modelled vertical blank, not measured", "display:
// A, measured, then B, not measured (the source changed during the run)", or that the display
// was not used.
std::string display_sources_text(const DisplaySources& s);

}  // namespace utility
