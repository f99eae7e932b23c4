// The test panels of the menu. The measuring and the rules live in the utility's modules
// (video_modes, refresh_rate, retrace_tune, retrace_panel, timer_test, plots); the handlers
// only move texts between the controls and those routines.
#include "utility/test_panels.h"

#include <cstdio>
#include <memory>

#include "core/format.h"
#include "core/report.h"
#include "core/settings.h"
#include "core/timebase.h"
#include "platform/platform.h"
#include "utility/acid_panel.h"
#include "utility/batch.h"
#include "utility/dio_panel.h"
#include "utility/glyphs.h"
#include "utility/network_panel.h"
#include "utility/input_panel.h"
#include "utility/latency_panel.h"
#include "utility/plots.h"
#include "utility/refresh_rate.h"
#include "utility/retrace_panel.h"
#include "utility/retrace_tune.h"
#include "utility/shell.h"
#include "utility/sound_panel.h"
#include "utility/timer_test.h"
#include "utility/video_modes.h"
#include "utility/video_panel.h"

namespace utility {

using core::format_text;

namespace {

// The value goes through intptr_t so that it has pointer width before it becomes a Window.
// Reports, message boxes and registry calls here therefore name the menu as their owner, not the
// open panel.
platform::Window owner() { return reinterpret_cast<platform::Window>(intptr_t(shell_state().menu)); }

// The message travels as an argument of "%s", so a percent sign in it, for instance from a typed
// text or a path, is not taken as a format.
void fail(const std::string& message) { core::report(owner(), core::kFailure, "%s", message.c_str()); }

// The plots of the last measurements, for "Save plots", labelled with the time sources of the
// run that made them.
void save_plots(bool timer, const TuneReport& tune, const TimerTestResult& timer_result, bool have,
                const std::string& source) {
    // The caller's flag decides, not the report's contents: a report that was just reset looks
    // like any other here.
    if (!have) {
        fail("Nothing measured yet: run the test first, then save its plots.");
        return;
    }
    std::vector<std::string> written;
    std::string error;
    // The timer flag picks which of the two results is read. The callers pass an empty {} for the
    // other one, so it must stay untouched on that path.
    const bool ok = timer ? write_timer_plot(shell_state().plots_dir, timer_result, source, &written, &error)
                          : write_tune_plots(shell_state().plots_dir, tune, source, &written, &error);
    if (!ok) {
        fail("The plots could not be written: " + error);
        return;
    }
    std::string list;
    // Each name brings its own leading line break, which also separates the first one from the
    // heading in the box.
    for (const std::string& w : written) list += "\n" + w;
    platform::ui().message_box(owner(), "Plots written:" + list, "Save plots", platform::Icon::Information,
                               platform::Buttons::Ok);
}

// ---- Video Modes Test (template 3) ----

constexpr int kModeList = 100, kFontCombo = 101, kShowText = 102, kScanLines = 103, kSelectBitmap = 104,
              kUseBitmap = 105, kJustSelect = 106, kModeLabel = 108;

std::vector<platform::DisplayMode> g_modes;

// Reads the lines back from the control, so that the index from selected(kModeList) and the lines
// given to select_mode come from the same list. Without the control the list is empty.
std::vector<std::string> mode_lines() {
    platform::Control* c = core::dialog_control(kModeList);
    return c ? c->items : std::vector<std::string>{};
}

// A missing control gives -1, which callers hand on as an index, so whatever receives it has to
// cope with a negative value.
int selected(int id) {
    platform::Control* c = core::dialog_control(id);
    return c ? c->selection : -1;
}

// Just Select and event 1 share the choice and checking of a mode. Just Select then stores it in
// display_test_state, from which the refresh, retrace and millisecond callback handlers take their
// mode, and closes the panel. Event 1 runs the picture test on it and keeps the panel open for the
// timings.
int video_modes_handler(int event, int64_t, int64_t) {
    ShellState& s = shell_state();
    switch (event) {
    case core::kPanelInit: {
        core::dialog_set_text(kModeLabel, "Video Mode on \"" + s.video_driver + "\" to Test:");
        core::PanelList list(kModeList);
        g_modes = platform::display().list_modes(s.video_index);
        for (const platform::DisplayMode& m : g_modes) core::list_add_line(list, "%s", mode_line(m).c_str());
        // The scan line text goes both ways: preselect_mode_line gets the box's present text and
        // may replace it, so it is written back afterwards even when no line was preselected.
        std::string scan = core::dialog_text(kScanLines);
        const int pre = preselect_mode_line(mode_lines(), display_test_state().last_mode, &scan);
        if (pre >= 0) list.select(pre);
        core::dialog_set_text(kScanLines, scan);
        core::PanelList fonts(kFontCombo);
        for (const char* f : {"Liberation Serif", "Liberation Sans", "DejaVu Sans", "DejaVu Serif"})
            core::combo_add_line(fonts, "%s", f);
        fonts.select(0);
        return 1;
    }
    case kJustSelect:
    case 1: {
        core::VideoMode mode;
        std::string message;
        // A refused choice ends here, before the stored mode is changed or the screen is taken.
        if (!select_mode(mode_lines(), selected(kModeList), core::dialog_text(kScanLines), false, &mode, &message)) {
            fail(message);
            return 1;
        }
        if (event == kJustSelect) {
            display_test_state().last_mode = mode;
            core::dialog_close();
            return 1;
        }
        // No return follows this message: the test goes on with the text.
        if (core::dialog_checked(kUseBitmap))
            fail("Bitmaps are not shown by this version of the test: the text is shown instead.");
        const std::string text = core::dialog_text(kShowText);
        Face* face = face_for(core::dialog_text(kFontCombo));
        // The callback fills these by reference. It can return early after a failed blit or flip,
        // and the times of the steps it did not reach then stay 0, with flipped still false.
        double paint = 0, blit = 0, flip = 0;
        bool flipped = false;
        const bool ran = run_display_test(s.video_index, mode, [&](DisplayCtx& ctx) {
            platform::Display& d = platform::display();
            double t0 = core::timebase_ms();
            platform::image_fill(ctx.mem1, {0, 0, ctx.mem1.width, ctx.mem1.height},
                                 platform::image_pixel_of(ctx.mem1, 0x000040));
            // Taken before the text is drawn, so the paint time covers just the filling of the
            // whole picture with one colour.
            paint = core::timebase_ms() - t0;
            // Without a face the test still runs and times the plain background; only the text is
            // left out.
            if (face) {
                const int y = (ctx.mem1.height - line_metrics(face, 48).height) / 2;
                draw_centred_line(ctx.mem1, face, text, 48, y, 0xE0C000);
            }
            t0 = core::timebase_ms();
            // The whole picture is copied, and the code is checked after the time is taken, so
            // that error handling does not count as blit time.
            long code = d.blit(1, 0, 0, ctx.mem1, {0, 0, ctx.mem1.width, ctx.mem1.height});
            blit = core::timebase_ms() - t0;
            if (code != 0) {
                core::report(owner(), core::kFailure, "Blit to back surface failed %s",
                             core::display_error_text(code).c_str());
                return;
            }
            t0 = core::timebase_ms();
            code = flip_wait();
            if (code != 0) {
                d.show_desktop();
                core::report(owner(), core::kFailure, "Flip failed %s", core::display_error_text(code).c_str());
                return;
            }
            // The flip time includes this wait, so it runs from the flip call until the wait
            // reports its outcome. A false outcome adds "(never visible)" to the results.
            flipped = wait_flip_done();
            flip = core::timebase_ms() - t0;
            // The picture stays until the operator continues (Enter, Space, a click, Escape).
            shell_state().keys.continue_flag = false;
            const double until = core::timebase_ms() + 10000.0;
            // The wait ends after 10 seconds at the latest, so the screen is given back even when
            // nobody presses a key. The short timeout of next_event lets the deadline be checked
            // while no events arrive.
            while (!shell_state().keys.continue_flag && core::timebase_ms() < until) {
                platform::WindowEvent e;
                if (!platform::panels().next_event(&e, 20)) continue;
                // Only the keys and clicks that steer the test: the menu is out of reach while
                // the test holds the screen; a request to close ends the wait and stays queued.
                if (e.kind == platform::EventKind::Key || e.kind == platform::EventKind::Char) {
                    shell_dispatch(e);
                } else if (e.kind == platform::EventKind::Close || e.kind == platform::EventKind::Quit) {
                    // The break must follow the post at once: another turn of the loop could fetch
                    // the same event again and post it without end.
                    platform::panels().post(e);
                    break;
                }
            }
            // Cleared on the way out as well, so the key that ended this wait is not left set for
            // a later reader of the flag.
            shell_state().keys.continue_flag = false;
        });
        // When the test did not run, the results line keeps what it showed before.
        if (ran)
            core::dialog_set_text(kVideoModesResults,
                                  format_text("paint %.2fms, blit %.2fms, flip %.2fms%s; ", paint, blit, flip,
                                              flipped ? "" : " (never visible)") +
                                      display_source_line());
        return 1;
    }
    case kSelectBitmap:
        fail("Bitmaps are not shown by this version of the test.");
        return 1;
    case core::kPanelCancel: core::dialog_close(); return 1;
    case core::kPanelHelp: open_help(2); return 1;
    }
    return 1;
}

// ---- Refresh Rate Determination (template 5) ----

TuneReport g_refresh_report;
bool g_refresh_have = false;
std::string g_refresh_source;  // the display's time sources of that run

// For a button the text is its state: "1" is checked and anything else unchecked. Ids without a
// control in the open dialog are skipped, so a map may hold more entries than the dialog shows.
void show_texts(const std::map<int, std::string>& texts) {
    for (const auto& [id, text] : texts) {
        platform::Control* c = core::dialog_control(id);
        if (!c) continue;
        if (c->kind == platform::ControlKind::Button) {
            c->checked = text == "1";
        } else {
            c->text = text;
        }
    }
}

// The counterpart of show_texts: it refreshes only the ids already in the map and adds none. An
// entry without a control keeps its old text, and a button comes back as "1" or "0".
void read_texts(std::map<int, std::string>* texts) {
    for (auto& [id, text] : *texts) {
        platform::Control* c = core::dialog_control(id);
        if (!c) continue;
        text = c->kind == platform::ControlKind::Button ? (c->checked ? "1" : "0") : c->text;
    }
}

// The panel's texts between events. Opening the panel builds them anew; a run first reads the
// controls into them and shows them again with the result.
RefreshPanel g_refresh;

// A run goes from the controls into g_refresh.text, from there into checked cycle settings,
// through the determination, and back by the same map to the controls. The report, its flag and
// its source line are kept for Save plots.
int refresh_handler(int event, int64_t, int64_t) {
    ShellState& s = shell_state();
    switch (event) {
    case core::kPanelInit: {
        std::string stored;
        const bool have = core::registry_read(owner(), core::key_name(core::kKeyRefreshCycles), &stored);
        // A null pointer tells refresh_panel_open that no cycle settings are stored, which differs
        // from a stored but empty text.
        g_refresh = refresh_panel_open(display_test_state().last_mode, have ? &stored : nullptr);
        show_texts(g_refresh.text);
        core::dialog_set_text(kRefreshSource, display_source_line());
        return 1;
    }
    case 1: {
        // The operator's edits are in the controls alone until this read, so it has to come before
        // the settings are checked.
        read_texts(&g_refresh.text);
        CycleSettings c;
        std::string message;
        if (!refresh_panel_settings(g_refresh, &c, &message)) {
            fail(message);
            return 1;
        }
        // Stored before the determination, so valid settings are kept even when the run itself
        // fails.
        core::registry_write(owner(), core::key_name(core::kKeyRefreshCycles), format_cycles(c));
        g_refresh_report = TuneReport{};
        g_refresh_report.refresh = determine_refresh(s.video_index, display_test_state().last_mode, c);
        // A failed run replaces the earlier report, so the flag drops to false with it and the
        // earlier run's plots can no longer be saved.
        g_refresh_have = g_refresh_report.refresh.ran;
        refresh_panel_result(&g_refresh, g_refresh_report.refresh);
        show_texts(g_refresh.text);
        // Asked after the run, so that the label kept for the plots belongs to the measurement
        // just made and not to the panel's opening.
        g_refresh_source = display_source_line();
        core::dialog_set_text(kRefreshSource,
                              format_text("blit %.2fms; ", g_refresh_report.refresh.blit_ms) + g_refresh_source);
        if (g_refresh_report.refresh.cheating)
            core::report(owner(), "Suspicious Behavior Alert", "%s",
                         cheating_text(g_refresh_report.refresh.timer).c_str());
        return 1;
    }
    case kRefreshSavePlots: save_plots(false, g_refresh_report, {}, g_refresh_have, g_refresh_source); return 1;
    case core::kPanelCancel: core::dialog_close(); return 1;
    case core::kPanelHelp: open_help(7); return 1;
    }
    return 1;
}

// ---- Vertical Retrace Sync Test (template 6) ----

constexpr int kUseMsCallback = 112, kTraceList = 104, kDoTest = 1, kEnhanced = 116, kSave = 105, kUseAuto = 114,
              kRedetermine = 115;

RetracePanel g_retrace;
// Filled in two stages: retrace_determine resets it and sets the refresh part, and a later test
// run sets the retrace part beside it. A new determination therefore drops the last test's result.
TuneReport g_retrace_report;
// True once either part of the report holds a measurement. Each determination sets it anew; a test
// run can raise it but not lower it.
bool g_retrace_have = false;
std::string g_retrace_source;  // the display's time sources of the panel's last run

// Built at each call from the present driver and mode. The determination, Save and the millisecond
// callback test must all use this one key, or they would not find each other's values.
std::string retrace_key() {
    return core::key_name(core::kKeyVideoMode, shell_state().video_driver, display_test_state().last_mode);
}

// Measures the refresh rate of the current mode, then gives the measurement and any stored values
// to retrace_panel_determine, which works them into g_retrace. It does not touch the controls: the
// caller has to show the texts afterwards.
void retrace_determine() {
    ShellState& s = shell_state();
    const core::VideoMode mode = display_test_state().last_mode;
    g_retrace_report = TuneReport{};
    g_retrace_report.refresh = determine_refresh(s.video_index, mode, read_cycle_settings());
    const RefreshResult& r = g_retrace_report.refresh;
    const std::string key = retrace_key();
    std::string stored;
    const bool have = core::registry_read(owner(), key, &stored);
    std::string message;
    // A determination that did not run is passed on as an interval of 0.0, and absent stored
    // values as a null pointer, so the panel code is called in every case and can supply its
    // message.
    retrace_panel_determine(&g_retrace, r.ran ? r.interval_ms : 0.0, r.blit_ms, mode.scan_lines, key,
                            have ? &stored : nullptr, &message);
    if (!message.empty()) fail(message);
    if (r.cheating) core::report(owner(), "Suspicious Behavior Alert", "%s", cheating_text(r.timer).c_str());
    // Overwrites the flag rather than adding to it, since the report was reset above and an
    // earlier test result is gone.
    g_retrace_have = r.ran;
}

// The controls and g_retrace.text are kept in step by hand: events that use the operator's edits
// call read_texts first, and events that change the panel end with show_texts. A new event that
// skips either step would work on old texts or hide its effect.
int retrace_handler(int event, int64_t, int64_t) {
    ShellState& s = shell_state();
    switch (event) {
    case core::kPanelInit:
    case kRedetermine:
        // Only opening starts from a new panel. Redetermine measures again but keeps the existing
        // g_retrace, so what retrace_panel_determine leaves alone survives.
        if (event == core::kPanelInit) g_retrace = retrace_panel_make();
        retrace_determine();
        show_texts(g_retrace.text);
        g_retrace_source = display_source_line();
        core::dialog_set_text(kRetraceSource, g_retrace_source);
        return 1;
    case kUseAuto:
        // Takes in the edits first; otherwise the show_texts below would put older texts back over
        // them.
        read_texts(&g_retrace.text);
        retrace_panel_use_automatic(&g_retrace);
        show_texts(g_retrace.text);
        return 1;
    case kDoTest:
    case kEnhanced: {
        read_texts(&g_retrace.text);
        const core::VideoMode mode = display_test_state().last_mode;
        SoundSchedule sound;
        std::string message;
        // Both tests pass this check first, so an invalid entry is reported before anything else
        // happens. The schedule it fills serves only for the sound note below and is not handed to
        // the run.
        const bool valid = retrace_panel_validate(&g_retrace, mode.scan_lines, &sound, &message);
        // Shown before the outcome is looked at, because the check gets the panel by pointer and
        // may have changed its texts in either case.
        show_texts(g_retrace.text);
        if (!valid) {
            fail(message);
            return 1;
        }
        if (event == kEnhanced) {
            // The display interface has no flip that leaves out the wait for the blank, so the
            // tear line this test is read from cannot be shown.
            core::report(owner(), core::kError,
                         "Video Driver capabilities indicate that this test will not function.\nTickwise and "
                         "Stimora will still function but you won't\nbe able to use this test to validate the "
                         "retrace interval.\nLater video drivers may rectify the problem.");
            return 1;
        }
        // One start other than 0 is enough to add the note; with all three at 0 the source line
        // ends without it.
        const bool sounds = sound.start[0] || sound.start[1] || sound.start[2];
        std::string sound_note;
        if (sounds)
            sound_note = s.sound_open ? "; the test sounds are not played by this version"
                                      : "; no sound device selected: the test sounds are skipped";
        RetraceTestOptions options;
        options.ms_callback = core::dialog_checked(kUseMsCallback);
        options.time_critical = s.time_critical_retrace;
        options.cycles_to_ignore = read_cycle_settings().cycles_to_ignore;
        RetraceTestResult result;
        // The run uses g_retrace.current, the values held by the panel, and not the stored ones,
        // so edits can be tried before they are saved.
        g_retrace_report.have_retrace =
            run_retrace_test(s.video_driver, s.video_index, mode, g_retrace.current, options, &result);
        g_retrace_report.retrace = result;
        // The or keeps a good determination available for Save plots when this run fails.
        g_retrace_have = g_retrace_have || g_retrace_report.have_retrace;
        core::PanelList list(kTraceList);
        // Emptied before filling, or the lines of the previous run would stay above the new ones.
        list.clear();
        for (const std::string& l : result.listing.lines) core::list_add_line(list, "%s", l.c_str());
        // Gives the listing to the panel, whose texts are then shown again because this call may
        // change them.
        retrace_panel_listed(&g_retrace, result.listing);
        show_texts(g_retrace.text);
        g_retrace_source = display_source_line();
        core::dialog_set_text(kRetraceSource,
                              format_text("%d retraces, msecs/retrace %1.3f, longest blits %s; ", int(result.ticks),
                                          result.ms_per_retrace, two_largest_text(result.blit).c_str()) +
                                  g_retrace_source + sound_note);
        return 1;
    }
    case kSave: {
        std::string value, message;
        // Works on g_retrace as last read or tested. The controls are not read here, so an edit
        // made since then is not part of the saved value.
        if (!retrace_panel_save_value(g_retrace, &value, &message)) {
            fail(message);
            return 1;
        }
        // The panel is marked as saved only after the registry took the value; a failed write
        // leaves its state as it was.
        if (core::registry_write(owner(), retrace_key(), value)) {
            retrace_panel_saved(&g_retrace);
            show_texts(g_retrace.text);
        }
        return 1;
    }
    case kRetraceSavePlots: save_plots(false, g_retrace_report, {}, g_retrace_have, g_retrace_source); return 1;
    case core::kPanelCancel: core::dialog_close(); return 1;
    case core::kPanelHelp: open_help(61); return 1;
    }
    return 1;
}

// ---- Advanced Millisecond Callback Test (template 2) ----

constexpr int kAdvList = 104, kAdvStats = 105, kAdvSource = 120;

// Runs the retrace test's routine with the retrace part off and the callback on, so the result of
// interest is the bins of callback intervals. It needs a tuning for the frame pace, which it gets
// from storage or from a fresh determination.
int advanced_ms_handler(int event, int64_t, int64_t) {
    ShellState& s = shell_state();
    switch (event) {
    case core::kPanelInit: core::dialog_set_text(kAdvSource, display_source_line()); return 1;
    case 1: {
        RetraceTestOptions options;
        options.retrace = false;
        options.ms_callback = true;
        RetraceTestResult result;
        // The frames are paced by the mode's refresh interval: the stored values' when the mode is
        // tuned, else the automatic values of a determination.
        const core::VideoMode mode = display_test_state().last_mode;
        core::Tuning tuning;
        std::string stored;
        // The order of the conditions matters: the text is parsed only after a successful read,
        // and completeness is asked only when all four fields were read. For example "2 15.5 30
        // 16.67" gives sleep 2, timeout 15.5, 30 blit lines and refresh 16.67, while "2 15.5"
        // yields two fields and leads to the determination.
        if (!core::registry_read(owner(), retrace_key(), &stored) ||
            std::sscanf(stored.c_str(), "%u %lf %d %lf", &tuning.sleep_ms, &tuning.timeout_ms, &tuning.max_blit_lines,
                        &tuning.refresh_ms) != 4 ||
            !core::tuning_complete(tuning)) {
            const RefreshResult r = determine_refresh(s.video_index, mode, read_cycle_settings());
            // A determination that did not run is not used for values at all. These automatic
            // values serve this run only and are not written to the registry.
            if (!r.ran || !automatic_values(r.interval_ms, r.blit_ms, mode.scan_lines, &tuning)) {
                fail("The refresh interval of this mode could not be determined; the test paces its frames by it.");
                return 1;
            }
        }
        // On failure the list and the statistics of an earlier run stay in the panel.
        if (!run_retrace_test(s.video_driver, s.video_index, mode, tuning, options, &result)) return 1;
        core::PanelList list(kAdvList);
        list.clear();
        // The list shows the bins arranged by bins_by_count, whereas the statistics below are
        // taken from the bins as measured.
        for (const std::string& l : bin_lines(bins_by_count(result.bins))) core::list_add_line(list, "%s", l.c_str());
        core::dialog_set_text(kAdvStats, stats_text(interval_stats(result.bins)));
        core::dialog_set_text(kAdvSource, display_source_line());
        return 1;
    }
    case core::kPanelCancel: core::dialog_close(); return 1;
    case core::kPanelHelp: open_help(60); return 1;
    }
    return 1;
}

// ---- Test Millisecond Timer (template 1) ----

constexpr int kTimerList = 104, kTimerStats = 105, kMinPeriod = 106, kTimerNow = 107, kAutoUpdate = 108,
              kFrequency = 109, kStart = 101, kStop = 102, kRefresh = 103, kBenchmark = 110, kBench1 = 111,
              kBench2 = 112;

// State of the timer test across events. running covers the recorder and the update timer together
// and must change with both; have tells whether result was ever filled from a recorder, and so
// whether there is a plot to save.
struct TimerPanel {
    // Owned here and handed to recorder_start as a bare pointer, so it must stay alive while
    // recording runs. It is kept after Stop, so that Refresh can still show its bins.
    std::unique_ptr<IntervalRecorder> recorder;
    bool running = false;
    int events = 0;
    TimerTestResult result;
    bool have = false;
};
TimerPanel g_timer;
// The test times the callback alone; the screen is not taken.
constexpr const char* kTimerSources = "timer: the platform's 1 ms callback, timed by the timebase; display: not used";

// Copies the recorder's present state into result and shows it, whether recording still runs or
// has stopped. Before the first Start there is no recorder, and the call changes nothing.
void timer_show() {
    if (!g_timer.recorder) return;
    g_timer.result.bins = recorder_bins(*g_timer.recorder);
    g_timer.result.stats = interval_stats(g_timer.result.bins);
    // An atomic read, because the count can still change while recording goes on.
    g_timer.result.dropped = g_timer.recorder->dropped.load();
    g_timer.result.ran = true;
    g_timer.have = true;
    core::PanelList list(kTimerList);
    list.clear();
    for (const std::string& l : bin_lines(g_timer.result.bins)) core::list_add_line(list, "%s", l.c_str());
    core::dialog_set_text(kTimerStats, stats_text(g_timer.result.stats));
}

// Ends the recording and the update timer together, then shows the final bins. It may be called at
// any time: when nothing runs it returns at once, so Stop and closing need no check of their own.
void timer_stop() {
    if (!g_timer.running) return;
    recorder_stop();
    platform::panels().kill_timer(shell_state().menu, kTimerUpdateTimer);
    // Set before timer_show, so an update event that arrives after this point is ignored.
    g_timer.running = false;
    timer_show();
}

// Start begins the recording and a periodic update event; each update checks for a clock that ran
// backwards and may refresh the list. Stop, closing and a backwards clock all end through
// timer_stop.
int timer_handler(int event, int64_t, int64_t) {
    switch (event) {
    case core::kPanelInit: {
        platform::TimerCaps caps{};
        // Without the capabilities the setup stops here with 0, the one return of this handler
        // that is not 1.
        if (!platform::timer().caps(&caps)) {
            core::report(owner(), core::kError, "Cannot get multimedia timer capabilities");
            return 0;
        }
        std::string warning;
        core::dialog_set_text(kMinPeriod, min_period_text(caps.min_period_ms, &warning));
        if (!warning.empty()) fail(warning);
        int64_t hz = 0;
        // A failed query is set to 0 explicitly, so a value it may have left in hz is not shown as
        // a frequency.
        if (!platform::g_services.clock->frequency(&hz)) hz = 0;
        core::dialog_set_text(kFrequency, frequency_text(hz));
        // Drops the recorder and results of an earlier opening. It has to come before the two
        // assignments below, which it would otherwise wipe out.
        g_timer = TimerPanel{};
        g_timer.result.min_period_ms = caps.min_period_ms;
        g_timer.result.frequency = hz;
        core::dialog_set_text(kTimerSource, kTimerSources);
        return 1;
    }
    case kStart: {
        if (g_timer.running) return 1;  // one callback and one update timer at a time
        // A later Start reuses the same recorder object instead of making another.
        if (!g_timer.recorder) g_timer.recorder = std::make_unique<IntervalRecorder>();
        // When the recording does not start, running stays false and no update timer is set, so
        // there is nothing to undo.
        if (!recorder_start(g_timer.recorder.get())) return 1;
        g_timer.running = true;
        g_timer.events = 0;
        platform::panels().set_timer(shell_state().menu, kTimerUpdateTimer, 50);
        return 1;
    }
    case kTimerUpdateTimer: {
        // An update already queued when the test stopped can still arrive; it is dropped here.
        if (!g_timer.running) return 1;
        core::dialog_set_text(kTimerNow, format_text("%.0f", core::timebase_ms()));
        // Reads and clears the value in one atomic step, so a backwards jump recorded between a
        // separate read and a separate reset cannot be lost, and each one is reported once.
        const double back = g_timer.recorder->backwards_ms.exchange(0.0);
        if (back > 0.0) {
            g_timer.result.backwards_ms = back;
            // Stopped before the message, so that recording and updates do not go on behind it.
            // The jump stored above survives, since timer_show does not write backwards_ms.
            timer_stop();
            fail(backwards_text(back));
            return 1;
        }
        // The event count restarts at 0 with each Start. Whether this update redraws the list is
        // decided from it and the box; the time shown above changes at every update regardless.
        if (update_shows_results(&g_timer.events, core::dialog_checked(kAutoUpdate))) timer_show();
        return 1;
    }
    case kStop: timer_stop(); return 1;
    case kRefresh: timer_show(); return 1;
    case kBenchmark: {
        // Both measurements are finished before a control is changed, so writing the texts does
        // not fall into the timed work. They are also stored in result, which goes to the timer
        // plot.
        const int polls = polls_in_a_ms();
        const double arith = arithmetic_ms();
        g_timer.result.polls_per_ms = polls;
        g_timer.result.arithmetic_ms = arith;
        core::dialog_set_text(kBench1, format_text("%d timer reads in one millisecond", polls));
        core::dialog_set_text(kBench2, format_text("10000 arithmetic steps took %.4fms", arith));
        return 1;
    }
    case kTimerSavePlots: save_plots(true, {}, g_timer.result, g_timer.have, kTimerSources); return 1;
    case core::kPanelCancel:
        // Must come before the close: timer_stop still writes the final bins to the panel's
        // controls, and without it the callback and the update timer would go on after the panel
        // is gone.
        timer_stop();
        core::dialog_close();
        return 1;
    case core::kPanelHelp: open_help(5); return 1;
    }
    return 1;
}

}  // namespace

// Maps a dialog template number to its handler. A number without a handler gives an empty
// callback, which the caller has to test before calling it.
core::PanelCallback test_panel_handler(int dialog) {
    switch (dialog) {
    case 1: return timer_handler;
    case 2: return advanced_ms_handler;
    case 3: return video_modes_handler;
    case 5: return refresh_handler;
    case 6: return retrace_handler;
    case 9: return dio_panel_handler;
    case 8: return acid_panel_handler;
    case kSoundTestDialog: return sound_test_handler;
    case 14: return video_panel_handler;
    case 13: return network_panel_handler;
    case 11: return input_panel_handler;
    case 12: return latency_panel_handler;
    }
    return {};
}

}  // namespace utility
