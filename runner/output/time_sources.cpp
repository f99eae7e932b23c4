#include "runner/output/time_sources.h"

namespace runner {

namespace {
TimeSources g_sources;  // the job loop's thread only (set before a job starts)
}  // namespace

void set_run_time_sources(const TimeSources& sources) { g_sources = sources; }
const TimeSources& run_time_sources() { return g_sources; }

TimeSources simulated_time_sources() { return TimeSources{"simulated", "simulated", "simulated"}; }

}  // namespace runner
