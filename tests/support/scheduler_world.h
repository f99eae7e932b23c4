// A small world for the frame scheduler: a 160 x 120 display at 100 Hz on the simulated
// platform, the real retrace thread and millisecond dispatch running, and the band copier
// driven by the test as the job loop drives it. Frames are solid pictures of their own colour,
// so every page that became visible tells which frame it shows and whether it shows the whole
// of it. The scheduler's tests and its swarm runs share it.
#pragma once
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
#include "platform/sim/sim.h"
#include "runner/base/diag.h"
#include "runner/base/frame.h"
#include "runner/base/job_settings.h"
#include "runner/base/job_state.h"
#include "runner/present/dispatch.h"
#include "runner/present/display_errors.h"
#include "runner/present/render.h"
#include "runner/present/scheduler.h"
#include "runner/shell/job_runtime.h"

namespace scheduler_world {

using runner::Frame;

inline constexpr double kRefreshMs = 10.0;
inline constexpr int kWidth = 160;
inline constexpr int kLines = 120;
inline constexpr int kBandLines = 10;  // twelve bands per frame

struct TickSeen {
    int32_t tick;
    double ms;
};
struct Dispatched {
    int type;
    double due;
};
struct SoundStart {
    int32_t tick;
    double start;
};
// What a visible page showed: at which tick, and the colours of its first and last lines.
struct Shown {
    int tick;
    uint32_t top;
    uint32_t bottom;
};

// What the world's threads recorded, and how the test holds them up.
inline std::vector<TickSeen> g_ticks;
inline std::vector<Dispatched> g_dispatched;
inline std::vector<uint32_t> g_outputs;
inline std::vector<SoundStart> g_sound_starts;
inline platform::Event g_sound_event;
inline int64_t g_callback_delay_ns = 0;  // the retrace thread is held up this long before each callback
inline int32_t g_stall_tick = -1;        // after the callback of this tick it loses the CPU for
inline int64_t g_stall_ms = 0;           // g_stall_ms

inline void test_tick() {
    if (g_callback_delay_ns > 0) platform::sleep_for_ns(g_callback_delay_ns);
    TickSeen t{};
    core::retrace_snapshot(&t.tick, &t.ms);
    g_ticks.push_back(t);
    runner::tick_callback();
    if (t.tick == g_stall_tick) platform::sleep_ms(g_stall_ms);
}
inline void record_dispatch(int type, double due, double) { g_dispatched.push_back({type, due}); }
inline void record_output(uint32_t v) { g_outputs.push_back(v); }
inline platform::Event* record_sound_start(Frame&, double start) {
    g_sound_starts.push_back({core::retrace_ticks(), start});
    return &g_sound_event;
}
inline void release_surface(Frame& f) { runner::release_frame_surface(f); }

inline std::string text(const std::vector<Shown>& s) {
    std::string t;
    char b[64];
    for (const Shown& x : s) {
        std::snprintf(b, sizeof b, " [tick %d: %06x/%06x]", x.tick, unsigned(x.top), unsigned(x.bottom));
        t += b;
    }
    return t;
}

class SchedulerWorld {
public:
    // Starts the world with n back buffers (cfg gives the seed and anything else; its display
    // is set here).
    void begin(int back_buffers, sim::Config cfg = {}) {
        cfg.display.refresh_ms = kRefreshMs;
        cfg.display.modes = {{kWidth, kLines, 32, 100}};
        cfg.display.keep_pixels = true;
        sim::begin(cfg);
        ASSERT_TRUE(core::timebase_init(nullptr));
        origin_ms = double(sim::now_ns()) / 1e6 - core::timebase_ms();
        g_ticks.clear();
        g_dispatched.clear();
        g_outputs.clear();
        g_sound_starts.clear();
        g_sound_event.reset();
        g_callback_delay_ns = 0;
        g_stall_tick = -1;
        max_waiting = 0;
        runner::restore_defaults();
        runner::job_settings().video_mode = runner::VideoMode{kWidth, kLines, kLines, 32, 100};
        runner::job().tuning = core::Tuning{7, kRefreshMs + 0.3, kBandLines, kRefreshMs};
        runner::frame_pool().release_surface = release_surface;

        platform::Display& d = platform::display();
        ASSERT_EQ(d.acquire_exclusive(0), 0);
        ASSERT_EQ(d.set_mode({kWidth, kLines, 32, 100}), 0);
        ASSERT_EQ(d.create_flip_chain(back_buffers), 0);

        runner::set_dispatch_observer(record_dispatch);
        runner::set_output_writer(record_output);
        ASSERT_TRUE(core::mscallback_start(nullptr, runner::ms_tick_handler));
        const core::VideoMode mode{kWidth, kLines, kLines, 32, 100};
        ASSERT_TRUE(core::retrace_start(nullptr, platform::ThreadPriority::AboveNormal, test_tick, 0,
                                        "0 Primary Display", mode, false, &runner::job().tuning,
                                        &runner::scheduler_retrace_counters()));
    }

    // Stops the threads, frees what the world holds and ends the simulation. Idempotent.
    void end() {
        if (!sim::active()) return;
        core::retrace_stop();
        core::mscallback_stop();
        runner::report_posted_fatal_error();
        runner::frame_pool_release();
        runner::dispatch_free_tables();
        runner::set_dispatch_observer(nullptr);
        runner::set_output_writer(nullptr);
        runner::scheduler_hooks() = runner::SchedulerHooks{};
        runner::render_end();
        runner::restore_defaults();
        sim::end();
    }

    // A frame of the item being built: a solid picture of its colour over the whole screen.
    Frame* frame(int tick, uint32_t colour, uint32_t flags = 0) {
        Frame* f = runner::element_add_to_item();
        EXPECT_NE(f, nullptr);
        if (!f) return nullptr;
        f->start_tick = tick;
        f->flags = flags;
        if (!(flags & (runner::kFrameComposed | runner::kFrameSound))) {
            auto* img = new platform::Image;
            EXPECT_TRUE(platform::image_create(img, kWidth, kLines, 32));
            platform::image_fill(*img, {0, 0, kWidth, kLines}, colour);
            f->surface = img;
            f->screen = {0, 0, kWidth, kLines};
        }
        return f;
    }
    // Queues the item list as the item code does at the end of JOB_BUILD_ITEM.
    void queue(int32_t base = 0) {
        runner::force_job_state(runner::JOB_BUILD_ITEM);
        runner::queue_item(base);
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
    // Without a copier: only the timing threads run.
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

    // Every visible page, with the tick whose blank showed it.
    std::vector<Shown> shown() const {
        std::vector<Shown> out;
        for (const sim::VisiblePage& v : sim::visible_pages()) {
            const double at = double(v.time_ns) / 1e6 - origin_ms;
            int tick = -1;
            for (const TickSeen& t : g_ticks)
                if (t.ms >= at && t.ms < at + kRefreshMs / 2) tick = t.tick;
            out.push_back({tick, platform::image_get_pixel(*v.pixels, 0, 0),
                           platform::image_get_pixel(*v.pixels, kWidth - 1, kLines - 1)});
        }
        return out;
    }
    // The display error report's lines.
    static std::vector<std::string> report() {
        runner::diag_clear();
        runner::display_error_report();
        return runner::diag_lines();
    }

    double origin_ms = 0.0;  // the simulation's clock at the timebase's zero, in ms
    int max_waiting = 0;     // most frames copied and waiting for their flip at once
};

}  // namespace scheduler_world
