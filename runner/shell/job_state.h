// The job state and the job-wide flags that other threads change.
#pragma once
#include <atomic>

namespace runner {

enum JobState {
    JOB_STOPPED = 1,
    JOB_NEXT_ITEM = 2,
    JOB_AWAIT_REQUEST = 3,
    JOB_BUILD_ITEM = 4,
    JOB_PRESENTING = 5,
    JOB_RESPONSE_WAIT = 6,
    JOB_RESPONSE = 7,
    JOB_NAMING_CHECK = 8,
    JOB_FEEDBACK = 9,
    JOB_END_OF_ITEMS = 10,
    JOB_TERMINATE = 11,
};

// Changed only by atomic exchange; read by every thread without a lock.
extern std::atomic<int> job_state;
// Sets the state, returning the previous one.
inline int set_job_state(int s) { return job_state.exchange(s); }

// Flags the timing and input threads change atomically.
struct JobFlags {
    std::atomic<int> items_in_flight{0};
    std::atomic<bool> request{false};      // a request was granted
    std::atomic<bool> finished{false};     // the job ran to its end (save, not abandon)
    std::atomic<bool> bell_request{false}; // fatal_error asks for the bell
    std::atomic<int> current_item{0};
};
extern JobFlags job_flags;

}  // namespace runner
