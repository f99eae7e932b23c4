// The frame scheduler (see scheduler.h).
#include "runner/present/scheduler.h"
#include "runner/present/timing_log.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/report.h"
#include "core/timebase.h"
#include "runner/base/check.h"
#include "runner/present/dispatch.h"
#include "runner/language/items.h"
#include "runner/base/job_settings.h"
#include "runner/present/display_errors.h"
#include "runner/present/render.h"
#include "runner/base/diag.h"
#include "runner/base/shell_hooks.h"
#include "runner/language/job_record.h"
#include "runner/base/job_state.h"

namespace runner {

namespace {

// Scheduler state, guarded by the queue lock.
struct SchedulerState {
    int32_t current_tick = 0;
    double last_tick_ms = 0.0;
    double next_retrace_ms = 0.0;
    double first_tick_ms = 0.0;
    bool critical_flag = false;
    int32_t critical_ticks = 0;
    int flipped_frames = 0;
    int expected_flips = 0;
    bool continue_pending = false;
    int32_t continue_base = 0;
    bool item_expects_response = false;  // of the item queued last (one item is in flight at a time)
    bool flip_issued = false;            // the current callback has flipped (its flip is pending)
};

SchedulerState g_state;
SchedulerHooks g_hooks;
core::RetraceCounters g_counters;

// The small locks of the doubles other threads read.
platform::Lock g_flip_time_lock;
double g_expected_flip_ms = 0.0;
platform::Lock g_clock_on_lock;
double g_clock_on_ms = 0.0;

constexpr double kFlipRetryMs = 100.0;     // refusals of one flip are retried this long
constexpr int64_t kFillRetryMs = 100;      // a fill refused while a flip is pending

int32_t saturate(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

double refresh_ms() {
    const double t = job().tuning.refresh_ms;
    return t > 0.0 ? t : refresh_interval_ms();
}

void set_expected_flip(double ms) {
    platform::LockGuard g(g_flip_time_lock);
    g_expected_flip_ms = ms;
}

void items_in_flight_down() {
    int v = job_flags.items_in_flight.load();
    while (v > 0 && !job_flags.items_in_flight.compare_exchange_weak(v, v - 1)) {
    }
}

bool held() { return queue_lock_held(); }

bool in_queue(const Frame* f) {
    for (const Frame* g = frame_pool().queue_first; g; g = g->next)
        if (g == f) return true;
    return false;
}

void append_to_queue(Frame* f) {
    RUNNER_CHECK(held(), "a frame is queued without the queue lock");
    FramePool& p = frame_pool();
    f->next = nullptr;
    if (p.queue_last) p.queue_last->next = f;
    else p.queue_first = f;
    p.queue_last = f;
}

// The last frame of f's item: items are appended whole, so it is the first element from f on
// that carries the last-frame flag.
Frame* item_last_from(Frame* f) {
    for (Frame* g = f; g; g = g->next)
        if (g->flags & kFrameLastOfItem) return g;
    return nullptr;
}

int critical_ticks_now() { return g_state.critical_flag ? g_state.critical_ticks : 0; }

// Copies the next band of f into back buffer `page`. True when a band was copied.
bool copy_band(Frame& f, int page) {
    const platform::Image* src = frame_surface(f);
    if (!src || src->width <= 0 || src->height <= 0) {
        // Nothing to copy: the page is flipped as it stands.
        f.flags |= kFrameReady;
        return false;
    }
    const int64_t lines = job().tuning.max_blit_lines > 0 ? job().tuning.max_blit_lines : src->height;
    const int64_t top = int64_t(f.blit_bands) * lines;
    if (top >= src->height) {
        f.flags |= kFrameReady;
        return false;
    }
    const int64_t bottom = std::min<int64_t>(top + lines, src->height);
    const platform::Rect band{0, int(top), src->width, int(bottom)};
    if (platform::display().blit(page, f.screen.left, saturate(int64_t(f.screen.top) + top), *src, band) != 0)
        return false;
    ++f.blit_bands;
    if (bottom >= src->height) f.flags |= kFrameReady;
    return true;
}

// The flip of an element, expected to become visible at expected_ms; it was scheduled for
// scheduled_ms (earlier when the flip is late). The queue lock is held.
void flip_element(Frame& f, double expected_ms, double scheduled_ms) {
    set_expected_flip(expected_ms);
    double now = core::timebase_ms();
    if (now >= expected_ms) display_stats_late_flip(now - expected_ms);
    platform::Display& d = platform::display();
    double first_refusal = -1.0;
    double refused_ms = 0.0;
    bool flipped = true;
    while (d.flip() != platform::kDisplayOk) {
        now = core::timebase_ms();
        if (first_refusal < 0.0) first_refusal = now;
        refused_ms = now - first_refusal;
        if (refused_ms >= kFlipRetryMs) {
            flipped = false;
            break;  // abandoned: the frame stays in its back buffer
        }
    }
    if (flipped) timing_flip_asked(f, scheduled_ms);
    f.flags |= kFrameFlipped;
    now = core::timebase_ms();
    if (first_refusal >= 0.0) refused_ms = now - first_refusal;
    if (refused_ms > 0.0 && !(f.flags & kFrameStatisticsLine) && now > expected_ms)
        display_error_record(job_flags.current_item.load(), f, kDisplayErrorRefusedFlips, refused_ms,
                             critical_ticks_now(), g_state.current_tick, now);
}

// Skipped refresh intervals reported by the retrace thread: every later tick moves earlier,
// so that durations stay tied to the refreshes that really happened.
void absorb_skipped_intervals() {
    core::RetraceCounters& c = g_counters;
    if (c.multiple_misses.load() <= 0) return;
    const int32_t skipped = c.skipped_intervals.exchange(0);
    c.multiple_misses.store(0);
    for (Frame* f = frame_pool().queue_first; f; f = f->next)
        if (f->start_tick > skipped) f->start_tick -= skipped;
    g_state.critical_ticks = skipped;
    g_state.critical_flag = true;
    display_stats_critical_error(skipped);
}

// Sleeps with the queue lock released until sleep_ms after the tick. False when f left the
// queue meanwhile (the job's frames were freed): the walk ends.
bool sleep_before_flip(const Frame* f) {
    const double left = std::trunc(g_state.last_tick_ms + double(job().tuning.sleep_ms) - core::timebase_ms());
    if (left <= 0.0) return true;
    const int depth = queue_lock_drop();
    const double before = core::timebase_ms();
    platform::sleep_ms(int64_t(left));
    if (job_settings().test_mode == 4) sleep_record_add(int(left), core::timebase_ms() - before);
    queue_lock_retake(depth);
    return in_queue(f);
}

// One element of the callback's walk (not done). False when the walk must end.
bool visit(Frame& f) {
    RUNNER_CHECK(held(), "the tick callback walks the queue without its lock");
    SchedulerState& s = g_state;
    const int64_t cur = s.current_tick;
    const double T = refresh_ms();

    if (f.flags & kFrameSound) {
        if (!(f.flags & kFrameFlipped)) {
            const double start = s.next_retrace_ms + double(int64_t(f.start_tick) - cur - 1) * T - double(f.lead_ms);
            if (start > s.next_retrace_ms + g_hooks.sound_notice_ms) return true;
            platform::Event* event = g_hooks.sound_start ? g_hooks.sound_start(f, start) : nullptr;
            if (event) schedule_signal(start, event);
            f.flags |= kFrameFlipped;
        }
        if (cur < int64_t(f.start_tick) - 1) return true;
    } else {
        if (cur < int64_t(f.start_tick) - 1 || !(f.flags & (kFrameReady | kFrameComposed))) return true;
        const bool video = g_hooks.video_item && g_hooks.video_item();
        if (!video && !(f.flags & (kFrameFlipped | kFrameComposed))) {
            // One flip per tick: a second one would be refused until the first is visible,
            // holding the callback through the blank, and would show a tick after the time
            // its dispatches are given. It waits for the next tick and is shifted as late there.
            if (s.flip_issued) return true;
            if (!sleep_before_flip(&f)) return false;
            flip_element(f, s.next_retrace_ms, s.next_retrace_ms + double(int64_t(f.start_tick) - cur - 1) * T);
            s.flip_issued = true;
            if (cur >= f.start_tick) {
                // A flip made during tick cur is visible at cur + 1: that many ticks late.
                const int32_t late = saturate(cur + 1 - int64_t(f.start_tick));
                if (!(f.flags & kFrameStatisticsLine)) {
                    display_error_record(job_flags.current_item.load(), f, kDisplayErrorLate, double(late),
                                         critical_ticks_now(), s.current_tick, core::timebase_ms());
                    for (Frame* g = frame_pool().queue_first; g; g = g->next)
                        g->start_tick = saturate(int64_t(g->start_tick) + late);
                } else {
                    // A one-off line is never reported late, but the lines queued with and after
                    // it move with it, so that a feedback display keeps its duration.
                    for (Frame* g = &f; g; g = g->next)
                        if (g->flags & kFrameStatisticsLine) g->start_tick = saturate(int64_t(g->start_tick) + late);
                }
            }
        }
    }

    // On display: at the next blank, or where a flip made at once by the video loop showed it
    // (that flip may have come before or after this tick's callback).
    if (!(f.flags & kFrameFinished) && (f.flags & (kFrameFlipped | kFrameComposed))) {
        const double shown_ms = f.flipped_at_once_ms > 0.0 ? f.flipped_at_once_ms : s.next_retrace_ms;
        if (f.flags & kFrameOutput) schedule_output(shown_ms, f.output_code);
        if (f.animation_count > 0) {
            --f.animation_count;
            f.start_tick = saturate(int64_t(f.start_tick) + f.animation_duration);
            Frame* last = item_last_from(&f);
            if (last && last != &f && last->start_tick <= f.start_tick)
                last->start_tick = saturate(int64_t(f.start_tick) + job_settings().default_frame_duration);
            // Copied and flipped again for the next appearance.
            f.flags &= ~(kFrameFlipped | kFrameReady);
            f.blit_bands = 0;
        } else {
            f.flags |= kFrameFinished;
            if (!(f.flags & (kFrameComposed | kFrameSound))) ++s.flipped_frames;
        }
        if (f.flags & kFrameClockOn) {
            schedule_clock_on(shown_ms);
            platform::LockGuard g(g_clock_on_lock);
            g_clock_on_ms = shown_ms;
        }
    }

    // Done.
    if (cur >= f.start_tick) {
        f.flags |= kFrameDone;
        if (f.flags & kFrameBell) job_flags.bell_request.store(true);
        if (f.flags & kFrameLastOfItem) {
            items_in_flight_down();
            s.critical_flag = false;
            if (f.flags & kFrameContinue) {
                s.continue_pending = true;
                s.continue_base = s.current_tick;
                job_flags.request.store(true);
            }
            if (!(f.flags & kFrameDisplayOnly)) {
                // Only out of JOB_PRESENTING: a job that waits for a response, or that another
                // thread has ended (JOB_TERMINATE, JOB_STOPPED), is left as it is.
                bool expects = job_flags.current_item.load() != 0 && s.item_expects_response;
                if (f.flags & kFrameLastOfJob) {
                    job().last_item.store(true);
                    // An item that expects a response ends through its response and feedback,
                    // even when its clock-on frame is the job's last frame: moving on here,
                    // before the clock-on dispatch has run, would lose its response.
                    if (!expects && move_job_state(JOB_PRESENTING, JOB_END_OF_ITEMS))
                        job_flags.bell_request.store(true);
                } else if (!expects) {
                    move_job_state(JOB_PRESENTING, JOB_NEXT_ITEM);
                }
            }
        }
    }
    return true;
}

}  // namespace

// ---- Locks and state ----

SchedulerHooks& scheduler_hooks() { return g_hooks; }
core::RetraceCounters& scheduler_retrace_counters() { return g_counters; }

void scheduler_reset() {
    QueueLockGuard g;
    g_state = SchedulerState{};
    g_counters.timed_out.store(0);
    g_counters.repeated_timeouts.store(0);
    g_counters.multiple_misses.store(0);
    g_counters.skipped_intervals.store(0);
    set_expected_flip(0.0);
    platform::LockGuard c(g_clock_on_lock);
    g_clock_on_ms = 0.0;
}

SchedulerSnapshot scheduler_snapshot() {
    QueueLockGuard g;
    const SchedulerState& s = g_state;
    SchedulerSnapshot out;
    out.current_tick = s.current_tick;
    out.last_tick_ms = s.last_tick_ms;
    out.next_retrace_ms = s.next_retrace_ms;
    out.first_tick_ms = s.first_tick_ms;
    out.critical_flag = s.critical_flag;
    out.critical_ticks = s.critical_ticks;
    out.flipped_frames = s.flipped_frames;
    out.expected_flips = s.expected_flips;
    out.continue_pending = s.continue_pending;
    out.continue_base = s.continue_base;
    return out;
}

double scheduler_expected_flip_ms() {
    platform::LockGuard g(g_flip_time_lock);
    return g_expected_flip_ms;
}

double scheduler_clock_on_ms() {
    platform::LockGuard g(g_clock_on_lock);
    return g_clock_on_ms;
}

double scheduler_first_tick_ms() {
    QueueLockGuard g;
    return g_state.first_tick_ms;
}

bool scheduler_flips_out_of_step() {
    QueueLockGuard g;
    if (g_state.expected_flips == g_state.flipped_frames) return false;
    g_state.expected_flips = 0;
    g_state.flipped_frames = 0;
    return true;
}

// ---- Queueing ----

int32_t item_base_tick() {
    {
        QueueLockGuard g;
        if (g_state.continue_pending) {
            g_state.continue_pending = false;
            return g_state.continue_base;
        }
    }
    if (job_flag(kFlagRequestScheduled) || job_settings().delay_from_request) return job().item_start_tick;
    return core::retrace_ticks();
}

void queue_item(int32_t base_tick) {
    FramePool& p = frame_pool();
    QueueLockGuard g;
    if (!p.item_first) {
        move_job_state(JOB_BUILD_ITEM, JOB_NEXT_ITEM);  // nothing to show
        return;
    }
    int flips = 0;
    for (Frame* f = p.item_first; f; f = f->next) {
        f->start_tick = saturate(int64_t(f->start_tick) + base_tick);
        if (!(f->flags & (kFrameComposed | kFrameSound))) ++flips;
    }
    g_state.expected_flips += flips;
    g_state.item_expects_response = job().cr_indicator != 0;
    display_errors_item_start();
    append_item_to_queue();
    job_flags.items_in_flight.fetch_add(1);
    move_job_state(JOB_BUILD_ITEM, JOB_PRESENTING);
}

bool present_item(bool /*last_of_job: the tick callback marks the job's last item when it is done*/) {
    if (!render_frames(frame_pool().item_first)) return false;
    queue_item(item_base_tick());
    return true;
}

bool queue_text_line(int row, uint32_t flags, int delay_ticks, const std::string& text) {
    return queue_text_line_at(kTextLineNow, row, flags, delay_ticks, text);
}

bool queue_text_line_at(int64_t base_tick, int row, uint32_t flags, int delay_ticks, const std::string& text) {
    Frame* f = element_get();
    if (!f) return false;
    f->text_row = row;
    f->own_text = text;
    f->text_offset = kFrameOwnText;
    f->text_length = int(std::min<size_t>(text.size(), INT_MAX));
    f->flags = flags | kFrameStatisticsLine;
    const bool rendered = render_frame(*f);
    QueueLockGuard g;
    if (rendered) {
        const int64_t base = base_tick == kTextLineNow ? int64_t(core::retrace_ticks()) : base_tick;
        f->start_tick = saturate(base + delay_ticks);
        if (!(f->flags & (kFrameComposed | kFrameSound))) ++g_state.expected_flips;
    } else {
        f->flags |= kFrameDone;  // never shown; the next reclaim takes it back
    }
    append_to_queue(f);
    return rendered;
}

// ---- The band copier ----

Frame* copy_candidate() {
    RUNNER_CHECK(held(), "the queue is searched without its lock");
    Frame* candidate = nullptr;
    for (Frame* f = frame_pool().queue_first; f; f = f->next) {
        if (f->flags & (kFrameDone | kFrameReady | kFrameComposed | kFrameSound)) continue;
        if (!candidate || f->start_tick < candidate->start_tick) candidate = f;
    }
    return candidate;
}

bool band_copy_step() {
    // Until the most recent flip is visible the back buffers are not where they will be and
    // nothing can be copied: back to the job loop at once, which has other work meanwhile
    // (responses, requests, Escape, messages).
    if (core::timebase_ms() <= scheduler_expected_flip_ms()) return false;
    bool copied = false;
    {
        QueueLockGuard g;
        // Waiting frames: copied and not yet flipped. Past the gate a flipped frame is on the
        // screen (or its late flip is still pending, which refuses every copy), even before
        // the callback of its tick marks it done: counting it would put the next frame one
        // page too far, into the page on screen.
        int waiting = 0;
        bool animation_ready = false;
        for (const Frame* f = frame_pool().queue_first; f; f = f->next) {
            const uint32_t fl = f->flags;
            if (fl & kFrameDone) continue;
            if ((fl & kFrameReady) && f->animation_duration > 0) animation_ready = true;
            if ((fl & (kFrameComposed | kFrameSound)) == 0 && (fl & kFrameReady) && !(fl & kFrameFlipped)) ++waiting;
        }
        Frame* candidate = copy_candidate();
        if (candidate && waiting < platform::display().back_buffer_count() &&
            (candidate->animation_duration > 0 || !animation_ready))
            copied = copy_band(*candidate, waiting + 1);
    }
    if (copied) return true;
    // A seventh of a refresh, to the nanosecond: in whole milliseconds it would be 0 above
    // 142 Hz, a spinning loop (which would also stop the clock of a simulated run).
    if (!job().skip_display) {
        if (job_flag(kFlagMinimumSleep)) platform::sleep_ms(0);
        else platform::sleep_for_ns(int64_t(refresh_ms() * 1e6 / 7.0));
    }
    return false;
}

// ---- The tick callback ----

void tick_callback() {
    // Held across the walk except while sleeping before a flip; released on every way out,
    // including the unwinding of a thread at the end of a simulation.
    struct Held {
        Held() { queue_lock(); }
        ~Held() { queue_unlock(); }
    } held;
    SchedulerState& s = g_state;
    int32_t ticks = 0;
    double last_ms = 0.0;
    core::retrace_snapshot(&ticks, &last_ms);
    s.current_tick = ticks;
    if (ticks == 1) s.first_tick_ms = core::timebase_ms();
    s.last_tick_ms = last_ms;
    s.next_retrace_ms = last_ms + refresh_ms();
    s.flip_issued = false;
    timing_collect();

    absorb_skipped_intervals();

    // The element in hand is not done, so it cannot be reclaimed while the lock is released;
    // its link is read only with the lock held again.
    for (Frame* f = frame_pool().queue_first; f; f = f->next) {
        if (f->flags & kFrameDone) continue;
        if (!visit(*f)) break;
    }
}

void flip_now(Frame& element) {
    QueueLockGuard g;
    // Visible at the next blank: the one after the last tick (later when that tick is not yet
    // published).
    int32_t ticks = 0;
    double last_ms = 0.0;
    core::retrace_snapshot(&ticks, &last_ms);
    const double T = refresh_ms();
    const double now = core::timebase_ms();
    double expected = last_ms + T;
    while (T > 0.0 && expected <= now) expected += T;
    if (!(element.flags & kFrameFlipped)) element.flipped_at_once_ms = expected;  // its first showing
    flip_element(element, expected, expected);
}

// ---- Clearing ----

namespace {

// Fills r of page i, waiting up to kFillRetryMs for a pending flip.
long fill_page(int i, const platform::Rect& r, uint32_t colour) {
    platform::Display& d = platform::display();
    const platform::Image* page = d.page(i);
    if (!page) return platform::kDisplayErrNotFound;
    const uint32_t pixel = platform::image_pixel_of(*page, colour);
    long rc = d.fill(i, r, pixel);
    for (int64_t waited = 0; rc == platform::kDisplayErrWasStillDrawing && waited < kFillRetryMs; ++waited) {
        platform::sleep_ms(1);
        rc = d.fill(i, r, pixel);
    }
    return rc;
}

}  // namespace

bool clear_all_buffers() {
    if (job().syntax_check) return true;
    const uint32_t background = job_settings().background_color;
    const uint32_t colour = rgb_of_bgr(background);
    const VideoMode& vm = job_settings().video_mode;
    const platform::Rect screen{0, 0, vm.width, vm.shown_lines};
    const int n = platform::display().back_buffer_count();
    for (int i = 1; i <= n; ++i) {
        if (long rc = fill_page(i, screen, colour); rc != 0) {
            fatal_error("GetDC for bbuffer %d memory surface failed! %s", i, core::display_error_text(rc).c_str());
            return false;
        }
    }
    shell_hooks().pump_message();
    if (long rc = fill_page(0, screen, colour); rc != 0) {
        fatal_error("GetDC for primary memory surface failed! %s", core::display_error_text(rc).c_str());
        return false;
    }
    platform::Image* drawing = render_state().drawing;
    if (!drawing) {
        fatal_error("1st GetDC for memory surface failed! %s",
                    core::display_error_text(platform::kDisplayErrNotFound).c_str());
        return false;
    }
    platform::image_fill(*drawing, platform::Rect{0, 0, drawing->width, drawing->height},
                         platform::image_pixel_of(*drawing, colour));
    render_buffers_cleared(background);
    return true;
}

}  // namespace runner
