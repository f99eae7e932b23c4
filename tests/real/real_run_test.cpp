// The runner on the real Linux backend, under a virtual X server that the test starts itself:
// a run from the command line takes key presses sent with xdotool as responses (through the
// window system's keyboard, since the virtual server has no evdev devices), shows its stimulus
// on the screen, and writes its results file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/real/machine_settings.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/xvfb.h"

namespace {

using real_test::kSettings;
using test_support::await_line;
using test_support::has_line_starting;
using test_support::read_file;
using test_support::read_lines;
using test_support::ScratchFolder;
using test_support::write_file;

constexpr test_support::Pixel kLime{0, 255, 0};
constexpr std::chrono::seconds kWait{20};

// A virtual X server of the items' mode, on a display number it chooses itself; stopped by its
// process id.
struct VirtualScreen : test_support::Xvfb {
    VirtualScreen() : Xvfb("640x480x24") {}
};

// The screen now (no pixels when it could not be read).
test_support::Screenshot screen_now() {
    test_support::Screenshot shot;
    shot.take("probe.ppm");
    return shot;
}

// The id of the shown window of that title, once there is one ("" after 20 s).
std::string await_window(const std::string& title) {
    std::string id;
    test_support::wait_until([&] { return !(id = test_support::window_id(title)).empty(); }, std::chrono::seconds(20),
                             std::chrono::milliseconds(100));
    return id;
}

// The middle of the screen once it shows dark text on the lime background, other than `before`
// (empty when nothing came in 15 s).
std::vector<test_support::Pixel> await_text_on_screen(const std::vector<test_support::Pixel>& before) {
    for (int i = 0; i < 150; ++i) {
        const std::vector<test_support::Pixel> px = screen_now().region(220, 210, 200, 60);
        int lime = 0;
        for (const test_support::Pixel& p : px) lime += p == kLime;
        if (lime > 0 && int(px.size()) - lime > 20 && px != before) return px;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

// Two items, run without requests or feedback, each a clock-on frame alone; L answers yes, D
// answers no. The background is lime, the text black.
constexpr const char* kItems =
    "<ep> <azk> <vm 640,480,480,32,0> <dbc 000255000> <dwc 0> <cr> <nfb> <fd 12> <d 6> <t 8000> <ofp 0> "
    "<id KEYBOARD> <mpr \"+L\"> <mnr \"+D\"> <eop>\n"
    "+1 * \"HOUSE\" ;\n"
    "-2 * \"BLINT\" ;\n";

// A test's scratch folder with the machine's settings and the two items, the environment the
// program runs in there (a single-instance lock of its own, no settings file but the one its
// command line names), and the programs it starts, killed at its end if they still run.
class RealRun : public ::testing::Test {
protected:
    void SetUp() override {
        write_file("s.reg", kSettings);
        write_file("two.itm", kItems);
    }
    // Starts the program with these arguments, its output in `out` and `out`.err.
    pid_t start(std::vector<std::string> args, const std::string& out) {
        args.insert(args.begin(), STIMORA_BINARY);
        const pid_t pid = test_support::start_program(args, out, out + ".err");
        guards_.push_back(std::make_unique<test_support::ChildGuard>(pid));
        return pid;
    }
    // Starts a run of the two items with the settings file (and `extra` before the run) and
    // waits until item 1 has begun: the program's process id, or -1 with the failure recorded.
    pid_t run_two_items(const std::vector<std::string>& extra = {}, const std::string& out = "out.txt") {
        std::vector<std::string> args = {"-settings", "s.reg"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"-run", "two.itm"});
        const pid_t pid = start(args, out);
        if (pid <= 0) {
            ADD_FAILURE() << "stimora could not be started";
            return -1;
        }
        if (!await_line(out, "+1 ", pid)) {
            ADD_FAILURE() << "item 1 never began\n" << read_file(out) << read_file(out + ".err");
            return -1;
        }
        return pid;
    }
    // The program's exit status, or kProgramTimedOut when it had not ended within 20 s (it is
    // then killed).
    static int finish(pid_t pid) { return test_support::wait_program(pid, kWait); }

    ScratchFolder folder_;
    test_support::ScopedEnv runtime_{"XDG_RUNTIME_DIR", folder_.path().string()};
    test_support::ScopedEnv settings_{"TICKWISE_SETTINGS", ""};
    std::vector<std::unique_ptr<test_support::ChildGuard>> guards_;
};

TEST_F(RealRun, KeyPressesThroughTheWindowSystemAreTheResponses) {
    VirtualScreen screen;
    ASSERT_TRUE(screen.ok()) << "Xvfb could not be started (scripts/setup installs it)";
    // Item 1: its clock-on frame is its first; once the screen shows it, the clock is on.
    const pid_t pid = run_two_items({"-subjid", "T7", "--timing-log", "timing.log", "--timing-plot", "timing.png"});
    ASSERT_GT(pid, 0);
    const std::vector<test_support::Pixel> house = await_text_on_screen({});
    ASSERT_FALSE(house.empty()) << "the stimulus never showed";
    EXPECT_EQ(screen_now().at(5, 5).rgb(), kLime.rgb());  // the item's background
    ASSERT_EQ(test_support::xdotool({"key", "l"}), "");

    ASSERT_TRUE(await_line("out.txt", "-2 ", pid)) << read_file("out.txt");
    ASSERT_FALSE(await_text_on_screen(house).empty()) << "the second stimulus never showed";
    ASSERT_EQ(test_support::xdotool({"key", "d"}), "");

    EXPECT_EQ(finish(pid), 0) << read_file("out.txt") << read_file("out.txt.err");

    // The diagnostic list names the time sources: the window system's keyboard, and the virtual
    // X server's Present extension for the blanks.
    EXPECT_TRUE(has_line_starting("diagnostics.txt", "input: window system")) << read_file("diagnostics.txt");
    EXPECT_TRUE(has_line_starting("diagnostics.txt", "display: display server (Present)")) << read_file("diagnostics.txt");
    // The timing log: its header names the measured source, then one line per visible frame
    // (as many as the frames the diagnostic list's summary counts), and the plot is a PNG.
    const std::vector<std::string> timing = read_lines("timing.log");
    ASSERT_FALSE(timing.empty());
    EXPECT_TRUE(has_line_starting("timing.log", "# display: display server (Present)")) << read_file("timing.log");
    int frames_logged = 0;
    for (const std::string& l : timing)
        if (!l.empty() && l[0] != '#') ++frames_logged;
    int frames_counted = -1;
    for (const std::string& l : read_lines("diagnostics.txt"))
        if (sscanf(l.c_str(), "timing: %d frames", &frames_counted) == 1) break;
    EXPECT_GT(frames_logged, 0);
    EXPECT_EQ(frames_logged, frames_counted) << read_file("timing.log");
    EXPECT_EQ(read_file("timing.png").substr(1, 3), "PNG");
    // Both answers were right: positive reaction times for items 1 and 2, in that order.
    const std::vector<std::string> results = read_lines("two.azk");
    std::vector<std::pair<int, int>> rts;
    for (const std::string& l : results) {
        int item = 0, rt = 0;
        if (sscanf(l.c_str(), " %d %d", &item, &rt) == 2) rts.push_back({item, rt});
    }
    ASSERT_EQ(rts.size(), 2u) << read_file("two.azk");
    EXPECT_EQ(rts[0].first, 1);
    EXPECT_EQ(rts[1].first, 2);
    EXPECT_GT(rts[0].second, 0);
    EXPECT_GT(rts[1].second, 0);
    EXPECT_NE(read_file("two.azk").find(", ID T7"), std::string::npos) << read_file("two.azk");
    // The file went to the top of the recently-used list.
    const std::string settings = read_file("s.reg");
    const size_t key = settings.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Stimora\\2\\LastUsedItemFile]");
    ASSERT_NE(key, std::string::npos) << settings;
    EXPECT_NE(settings.find("@=\"two.itm\"", key), std::string::npos) << settings;
}

// A second start while the first runs asks the first to come to the front and ends with 0.
TEST_F(RealRun, ASecondStartEndsAtOnce) {
    VirtualScreen screen;
    ASSERT_TRUE(screen.ok());
    const pid_t first = run_two_items({}, "first.txt");
    ASSERT_GT(first, 0);
    EXPECT_EQ(finish(start({"-settings", "s.reg", "-run", "two.itm"}, "second.txt")), 0);
    EXPECT_NE(read_file("second.txt.err").find("runs already"), std::string::npos);
    EXPECT_FALSE(has_line_starting("second.txt", "Item File"));
    // The first ends as F12 asks: the job is aborted, the program ends.
    ASSERT_EQ(test_support::xdotool({"key", "F12"}), "");
    EXPECT_EQ(finish(first), 1) << read_file("first.txt");
    EXPECT_TRUE(has_line_starting("first.txt", "JOB ABORTED"));
}

// Escape during a trial asks "Abort the Job?"; Yes ends the job, its finished trial kept.
TEST_F(RealRun, EscapeAbortsTheJobWhenConfirmed) {
    VirtualScreen screen;
    ASSERT_TRUE(screen.ok());
    const pid_t pid = run_two_items();
    ASSERT_GT(pid, 0);
    ASSERT_FALSE(await_text_on_screen({}).empty());
    ASSERT_EQ(test_support::xdotool({"key", "l"}), "");
    ASSERT_TRUE(await_line("out.txt", "-2 ", pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(test_support::xdotool({"key", "Escape"}), "");
    // The box (it comes once the trial's wait is over) is a window of its own: it gets the
    // focus, then Return presses its default button, Yes.
    const std::string box = await_window("Abort?");
    ASSERT_FALSE(box.empty()) << read_file("out.txt");
    EXPECT_EQ(test_support::xdotool({"windowfocus", "--sync", box, "key", "Return"}), "");
    EXPECT_EQ(finish(pid), 1) << read_file("out.txt");
    EXPECT_TRUE(has_line_starting("out.txt", "JOB ABORTED"));
    EXPECT_FALSE(std::filesystem::exists("two.azk"));
    // The trial done is in the spool, kept under a name of its own.
    bool kept = false;
    for (const auto& e : std::filesystem::directory_iterator("."))
        if (e.path().filename().string().rfind("job1-", 0) == 0)
            kept = read_file(e.path().string()).find("ABORTED") != std::string::npos;
    EXPECT_TRUE(kept);
}

// A terminate signal (a lab script's kill, a logout) is a close of the window: the job is
// aborted in order and the program ends with 1.
TEST_F(RealRun, TerminateSignalClosesTheWindow) {
    VirtualScreen screen;
    ASSERT_TRUE(screen.ok());
    const pid_t pid = run_two_items();
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    EXPECT_EQ(finish(pid), 1) << read_file("out.txt");
    EXPECT_TRUE(has_line_starting("out.txt", "Program closed during the job"));
    EXPECT_TRUE(has_line_starting("out.txt", "JOB ABORTED"));
}

// The X server dies in the middle of a run: the program ends at once (no hang), the finished
// item is in the spool, and the next job keeps that spool under a name of its own.
TEST_F(RealRun, DisplayServerLostDuringARun) {
    {
        auto screen = std::make_unique<VirtualScreen>();
        ASSERT_TRUE(screen->ok());
        const pid_t pid = run_two_items();
        ASSERT_GT(pid, 0);
        ASSERT_FALSE(await_text_on_screen({}).empty());
        ASSERT_EQ(test_support::xdotool({"key", "l"}), "");
        ASSERT_TRUE(await_line("out.txt", "-2 ", pid)) << read_file("out.txt");  // item 1's line is spooled
        screen.reset();  // the server goes
        EXPECT_EQ(finish(pid), 1) << read_file("out.txt") << read_file("out.txt.err");
        EXPECT_NE(read_file("out.txt.err").find("connection to the display server was lost"), std::string::npos)
            << read_file("out.txt.err");
    }
    const std::string spool = read_file("job1.zil");
    bool item1 = false;
    for (const std::string& l : read_lines("job1.zil")) {
        int item = 0, rt = 0;
        item1 = item1 || (sscanf(l.c_str(), " %d %d", &item, &rt) == 2 && item == 1 && rt > 0);
    }
    EXPECT_TRUE(item1) << spool;

    VirtualScreen screen;
    ASSERT_TRUE(screen.ok());
    const pid_t pid = run_two_items({}, "again.txt");
    ASSERT_GT(pid, 0);
    std::string kept;
    for (const auto& e : std::filesystem::directory_iterator("."))
        if (e.path().filename().string().rfind("job1-", 0) == 0) kept = read_file(e.path().string());
    EXPECT_EQ(kept.substr(0, spool.size()), spool);
    ASSERT_EQ(test_support::xdotool({"key", "F12"}), "");
    EXPECT_EQ(finish(pid), 1);
}

// Without any display the program says so on standard error, names the simulated runs, and
// ends with 2 before anything is written.
TEST_F(RealRun, NoDisplayAtAll) {
    test_support::ScopedEnv display("DISPLAY", "");
    test_support::ScopedEnv wayland("WAYLAND_DISPLAY", "");
    EXPECT_EQ(finish(start({"-run", "two.itm"}, "out.txt")), 2);
    const std::string err = read_file("out.txt.err");
    EXPECT_NE(err.find("no display"), std::string::npos) << err;
    EXPECT_NE(err.find("--check"), std::string::npos);
    EXPECT_NE(err.find("--simulate"), std::string::npos);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(std::filesystem::exists("diagnostics.txt"));
    EXPECT_FALSE(std::filesystem::exists("job1.zil"));
}

}  // namespace

namespace {

// A video item on the real backend: FFmpeg decodes the file on its own thread, the video step
// copies and flips each frame; the screen shows the video's colour while it plays, and the run
// reports what it played.
TEST_F(RealRun, AVideoPlaysOnTheScreen) {
    VirtualScreen screen;
    ASSERT_TRUE(screen.ok());
    // Three seconds of red, 160 x 120 at 25 frames a second.
    ASSERT_EQ(test_support::run_program({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i",
                                         "color=c=red:size=160x120:rate=25:duration=3", "-c:v", "mpeg4", "-g", "25",
                                         "red.avi"}),
              0);
    write_file("video.itm",
               "<ep> <azk> <vm 640,480,480,32,0> <dbc 000255000> <cr> <nfb> <fd 12> <d 6> <ofp 0> <eop>\n"
               "0 \"A\" / <dv> \"red\" / \"B\" ;\n");
    const pid_t pid = start({"-settings", "s.reg", "-run", "video.itm"}, "out.txt");
    ASSERT_GT(pid, 0);
    // Red as the decoder's colour conversion gives it (near 255, 0, 0).
    bool red = false;
    test_support::Pixel seen{-1, -1, -1};
    for (int i = 0; i < 150 && !red; ++i) {
        seen = screen_now().at(320, 240);
        red = seen.r > 200 && seen.g < 60 && seen.b < 60;
        if (!red) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(red) << "the video never showed; last seen " << std::hex << seen.rgb();
    EXPECT_EQ(finish(pid), 0) << read_file("out.txt") << read_file("out.txt.err");
    int shown = -1, total = -1;
    for (const std::string& l : read_lines("out.txt")) sscanf(l.c_str(), "Played %d frames of %d", &shown, &total);
    EXPECT_EQ(total, 75) << read_file("out.txt");
    EXPECT_GT(shown, 0) << read_file("out.txt");
    EXPECT_LE(shown, 75);
}

}  // namespace
