// The Tachistoscopic Acid Test panel for real: the utility on the Linux backend under a virtual X
// server that the test starts itself (stopped by its process id; a watchdog stops it early if the
// run hangs). An operator thread drives it with xdotool, each step under a time limit: Advanced
// Tests, Tachistoscopic Acid Test, Do Test, "3" and Escape on the display's own window, then
// File, Exit Tickwise. The mode is given tuned values, so the retrace thread runs. And the batch
// form on the same backend.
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
#include "tests/support/recording_ui.h"
#include "tests/support/xvfb.h"
#include "tests/utility/tickwise_desk.h"
#include "tests/utility/tickwise_run.h"
#include "utility/acid_panel.h"
#include "utility/shell.h"

extern char** environ;

namespace {

using test_support::RecordingUi;

// Runs xdotool with args under a time limit; true when it succeeded.
bool xdotool(std::vector<std::string> args) {
    return test_support::xdotool(std::move(args), std::chrono::seconds(10)).empty();
}

TEST(XvfbAcidPanel, RunsFullScreenSteeredByKeysOnTheDisplaysWindow) {
    // One server for the program's tests: SDL keeps its connection for the process's life.
    test_support::Xvfb& x = test_support::shared_xvfb();
    ASSERT_TRUE(x.ok()) << "Xvfb did not start (scripts/setup installs it)";
    unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(platform::use_linux());
    // A run that hangs loses its server, so the program ends rather than waiting for ever.
    std::optional<test_support::Watchdog> watchdog(std::in_place, std::vector<pid_t>{x.pid()}, std::chrono::seconds(100));

    // No sound device: its dialog does not wait for a choice.
    tickwise_test::TickwiseDesk desk("tickwise_xvfb_acid", tickwise_test::TickwiseDesk::Lock::OwnFolder,
                                     tickwise_test::TickwiseDesk::Sound::None);
    const std::string& dir = desk.dir;
    RecordingUi& ui = desk.ui;
    const core::VideoMode mode{1024, 768, 768, 32, 0};
    core::registry_write(nullptr, core::key_name(core::kKeyVideoDriver), "0 Primary Display");
    core::registry_write(nullptr, core::key_name(core::kKeyLastVideoMode), "1024 768 768 32 0");
    core::registry_write(nullptr, core::key_name(core::kKeyVideoMode, "0 Primary Display", mode), "13 16.973 768 16.673");

    std::atomic<int> failed_steps{0};
    std::atomic<bool> panel_seen{false};
    std::thread op([&] {
        auto step = [&](std::vector<std::string> args) {
            if (!xdotool(std::move(args))) ++failed_steps;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        };
        // A loaded machine (or a sanitizer build) may take many seconds to open the menu window.
        if (!test_support::wait_for_window("Tickwise Menu 2.2.00", std::chrono::seconds(50))) ++failed_steps;
        // Advanced Tests, then its fourth entry; the pointer over the window gives it the keyboard.
        step({"mousemove", "152", "8"});
        step({"click", "1"});
        step({"mousemove", "160", "67"});
        step({"click", "1"});
        panel_seen = test_support::wait_for_window("Tickwise Menu 2.2.00 : Tachistoscopic Acid Test", std::chrono::seconds(10));
        // Do Test; the keys then go to the display's window, which covers the screen.
        step({"mousemove", "298", "588"});
        step({"click", "1"});
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        step({"key", "3"});
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        step({"key", "Escape"});
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // File, Exit Tickwise.
        step({"mousemove", "18", "8"});
        step({"click", "1"});
        step({"mousemove", "33", "105"});
        step({"click", "1"});
    });
    const int status = utility::tickwise_shell("", platform::linux_backend::panels_route_foreign_input);
    op.join();
    watchdog.reset();
    desk.restore();

    EXPECT_EQ(status, 0);
    EXPECT_TRUE(panel_seen);
    EXPECT_EQ(failed_steps.load(), 0);
    {
        std::lock_guard<std::mutex> g(ui.m);
        EXPECT_EQ(ui.boxes, (std::vector<std::string>{"Error: No DirectX Sound Drivers!"}));
    }
    const utility::AcidRun* run = utility::acid_panel_last_run();
    ASSERT_NE(run, nullptr) << "the test did not run";
    // The panel's line, long after the screen was given back: the server's counter timed the run.
    EXPECT_EQ(utility::display_source_line().rfind("display: display server (Present), measured", 0), 0u)
        << utility::display_source_line();
    // About three seconds of flips every 5 blanks; the loaded machine may make some late, so
    // only that they went on until Escape.
    EXPECT_GE(run->counts.flips, 10);
    ASSERT_FALSE(run->status_lines.empty());
    EXPECT_EQ(run->status_lines.front(), "         Timedout 0, Mult 0, Certain Errs 0         ");
    bool three = false;
    for (const std::string& l : run->status_lines) three |= l.rfind("         Total Late Flips for any reason ", 0) == 0;
    EXPECT_TRUE(three) << "the \"3\" typed on the display's window chose the total of late flips";
    // The flips against the display's frame counter where its vblank clock gives one.
    const utility::AcidVblankCheck v = utility::acid_vblank_check(*run, 5);
    if (v.available) {
        EXPECT_GE(v.compared, run->counts.flips / 2) << v.source;
        EXPECT_EQ(v.exact + v.late + v.early, v.compared);
        EXPECT_FALSE(v.source.empty());
    }
    EXPECT_FALSE(run->frame.bytes.empty());
    std::filesystem::remove_all(dir);
}

// --acid-test on the real backend: the time source the display had during the run, the flips
// against the server's frame counter where it gives one, and the picture of the last frame.
TEST(XvfbAcidBatch, SaysItsTimeSourceAndChecksTheFlips) {
    test_support::ScopedUnsetEnv settings("TICKWISE_SETTINGS");
    test_support::ScopedUnsetEnv wayland("WAYLAND_DISPLAY");
    test_support::ScratchFolder folder;
    ASSERT_TRUE(test_support::shared_xvfb().ok()) << "Xvfb did not start (scripts/setup installs it)";
    test_support::write_file("lab.reg",
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tickwise\\2\\0 Primary Display\\1024x768(768)_32bpp_0Hz]\n"
                             "@=\"13 16.973 768 16.673\"\n");
    const tickwise_test::TickwiseRun r = tickwise_test::run_tickwise(
        {"--acid-test", "2", "--mode", "1024x768x32", "-settings", "lab.reg", "--plots", "p"});
    // 0 or 1: a loaded machine may make a flip late.
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
    // Named once the run is over, from what the display took while the test held the screen.
    size_t mode = r.out.size(), sources = r.out.size();
    for (size_t i = 0; i < r.out.size(); ++i) {
        if (r.out[i].rfind("Video mode: ", 0) == 0) mode = i;
        if (r.out[i].rfind("Time sources: ", 0) == 0) sources = i;
    }
    ASSERT_LT(sources, r.out.size());
    EXPECT_LT(mode, sources);
    EXPECT_EQ(r.out[sources].rfind("Time sources: display: display server (Present), measured", 0), 0u)
        << r.out[sources];
    EXPECT_TRUE(tickwise_test::has_line(r.out, "Against the display's frame counter (") ||
                tickwise_test::has_line(r.out, "The display keeps no flip records"));
    EXPECT_EQ(tickwise_test::slurp("p/acid_status.png").substr(1, 3), "PNG");
}

}  // namespace
