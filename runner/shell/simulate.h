// The runner's dry run on the simulated platform (stimora --simulate): the record of every page
// that became visible (a frames log and pictures), and the retrace thread's lost CPU time that
// --load asks for.
#pragma once
#include <string>
#include <vector>

#include "platform/sim/sim.h"

namespace runner {

struct SimulateOptions {
    std::string frames_log;       // "" none
    std::string frames_dir;       // "" none
    std::string sound_log;        // "" none
    int load_ms = 0;              // 0 none
    std::vector<int> load_ticks;  // the ticks after whose work the retrace thread loses the CPU
    // Nobody presses the request button of a dry run without a simulated subject: each item's
    // request is granted at the first tick it waits for one, as in a continuous run.
    bool grant_requests = true;
    // The dry run kills itself (SIGKILL, as a crash or a power cut would end it) once this many
    // item lines have gone to the spool file, to show that no finished item is lost. 0: never.
    // (A binary-format run writes no item lines: it is never killed.)
    int kill_after_items = 0;
    // Each visible page's flip is recorded with its onset for the timing log (the simulated
    // display's record behind Display::flip_by_serial).
    bool record_onsets = false;
};

// Before sim::begin: opens the frames log and the picture folder and hooks the page record
// into the simulated display's configuration. False with a one-line reason in *error.
bool simulate_prepare(const SimulateOptions& options, sim::Config* config, std::string* error);

// After sim::begin: puts the flip recorder in front of the simulated display and installs the
// retrace thread's callback of the dry run (the scheduler's, with the tick origin and the load).
void simulate_install();

// Before sim::end: takes both out again and closes the log. False with a one-line reason in
// *error when a line or a picture could not be written.
bool simulate_finish(std::string* error);

// The virtual time at which the display shows tick `tick` of the job's retrace thread (false
// before the thread's first ticks are counted).
bool simulate_tick_time_ns(long long tick, int64_t* ns);

// One line of the frames log: the tick, the time in ms of the job's clock, the frame's name and
// the item number, "%lld %.3f \"%s\" %d".
std::string frames_log_line(long long tick, double time_ms, const std::string& name, int item);

// One line of the sound log: the times in ms of the job's clock at which the first sample and
// the visual probe point are heard, the file, the item number, the sound frame's tick and its
// display time as the scheduler expects it (when the frame's dispatches run),
// "%.3f %.3f \"%s\" %d %lld %.3f".
std::string sound_log_line(double first_ms, double probe_ms, const std::string& file, int item, long long tick,
                           double onset_ms);

// Writes the colours of an image as an RGB PNG file. False when it could not be written.
bool write_png(const std::string& path, const platform::Image& image);

}  // namespace runner
