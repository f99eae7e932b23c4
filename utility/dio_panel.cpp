// The PIO12 Test panel: its events call the digital I/O test (dio_test.h).
#include "utility/dio_panel.h"

#include <string>

#include "core/format.h"
#include "core/panel.h"
#include "core/report.h"
#include "core/settings.h"
#include "core/timebase.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "utility/dio_test.h"
#include "utility/shell.h"
#include "utility/test_panels.h"

namespace utility {

using core::format_text;

namespace {

// Turns the panel's events into calls on the digital I/O test and shows what comes back. One
// DioTest, g_dio, holds the whole state between events, and its running flag decides whether the
// poll timer should exist. Start opens the device and starts the timer, each tick reads the
// inputs, a check box drives one output line, and Stop or Cancel ends the timer before the device
// is let go.
constexpr int kHelpContext = 8;

DioTest g_dio;

platform::Window owner() { return reinterpret_cast<platform::Window>(intptr_t(shell_state().menu)); }

// An id with no control in the dialog is passed over, so callers need not check that the control
// exists.
void set_enabled(int id, bool on) {
    platform::Control* c = core::dialog_control(id);
    if (!c) return;
    if (on) c->style &= ~platform::kStyleDisabled;
    else c->style |= platform::kStyleDisabled;
}

// With uncheck false the marks survive while the boxes are greyed out.
void output_boxes(bool enabled, bool uncheck) {
    for (int n = 0; n < 8; ++n) {
        set_enabled(kPioFirstOutput + n, enabled);
        if (uncheck) core::dialog_set_checked(kPioFirstOutput + n, false);
    }
}

// Only the displays whose text changed are written.
void show_inputs() {
    for (int bit = 0; bit < 16; ++bit) {
        const int id = pio_input_control(bit);
        const std::string& text = g_dio.inputs[size_t(bit)];
        if (core::dialog_text(id) != text) core::dialog_set_text(id, text);
    }
}

void poll_timer(bool on) {
    if (on) platform::panels().set_timer(shell_state().menu, kPioPollTimer, kDioPollMs);
    else platform::panels().kill_timer(shell_state().menu, kPioPollTimer);
}

// Needs a device already chosen in g_dio. on_node is tested first because device holds only a
// default choice when a box is in use.
std::string device_line() {
    if (g_dio.on_node)
        return (g_dio.node_choice.kind == platform::DioNodeKind::ParallelPort
                    ? "parallel port " + g_dio.node_choice.node + ": inputs 0-7 are its status lines"
                    : "serial box " + g_dio.node_choice.node + ": inputs 0-7 are the last byte it sent") +
               ", outputs its data byte";
    switch (g_dio.device.kind) {
    case core::PioChoice::InstaCalBoard: return format_text("board %d of the board library", g_dio.device.address);
    case core::PioChoice::GamePort: return "the game port: inputs 0-3 are its buttons";
    case core::PioChoice::DirectPort: break;
    }
    return format_text("8255 at %x by direct port access", g_dio.device.address);
}

// Stop (and Done, which leaves the displays as they are).
void stop(bool from_stop_button) {
    // Must come before dio_stop, which clears running; tested afterwards, the timer would never be
    // killed.
    if (g_dio.running) poll_timer(false);
    dio_stop(&g_dio, from_stop_button);
    if (from_stop_button) {
        output_boxes(false, false);
        show_inputs();
        core::dialog_set_text(kPioDevice, "");
    }
}

void fill() {
    // Each opening of the panel starts from a fresh state; the stored choice below only fills the
    // combo box and opens no device.
    g_dio = DioTest{};
    core::timebase_init(owner());
    core::PanelList combo(kPioCombo);
    combo.clear();
    for (const std::string& line : dio_machine_lines()) core::combo_add_line(combo, "%s", line.c_str());
    const std::string key = core::key_name(core::kKeyPioAddress);
    std::string stored;
    if (core::registry_read(owner(), key, &stored)) {
        core::PioChoice c;
        platform::DioNodeEntry node;
        // Either parser may accept the stored text, so a box's path is taken here as well as a
        // board or port choice.
        if (core::parse_pio_choice(stored, &c) || dio_node_choice(stored, &node)) {
            if (platform::Control* box = core::dialog_control(kPioCombo)) box->text = stored;
        } else {
            core::report(owner(), core::kFailure, "Invalid default value <%s> for Registry Key <%s>", stored.c_str(),
                         key.c_str());
        }
    }
    output_boxes(false, false);
}

void start() {
    const std::string text = core::dialog_text(kPioCombo);
    // dio_start ends a running test even when the new text is bad, so the old timer goes first and
    // returns only after a successful start.
    if (g_dio.running) poll_timer(false);
    if (!dio_start(&g_dio, text)) {
        output_boxes(false, false);
        return;
    }
    poll_timer(true);
    // The game port has no outputs, so its boxes stay disabled. All boxes are unchecked in either
    // case, to match the 255 that dio_start puts in output.
    const bool game = !g_dio.on_node && g_dio.device.kind == core::PioChoice::GamePort;
    output_boxes(!game, true);
    core::dialog_set_text(kPioDevice, device_line());
}

void poll() {
    if (!g_dio.running) {
        poll_timer(false);
        return;
    }
    const bool changed = dio_poll(&g_dio);
    // dio_poll returns false both for unchanged inputs and for a failed read; only running tells
    // them apart.
    if (!g_dio.running) {
        // A read failed: the polling ends, the outputs stay as they are.
        poll_timer(false);
        return;
    }
    if (changed) show_inputs();
}

void benchmark() {
    const bool runs = g_dio.running;
    // No timer tick may poll the device while the calls are being timed; the timer returns below
    // if the test is still running.
    if (runs) poll_timer(false);
    std::string results;
    if (dio_benchmark(&g_dio, &results))
        core::dialog_set_text(kPioDevice, device_line() + (sim::active()
                                                               ? "; benchmark in virtual time (the calls cost nothing)"
                                                               : "; benchmark timed by CLOCK_MONOTONIC"));
    if (runs && g_dio.running) poll_timer(true);
}

}  // namespace

// The ids have a gap: bit 4 gives 113, bit 5 gives 119 and bit 15 gives 129.
int pio_input_control(int bit) { return bit < 5 ? 109 + bit : 119 + (bit - 5); }

int dio_panel_handler(int event, int64_t, int64_t) {
    // A check box's event number is also its control id, so event 103 is output bit 2 and its mark
    // is read back with the same number.
    if (event >= kPioFirstOutput && event < kPioFirstOutput + 8) {
        dio_output_bit(&g_dio, event - kPioFirstOutput, core::dialog_checked(event));
        return 1;
    }
    switch (event) {
    case core::kPanelInit: fill(); return 1;
    case kPioStart: start(); return 1;
    case kPioStop: stop(true); return 1;
    case kPioPollTimer: poll(); return 1;
    case kPioSave: dio_save(core::dialog_text(kPioCombo)); return 1;
    case kPioBenchmark: benchmark(); return 1;
    case core::kPanelCancel:
        stop(false);
        // A box left open by a failed poll is closed with the panel; its lines stay as they are.
        g_dio.node.reset();
        core::dialog_close();
        return 1;
    case core::kPanelHelp: open_help(kHelpContext); return 1;
    }
    return 1;
}

}  // namespace utility
