/*
 * Holds the one shared table of presentation functions, which starts out filled with functions
 * that do nothing. presenter() returns a reference to it, so assigning through that reference
 * changes what later callers reach, while placeholder_presenter() returns a separate copy of the
 * defaults.
 */
#include "runner/language/presenter.h"

namespace runner {

namespace {

void no_op() {}
bool return_false() { return false; }
bool run_nothing(void (*)()) { return false; }
int32_t tick_zero() { return 0; }
bool queue_nothing(bool) { return false; }
void no_tick(unsigned, uintptr_t, int64_t) {}

// A member added to Presenter needs a line here too, or it stays null.
constexpr Presenter placeholders() {
    Presenter p;
    p.run_display = run_nothing;
    p.main_thread_step = no_op;
    p.reset_presentation = no_op;
    p.free_queued_frames = no_op;
    p.sound_playing = return_false;
    p.sound_thread_running = return_false;
    p.report_display_errors = no_op;
    p.show_desktop = no_op;
    p.current_tick = tick_zero;
    p.flips_out_of_step = return_false;
    p.queue_item = queue_nothing;
    p.tick_callback = no_op;
    p.ms_tick = no_tick;
    p.release_job_resources = no_op;
    return p;
}

// Constant-initialised, so that an installation from another file's static initialiser is
// never overwritten.
constinit Presenter g_presenter = placeholders();

}  // namespace

Presenter placeholder_presenter() { return placeholders(); }

Presenter& presenter() { return g_presenter; }

}  // namespace runner
