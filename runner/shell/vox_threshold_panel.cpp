// The threshold panel's handler. It owns the capture device while it is shown: a looping
// one-second ring, read every tick from where the last tick stopped.
#include "runner/shell/vox_threshold_panel.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/panel.h"
#include "core/report.h"
#include "platform/platform.h"
#include "platform/sound.h"
#include "runner/input/vox_panel.h"
#include "runner/input/voice_key.h"
#include "runner/shell/shell.h"

namespace runner {
namespace {

// The panel's own time-out: its ring holds one second.
constexpr int kPanelTimeoutMs = 1000;

// The control ids by which the helpers below look up the panel's controls. The handler also
// receives some of them as events when the user works a control.
enum Id {
    kMeter = 101, kThresholdSlider = 102, kTrigger = 103, kZoom = 104, kWarning = 105, kScale = 106,
    kSibMeter = 107, kSibSlider = 108, kEnhanced = 109, kWindowMs = 110, kFilter = 111,
};

// The state that the panel's callbacks share. The settings in s are a working copy: the controls
// change it at once, but it is stored only on OK.
struct VoxPanel {
    bool active = false;  // the panel is shown (dialog_show's variable)
    int host = 0;
    bool capturing = false;
    bool timer = false;
    VoxSettings s;
    EnhancedWindow window;
    bool window_sized = false;
    // Byte position in the capture ring up to which the samples have been taken.
    int64_t last_read = -1;
    std::vector<int16_t> scratch;
    int typed_zoom = 1, typed_window = 30;  // the fields' values last taken up
};
VoxPanel g;

platform::Sound* sound() { return platform::sound(); }

// The scale value that every slider and meter conversion takes. It depends on the mode and the
// window's capacity, so after either changes, the sliders and thresholds have to be matched up
// again.
int64_t w_now() { return vox_panel_w(g.s.enhanced && g.window_sized, g.window.capacity()); }

void set_range(int id) {
    if (platform::Control* c = core::dialog_control(id)) {
        c->scroll_min = 0;
        c->scroll_max = kVoxPanelRange;
    }
}
void set_pos(int id, int pos) {
    if (platform::Control* c = core::dialog_control(id)) c->scroll_pos = std::clamp(pos, 0, kVoxPanelRange);
}
int pos_of(int id) {
    platform::Control* c = core::dialog_control(id);
    return c ? c->scroll_pos : 0;
}
void set_enabled(int id, bool on) {
    if (platform::Control* c = core::dialog_control(id)) {
        if (on) c->style &= ~platform::kStyleDisabled;
        else c->style |= platform::kStyleDisabled;
    }
}
// Empty or non-numeric text gives 0, so callers must bring the result into range themselves.
int int_of(int id) { return std::atoi(core::dialog_text(id).c_str()); }

void stop_timer() {
    if (g.timer) platform::panels().kill_timer(g.host, kVoxPanelTimer);
    g.timer = false;
}

// Sizes the enhanced window for the stored length; a failure turns enhanced mode off.
void size_window() {
    // Cleared first, so that w_now and tick do not use the enhanced window if the mode is off or
    // the allocation fails.
    g.window_sized = false;
    if (!g.s.enhanced) return;
    const int n = vox_window_samples(g.s.window_ms);
    if (!g.window.size(n, g.s.high_freq_filter)) {
        core::report(nullptr, core::kFailure, "Unable to allocate %d samples", n);
        // OK stores g.s, so the mode is cleared there as well as in the check box.
        g.s.enhanced = false;
        core::dialog_set_checked(kEnhanced, false);
        return;
    }
    g.window_sized = true;
}

void enable_enhanced_controls() {
    const bool on = g.s.enhanced;
    for (int id : {kSibMeter, kSibSlider, kWindowMs, kFilter}) set_enabled(id, on);
    // tick leaves this meter alone while enhanced mode is off, so a last level would otherwise
    // stay on show.
    if (!on) set_pos(kSibMeter, 0);
}

// Thresholds to positions, the direction a zoom change uses: the thresholds keep their values and
// only the sliders move.
void place_sliders() {
    set_pos(kThresholdSlider, vox_threshold_position(g.s.threshold, g.s.zoom, w_now()));
    set_pos(kSibSlider, vox_sibilance_position(g.s.sibilance, g.s.zoom, w_now()));
}

// Positions to thresholds, the direction used after a drag or a change of mode or window: the
// sliders stay put and the thresholds follow them.
void thresholds_from_sliders() {
    g.s.threshold = vox_threshold_at(pos_of(kThresholdSlider), g.s.zoom, w_now());
    g.s.sibilance = vox_sibilance_at(pos_of(kSibSlider), g.s.zoom, w_now());
}

// The timer and capturing flags make a repeated call harmless, so this serves a normal close, a
// failed start and a failed show alike.
void shut_down() {
    stop_timer();
    if (g.capturing && sound()) {
        sound()->capture_stop();
        sound()->capture_close();
    }
    g.capturing = false;
    g.window = EnhancedWindow{};
    g.window_sized = false;
}

void close_panel() {
    shut_down();
    core::dialog_close();
}

// Runs on the panel's init event; false makes the handler return 0. The device is opened before
// any control is filled in, so a failure there leaves nothing to undo.
bool open() {
    platform::Sound* s = sound();
    std::string error;
    if (!s || s->capture_open(kCaptureRate, capture_buffer_bytes(kPanelTimeoutMs), &error) != 0) {
        core::report(nullptr, core::kFailure, "DirectSoundCaptureCreate Failed %s",
                     s ? error.c_str() : "no sound device");
        return false;
    }
    g.capturing = true;
    g.s = read_vox_settings();
    core::dialog_set_checked(kEnhanced, g.s.enhanced);
    core::dialog_set_checked(kFilter, g.s.high_freq_filter);
    core::dialog_set_text(kWindowMs, std::to_string(g.s.window_ms));
    core::dialog_set_text(kZoom, std::to_string(g.s.zoom));
    core::dialog_set_text(kScale, vox_scale_text(g.s.zoom));
    g.typed_zoom = g.s.zoom;
    g.typed_window = g.s.window_ms;
    // Must come before place_sliders, which reads the window's capacity through w_now.
    size_window();
    for (int id : {kMeter, kThresholdSlider, kSibMeter, kSibSlider}) set_range(id);
    place_sliders();
    set_pos(kMeter, 0);
    enable_enhanced_controls();
    if (!s->capture_start(true)) {
        core::report(nullptr, core::kFailure, "DSCB Start Failed %s", "the capture device did not start");
        shut_down();
        return false;
    }
    // Starts from the device's present read position, so the first tick takes only what is
    // recorded from here on.
    g.last_read = -1;
    s->capture_positions(nullptr, &g.last_read);
    platform::panels().set_timer(g.host, kVoxPanelTimer, kVoxPanelTickMs);
    g.timer = true;
    return true;
}

// Stops the timer with a message: the panel stays for the user to close.
void tick_failed(const char* format, const char* what) {
    stop_timer();
    core::report(nullptr, core::kFailure, format, what);
}

void zoom_changed() {
    g.s.zoom = vox_panel_zoom(int_of(kZoom));
    place_sliders();
    core::dialog_set_text(kScale, vox_scale_text(g.s.zoom));
}

// The window is resized before the thresholds are read back, because w_now must already give the
// new capacity.
void window_changed() {
    g.s.window_ms = std::max(1, int_of(kWindowMs));
    g.s.high_freq_filter = core::dialog_checked(kFilter);
    if (g.s.enhanced) size_window();
    enable_enhanced_controls();
    thresholds_from_sliders();
}

// Typing into an edit box commands nothing, so each tick takes up a changed zoom or window.
void take_typed_fields() {
    // Compared with the number as typed, not with the setting, which may have been adjusted. A
    // typed window of 0, for example, is stored as 1 and would otherwise count as changed on every
    // tick.
    if (int_of(kZoom) != g.typed_zoom) {
        g.typed_zoom = int_of(kZoom);
        zoom_changed();
    }
    if (int_of(kWindowMs) != g.typed_window) {
        g.typed_window = int_of(kWindowMs);
        window_changed();
    }
}

// Takes the samples recorded since the last tick and shows their peak on the meters. Each failure
// stops the timer before reporting, so the message does not come back every 100 ms.
void tick() {
    take_typed_fields();
    platform::Sound* s = sound();
    if (!g.capturing || !s) {
        stop_timer();
        core::report(nullptr, core::kFailure, "buffers not initialized");
        return;
    }
    platform::CaptureStatus st;
    if (!s->capture_status(&st)) return tick_failed("GetStatus Failed %s", "the capture device did not answer");
    if (!st.capturing || !st.looping) {
        stop_timer();
        // Bit 0 of the status shown is capturing and bit 1 is looping: 0x1 means capturing without
        // looping.
        core::report(nullptr, core::kFailure, "buffers not looping, status 0x%x",
                     unsigned(st.capturing) | (unsigned(st.looping) << 1));
        return;
    }
    int64_t read = 0;
    if (!s->capture_positions(nullptr, &read))
        return tick_failed("GetCurrentPosition Failed %s", "the capture device did not answer");
    // Without new data the levels below stay 0, so the meters drop while the warning shows.
    const bool moved = read != g.last_read;
    core::dialog_set_text(kWarning, moved ? "" : "WARNING:\nNo Data Recieved");
    int64_t level = 0, turning = 0;
    if (moved) {
        const int64_t ring = s->capture_ring_bytes();
        // The distance forward round the ring. With a ring of 1000 bytes, a last position of 900
        // and a new one of 100, it is (-800 + 1000) % 1000 = 200. A whole lap between ticks would
        // look like no movement, so the tick interval must stay well below the ring's length.
        const int64_t bytes = ((read - g.last_read) % ring + ring) % ring;
        g.scratch.resize(size_t(bytes / 2));
        // The byte count is rounded down to even, to match the whole 16-bit samples that scratch
        // holds.
        if (!s->capture_copy(g.last_read, g.scratch.data(), bytes & ~int64_t(1)))
            return tick_failed("Lock Failed %s", "the capture ring could not be read");
        g.last_read = read;
        const bool enhanced = g.s.enhanced && g.window_sized;
        for (int16_t x : g.scratch) {
            if (enhanced) {
                g.window.add(x);
                // The peak is taken after each sample, so a burst that has left the window again
                // by the end of the tick still shows.
                level = std::max<int64_t>(level, g.window.sum());
                turning = std::max<int64_t>(turning, g.window.turning());
            } else {
                // Widened to int first, since the magnitude of -32768 does not fit in 16 bits.
                level = std::max<int64_t>(level, std::abs(int(x)));
            }
        }
    }
    set_pos(kMeter, vox_level_meter(level, g.s.zoom, w_now()));
    if (g.s.enhanced) set_pos(kSibMeter, vox_turning_meter(turning, g.s.zoom, w_now()));
    core::dialog_set_text(kTrigger, vox_panel_triggered(g.s.threshold, g.s.sibilance, level, turning) ? "STOP" : "");
}

void help() {
    const std::string path = help_text_path();
    if (path.empty() || !platform::panels().help_open(path))
        core::report(nullptr, core::kFailure, "Help Broke, Sorry");
}

// Returns 0 only when the panel could not be opened; every other event returns 1, handled or not.
int handler(int event, int64_t a, int64_t b) {
    (void)b;
    switch (event) {
        case core::kPanelInit: return open() ? 1 : 0;
        case kVoxPanelTimer: tick(); break;
        case core::kPanelScroll:
            // The tree has moved the slider already; page steps and dragging set the thresholds.
            if (a == platform::kScrollPageLeft || a == platform::kScrollPageRight ||
                a == platform::kScrollThumbTrack)
                thresholds_from_sliders();
            break;
        case kZoom:
            // Noted here so that the next tick does not take the same text up a second time.
            g.typed_zoom = int_of(kZoom);
            zoom_changed();
            break;
        case kEnhanced:
            g.s.enhanced = core::dialog_checked(kEnhanced);
            if (g.s.enhanced) size_window();
            else {
                // Frees the window's samples and brings w_now back to the plain scale before the
                // thresholds are read from the sliders.
                g.window = EnhancedWindow{};
                g.window_sized = false;
            }
            enable_enhanced_controls();
            thresholds_from_sliders();
            break;
        case kWindowMs:
        case kFilter:
            g.typed_window = int_of(kWindowMs);
            window_changed();
            break;
        case 1:
            // The only place where the settings are stored; Cancel closes the panel and drops the
            // changes.
            write_vox_settings(g.s);
            close_panel();
            break;
        case core::kPanelCancel: close_panel(); break;
        case core::kPanelHelp: help(); break;
        default: break;
    }
    return 1;
}

}  // namespace

// There is one shared state, so a second panel is refused while one is shown. The host is set
// before dialog_show because open needs it for the timer, and a failed show releases whatever open
// had acquired.
bool show_vox_threshold_panel(int host_window) {
    if (g.active) return false;
    g.host = host_window;
    if (core::dialog_show(host_window, kVoxPanelResource, handler, &g.active)) return true;
    shut_down();
    return false;
}

bool vox_threshold_panel_open() { return g.active; }

}  // namespace runner
