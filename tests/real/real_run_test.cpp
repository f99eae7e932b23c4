// The runner on the real Linux backend, under a virtual X server that the test starts itself:
// a run from the command line takes key presses sent with xdotool as responses (through the
// window system's keyboard, since the virtual server has no evdev devices), shows its stimulus
// on the screen, and writes its results file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/xvfb.h"

extern char** environ;

namespace {

using test_support::read_file;
using test_support::ScratchFolder;
using test_support::write_file;

constexpr test_support::Pixel kLime{0, 255, 0};

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        bool replaced = false;
        for (const std::string& x : extra) replaced = replaced || s.substr(0, s.find('=') + 1) == x.substr(0, x.find('=') + 1);
        if (!replaced) env.push_back(s);
    }
    for (const std::string& x : extra) env.push_back(x);
    return env;
}

// Starts a program (argv[0] looked up on PATH) with standard output and error to files.
pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env, const std::string& out_file,
            int keep_fd = -1, int as_fd = -1) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!out_file.empty()) {
        posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, (out_file + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&fa, keep_fd, as_fd);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (std::string& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Waits for the process; -1 when it did not end in time (it is then killed).
int wait_for(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Kills the program at the end of the test if it still runs (a test that stopped early at a
// failed assertion); a program the test has waited for is left alone.
struct Child {
    pid_t pid;
    ~Child() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

int run(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out = "") {
    pid_t pid = spawn(args, env, out);
    if (pid < 0) return -1;
    return wait_for(pid, std::chrono::seconds(20));
}

// A virtual X server of the items' mode, on a display number it chooses itself; stopped by its
// process id.
struct VirtualScreen : test_support::Xvfb {
    VirtualScreen() : Xvfb("640x480x24") {}
};

// Lines of a file that is being written.
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream s(read_file(path));
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
}

bool has_line_starting(const std::string& path, const std::string& start) {
    for (const std::string& l : lines_of(path))
        if (l.compare(0, start.size(), start) == 0) return true;
    return false;
}

// Waits (polling the file) until a line that starts so has been written.
bool await_line(const std::string& path, const std::string& start, pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (has_line_starting(path, start)) return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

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

constexpr const char* kSettings =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tickwise\\2\\Video_Driver]\n"
    "@=\"0 Primary Display\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tickwise\\2\\0 Primary Display\\640x480(480)_32bpp_0Hz]\n"
    "@=\"11 20.833 240 16.667\"\n";

// Two items, run without requests or feedback, each a clock-on frame alone; L answers yes, D
// answers no. The background is lime, the text black.
constexpr const char* kItems =
    "<ep> <azk> <vm 640,480,480,32,0> <dbc 000255000> <dwc 0> <cr> <nfb> <fd 12> <d 6> <t 8000> <ofp 0> "
    "<id KEYBOARD> <mpr \"+L\"> <mnr \"+D\"> <eop>\n"
    "+1 * \"HOUSE\" ;\n"
    "-2 * \"BLINT\" ;\n";

TEST(RealRun, KeyPressesThroughTheWindowSystemAreTheResponses) {
    ScratchFolder folder;
    VirtualScreen screen;
    ASSERT_FALSE(screen.display().empty()) << "Xvfb could not be started (scripts/setup installs it)";
    write_file("s.reg", kSettings);
    write_file("two.itm", kItems);
    const std::vector<std::string> env = environment_with({"DISPLAY=" + screen.display(), "XDG_RUNTIME_DIR=" +
                                                           folder.path().string(), "TICKWISE_SETTINGS="});

    pid_t pid = spawn({STIMORA_BINARY, "-settings", "s.reg", "-subjid", "T7", "--timing-log", "timing.log",
                       "--timing-plot", "timing.png", "-run", "two.itm"},
                      env, "out.txt");

    Child guard_pid{pid};
    ASSERT_GT(pid, 0);

    // Item 1: its clock-on frame is its first; once the screen shows it, the clock is on.
    ASSERT_TRUE(await_line("out.txt", "+1 ", pid)) << read_file("out.txt") << read_file("out.txt.err");
    const std::vector<test_support::Pixel> house = await_text_on_screen({});
    ASSERT_FALSE(house.empty()) << "the stimulus never showed";
    EXPECT_EQ(screen_now().at(5, 5).rgb(), kLime.rgb());  // the item's background
    ASSERT_EQ(test_support::xdotool({"key", "l"}), "");

    ASSERT_TRUE(await_line("out.txt", "-2 ", pid)) << read_file("out.txt");
    ASSERT_FALSE(await_text_on_screen(house).empty()) << "the second stimulus never showed";
    ASSERT_EQ(test_support::xdotool({"key", "d"}), "");

    EXPECT_EQ(wait_for(pid, std::chrono::seconds(20)), 0) << read_file("out.txt") << read_file("out.txt.err");

    // The diagnostic list names the time sources: the window system's keyboard, and the virtual
    // X server's Present extension for the blanks.
    EXPECT_TRUE(has_line_starting("diagnostics.txt", "input: window system")) << read_file("diagnostics.txt");
    EXPECT_TRUE(has_line_starting("diagnostics.txt", "display: display server (Present)")) << read_file("diagnostics.txt");
    // The timing log: its header names the measured source, then one line per visible frame
    // (as many as the frames the diagnostic list's summary counts), and the plot is a PNG.
    const std::vector<std::string> timing = lines_of("timing.log");
    ASSERT_FALSE(timing.empty());
    EXPECT_TRUE(has_line_starting("timing.log", "# display: display server (Present)")) << read_file("timing.log");
    int frames_logged = 0;
    for (const std::string& l : timing)
        if (!l.empty() && l[0] != '#') ++frames_logged;
    int frames_counted = -1;
    for (const std::string& l : lines_of("diagnostics.txt"))
        if (sscanf(l.c_str(), "timing: %d frames", &frames_counted) == 1) break;
    EXPECT_GT(frames_logged, 0);
    EXPECT_EQ(frames_logged, frames_counted) << read_file("timing.log");
    EXPECT_EQ(read_file("timing.png").substr(1, 3), "PNG");
    // Both answers were right: positive reaction times for items 1 and 2, in that order.
    const std::vector<std::string> results = lines_of("two.azk");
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
TEST(RealRun, ASecondStartEndsAtOnce) {
    ScratchFolder folder;
    VirtualScreen screen;
    ASSERT_FALSE(screen.display().empty());
    write_file("s.reg", kSettings);
    write_file("two.itm", kItems);
    const std::vector<std::string> env = environment_with({"DISPLAY=" + screen.display(), "XDG_RUNTIME_DIR=" +
                                                           folder.path().string(), "TICKWISE_SETTINGS="});
    pid_t first = spawn({STIMORA_BINARY, "-settings", "s.reg", "-run", "two.itm"}, env, "first.txt");
    Child guard_first{first};
    ASSERT_GT(first, 0);
    ASSERT_TRUE(await_line("first.txt", "+1 ", first)) << read_file("first.txt.err");
    EXPECT_EQ(run({STIMORA_BINARY, "-settings", "s.reg", "-run", "two.itm"}, env, "second.txt"), 0);
    EXPECT_NE(read_file("second.txt.err").find("runs already"), std::string::npos);
    EXPECT_FALSE(has_line_starting("second.txt", "Item File"));
    // The first ends as F12 asks: the job is aborted, the program ends.
    ASSERT_EQ(test_support::xdotool({"key", "F12"}), "");
    EXPECT_EQ(wait_for(first, std::chrono::seconds(20)), 1) << read_file("first.txt");
    EXPECT_TRUE(has_line_starting("first.txt", "JOB ABORTED"));
}

// Escape during a trial asks "Abort the Job?"; Yes ends the job, its finished trial kept.
TEST(RealRun, EscapeAbortsTheJobWhenConfirmed) {
    ScratchFolder folder;
    VirtualScreen screen;
    ASSERT_FALSE(screen.display().empty());
    write_file("s.reg", kSettings);
    write_file("two.itm", kItems);
    const std::vector<std::string> env = environment_with({"DISPLAY=" + screen.display(), "XDG_RUNTIME_DIR=" +
                                                           folder.path().string(), "TICKWISE_SETTINGS="});
    pid_t pid = spawn({STIMORA_BINARY, "-settings", "s.reg", "-run", "two.itm"}, env, "out.txt");
    Child guard_pid{pid};
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(await_line("out.txt", "+1 ", pid)) << read_file("out.txt.err");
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
    EXPECT_EQ(wait_for(pid, std::chrono::seconds(20)), 1) << read_file("out.txt");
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
TEST(RealRun, TerminateSignalClosesTheWindow) {
    ScratchFolder folder;
    VirtualScreen screen;
    ASSERT_FALSE(screen.display().empty());
    write_file("s.reg", kSettings);
    write_file("two.itm", kItems);
    const std::vector<std::string> env = environment_with({"DISPLAY=" + screen.display(), "XDG_RUNTIME_DIR=" +
                                                           folder.path().string(), "TICKWISE_SETTINGS="});
    pid_t pid = spawn({STIMORA_BINARY, "-settings", "s.reg", "-run", "two.itm"}, env, "out.txt");
    Child guard_pid{pid};
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(await_line("out.txt", "+1 ", pid)) << read_file("out.txt.err");
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_for(pid, std::chrono::seconds(20)), 1) << read_file("out.txt");
    EXPECT_TRUE(has_line_starting("out.txt", "Program closed during the job"));
    EXPECT_TRUE(has_line_starting("out.txt", "JOB ABORTED"));
}

// The X server dies in the middle of a run: the program ends at once (no hang), the finished
// item is in the spool, and the next job keeps that spool under a name of its own.
TEST(RealRun, DisplayServerLostDuringARun) {
    ScratchFolder folder;
    write_file("s.reg", kSettings);
    write_file("two.itm", kItems);
    {
        auto screen = std::make_unique<VirtualScreen>();
        ASSERT_FALSE(screen->display().empty());
        const std::vector<std::string> env = environment_with(
            {"DISPLAY=" + screen->display(), "XDG_RUNTIME_DIR=" + folder.path().string(), "TICKWISE_SETTINGS="});
        pid_t pid = spawn({STIMORA_BINARY, "-settings", "s.reg", "-run", "two.itm"}, env, "out.txt");
        Child guard_pid{pid};
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(await_line("out.txt", "+1 ", pid)) << read_file("out.txt.err");
        ASSERT_FALSE(await_text_on_screen({}).empty());
        ASSERT_EQ(test_support::xdotool({"key", "l"}), "");
        ASSERT_TRUE(await_line("out.txt", "-2 ", pid)) << read_file("out.txt");  // item 1's line is spooled
        screen.reset();  // the server goes
        EXPECT_EQ(wait_for(pid, std::chrono::seconds(20)), 1) << read_file("out.txt") << read_file("out.txt.err");
        EXPECT_NE(read_file("out.txt.err").find("connection to the display server was lost"), std::string::npos)
            << read_file("out.txt.err");
    }
    const std::string spool = read_file("job1.zil");
    bool item1 = false;
    for (const std::string& l : lines_of("job1.zil")) {
        int item = 0, rt = 0;
        item1 = item1 || (sscanf(l.c_str(), " %d %d", &item, &rt) == 2 && item == 1 && rt > 0);
    }
    EXPECT_TRUE(item1) << spool;

    VirtualScreen screen;
    const std::vector<std::string> env = environment_with(
        {"DISPLAY=" + screen.display(), "XDG_RUNTIME_DIR=" + folder.path().string(), "TICKWISE_SETTINGS="});
    pid_t pid = spawn({STIMORA_BINARY, "-settings", "s.reg", "-run", "two.itm"}, env, "again.txt");
    Child guard_pid{pid};
    ASSERT_TRUE(await_line("again.txt", "+1 ", pid)) << read_file("again.txt") << read_file("again.txt.err");
    std::string kept;
    for (const auto& e : std::filesystem::directory_iterator("."))
        if (e.path().filename().string().rfind("job1-", 0) == 0) kept = read_file(e.path().string());
    EXPECT_EQ(kept.substr(0, spool.size()), spool);
    ASSERT_EQ(test_support::xdotool({"key", "F12"}), "");
    EXPECT_EQ(wait_for(pid, std::chrono::seconds(20)), 1);
}

// Without any display the program says so on standard error, names the simulated runs, and
// ends with 2 before anything is written.
TEST(RealRun, NoDisplayAtAll) {
    ScratchFolder folder;
    write_file("two.itm", kItems);
    const std::vector<std::string> env =
        environment_with({"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=" + folder.path().string()});
    EXPECT_EQ(run({STIMORA_BINARY, "-run", "two.itm"}, env, "out.txt"), 2);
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
TEST(RealRun, AVideoPlaysOnTheScreen) {
    ScratchFolder folder;
    VirtualScreen screen;
    ASSERT_FALSE(screen.display().empty());
    write_file("s.reg", kSettings);
    // Three seconds of red, 160 x 120 at 25 frames a second.
    ASSERT_EQ(run({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "color=c=red:size=160x120:rate=25:duration=3",
                   "-c:v", "mpeg4", "-g", "25", "red.avi"},
                  environment_with({})),
              0);
    write_file("video.itm",
               "<ep> <azk> <vm 640,480,480,32,0> <dbc 000255000> <cr> <nfb> <fd 12> <d 6> <ofp 0> <eop>\n"
               "0 \"A\" / <dv> \"red\" / \"B\" ;\n");
    const std::vector<std::string> env = environment_with({"DISPLAY=" + screen.display(), "XDG_RUNTIME_DIR=" +
                                                           folder.path().string(), "TICKWISE_SETTINGS="});
    pid_t pid = spawn({STIMORA_BINARY, "-settings", "s.reg", "-run", "video.itm"}, env, "out.txt");
    Child guard_pid{pid};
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
    EXPECT_EQ(wait_for(pid, std::chrono::seconds(20)), 0) << read_file("out.txt") << read_file("out.txt.err");
    int shown = -1, total = -1;
    for (const std::string& l : lines_of("out.txt")) sscanf(l.c_str(), "Played %d frames of %d", &shown, &total);
    EXPECT_EQ(total, 75) << read_file("out.txt");
    EXPECT_GT(shown, 0) << read_file("out.txt");
    EXPECT_LE(shown, 75);
}

}  // namespace
