// tickwise's menu window for real: the shell on the Linux backend under a virtual X server that
// the test starts itself (on a free display number, stopped by its process id, with a watchdog).
// An operator thread drives it with xdotool: the menu bar's File popup, its first entry (Select
// Video Mode), the panel's Do Test in the screen's mode, Enter on the test picture, then File,
// Exit Tickwise.
//
// Set TICKWISE_SCREENSHOT to a .png path to keep a screenshot of the open panel (docs/ has one).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "platform/linux/backend.h"
#include "platform/platform.h"
#include "platform/settings_file.h"
#include "tests/support/files.h"
#include "tests/support/recording_ui.h"
#include "tests/support/xvfb.h"
#include "tests/utility/tickwise_desk.h"
#include "utility/shell.h"

namespace {

using test_support::RecordingUi;

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(XvfbShell, TickwiseOpensItsMenuWindowAndAMenuCommandOpensAPanel) {
    // The program's server (a static object, so it is stopped even when the X library ends the
    // program).
    test_support::Xvfb& server = test_support::shared_xvfb();
    ASSERT_TRUE(server.ok()) << "Xvfb could not be started (scripts/setup installs it)";
    test_support::Watchdog watchdog({server.pid()}, std::chrono::seconds(60));
    unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(platform::use_linux());

    // The display is stored, so its dialog does not wait for a choice; without a sound service
    // the utility reports that it has no sound device and runs without sound.
    tickwise_test::TickwiseDesk desk("tickwise_xvfb", tickwise_test::TickwiseDesk::Lock::OwnFolder,
                                     tickwise_test::TickwiseDesk::Sound::None);
    const std::string& dir = desk.dir;
    RecordingUi& ui = desk.ui;
    core::registry_write(nullptr, core::key_name(core::kKeyVideoDriver), "0 Primary Display");

    std::atomic<bool> panel_seen{false};
    // Colours of screen points (0xRRGGBB, -1 when no screenshot could be read).
    auto probe = [&](int x, int y) -> long {
        test_support::Screenshot shot;
        if (!shot.take(dir + "/probe.ppm")) return -1;
        const test_support::Pixel p = shot.at(x, y);
        return p.r < 0 ? -1 : p.rgb();
    };
    long picture_centre = -1, panel_back = -1;
    // What the operator's xdotool runs reported when they failed or gave up.
    std::mutex failures_mutex;
    std::vector<std::string> operator_failures;
    const char* shot_env = std::getenv("TICKWISE_SCREENSHOT");
    const std::string shot = shot_env && *shot_env ? shot_env : dir + "/menu_window.png";
    std::thread op([&] {
        auto step = [&](std::vector<std::string> args,
                        std::chrono::milliseconds limit = test_support::kXdotoolLimit) {
            const std::string failed = test_support::xdotool(std::move(args), limit);
            if (!failed.empty()) {
                std::lock_guard<std::mutex> g(failures_mutex);
                operator_failures.push_back(failed);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        };
        // The program's start (SDL, the display, the panels) is slow on a loaded machine: this
        // wait may take most of the watchdog's minute.
        step({"search", "--sync", "--name", "^Tickwise Menu 2.2.00$"}, std::chrono::seconds(50));
        // The pointer over the window gives it the keyboard (there is no window manager); the
        // File popup, then its first entry.
        step({"search", "--name", "^Tickwise Menu 2.2.00$", "mousemove", "--window", "%1", "18", "10"});
        step({"click", "1"});
        step({"search", "--name", "^Tickwise Menu 2.2.00$", "mousemove", "--window", "%1", "40", "22"});
        step({"click", "1"});
        if (test_support::xdotool({"search", "--sync", "--name", "^Tickwise Menu 2.2.00 : Video Modes Test$"}).empty())
            panel_seen = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        test_support::run_program({"import", "-window", "root", "png:" + shot});
        // The scan lines of the screen's mode (the list selects its last line, 1024x768 32 bit),
        // then Do Test: the test picture stays until Enter on the display's own window.
        step({"mousemove", "555", "392"});
        step({"click", "--repeat", "2", "1"});
        step({"key", "ctrl+a", "BackSpace"});
        step({"type", "768"});
        step({"mousemove", "364", "528"});
        step({"click", "1"});
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        picture_centre = probe(512, 200);
        step({"key", "Return"});
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        panel_back = probe(340, 250);
        // File, Exit Tickwise: the open panel is closed first, then the program ends.
        step({"mousemove", "18", "8"});
        step({"click", "1"});
        step({"mousemove", "33", "105"});
        step({"click", "1"});
    });
    const int status = utility::tickwise_shell("", platform::linux_backend::panels_route_foreign_input);
    op.join();
    desk.restore();

    EXPECT_EQ(status, 0);
    EXPECT_TRUE(panel_seen);
    {
        std::lock_guard<std::mutex> g(ui.m);
        EXPECT_EQ(ui.boxes, (std::vector<std::string>{"Error: No DirectX Sound Drivers!"}));
    }
    EXPECT_EQ(operator_failures, std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::exists(shot));
    // The test picture's dark blue while the display test held the screen; the panel's light
    // face again once Enter on the display's window had ended it.
    EXPECT_EQ(picture_centre, 0x000040);
    EXPECT_GT(panel_back & 0xFF, 0xC0) << std::hex << panel_back;
    // The display test ran in the screen's mode, which became the last mode saved at exit.
    const std::string settings = slurp(dir + "/settings.reg");
    EXPECT_NE(settings.find("Last_Tickwise_Videomode]\n@=\"1024 768 768 32 0\""), std::string::npos) << settings;
    EXPECT_NE(settings.find("Video_Driver"), std::string::npos) << settings;
    std::filesystem::remove_all(dir);
}

}  // namespace
