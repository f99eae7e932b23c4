/*
 * Holds the table of function pointers through which job control reaches the response side, filled
 * with the real steps and with small forwarders that look up the current job services at each
 * call. responder() hands out the live table, which can be changed in place, while
 * default_responder() builds a fresh copy for restoring it. The test-mode step waits until nothing
 * is in flight, gathers the lines for its mode, queues them and counts the whole set as one
 * display.
 */
#include "runner/input/responder.h"

#include <vector>

#include "core/retrace.h"
#include "core/timebase.h"
#include "runner/base/job_settings.h"
#include "runner/base/job_state.h"
#include "runner/input/feedback.h"
#include "runner/input/responses.h"
#include "runner/language/job_services.h"
#include "runner/language/test_stats.h"
#include "runner/present/display_errors.h"
#include "runner/present/scheduler.h"

namespace runner {

namespace {

void print_test_mode_results_default() { job_services().print_test_mode_results(); }
void clear_test_mode_stats_default() { job_services().clear_test_mode_stats(); }
void release_input_default() { job_services().release_input(); }

constexpr Responder own_functions() {
    Responder r;
    r.response_step = response_step;
    r.feedback_step = feedback_step;
    r.test_mode_step = test_mode_step;
    r.print_test_mode_results = print_test_mode_results_default;
    r.clear_test_mode_stats = clear_test_mode_stats_default;
    r.release_input = release_input_default;
    return r;
}

// constinit fills the table before any dynamic initialisation runs, so an early caller does not
// meet null pointers.
constinit Responder g_responder = own_functions();

}  // namespace

void test_mode_step(int test_mode) {
    if (job_flags.items_in_flight.load() > 0) return;
    std::vector<TimingDisplayLine> lines;
    if (test_mode == 1) {
        lines = statistics_display_lines(core::timebase_ms(), core::retrace_ticks(), scheduler_first_tick_ms());
    } else if (test_mode == 4) {
        lines = sleeping_display_lines();
    } else {
        for (TestStatsScreenLine& l : test_mode_screen_lines())
            lines.push_back(TimingDisplayLine{l.row, l.flags, l.delay_ticks, std::move(l.text)});
    }
    // An empty set must not be counted: no display would follow to take the count back, and the
    // next call would return at the top.
    if (lines.empty()) return;
    for (const TimingDisplayLine& l : lines) {
        if (!queue_text_line(l.row, l.flags, l.delay_ticks, l.text)) return;  // reported
    }
    job_flags.items_in_flight.fetch_add(1);
}


Responder& responder() { return g_responder; }
Responder default_responder() { return own_functions(); }

}  // namespace runner
