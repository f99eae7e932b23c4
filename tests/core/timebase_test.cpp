// The timebase and the millisecond callback on the simulated clock and timer.
#include <gtest/gtest.h>

#include "core/timebase.h"
#include "platform/platform.h"
#include "tests/support/sim_fixture.h"

namespace {

// Checks that the timebase measures from its latest init, that the millisecond callback runs once
// a millisecond until stopped, and what is shown when either cannot start. Each test starts a
// simulated world through the fixture, moves its clock with sleep_for_ns or run_for_ms, then reads
// the call counts, the message boxes and the timer period depth. The callbacks only count their
// calls, in globals that outlive a test, so a test that reads them zeroes them first.
class TimebaseTest : public SimTest {};

int g_calls_a = 0;
int g_calls_b = 0;
void callback_a(unsigned, uintptr_t, int64_t) { ++g_calls_a; }
void callback_b(unsigned, uintptr_t, int64_t) { ++g_calls_b; }

TEST_F(TimebaseTest, ReadsMillisecondsWithFractionFromANewOrigin) {
    start();
    ASSERT_TRUE(core::timebase_init(nullptr));
    EXPECT_EQ(core::timebase_ms(), 0.0);
    // 2,500,400 ns is 2.5004 ms, so a reading cut to whole microseconds would already fail.
    platform::sleep_for_ns(2500400);
    EXPECT_DOUBLE_EQ(core::timebase_ms(), 2.5004);
    EXPECT_DOUBLE_EQ(core::timebase_ms(), 2.5004);  // reading does not move the clock
    ASSERT_TRUE(core::timebase_init(nullptr));
    EXPECT_EQ(core::timebase_ms(), 0.0);
}

TEST_F(TimebaseTest, NoCounterIsReported) {
    sim::Config cfg;
    cfg.no_frequency = true;
    start(cfg);
    EXPECT_FALSE(core::timebase_init(nullptr));
    ASSERT_EQ(sim::message_boxes().size(), 1u);
    EXPECT_EQ(sim::message_boxes()[0].caption, "Error");
    EXPECT_EQ(sim::message_boxes()[0].text,
              "Timebase query failure.\nThis program requires a high performance timer, typically found\n"
              "on Pentium (or superior) class processors.");
}

TEST_F(TimebaseTest, CallbackRunsEachMillisecondAndASecondStartKeepsTheFirst) {
    start();
    g_calls_a = g_calls_b = 0;
    ASSERT_TRUE(core::mscallback_start(nullptr, callback_a));
    EXPECT_TRUE(core::mscallback_start(nullptr, callback_b));
    // Stopping half a millisecond after the 20th tick keeps the count from hanging on a tick that
    // falls exactly at the end.
    sim::run_for_ms(20.5);
    core::mscallback_stop();
    EXPECT_EQ(g_calls_a, 20);
    EXPECT_EQ(g_calls_b, 0);
    EXPECT_EQ(sim::timer_period_depth(), 0);
    // Five more milliseconds pass to show that no tick arrives after the stop.
    sim::run_for_ms(5);
    EXPECT_EQ(g_calls_a, 20);
    core::mscallback_stop();  // harmless when inactive
    EXPECT_FALSE(core::mscallback_active());
    EXPECT_TRUE(sim::message_boxes().empty());
}

TEST_F(TimebaseTest, StartFailuresReportAndKeepThePeriodPaired) {
    struct Case {
        bool fail_caps;
        bool fail_create;
        const char* text;
    };
    for (const Case& c : {Case{true, false, "Cannot get multimedia timer capabilities"},
                          Case{false, true, "Cannot create millisecond callback"}}) {
        sim::Config cfg;
        cfg.timer.fail_caps = c.fail_caps;
        cfg.timer.fail_create = c.fail_create;
        // No real depth is -1, so the check below also fails if the box was never shown.
        int depth_when_shown = -1;
        cfg.answer_with = [&depth_when_shown](const sim::MessageBox&) {
            depth_when_shown = sim::timer_period_depth();
            return platform::kOk;
        };
        start(cfg);
        EXPECT_FALSE(core::mscallback_start(nullptr, callback_a)) << c.text;
        ASSERT_EQ(sim::message_boxes().size(), 1u);
        EXPECT_EQ(sim::message_boxes()[0].text, c.text);
        EXPECT_EQ(sim::message_boxes()[0].caption, "Error");
        EXPECT_EQ(depth_when_shown, 0) << "the period request is withdrawn before the report";
        core::mscallback_stop();  // stop after a failed start does nothing
        EXPECT_EQ(sim::timer_period_depth(), 0);
        sim::end();
    }
}

}  // namespace
