// The batch forms on the Linux backend, under a virtual X server that the test starts and stops.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/utility/tickwise_run.h"

extern char** environ;

namespace {

using tickwise_test::has_line;
using tickwise_test::run_tickwise;
using tickwise_test::slurp;
using tickwise_test::TickwiseRun;

// An Xvfb on a display number of its own, for the test's life.
class VirtualX {
public:
    VirtualX() {
        // Xvfb picks a free display number itself and writes it to the pipe.
        int fds[2];
        if (pipe(fds) != 0) return;
        std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                         "800x600x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        std::string number;
        char c = 0;
        // The number and a newline once the server listens (read returns 0 if it died first).
        while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) return;
        ready_ = true;
        if (const char* d = std::getenv("DISPLAY")) saved_ = d, had_ = true;
        setenv("DISPLAY", (":" + number).c_str(), 1);
        set_ = true;
    }
    ~VirtualX() {
        if (had_) {
            setenv("DISPLAY", saved_.c_str(), 1);
        } else if (set_) {
            unsetenv("DISPLAY");
        }
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool set_ = false;
    bool ready_ = false;
    std::string saved_;
    bool had_ = false;
};

class LinuxTickwise : public ::testing::Test {
protected:
    test_support::ScopedUnsetEnv settings_{"TICKWISE_SETTINGS"};
    test_support::ScopedUnsetEnv wayland_{"WAYLAND_DISPLAY"};
    test_support::ScratchFolder folder_;
};

// The server's own mode: the run goes through every step and ends with a verdict the lines
// explain. Whether the values are stored depends on how well the backend's modelled blank
// follows the server (it is not a real display): stored means written to the file.
TEST_F(LinuxTickwise, TuneOnTheServersModeFinishes) {
    VirtualX x;
    ASSERT_TRUE(x.ready()) << "Xvfb did not start";
    TickwiseRun r = run_tickwise({"--tune", "800x600x32", "-settings", "lab.reg", "--plots", "plots"});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
    EXPECT_EQ(r.out.front(), "Time sources: " + utility::display_time_source(false));
    for (const char* step : {"Video driver: ", "Video mode: 800x600 ", "Display test: ", "Refresh interval: ",
                             "Automatic values: sleep ", "Retrace test: "})
        EXPECT_TRUE(has_line(r.out, step)) << step;
    EXPECT_EQ(slurp("plots/retrace_ticks.png").substr(1, 3), "PNG");
    const std::string stored = slurp("lab.reg");
    EXPECT_NE(stored.find("Video_Driver]"), std::string::npos) << stored;
    if (r.status == 0) {
        EXPECT_TRUE(has_line(r.out, "Stored <"));
        EXPECT_NE(stored.find("800x600(600)_32bpp_"), std::string::npos) << stored;
    } else {
        EXPECT_TRUE(has_line(r.out, "The retrace test missed retraces with these values: nothing stored."));
        EXPECT_EQ(stored.find("800x600(600)_32bpp_"), std::string::npos) << stored;
    }
    r = run_tickwise({"--tune", "1234x567x32", "-settings", "lab.reg"});
    EXPECT_EQ(r.status, 2);
}

TEST_F(LinuxTickwise, TimerTest) {
    TickwiseRun r = run_tickwise({"--timer-test", "0.5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_line(r.out, "Minimum timer resolution: 1 ms"));
    EXPECT_TRUE(has_line(r.out, "High performance timer frequency: 1000000000 Hz"));
    EXPECT_TRUE(has_line(r.out, "Mean: "));
    EXPECT_TRUE(has_line(r.out, "Polled High Performance timer "));
}

}  // namespace
