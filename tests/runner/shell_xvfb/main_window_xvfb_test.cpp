// The program itself on a real display: stimora without arguments under a virtual X server
// that the test starts (and stops by its process id), driven with xdotool.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/xvfb.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Starts a program with argv, its output into files (or nowhere); its process id, or 0.
pid_t start(std::vector<std::string> args, const std::string& out = "/dev/null", const std::string& err = "/dev/null") {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : 0;
}

// Runs a program and waits for it: its exit status, -1 when it could not run.
int run(std::vector<std::string> args) {
    pid_t pid = start(std::move(args));
    if (pid <= 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls cond every 50 ms for at most `seconds`.
bool wait_for(const std::function<bool()>& cond, int seconds = 20) {
    auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

// Whether a window of exactly this name is mapped.
bool window_named(const std::string& name) {
    return run({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"}) == 0;
}

// Stops the server and the program if the test still runs after `seconds`, so that nothing
// waits for ever on an event that never comes.
class Watchdog {
public:
    Watchdog(std::vector<pid_t> pids, int seconds) {
        thread_ = std::thread([this, pids, seconds] {
            std::unique_lock<std::mutex> lk(mutex_);
            if (!wake_.wait_for(lk, std::chrono::seconds(seconds), [this] { return done_; }))
                for (pid_t p : pids)
                    if (p > 0) kill(p, SIGKILL);
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> g(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// Keys one at a time, each given time for a frame to be drawn after it (ImGui 1.86 merges
// the events of one frame; the program draws after each input event and at least 30 times a
// second).
void keys(const std::vector<std::string>& names) {
    for (const std::string& k : names) {
        ASSERT_EQ(run({"xdotool", "key", "--clearmodifiers", k}), 0) << k;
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

    pid_t stimora = start({STIMORA_BIN}, "out.txt", "err.txt");
    ASSERT_GT(stimora, 0);
    Watchdog watchdog({stimora, server.pid()}, 90);
    auto read = [](const char* f) { return test_support::read_file(f); };

    ASSERT_TRUE(wait_for([] { return window_named("Stimora Menu 2.9.06 : Stimora"); })) << read("err.txt");
    EXPECT_TRUE(window_named("Stimora Vers. 2.9.06"));  // the full-screen window
    ASSERT_EQ(run({"xdotool", "search", "--name", "^Stimora Menu 2.9.06 : Stimora$", "windowfocus"}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // The item file box has the focus: a name typed into it, then Tab along to Syntax Check
    // (Browse, Subject ID, Diagnostic, Ignore unknown RTF, Run, Syntax Check) and Space.
    ASSERT_EQ(run({"xdotool", "type", "--delay", "100", "no such file.itm"}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "space"});
    EXPECT_TRUE(wait_for([&] {
        return read("diagnostics.txt").find("Cannot open file <no such file.itm>") != std::string::npos;
    })) << read("diagnostics.txt");
    EXPECT_NE(read("diagnostics.txt").find("Item File <no such file.itm> Syntax Check"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists("rtfparsed.itm"));

    // Escape closes the dialog, a second Escape ends the program.
    keys({"Escape"});
    EXPECT_TRUE(wait_for([] { return window_named("Stimora Menu 2.9.06"); }));
    keys({"Escape"});
    int status = -1;
    bool ended = wait_for([&] {
        int s = 0;
        if (waitpid(stimora, &s, WNOHANG) != stimora) return false;
        status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
        return true;
    });
    if (!ended) {
        kill(stimora, SIGKILL);
        waitpid(stimora, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "stimora did not end on the second Escape";
    EXPECT_EQ(status, 0) << read("err.txt");
}

}  // namespace
