// The frame scheduler's scenarios (the real retrace thread on the simulated display, the
// millisecond dispatch on the simulated timer, the band copier driven as the job loop drives
// it) under many seeds. Every run: each frame shown whole at its tick, or at the tick the
// display error report gives it; the clock-on and output dispatches due at the frame's tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/retrace.h"
#include "core/timebase.h"
#include "platform/image.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "runner/shell/job_runtime.h"
#include "runner/present/dispatch.h"
#include "runner/base/job_settings.h"
#include "runner/present/display_errors.h"
#include "runner/base/frame.h"
#include "runner/present/render.h"
#include "runner/present/scheduler.h"
#include "runner/base/diag.h"
#include "runner/shell/job.h"
#include "runner/base/job_state.h"
#include "tests/support/scheduler_world.h"
#include "tests/swarm/swarm.h"

namespace {

using namespace scheduler_world;

// One seeded world of the scheduler.
class World : public SchedulerWorld {
public:
    World(uint64_t seed, int back_buffers) {
        sim::Config cfg;
        cfg.seed = seed;
        cfg.record_switches = false;
        begin(back_buffers, cfg);
    }
    ~World() { end(); }
};

// Lateness in ticks that the report's line gives ("  moved into video memory 2 ticks late"), 0
// without such a line.
int reported_late(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
        int ticks = 0;
        if (std::sscanf(l.c_str(), "  moved into video memory %d tick", &ticks) == 1) return ticks;
    }
    return 0;
}

// The frames of an item, due at their ticks: each shown whole, at its tick or, when the report
// (its lines given) names a frame late by L ticks, L ticks later. The late frame itself may come
// one tick after that: L counts from tick T to the flip, and a flip shows at the next blank.
void expect_shown_at_their_ticks(const World& w, const std::vector<int>& ticks, const std::vector<uint32_t>& colours,
                                 const std::vector<std::string>& report) {
    const std::vector<Shown> s = w.shown();
    ASSERT_EQ(s.size(), ticks.size()) << text(s);
    const int late = reported_late(report);
    for (size_t i = 0; i < s.size(); ++i) {
        EXPECT_EQ(s[i].top, colours[i]) << text(s);
        EXPECT_EQ(s[i].bottom, colours[i]) << text(s);
        const int d = s[i].tick - ticks[i];
        EXPECT_TRUE(d == 0 || (late > 0 && (d == late || d == late + 1)))
            << "frame " << i << " due at " << ticks[i] << ", " << late << " late reported:" << text(s);
    }
}

constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00;
const uint32_t kShades[] = {0x110000, 0x220000, 0x330000, 0x440000, 0x550000, 0x660000};

// A frame due at T with its clock on and output: visible at T, both dispatches due at the time
// of tick T, the job in its response window.
void clock_on_frame(uint64_t seed) {
    World w(seed, 2);
    runner::job().cr_indicator = 1;
    Frame* a = w.frame(10, kRed, runner::kFrameClockOn | runner::kFrameOutput);
    a->output_code = 0x5A;
    w.frame(15, kGreen, runner::kFrameLastOfItem);
    w.queue();
    w.copy_until(World::after_tick(17));
    const std::vector<std::string> report = World::report();
    EXPECT_TRUE(report.empty());
    expect_shown_at_their_ticks(w, {10, 15}, {kRed, kGreen}, report);
    const double due = World::tick_ms(9) + kRefreshMs;
    // The tick is counted where the retrace thread sees the blank end: a poll's cost later or
    // sooner from one tick to the next.
    EXPECT_NEAR(due, World::tick_ms(10), 0.02);
    ASSERT_EQ(g_dispatched.size(), 2u);
    for (const Dispatched& d : g_dispatched) EXPECT_DOUBLE_EQ(d.due, due) << "type " << d.type;
    EXPECT_DOUBLE_EQ(runner::scheduler_clock_on_ms(), due);
    EXPECT_EQ(runner::job_state.load(), runner::JOB_RESPONSE_WAIT);
    EXPECT_EQ(runner::job_flags.items_in_flight.load(), 0);
}

// Six frames two ticks apart through n back buffers, with and without a late callback and a
// polling copier: at most n wait copied, each shown whole at its tick.
void frames_through_the_chain(uint64_t seed) {
    struct Case {
        int n;
        int64_t callback_delay_ns;
        int64_t poll_ns;
    };
    for (const Case& c : {Case{1, 0, 0}, Case{3, 0, 0}, Case{2, 500000, 200000}}) {
        SCOPED_TRACE("n " + std::to_string(c.n) + ", delay " + std::to_string(c.callback_delay_ns));
        World w(seed, c.n);
        g_callback_delay_ns = c.callback_delay_ns;
        std::vector<int> ticks;
        std::vector<uint32_t> colours;
        for (int i = 0; i < 6; ++i) {
            w.frame(10 + 2 * i, kShades[i], i == 5 ? runner::kFrameLastOfItem : 0);
            ticks.push_back(10 + 2 * i);
            colours.push_back(kShades[i]);
        }
        w.queue();
        w.copy_until(World::after_tick(22), c.poll_ns);
        EXPECT_LE(w.max_waiting, c.n);
        const std::vector<std::string> report = World::report();
        EXPECT_TRUE(report.empty());
        expect_shown_at_their_ticks(w, ticks, colours, report);
    }
}

// A copier that starts too late for the first frame: the report names it late, and both frames
// are shown whole where that lateness puts them.
void late_copier(uint64_t seed) {
    struct Case {
        int32_t copier_tick;  // the copier starts 8 ms into this tick
        int late;
    };
    for (const Case& c : {Case{9, 1}, Case{11, 3}}) {
        SCOPED_TRACE(c.copier_tick);
        World w(seed, 2);
        w.frame(10, kRed);
        w.frame(15, kGreen, runner::kFrameLastOfItem);
        w.queue();
        w.idle_until(World::after_tick(c.copier_tick, 8.0));
        w.copy_until(World::after_tick(15 + c.late + 2));
        const std::vector<std::string> report = World::report();
        EXPECT_EQ(reported_late(report), c.late);
        expect_shown_at_their_ticks(w, {10, 15}, {kRed, kGreen}, report);
    }
}

// A display queued while the previous frame's flip is on its way lands in the page the next
// flip shows.
void copy_during_a_flip(uint64_t seed) {
    World w(seed, 2);
    g_callback_delay_ns = 500000;
    w.frame(10, kRed, runner::kFrameLastOfItem | runner::kFrameDisplayOnly);
    w.queue();
    w.copy_until(World::after_tick(9, 8.0), 200000);
    w.frame(14, kGreen, runner::kFrameLastOfItem | runner::kFrameDisplayOnly);
    w.queue();
    w.copy_until(World::after_tick(16), 200000);
    expect_shown_at_their_ticks(w, {10, 14}, {kRed, kGreen}, World::report());
}

TEST(PresentSwarm, ClockOnFrame) { swarm::run(10001, 300, clock_on_frame); }
TEST(PresentSwarm, FramesThroughTheChain) { swarm::run(20001, 200, frames_through_the_chain); }
TEST(PresentSwarm, LateCopier) { swarm::run(30001, 200, late_copier); }
TEST(PresentSwarm, CopyDuringAFlip) { swarm::run(40001, 300, copy_during_a_flip); }

}  // namespace
