// The Input Test panel. The devices, the measuring and the thread are input_test's; the
// handler moves lists and lines between it and the controls, runs the poll timer, and applies
// the selections the input thread posts (the thread never touches a control: it would have to
// wait for this thread, which may be waiting for it in the teardown).
#include "utility/input_panel.h"

#include <memory>

#include "core/panel.h"
#include "platform/platform.h"
#include "utility/input_test.h"
#include "utility/shell.h"
#include "utility/test_panels.h"

namespace utility {

namespace {

constexpr int kDeviceList = 101, kButtonList = 102, kModeLine = 103;

platform::Window owner() { return reinterpret_cast<platform::Window>(intptr_t(shell_state().menu)); }

struct InputPanel {
    InputTest test;
    bool in_poll = false;  // a poll is under way (a report inside it may run a loop of its own)
};
std::unique_ptr<InputPanel> g_input;
// The Tests' count goes on from one opening of the panel to the next, so that a post still
// queued from an earlier opening never matches a later Test.
int g_generation = 0;

std::string source_line() {
    const std::string source = platform::input().time_source();
    return "input: " + (source.empty() ? std::string("time stamps of unknown source") : source);
}

void show_intervals() {
    const InputTest& t = g_input->test;
    const bool events = t.device && !t.polled;
    core::dialog_set_text(kInputIntervals, events ? input_interval_line(t.last_interval_ms, t.shortest_interval_ms,
                                                                         t.device->time_source())
                                                  : "");
}

// The button list and the lines as the test stands.
void show_test() {
    const InputTest& t = g_input->test;
    core::PanelList buttons(kButtonList);
    buttons.clear();
    for (const std::string& b : t.buttons) buttons.add(b);
    buttons.select(-1);
    core::dialog_set_text(kModeLine, t.mode_line);
    show_intervals();
    // Told once a device is open: which source its events come from is known only then (a
    // keyboard read through the window system instead of the kernel).
    core::dialog_set_text(kInputSource, t.device ? source_line() : "");
}

// Teardown: the poll timer first, then the device with its thread.
void teardown() {
    platform::panels().kill_timer(shell_state().menu, kInputPollTimer);
    input_teardown(&g_input->test);
}

}  // namespace

int input_posted_code(int generation, int selection) {
    return ((generation & 0x7FFFF) << 12) | ((selection + 2) & 0xFFF);
}

void input_posted_parts(int code, int* generation, int* selection) {
    *generation = (code >> 12) & 0x7FFFF;
    *selection = (code & 0xFFF) - 2;
}

int input_panel_handler(int event, int64_t a, int64_t) {
    switch (event) {
    case core::kPanelInit: {
        g_input = std::make_unique<InputPanel>();
        InputTest& t = g_input->test;
        t.owner = owner();
        t.generation = g_generation;
        const int menu = shell_state().menu;
        // Runs on the input thread: queues the selection for this thread and returns at once.
        t.post = [menu](int generation, int selection) {
            platform::WindowEvent e;
            e.kind = platform::EventKind::Command;
            e.window = menu;
            e.id = kInputSelectionPosted;
            e.code = input_posted_code(generation, selection);
            platform::panels().post_from_thread(e);
        };
        input_fill(&t);
        // Nodes left out (no permission) or unplugged are told, so that a lab knows what to fix.
        std::string notes;
        for (const std::string& n : platform::input().take_notes()) notes += "\n" + n;
        if (!notes.empty()) core::report(owner(), core::kFailure, "Input devices:%s", notes.c_str());
        core::PanelList devices(kDeviceList);
        for (const std::string& d : t.devices) core::list_add_line(devices, "%s", d.c_str());
        core::dialog_set_text(kModeLine, kInputNoDevice);
        return 1;
    }
    case 1: {
        if (!g_input) return 1;
        InputTest& t = g_input->test;
        platform::panels().kill_timer(shell_state().menu, kInputPollTimer);
        platform::Control* list = core::dialog_control(kDeviceList);
        const int line = list ? list->selection : -1;
        const bool ok = input_test(&t, line);
        show_test();
        if (ok && t.polled) platform::panels().set_timer(shell_state().menu, kInputPollTimer, t.period_ms);
        return 1;
    }
    case kInputPollTimer: {
        if (!g_input || g_input->in_poll) return 1;
        g_input->in_poll = true;
        const bool ok = input_poll(&g_input->test);
        g_input->in_poll = false;
        if (!ok) {
            teardown();
            show_test();
            return 1;
        }
        core::PanelList(kButtonList).select(g_input->test.selected);
        return 1;
    }
    case kInputSelectionPosted: {
        if (!g_input) return 1;
        InputTest& t = g_input->test;
        int generation = 0, selection = -1;
        input_posted_parts(int(a), &generation, &selection);
        // A post of a device torn down since is stale.
        if (!t.device || t.polled || generation != (t.generation & 0x7FFFF)) return 1;
        if (selection == kInputThreadEnded) {
            input_thread_ended(&t);
            show_test();
            return 1;
        }
        core::PanelList(kButtonList).select(selection);
        show_intervals();
        return 1;
    }
    case core::kPanelCancel:
        if (g_input) {
            teardown();
            g_generation = g_input->test.generation;
        }
        g_input.reset();
        core::dialog_close();
        return 1;
    case core::kPanelHelp: open_help(4); return 1;
    }
    return 1;
}

}  // namespace utility
