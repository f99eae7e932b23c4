// The Tachistoscopic Acid Test panel. The test itself (the flip cycle, the counters, the pulse
// train and its clean-up) is acid_test's; the handler moves the fields in, runs it with the
// operator's keys, and shows what it counted.
#include "utility/acid_panel.h"

#include <string>
#include <vector>

#include "core/format.h"
#include "core/panel.h"
#include "core/report.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "utility/acid_test.h"
#include "utility/plots.h"
#include "utility/shell.h"
#include "utility/test_panels.h"
#include "utility/video_modes.h"

namespace utility {

using core::format_text;

namespace {

constexpr int kHalfPeriod = 101, kWidth = 102, kHeight = 103, kRecycle = 104, kPulseTrain = 105;
constexpr int kSoundStart[3] = {106, 108, 109};
constexpr int kHelpContext = 62;

platform::Window owner() { return reinterpret_cast<platform::Window>(intptr_t(shell_state().menu)); }

void fail(const std::string& message) { core::report(owner(), core::kFailure, "%s", message.c_str()); }

// What the last run left for "Save plots".
struct AcidPanel {
    bool have = false;
    AcidRun run;
    unsigned half_period = 5;
    std::vector<int64_t> gaps;  // blanks between each flip and the one before
    std::string counted_by;     // who counted those blanks
    std::string source;         // the display's time source of the run
};
AcidPanel g_acid;

std::string mode_text(const core::VideoMode& m) {
    return format_text("%dx%d (%d lines) %d bpp at ", m.width, m.height, m.scan_lines, m.bpp) +
           (m.refresh_hz ? format_text("%d Hz", m.refresh_hz) : std::string("any rate"));
}

// One pending message while the test holds the screen: only the keys that steer it; the menu
// is out of reach, and a request to close ends the test and stays queued for the shell.
void dispatch_one() {
    platform::WindowEvent e;
    if (!platform::panels().next_event(&e, 0)) return;
    if (e.kind == platform::EventKind::Key || e.kind == platform::EventKind::Char) {
        shell_dispatch(e);
    } else if (e.kind == platform::EventKind::Close || e.kind == platform::EventKind::Quit) {
        platform::panels().post(e);
        shell_state().keys.continue_flag = true;
    }
}

// The flips against the display's own count of blanks: its vblank clock's frame counter where
// it gives one, on the simulated machine the simulated display's record of its blanks.
std::string check_flips(const AcidRun& run, unsigned n, size_t sim_pages_before) {
    g_acid.gaps.clear();
    const AcidVblankCheck v = acid_vblank_check(run, n);
    if (v.available) {
        g_acid.gaps = v.gaps;
        g_acid.counted_by = "display frame counter (" + v.source + ")";
        return format_text("Against the display's frame counter (%s): %d of %d flips %u blanks after the one before, "
                           "%d later, %d earlier",
                           v.source.c_str(), v.exact, v.compared, n, v.late, v.early);
    }
    if (sim::active()) {
        const std::vector<sim::VisiblePage> pages = sim::visible_pages();
        int exact = 0;
        for (size_t i = sim_pages_before + 1; i < pages.size(); ++i) {
            g_acid.gaps.push_back(pages[i].retrace - pages[i - 1].retrace);
            if (g_acid.gaps.back() == int64_t(n)) exact++;
        }
        g_acid.counted_by = "simulated display's blanks";
        return format_text("Against the simulated display's blanks: %d of %d flips shown %u blanks after the one before",
                           exact, int(g_acid.gaps.size()), n);
    }
    g_acid.counted_by.clear();
    return "The display keeps no blank counter of its flips: they are checked by the test's own timing only";
}

void show_results(const AcidRun& run) {
    core::PanelList list(kAcidResults);
    list.clear();
    size_t from = 0;
    for (;;) {
        const size_t nl = run.results.find('\n', from);
        core::list_add_line(list, "%s", run.results.substr(from, nl - from).c_str());
        if (nl == std::string::npos) break;
        from = nl + 1;
    }
    if (run.cancelled) core::list_add_line(list, "%s", "Ended by Cancel at \"Continue the Test?\"");
}

bool do_test() {
    ShellState& s = shell_state();
    const core::VideoMode mode = display_test_state().last_mode;
    AcidTexts texts;
    texts.half_period = core::dialog_text(kHalfPeriod);
    texts.width = core::dialog_text(kWidth);
    texts.height = core::dialog_text(kHeight);
    for (int i = 0; i < 3; ++i) texts.start[i] = core::dialog_text(kSoundStart[i]);
    texts.recycle = core::dialog_text(kRecycle);
    AcidRunOptions o;
    o.params.pulse_train = core::dialog_checked(kPulseTrain);
    std::string message;
    if (!validate_acid(texts, mode, &o.params, &message)) {
        fail(message);
        return false;
    }
    // Without a sound device the sound fields are disabled: nothing plays.
    if (!s.sound_open) o.params.sounds = SoundSchedule{};
    o.seconds = 0;  // until the operator ends it
    o.time_critical = s.time_critical_retrace;
    o.driver = s.video_driver;
    o.display = s.video_index;
    o.mode = mode;
    o.flags = &s.keys;
    o.dispatch = dispatch_one;
    const size_t pages_before = sim::active() ? sim::visible_pages().size() : 0;
    AcidRun run;
    // The menu window is not drawn while the test holds the screen: a redraw would take the
    // flip cycle's time.
    platform::panels().set_drawing(false);
    const bool ran = run_acid_test(o, &run);
    platform::panels().set_drawing(true);
    s.keys.continue_flag = false;
    if (!ran) {
        g_acid.have = false;
        core::PanelList(kAcidResults).clear();
        core::dialog_set_text(kAcidSource, "The acid test did not run; " + display_source_line());
        core::dialog_set_text(kAcidCheck, "");
        return false;
    }
    g_acid.half_period = o.params.half_period;
    const std::string check = check_flips(run, o.params.half_period, pages_before);
    std::string pulse;
    if (o.params.pulse_train)
        pulse = run.pulse_train ? format_text("; pulse train: %u values written", run.pulses)
                                : "; pulse train: not output (the board could not be set up)";
    show_results(run);
    // What the display took while the test held the screen.
    const std::string source = display_source_line();
    core::dialog_set_text(kAcidSource, source + pulse);
    core::dialog_set_text(kAcidCheck, check);
    g_acid.source = source;
    g_acid.run = std::move(run);
    g_acid.have = true;
    return true;
}

void save_plots() {
    if (!g_acid.have) {
        fail("Nothing measured yet: run the test first, then save its plots.");
        return;
    }
    const std::string dir = shell_state().plots_dir;
    std::vector<std::string> written;
    std::string error;
    bool ok = true;
    const AcidCounts& c = g_acid.run.counts;
    if (!g_acid.gaps.empty())
        ok = write_acid_plot(dir, g_acid.gaps, g_acid.half_period,
                             format_text("Acid test: %d flips, %d late (%s)", c.flips, total_late(c),
                                         g_acid.counted_by.c_str()),
                             g_acid.source, &written, &error);
    if (ok && !g_acid.run.frame.bytes.empty()) {
        platform::files().create_folders(dir, 0755);
        const std::string path = dir + "/acid_status.png";
        ok = write_image_png(path, g_acid.run.frame, &error);
        if (ok) written.push_back(path);
    }
    if (!ok) {
        fail("The plots could not be written: " + error);
        return;
    }
    if (written.empty()) {
        fail("The last run showed no flips: there is nothing to plot.");
        return;
    }
    std::string list;
    for (const std::string& w : written) list += "\n" + w;
    platform::ui().message_box(owner(), "Plots written:" + list, "Save plots", platform::Icon::Information,
                               platform::Buttons::Ok);
}

}  // namespace

const AcidRun* acid_panel_last_run() { return g_acid.have ? &g_acid.run : nullptr; }

int acid_panel_handler(int event, int64_t, int64_t) {
    switch (event) {
    case core::kPanelInit: {
        g_acid = AcidPanel{};
        core::dialog_set_text(kAcidMode, mode_text(display_test_state().last_mode) + " on \"" +
                                             shell_state().video_driver + "\"");
        // The sound fields only with a sound device.
        if (!shell_state().sound_open)
            for (int id : {kSoundStart[0], kSoundStart[1], kSoundStart[2], kRecycle})
                if (platform::Control* c = core::dialog_control(id)) c->style |= platform::kStyleDisabled;
        core::dialog_set_text(kAcidSource, display_source_line());
        return 1;
    }
    case 1: do_test(); return 1;
    case kAcidSavePlots: save_plots(); return 1;
    case core::kPanelCancel: core::dialog_close(); return 1;
    case core::kPanelHelp: open_help(kHelpContext); return 1;
    }
    return 1;
}

}  // namespace utility
