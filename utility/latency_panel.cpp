// The Sound Latency panel. The test itself (the tone train, the capture thread, the signal
// strengths, the results) is the session of sound_latency; the handler moves texts between the
// controls and it, polls it from the window timer and tears it down on the UI thread.
#include "utility/latency_panel.h"

#include <string>

#include "core/format.h"
#include "core/panel.h"
#include "core/report.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "utility/batch.h"
#include "utility/plots.h"
#include "utility/shell.h"
#include "utility/sound_latency.h"
#include "utility/test_panels.h"

namespace utility {

namespace {

using core::format_text;

constexpr int kStart = 1, kPeriod = 101, kStop = 102, kObserved = 103, kRecycle = 104, kUseCapture = 105,
              kStart1 = 106, kMean = 107, kStart2 = 108, kStart3 = 109, kKey = 110, kSd = 111, kUseResults = 112,
              kStrengths = 113, kUsePio = 114, kRefresh = 115;

// The panel's state (the UI thread's own).
struct LatencyPanel {
    std::string device;             // the sound device in use ("None": none)
    LatencySession* session = nullptr;
    bool capture_open = false;      // the sound service's capture is open (from opening to Done)
    bool capture_used = false;      // the running session captures
    LatencyParams params;
    LatencyRun run;                 // the last results, for the panel and "Save plots"
    bool have = false;              // run holds a measurement
};
LatencyPanel g_panel;

platform::Window owner() { return reinterpret_cast<platform::Window>(intptr_t(shell_state().menu)); }

std::string source_line() {
    platform::Sound* s = platform::sound();
    std::string line = "sound: " + (s ? s->time_source() : std::string("none"));
    if (s && s->capture_is_open()) line += "; capture: " + s->capture_time_source();
    return line + "; " + timer_time_source(sim::active());
}

void show_results(const LatencyRun& run) {
    if (!run.results.have) return;
    core::dialog_set_text(kMean, run.results.mean_text);
    core::dialog_set_text(kSd, run.results.sd_text);
}

// The teardown: the session's (the callback, then the capture thread joined, then the capture
// stopped, then the buffers). With results asked for, they are shown; "Zero triggers found"
// only when the test captured.
void teardown(bool results) {
    if (!g_panel.session) return;
    platform::panels().kill_timer(shell_state().menu, kLatencyTimer);
    LatencySession* s = g_panel.session;
    g_panel.session = nullptr;
    LatencyRun run = g_panel.run;
    latency_stop(s, &run);
    run.signal = g_panel.run.signal;
    g_panel.run = run;
    if (g_panel.capture_used) {
        g_panel.have = true;
        if (results) {
            if (run.results.have) show_results(run);
            else core::report(owner(), core::kError, "%s", run.results.message.c_str());
        }
    }
    g_panel.capture_used = false;
}

// The poll of the running test (window timer): a failure it flagged tears it down on this
// thread and is reported here; else the results shown so far.
void poll() {
    if (!g_panel.session) return;
    const std::string why = latency_poll(g_panel.session);
    if (!why.empty()) {
        teardown(false);
        show_results(g_panel.run);
        core::report(owner(), core::kError, "%s", why.c_str());
        return;
    }
    LatencyRun now = g_panel.run;
    if (latency_current(g_panel.session, &now)) {
        now.signal = g_panel.run.signal;
        g_panel.run = now;
        show_results(now);
    }
}

void start() {
    // A second Start stops the running test first: its buffers and its capture thread are
    // never rebuilt under it.
    teardown(false);
    LatencyTexts t;
    t.period = core::dialog_text(kPeriod);
    t.start[0] = core::dialog_text(kStart1);
    t.start[1] = core::dialog_text(kStart2);
    t.start[2] = core::dialog_text(kStart3);
    t.recycle = core::dialog_text(kRecycle);
    LatencyParams p;
    std::string message;
    if (!validate_latency(t, &p, &message)) {
        core::report(owner(), core::kFailure, "%s", message.c_str());
        return;
    }
    platform::Sound* sound = platform::sound();
    ServiceCapture* capture = nullptr;
    static ServiceCapture service_capture(nullptr);
    LatencyStartOptions o;
    o.params = p;
    o.use_dio = core::dialog_checked(kUsePio);
    if (core::dialog_checked(kUseCapture)) {
        std::string error;
        if (long code = sound->capture_open(kLatencyRate, capture_ring_bytes(p.period_ms), &error); code != 0) {
            g_panel.capture_open = false;
            core::report(owner(), core::kError, "CreateCaptureBuffer Failed %s",
                         (error.empty() ? core::sound_error_text(code) : error).c_str());
            return;
        }
        g_panel.capture_open = true;
        if (!sound->capture_start(true)) {
            core::report(owner(), core::kError, "DSCB Start Failed %s", "(the capture did not start)");
            return;
        }
        service_capture = ServiceCapture(sound);
        capture = &service_capture;
    }
    o.capture = capture;
    if (capture) o.stop_capture = [] { platform::sound()->capture_stop(); };
    g_panel.params = p;
    g_panel.run = LatencyRun{};
    g_panel.have = false;
    core::dialog_set_text(kMean, "");
    core::dialog_set_text(kSd, "");
    LatencyRun run;
    g_panel.session = latency_start(o, &run);
    g_panel.run = run;
    if (capture) core::dialog_set_text(kStrengths, run.signal.strengths);
    core::dialog_set_text(kLatencySource, source_line());
    if (!g_panel.session) {
        if (capture) sound->capture_stop();
        return;
    }
    g_panel.capture_used = capture != nullptr;
    platform::panels().set_timer(shell_state().menu, kLatencyTimer, 100);
}

void save_plots() {
    if (!g_panel.have) {
        core::report(owner(), core::kFailure, "%s",
                     "Nothing measured yet: run the test with DirectSoundCapture first, then save its plot.");
        return;
    }
    std::vector<std::string> written;
    std::string error;
    if (!write_latency_plot(shell_state().plots_dir, g_panel.run, source_line(), &written, &error)) {
        core::report(owner(), core::kFailure, "The plots could not be written: %s", error.c_str());
        return;
    }
    std::string list;
    for (const std::string& w : written) list += "\n" + w;
    platform::ui().message_box(owner(), "Plots written:" + list, "Save plots", platform::Icon::Information,
                               platform::Buttons::Ok);
}

void close_capture() {
    if (g_panel.capture_open) platform::sound()->capture_close();
    g_panel.capture_open = false;
}

}  // namespace

int latency_panel_handler(int event, int64_t, int64_t) {
    ShellState& shell = shell_state();
    switch (event) {
    case core::kPanelInit: {
        g_panel = LatencyPanel{};
        g_panel.device = shell.sound_open ? shell.sound_driver : "None";
        platform::Sound* sound = platform::sound();
        // The capture input is opened here to know it is there (the panel is no use without it)
        // and stays open until Done.
        std::string error;
        bool capture = false;
        if (sound && shell.sound_open) {
            long code = sound->capture_open(kLatencyRate, capture_ring_bytes(50), &error);
            capture = code == 0;
            if (!capture && error.empty()) error = core::sound_error_text(code);
        }
        const LatencyOpen o = latency_open(g_panel.device, capture, error);
        if (!o.ok) {
            if (capture) sound->capture_close();
            core::report(owner(), core::kError, "%s", o.message.c_str());
            return 0;
        }
        g_panel.capture_open = true;
        core::dialog_set_text(kKey, o.key);
        core::dialog_set_text(kObserved, o.observed);
        core::dialog_set_text(kStrengths, "");
        core::dialog_set_text(kLatencySource, source_line());
        if (platform::Control* c = core::dialog_control(kUseCapture)) c->checked = true;
        if (platform::Control* c = core::dialog_control(kUsePio)) c->checked = false;
        return 1;
    }
    case kStart: start(); return 1;
    case kLatencyTimer: poll(); return 1;
    case kStop:
        // No results when the test did not capture (or never ran).
        teardown(true);
        return 1;
    case kRefresh:
        if (g_panel.session && g_panel.capture_used) {
            LatencyRun now = g_panel.run;
            latency_current(g_panel.session, &now);
            now.signal = g_panel.run.signal;
            g_panel.run = now;
            g_panel.have = true;
            if (now.results.have) show_results(now);
            else core::report(owner(), core::kError, "%s", now.results.message.c_str());
        }
        return 1;
    case kUseResults: core::dialog_set_text(kObserved, core::dialog_text(kMean)); return 1;
    case kLatencySavePlots: save_plots(); return 1;
    case core::kPanelCancel: {
        double v = 0.0;
        std::string message;
        if (!onset_done_value(core::dialog_text(kObserved), &v, &message)) {
            core::report(owner(), core::kFailure, "%s", message.c_str());
            return 1;  // the panel stays open
        }
        teardown(false);
        close_capture();
        // Kept under the device in use; without one there is nothing to keep it under.
        if (g_panel.device != "None" && !g_panel.device.empty())
            core::registry_write(owner(), core::key_name(core::kKeyOnset, g_panel.device), onset_text(v));
        core::dialog_close();
        return 1;
    }
    case core::kPanelHelp: open_help(63); return 1;
    }
    return 1;
}

}  // namespace utility
