// What the item language reads from the judged responses: the last reaction time, the button of
// the last response and the correct and not-correct counts. Response evaluation writes it;
// branching, counters and expressions read it. All zero at job start.
#pragma once
#include <cmath>
#include <cstdint>

#include "runner/base/relaxed_atomic.h"

namespace runner {

struct ResponseState {
    // Signed reaction time of the most recently judged item, in clock units: above 0 correct,
    // below 0 not correct, exactly minus the time-out no response.
    double last_rt = 0.0;
    // Identity of the last accepted response button: the address of its press or release name
    // text (so it also prints as the name). Null when none. Input threads: set at an accepted
    // response. Main: read by branches and expressions, cleared by items.
    RelaxedAtomic<const char*> last_key{nullptr};
    // Responses counted since the counts were last reset (job start, error-rate branches).
    int32_t correct_count = 0;
    int32_t wrong_count = 0;
};

// The process-wide record.
inline ResponseState g_response_state;
inline ResponseState& response_state() { return g_response_state; }
inline void response_state_reset() { g_response_state = ResponseState{}; }

// not-correct * 100 / (not-correct + correct), integer division; when_empty when nothing is
// counted (100 for the error-rate-GT branch, 0 everywhere else).
inline int32_t error_rate(const ResponseState& s, int32_t when_empty) {
    const int64_t wrong = s.wrong_count, total = int64_t(s.wrong_count) + s.correct_count;
    if (total == 0) return when_empty;
    return int32_t(wrong * 100 / total);
}

// The reaction time cut toward zero to an integer, with its sign ("lastxt"). Values beyond the
// 32-bit range are held at its ends; NaN gives 0.
inline int32_t rt_signed(double rt) {
    if (std::isnan(rt)) return 0;
    if (rt >= 2147483647.0) return INT32_MAX;
    if (rt <= -2147483648.0) return INT32_MIN;
    return int32_t(rt);
}

// The reaction time cut to an integer and made positive ("lastrt"); at most INT32_MAX.
inline int32_t rt_magnitude(double rt) {
    if (std::isnan(rt)) return 0;
    const double m = std::fabs(rt);
    if (m >= 2147483647.0) return INT32_MAX;
    return int32_t(m);
}

}  // namespace runner
