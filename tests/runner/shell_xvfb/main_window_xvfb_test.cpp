// The program itself on a real display: stimora without arguments under a virtual X server
// that the test starts (and stops by its process id), driven with xdotool.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/xvfb.h"

namespace {

using test_support::xdotool;

constexpr std::chrono::seconds kWait{20};

// Polls cond every 50 ms for at most 20 s.
bool eventually(const std::function<bool()>& cond) {
    return test_support::wait_until(cond, kWait, std::chrono::milliseconds(50));
}

// Whether a window of exactly this name is mapped.
bool window_named(const std::string& name) { return !test_support::window_id(name).empty(); }

// Keys one at a time, each given time for a frame to be drawn after it (ImGui 1.86 merges
// the events of one frame; the program draws after each input event and at least 30 times a
// second).
void keys(const std::vector<std::string>& names) {
    for (const std::string& k : names) {
        ASSERT_EQ(xdotool({"key", "--clearmodifiers", k}), "");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

TEST(StimoraWindow, OpensItsMainWindowAndTheDialogTakesKeys) {
    test_support::Xvfb server;
    ASSERT_TRUE(server.ok()) << "Xvfb could not be started (scripts/setup installs it)";
    test_support::ScratchFolder folder;
    unsetenv("WAYLAND_DISPLAY");
    // The machine as the timing utility leaves it: the driver chosen.
    {
        std::ofstream s("settings.reg");
        s << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tickwise\\2\\Video_Driver]\n@=\"0 Primary Display\"\n";
    }
    test_support::ScopedEnv settings("TICKWISE_SETTINGS", (std::filesystem::current_path() / "settings.reg").string());
    // Its single-instance lock of its own: another test's program does not count as a first one.
    test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", std::filesystem::current_path().string());

    pid_t stimora = test_support::start_program({STIMORA_BIN}, "out.txt", "err.txt");
    ASSERT_GT(stimora, 0);
    test_support::ChildGuard guard{stimora};
    test_support::Watchdog watchdog({stimora, server.pid()}, std::chrono::seconds(90), SIGKILL);
    auto read = [](const char* f) { return test_support::read_file(f); };

    ASSERT_TRUE(eventually([] { return window_named("Stimora Menu 2.9.06 : Stimora"); })) << read("err.txt");
    EXPECT_TRUE(window_named("Stimora Vers. 2.9.06"));  // the full-screen window
    ASSERT_EQ(xdotool({"search", "--name", "^Stimora Menu 2.9.06 : Stimora$", "windowfocus"}), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // The item file box has the focus: a name typed into it, then Tab along to Syntax Check
    // (Browse, Subject ID, Diagnostic, Ignore unknown RTF, Run, Syntax Check) and Space.
    ASSERT_EQ(xdotool({"type", "--delay", "100", "no such file.itm"}), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "space"});
    EXPECT_TRUE(eventually([&] {
        return read("diagnostics.txt").find("Cannot open file <no such file.itm>") != std::string::npos;
    })) << read("diagnostics.txt");
    EXPECT_NE(read("diagnostics.txt").find("Item File <no such file.itm> Syntax Check"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists("rtfparsed.itm"));

    // Escape closes the dialog, a second Escape ends the program.
    keys({"Escape"});
    EXPECT_TRUE(eventually([] { return window_named("Stimora Menu 2.9.06"); }));
    keys({"Escape"});
    const int status = test_support::wait_program(stimora, kWait);
    ASSERT_NE(status, test_support::kProgramTimedOut) << "stimora did not end on the second Escape";
    EXPECT_EQ(status, 0) << read("err.txt");
}

}  // namespace
