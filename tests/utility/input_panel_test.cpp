// The Input Test panel on the simulated machine: the operator selects devices and presses
// Test, simulated devices press and release their buttons at set virtual times, and the test
// runs the panel's message loop itself, so it sees every poll tick and every selection the
// input thread posts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/panel.h"
#include "core/timebase.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_panels.h"
#include "resources/tickwise.h"
#include "tests/support/sim_fixture.h"
#include "utility/batch.h"
#include "utility/input_panel.h"
#include "utility/shell.h"
#include "utility/test_panels.h"

namespace {

constexpr int kDevices = 101, kButtons = 102, kMode = 103;
constexpr int64_t kMs = 1000000;

using Strings = std::vector<std::string>;

class InputPanelTest : public SimTest {
protected:
    void TearDown() override {
        if (sim::active() && core::dialog_shown()) core::dialog_command(core::kPanelCancel);
        SimTest::TearDown();
    }

    // The panel open on a menu window of its own, with these devices.
    void open(std::vector<sim::SimDevice> devices) {
        sim::Config c = utility::simulated_machine(60.0);
        c.input.devices = std::move(devices);
        start(c);
        ASSERT_TRUE(core::timebase_init(nullptr));
        platform::install_resources(resources::tickwise_resources());
        std::string error;
        utility::shell_state() = utility::ShellState{};
        menu = platform::panels().create_window(platform::WindowKind::Main, "Tickwise Menu 2.2.00", 0, 0, &error);
        ASSERT_NE(menu, 0) << error;
        utility::shell_state().menu = menu;
        ASSERT_TRUE(core::dialog_show(menu, 11, utility::test_panel_handler(11), &shown));
    }

    // Runs the panel's loop for ms of virtual time (0: what is queued now), noting the poll
    // ticks' times and the button list's selection after each event that changed it.
    void pump_ms(int64_t ms) {
        const int64_t until = platform::counter() + ms * kMs;
        for (bool last = false; !last;) {
            last = platform::counter() >= until;  // then only what is queued
            platform::WindowEvent e;
            if (!platform::panels().next_event(&e, last ? 0 : 1)) continue;
            last = false;
            if (e.kind == platform::EventKind::Timer && e.id == utility::kInputPollTimer)
                ticks.push_back(platform::counter());
            utility::shell_dispatch(e);
            const int s = selection();
            if (core::dialog_shown() && (seen.empty() || seen.back() != s)) seen.push_back(s);
        }
    }

    // The operator picks a device line and presses Test.
    void test_device(int line) {
        sim::panel_select(kDevices, line, menu);
        sim::panel_press(1, menu);
        pump_ms(0);
        seen.clear();
        ticks.clear();
    }

    int selection() {
        platform::Control* c = core::dialog_control(kButtons);
        return c ? c->selection : -2;
    }
    std::string last_box() { return sim::message_boxes().empty() ? "" : sim::message_boxes().back().text; }
    int64_t now() { return platform::counter(); }

    int menu = 0;
    bool shown = false;
    std::vector<int> seen;       // the button list's selections, as they changed
    std::vector<int64_t> ticks;  // when the poll timer came
};

sim::SimDevice polled(const std::string& name, int buttons, int64_t read_cost_ns) {
    sim::SimDevice d = sim::joystick_device(name, buttons, true);
    d.read_cost_ns = read_cost_ns;
    return d;
}

// The poll period comes from 1000 timed reads: 0.5 % of their total in ms, truncated, at
// least 1 ms; the mode line shows one read's cost. Fewer than 1000 good reads: the message,
// and nothing is left open.
TEST_F(InputPanelTest, PollPeriodFromTheMeasuredReadCost) {
    struct Row {
        int64_t cost_ns;
        const char* mode;
        int64_t period_ms;
    } rows[] = {
        {100000, "Device is Polled (0.100 ms) timebase 1 ms", 1},
        {400000, "Device is Polled (0.400 ms) timebase 2 ms", 2},
        {999000, "Device is Polled (0.999 ms) timebase 4 ms", 4},
    };
    std::vector<sim::SimDevice> devices;
    for (const Row& r : rows) devices.push_back(polled("Stick " + std::to_string(r.cost_ns), 2, r.cost_ns));
    // Reads fail from 10.5 s on: Test at 10 s gets about 500 of its 1000 reads done.
    sim::SimDevice failing = polled("Failing", 2, kMs);
    failing.fail_from_ns = 10500 * kMs;
    devices.push_back(failing);
    open(devices);
    ASSERT_EQ(sim::panel_items(kDevices, menu).size(), 4u);
    for (int i = 0; i < 3; ++i) {
        test_device(i);
        EXPECT_EQ(sim::panel_text(kMode, menu), rows[i].mode);
        EXPECT_EQ(sim::panel_items(kButtons, menu), (Strings{"Button 0", "Button 1"}));
        pump_ms(20);
        ASSERT_GE(ticks.size(), 3u) << rows[i].mode;
        for (size_t k = 1; k < ticks.size(); ++k)
            EXPECT_EQ(ticks[k] - ticks[k - 1], rows[i].period_ms * kMs) << rows[i].mode;
    }
    platform::sleep_until(10000 * kMs);
    test_device(3);
    EXPECT_EQ(last_box(), "GetDeviceState and or Poll failed simulated device error 5");
    EXPECT_EQ(sim::panel_text(kMode, menu), "No Selected Device");
    EXPECT_TRUE(sim::panel_items(kButtons, menu).empty());
    pump_ms(50);
    EXPECT_TRUE(ticks.empty()) << "no poll timer for a device that failed";
    EXPECT_EQ(sim::open_input_devices(), 0);
}

// Polled: the first button held is selected, so of two held the lower; a release of the lower
// shows the other; none held clears the selection.
TEST_F(InputPanelTest, PolledDeviceSelectsTheLowerOfTwoHeldButtons) {
    sim::SimDevice stick = polled("Stick", 4, 1000);
    const int64_t s = 1000 * kMs;
    stick.events = {{5 * s, 3, true}, {5 * s, 1, true}, {6 * s, 1, false}, {7 * s, 3, false}};
    open({stick});
    test_device(0);
    pump_ms(8000);
    EXPECT_EQ(seen, (std::vector<int>{-1, 1, 3, -1}));
}

// Event-driven: the latest press is selected and any release clears it, as the thread posts
// them; the time between the last two events and the shortest gap are shown, from the
// device's time stamps.
TEST_F(InputPanelTest, EventDrivenPressAPressBReleaseA) {
    sim::SimDevice pad = sim::joystick_device("Pad", 4, false);
    const int64_t s = 1000 * kMs;
    pad.events = {{5 * s, 0, true}, {5 * s + 100 * kMs, 1, true}, {5 * s + 350 * kMs, 0, false}};
    open({sim::keyboard_device(), pad});
    EXPECT_EQ(sim::panel_text(utility::kInputSource, menu), "");
    test_device(1);
    EXPECT_EQ(sim::panel_text(utility::kInputSource, menu), "input: simulated");
    EXPECT_EQ(sim::panel_text(kMode, menu), "Device is Interrupt Driven");
    EXPECT_EQ(sim::panel_text(utility::kInputIntervals, menu),
              "Time between events: press and release a button (simulated time stamps)");
    pump_ms(6000);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, -1}));
    EXPECT_EQ(sim::panel_text(utility::kInputIntervals, menu),
              "Last two events 250.000 ms apart, shortest gap 100.000 ms (simulated time stamps)");
}

TEST_F(InputPanelTest, DeviceWithoutPushButtonsIsRefused) {
    open({sim::joystick_device("Empty", 0, false)});
    test_device(0);
    ASSERT_FALSE(sim::message_boxes().empty());
    EXPECT_EQ(sim::message_boxes().back().text, "Device enumeration reports no push buttons");
    EXPECT_EQ(sim::message_boxes().back().caption, "Failure");
    EXPECT_EQ(sim::panel_text(kMode, menu), "No Selected Device");
    EXPECT_EQ(sim::input_log(), (Strings{"open Empty", "close Empty"}));
}

// A second Test tears the first device down (its thread joined) before the next is opened,
// and a selection the first device's thread posted but the panel had not taken yet is not
// applied to the second device's list. Done tears the last one down.
TEST_F(InputPanelTest, TestTwiceTearsTheFirstDownFirstAndDropsItsLatePosts) {
    sim::SimDevice keys = sim::keyboard_device();
    keys.events = {{3000 * kMs, 1, true}};  // "1": line 1, which the mouse also has
    open({keys, sim::mouse_device()});
    test_device(0);
    platform::sleep_until(3500 * kMs);  // the thread has posted; the loop has not run
    test_device(1);
    pump_ms(100);
    EXPECT_EQ(sim::panel_items(kButtons, menu), (Strings{"Button 0", "Button 1", "Button 2"}));
    EXPECT_EQ(selection(), -1) << "the keyboard's press must not select a mouse button";
    EXPECT_EQ(sim::input_log(), (Strings{"open Keyboard", "close Keyboard", "open Mouse"}));
    sim::panel_press(2, menu);
    pump_ms(0);
    EXPECT_FALSE(shown);
    EXPECT_EQ(sim::input_log(), (Strings{"open Keyboard", "close Keyboard", "open Mouse", "close Mouse"}));
}

// The thread ending by itself (the device failing) leaves the device to the panel: the
// failure is reported once, the device released once, after the thread ended; Done then has
// nothing left to release.
TEST_F(InputPanelTest, ThreadEndingOnAFailureLeavesTheTeardownToThePanel) {
    sim::SimDevice pad = sim::joystick_device("Pad", 2, false);
    pad.fail_from_ns = 4000 * kMs;
    open({pad});
    test_device(0);
    pump_ms(5000);
    int failures = 0;
    for (const sim::MessageBox& b : sim::message_boxes()) failures += b.text == "WaitForSingleObject for input failed";
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(sim::panel_text(kMode, menu), "No Selected Device");
    EXPECT_TRUE(sim::panel_items(kButtons, menu).empty());
    sim::panel_press(2, menu);
    pump_ms(0);
    EXPECT_EQ(sim::input_log(), (Strings{"open Pad", "close Pad"}));
}

// Done while the thread is waiting and its posts are still queued: the teardown wakes and
// joins it without the panel's loop taking a single post, and only then releases the device.
TEST_F(InputPanelTest, DoneWithPostsPendingJoinsTheThreadBeforeTheRelease) {
    sim::SimDevice pad = sim::joystick_device("Pad", 2, false);
    for (int i = 0; i < 20; ++i) pad.events.push_back({(2000 + 10 * i) * kMs, i % 2, i % 4 < 2});
    open({pad});
    test_device(0);
    platform::sleep_until(3000 * kMs);
    sim::panel_press(2, menu);
    pump_ms(10);
    EXPECT_FALSE(shown);
    EXPECT_EQ(sim::input_log(), (Strings{"open Pad", "close Pad"}));
}

// Identical devices are listed under different names (item files name devices regardless of
// case, so names differing only in case count as identical), and Test opens the one chosen.
TEST_F(InputPanelTest, IdenticalDeviceNamesAreMadeUnique) {
    sim::SimDevice first = sim::joystick_device("Pad", 2, false), second = first, third = first;
    second.events = {{2000 * kMs, 1, true}};
    third.name = "PAD";
    open({sim::keyboard_device(), first, second, third});
    EXPECT_EQ(sim::panel_items(kDevices, menu), (Strings{"Keyboard", "Pad", "Pad (event2)", "PAD (event3)"}));
    test_device(2);
    pump_ms(3000);
    EXPECT_EQ(seen, (std::vector<int>{1}));
    EXPECT_EQ(sim::input_log(), (Strings{"open Pad (event2)"}));
}

// Through the utility's menu: "&Input Test" opens the panel with its title and the devices.
TEST_F(InputPanelTest, TheMenuOpensThePanel) {
    sim::Config c = utility::simulated_machine(60.0);
    start(c);
    std::string title, mode;
    Strings devices;
    sim::panel_script([] { sim::panel_menu(11856, utility::shell_state().menu); });
    sim::panel_script([&] {
        title = sim::panel_window(utility::shell_state().menu)->title;
        devices = sim::panel_items(kDevices, utility::shell_state().menu);
        sim::panel_select(kDevices, 0, utility::shell_state().menu);
        sim::panel_press(1, utility::shell_state().menu);
    });
    sim::panel_script([&] {
        mode = sim::panel_text(kMode, utility::shell_state().menu);
        sim::panel_menu(11846, utility::shell_state().menu);
    });
    EXPECT_EQ(utility::tickwise_shell(""), 0);
    EXPECT_NE(title.find("Input Test"), std::string::npos) << title;
    EXPECT_EQ(devices, (Strings{"Keyboard", "Mouse"}));
    EXPECT_EQ(mode, "Device is Interrupt Driven");
    EXPECT_EQ(sim::input_log(), (Strings{"open Keyboard", "close Keyboard"}));
}

}  // namespace
