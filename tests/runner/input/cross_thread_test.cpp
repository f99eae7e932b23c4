// The settings that other threads read while the main thread may change them: an input thread
// reads them while the main thread writes them as the parameter line and items do. Real threads, so that a field among them that is not atomic
// shows as a data race under ThreadSanitizer (scripts/test --tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runner/input/responses.h"
#include "runner/base/job_settings.h"
#include "runner/language/parameter_line.h"
#include "runner/shell/job.h"
#include "runner/base/job_state.h"

namespace {

using namespace runner;

const char* const kAbortKey = "+Q";
const char* const kOtherKey = "+Z";

TEST(CrossThreadSettings, ReadByOtherThreadsWhileTheMainThreadChangesThem) {
    reset_job_settings();
    force_job_state(JOB_AWAIT_REQUEST);
    job().abort_current_wait.store(false);
    std::atomic<bool> reading{true};
    std::thread input([&reading] {
        while (reading.load()) {
            response_event(kOtherKey, 1.0);  // the abort key, the response format, the flags
            request_allowed();               // the flags, DELAY from the request
        }
    });
    for (int i = 0; i < 2000; ++i) {
        JobSettings& s = job_settings();
        set_job_flag("", (i & 1), kFlagRequestScheduled);
        s.job_flags |= kFlagNoTimeLimit;
        s.delay_from_request = (i & 2) != 0;
        s.abort_item_key = (i & 4) ? kAbortKey : nullptr;
        s.response_format = (i & 8) ? kFormatZillion : kFormatAzk;
    }
    reading.store(false);
    input.join();
    // The last values written are the ones the events see.
    job_settings().abort_item_key = kAbortKey;
    std::thread([] { response_event(kAbortKey, 2.0); }).join();
    EXPECT_TRUE(job().abort_current_wait.load());
    EXPECT_EQ(job_settings().job_flags & kFlagNoTimeLimit, kFlagNoTimeLimit);
    job().abort_current_wait.store(false);
    reset_job_settings();
    set_job_state(JOB_STOPPED);
}

}  // namespace
