/*
 * Holds the one replaceable set of functions that write a job's results, the spool's own until a
 * caller assigns others.
 */
#include "runner/output/results_sink.h"

#include "runner/output/spool.h"

namespace runner {

namespace {

constexpr ResultsSink spool_sink() {
    ResultsSink r;
    r.open_spool = spool_open;
    r.write_item_line = spool_write_item_line;
    r.save_results = spool_save_results;
    r.abandon_spool = spool_abandon;
    return r;
}

// Filled at compile time, so static initialisers elsewhere never find it empty.
constinit ResultsSink g_sink = spool_sink();

}  // namespace

ResultsSink& results_sink() { return g_sink; }
ResultsSink default_results_sink() { return spool_sink(); }

}  // namespace runner
