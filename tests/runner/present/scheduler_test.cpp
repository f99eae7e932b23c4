// The frame scheduler in virtual time: the real retrace thread on the simulated display, the
// millisecond dispatch handler on the simulated timer, and the band copier driven by the test
// as the job loop drives it. Frames are solid pictures of their own colour, so every page that
// became visible tells which frame it shows and whether it shows the whole of it.
#include "runner/shell/job_runtime.h"
#include "runner/present/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/retrace.h"
#include "core/timebase.h"
#include "platform/image.h"
#include "platform/platform.h"
#include "runner/present/dispatch.h"
#include "runner/input/feedback.h"
#include "runner/input/responses.h"
#include "runner/base/job_settings.h"
#include "runner/output/item_result.h"
#include "runner/prep/document_tables.h"
#include "runner/present/display_errors.h"
#include "runner/base/frame.h"
#include "runner/present/render.h"
#include "runner/base/diag.h"
#include "runner/shell/job.h"
#include "runner/base/job_state.h"
#include "tests/support/scheduler_world.h"
#include "tests/support/sim_fixture.h"

namespace {

using namespace scheduler_world;

class SchedulerTest : public SimTest, protected SchedulerWorld {
protected:
    // Idempotent: the table tests end each case's world themselves.
    void TearDown() override {
        end();
        SimTest::TearDown();
    }
};

constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kGrey = 0x808080;

// A frame due at T is flipped in tick T-1, becomes visible at T, and its clock on and output
// code are due exactly at the time of tick T (next_retrace_ms of tick T-1).
TEST_F(SchedulerTest, FrameDueAtTickTIsVisibleAtTWithItsDispatchesAtTheTimeOfT) {
    begin(2);
    runner::job().cr_indicator = 1;  // the item waits for a response
    Frame* a = frame(10, kRed, runner::kFrameClockOn | runner::kFrameOutput);
    a->output_code = 0x5A;
    frame(15, kGreen, runner::kFrameLastOfItem);
    queue();
    EXPECT_EQ(runner::job_state.load(), runner::JOB_PRESENTING);
    EXPECT_EQ(runner::job_flags.items_in_flight.load(), 1);
    copy_until(after_tick(17));

    std::vector<Shown> s = shown();
    ASSERT_EQ(s.size(), 2u) << text(s);
    EXPECT_EQ(s[0].tick, 10) << text(s);
    EXPECT_EQ(s[0].top, kRed);
    EXPECT_EQ(s[1].tick, 15) << text(s);
    EXPECT_EQ(s[1].bottom, kGreen);

    const double due = tick_ms(9) + kRefreshMs;
    EXPECT_NEAR(due, tick_ms(10), 0.01);
    ASSERT_EQ(g_dispatched.size(), 2u);
    for (const Dispatched& d : g_dispatched) EXPECT_DOUBLE_EQ(d.due, due) << "type " << d.type;
    EXPECT_EQ(g_outputs, std::vector<uint32_t>{0x5A});
    EXPECT_DOUBLE_EQ(runner::scheduler_clock_on_ms(), due);
    EXPECT_EQ(runner::job_state.load(), runner::JOB_RESPONSE_WAIT);
    EXPECT_EQ(runner::job_flags.items_in_flight.load(), 0);
    EXPECT_EQ(runner::scheduler_snapshot().flipped_frames, 2);
    EXPECT_FALSE(runner::scheduler_flips_out_of_step());
    EXPECT_TRUE(report().empty());
}

// A frame not copied by tick T-1 is flipped at the first tick c at which it is ready. A flip
// made during tick c is visible at c + 1: the frame is recorded late by c + 1 - T, and every
// queued frame moves later by as much, so the frames keep their durations.
TEST_F(SchedulerTest, LateFrameIsRecordedAndShiftsTheFramesAfterIt) {
    struct Case {
        int32_t copier_tick;  // the copier starts 8 ms into this tick
        int late;
        int shown_at;         // the late frame's page
        const char* line;
    };
    for (const Case& c : {Case{9, 1, 11, "  moved into video memory 1 tick late"},
                          Case{11, 3, 13, "  moved into video memory 3 ticks late"}}) {
        SCOPED_TRACE(c.copier_tick);
        begin(2);
        frame(10, kRed);
        frame(15, kGreen, runner::kFrameLastOfItem);
        queue();
        idle_until(after_tick(c.copier_tick, 8.0));
        copy_until(after_tick(15 + c.late + 2));

        std::vector<Shown> s = shown();
        ASSERT_EQ(s.size(), 2u) << text(s);
        EXPECT_EQ(s[0].tick, c.shown_at) << text(s);
        EXPECT_EQ(s[0].top, kRed);
        EXPECT_EQ(s[1].tick, 15 + c.late) << text(s);
        EXPECT_EQ(s[1].top, kGreen);
        std::vector<std::string> lines = report();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], c.line);
        TearDown();
    }
}

// One-tick frames after a frame flipped two ticks late: each is shown at the tick whose time
// its output code and clock on are given, and only the late frame is reported.
TEST_F(SchedulerTest, FramesAfterALateFrameAreShownWhenTheirDispatchesSayTheyAre) {
    begin(2);
    runner::job().cr_indicator = 1;
    frame(10, kRed);
    Frame* g = frame(11, kGreen, runner::kFrameOutput);
    g->output_code = 0x11;
    Frame* b = frame(12, kBlue, runner::kFrameOutput | runner::kFrameClockOn);
    b->output_code = 0x12;
    frame(14, kGrey, runner::kFrameLastOfItem);
    queue();
    idle_until(after_tick(11, 8.0));  // red is first ready in tick 11: flipped at 12, shown at 13
    copy_until(after_tick(19));

    std::vector<Shown> s = shown();
    ASSERT_EQ(s.size(), 4u) << text(s);
    const int ticks[] = {13, 14, 15, 17};
    const uint32_t colours[] = {kRed, kGreen, kBlue, kGrey};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s[i].tick, ticks[i]) << text(s);
        EXPECT_EQ(s[i].top, colours[i]) << text(s);
    }
    ASSERT_EQ(g_dispatched.size(), 3u);
    EXPECT_EQ(g_outputs, (std::vector<uint32_t>{0x11, 0x12}));
    EXPECT_NEAR(g_dispatched[0].due, tick_ms(14), 0.01) << "green's output";
    EXPECT_NEAR(g_dispatched[1].due, tick_ms(15), 0.01) << "blue's output";
    EXPECT_NEAR(g_dispatched[2].due, tick_ms(15), 0.01) << "blue's clock on";
    EXPECT_NEAR(runner::scheduler_clock_on_ms(), tick_ms(15), 0.01);
    const std::vector<std::string> lines = report();
    ASSERT_EQ(lines.size(), 3u) << "one error, for red";
    EXPECT_EQ(lines[1], "  moved into video memory 3 ticks late");
}

// While the most recent flip is not yet visible the copier goes back to the job loop at once:
// no copy, no sleep.
TEST_F(SchedulerTest, CopierReturnsAtOnceWhileAFlipIsPending) {
    begin(1);
    frame(10, kRed);
    Frame* green = frame(12, kGreen, runner::kFrameLastOfItem);
    queue();
    copy_until(after_tick(9, 8.0));  // red's flip was issued 7 ms into tick 9, visible at 10
    ASSERT_GT(runner::scheduler_expected_flip_ms(), core::timebase_ms());
    const int64_t before = platform::counter();
    EXPECT_FALSE(runner::band_copy_step());
    EXPECT_EQ(platform::counter(), before);
    EXPECT_EQ(green->blit_bands, 0);
    copy_until(after_tick(13));
    std::vector<Shown> s = shown();
    ASSERT_EQ(s.size(), 2u) << text(s);
    EXPECT_EQ(s[1].tick, 12) << text(s);
    EXPECT_TRUE(report().empty());
}

// Two skipped intervals: a frame at tick 10 moves to 8, one at tick 2 keeps its tick; one
// critical error of 2 ticks.
TEST_F(SchedulerTest, SkippedIntervalsPullLaterFramesEarlier) {
    begin(2);
    Frame* early = frame(2, kRed);
    Frame* moved = frame(10, kGreen);
    frame(14, kBlue, runner::kFrameLastOfItem);
    queue();
    g_stall_tick = 3;  // a 34 ms stall: the next tick is predicted 30 ms on, two intervals skipped
    g_stall_ms = 34;
    copy_until(after_tick(4));
    EXPECT_EQ(early->start_tick, 2);
    EXPECT_EQ(moved->start_tick, 8);
    runner::SchedulerSnapshot snap = runner::scheduler_snapshot();
    EXPECT_EQ(snap.critical_ticks, 2);
    EXPECT_TRUE(snap.critical_flag);
    runner::DisplayTimingStats stats = runner::display_timing_stats();
    EXPECT_EQ(stats.critical_errors, 1);
    EXPECT_EQ(stats.recent_critical_ticks, 2);

    copy_until(after_tick(14));
    std::vector<Shown> s = shown();
    ASSERT_EQ(s.size(), 3u) << text(s);
    EXPECT_EQ(s[1].tick, 8) << text(s);
    EXPECT_EQ(s[1].top, kGreen);
    EXPECT_EQ(s[2].tick, 12) << text(s);
    EXPECT_FALSE(runner::scheduler_snapshot().critical_flag) << "cleared by the item's last frame";
    EXPECT_EQ(runner::scheduler_retrace_counters().skipped_intervals.load(), 0);
}

// A sound at tick 12 starts lead ms before the frame's display time: its start is handed on in
// the first tick at which it is not later than next_retrace_ms, with a signal dispatch then.
TEST_F(SchedulerTest, SoundStartIsScheduledInTheTickItsLeadReaches) {
    struct Case {
        int lead_ms;
        int32_t tick;     // the callback that schedules it
        double offset;    // start - next_retrace_ms of that tick
    };
    for (const Case& c : {Case{50, 6, 0.0}, Case{45, 7, -5.0}, Case{0, 11, 0.0}}) {
        SCOPED_TRACE(c.lead_ms);
        begin(2);
        runner::scheduler_hooks().sound_start = record_sound_start;
        Frame* snd = frame(12, 0, runner::kFrameSound);
        snd->lead_ms = c.lead_ms;
        frame(14, kRed, runner::kFrameLastOfItem);
        queue();
        copy_until(after_tick(13));
        ASSERT_EQ(g_sound_starts.size(), 1u);
        EXPECT_EQ(g_sound_starts[0].tick, c.tick);
        EXPECT_DOUBLE_EQ(g_sound_starts[0].start, tick_ms(c.tick) + kRefreshMs + c.offset);
        ASSERT_EQ(g_dispatched.size(), 1u);
        EXPECT_EQ(g_dispatched[0].type, runner::DISPATCH_SIGNAL);
        EXPECT_DOUBLE_EQ(g_dispatched[0].due, g_sound_starts[0].start);
        EXPECT_TRUE(snd->flags & runner::kFrameDone);
        EXPECT_EQ(runner::scheduler_snapshot().flipped_frames, 0) << "a sound is not a flip";
        TearDown();
    }
}

// With n back buffers at most n frames wait copied; each frame is still shown whole at its
// own tick, also when the callback comes late after each blank while the copier polls.
TEST_F(SchedulerTest, AtMostNFramesWaitAndEachIsShownWholeAtItsTick) {
    struct Case {
        int n;
        int64_t callback_delay_ns;
        int64_t poll_ns;
    };
    const uint32_t colours[] = {0x110000, 0x220000, 0x330000, 0x440000, 0x550000, 0x660000};
    for (const Case& c : {Case{1, 0, 0}, Case{2, 0, 0}, Case{3, 0, 0}, Case{2, 500000, 200000},
                          Case{3, 500000, 200000}}) {
        SCOPED_TRACE("n " + std::to_string(c.n) + ", delay " + std::to_string(c.callback_delay_ns));
        begin(c.n);
        g_callback_delay_ns = c.callback_delay_ns;
        max_waiting = 0;
        for (int i = 0; i < 6; ++i) frame(10 + 2 * i, colours[i], i == 5 ? runner::kFrameLastOfItem : 0);
        queue();
        copy_until(after_tick(22), c.poll_ns);
        EXPECT_EQ(max_waiting, c.n);
        std::vector<Shown> s = shown();
        ASSERT_EQ(s.size(), 6u) << text(s);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(s[i].tick, 10 + 2 * i) << text(s);
            EXPECT_EQ(s[i].top, colours[i]) << text(s);
            EXPECT_EQ(s[i].bottom, colours[i]) << text(s);
        }
        EXPECT_TRUE(report().empty());
        TearDown();
    }
}

// A display queued while the previous frame's flip is on its way must go into the page that
// the next flip shows, not into the page just put on screen: the copy starts between the
// blank and the (late) callback that marks the shown frame done.
TEST_F(SchedulerTest, CopyStartedBeforeTheCallbackOfAShownFrameLandsInTheNextPage) {
    for (int n : {2, 3}) {
        SCOPED_TRACE(n);
        begin(n);
        g_callback_delay_ns = 500000;
        frame(10, kRed, runner::kFrameLastOfItem | runner::kFrameDisplayOnly);
        queue();
        copy_until(after_tick(9, 8.0), 200000);  // the red frame's flip is issued, not yet visible
        frame(14, kGreen, runner::kFrameLastOfItem | runner::kFrameDisplayOnly);
        queue();
        copy_until(after_tick(16), 200000);
        std::vector<Shown> s = shown();
        ASSERT_EQ(s.size(), 2u) << text(s);
        EXPECT_EQ(s[0].tick, 10);
        EXPECT_EQ(s[0].top, kRed);
        EXPECT_EQ(s[1].tick, 14) << text(s);
        EXPECT_EQ(s[1].top, kGreen) << text(s);
        EXPECT_EQ(s[1].bottom, kGreen) << text(s);
        TearDown();
    }
}

// An animated frame (count 2, duration 5) is shown at T, T+5 and T+10 and counted once; the
// item's last frame moves behind the last repetition by the default frame duration.
TEST_F(SchedulerTest, AnimatedFrameRepeatsAndIsCountedOnce) {
    begin(2);
    runner::job_settings().default_frame_duration = 2;
    Frame* a = frame(10, kRed);
    a->animation_count = 2;
    a->animation_duration = 5;
    frame(13, kGreen, runner::kFrameLastOfItem);
    queue();
    copy_until(after_tick(24));
    std::vector<Shown> s = shown();
    ASSERT_EQ(s.size(), 4u) << text(s);
    const int ticks[] = {10, 15, 20, 22};
    const uint32_t colours[] = {kRed, kRed, kRed, kGreen};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s[i].tick, ticks[i]) << text(s);
        EXPECT_EQ(s[i].top, colours[i]) << text(s);
        EXPECT_EQ(s[i].bottom, colours[i]) << text(s);
    }
    EXPECT_EQ(runner::scheduler_snapshot().flipped_frames, 2);
    EXPECT_FALSE(runner::scheduler_flips_out_of_step());
    EXPECT_EQ(runner::job_state.load(), runner::JOB_NEXT_ITEM);
}

// The end of an item's last frame moves the job only out of JOB_PRESENTING, and never for a
// display-only element.
TEST_F(SchedulerTest, LastFrameMovesTheJobOnlyFromPresentingAndNeverWhenDisplayOnly) {
    using namespace runner;
    struct Case {
        const char* name;
        uint32_t flags;
        int state_before;
        int cr_indicator;
        int state_after;
        bool bell;
        bool last_item;
    };
    const uint32_t L = kFrameLastOfItem | kFrameComposed;
    const Case cases[] = {
        {"no response expected", L, JOB_PRESENTING, 0, JOB_NEXT_ITEM, false, false},
        {"display only", L | kFrameDisplayOnly, JOB_PRESENTING, 0, JOB_PRESENTING, false, false},
        {"end of items", L | kFrameLastOfJob, JOB_PRESENTING, 0, JOB_END_OF_ITEMS, true, true},
        {"end of items, display only", L | kFrameLastOfJob | kFrameDisplayOnly, JOB_PRESENTING, 0, JOB_PRESENTING,
         false, false},
        {"a response expected", L, JOB_PRESENTING, 1, JOB_PRESENTING, false, false},
        // The job's last item ends through its response, even before its clock on has run.
        {"end of items, a response expected", L | kFrameLastOfJob, JOB_PRESENTING, 1, JOB_PRESENTING, false, true},
        {"waiting for the response", L | kFrameLastOfJob, JOB_RESPONSE_WAIT, 1, JOB_RESPONSE_WAIT, false, true},
        {"terminating", L | kFrameLastOfJob, JOB_TERMINATE, 0, JOB_TERMINATE, false, true},
        {"stopped", L, JOB_STOPPED, 0, JOB_STOPPED, false, false},
        {"bell", L | kFrameBell, JOB_PRESENTING, 0, JOB_NEXT_ITEM, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        begin(1);
        job().cr_indicator = c.cr_indicator;
        job_flags.current_item.store(7);
        frame(3, 0, c.flags);
        queue();
        force_job_state(c.state_before);
        idle_until(after_tick(4));
        EXPECT_EQ(job_state.load(), c.state_after);
        EXPECT_EQ(job_flags.items_in_flight.load(), 0);
        EXPECT_EQ(job_flags.bell_request.load(), c.bell);
        EXPECT_EQ(job().last_item.load(), c.last_item);
        TearDown();
    }
}

// A continue frame grants the next item's request and leaves its tick as that item's base;
// without one the base is the item start (REQUESTSCHEDULED) or the current tick.
TEST_F(SchedulerTest, ContinueFrameLeavesTheNextItemsBaseTick) {
    begin(1);
    frame(3, 0, runner::kFrameLastOfItem | runner::kFrameComposed | runner::kFrameContinue);
    queue();
    idle_until(after_tick(4));
    EXPECT_TRUE(runner::job_flags.request.load());
    EXPECT_EQ(runner::item_base_tick(), 3);
    EXPECT_EQ(runner::item_base_tick(), core::retrace_ticks()) << "the continue base is used once";
    runner::job_settings().job_flags |= runner::kFlagRequestScheduled;
    runner::job().item_start_tick = 2;
    EXPECT_EQ(runner::item_base_tick(), 2);
}

// Flip refusals are retried for 100 ms; a refused-flips error is recorded only when the frame
// was due by the time the flip went through (or was abandoned).
TEST_F(SchedulerTest, RefusedFlipsAreRecordedOnlyWhenTheFrameWasDue) {
    struct Case {
        double busy_until_ms;  // sim ms; flips are refused from 1092 ms (tick 9 is near 1090.5 ms)
        bool recorded;
    };
    for (const Case& c : {Case{1099.0, false}, Case{1102.0, true}, Case{1212.0, true}}) {
        SCOPED_TRACE(c.busy_until_ms);
        sim::Config cfg;
        cfg.display.flip_busy = {{1092000000, int64_t(c.busy_until_ms * 1e6)}};
        begin(2, cfg);
        frame(10, kRed);
        frame(30, kGreen, runner::kFrameLastOfItem);
        queue();
        copy_until(after_tick(10));
        std::vector<std::string> lines = report();
        if (!c.recorded) {
            EXPECT_TRUE(lines.empty());
        } else {
            // The flip is first tried sleep_ms after tick 9 and given up after 100 ms.
            const double first_try = tick_ms(9) + origin_ms + 7.0;
            const double refused = std::min(c.busy_until_ms - first_try, 100.0);
            ASSERT_GE(lines.size(), 2u);
            double ms = 0.0;
            ASSERT_EQ(std::sscanf(lines[1].c_str(), " %lfms of refused video flips occured", &ms), 1) << lines[1];
            EXPECT_NEAR(ms, refused, 0.01);
        }
        TearDown();
    }
}

// The frames of the job are freed while the callback sleeps before a flip: the callback ends
// its walk instead of following the freed element.
TEST_F(SchedulerTest, FramesFreedDuringTheSleepBeforeAFlipEndTheWalk) {
    begin(2);
    frame(10, kRed);
    frame(12, kGreen, runner::kFrameLastOfItem);
    queue();
    copy_until(after_tick(9, 2.0));  // the callback of tick 9 sleeps until 7 ms after the tick
    runner::frame_pool_release();
    idle_until(after_tick(12));
    EXPECT_TRUE(sim::visible_pages().empty());
    EXPECT_EQ(runner::frame_pool().queue_first, nullptr);
}

// A one-off text line is rendered alone and shown after its delay, never recorded late and
// never moving the job; clearing all buffers fills every page and the drawing surface.
class SchedulerTextTest : public SchedulerTest {
protected:
    void begin_text(int n) {
        begin(n);
        runner::DocumentTables& t = runner::document_tables();
        t = runner::DocumentTables{};
        t.fonts = {{0, "Arial", 32, 0, 2}};
        t.colors = {{0, 0, 0}};
        runner::job_settings().default_font = 0;
        runner::job_settings().default_font_size = 24;
        runner::job_settings().background_color = 0x0000FF;  // red, as 0x00BBGGRR
        runner::render_state().hooks = runner::RenderHooks{};
        ASSERT_TRUE(runner::render_begin(nullptr, kWidth, kLines, 32, n));
        runner::frame_pool().release_surface = release_surface;
    }
};

TEST_F(SchedulerTextTest, TextLineIsShownAfterItsDelay) {
    begin_text(2);
    idle_until(after_tick(3));
    runner::force_job_state(runner::JOB_AWAIT_REQUEST);
    const int32_t now = core::retrace_ticks();
    ASSERT_TRUE(runner::queue_text_line(0, runner::kFrameLastOfItem | runner::kFrameDisplayOnly, 2, "Hello"));
    const Frame* f = runner::frame_pool().queue_last;
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->start_tick, now + 2);
    EXPECT_TRUE(f->flags & runner::kFrameStatisticsLine);
    copy_until(after_tick(now + 3));
    std::vector<Shown> s = shown();
    ASSERT_EQ(s.size(), 1u) << text(s);
    EXPECT_EQ(s[0].tick, now + 2);
    EXPECT_EQ(runner::job_state.load(), runner::JOB_AWAIT_REQUEST);
    EXPECT_TRUE(report().empty());
}

// A one-off display keeps its duration: when a line is flipped late (not copied in time, or
// due on the tick of another line's flip) the lines queued with and after it move with it,
// without a report; two lines due on one tick are flipped on two ticks, the callback never
// waiting for a pending flip.
TEST_F(SchedulerTextTest, TextLinesKeepTheirDurationWhenOneIsLate) {
    using runner::kFrameDisplayOnly;
    using runner::kFrameLastOfItem;
    struct Line {
        int delay;
        uint32_t flags;
        const char* text;
        int shown;  // ticks after the base; -1 not shown
    };
    struct Case {
        const char* what;
        bool late_copier;  // the copier starts 8 ms into the tick after the base + 1
        std::vector<Line> lines;
    };
    const Case cases[] = {
        {"the text is copied too late for its tick", true,
         {{2, kFrameDisplayOnly, "Correct", 3}, {7, kFrameDisplayOnly | kFrameLastOfItem, "", 8}}},
        {"a clearing line and the text due on one tick", false,
         {{2, kFrameDisplayOnly, "", 2},
          {2, kFrameDisplayOnly, "Correct", 3},
          {7, kFrameDisplayOnly | kFrameLastOfItem, "", 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        begin_text(2);
        idle_until(after_tick(3));
        runner::force_job_state(runner::JOB_AWAIT_REQUEST);
        const int32_t base = core::retrace_ticks();
        for (const Line& l : c.lines) ASSERT_TRUE(runner::queue_text_line_at(base, 0, l.flags, l.delay, l.text));
        if (c.late_copier) idle_until(after_tick(base + 1, 8.0));
        copy_until(after_tick(base + 10));
        std::vector<Shown> s = shown();
        ASSERT_EQ(s.size(), c.lines.size()) << text(s);
        for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].tick - base, c.lines[i].shown) << i << text(s);
        EXPECT_TRUE(report().empty());
        TearDown();
    }
}

// The feedback step counts both of its lines from one tick, however long each takes to
// render: the text is cleared exactly the feedback duration after it appears.
TEST_F(SchedulerTextTest, FeedbackIsShownForItsDuration) {
    begin_text(2);
    static int rendered;
    rendered = 0;
    runner::render_state().hooks.frame_done = [](Frame&, const runner::FrameRect&) {
        if (++rendered == 2) platform::sleep_ms(11);  // the clearing line takes more than a refresh
        return true;
    };
    runner::job_settings().feedback_duration = 5;
    runner::job_flags.current_item.store(12);
    runner::job().cr_indicator = 1;
    idle_until(after_tick(3));
    runner::force_job_state(runner::JOB_FEEDBACK);
    ASSERT_TRUE(runner::rt_store_put(12, 523.4));
    runner::feedback_step();
    EXPECT_EQ(runner::job_flags.items_in_flight.load(), 1);
    copy_until([] { return runner::job_flags.items_in_flight.load() == 0; });
    std::vector<Shown> s = shown();
    ASSERT_EQ(s.size(), 2u) << text(s);
    EXPECT_EQ(s[1].tick - s[0].tick, 5) << text(s);
    runner::item_result_reset();
    runner::responses_reset();
}

TEST_F(SchedulerTextTest, ClearAllBuffersFillsEveryPageOrReportsTheOneItCouldNotFill) {
    struct Case {
        int missing_page;
        const char* message;  // start of the fatal error's text; none when null
    };
    for (const Case& c : {Case{-1, nullptr}, Case{2, "GetDC for bbuffer 2 memory surface failed!"},
                          Case{0, "GetDC for primary memory surface failed!"}}) {
        SCOPED_TRACE(c.missing_page);
        begin_text(3);
        sim::config().display.missing_page = c.missing_page;
        const bool ok = runner::clear_all_buffers();
        EXPECT_EQ(ok, c.message == nullptr);
        if (c.message) {
            ASSERT_FALSE(sim::message_boxes().empty());
            EXPECT_EQ(sim::message_boxes().back().text.rfind(c.message, 0), 0u) << sim::message_boxes().back().text;
        } else {
            for (int i = 0; i <= 3; ++i) {
                const platform::Image* page = platform::display().page(i);
                ASSERT_NE(page, nullptr);
                EXPECT_EQ(platform::image_get_pixel(*page, kWidth / 2, kLines / 2), kRed) << "page " << i;
            }
            EXPECT_EQ(platform::image_get_pixel(*runner::render_state().drawing, 3, 3), kRed);
            EXPECT_TRUE(runner::render_state().buffers[0].plain);
        }
        TearDown();
    }
}

}  // namespace
