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
#include "runner/present/dispatch.h"
#include "runner/base/job_settings.h"
#include "runner/present/display_errors.h"
#include "runner/base/frame.h"
#include "runner/present/render.h"
#include "runner/present/scheduler.h"
#include "runner/base/diag.h"
#include "runner/shell/job.h"
#include "runner/base/job_state.h"
#include "tests/swarm/swarm.h"

namespace {

using runner::Frame;

constexpr double kRefreshMs = 10.0;
constexpr int kWidth = 160;
constexpr int kLines = 120;
constexpr int kBandLines = 10;

struct TickSeen {
    int32_t tick;
    double ms;
};
struct Dispatched {
    int type;
    double due;
};

std::vector<TickSeen> g_ticks;
std::vector<Dispatched> g_dispatched;
int64_t g_callback_delay_ns = 0;  // the retrace thread is held up this long before each callback

void test_tick() {
    if (g_callback_delay_ns > 0) platform::sleep_for_ns(g_callback_delay_ns);
    TickSeen t{};
    core::retrace_snapshot(&t.tick, &t.ms);
    g_ticks.push_back(t);
    runner::tick_callback();
}
void record_dispatch(int type, double due, double) { g_dispatched.push_back({type, due}); }
void ignore_output(uint32_t) {}
void release_surface(Frame& f) { runner::release_frame_surface(f); }

struct Shown {
    int tick;
    uint32_t top;
    uint32_t bottom;
};

std::string text(const std::vector<Shown>& s) {
    std::string t;
    char b[64];
    for (const Shown& x : s) {
        std::snprintf(b, sizeof b, " [tick %d: %06x/%06x]", x.tick, unsigned(x.top), unsigned(x.bottom));
        t += b;
    }
    return t;
}

// One seeded world of a 160 x 120 display at 100 Hz with the timing threads running.
class World {
public:
    World(uint64_t seed, int back_buffers) {
        sim::Config cfg;
        cfg.seed = seed;
        cfg.display.refresh_ms = kRefreshMs;
        cfg.display.modes = {{kWidth, kLines, 32, 100}};
        cfg.display.keep_pixels = true;
        cfg.record_switches = false;
        sim::begin(cfg);
        EXPECT_TRUE(core::timebase_init(nullptr));
        origin_ms_ = double(sim::now_ns()) / 1e6 - core::timebase_ms();
        g_ticks.clear();
        g_dispatched.clear();
        g_callback_delay_ns = 0;
        runner::reset_job();
        runner::reset_job_settings();
        runner::diag_clear();
        runner::job_settings().video_mode = runner::VideoMode{kWidth, kLines, kLines, 32, 100};
        runner::job().tuning = core::Tuning{7, kRefreshMs + 0.3, kBandLines, kRefreshMs};
        runner::scheduler_reset();
        runner::display_errors_reset();
        runner::frame_pool().release_surface = release_surface;
        platform::Display& d = platform::display();
        EXPECT_EQ(d.acquire_exclusive(0), 0);
        EXPECT_EQ(d.set_mode({kWidth, kLines, 32, 100}), 0);
        EXPECT_EQ(d.create_flip_chain(back_buffers), 0);
        runner::set_dispatch_observer(record_dispatch);
        runner::set_output_writer(ignore_output);
        EXPECT_TRUE(core::mscallback_start(nullptr, runner::ms_tick_handler));
        const core::VideoMode mode{kWidth, kLines, kLines, 32, 100};
        EXPECT_TRUE(core::retrace_start(nullptr, platform::ThreadPriority::AboveNormal, test_tick, 0,
                                        "0 Primary Display", mode, false, &runner::job().tuning,
                                        &runner::scheduler_retrace_counters()));
    }
    ~World() {
        core::retrace_stop();
        core::mscallback_stop();
        runner::report_posted_fatal_error();
        runner::frame_pool_release();
        runner::dispatch_free_tables();
        runner::set_dispatch_observer(nullptr);
        runner::set_output_writer(nullptr);
        runner::scheduler_hooks() = runner::SchedulerHooks{};
        runner::scheduler_reset();
        runner::display_errors_reset();
        runner::render_end();
        runner::reset_job_settings();
        runner::set_job_state(runner::JOB_STOPPED);
        runner::diag_clear();
        sim::end();
    }

    Frame* frame(int tick, uint32_t colour, uint32_t flags = 0) {
        Frame* f = runner::element_add_to_item();
        EXPECT_NE(f, nullptr);
        f->start_tick = tick;
        f->flags = flags;
        auto* img = new platform::Image;
        EXPECT_TRUE(platform::image_create(img, kWidth, kLines, 32));
        platform::image_fill(*img, {0, 0, kWidth, kLines}, colour);
        f->surface = img;
        f->screen = {0, 0, kWidth, kLines};
        return f;
    }
    void queue() {
        runner::force_job_state(runner::JOB_BUILD_ITEM);
        runner::queue_item(0);
    }
    // The job loop's band copier until done() holds; poll_ns between steps when given. A step
    // that took no time costs a pass of the job loop (0.1 ms), as in the job loop itself.
    void copy_until(const std::function<bool()>& done, int64_t poll_ns = 0) {
        while (!done()) {
            const int64_t before = platform::counter();
            runner::band_copy_step();
            if (platform::counter() == before) platform::sleep_for_ns(100000);
            int waiting = 0;
            for (const Frame* f = runner::frame_pool().queue_first; f; f = f->next) {
                const uint32_t fl = f->flags;
                if ((fl & runner::kFrameReady) && !(fl & (runner::kFrameFlipped | runner::kFrameDone))) ++waiting;
            }
            max_waiting = std::max(max_waiting, waiting);
            if (poll_ns > 0) platform::sleep_for_ns(poll_ns);
        }
    }
    void idle_until(const std::function<bool()>& done) {
        while (!done()) platform::sleep_for_ns(100000);
    }
    static bool seen(int32_t tick) { return !g_ticks.empty() && g_ticks.back().tick >= tick; }
    static std::function<bool()> after_tick(int32_t tick, double ms = 0.0) {
        return [tick, ms] { return seen(tick) && core::timebase_ms() >= tick_ms(tick) + ms; };
    }
    static double tick_ms(int32_t tick) {
        for (const TickSeen& t : g_ticks)
            if (t.tick == tick) return t.ms;
        ADD_FAILURE() << "tick " << tick << " not seen";
        return 0.0;
    }
    // Every visible page with the tick whose blank showed it.
    std::vector<Shown> shown() const {
        std::vector<Shown> out;
        for (const sim::VisiblePage& v : sim::visible_pages()) {
            const double at = double(v.time_ns) / 1e6 - origin_ms_;
            int tick = -1;
            for (const TickSeen& t : g_ticks)
                if (t.ms >= at && t.ms < at + kRefreshMs / 2) tick = t.tick;
            out.push_back({tick, platform::image_get_pixel(*v.pixels, 0, 0),
                           platform::image_get_pixel(*v.pixels, kWidth - 1, kLines - 1)});
        }
        return out;
    }
    static std::vector<std::string> report() {
        runner::diag_clear();
        runner::display_error_report();
        return runner::diag_lines();
    }

    int max_waiting = 0;

private:
    double origin_ms_ = 0.0;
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
