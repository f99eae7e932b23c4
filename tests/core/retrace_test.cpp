// The vertical retrace thread on the simulated display, in virtual time.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/retrace.h"
#include "core/settings.h"
#include "core/timebase.h"
#include "platform/platform.h"
#include "tests/support/sim_fixture.h"

namespace {

using core::RetraceCounters;
using core::Tuning;

// What the tick callback saw at each tick.
struct TickSeen {
    int32_t ticks;
    double last_ms;
    int32_t timed_out, repeated, multiple, skipped;
};

std::vector<TickSeen> g_seen;
RetraceCounters* g_counters = nullptr;
int g_sleep_at_tick = -1;  // the callback of this tick sleeps g_sleep_ms
int64_t g_sleep_ms = 0;

void record_tick() {
    TickSeen s{};
    core::retrace_snapshot(&s.ticks, &s.last_ms);
    s.timed_out = g_counters->timed_out.load();
    s.repeated = g_counters->repeated_timeouts.load();
    s.multiple = g_counters->multiple_misses.load();
    s.skipped = g_counters->skipped_intervals.load();
    g_seen.push_back(s);
    if (s.ticks == g_sleep_at_tick) platform::sleep_ms(g_sleep_ms);
}

const core::VideoMode kMode{640, 480, 480, 8, 60};
const char* kDriver = "0 Primary Display";

class RetraceTest : public SimTest {
protected:
    void SetUp() override {
        g_seen.clear();
        g_counters = &counters;
        g_sleep_at_tick = -1;
        g_sleep_ms = 0;
    }
    void TearDown() override {
        if (sim::active()) core::retrace_stop();
        SimTest::TearDown();
    }
    // A display refreshing every refresh_ms, tuned as the utility would tune it.
    void start_display(double refresh_ms, sim::Config cfg = {}) {
        cfg.display.refresh_ms = refresh_ms;
        start(cfg);
        ASSERT_TRUE(core::timebase_init(nullptr));
        tuning = Tuning{uint32_t(refresh_ms) - 3, refresh_ms + 0.3, 100, refresh_ms};
    }
    bool start_thread(bool trace = false) {
        return core::retrace_start(nullptr, platform::ThreadPriority::AboveNormal, record_tick, 0, kDriver, kMode,
                                   trace, &tuning, &counters);
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> v;
        for (const sim::MessageBox& b : sim::message_boxes()) v.push_back(b.caption + ": " + b.text);
        return v;
    }

    Tuning tuning;
    RetraceCounters counters;
};

TEST_F(RetraceTest, SteadyStateCountsEveryRefreshWithoutMisses) {
    start_display(1000.0 / 60.0);
    ASSERT_TRUE(start_thread());
    sim::run_for_ms(10000.9);
    EXPECT_EQ(core::retrace_ticks(), 600);
    EXPECT_EQ(counters.timed_out.load() + counters.multiple_misses.load() + counters.skipped_intervals.load(), 0);
    // Each tick is published as the blank ends: 5 % into its refresh, plus at most one poll.
    ASSERT_GE(g_seen.size(), 2u);
    EXPECT_NEAR(g_seen[1].last_ms - g_seen[0].last_ms, 1000.0 / 60.0, 0.006);
    EXPECT_EQ(sim::priority_of("retrace"), platform::ThreadPriority::AboveNormal);
    EXPECT_TRUE(sim::message_boxes().empty());
}

// On the simulated display each tick is published at the same point of its refresh, whatever
// the phase of the polling: the time between two ticks is a whole number of refreshes to the
// nanosecond, so times predicted from them (clock-on times) are exact.
TEST_F(RetraceTest, TickTimesLieOnTheDisplaysGrid) {
    for (int hz : {60, 85, 144}) {
        SCOPED_TRACE(hz);
        const double period = 1000.0 / hz;
        start_display(period);
        g_seen.clear();
        ASSERT_TRUE(start_thread());
        sim::run_for_ms(2000);
        ASSERT_GE(g_seen.size(), size_t(hz));
        for (const TickSeen& t : g_seen) {
            const double d = t.last_ms - g_seen[0].last_ms;
            EXPECT_NEAR(d, std::round(d / period) * period, 1.5e-6) << "tick " << t.ticks;
        }
        core::retrace_stop();
        sim::end();
    }
}

TEST_F(RetraceTest, TimeOutsPredictTheRetraceAndCountSkippedIntervals) {
    struct Case {
        const char* what;
        bool invisible;     // the next retrace's blank is not seen (time-out at +10.3 ms)
        int64_t late_ms;    // or the thread is held up this long after the tick
        double published;   // ms after the previous tick
        int skipped, multiple;
    };
    for (const Case& c : {Case{"time-out at +10.3 ms", true, 0, 10.0, 0, 0},
                          Case{"time-out at +35 ms", false, 35, 30.0, 2, 1}}) {
        sim::Config cfg;
        if (c.invisible) cfg.display.invisible_retraces = {1000 / 10 + 4};  // the retrace after tick 3
        start_display(10.0, cfg);
        g_seen.clear();
        g_sleep_at_tick = 3;
        g_sleep_ms = c.late_ms;
        ASSERT_TRUE(start_thread());
        sim::run_for_ms(80);
        ASSERT_GE(g_seen.size(), 5u) << c.what;
        const TickSeen& before = g_seen[2];
        const TickSeen& miss = g_seen[3];
        EXPECT_EQ(miss.ticks, 4) << c.what;
        EXPECT_NEAR(miss.last_ms - before.last_ms, c.published, 1e-9) << c.what;
        EXPECT_EQ(miss.timed_out, 1) << c.what;
        EXPECT_EQ(miss.repeated, 0) << c.what << ": the first time-out after a found tick";
        EXPECT_EQ(miss.skipped, c.skipped) << c.what;
        EXPECT_EQ(miss.multiple, c.multiple) << c.what;
        EXPECT_EQ(g_seen[4].timed_out, 1) << c.what << ": the next retrace is found again";
        core::retrace_stop();
        sim::end();
    }
}

// At 60 Hz the tuned interval is stored as 16.667, a little longer than the refresh: a stall
// of exactly three refreshes still has the third blank counted as passed, as a stall just
// longer than that does.
TEST_F(RetraceTest, StallOfWholeRefreshesCountsEveryBlankItPassed) {
    struct Case {
        int64_t stall_ms;
        int intervals;  // the published tick, in tuned intervals after the previous one
        int skipped;
    };
    for (const Case& c : {Case{49, 2, 1}, Case{50, 3, 2}, Case{51, 3, 2}, Case{100, 6, 5}}) {
        SCOPED_TRACE(c.stall_ms);
        start_display(1000.0 / 60.0);
        tuning.refresh_ms = 16.667;
        tuning.timeout_ms = 16.967;
        counters.skipped_intervals.store(0);  // cleared by its consumer, not by a start
        g_seen.clear();
        g_sleep_at_tick = 3;
        g_sleep_ms = c.stall_ms;
        ASSERT_TRUE(start_thread());
        sim::run_for_ms(250);
        ASSERT_GE(g_seen.size(), 5u);
        EXPECT_EQ(g_seen[3].ticks, 4);
        EXPECT_NEAR(g_seen[3].last_ms - g_seen[2].last_ms, c.intervals * 16.667, 1e-9);
        EXPECT_EQ(g_seen[3].skipped, c.skipped);
        core::retrace_stop();
        sim::end();
    }
}

TEST_F(RetraceTest, ThirtyFirstRepeatedTimeOutForcesASynchronisation) {
    sim::Config cfg;
    cfg.display.no_blank_from_ns = 1000000000 + 25000000;  // blanks stop after two ticks
    start_display(10.0, cfg);
    ASSERT_TRUE(start_thread());
    sim::run_for_ms(600);
    // Find the first tick whose wait timed out.
    size_t first = 0;
    while (first < g_seen.size() && g_seen[first].timed_out == 0) ++first;
    ASSERT_LT(first + 32, g_seen.size());
    EXPECT_EQ(g_seen[first].repeated, 0);
    for (size_t k = 1; k <= 30; ++k) {
        EXPECT_EQ(g_seen[first + k].repeated, int(k));
        EXPECT_EQ(g_seen[first + k].multiple, 0) << "tick " << k;
        EXPECT_NEAR(g_seen[first + k].last_ms - g_seen[first + k - 1].last_ms, 10.0, 1e-9);
    }
    // The 31st repeated time-out: a multiple miss, a forced synchronisation (which gives up on
    // a display without blanks), and still the predicted tick time.
    const TickSeen& forced = g_seen[first + 31];
    EXPECT_EQ(forced.repeated, 31);
    EXPECT_EQ(forced.multiple, 1);
    EXPECT_EQ(forced.skipped, 0);
    EXPECT_NEAR(forced.last_ms - g_seen[first + 30].last_ms, 10.0, 1e-9);
    // The synchronisation took its 50 ms limit, so the next tick catches up four intervals.
    const TickSeen& after = g_seen[first + 32];
    EXPECT_EQ(after.repeated, 32);
    EXPECT_EQ(after.skipped, 4);
    EXPECT_NEAR(after.last_ms - forced.last_ms, 50.0, 1e-9);
}

TEST_F(RetraceTest, IncompleteTuningRecordReadsTheModeKey) {
    struct Case {
        const char* what;
        const char* value;  // nullptr: no key
        bool ok;
        const char* report;
    };
    const std::string key = core::key_name(core::kKeyVideoMode, kDriver, kMode);
    const std::string missing =
        "Error: Could not find Registry Key <" + key +
        ">\n\nA request has been made to use the 640x480 (640x480) 8 bits per pixel 60Hz video mode.\n"
        "You need to use Tickwise 2's Advanced / Time Video Mode option and tune some\nvalues for anticipating "
        "the Vertical Retrace.";
    auto invalid = [&key](const char* v) { return "Error: Invalid Value <" + std::string(v) + "> for Registry Key <" + key + ">"; };
    const Case cases[] = {
        {"tuned", "13 16.967 100 16.667", true, ""},
        {"absent", nullptr, false, ""},
        {"three fields", "13 16.967 100", false, ""},
        {"zero sleep", "0 16.967 100 16.667", false, ""},
        {"negative sleep", "-5 16.967 100 16.667", false, ""},
        {"zero refresh", "13 16.967 100 0", false, ""},
        {"no blit lines", "13 16.967 0 16.667", false, ""},
        {"not finite", "13 inf 100 16.667", false, ""},
    };
    for (const Case& c : cases) {
        start_display(1000.0 / 60.0);
        if (c.value) sim::settings_keys()[key][""] = c.value;
        tuning = Tuning{13, 16.967, 0, 16.667};  // one field zero: not used
        EXPECT_EQ(start_thread(), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(tuning.sleep_ms, 13u);
            EXPECT_EQ(tuning.max_blit_lines, 100);
            EXPECT_DOUBLE_EQ(tuning.refresh_ms, 16.667);
            EXPECT_TRUE(texts().empty());
        } else {
            EXPECT_FALSE(core::retrace_running());
            EXPECT_EQ(texts(), std::vector<std::string>{c.value ? invalid(c.value) : missing}) << c.what;
        }
        core::retrace_stop();
        sim::end();
    }
}

TEST_F(RetraceTest, StartFailuresAreReported) {
    struct Case {
        const char* what;
        sim::Config cfg;
        bool ok;
        std::string report;
    };
    sim::Config first_query;
    first_query.display.fail_first_query = true;
    first_query.display.fail_code = 0x8876017c;
    sim::Config no_thread;
    no_thread.fail_thread_start = true;
    sim::Config no_priority;
    no_priority.priority_error = 1;
    const Case cases[] = {
        {"first query fails", first_query, false,
         "Error: Get Vertical Blank Status failed \nDDERR_OUTOFVIDEOMEMORY (8876017c)\n"},
        {"thread not created", no_thread, false, "Error: Could not create Vertical Retrace Thread"},
        {"priority refused", no_priority, true, "Failure: Could not set Retrace Thread Priority [1]"},
    };
    for (const Case& c : cases) {
        start_display(1000.0 / 60.0, c.cfg);
        EXPECT_EQ(start_thread(), c.ok) << c.what;
        EXPECT_EQ(core::retrace_running(), c.ok) << c.what;
        ASSERT_EQ(texts().size(), 1u) << c.what;
        EXPECT_EQ(texts()[0].substr(0, c.report.size()), c.report) << c.what;
        core::retrace_stop();
        sim::end();
    }
}

TEST_F(RetraceTest, StopIsIdempotentAndAStuckThreadKeepsItsState) {
    start_display(1000.0 / 60.0);
    ASSERT_TRUE(start_thread());
    EXPECT_TRUE(start_thread()) << "a start while running succeeds";
    sim::run_for_ms(100);
    core::retrace_stop();
    core::retrace_stop();
    EXPECT_TRUE(texts().empty());
    EXPECT_EQ(core::retrace_last_ms(), 0.0);

    // A tick callback that holds the thread for 2 s.
    g_seen.clear();
    g_sleep_at_tick = 2;
    g_sleep_ms = 2000;
    ASSERT_TRUE(start_thread());
    sim::run_for_ms(100);
    core::retrace_stop();
    EXPECT_EQ(texts(), std::vector<std::string>{"Error: Retrace Thread did not self terminate (and is still extant)"});
    sim::clear_message_boxes();
    EXPECT_FALSE(start_thread()) << "no second thread while the first still runs";
    sim::run_for_ms(2000);  // the held-up callback returns; the thread sees the stop and ends
    g_sleep_at_tick = -1;
    EXPECT_TRUE(start_thread());
    sim::run_for_ms(100);
    EXPECT_GE(core::retrace_ticks(), 5);
}

TEST_F(RetraceTest, SynchronisationGivesUpOnABlankThatNeverEnds) {
    sim::Config cfg;
    cfg.display.endless_blank_from_ns = 0;
    start_display(1000.0 / 60.0, cfg);
    ASSERT_TRUE(start_thread());
    sim::run_for_ms(200);
    core::retrace_stop();
    EXPECT_TRUE(texts().empty()) << "the thread ended when asked";
    EXPECT_GE(counters.multiple_misses.load(), 1);
}

TEST_F(RetraceTest, TraceRingWrapsAfter320Ticks) {
    start_display(1000.0 / 60.0);
    core::TraceRing& ring = core::retrace_trace();
    ring.index = 0;
    ring.entries[0] = -99.0;
    ASSERT_TRUE(start_thread(true));
    while (core::retrace_ticks() < 1) sim::run_for_ms(1);
    EXPECT_EQ(ring.index, 9);
    EXPECT_EQ(ring.entries[0], -99.0);
    EXPECT_EQ(ring.entries[2], -2.0);
    EXPECT_EQ(ring.entries[3], g_seen[0].last_ms);
    EXPECT_EQ(ring.entries[5], -3.0);
    EXPECT_EQ(ring.entries[6], 13.0 - 0.0) << "whole milliseconds of the requested sleep";
    EXPECT_EQ(ring.entries[9], -1.0);
    while (core::retrace_ticks() < 320) sim::run_for_ms(1);
    EXPECT_EQ(ring.index, 0);
    EXPECT_EQ(ring.entries[0], -1.0) << "the 320th tick's last entry overwrote the start marker";
}

// A reset asked for while the thread runs is made by the thread before its next tick's entries
// (the ring has one writer); while it is stopped, at once.
TEST_F(RetraceTest, TraceResetWhileRunningIsMadeByTheThread) {
    start_display(1000.0 / 60.0);
    core::TraceRing& ring = core::retrace_trace();
    core::retrace_trace_reset();
    EXPECT_EQ(ring.index, 0);
    EXPECT_EQ(ring.entries[0], -99.0);
    ASSERT_TRUE(start_thread(true));
    while (core::retrace_ticks() < 3) sim::run_for_ms(1);
    EXPECT_EQ(ring.index, 27);
    core::retrace_trace_reset();
    EXPECT_EQ(ring.index, 27) << "not touched from this thread";
    const int32_t at = core::retrace_ticks();
    while (core::retrace_ticks() < at + 1) sim::run_for_ms(1);
    EXPECT_EQ(ring.index, 9);
    EXPECT_EQ(ring.entries[0], -99.0);
    EXPECT_EQ(ring.entries[9], -1.0);
    core::retrace_stop();
    core::retrace_trace_reset();
    EXPECT_EQ(ring.index, 0);
}

}  // namespace
