// What job control calls in the response side: the response and feedback steps of the job
// loop, the test modes and the release of the devices. The defaults are the response code's
// own functions; tests install fakes.
#pragma once

namespace runner {

struct Responder {
    void (*response_step)(int state) = nullptr;   // JOB_RESPONSE_WAIT, JOB_RESPONSE, JOB_NAMING_CHECK
    void (*feedback_step)() = nullptr;            // JOB_FEEDBACK
    void (*test_mode_step)(int test_mode) = nullptr;
    void (*print_test_mode_results)() = nullptr;
    void (*clear_test_mode_stats)() = nullptr;
    void (*release_input)() = nullptr;            // after a job
};

Responder& responder();
Responder default_responder();

// JOB_AWAIT_REQUEST in a test mode: the mode's statistics on the screen, one display at a
// time (never while something is in flight); the display counts as one item in flight.
void test_mode_step(int test_mode);

}  // namespace runner
