// A simulated run of 1 000 items through the frame scheduler at 60, 144 and 240 Hz: the real
// retrace thread on the simulated display, the millisecond dispatch handler, and a job loop
// that queues each item when the previous one is done and copies bands in between. Each item
// is a fixation, a clock-on target and a blank, full-screen frames of 640 x 480 at 32 bits.
// Reported: frames late (display errors), the simulated time, and the wall time it took per
// simulated minute.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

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

namespace {

constexpr int kWidth = 640;
constexpr int kLines = 480;
constexpr int kItems = 1000;

void release_surface(runner::Frame& f) { runner::release_frame_surface(f); }

void add_frame(int tick, uint32_t colour, uint32_t flags) {
    runner::Frame* f = runner::element_add_to_item();
    if (!f) return;
    f->start_tick = tick;
    f->flags = flags;
    auto* img = new platform::Image;
    platform::image_create(img, kWidth, kLines, 32);
    platform::image_fill(*img, {0, 0, kWidth, kLines}, colour);
    f->surface = img;
    f->screen = {0, 0, kWidth, kLines};
}

int count_late_lines() {
    runner::diag_clear();
    runner::display_error_report();
    int late = 0;
    for (const std::string& l : runner::diag_lines())
        if (l.find("moved into video memory") != std::string::npos) ++late;
    return late;
}

void BM_SimulatedRun(benchmark::State& state) {
    const int hz = static_cast<int>(state.range(0));
    const double refresh_ms = 1000.0 / hz;
    for (auto _ : state) {
        sim::Config cfg;
        cfg.display.refresh_ms = refresh_ms;
        cfg.display.modes = {{kWidth, kLines, 32, hz}};
        cfg.record_switches = false;
        sim::begin(cfg);
        core::timebase_init(nullptr);
        runner::restore_defaults();
        runner::job_settings().video_mode = runner::VideoMode{kWidth, kLines, kLines, 32, hz};
        // As the utility tunes a mode: sleep the whole milliseconds of the interval less 3.
        const uint32_t sleep_ms = refresh_ms > 4.0 ? uint32_t(refresh_ms) - 3 : 1;
        runner::job().tuning = core::Tuning{sleep_ms, refresh_ms + 0.3, 96, refresh_ms};
        runner::frame_pool().release_surface = release_surface;
        platform::Display& d = platform::display();
        d.acquire_exclusive(0);
        d.set_mode({kWidth, kLines, 32, hz});
        d.create_flip_chain(3);
        core::mscallback_start(nullptr, runner::ms_tick_handler);
        const core::VideoMode mode{kWidth, kLines, kLines, 32, hz};
        core::retrace_start(nullptr, platform::ThreadPriority::AboveNormal, runner::tick_callback, 0,
                            "0 Primary Display", mode, false, &runner::job().tuning,
                            &runner::scheduler_retrace_counters());

        // A fixation of about 300 ms and a target of about 500 ms, whatever the rate; the blank
        // ends the item as soon as it is shown.
        const int fix = int(0.3 * hz), target = int(0.5 * hz);
        int late = 0;
        const double sim_start = core::timebase_ms();
        const auto wall_start = std::chrono::steady_clock::now();
        for (int item = 1; item <= kItems; ++item) {
            runner::job_flags.current_item.store(item);
            add_frame(2, 0x404040, 0);
            add_frame(2 + fix, 0xFFFFFF, runner::kFrameClockOn);
            add_frame(2 + fix + target, 0x000000, runner::kFrameLastOfItem);
            runner::force_job_state(runner::JOB_BUILD_ITEM);
            runner::queue_item(core::retrace_ticks());
            // As the job loop does: a pass that took no time costs 0.1 ms.
            while (runner::job_flags.items_in_flight.load() > 0) {
                const int64_t before = platform::counter();
                runner::band_copy_step();
                if (platform::counter() == before) platform::sleep_for_ns(100000);
            }
            late += count_late_lines();
        }
        const double sim_ms = core::timebase_ms() - sim_start;
        const double wall_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start).count();

        core::retrace_stop();
        core::mscallback_stop();
        runner::frame_pool_release();
        runner::dispatch_free_tables();
        runner::scheduler_reset();
        runner::set_job_state(runner::JOB_STOPPED);
        sim::end();

        state.counters["frames_late"] = late;
        state.counters["sim_s"] = sim_ms / 1000.0;
        state.counters["wall_ms_per_sim_min"] = wall_ms / (sim_ms / 60000.0);
    }
}

}  // namespace

BENCHMARK(BM_SimulatedRun)->Arg(60)->Arg(144)->Arg(240)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
