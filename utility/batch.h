// The batch forms of the utility: what an operator does for one mode (--tune), the
// millisecond timer test (--timer-test), on this machine or on the simulated one (--simulate).
#pragma once
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "utility/refresh_rate.h"
#include "utility/retrace_tune.h"
#include "utility/timer_test.h"

namespace utility {

// Exit codes of --tune.
inline constexpr int kTuneStored = 0;
inline constexpr int kTuneNotTuned = 1;
inline constexpr int kTuneNoMode = 2;

struct TuneRequest {
    platform::DisplayMode mode;  // refresh_hz -1: the rate the display offers
    int retrace_ticks = 300;
};

// What a tune run found, for the summary lines and the plots.
struct TuneReport {
    std::vector<std::string> lines;  // one summary line per step
    std::string key, value;          // the per-mode key and, when stored, its value
    RefreshResult refresh;
    RetraceTestResult retrace;
    bool have_retrace = false;
};

// Tunes one mode on the installed platform (the timebase initialised): the driver choice, the
// display test, the refresh determination, the automatic values, the retrace test, and the
// per-mode value when the test met the criteria. Returns an exit code of --tune.
int tune_mode(const TuneRequest& request, TuneReport* report);

// The simulated machine of --simulate at a refresh rate.
sim::Config simulated_machine(double refresh_hz);

// The names of the time sources, for every run's summary: the display's of the last test that
// took the screen, with the timebase; and those of a timer test.
std::string display_time_source(bool simulated);
std::string timer_time_source(bool simulated);

// tickwise's whole command line (argv[0] is the program's name). Returns the exit status.
int tickwise_main(int argc, char** argv);

}  // namespace utility
