// The digital output lines as a test sees them: every value written, with the timebase
// millisecond it was written in; and the scenario of several producers scheduling outputs
// with reverts, shared by the dispatch tests and their swarm runs.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <ostream>
#include <vector>

#include "core/timebase.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "runner/base/diag.h"
#include "runner/base/job_settings.h"
#include "runner/present/dispatch.h"

namespace output_writes {

struct Write {
    double ms;
    uint32_t value;
    bool operator==(const Write& o) const { return ms == o.ms && value == o.value; }
};
inline std::ostream& operator<<(std::ostream& os, const Write& w) { return os << "{" << w.ms << ", " << w.value << "}"; }

inline std::vector<Write> g_writes;
inline void record_write(uint32_t v) { g_writes.push_back({core::timebase_ms(), v}); }

// Two producer threads and the calling thread schedule `each` outputs apiece at their own
// paces, with reverts, while the millisecond handler executes them: every output is written
// once, at the first call at or after its due time, every one is reverted, and the table stays
// small because entries are reused. The simulation is running, the timebase started, the
// output writer is record_write and g_writes is empty.
inline void producers_and_reverts(int each) {
    runner::job_settings().revert_output = true;
    runner::job_settings().revert_delay_ms = 1.5;
    runner::job_settings().revert_value = 0;
    std::map<uint32_t, double> due_of;
    auto producer = [&due_of, each](uint32_t base, int64_t step_ns, double ahead) {
        for (int i = 0; i < each; ++i) {
            const double due = core::timebase_ms() + ahead;
            due_of[base + i] = due;
            if (!runner::schedule_output(due, base + i)) ADD_FAILURE() << "refused " << base + i;
            platform::sleep_for_ns(step_ns);
        }
    };
    ASSERT_TRUE(core::mscallback_start(nullptr, runner::ms_tick_handler));
    platform::Thread* a = platform::threads().start("retrace", [&] { producer(1000, 700000, 1.0); });
    platform::Thread* b = platform::threads().start("video", [&] { producer(2000, 300000, 0.2); });
    producer(3000, 1100000, 2.3);
    platform::threads().join_for(a, -1);
    platform::threads().join_for(b, -1);
    sim::run_for_ms(10.0);

    std::map<uint32_t, int> times_written;
    int reverts = 0;
    for (const Write& w : g_writes) {
        if (w.value == 0) {
            ++reverts;
            continue;
        }
        ++times_written[w.value];
        ASSERT_TRUE(due_of.count(w.value)) << w.value;
        EXPECT_EQ(w.ms, std::ceil(due_of[w.value])) << w.value;
    }
    EXPECT_EQ(times_written.size(), due_of.size());
    for (auto [value, n] : times_written) EXPECT_EQ(n, 1) << value;
    EXPECT_EQ(reverts, 3 * each);
    EXPECT_LT(runner::dispatch_table_size(), 40);
    EXPECT_FALSE(runner::fatal_error_posted());
}

}  // namespace output_writes
