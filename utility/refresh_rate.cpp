// Refresh rate determination.
#include "utility/refresh_rate.h"

#include <algorithm>
#include <cstdio>

#include "core/format.h"
#include "core/report.h"
#include "core/settings.h"
#include "core/timebase.h"
#include "platform/platform.h"
#include "utility/retrace_tune.h"

namespace utility {

using core::format_text;

// The fields are written in the order parse_cycles reads them back, with the check boxes as 0 or
// 1. The defaults give "100 5 0 0".
std::string format_cycles(const CycleSettings& c) {
    return format_text("%d %d %d %d", c.cycles_to_time, c.cycles_to_ignore, int(c.dont_bother),
                       int(c.read_between_flips));
}

// Reads into locals and assigns only after the last check, so a refused text leaves every field of
// *c as it was. Callers count on this when they ignore the result.
bool parse_cycles(const std::string& text, CycleSettings* c) {
    int t = 0, i = 0, d = 0, r = 0;
    if (std::sscanf(text.c_str(), "%d %d %d %d", &t, &i, &d, &r) != 4) return false;
    // Counts the check of the panel would refuse keep the defaults too.
    if (!(1 <= t && t <= 19999 && 1 <= i && i <= 19999)) return false;
    c->cycles_to_time = t;
    c->cycles_to_ignore = i;
    // Any non-zero number sets the flag, not just the 1 that format_cycles writes.
    c->dont_bother = d != 0;
    c->read_between_flips = r != 0;
    return true;
}

// Sets only the two counts; the check-box flags in *c are left to the caller. The tests run left
// to right and stop at the first refusal, before anything is stored.
bool check_cycles(const std::string& ignore_text, const std::string& time_text, CycleSettings* c,
                  std::string* message) {
    unsigned ignore = 0, time = 0;
    if (!read_dialog_uint(ignore_text, &ignore) || !(1 <= ignore && ignore <= 19999) ||
        !read_dialog_uint(time_text, &time) || !(1 <= time && time <= 19999)) {
        *message = "Invalid Cycle count, must be 1 < k < 20000";
        return false;
    }
    c->cycles_to_ignore = int(ignore);
    c->cycles_to_time = int(time);
    return true;
}

// The result of parse_cycles can be dropped here: when it refuses the text, c still holds the
// defaults it was constructed with.
CycleSettings read_cycle_settings() {
    CycleSettings c;
    std::string text;
    if (core::registry_read(nullptr, core::key_name(core::kKeyRefreshCycles), &text)) parse_cycles(text, &c);
    return c;
}

// Takes the stored text as an argument instead of reading the settings itself; a null pointer
// stands for no stored value. Field 101 keeps its opening text until refresh_panel_result replaces
// it.
RefreshPanel refresh_panel_open(const core::VideoMode& last, const std::string* stored_cycles) {
    RefreshPanel p;
    CycleSettings c;
    if (stored_cycles) parse_cycles(*stored_cycles, &c);
    p.text[100] = format_text("%dx%d(%d) %d bit color (%d Hz)", last.width, last.scan_lines, last.height, last.bpp,
                              last.refresh_hz);
    p.text[101] = "Currently Undetermined";
    p.text[102] = std::to_string(c.cycles_to_time);
    p.text[104] = std::to_string(c.cycles_to_ignore);
    p.text[103] = c.dont_bother ? "1" : "0";
    p.text[105] = c.read_between_flips ? "1" : "0";
    return p;
}

bool refresh_panel_settings(const RefreshPanel& p, CycleSettings* c, std::string* message) {
    // A control id missing from the map reads as an empty text. For a check box that means clear,
    // since only "1" counts as set.
    auto get = [&p](int id) {
        auto it = p.text.find(id);
        return it == p.text.end() ? std::string() : it->second;
    };
    // The settings are built in a local, so *c changes only when both counts have passed and the
    // boxes have been read.
    CycleSettings s;
    if (!check_cycles(get(104), get(102), &s, message)) return false;
    s.dont_bother = get(103) == "1";
    s.read_between_flips = get(105) == "1";
    *c = s;
    return true;
}

void refresh_panel_result(RefreshPanel* p, const RefreshResult& r) { p->text[101] = format_text("%.2fms", r.interval_ms); }

FlipTimer flip_timer_make(int cycles_to_time, int cycles_to_ignore) {
    FlipTimer f;
    // At least three flips are skipped before timing, and flip_timer_total adds the same number
    // after it, so the end flip is always among those planned.
    f.ignore = std::max(cycles_to_ignore, 3);
    // At least one interval is timed, which also keeps the division in flip_timer_interval away
    // from zero.
    f.time = std::max(cycles_to_time, 1);
    return f;
}

// With ignore 5 and time 100 this is 110 flips, numbered 0 to 109. Flip 5 starts the timing, flip
// 105 ends it, and 106 to 109 run on untimed.
int flip_timer_total(const FlipTimer& f) { return 2 * f.ignore + f.time; }

// Must be called once per flip, in order, because i, the count before this call, decides which
// role the flip plays.
void flip_timer_note(FlipTimer* f, double t) {
    const int i = f->flips++;
    if (i == 0) f->first_flip = t;
    if (i == 1) f->first_interval = t - f->first_flip;
    // The start flip opens both the long measurement and the single check interval that the next
    // flip closes.
    if (i == f->ignore) f->start = f->check_time = t;
    if (i == f->ignore + 1) f->check_interval = t - f->check_time;
    // Kept up to date on each timed flip, so that a loop stopped early still has an end point to
    // measure to.
    if (i >= f->ignore && i <= f->ignore + f->time) f->last_timed = t;
    if (i == f->ignore + f->time) {
        f->end = t;
        f->ended = true;
    }
}

// Averages over many intervals, so the jitter of a single time stamp is divided by their number.
double flip_timer_interval(const FlipTimer& f) {
    if (f.ended) return (f.end - f.start) / f.time;
    // Example: ignore 5, stopped after 56 flips. The last one noted is flip 55, and 56 - 1 - 5 =
    // 50 intervals lie between it and start flip 5.
    const int timed = f.flips - 1 - f.ignore;  // intervals from the start flip on
    if (timed < 1) return 0.0;
    return (f.last_timed - f.start) / timed;
}

// The count test comes first because check_interval is 0 until flip ignore + 1 has been noted;
// without it a run stopped early would look like a driver that does not wait.
bool flip_timer_cheating(const FlipTimer& f) { return f.flips > f.ignore + 1 && f.check_interval < 0.1; }

std::string cheating_text(const FlipTimer& f) {
    return format_text(
        "Video Driver Cheating test times are %.2fms and %.2fms\nResults indicate that the Refresh Rate "
        "determination code could need\na larger number of cycles to ignore\nor a larger than normal number of "
        "cycles",
        f.first_interval, f.check_interval);
}

namespace {

constexpr platform::Window kOwner = nullptr;

// A blit of the whole memory surface to the back buffer and its completion: the time it took.
double timed_blit(const DisplayCtx& ctx, const char* failure) {
    platform::Display& d = platform::display();
    const double t0 = core::timebase_ms();
    const platform::Rect all{0, 0, ctx.mem1.width, ctx.mem1.height};
    // A busy display is asked again at once, for up to 1000 ms. The waiting is part of the time
    // returned, and any code left over at the end is reported.
    long code = 0;
    for (;;) {
        code = d.blit(1, 0, 0, ctx.mem1, all);
        if (code != platform::kDisplayErrWasStillDrawing || core::timebase_ms() - t0 > 1000.0) break;
    }
    if (code != 0) core::report(kOwner, core::kFailure, failure, core::display_error_text(code).c_str());
    return core::timebase_ms() - t0;
}

// Changes the memory surface only; the colour reaches the display through the next timed_blit and
// flip.
void paint(DisplayCtx& ctx, uint32_t colour) {
    platform::image_fill(ctx.mem1, {0, 0, ctx.mem1.width, ctx.mem1.height}, platform::image_pixel_of(ctx.mem1, colour));
}

}  // namespace

// Prepares two pages of slightly different colour while timing the blits, then flips in a loop and
// hands each time stamp to the FlipTimer, which does the arithmetic. Results go into *r at the
// end, also after an early stop, so a stopped run still yields an interval if one was timed.
void refresh_rate_routine(DisplayCtx& ctx, const CycleSettings& c, RefreshResult* r, const bool* stop) {
    platform::Display& d = platform::display();
    // Two pages that differ, so that a flip can be seen.
    paint(ctx, 0x000040);
    double blit1 = timed_blit(ctx, "first Blit to back surface failed %s");
    d.vblank_status(ctx.display);  // as the measurement always did: the answer is not used
    paint(ctx, 0x000048);
    if (long code = flip_wait(); code != 0) {
        d.show_desktop();
        core::report(kOwner, core::kFailure, "preliminary Flip failed %s", core::display_error_text(code).c_str());
    }
    double blit2 = timed_blit(ctx, "second Blit to back surface failed %s");
    // Waiting on a busy display can only lengthen a blit, so the shorter time is closer to the
    // cost of the copy itself.
    r->blit_ms = std::min(blit1, blit2);

    FlipTimer f = flip_timer_make(c.cycles_to_time, c.cycles_to_ignore);
    const int total = flip_timer_total(f);
    // The stop flag is looked at before each flip; with a null pointer the loop runs its full
    // count.
    for (int i = 0; i < total && !(stop && *stop); ++i) {
        long code = flip_wait();
        // Taken straight after the flip returns, before error reports or the wait below, so
        // neither delays this flip's time stamp.
        const double t = core::timebase_ms();
        if (code != 0) {
            d.show_desktop();
            core::report(kOwner, core::kFailure, "Flip %d failed %s", i, core::display_error_text(code).c_str());
        }
        flip_timer_note(&f, t);
        // Holds the ignored flips at both ends too, unlike the interval.
        r->flip_times.push_back(t);
        if (c.read_between_flips && !wait_flip_done()) {
            core::report(kOwner, core::kFailure, "Flip still not completed after 1000ms!");
            break;
        }
    }
    r->timer = f;
    r->interval_ms = flip_timer_interval(f);
    r->ran = true;
    // Checked after the results are stored, so the interval is kept even when the alert is raised.
    if (flip_timer_cheating(f)) {
        r->cheating = true;
        d.show_desktop();
        core::report(kOwner, "Suspicious Behavior Alert", "%s", cheating_text(f).c_str());
    }
}

// The routine fills r through a reference to this local. If it is never run, r.ran stays false and
// the interval 0.
RefreshResult determine_refresh(int display, const core::VideoMode& mode, const CycleSettings& c) {
    RefreshResult r;
    run_display_test(display, mode, [&](DisplayCtx& ctx) { refresh_rate_routine(ctx, c, &r); });
    return r;
}

}  // namespace utility
