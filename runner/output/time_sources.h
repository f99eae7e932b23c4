// The time sources of a run: what timed the display's onsets, the responses and the sounds.
// Every row of the results table names them, so that a modelled or simulated time is never
// read as a measured one.
#pragma once
#include <string>

namespace runner {

struct TimeSources {
    std::string display = "unknown";
    std::string input = "unknown";
    std::string sound = "unknown";
};

// The names the backend in use gives its clocks. This is the one place they come from: the
// dry run installs the simulated platform's ("simulated"); a real backend's start-up sets the
// names its display, input and sound services report (a kernel vblank stamp, evdev stamps, a
// model). Until a backend names them they read "unknown", never a measured source.
void set_run_time_sources(const TimeSources& sources);
const TimeSources& run_time_sources();

// The simulated platform's names: every time is virtual.
TimeSources simulated_time_sources();

}  // namespace runner
