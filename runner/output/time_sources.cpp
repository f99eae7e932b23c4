/*
 * Keeps the current run's three source names in one shared record, which each note rebuilds from
 * the services. A dry-run flag overrides them: while it is set, noting and resetting both give the
 * simulated names.
 */
#include "runner/output/time_sources.h"

#include "platform/platform.h"

namespace runner {

namespace {

// The job loop's thread only (set before a run and read when its results are saved).
TimeSources g_sources;
bool g_simulated = false;

TimeSources simulated() { return TimeSources{"simulated", "simulated", "simulated"}; }

}  // namespace

// The reference is to the live record, so a later note or reset changes what its holder reads.
const TimeSources& run_time_sources() { return g_sources; }

TimeSources time_sources_named(const std::string& display, bool display_measured, int display_changes,
                               const std::string& input, const std::string& sound) {
    TimeSources s;
    s.display = display.empty() || display == "none" ? "unknown" : display;
    // An unmeasured "clock" with two changes becomes "clock (modelled) (changed during the run)";
    // a name already containing "modelled" is not marked twice.
    if (!display_measured && s.display != "unknown" && s.display.find("modelled") == std::string::npos)
        s.display += " (modelled)";
    if (display_changes > 0) s.display += " (changed during the run)";
    s.input = input.empty() ? "the time of reading" : input;
    s.sound = sound.empty() ? "none" : sound;
    return s;
}

void note_run_time_sources(const std::string& sound_source) {
    if (g_simulated) {
        g_sources = simulated();
        return;
    }
    const platform::DisplayTiming t =
        platform::g_services.display ? platform::display().timing() : platform::DisplayTiming{};
    // Without an input service the empty name becomes "the time of reading".
    const std::string input = platform::g_services.input ? platform::input().time_source() : std::string();
    g_sources = time_sources_named(t.source, t.measured, t.source_changes, input, sound_source);
}

void use_simulated_time_sources() {
    g_simulated = true;
    g_sources = simulated();
}

// The dry-run flag survives this reset.
void time_sources_job_reset() { g_sources = g_simulated ? simulated() : TimeSources{}; }

void time_sources_restore_defaults() {
    g_simulated = false;
    g_sources = TimeSources{};
}

}  // namespace runner
