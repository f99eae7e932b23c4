// A tour of tickwise's test panels for real: the utility on the Linux backend under a virtual X
// server and with a sound server, both started by the test and stopped by their process ids (a
// watchdog stops the X server early if the run hangs). An operator thread drives the menu window
// with xdotool, each step under a time limit: every built panel is chosen from its menu entry,
// seen by the window's title, and closed with Escape or its Done button; then File, Exit Tickwise.
// The acid test's Do Test on the way makes the display's window come and go first, so the keys
// must still reach the panels after it.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "platform/linux/backend.h"
#include "platform/platform.h"
#include "platform/settings_file.h"
#include "tests/support/files.h"
#include "tests/support/pulse_server.h"
#include "tests/support/recording_ui.h"
#include "tests/support/xvfb.h"
#include "tests/utility/tickwise_desk.h"
#include "utility/shell.h"

namespace {

using test_support::RecordingUi;

const std::string kMenu = "Tickwise Menu 2.2.00";

// A panel of the tour: its menu popup and entry (points on the menu window), the title it gives
// the window, and how it is closed (Escape, or a click on its Done button). A panel may first be
// given a button to press (`press`) and then a click on its face before the Escape.
struct Stop {
    int popup_x;
    int entry_y;
    std::string title;
    int done_x = 0, done_y = 0;  // 0: Escape
    int press_x = 0, press_y = 0, face_x = 0, face_y = 0;
};

TEST(XvfbPanelTour, EveryBuiltPanelOpensFromItsMenuEntryAndClosesAndExitEndsWithZero) {
    test_support::PulseServer pulse;
    ASSERT_TRUE(pulse.start()) << "the sound server did not start (scripts/setup installs it)";
    // One server for the program's tests: SDL keeps its connection for the process's life.
    test_support::Xvfb& x = test_support::shared_xvfb();
    ASSERT_TRUE(x.ok()) << "Xvfb did not start (scripts/setup installs it)";
    unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(platform::use_linux());
    std::optional<test_support::Watchdog> watchdog(std::in_place, std::vector<pid_t>{x.pid()}, std::chrono::seconds(110));

    // The sound server's runtime folder is this run's own, so is the one-instance lock in it.
    tickwise_test::TickwiseDesk desk("tickwise_xvfb_tour", tickwise_test::TickwiseDesk::Lock::AsItIs,
                                     tickwise_test::TickwiseDesk::Sound::Service);
    const std::string& dir = desk.dir;
    RecordingUi& ui = desk.ui;
    core::registry_write(nullptr, core::key_name(core::kKeyVideoDriver), "0 Primary Display");
    core::registry_write(nullptr, core::key_name(core::kKeyLastVideoMode), "1024 768 768 32 0");
    // The sound server's device is stored, so the sound device's dialog does not wait for a choice.
    ASSERT_NE(platform::sound(), nullptr);
    std::string sound_line;
    for (const platform::SoundDeviceInfo& d : platform::sound()->devices())
        if (sound_line.empty() || d.name == "pulse") sound_line = d.description.empty() ? d.name : d.description;
    ASSERT_FALSE(sound_line.empty()) << "no sound device";
    core::registry_write(nullptr, core::key_name(core::kKeySoundDriver), sound_line);

    const std::vector<Stop> tour = {
        {70, 112, kMenu + " : PIO12 Test"},
        {70, 52, kMenu + " : Network Monitor"},
        {70, 67, kMenu + " : Input Test"},
        {70, 82, kMenu + " : Sound Test", 555, 521},
        {152, 52, kMenu + " : Sound Latency"},
        // Do Test in a mode with no tuned values: the display's full-screen window comes and goes
        // with the refusal, and takes the keyboard with it; a click on the panel gives it back.
        {152, 67, kMenu + " : Tachistoscopic Acid Test", 0, 0, 298, 588, 600, 540},
        {152, 82, kMenu + " : Digital Video Test", 457, 504},
    };
    std::atomic<int> failed_steps{0};
    std::vector<std::string> opened, closed;  // written by the operator, read after the join
    std::string failures;                     // the same
    std::thread op([&] {
        auto step = [&](std::vector<std::string> args) {
            const std::string failed = test_support::xdotool(std::move(args), std::chrono::seconds(10));
            if (!failed.empty()) {
                ++failed_steps;
                failures += failed + "\n";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        };
        auto click = [&](int px, int py) {
            step({"mousemove", std::to_string(px), std::to_string(py)});
            step({"click", "1"});
        };
        auto seen = [](const std::string& title, std::chrono::seconds limit = std::chrono::seconds(10)) {
            return test_support::wait_for_window(title, limit);
        };
        // The menu window first: a loaded machine (or a sanitizer build) may take many seconds to
        // open it.
        if (!seen(kMenu, std::chrono::seconds(50))) {
            ++failed_steps;
            failures += "no window \"" + kMenu + "\" after 50 s\n";
        }
        for (const Stop& p : tour) {
            click(p.popup_x, 8);
            click(p.popup_x + 8, p.entry_y);
            if (seen(p.title)) opened.push_back(p.title);
            if (p.press_x) {
                click(p.press_x, p.press_y);
                std::this_thread::sleep_for(std::chrono::milliseconds(2000));
                click(p.face_x, p.face_y);
            }
            if (p.done_x) {
                click(p.done_x, p.done_y);
            } else {
                // The pointer over the menu window gives it the keyboard (there is no window manager).
                step({"mousemove", "512", "740"});
                step({"key", "Escape"});
            }
            if (seen(kMenu)) closed.push_back(p.title);
        }
        click(18, 8);
        click(33, 105);
    });
    const int status = utility::tickwise_shell("", platform::linux_backend::panels_route_foreign_input);
    op.join();
    watchdog.reset();
    desk.restore();

    EXPECT_EQ(status, 0);
    EXPECT_EQ(failed_steps.load(), 0) << failures;
    std::vector<std::string> titles;
    for (const Stop& p : tour) titles.push_back(p.title);
    EXPECT_EQ(opened, titles) << "each panel opened from its menu entry, in the tour's order";
    EXPECT_EQ(closed, titles) << "each panel closed and gave the menu window back";
    {
        std::lock_guard<std::mutex> g(ui.m);
        std::string all;
        for (const std::string& b : ui.boxes) all += b + "\n";
        // Only the acid test's refusal of a mode without tuned values.
        ASSERT_EQ(ui.boxes.size(), 1u) << all;
        EXPECT_EQ(ui.boxes[0].rfind("Error: Could not find Registry Key <", 0), 0u) << all;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
