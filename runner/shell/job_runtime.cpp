/*
 * Gathers the parts of a job into one record of references and puts them back to their starting
 * values at two depths. The lighter reset clears what one job leaves behind; the deeper one runs
 * it first, then also restores settings, installed parts, services and shell values. Both work on
 * shared process-wide objects through their accessors, so whatever holds a reference to a part
 * sees the reset at once.
 */
#include "runner/shell/job_runtime.h"

#include <algorithm>

#include "platform/platform.h"
#include "runner/base/diag.h"
#include "runner/base/job_state.h"
#include "runner/input/devices.h"
#include "runner/input/responses.h"
#include "runner/language/expression.h"
#include "runner/language/job_services.h"
#include "runner/language/test_stats.h"
#include "runner/prep/macros.h"
#include "runner/present/dispatch.h"
#include "runner/present/display_errors.h"
#include "runner/output/results_csv.h"
#include "runner/output/time_sources.h"
#include "runner/present/scheduler.h"

namespace runner {

JobRuntime& job_runtime() {
    // Built on the first call and kept. The initializers bind by position, so their order must
    // match the members of JobRuntime.
    static JobRuntime r{job(),           job_settings(),  item_state(),      branch_state(),  g_response_state,
                        item_result(),   media_cache(),   frame_pool(),      render_state(),  display_choice(),
                        shell(),         presenter(),     responder(),       results_sink(),  job_preparation(),
                        shell_hooks()};
    return r;
}

void reset_for_job() {
    Job& j = job();
    if (j.started) end_job_cleanup();  // never clear over a held file or an open spool
    // The job is reset field by field: a field added to Job keeps the previous job's value until
    // it gets a line here.
    j.diagnostic = false;
    j.syntax_check = false;
    j.unattended = false;
    j.abort_request.store(false);
    // Escape in the shell sets this flag and abort_current_wait; left set, they would carry over
    // into the next job.
    j.escape_request.store(false);
    j.abort_current_wait.store(false);
    j.last_item.store(false);
    j.skip_display = false;
    j.prev_skip_display = false;
    j.run_failed = false;
    j.saved = false;
    j.end_reached = false;
    j.tuning = core::Tuning{};
    item_buffer_free(j.item_buf);
    unmap_file(j.file);
    j.cursor = 0;
    j.item_offset = 0;
    j.item_end = 0;
    j.locations.clear();
    j.chosen_path.clear();
    j.chosen_folder.clear();
    j.subject_id.clear();
    // Clears the whole array, not just the slots in use, so no old value reappears when
    // slots_in_use grows past the small count.
    std::fill(std::begin(j.responses), std::end(j.responses), 0.0);
    j.slots_in_use = kResponseSlotsSmall;
    j.seen_items.clear();
    j.branch_dests.clear();
    j.visual_signal = false;
    j.acoustic_signal = false;
    j.signal_period_ms = 0.0;
    j.next_signal_ms = 0.0;
    j.flashing = false;
    j.start_mark = 0;
    j.cr_indicator = 0;
    j.after_number = 0;
    j.item_start_tick = 0;
    j.candidate_start_tick = 0;
    j.prep_a_ms = 0.0;
    j.prep_b_ms = 0.0;
    j.items_remaining = 0;
    // Each store is atomic but the group is not: another thread may see request cleared while
    // current_item still holds the old number.
    job_flags.items_in_flight.store(0);
    job_flags.request.store(false);
    job_flags.finished.store(false);
    job_flags.bell_request.store(false);
    job_flags.current_item.store(0);
    branch_state_reset();
    counters_clear();
    response_state_reset();
    expression_reset();
    items_reset();
    free_macros();
    responses_reset();
    csv_run_reset();             // the trials of the results table
    time_sources_job_reset();    // the names it gives the run's clocks
    // The display errors are kept under platform locks: a job always runs on a platform; tests
    // restore the defaults before their platform starts, when nothing can have counted them.
    if (platform::installed()) display_errors_reset();
}

void restore_defaults() {
    set_job_state(JOB_STOPPED);
    // Comes before the settings and parts are replaced, so the cleanup of a job still started
    // finds that job's own in place.
    reset_for_job();
    reset_job_settings();
    item_result_reset();
    if (platform::installed()) scheduler_reset();  // as the display errors (reset_for_job)
    clear_test_mode_stats();
    install_job_parts();
    set_job_services(nullptr);
    set_input_event_handler(nullptr);
    set_clock_on_store(nullptr);
    // Assigns into the existing object, so the reference held by job_runtime() stays valid.
    shell() = ShellValues{};
    display_choice() = DisplayChoice{};
    time_sources_restore_defaults();  // no dry run
    // Last, so that lines added by the steps above are dropped too.
    diag_clear();
}

}  // namespace runner
