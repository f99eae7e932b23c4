/*
 * Holds the one job state and the one set of job flags that all threads share, and turns a move
 * the table refuses into a failed check. The report gives both states by name and number and is
 * placed at the caller's file and line.
 */
#include "runner/base/job_state.h"

#include "runner/base/check.h"

namespace runner {

JobStateCell job_state;
JobFlags job_flags;

const char* job_state_name(int state) {
    switch (state) {
    case JOB_STOPPED: return "JOB_STOPPED";
    case JOB_NEXT_ITEM: return "JOB_NEXT_ITEM";
    case JOB_AWAIT_REQUEST: return "JOB_AWAIT_REQUEST";
    case JOB_BUILD_ITEM: return "JOB_BUILD_ITEM";
    case JOB_PRESENTING: return "JOB_PRESENTING";
    case JOB_RESPONSE_WAIT: return "JOB_RESPONSE_WAIT";
    case JOB_RESPONSE: return "JOB_RESPONSE";
    case JOB_NAMING_CHECK: return "JOB_NAMING_CHECK";
    case JOB_FEEDBACK: return "JOB_FEEDBACK";
    case JOB_END_OF_ITEMS: return "JOB_END_OF_ITEMS";
    case JOB_TERMINATE: return "JOB_TERMINATE";
    // The moves take plain ints, so any number can arrive here; job_move_refused prints the number
    // beside the name, which still identifies it.
    default: return "unknown";
    }
}

// set_job_state calls this after its exchange, when the new state is already visible to other
// threads; move_job_state calls it before its compare-exchange.
void job_move_refused(int from, int to, CallSite where) {
    check_failed(where.file, where.line, "job_move_allowed(from, to)",
                 "job state %s (%d) -> %s (%d) is not in the table, in %s", job_state_name(from), from,
                 job_state_name(to), to, where.function);
}

}  // namespace runner
