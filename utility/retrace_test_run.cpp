// The retrace test on the display: the retrace thread with the tuned values, a frame drawn and
// blitted in strips every second refresh interval, then the listing of the trace.
#include <algorithm>
#include <memory>

#include "core/report.h"
#include "core/retrace.h"
#include "core/timebase.h"
#include "platform/platform.h"
#include "utility/glyphs.h"
#include "utility/retrace_tune.h"
#include "utility/video_modes.h"

namespace utility {

namespace {

constexpr platform::Window kOwner = nullptr;
constexpr int kViewTextPx = 32;  // the text height of the frame's lines

// Waits until the tick count differs from `from`, at most 1000 ms.
bool wait_tick_change(int32_t from) {
    // The limit keeps a thread that never counts from holding the caller; the 1 ms sleep gives
    // that thread processor time between looks.
    const double start = core::timebase_ms();
    while (core::retrace_ticks() == from) {
        if (core::timebase_ms() - start > 1000.0) return false;
        platform::sleep_ms(1);
    }
    return true;
}

// The frame's picture: the statistics, one centred line each, line k at k x (8/7 of the line
// height), on the background.
void draw_frame(DisplayCtx& ctx, const ViewState& v) {
    platform::Image& m = ctx.mem1;
    platform::image_fill(m, {0, 0, m.width, m.height}, platform::image_pixel_of(m, 0x000040));
    Face* face = face_for("Times New Roman");
    // Multiplied before dividing, since 8 / 7 alone would be 1 in integers. A line height of 35
    // gives a step of 40.
    const int step = line_metrics(face, kViewTextPx).height * 8 / 7;
    const std::vector<std::string> lines = view_lines(v);
    for (size_t k = 0; k < lines.size(); ++k) {
        const int y = int(k) * step;
        // Lines are placed downwards, so once one starts below the picture all later ones would
        // too.
        if (y >= m.height) break;
        draw_centred_line(m, face, lines[k], kViewTextPx, y, 0xE0C000);
    }
}

}  // namespace

// Starts the optional interval recorder and the optional retrace thread, then draws, blits and
// flips frames until enough ticks or frames are counted. The first frames only warm up: a reset in
// the loop clears the statistics and moves the starting point. The trace is listed after the
// display test has returned. The result is true only if everything asked for could be started.
bool run_retrace_test(const std::string& driver_name, int display, const core::VideoMode& mode,
                      const core::Tuning& tuning, const RetraceTestOptions& options, RetraceTestResult* result) {
    *result = RetraceTestResult{};
    if (!core::tuning_complete(tuning)) return false;
    if (!core::timebase_init(kOwner)) return false;
    // Emptied before the thread starts, so the listing cannot pick up entries of an earlier run.
    core::retrace_trace_reset();
    // The counters and the tuning copy are handed to the retrace thread by address. They live
    // outside the routine below, and retrace_stop is called before they go out of scope.
    core::RetraceCounters counters;
    core::Tuning current = tuning;
    run_display_test(display, mode, [&](DisplayCtx& ctx) {
        platform::Display& d = platform::display();
        const platform::ThreadPriority priority =
            options.time_critical ? platform::ThreadPriority::TimeCritical : platform::ThreadPriority::Highest;
        std::unique_ptr<IntervalRecorder> rec;
        if (options.ms_callback) {
            rec = std::make_unique<IntervalRecorder>();
            // Returning here leaves result->ran false, which becomes the function's own answer.
            if (!recorder_start(rec.get())) return;
        }
        // The first operand keeps the thread from being started when the test runs without it. If
        // the start fails, the recorder is already running and has to be stopped before leaving.
        if (options.retrace &&
            !core::retrace_start(kOwner, priority, nullptr, display, driver_name, mode, true, &current, &counters)) {
            if (rec) recorder_stop();
            return;
        }
        result->ran = true;
        // The operator's "A" count picks the view: the millisecond view first when it runs.
        const int adjust = options.ms_callback ? 1 : 0;
        // Lines the start up with a fresh tick. The result is not needed: if no tick comes within
        // the second, the loop's own time limit ends the test.
        if (options.retrace) wait_tick_change(core::retrace_ticks());
        double start_ms = core::timebase_ms();
        int32_t start_tick = core::retrace_ticks();
        int frame = 0;
        double frame_start = start_ms;
        // One frame is drawn per two refresh intervals, so 600 ticks are expected to take 300
        // frames.
        const int expected_frames = std::max(options.ticks / 2, 1);
        bool reset_done = false;
        // At least one line, because a strip height of 0 would never move the strip loop on.
        const int lines = std::max<int>(current.max_blit_lines, 1);
        double last_blt = 0.0, last_flip = 0.0;
        // A retrace thread that stops counting (a blank that never ends) must not hold the
        // screen for ever: the test ends after twice its planned time.
        const double give_up_ms = start_ms + 2.0 * (options.ticks + 2 * options.cycles_to_ignore + 10) * current.refresh_ms;
        for (;;) {
            // Both normal ends wait for the reset, so ticks and frames are counted from the new
            // starting point and not from the warm-up.
            if (reset_done && options.retrace && core::retrace_ticks() - start_tick >= options.ticks) break;
            // Without the retrace thread there are no ticks to count; each frame stands for two
            // intervals instead, so 600 ticks end after 300 frames.
            if (reset_done && !options.retrace && 2 * result->frames >= options.ticks) break;
            // This limit is fixed from the first start time and is not moved by the reset. For 600
            // ticks, 5 ignored cycles and 10 ms it is 2 x (600 + 10 + 10) x 10 = 12400 ms.
            if (core::timebase_ms() > give_up_ms) {
                core::report(kOwner, core::kFailure, "The retrace test ended after %d of %d retraces",
                             int(core::retrace_ticks() - start_tick), options.ticks);
                break;
            }
            // At most every second refresh interval.
            while (core::timebase_ms() - frame_start < 2.0 * current.refresh_ms) platform::sleep_ms(1);
            // Read again after the wait, so the next frame is spaced from when this one really
            // began.
            frame_start = core::timebase_ms();
            {
                ViewState v;
                int32_t ticks_now = 0;
                double last_ms = 0.0;
                // Count and time of the last tick are fetched in one call, so that the average
                // below divides matching values.
                core::retrace_snapshot(&ticks_now, &last_ms);
                v.millisec = frame_start - start_ms;
                v.retraces = ticks_now - start_tick;
                // Right after the reset no tick may have passed yet; dividing by 1 then avoids a
                // division by zero.
                v.ms_per_retrace = (last_ms - start_ms) / (v.retraces != 0 ? v.retraces : 1);
                v.certain = counters.multiple_misses.load();
                v.multiply = counters.repeated_timeouts.load();
                v.timed_out = counters.timed_out.load();
                v.last_blt = last_blt;
                v.last_flip = last_flip;
                v.blt = result->blit;
                v.flip = result->flip;
                v.retrace = options.retrace;
                v.ms_callback = options.ms_callback;
                v.adjust = adjust;
                // rec is null when the recorder was not asked for, and also when its restart at
                // the reset failed.
                if (rec) {
                    const std::vector<Bin> bins = recorder_bins(*rec);
                    v.ms_lines = bin_lines(bins_by_count(bins));
                    v.ms_lines.insert(v.ms_lines.begin(), stats_text(interval_stats(bins)));
                }
                draw_frame(ctx, v);
            }
            // frame is 1 on the first pass, so with 5 cycles to ignore the reset falls in the
            // fifth frame. With 0 the first test never matches, and the second one makes the reset
            // once frame exceeds the expected number; otherwise the normal ends could not be
            // reached.
            if (++frame == options.cycles_to_ignore || (!reset_done && frame > expected_frames)) {
                // The statistics start once the first frames have settled.
                core::retrace_trace_reset();
                counters.timed_out.store(0);
                counters.repeated_timeouts.store(0);
                counters.multiple_misses.store(0);
                result->blit = TwoLargest{};
                result->flip = TwoLargest{};
                start_ms = core::timebase_ms();
                start_tick = core::retrace_ticks();
                // The reset comes before this frame's blit and flip, so the same frame is the
                // first one counted.
                result->frames = 0;
                reset_done = true;
                if (rec) {
                    recorder_stop();
                    // If the restart fails, rec is dropped, and the later frames and the closing
                    // code carry on without the recorder.
                    if (!recorder_start(rec.get())) rec.reset();
                }
            }
            // With the retrace thread the picture goes in strips of at most max lines, each after
            // giving the others a turn; without it in one piece.
            const int strip_lines = options.retrace ? lines : ctx.mem1.height;
            double blit_total = 0.0;
            for (int top = 0; top < ctx.mem1.height; top += strip_lines) {
                if (options.retrace) platform::sleep_for_ns(0);
                // The last strip is cut at the bottom edge: 480 lines in strips of 100 end with
                // one from 400 to 480.
                const platform::Rect strip{0, top, ctx.mem1.width, std::min(top + strip_lines, ctx.mem1.height)};
                // Started after the turn given to other threads, so blit_total adds up the blits
                // alone and not the pauses between strips.
                const double t0 = core::timebase_ms();
                long code = 0;
                for (;;) {
                    code = d.blit(1, 0, top, ctx.mem1, strip);
                    if (code != platform::kDisplayErrWasStillDrawing || core::timebase_ms() - t0 > 1000.0) break;
                }
                blit_total += core::timebase_ms() - t0;
                if (code != 0) {
                    d.show_desktop();
                    core::report(kOwner, core::kFailure,
                                 options.retrace ? "Broken Blit to back surface failed %s" : "Blit to back surface failed %s",
                                 core::display_error_text(code).c_str());
                    break;
                }
            }
            two_largest_add(&result->blit, blit_total);
            last_blt = blit_total;
            // The flip time covers both the flip call and the wait for its completion.
            const double f0 = core::timebase_ms();
            long code = flip_wait();
            // Completion is waited for only if the flip was accepted; a refused one would leave
            // nothing to wait for.
            bool done = code == 0 && wait_flip_done();
            const double flip_ms = core::timebase_ms() - f0;
            if (code != 0) {
                d.show_desktop();
                core::report(kOwner, core::kFailure, "Flip failed %s", core::display_error_text(code).c_str());
            } else if (!done) {
                d.show_desktop();
                core::report(kOwner, core::kFailure, "Flip still not completed after 1000ms!");
            }
            two_largest_add(&result->flip, flip_ms);
            last_flip = flip_ms;
            result->frames++;
            if (code != 0 || !done) break;  // a display that does not flip: no point going on
        }
        int32_t ticks = 0;
        double last_ms = 0.0;
        // Read while the retrace thread is still running, together with the counters below, before
        // retrace_stop ends it.
        core::retrace_snapshot(&ticks, &last_ms);
        result->ticks = ticks - start_tick;
        // The average runs from the reset to the last tick, not to now: 600 ticks over 10000 ms
        // give 16.667 ms.
        result->ms_per_retrace = (last_ms - start_ms) / (result->ticks != 0 ? result->ticks : 1);
        result->timed_out = counters.timed_out.load();
        result->repeated_timeouts = counters.repeated_timeouts.load();
        result->multiple_misses = counters.multiple_misses.load();
        // Each break in the frame loop leads here, so a thread that was started is stopped on the
        // failure paths as well.
        if (options.retrace) core::retrace_stop();
        if (rec) {
            recorder_stop();
            result->bins = recorder_bins(*rec);
        }
    });
    // Read only after the display test has returned and the thread has been stopped, so the
    // entries no longer change while they are listed.
    const core::TraceRing& ring = core::retrace_trace();
    if (result->ran && options.retrace) {
        result->listing = list_retraces(ring.entries, core::kTraceEntries, ring.index, core::retrace_ticks());
        result->trace = trace_ticks(ring.entries, core::kTraceEntries, ring.index);
    }
    // Emptied last, once the listing and the per-tick trace have been taken from the ring.
    core::retrace_trace_reset();
    return result->ran;
}

}  // namespace utility
