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

// The run's names as the table writes them. Until a run names them they read "unknown", never
// a measured source.
const TimeSources& run_time_sources();

// The names the services give, as the table writes them. display: the display's source, and
// whether its onsets are measured (a modelled display says "modelled", whatever its name; one
// that names no source is "unknown") and
// how often it changed during the run; input: the input's clock ("" for the time the event was
// read); sound: the sound system's source ("" when the run plays no sound: "none").
TimeSources time_sources_named(const std::string& display, bool display_measured, int display_changes,
                               const std::string& input, const std::string& sound);

// This is the one place the run's names come from. At the start of a run (the screen is taken)
// and at its end (a display that fell back to another source says so): the display's and the
// input's names from their services, the sound's as the sound system gives it ("" none). In a
// dry run every name stays "simulated".
void note_run_time_sources(const std::string& sound_source);

// The dry run: every time is virtual, and every name "simulated", until restore_defaults.
void use_simulated_time_sources();
// A job starts: its names are not known yet ("simulated" in a dry run).
void time_sources_job_reset();
// The program's defaults: no dry run, no names.
void time_sources_restore_defaults();

}  // namespace runner
