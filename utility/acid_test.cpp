// The tachistoscopic acid test.
#include "utility/acid_test.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/format.h"
#include "core/report.h"
#include "core/retrace.h"
#include "core/test_sounds.h"
#include "core/timebase.h"
#include "platform/platform.h"
#include "utility/glyphs.h"
#include "utility/shell_logic.h"
#include "utility/video_modes.h"

namespace utility {

using core::format_text;

// Checks the fields in a fixed order and stops at the first bad one, so the operator gets one
// message at a time. On entry *out must already hold the pulse-train choice, which is carried
// over. The rest is built in a local and copied to *out at the very end, so a refused set of
// fields leaves the caller's parameters untouched, and *message is written on refusal only.
bool validate_acid(const AcidTexts& t, const core::VideoMode& mode, AcidParams* out, std::string* message) {
    AcidParams p;
    p.pulse_train = out->pulse_train;
    unsigned v = 0;
    if (!read_dialog_uint(t.half_period, &v) || v < 1 || v > 599) {
        *message = "Period must be 0 < k < 600";
        return false;
    }
    p.half_period = v;
    // The cast to int64_t keeps the comparison signed: compared directly, mode.width would be
    // converted to unsigned, and a negative width would pass as a huge limit.
    if (!read_dialog_uint(t.width, &v) || v < 1 || int64_t(v) > mode.width) {
        *message = format_text("Width must be 0 < k < %d", mode.width);
        return false;
    }
    p.width = int(v);
    if (!read_dialog_uint(t.height, &v) || v < 1 || int64_t(v) > mode.scan_lines) {
        *message = format_text("Height must be 0 < k < %d", mode.scan_lines);
        return false;
    }
    p.height = int(v);
    // A start time of 0 is accepted; when all three are 0 the run prepares no sounds at all.
    for (int i = 0; i < 3; ++i) {
        if (!read_dialog_uint(t.start[i], &v) || v > 19999) {
            *message = format_text("Invalid Sound Buffer %d Start Time, must be 0 < k < 20000", i + 1);
            return false;
        }
        p.sounds.start[i] = v;
    }
    if (!read_dialog_uint(t.recycle, &v) || v > 19999) {
        *message = "Invalid Recycle Time, must be 0 < k < 20000";
        return false;
    }
    p.sounds.recycle = v;
    *out = p;
    return true;
}

// Centres the rectangle in the mode, using scan_lines for the vertical. The halves are integer
// divisions, so an odd remainder is dropped: a width of 101 in an 800-pixel mode gives (800 - 101)
// / 2 = 349 as the left edge.
AcidRect acid_rect(const core::VideoMode& mode, int width, int height) {
    return {(mode.width - width) / 2, (mode.scan_lines - height) / 2, width, height};
}

int total_late(const AcidCounts& c) { return c.tick_late + c.lm_late + c.wfb_late; }

// Maps the operator's step counter to one of ten status lines, repeating every ten steps: step 2
// gives 1, step 10 gives 9, step 11 gives 0. Step 0, where a run starts, gives -1 because C++
// remainders keep the sign.
int acid_status_index(int step) { return (step - 1) % 10; }

std::string acid_status_line(const AcidCounts& c, int step, int adjust, int32_t ticks, double ms) {
    const int k = acid_status_index(step);
    const bool odd = adjust % 2 != 0;
    if (k < -1) return "oops";
    switch (k) {
    case 1:
        return odd ? format_text("         Longest Message %.2fms                     ", c.longest_message)
                   : format_text("         Longest Flip %.2f, Blit %.2f, Text %.2f         ", c.longest_flip,
                                 c.longest_blit, c.longest_text);
    case 2: return format_text("         Total Late Flips for any reason %d         ", total_late(c));
    case 3: return format_text("         Late Flips %d, Last %d ticks late         ", c.tick_late, c.tick_late_ticks);
    case 4: return format_text("         LM Late Flips %d, Last %.2fms late         ", c.lm_late, c.lm_late_ms);
    case 5: return format_text("         WFB Late Flips %d, Last %.2fms late         ", c.wfb_late, c.wfb_late_ms);
    case 6:
        return format_text("         Refused Flips %d, Last retries %d         ", c.refused, c.refused_retries);
    case 7: return format_text("         WaitforSingleObject Timedout %d         ", c.event_timeouts);
    case 8: return format_text("         Last Min Flips %d, WFB Flips %d         ", c.last_minute, c.wfb);
    case 9:
        return odd ? format_text("         Number of Flips %d                        ", c.flips)
                   : format_text("         Videotime %d, Millisectime %.2f         ", int(ticks), ms);
    default:
        return format_text("         Timedout %d, Mult %d, Certain Errs %d         ", c.timed_out, c.repeated_timeouts,
                           c.multiple_misses);
    }
}

// The lines are joined by newlines with none after the last, because the panel splits the text at
// each newline and would otherwise list an empty row. The arguments must stay in the order of the
// placeholders, which differs from the order of the status lines.
std::string acid_results_text(const AcidCounts& c) {
    return format_text(
        "Number of Flips %d\nLast Minute Flips %d, Wait For Blit Flips %d\nTimedout retraces %d, Multiply timedout "
        "%d, Certain Errors %d\nTotal Late Flips for any reason %d\nWait For Blit Late Flips %d, Last %.2fms "
        "late\nLast Minute Late Flips %d, Last %.2fms late\nWaitforSingleObject Timedout %d\nRefused Flips %d, Last "
        "retries %d\nLate Flips %d, Last %d ticks late\nLongest Message %.2fms\nLongest Flip %.2fms, Longest Blit "
        "%.2fms, Longest Text %.2fms",
        c.flips, c.last_minute, c.wfb, c.timed_out, c.repeated_timeouts, c.multiple_misses, total_late(c), c.wfb_late,
        c.wfb_late_ms, c.lm_late, c.lm_late_ms, c.event_timeouts, c.refused, c.refused_retries, c.tick_late,
        c.tick_late_ticks, c.longest_message, c.longest_flip, c.longest_blit, c.longest_text);
}

// Milliseconds past the next expected blank; negative means there is still time before it. With
// the last tick at 1000 and a 10 ms refresh, a call at 1004 gives -6 and one at 1012 gives 2.
double acid_lateness(double now, double last_tick_ms, double refresh_ms) { return now - (last_tick_ms + refresh_ms); }

// How long to wait for the target tick, with one refresh of grace so that the tick normally
// arrives before the time-out. Target 105, tick 100, refresh 10 ms, last tick at 1000 and now 1003
// give 50 + 1000 + 10 - 1003 = 57 ms.
int64_t acid_wait_timeout(int32_t target, int32_t ticks, double refresh_ms, double last_tick_ms, double now,
                          unsigned half_period) {
    const double t = double(target - ticks) * refresh_ms + last_tick_ms + refresh_ms - now;
    // The cap keeps a wrong target from stalling the cycle: a half period of 5 at 10 ms allows at
    // most 16 * 10 + 100 = 260 ms.
    const double cap = double(half_period + 11) * refresh_ms + 100.0;
    // Written as a negated comparison so that a NaN also ends as 0, as a target already past does.
    if (!(t > 0.0)) return 0;
    return int64_t(std::min(t, cap));
}

// Splits the low 24 bits of the count over three 8-bit ports, with port C also given as two
// nibbles for boards that address its halves separately. For n = 0x012345, a is 0x01, b is 0x23, c
// is 0x45, c_low is 5 and c_high is 4. Higher bits are dropped, so the output wraps after
// 0xFFFFFF.
PulsePorts pulse_ports(uint32_t n) {
    PulsePorts p;
    p.c = n & 0xFF;
    p.b = (n >> 8) & 0xFF;
    p.a = (n >> 16) & 0xFF;
    p.c_low = n & 0x0F;
    p.c_high = (n >> 4) & 0x0F;
    return p;
}

// ---- The run ----

namespace {

constexpr platform::Window kOwner = nullptr;
constexpr int kStatusTextPx = 20;
// Caps the memory an open-ended run takes for its status lines; later lines are still drawn but no
// longer kept.
constexpr size_t kMaxStatusLines = 10000;

// The steps of the flip cycle. The normal round is kDraw, kBlit, kWait, kFlipped and back to
// kDraw; a flip that need not wait skips kWait. A failed flip or a repeat request leads to kReset,
// which also begins each run.
enum { kDraw = 0, kBlit = 1, kWait = 2, kFlipped = 3, kReset = 4 };

// What the retrace thread's tick callback and the millisecond callback share with the cycle.
struct AcidShared {
    std::atomic<int> state{kReset};          // written by the cycle, read by the tick callback
    std::atomic<int32_t> target{0};          // written by both
    platform::Event flip_event;              // set by the tick callback, waited on by the cycle
    std::atomic<int> tick_late{0};           // written by the tick callback, read and cleared by the cycle
    std::atomic<int> tick_late_ticks{0};
    SoundTicks sound;                        // the retrace thread's own once sound_ready is set
    std::atomic<bool> sound_ready{false};    // set by the cycle after the schedule began, read by the tick callback
    // The pulse train (set before the millisecond callback starts, read by it).
    bool pulse = false;
    core::PioKind kind = core::PioKind::None;
    int address = 0;
    std::atomic<uint32_t> pulses{0};         // written by the millisecond callback, read at the end
    // The flip issued last (timebase ms, -1 none): noted by the cycle, cleared by the millisecond
    // callback once the display shows it, which keeps the longest such time (the cycle reads and
    // clears that), so a slow message on the cycle's thread never lengthens a flip.
    std::atomic<double> flip_start{-1.0};
    std::atomic<double> longest_flip{0.0};
};
// The callbacks are plain functions with no context of their own, so they reach the run through
// this pointer. It points at a local of run_acid_test, hence only one run can be active at a time.
AcidShared* g_acid = nullptr;  // set before the callbacks start, cleared after they stopped

// Called on the retrace thread at each tick. It wakes the cycle when the target tick comes, but
// only in kWait: in other states the cycle owns the target and the late counters. The sound
// schedule is served whatever the state.
void acid_tick() {
    AcidShared* s = g_acid;
    if (!s) return;
    const int32_t ticks = core::retrace_ticks();
    if (s->state.load() == kWait) {
        const int32_t target = s->target.load();
        if (ticks >= target) {
            // A missed target is counted and moved on, and the cycle is still woken. With target
            // 100 and tick 102, the lateness is 2 and the target becomes 103, from which the cycle
            // adds the next half period.
            if (ticks > target) {
                s->tick_late++;
                s->tick_late_ticks = ticks - target;
                s->target = ticks + 1;
            }
            platform::threads().event_signal(s->flip_event);
        }
    }
    // Ticks arrive as soon as the retrace thread starts, before the schedule is set up; until the
    // flag is stored, s->sound must not be touched here.
    if (!s->sound_ready.load()) return;
    const unsigned play = sound_tick(&s->sound, ticks);
    // Bit i of the mask stands for schedule entry i, while the sound buffers are numbered from 1.
    for (int i = 0; i < 3; ++i)
        if (play & (1u << i)) core::test_sound_play(i + 1, kOwner);
}

// Called from the millisecond callback: it first times the flip in progress, then writes the next
// pulse value. A flip's time is therefore noticed at the first call after the display has taken
// it, not at the exact moment.
void acid_ms(unsigned, uintptr_t, int64_t) {
    AcidShared* s = g_acid;
    if (!s) return;
    double start = s->flip_start.load();
    if (start >= 0.0 && !platform::display().flip_pending()) {
        const double took = double(float(core::timebase_ms() - start));
        double longest = s->longest_flip.load();
        // The cycle may clear the maximum at the same moment. On a lost exchange longest is
        // reloaded and compared again, so a larger value is never overwritten by a smaller one.
        while (took > longest && !s->longest_flip.compare_exchange_weak(longest, took)) {
        }
        s->flip_start.compare_exchange_strong(start, -1.0);  // unless a newer flip was noted meanwhile
    }
    if (!s->pulse) return;
    // The count is raised before it is split, so the first value written is 1. The ports are
    // written one after another, C first and A last.
    const PulsePorts p = pulse_ports(++s->pulses);
    platform::Dio& d = platform::dio();
    if (s->kind == core::PioKind::DirectPort) {
        d.port_out(s->address + 2, uint8_t(p.c));
        d.port_out(s->address + 1, uint8_t(p.b));
        d.port_out(s->address, uint8_t(p.a));
    } else {
        d.board_out(s->address, platform::kDioPortCLow, p.c_low);
        d.board_out(s->address, platform::kDioPortCHigh, p.c_high);
        d.board_out(s->address, platform::kDioPortB, p.b);
        d.board_out(s->address, platform::kDioPortA, p.a);
    }
}

// The pulse train's set-up: all three ports as outputs. False (reported) when it cannot be had.
bool pulse_setup(AcidShared* s) {
    int address = 0;
    core::PioKind kind = core::PioKind::None;
    if (!core::pio_address(kOwner, &address, &kind)) return false;
    platform::Dio& d = platform::dio();
    if (kind == core::PioKind::DirectPort) {
        if (int code = d.ports_open(address); code != 0) {
            core::report(kOwner, core::kError, "Cannot use the ports at %x: %s", address, d.port_error_text(code).c_str());
            return false;
        }
        d.port_out(address + 3, 0x80);
        platform::sleep_ms(2);
    } else if (kind == core::PioKind::InstaCalBoard) {
        for (int port : {platform::kDioPortA, platform::kDioPortB, platform::kDioPortCLow, platform::kDioPortCHigh}) {
            if (int code = d.board_config(address, port, platform::kDioOut); code != 0) {
                core::report(kOwner, core::kError, "Error %d Setting up InstaCal Board %d\n%s", code, address,
                             d.board_error_text(code).c_str());
                return false;
            }
        }
    } else {
        core::report(kOwner, core::kError, "Unknown PIO type %d\n", int(kind));
        return false;
    }
    s->kind = kind;
    s->address = address;
    s->pulse = true;
    return true;
}

// The ports back to input.
void pulse_restore(AcidShared* s) {
    if (!s->pulse) return;
    platform::Dio& d = platform::dio();
    if (s->kind == core::PioKind::DirectPort) {
        d.port_out(s->address + 3, 0x9B);
        d.ports_close();
    } else {
        for (int port : {platform::kDioPortA, platform::kDioPortB, platform::kDioPortCLow, platform::kDioPortCHigh})
            d.board_config(s->address, port, platform::kDioIn);
    }
    s->pulse = false;
}

// Flip, asked again while the display still draws the last one, at most 100000 times.
long acid_flip(AcidCounts* c) {
    long code = 0;
    int failed = 0;
    for (int i = 0; i < 100000; ++i) {
        code = platform::display().flip();
        if (code != platform::kDisplayErrWasStillDrawing) break;
        failed++;
    }
    if (failed > 0) {
        c->refused++;
        c->refused_retries = failed;
    }
    return code;
}

// The status line drawn centred both ways, black on a white box.
void draw_status(platform::Image& m, const std::string& text) {
    Face* face = face_for("Times New Roman");
    const LineMetrics lm = line_metrics(face, kStatusTextPx);
    const int y = (m.height - lm.height) / 2;
    const int w = std::min(text_width(face, text, kStatusTextPx), m.width);
    platform::image_fill(m, {(m.width - w) / 2, y, (m.width - w) / 2 + w, y + lm.height},
                         platform::image_pixel_of(m, 0xFFFFFF));
    draw_centred_line(m, face, text, kStatusTextPx, y, 0x000000);
}

}  // namespace

// Runs the whole test on the caller's thread and returns once it has ended. The result is true
// once both callbacks have started, even if the operator later cancels or flips fail; false means
// that no cycle took place.
bool run_acid_test(const AcidRunOptions& o, AcidRun* run) {
    *run = AcidRun{};
    if (!core::timebase_init(kOwner)) return false;
    const AcidParams& p = o.params;
    const AcidRect rect = acid_rect(o.mode, p.width, p.height);
    AcidShared shared;
    AcidShared* s = &shared;
    const int starts[3] = {int(p.sounds.start[0]), int(p.sounds.start[1]), int(p.sounds.start[2])};
    const bool sound = (starts[0] || starts[1] || starts[2]) && core::test_sounds_prepare(kOwner, starts);

    run_display_test(o.display, o.mode, [&](DisplayCtx& ctx) {
        platform::Display& d = platform::display();
        bool ms_started = false, retrace_started = false;
        // One clean-up for every exit: the retrace thread and the millisecond callback stopped,
        // the ports back to input.
        struct Cleanup {
            std::function<void()> f;
            ~Cleanup() { f(); }
        } cleanup{[&] {
            // The order matters: the retrace thread and the millisecond callback both use g_acid,
            // so both are stopped before it is cleared, and the ports are given back last. The two
            // flags let an early return stop just what was started.
            if (retrace_started) core::retrace_stop();
            d.show_desktop();
            if (ms_started) core::mscallback_stop();
            g_acid = nullptr;
            pulse_restore(s);
        }};
        if (p.pulse_train) pulse_setup(s);
        run->pulse_train = s->pulse;
        s->sound = SoundTicks{};

        // The pages dark blue, the memory surfaces black and (almost) white.
        const platform::Rect whole{0, 0, ctx.mem1.width, ctx.mem1.height};
        // Index 0 is included along with the back buffers, hence the <= in the loop.
        for (int i = 0; i <= d.back_buffer_count(); ++i)
            if (platform::Image* page = d.page(i))
                d.fill(i, {0, 0, page->width, page->height}, platform::image_pixel_of(*page, 0x000040));
        platform::image_fill(ctx.mem1, whole, platform::image_pixel_of(ctx.mem1, 0x000000));
        platform::image_fill(ctx.mem2, whole, platform::image_pixel_of(ctx.mem2, 0xFEFEFE));

        KeyFlags own;
        // Without flags from the caller the run uses its own, which then only the scripted keys in
        // o.keys can change.
        KeyFlags& keys = o.flags ? *o.flags : own;
        keys.step = 0;  // the status line starts at the retrace counters, whatever ran before
        keys.continue_flag = false;
        keys.repeat = false;
        s->state = kReset;
        // Set before either callback starts, because both return at once while it is null. The
        // pulse fields are already in place by now.
        g_acid = s;
        if (!core::timebase_init(kOwner) || !core::mscallback_start(kOwner, acid_ms)) return;
        ms_started = true;
        core::Tuning tuning;  // zero: the per-mode key is read
        core::RetraceCounters counters;
        const platform::ThreadPriority priority =
            o.time_critical ? platform::ThreadPriority::TimeCritical : platform::ThreadPriority::Highest;
        if (!core::retrace_start(kOwner, priority, acid_tick, o.display, o.driver, o.mode, false, &tuning, &counters))
            return;
        retrace_started = true;
        run->ran = true;
        sound_ticks_begin(&s->sound, p.sounds, core::retrace_ticks());
        s->sound_ready = true;
        // At least one line per strip: with 0 the blit loop would never advance.
        const int lines = std::max<int>(tuning.max_blit_lines, 1);
        const double refresh = tuning.refresh_ms;
        platform::FlipRecord before;
        // Flip serials are predicted from the last one the display recorded before the run. If
        // that was 40, the run's first flip is taken to be 41; the records are later looked up by
        // these numbers.
        const int64_t serial_base = d.last_flip(&before) ? before.serial : 0;

        AcidCounts c;
        // Lets the opening pass through kReset start the test without asking the operator whether
        // to continue.
        bool first_reset = true;
        bool reset_seen = false;  // a reset since the last flip
        bool white = true;  // the first surface drawn is the white one
        int64_t flips_issued = 0;
        size_t next_key = 0;
        size_t next_counter = 0;  // the first flip whose blank counter is not read yet
        const double end_ms = o.seconds * 1000.0;
        // The blank counters of the flips the display has shown, read while it still keeps them.
        auto read_counters = [&] {
            platform::FlipRecord latest;
            if (next_counter >= run->flips.size() || !d.last_flip(&latest)) return;
            // The index moves on even when a record is missing or unmeasured; such a flip keeps
            // its default counter and is not tried again.
            while (next_counter < run->flips.size() && run->flips[next_counter].serial <= latest.serial) {
                AcidFlip& f = run->flips[next_counter++];
                platform::FlipRecord r;
                if (d.flip_by_serial(f.serial, &r) && r.measured) f.counter = r.counter;
            }
        };
        // One pending message (the operator's keys), its time the longest message's.
        auto dispatch = [&] {
            const double m0 = core::timebase_ms();
            while (next_key < o.keys.size() && o.keys[next_key].first <= c.flips) apply_char(&keys, o.keys[next_key++].second);
            if (o.dispatch) o.dispatch();
            c.longest_message = std::max(c.longest_message, core::timebase_ms() - m0);
        };
        // Copies into c the figures kept by the other threads. It must come before total_late or a
        // status line reads them, and once more at the end of the run.
        auto snapshot = [&] {
            c.tick_late = s->tick_late.load();
            c.tick_late_ticks = s->tick_late_ticks.load();
            c.timed_out = counters.timed_out.load();
            c.repeated_timeouts = counters.repeated_timeouts.load();
            c.multiple_misses = counters.multiple_misses.load();
            c.longest_flip = s->longest_flip.load();
        };
        // A flip issued: its time for the millisecond callback, and its record.
        auto flipped = [&] {
            flips_issued++;
            s->flip_start = core::timebase_ms();
            run->flips.push_back(
                {serial_base ? serial_base + flips_issued : flips_issued, core::retrace_ticks(), white, reset_seen});
            reset_seen = false;
        };
        // Waits for the target tick, then flips whether the event came or timed out, so a lost
        // tick costs one count and not the run. The flip is counted before it is tried, so failed
        // ones are in the total too. Messages are handled just after the flip, when the most time
        // is left before the next.
        auto wait_and_flip = [&] {
            int32_t ticks = 0;
            double last = 0.0;
            core::retrace_snapshot(&ticks, &last);
            const int64_t timeout =
                acid_wait_timeout(s->target.load(), ticks, refresh, last, core::timebase_ms(), p.half_period);
            if (!platform::threads().event_wait(s->flip_event, timeout)) c.event_timeouts++;
            // Blits here are done when they return: a flip never waits for its blit.
            c.flips++;
            const long code = acid_flip(&c);
            if (code != 0) {
                d.show_desktop();
                core::report(kOwner, core::kError, "signalled Flip failed %s", core::display_error_text(code).c_str());
                s->state = kReset;
            } else {
                flipped();
                s->state = kFlipped;
            }
            dispatch();
            // Overrides the state set above, so a repeat request restarts the counts right after
            // this flip.
            if (keys.repeat) s->state = kReset;
        };

        // One state is handled per pass, so the stop flag and the time limit are tested between
        // steps. With o.seconds at 0 only the flag ends the loop.
        while (!keys.continue_flag) {
            if (o.seconds > 0 && core::timebase_ms() >= end_ms) break;
            switch (s->state.load()) {
            case kDraw: {
                platform::Image& m = white ? ctx.mem2 : ctx.mem1;
                snapshot();
                const double t0 = core::timebase_ms();
                const std::string line = acid_status_line(c, keys.step, keys.adjust, core::retrace_ticks(), t0);
                draw_status(m, line);
                c.longest_text = std::max(c.longest_text, core::timebase_ms() - t0);
                if (run->status_lines.size() < kMaxStatusLines) run->status_lines.push_back(line);
                s->state = kBlit;
                break;
            }
            case kBlit: {
                // The back page is not drawn on until the previous flip has been taken. Leaving
                // the switch after a 0.1 ms sleep, rather than looping here, keeps the time limit
                // in force.
                if (d.flip_pending()) {
                    platform::sleep_for_ns(100000);
                    break;
                }
                const platform::Image& m = white ? ctx.mem2 : ctx.mem1;
                const double t0 = core::timebase_ms();
                long code = 0;
                // The rectangle is copied in strips of at most the tuned number of lines: a height
                // of 250 with 100 lines gives 0-100, 100-200 and 200-250. The first failing strip
                // ends the copy.
                for (int top = 0; top < rect.height && code == 0; top += lines) {
                    const platform::Rect strip{rect.left, rect.top + top, rect.left + rect.width,
                                               rect.top + std::min(top + lines, rect.height)};
                    do code = d.blit(1, strip.left, strip.top, m, strip);
                    while (code == platform::kDisplayErrWasStillDrawing);
                }
                c.longest_blit = std::max(c.longest_blit, core::timebase_ms() - t0);
                if (code != 0) {
                    d.show_desktop();
                    core::report(kOwner, core::kError, "Broken Blit to back surface failed %s",
                                 core::display_error_text(code).c_str());
                    wait_and_flip();
                    break;
                }
                // Counted from the previous target, not from the current tick, so the time spent
                // drawing does not stretch the period. After a reset at tick 1000 the target is
                // 1010, and a half period of 5 makes the first flip due at 1015.
                s->target += int32_t(p.half_period);
                int32_t ticks = 0;
                double last = 0.0;
                core::retrace_snapshot(&ticks, &last);
                // The target tick has already come, so no further signal for it can be expected.
                // If the next blank is still ahead the flip is made at once; otherwise it counts
                // as a last-minute late flip and waits for the following tick.
                if (ticks == s->target.load()) {
                    c.last_minute++;
                    const double now = core::timebase_ms();
                    if (acid_lateness(now, last, refresh) < 0.0) {
                        c.flips++;
                        const long fc = acid_flip(&c);
                        if (fc != 0) {
                            d.show_desktop();
                            core::report(kOwner, core::kError, "last minute Flip failed %s",
                                         core::display_error_text(fc).c_str());
                            s->state = kReset;
                        } else {
                            flipped();
                            s->state = kFlipped;
                        }
                        // Messages are handled at every tenth last-minute flip to save time on the
                        // others. Without this, a run made wholly of such flips would never see
                        // the operator's keys.
                        if (c.last_minute % 10 == 0) {
                            dispatch();
                            if (keys.repeat) s->state = kReset;
                        }
                        break;
                    }
                    c.lm_late++;
                    c.lm_late_ms = acid_lateness(now, last, refresh);
                    s->target = ticks + 1;
                } else if (ticks > s->target.load()) {
                    // Behind the target already (a slow blit or text): a tick-late flip, made at
                    // once rather than after a wait whose time-out has passed.
                    s->tick_late++;
                    // The lateness must be taken before the target moves. With target 1015 and
                    // tick 1018 it is 3, and the next flip is due at 1018 plus the half period.
                    s->tick_late_ticks = ticks - s->target.load();
                    s->target = ticks;
                    c.flips++;
                    const long fc = acid_flip(&c);
                    if (fc != 0) {
                        d.show_desktop();
                        core::report(kOwner, core::kError, "signalled Flip failed %s", core::display_error_text(fc).c_str());
                        s->state = kReset;
                    } else {
                        flipped();
                        s->state = kFlipped;
                    }
                    break;
                }
                // Drops a signal left from an earlier wait. The reset has to precede kWait: the
                // other way round, the tick callback could signal in between and the reset would
                // erase it, leaving the cycle to time out.
                platform::threads().event_reset(s->flip_event);
                s->state = kWait;
                wait_and_flip();
                break;
            }
            case kWait: wait_and_flip(); break;
            case kFlipped:
                read_counters();
                white = !white;
                s->state = kDraw;
                break;
            case kReset: {
                // A failed flip brings the question up; the first pass and a repeat request go
                // straight to the clearing below.
                if (!first_reset && !keys.repeat) {
                    d.show_desktop();
                    const int answer = platform::ui().message_box(kOwner, "Continue the Test?", "Failure",
                                                                  platform::Icon::Exclamation,
                                                                  platform::Buttons::OkCancel);
                    // Cancel leaves before anything is cleared, so the results still show the
                    // counts that led up to the failure.
                    if (answer == platform::kCancel) {
                        run->cancelled = true;
                        keys.continue_flag = true;
                        break;
                    }
                }
                first_reset = false;
                reset_seen = true;
                counters.timed_out.exchange(0);
                counters.repeated_timeouts.exchange(0);
                counters.multiple_misses.exchange(0);
                s->tick_late = 0;
                s->tick_late_ticks = 0;
                s->longest_flip = 0.0;
                // The counts start afresh, but run->flips keeps the flips of the whole run. A run
                // that was reset can thus hold more flips than its counts report.
                c = AcidCounts{};
                keys.repeat = false;
                keys.continue_flag = false;
                // Ten ticks of lead, to which kBlit adds the half period, leave room for the first
                // drawing and copy.
                s->target = core::retrace_ticks() + 10;
                s->state = kDraw;
                break;
            }
            default:
                core::report(kOwner, core::kError, "Tscope status failure");
                keys.continue_flag = true;
                break;
            }
        }
        snapshot();
        run->counts = c;
        if (!run->flips.empty() && d.flip_pending()) wait_flip_done();  // the last flip's blank too
        read_counters();
        run->vblank_source = d.timing().source;
        // The last frame shown: the screen's blue with the rectangle of the surface last flipped.
        if (!run->flips.empty()) {
            const platform::Image& shown = run->flips.back().white ? ctx.mem2 : ctx.mem1;
            // Copying the surface gives the frame its size and pixel format; the blue fill then
            // covers it all, and just the test rectangle is copied back.
            run->frame = shown;
            platform::image_fill(run->frame, whole, platform::image_pixel_of(run->frame, 0x000040));
            platform::image_copy(run->frame, rect.left, rect.top, shown,
                                 {rect.left, rect.top, rect.left + rect.width, rect.top + rect.height});
        }
    });
    // Read after the display test has returned: its clean-up has stopped the millisecond callback,
    // so the count is final.
    run->pulses = s->pulses.load();
    run->results = acid_results_text(run->counts);
    if (sound) core::test_sounds_release();
    return run->ran;
}

// Compares the blank counters of neighbouring flips with the wanted n. For n = 5, counters 100,
// 105, 111 and 115 give gaps 5, 6 and 4: one exact, one late, one early. One readable counter
// makes the check available, even with no pair to compare.
AcidVblankCheck acid_vblank_check(const AcidRun& run, unsigned n) {
    AcidVblankCheck v;
    v.source = run.vblank_source;
    const AcidFlip* prev = nullptr;
    for (const AcidFlip& f : run.flips) {
        // A flip without a counter breaks the chain, since a gap across it would span two periods.
        // The first flip after a reset starts a new chain, because the reset's lead lengthens that
        // gap on purpose.
        if (f.counter < 0 || f.after_reset) prev = nullptr;
        if (f.counter < 0) continue;
        v.available = true;
        if (prev) {
            const int64_t gap = f.counter - prev->counter;
            v.gaps.push_back(gap);
            v.compared++;
            if (gap == int64_t(n)) v.exact++;
            else if (gap > int64_t(n)) v.late++;
            else v.early++;
        }
        prev = &f;
    }
    return v;
}

}  // namespace utility
