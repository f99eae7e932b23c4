// The batch forms of the utility.
#include "utility/batch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/format.h"
#include "core/report.h"
#include "core/settings.h"
#include "core/test_sounds.h"
#include "core/timebase.h"
#include "platform/linux/backend.h"
#include "platform/platform.h"
#include "platform/settings_file.h"
#include "utility/glyphs.h"
#include "utility/plots.h"
#include "utility/shell.h"
#include "platform/sim/sim_loopback.h"
#include "utility/acid_test.h"
#include "utility/display_source.h"
#include "utility/shell_logic.h"
#include "utility/sound_latency.h"
#include "utility/video_test.h"
#include "utility/video_modes.h"

namespace utility {

using core::format_text;

namespace {

// The tuned values' range for the sleep (the retrace test's check).
constexpr unsigned kLowestSleep = 3;
// The message about an automatic sleep out of range, further down in tune_mode, spells out "3 to
// 19" as text, so a change to either bound has to be made there too.
constexpr unsigned kHighestSleep = 19;

// The display test's text height.
constexpr int kTestTextPx = 48;

// Collects the line instead of printing it. The callers print the collected lines themselves:
// run_batch puts the time sources above them, which are known once the tests are over.
void say(TuneReport* r, const std::string& line) { r->lines.push_back(line); }

// The video driver: the stored one when it is still there, the only one, else the first (an
// operator would be asked; the batch form takes the primary display and says so).
bool choose_video_driver(TuneReport* r, int* index, std::string* name) {
    // The texts in in.lines are built in the order of the drivers, one for each, so one position
    // serves both lists. What goes out through index is the driver's own index field, not that
    // position.
    std::vector<platform::DisplayDriver> drivers = platform::display().enumerate_drivers();
    DriverDialogInput in;
    in.kind = DriverKind::Video;
    for (const platform::DisplayDriver& d : drivers) in.lines.push_back(core::video_driver_name(d.index, d.description));
    in.key = core::key_name(core::kKeyVideoDriver);
    std::string stored;
    in.has_stored = core::registry_read(nullptr, in.key, &stored);
    in.stored = stored;
    // A result of 0 ends the choice with its message, 1 names the chosen line, and any other
    // result is where an operator would have to choose. The batch form answers that last case
    // itself.
    DriverDialogDecision dd = driver_dialog_open(in);
    if (dd.result == 0) {
        say(r, dd.message);
        return false;
    }
    if (!dd.message.empty()) say(r, dd.message);
    int chosen = 0;
    if (dd.result == 1) {
        // The decision gives the chosen driver as text, so its position is looked up again. The
        // loop runs to the end: of two equal names the later one wins, and with no match the first
        // driver stays chosen.
        for (size_t i = 0; i < in.lines.size(); ++i)
            if (in.lines[i] == dd.chosen) chosen = int(i);
    } else {
        // A negative preselect means that no line is suggested, and the first driver is taken.
        // Setting dd.store below makes the name written to the settings, so that a later run finds
        // it stored and need not choose again.
        chosen = dd.preselect < 0 ? 0 : dd.preselect;
        say(r, "Video driver: several are offered and none is stored; using \"" + in.lines[size_t(chosen)] + "\"");
        dd.store = true;
    }
    *index = drivers[size_t(chosen)].index;
    *name = in.lines[size_t(chosen)];
    // A choice that cannot be written counts as a failed choice. The function returns before the
    // closing "Video driver" line, and tune_mode ends there with kTuneNoMode.
    if (dd.store && !core::registry_write(nullptr, in.key, *name)) return false;
    say(r, "Video driver: " + *name);
    return true;
}

// The display test of the mode with automatic continue: one picture painted, blitted and
// flipped, and the times.
bool display_check(TuneReport* r, int display, const core::VideoMode& mode) {
    // These are set from inside the callback and read after it. When the callback returns early on
    // a failed blit or flip, the remaining times stay 0 and flipped stays false, which is how the
    // failure reaches the return value.
    double paint = 0, blit = 0, flip = 0, flip_wait_ms = 0;
    bool flipped = false;
    bool ran = run_display_test(display, mode, [&](DisplayCtx& ctx) {
        platform::Display& d = platform::display();
        double t0 = core::timebase_ms();
        platform::image_fill(ctx.mem1, {0, 0, ctx.mem1.width, ctx.mem1.height},
                             platform::image_pixel_of(ctx.mem1, 0x000040));
        paint = core::timebase_ms() - t0;
        // The test text, centred both ways.
        Face* face = face_for("Times New Roman");
        const int y = (ctx.mem1.height - line_metrics(face, kTestTextPx).height) / 2;
        draw_centred_line(ctx.mem1, face, "Tickwise", kTestTextPx, y, 0xE0C000);
        t0 = core::timebase_ms();
        long code = d.blit(1, 0, 0, ctx.mem1, {0, 0, ctx.mem1.width, ctx.mem1.height});
        blit = core::timebase_ms() - t0;
        if (code != 0) {
            core::report(nullptr, core::kFailure, "Blit to back surface failed %s", core::display_error_text(code).c_str());
            return;
        }
        t0 = core::timebase_ms();
        code = flip_wait();
        // Splits the flip time in two: t0 is taken before flip_wait and issued after it. If
        // flip_wait took 0.5 ms and the flip then showed after 16.2 ms, the report says "flip
        // 16.70ms (16.20 waiting)".
        const double issued = core::timebase_ms();
        if (code != 0) {
            // The desktop is brought back before the report, since the message would otherwise
            // come up while the test still holds the full screen.
            d.show_desktop();
            core::report(nullptr, core::kFailure, "Flip failed %s", core::display_error_text(code).c_str());
            return;
        }
        flipped = wait_flip_done();
        flip = core::timebase_ms() - t0;
        flip_wait_ms = core::timebase_ms() - issued;
    });
    // A false ran means that the test itself could not be run, and no line of times is added. A
    // callback that gave up early can still leave ran true, so the result of the check is flipped
    // and not ran.
    if (!ran) return false;
    say(r, format_text("Display test: paint %.2fms, blit %.2fms, flip %.2fms (%.2f waiting)%s", paint, blit, flip,
                       flip_wait_ms, flipped ? "" : ", the flip never became visible"));
    return flipped;
}

// The panel's edits as they show the current values.
TunedTexts texts_of(const core::Tuning& t) {
    // Turning the numbers into text lets validate_tuned apply the same check as to typed fields.
    // What tune_mode goes on with is the tuning read back from these texts, not the one that came
    // out of the arithmetic.
    TunedTexts x;
    x.sleep = std::to_string(t.sleep_ms);
    x.timeout = core::dialog_number_text(t.timeout_ms);
    x.refresh = core::dialog_number_text(t.refresh_ms);
    x.max_lines = std::to_string(t.max_blit_lines);
    return x;
}

}  // namespace

// Each stage feeds the next: driver, mode, display test, refresh interval, automatic values,
// check, retrace test, store. A failure up to the display test gives kTuneNoMode, a later one
// kTuneNotTuned. The tuned values are written at the very end, so a failed tuning leaves those
// stored earlier as they were. The driver's name may already have been written by then.
int tune_mode(const TuneRequest& req, TuneReport* r) {
    int display = 0;
    std::string driver;
    if (!choose_video_driver(r, &display, &driver)) return kTuneNoMode;

    platform::DisplayMode found;
    const std::vector<platform::DisplayMode> modes = platform::display().list_modes(display);
    if (modes.empty()) {
        say(r, "\"" + driver + "\" offers no video modes: no display can be used here");
        return kTuneNoMode;
    }
    if (!find_mode(modes, req.mode, &found)) {
        say(r, format_text("No video mode %dx%dx%d%s on \"%s\"", req.mode.width, req.mode.height, req.mode.bpp,
                           req.mode.refresh_hz > 0 ? format_text("@%d", req.mode.refresh_hz).c_str() : "",
                           driver.c_str()));
        return kTuneNoMode;
    }
    // A rate of 0 asked for is the display's own rate, and the key says 0, as an item file's
    // video mode with rate 0 names it.
    const int hz = req.mode.refresh_hz == 0 ? 0 : found.refresh_hz;
    // The found height goes in twice, as the height and as the number of scan lines. For a request
    // with rate 0 on a display found at 60 Hz, hz is 0 and so is the rate in the key; a request
    // for 60 Hz gets a key with the found rate.
    const core::VideoMode mode{found.width, found.height, found.height, found.bpp, hz};
    say(r, "Video mode: " + mode_line(found));
    // The key is filled in before any test has run, so a report can hold a key although nothing
    // was stored. r->value is set after the write has succeeded and is the one that tells a stored
    // tuning.
    r->key = core::key_name(core::kKeyVideoMode, driver, mode);
    if (!display_check(r, display, mode)) {
        say(r, "The display test did not show the mode.");
        return kTuneNoMode;
    }

    // The refresh determination, with the cycle settings the panel stored.
    const CycleSettings cycles = read_cycle_settings();
    r->refresh = determine_refresh(display, mode, cycles);
    const RefreshResult& rr = r->refresh;
    if (!rr.ran) return kTuneNotTuned;
    say(r, format_text("Refresh interval: %.3fms over %d flips (%d timed), full-screen blit %.2fms", rr.interval_ms,
                       rr.timer.flips, rr.timer.time, rr.blit_ms));
    // An interval measured from flips that do not wait for the retrace says nothing about the
    // refresh rate, so the automatic values must not be worked out from it.
    if (rr.cheating) {
        say(r, "Suspicious Behavior Alert: " + cheating_text(rr.timer));
        say(r, "The flips do not wait for the vertical retrace: this mode cannot be tuned on this display.");
        return kTuneNotTuned;
    }

    core::Tuning tuning;
    if (!automatic_values(rr.interval_ms, rr.blit_ms, mode.scan_lines, &tuning)) {
        say(r, format_text("Automatic values: None (a refresh interval of %.3fms cannot be tuned)", rr.interval_ms));
        return kTuneNotTuned;
    }
    say(r, format_text("Automatic values: sleep %u, time-out %1.3f, max. lines %d, refresh %1.3f", tuning.sleep_ms,
                       tuning.timeout_ms, tuning.max_blit_lines, tuning.refresh_ms));
    // An operator types a sleep inside the range the check accepts; the batch form does the same.
    if (tuning.sleep_ms < kLowestSleep || tuning.sleep_ms > kHighestSleep) {
        // Clamps to the nearer bound: an automatic sleep of 2 becomes 3, one of 24 becomes 19. The
        // other three values stay as they were worked out.
        const unsigned typed = tuning.sleep_ms < kLowestSleep ? kLowestSleep : kHighestSleep;
        say(r, format_text("The automatic sleep %u is outside 3 to 19, the range of the tuned values: using %u, as "
                           "an operator would type it",
                           tuning.sleep_ms, typed));
        tuning.sleep_ms = typed;
    }

    // validate_tuned writes its outcome into current. The sound schedule has to be passed because
    // the check fills one in as well, but the tuning makes no use of it.
    core::Tuning current = tuning;
    SoundSchedule sound;
    std::string message;
    if (!validate_tuned(texts_of(tuning), mode.scan_lines, &current, &sound, &message)) {
        say(r, "Tuned values refused: " + message);
        return kTuneNotTuned;
    }

    // The retrace test runs under the conditions of later use: the tuned values just checked, the
    // stored number of cycles to ignore and the stored priority of the retrace thread.
    RetraceTestOptions options;
    options.ticks = req.retrace_ticks;
    options.cycles_to_ignore = cycles.cycles_to_ignore;
    options.time_critical = core::read_priorities(nullptr).time_critical_retrace;
    r->have_retrace = run_retrace_test(driver, display, mode, current, options, &r->retrace);
    const RetraceTestResult& rt = r->retrace;
    if (!r->have_retrace) {
        say(r, "Retrace test: the retrace thread did not run.");
        return kTuneNotTuned;
    }
    say(r, format_text("Retrace test: %d retraces, msecs/retrace %1.3f, timed out %d, multiply timed out %d, certain "
                       "errors %d; listing: timed out %s, multiple misses %s, certain misses %s",
                       int(rt.ticks), rt.ms_per_retrace, int(rt.timed_out), int(rt.repeated_timeouts),
                       int(rt.multiple_misses), rt.listing.timed_out_text.c_str(), rt.listing.marked_text.c_str(),
                       rt.listing.certain_text.c_str()));
    say(r, format_text("Longest Blt times %s, Longest Flip times %s", two_largest_text(rt.blit).c_str(),
                       two_largest_text(rt.flip).c_str()));
    if (!rt.trace.empty()) {
        // How late the retrace thread woke from its sleeps (what the time-out has to absorb).
        double sum = 0.0, worst = 0.0;
        for (const RetraceTestResult::Tick& t : rt.trace) {
            // A sleep that ended early counts as 0, so it cannot offset a late one in the mean. A
            // requested sleep of 10 ms that took 11.4 ms adds 1.4. The mean is taken over the
            // whole trace, punctual ticks included.
            const double late = std::max(0.0, t.slept_ms - t.requested_ms);
            sum += late;
            worst = std::max(worst, late);
        }
        say(r, format_text("Sleep lateness over %d ticks: mean %.3fms, longest %.3fms", int(rt.trace.size()),
                           sum / double(rt.trace.size()), worst));
    }
    // The criteria: the retrace thread saw the retraces, with no certain miss and under one
    // time-out in a hundred.
    if (rt.ticks <= 0 || rt.multiple_misses > 0 || int64_t(rt.timed_out) * 100 >= int64_t(rt.ticks)) {
        say(r, "The retrace test missed retraces with these values: nothing stored.");
        return kTuneNotTuned;
    }
    if (!tuning_savable(current)) {
        say(r, "The values cannot be stored.");
        return kTuneNotTuned;
    }
    const std::string value = format_tuning(current);
    // The report gets its value after the write, so a failed write leaves r->value unset and the
    // status at kTuneNotTuned, although the retrace test was passed.
    if (!core::registry_write(nullptr, r->key, value)) return kTuneNotTuned;
    r->value = value;
    // The mode becomes the last video mode both in memory and in the settings. The acid and video
    // tests take it from there when no --mode is given, so a mode tuned once need not be named
    // again.
    display_test_state().last_mode = mode;
    core::registry_write(nullptr, core::key_name(core::kKeyLastVideoMode), format_last_mode(mode));
    say(r, "Stored <" + r->key + "> = \"" + value + "\"");
    return kTuneStored;
}

// Divides by the rate, which therefore must not be 0; parse_options lets through 20 to 500. A rate
// of 60 gives an interval of 16.667 ms, 59.94 gives 16.683 ms.
sim::Config simulated_machine(double refresh_hz) {
    sim::Config c;
    c.display.refresh_ms = 1000.0 / refresh_hz;
    // A full-screen upload of about 1 ms at 480 lines, 2 ms at 1080.
    c.display.blit_ns_per_line = 2000;
    // A flip asked for while the previous one is on its way is refused after 20 us.
    c.display.refusal_ns = 20000;
    // The 1 ms timer wakes up to 0.25 ms late, as on a desktop without real-time priority.
    c.timer.jitter_ns = 250000;
    c.record_switches = false;
    return c;
}

namespace {

std::string timebase_source(bool simulated) { return simulated ? "timer: simulated clock" : "timer: CLOCK_MONOTONIC"; }

// The display's sources of the runs after the mark, and the timebase's.
std::string run_time_sources(bool simulated, int64_t mark) {
    // The mark comes from display_runs_mark and has to be taken before the test starts, as the
    // callers do. The text then covers the sources of the runs made since, changes during a run
    // included.
    return display_sources_text(display_sources_since(mark)) + "; " + timebase_source(simulated);
}

}  // namespace

std::string display_time_source(bool simulated) { return display_source_line() + "; " + timebase_source(simulated); }

// Names the clocks of the runs that do without the display, the timer test and the latency test.
// The choice follows the --simulate flag and is not asked of the platform, so the flag must match
// the services that are installed.
std::string timer_time_source(bool simulated) {
    return simulated ? "timer: simulated 1 ms callback on the simulated clock (virtual time); display: not used"
                     : "timer: 1 ms timer thread (timerfd), times from CLOCK_MONOTONIC; display: not used";
}

namespace {

// Reports of a batch run: on standard error, answered OK (No where a box asks a question).
class BatchUi : public platform::Ui {
public:
    // Nobody sits at a batch run, so a box is printed and answered at once instead of waiting.
    // Standard output is flushed first: it may be buffered, and the message would otherwise appear
    // ahead of results printed before it. Answering No means that a question does not start
    // anything further on the operator's behalf.
    int message_box(platform::Window, const std::string& text, const std::string& caption, platform::Icon,
                    platform::Buttons buttons) override {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        if (buttons == platform::Buttons::YesNo || buttons == platform::Buttons::YesNoCancel) return platform::kNo;
        return platform::kOk;
    }
    void debug_output(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
};

// The simulated machine takes a function instead of a Ui object, so this gives it the same
// printing and the same answers as BatchUi::message_box. A change to one belongs in the other, or
// a simulated run will answer differently from a real one.
int batch_box(const sim::MessageBox& box) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", box.caption.c_str(), box.text.c_str());
    if (box.buttons == platform::Buttons::YesNo || box.buttons == platform::Buttons::YesNoCancel) return platform::kNo;
    return platform::kOk;
}

// Goes to standard output for --help and to standard error after a bad argument. The ranges and
// defaults quoted in it are held separately in parse_options, in Options and in the checks of the
// single tests, and have to be changed together with them.
const char* kUsage =
    "usage: tickwise [-deviceoverride] [-settings FILE]\n"
    "       tickwise --tune WxHxBPP[@HZ] [-settings FILE] [--plots DIR] [--simulate [--refresh HZ]]\n"
    "       tickwise --timer-test SECONDS [--plots DIR] [--simulate [--refresh HZ]]\n"
    "       tickwise --acid-test SECONDS [--mode WxHxBPP[@HZ]] [--half-period N] [--pulse-train]\n"
    "                [-settings FILE] [--plots DIR] [--simulate [--refresh HZ]]\n"
    "       tickwise --video-test FILE [--mode WxHxBPP[@HZ]] [-settings FILE] [--simulate [--refresh HZ]]\n"
    "       tickwise --latency-test SECONDS [--period MS] [--store] [-settings FILE] [--plots DIR]\n"
    "                [--simulate [--output-latency MS]]\n"
    "       tickwise --help | -h\n"
    "  --tune MODE        tunes one video mode without dialogs: the display test, the refresh\n"
    "                     rate, the automatic values, a retrace test with them, and, when the test\n"
    "                     saw the retraces, stores the tuned values (exit 0 stored, 1 the mode\n"
    "                     could not be tuned, 2 no such mode or no display)\n"
    "  --timer-test S     the millisecond timer test for S seconds (at most 3600), with the benchmark\n"
    "  --acid-test S      the tachistoscopic acid test for S seconds (at most 3600) in the last video\n"
    "                     mode (or --mode, tuned with --tune first): a rectangle black and white in\n"
    "                     turn every --half-period ticks (1 to 599, default 5), every late flip\n"
    "                     counted by its cause; --pulse-train puts a 1 ms counter on the PIO_Address\n"
    "                     board (exit 0 no flip late and no retrace missed, 1 some, 2 it could not\n"
    "                     run)\n"
    "  --video-test FILE  plays the video file full screen in the last video mode (or --mode): its\n"
    "                     properties, the time from run to the first frame, the mean time per frame\n"
    "  --latency-test S   the sound latency test for S seconds (at most 3600): a 4410 Hz tone of\n"
    "                     --period ms (1 to 6000, default 50) every two periods, its onset found in\n"
    "                     the captured input (on a real machine: a loopback cable from line out to\n"
    "                     line in); --store keeps the mean as the sound device's Onset value\n"
    "  --output-latency MS  the simulated sound device's output latency (default 15)\n"
    "  -settings FILE     the settings file to read and write (default: $TICKWISE_SETTINGS, else\n"
    "                     ~/.config/tickwise/settings.reg)\n"
    "  --plots DIR        pictures of the measurements as PNG files in DIR\n"
    "  --simulate         on the simulated machine, in virtual time\n"
    "  --refresh HZ       the simulated display's refresh rate, 20 to 500 (default 60; 59.94 works)\n";

// A run counts as asked for when its seconds are above 0 or its text is not empty; -1 thus means
// "not asked for". The period and the half period stay text because validate_latency and
// validate_acid read and check them, with the same messages as for typed fields.
struct Options {
    std::string tune;
    double timer_seconds = -1;
    std::string settings;
    std::string plots;
    bool simulate = false;
    double refresh_hz = 60.0;
    bool help = false;
    double latency_seconds = -1;
    std::string period = "50";
    bool store = false;
    double output_latency_ms = 15.0;
    double acid_seconds = -1;
    std::string mode;
    std::string half_period = "5";
    bool pulse_train = false;
    std::string video;
};

// Goes through the arguments once from left to right, so an option given twice keeps its later
// value. Options that belong to another run are accepted and have no effect, as --period beside
// --tune. On failure the message is in error and o may be partly filled.
bool parse_options(int argc, char** argv, Options* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The loop counter is captured by reference, so fetching a value also steps over it and
        // the loop does not read it as an option. The next word is taken as it stands, even when
        // it begins with a dash.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                *error = a + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            o->help = true;
        } else if (a == "--tune") {
            if (!value(&o->tune)) return false;
        } else if (a == "-settings" || a == "--settings") {
            if (!value(&o->settings)) return false;
        } else if (a == "--plots") {
            if (!value(&o->plots)) return false;
        } else if (a == "--simulate") {
            o->simulate = true;
        } else if (a == "--pulse-train") {
            o->pulse_train = true;
        } else if (a == "--mode") {
            if (!value(&o->mode)) return false;
        } else if (a == "--video-test") {
            if (!value(&o->video)) return false;
        } else if (a == "--half-period") {
            if (!value(&o->half_period)) return false;
        } else if (a == "--acid-test") {
            if (!value(&v)) return false;
            char* end = nullptr;
            double d = std::strtod(v.c_str(), &end);
            // The three parts refuse different inputs: no number at all ("abc"), text left after
            // the number ("10s"), and a value out of range. The range is written as a negated
            // "inside" test because strtod also accepts "nan", for which every comparison is
            // false; it is refused this way too.
            if (end == v.c_str() || *end || !(d > 0.0 && d <= 3600.0)) {
                *error = "--acid-test needs a number of seconds from 0 to 3600, not \"" + v + "\"";
                return false;
            }
            o->acid_seconds = d;
        } else if (a == "--store") {
            o->store = true;
        } else if (a == "--period") {
            if (!value(&o->period)) return false;
        } else if (a == "--latency-test" || a == "--output-latency") {
            if (!value(&v)) return false;
            char* end = nullptr;
            double d = std::strtod(v.c_str(), &end);
            const bool test = a == "--latency-test";
            // The two options share the parsing but not the lower bound: a test of 0 seconds is
            // refused, while an output latency of 0 ms is a valid device.
            if (end == v.c_str() || *end || !(test ? d > 0.0 && d <= 3600.0 : d >= 0.0 && d <= 1000.0)) {
                *error = test ? "--latency-test needs a number of seconds from 0 to 3600, not \"" + v + "\""
                              : "--output-latency needs a number of ms from 0 to 1000, not \"" + v + "\"";
                return false;
            }
            (test ? o->latency_seconds : o->output_latency_ms) = d;
        } else if (a == "--timer-test" || a == "--refresh") {
            if (!value(&v)) return false;
            char* end = nullptr;
            double d = std::strtod(v.c_str(), &end);
            if (a == "--timer-test") {
                if (end == v.c_str() || *end || !(d > 0.0 && d <= 3600.0)) {
                    *error = "--timer-test needs a number of seconds from 0 to 3600, not \"" + v + "\"";
                    return false;
                }
                o->timer_seconds = d;
            } else {
                if (end == v.c_str() || *end || !(d >= 20.0 && d <= 500.0)) {
                    *error = "--refresh needs a rate from 20 to 500 Hz, not \"" + v + "\"";
                    return false;
                }
                o->refresh_hz = d;
            }
        } else if (a.find("-deviceoverride") != std::string::npos) {
            // The operator chooses the video driver again: only the dialogs ask, so nothing here.
        } else {
            *error = "unknown argument \"" + a + "\"";
            return false;
        }
    }
    // Each term is 0 or 1, so the sum is the number of runs asked for: --tune with --video-test
    // gives 2 and is refused. A sum of 0 passes here, since that is the call for the help or for
    // the menu window.
    if (int(!o->tune.empty()) + int(o->timer_seconds > 0) + int(o->latency_seconds > 0) + int(o->acid_seconds > 0) +
            int(!o->video.empty()) > 1) {
        *error = "--tune, --timer-test, --latency-test, --acid-test and --video-test are separate runs";
        return false;
    }
    return true;
}

// The stored process priority, as at the utility's start.
void apply_priorities() {
    const core::Priorities p = core::read_priorities(nullptr);
    // The stored number is used as an index into the three classes below, so the range check must
    // come first. A number outside 0 to 2 leaves the process at the priority it was started with.
    if (p.process_priority < 0 || p.process_priority > 2) return;
    static const platform::ProcessPriority classes[] = {platform::ProcessPriority::Normal,
                                                        platform::ProcessPriority::High,
                                                        platform::ProcessPriority::Realtime};
    // A refused priority is reported and the run goes on with the old one; the timings are then
    // taken under that priority.
    if (int code = platform::threads().set_process_priority(classes[p.process_priority]); code != 0)
        core::report(nullptr, core::kFailure, "Could not SetPriorityClass [%d]", code);
}

// The capture of the simulated loopback cable.
class LoopbackRing : public CaptureRing {
public:
    explicit LoopbackRing(const sim::LoopbackConfig& c) : loop_(c) {}
    int64_t ring_bytes() override { return loop_.ring_bytes(); }
    bool positions(int64_t* c, int64_t* r) override { return loop_.positions(c, r); }
    bool copy(int64_t from, void* out, int64_t bytes) override { return loop_.copy(from, out, bytes); }
    std::string time_source() override { return "simulated loopback cable (virtual time)"; }
    // Gives access to the simulated cable itself, which CaptureRing has no call for:
    // run_latency_batch feeds the tones that are played into it.
    sim::Loopback& loop() { return loop_; }

private:
    sim::Loopback loop_;
};

// Ends with 2 when the period is refused or the timebase cannot be set up, and with 1 when the
// sound, the capture or the measurement fails. The period is checked before any device is opened,
// so a typing error touches no hardware.
int run_latency_batch(const Options& o) {
    LatencyTexts texts;
    texts.period = o.period;
    LatencyParams params;
    std::string message;
    if (!validate_latency(texts, &params, &message)) {
        std::fprintf(stderr, "tickwise: %s\n", message.c_str());
        return 2;
    }
    platform::Sound* sound = platform::sound();
    if (!core::timebase_init(nullptr)) return 2;
    if (!sound || !core::test_sounds_open_stream(nullptr)) return 1;
    LatencyRunOptions opt;
    opt.params = params;
    opt.seconds = o.latency_seconds;
    std::unique_ptr<CaptureRing> ring;
    if (o.simulate) {
        sim::LoopbackConfig lc;
        lc.rate = kLatencyRate;
        lc.ring_bytes = capture_ring_bytes(params.period_ms);
        auto loop = std::make_unique<LoopbackRing>(lc);
        LoopbackRing* l = loop.get();
        // The raw pointer is taken before the ring moves away below. Moving the unique_ptr hands
        // over the ownership but leaves the object where it is, and ring lives until the function
        // ends, so the pointer holds for each tone of the run.
        opt.on_tone = [l](platform::SoundBuffer b, const std::vector<int16_t>& samples) {
            l->loop().add_source(b, samples, kLatencyRate);
        };
        ring = std::move(loop);
    } else {
        // The capture of the device's input: a loopback cable from its line out brings the tone back.
        std::string error;
        // The start is tried after a successful open and not otherwise. If the open succeeded and
        // the start failed, error may still be empty, and the message then says that the capture
        // did not start.
        if (sound->capture_open(kLatencyRate, capture_ring_bytes(params.period_ms), &error) != 0 ||
            !sound->capture_start(true)) {
            std::fprintf(stderr,
                         "tickwise: DirectSoundCaptureCreate Failed %s: the sound latency test needs a capture input, "
                         "with a loopback cable from the sound device's line out to its line in\n",
                         error.empty() ? "(the capture did not start)" : error.c_str());
            core::test_sounds_release();
            return 1;
        }
        ring = std::make_unique<ServiceCapture>(sound);
    }
    LatencyRun run;
    const bool ran = run_latency_test(ring.get(), opt, &run);
    // The sources the run used (the device names its own when it is opened).
    std::printf("Time sources: sound: %s; capture: %s; %s\n", sound->time_source().c_str(),
                ring->time_source().c_str(), timer_time_source(o.simulate).c_str());
    // Stands before the test of ran, so that the capture is stopped and closed after a failed run
    // as well. The simulated ring has no device behind it and is released with its unique_ptr.
    if (!o.simulate) {
        sound->capture_stop();
        sound->capture_close();
    }
    if (!ran) return 1;
    for (const std::string& l : latency_lines(run, params)) std::printf("%s\n", l.c_str());
    // A run that stopped early (a capture that stopped delivering, say) fails, whatever it found.
    int status = run.results.have && run.failure.empty() ? 0 : 1;
    if (run.results.have && o.store) {
        // The device's description is part of the key, so each sound device keeps an Onset value
        // of its own. The mean goes through onset_done_value as text, and a mean refused there or
        // a failed write turns the status to 1.
        const std::string key = core::key_name(core::kKeyOnset, sound->device_description());
        double v = 0;
        if (onset_done_value(run.results.mean_text, &v, &message) &&
            core::registry_write(nullptr, key, onset_text(v)))
            std::printf("Stored <%s> = \"%s\"\n", key.c_str(), onset_text(v).c_str());
        else
            status = 1;
    }
    if (!o.plots.empty()) {
        std::vector<std::string> written;
        std::string error;
        const std::string source = "sound: " + sound->time_source() + "; capture: " + ring->time_source();
        // A plot that cannot be written is reported but leaves the exit status alone, because the
        // measurement stands without its picture. The tune, timer and acid runs treat their plots
        // in the same way.
        bool ok = write_latency_plot(o.plots, run, source, &written, &error);
        for (const std::string& w : written) std::printf("Plot: %s\n", w.c_str());
        if (!ok) std::fprintf(stderr, "tickwise: %s\n", error.c_str());
    }
    std::fflush(stdout);
    return status;
}

// The video driver and the mode of a full-screen batch test: --mode, else the last video mode.
bool choose_driver_and_mode(const Options& o, int* display, std::string* driver, core::VideoMode* mode) {
    // The report here is just a carrier for the lines of choose_video_driver. They are printed
    // before the result is looked at, so the reason for a failed choice is seen too.
    TuneReport r;
    const bool chosen = choose_video_driver(&r, display, driver);
    for (const std::string& l : r.lines) std::printf("%s\n", l.c_str());
    if (!chosen) return false;
    *mode = display_test_state().last_mode;
    if (!o.mode.empty()) {
        platform::DisplayMode want, found;
        if (!parse_mode_argument(o.mode, &want)) {
            std::fprintf(stderr, "tickwise: --mode needs a mode WxHxBPP or WxHxBPP@HZ, not \"%s\"\n", o.mode.c_str());
            return false;
        }
        // The mode must be one that the chosen driver lists, which is why the driver is settled
        // first. As in tune_mode, a rate of 0 asked for is kept as 0, so that the mode leads to
        // the same key under which it was tuned.
        if (!find_mode(platform::display().list_modes(*display), want, &found)) {
            std::fprintf(stderr, "tickwise: no video mode %s on \"%s\"\n", o.mode.c_str(), driver->c_str());
            return false;
        }
        *mode = {found.width, found.height, found.height, found.bpp, want.refresh_hz == 0 ? 0 : found.refresh_hz};
    } else if (std::string text; core::registry_read(nullptr, core::key_name(core::kKeyLastVideoMode), &text)) {
        // A stored mode that cannot be read is reported and the function still succeeds, unlike a
        // bad --mode, which ends the run. With neither --mode nor a stored text, the last mode
        // held in memory is used.
        if (!parse_last_mode(text, mode))
            core::report(nullptr, core::kFailure, "Invalid default value <%s> for Registry Key <%s>", text.c_str(),
                         core::key_name(core::kKeyLastVideoMode).c_str());
    }
    return true;
}

int run_video_batch(const Options& o) {
    if (!core::timebase_init(nullptr)) return 2;
    apply_priorities();
    VideoRunOptions opt;
    std::string driver;
    // The mode has to be known before the file is opened, because its bits per pixel are handed to
    // open_media_file.
    if (!choose_driver_and_mode(o, &opt.display, &driver, &opt.mode)) return 2;
    platform::MediaOpen what;
    what.display_bpp = opt.mode.bpp;
    std::string error;
    std::unique_ptr<platform::MediaStream> stream = platform::open_media_file(o.video, what, &error);
    if (!stream) {
        core::report(nullptr, core::kError, "Failed to OpenFile %s", error.c_str());
        return 2;
    }
    // Taken directly before the test, so that the line of time sources speaks of this run alone
    // and not of display runs made earlier in the process.
    const int64_t runs = display_runs_mark();
    VideoRun run;
    const bool ran = run_video_test(stream.get(), opt, &run);
    std::printf("Time sources: %s\n", run_time_sources(o.simulate, runs).c_str());
    if (!ran) {
        std::printf("The video test did not run.\n");
        return 2;
    }
    std::printf("%s\n", run.results.c_str());
    std::fflush(stdout);
    // A video that was played gives 0 whatever its timings were: they are printed for the reader
    // and not judged, unlike those of the acid test.
    return 0;
}

int run_acid_batch(const Options& o) {
    if (!core::timebase_init(nullptr)) return 2;
    apply_priorities();
    AcidRunOptions opt;
    core::VideoMode mode;
    if (!choose_driver_and_mode(o, &opt.display, &opt.driver, &mode)) return 2;
    AcidTexts texts;
    // The half period is the one field the command line can set. The rectangle stays at the
    // defaults of AcidTexts, 300 by 50.
    texts.half_period = o.half_period;
    opt.params.pulse_train = o.pulse_train;
    std::string message;
    // Needs the mode chosen above, since the rectangle is checked against its width and scan
    // lines. A mode less than 300 pixels wide therefore fails here, before the screen is taken.
    if (!validate_acid(texts, mode, &opt.params, &message)) {
        std::fprintf(stderr, "tickwise: %s\n", message.c_str());
        return 2;
    }
    opt.mode = mode;
    opt.seconds = o.acid_seconds;
    opt.time_critical = core::read_priorities(nullptr).time_critical_retrace;
    std::printf("Video mode: %dx%d (%d lines) %d bpp at %d Hz, half period %u ticks%s\n", mode.width, mode.height,
                mode.scan_lines, mode.bpp, mode.refresh_hz, opt.params.half_period,
                o.pulse_train ? ", pulse train" : "");
    const int64_t runs = display_runs_mark();
    AcidRun run;
    const bool ran = run_acid_test(opt, &run);
    const std::string source = run_time_sources(o.simulate, runs);
    std::printf("Time sources: %s\n", source.c_str());
    if (!ran) {
        std::printf("The acid test did not run.\n");
        return 2;
    }
    if (o.pulse_train)
        std::printf("Pulse train: %s\n", run.pulse_train ? format_text("%u values written", run.pulses).c_str()
                                                        : "not output (the board could not be set up)");
    std::printf("%s\n", run.results.c_str());
    // The gaps between the flips as the display counted its blanks.
    std::vector<int64_t> gaps;
    std::string counted_by;
    // Checks the run against a count the program did not keep itself. A display with measured
    // blank counters comes first, the record of the simulated display second; without either, gaps
    // stays empty. The outcome is printed and plotted but does not enter the exit status.
    const AcidVblankCheck v = acid_vblank_check(run, opt.params.half_period);
    if (v.available) {
        std::printf("Against the display's frame counter (%s): %d of %d flips %u blanks after the one before, %d "
                    "later, %d earlier\n",
                    v.source.c_str(), v.exact, v.compared, opt.params.half_period, v.late, v.early);
        counted_by = "display frame counter (" + v.source + ")";
        gaps = v.gaps;
    } else if (o.simulate) {
        const std::vector<sim::VisiblePage> pages = sim::visible_pages();
        int exact = 0;
        // Starts at 1 because a gap needs a page before it: n pages give n - 1 gaps, and none or
        // one page gives none. Pages shown at retraces 10, 15 and 21 give gaps of 5 and 6, so with
        // a half period of 5 the line says 1 of 2.
        for (size_t i = 1; i < pages.size(); ++i) {
            gaps.push_back(pages[i].retrace - pages[i - 1].retrace);
            if (gaps.back() == int64_t(opt.params.half_period)) exact++;
        }
        std::printf("Against the simulated display's blanks: %d of %d flips shown %u blanks after the one before\n",
                    exact, int(gaps.size()), opt.params.half_period);
        counted_by = "simulated display's blanks";
    } else {
        std::printf("The display keeps no flip records: the flips are checked by the program's own timing only\n");
    }
    if (!o.plots.empty()) {
        std::vector<std::string> written;
        std::string error;
        // Starts true so that a run without gaps, which has no gap plot to write, still goes on to
        // save its status picture. A gap plot that failed leaves the picture out and its error is
        // printed.
        bool ok = true;
        if (!gaps.empty())
            ok = write_acid_plot(o.plots, gaps, opt.params.half_period,
                                 format_text("Acid test: %d flips, %d late (%s)", run.counts.flips,
                                             total_late(run.counts), counted_by.c_str()),
                                 source, &written, &error);
        if (ok && !run.frame.bytes.empty()) {
            // The folder is made here as well because write_acid_plot is skipped when there are no
            // gaps, and nothing may have created the folder by then.
            platform::files().create_folders(o.plots, 0755);
            const std::string path = o.plots + "/acid_status.png";
            ok = write_image_png(path, run.frame, &error);
            if (ok) written.push_back(path);
        }
        for (const std::string& w : written) std::printf("Plot: %s\n", w.c_str());
        if (!ok) std::fprintf(stderr, "tickwise: %s\n", error.c_str());
    }
    std::fflush(stdout);
    const AcidCounts& c = run.counts;
    // A retrace the thread missed makes the ticks themselves doubtful: that fails the test too.
    return total_late(c) == 0 && c.event_timeouts == 0 && c.refused == 0 && c.timed_out == 0 &&
                   c.multiple_misses == 0 && !run.cancelled
               ? 0
               : 1;
}

// The latency, acid and video runs set up the timebase themselves, so they branch off before it is
// done here. What remains is the tuning or, failing that, the timer test. The caller must
// therefore have made sure that some run was asked for; otherwise the timer test would start with
// its -1 seconds.
int run_batch(const Options& o) {
    if (o.latency_seconds > 0) return run_latency_batch(o);
    if (o.acid_seconds > 0) return run_acid_batch(o);
    if (!o.video.empty()) return run_video_batch(o);
    if (!core::timebase_init(nullptr)) return 2;
    apply_priorities();
    if (!o.tune.empty()) {
        TuneRequest req;
        if (!parse_mode_argument(o.tune, &req.mode)) {
            std::fprintf(stderr, "tickwise: --tune needs a mode WxHxBPP or WxHxBPP@HZ, not \"%s\"\n", o.tune.c_str());
            return kTuneNoMode;
        }
        // Marked before tune_mode, because a tuning makes several display runs: the display test,
        // the refresh determination and the retrace test. The sources of each belong in the text.
        const int64_t runs = display_runs_mark();
        TuneReport report;
        int status = tune_mode(req, &report);
        // Its tests are over: what their blanks came from.
        const std::string source = run_time_sources(o.simulate, runs);
        std::printf("Time sources: %s\n", source.c_str());
        for (const std::string& l : report.lines) std::printf("%s\n", l.c_str());
        if (!o.plots.empty()) {
            std::vector<std::string> written;
            std::string error;
            // Called for a failed tuning too, with whatever the report holds up to the stage that
            // failed.
            bool ok = write_tune_plots(o.plots, report, source, &written, &error);
            for (const std::string& w : written) std::printf("Plot: %s\n", w.c_str());
            if (!ok) std::fprintf(stderr, "tickwise: %s\n", error.c_str());
        }
        std::fflush(stdout);
        return status;
    }
    const std::string source = timer_time_source(o.simulate);
    std::printf("Time sources: %s\n", source.c_str());
    TimerTestResult result;
    if (!run_timer_test(o.timer_seconds, &result)) return 1;
    for (const std::string& l : timer_test_lines(result)) std::printf("%s\n", l.c_str());
    if (!o.plots.empty()) {
        std::vector<std::string> written;
        std::string error;
        bool ok = write_timer_plot(o.plots, result, source, &written, &error);
        for (const std::string& w : written) std::printf("Plot: %s\n", w.c_str());
        if (!ok) std::fprintf(stderr, "tickwise: %s\n", error.c_str());
    }
    std::fflush(stdout);
    // The exit status depends on backwards_ms alone. The other figures of the timer test are
    // printed without being judged, so a run with poor timings still ends with 0.
    return result.backwards_ms > 0.0 ? 1 : 0;
}

}  // namespace

// Reads the options, then takes one of three ways: the menu window when no run was asked for, the
// simulated machine, or the real platform with the batch answers. The services have to be in place
// before run_batch or tickwise_shell is called, since both work through them.
int tickwise_main(int argc, char** argv) {
    Options o;
    std::string error;
    if (!parse_options(argc, argv, &o, &error)) {
        std::fprintf(stderr, "tickwise: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    // Comes after the parsing, so --help beside a bad argument ends with the error and status 2
    // instead of the help and 0.
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::string settings = o.settings;
    if (settings.empty()) {
        // The order is -settings, then the environment variable if it is not empty. When neither
        // names a file, no store is made below and the platform's own settings service stays in
        // use.
        if (const char* env = std::getenv("TICKWISE_SETTINGS"); env && *env) settings = env;
    }
    if (o.tune.empty() && o.timer_seconds <= 0 && o.latency_seconds <= 0 && o.acid_seconds <= 0 && o.video.empty()) {
        // No batch form: the menu window and its panels.
        std::string command_line;
        // Puts the arguments back into one string with a single space between them:
        // "-deviceoverride" and "-settings" and "f.reg" become "-deviceoverride -settings f.reg".
        // The shell receives that string in place of the parsed options.
        for (int i = 1; i < argc; ++i) command_line += std::string(i > 1 ? " " : "") + argv[i];
        if (o.simulate) {
            // Nobody would operate the simulated windows: the simulation runs the batch forms.
            std::fprintf(stderr,
                         "tickwise: --simulate runs --tune, --timer-test, --latency-test, --acid-test or --video-test; "
                         "the menu window needs a screen\n%s",
                         kUsage);
            return 2;
        }
        if (!platform::use_linux()) return 2;
        std::unique_ptr<platform::FileSettingsStore> store;
        // Copied after use_linux has set up the services, so the copy carries the platform's own
        // and just the settings member is exchanged. The pointer put there does not own the store.
        platform::Services s = platform::g_services;
        if (!settings.empty()) {
            store = std::make_unique<platform::FileSettingsStore>(settings);
            s.settings = store.get();
        }
        platform::Services before = platform::install(s);
        int status = tickwise_shell(command_line, platform::linux_backend::panels_route_foreign_input);
        // The former services go back before the function returns. The store is destroyed on
        // return, and the installed services would otherwise keep a pointer to it.
        platform::install(before);
        return status;
    }
    if (o.simulate) {
        sim::Config c = simulated_machine(o.refresh_hz);
        // Milliseconds to whole nanoseconds: the default of 15.0 gives 15000000. Rounding instead
        // of cutting off keeps a fraction that binary floating point holds slightly too low from
        // losing a nanosecond.
        c.sound.latency_ns = int64_t(std::llround(o.output_latency_ms * 1e6));
        c.settings_path = settings;
        c.answer_with = batch_box;
        // The configuration has to be complete here, as the simulated machine is started from it.
        // The run's status is kept in a variable so that sim::end is reached whatever the run
        // returned.
        sim::begin(c);
        int status = run_batch(o);
        sim::end();
        return status;
    }
    if (!platform::use_linux()) return 2;
    // In a batch run on the real platform the message boxes go through this object, so a report
    // cannot stop the run to wait for a click. The menu window above keeps the platform's own
    // boxes, because an operator is there to answer them.
    static BatchUi ui;
    std::unique_ptr<platform::FileSettingsStore> store;
    platform::Services s = platform::g_services;
    s.ui = &ui;
    if (!settings.empty()) {
        store = std::make_unique<platform::FileSettingsStore>(settings);
        s.settings = store.get();
    }
    platform::Services before = platform::install(s);
    int status = run_batch(o);
    // As for the menu window, the former services are put back while the store still exists.
    platform::install(before);
    return status;
}

}  // namespace utility
