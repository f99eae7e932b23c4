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
#include "tests/support/xvfb.h"
#include "tests/utility/tickwise_run.h"

extern char** environ;

namespace {

using tickwise_test::has_line;
using tickwise_test::run_tickwise;
using tickwise_test::slurp;
using tickwise_test::TickwiseRun;

// An Xvfb on a display number of its own, for the test's life.
class LinuxTickwise : public ::testing::Test {
protected:
    test_support::ScopedUnsetEnv settings_{"TICKWISE_SETTINGS"};
    test_support::ScopedUnsetEnv wayland_{"WAYLAND_DISPLAY"};
    test_support::ScratchFolder folder_;
};

// The server's own mode: the run goes through every step and ends with a verdict the lines
// explain. Whether the values are stored depends on how well the server's blanks suit the
// retrace thread (it is not a real display): stored means written to the file. The time
// sources are named once the tests are over: the server's Present counter timed them (a
// fallback during the run would be named after it), although the display no longer runs that
// clock once it has given the screen back.
TEST_F(LinuxTickwise, TuneOnTheServersModeFinishes) {
    test_support::Xvfb x("800x600x24");
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    TickwiseRun r = run_tickwise({"--tune", "800x600x32", "-settings", "lab.reg", "--plots", "plots"});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
    EXPECT_EQ(r.out.front().rfind("Time sources: display: display server (Present), measured", 0), 0u) << r.out.front();
    EXPECT_TRUE(r.out.front().ends_with("; timer: CLOCK_MONOTONIC")) << r.out.front();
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
