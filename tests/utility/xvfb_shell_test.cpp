// tickwise's menu window for real: the shell on the Linux backend under a virtual X server that
// the test starts itself (on a free display number, stopped by its process id, with a watchdog).
// An operator thread drives it with xdotool: the menu bar's File popup, its first entry (Select
// Video Mode), the panel's Do Test in the screen's mode, Enter on the test picture, then File,
// Exit Tickwise.
//
// Set TICKWISE_SCREENSHOT to a .png path to keep a screenshot of the open panel (docs/ has one).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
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
#include "utility/shell.h"

extern char** environ;

namespace {

// Runs a program with argv and waits for it; its exit status, or -1.
int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool display_taken(int n) {
    for (bool abstract : {true, false}) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return true;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
        std::memcpy(a.sun_path + (abstract ? 1 : 0), path.data(), path.size());
        socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
        bool answered = connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
        close(fd);
        if (answered) return true;
    }
    return access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0;
}

// Xvfb on a free display number; it reports on a pipe (-displayfd) once it accepts connections.
class VirtualX {
public:
    bool start(std::string* error) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            int n = 300 + int((unsigned(getpid()) * 7919u + unsigned(attempt) * 104729u) % 600u);
            if (display_taken(n)) continue;
            if (start_on(n)) return true;
        }
        *error = "Xvfb could not be started on a free display (scripts/setup installs it)";
        return false;
    }
    ~VirtualX() { stop(); }
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

private:
    bool start_on(int n) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        std::vector<std::string> args = {"Xvfb", ":" + std::to_string(n), "-displayfd", std::to_string(fds[1]),
                                         "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            pid_ = 0;
            return false;
        }
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (poll(&p, 1, 15000) == 1) {
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (number != std::to_string(n)) {
            stop();
            return false;
        }
        display_ = ":" + number;
        return true;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = 0;
        }
    }
    pid_t pid_ = 0;
    std::string display_;
};

// Stops the server if the test still runs after `seconds`: the program's X connection breaks
// and the test ends with an error instead of waiting for ever.
class Watchdog {
public:
    Watchdog(pid_t server, int seconds) {
        thread_ = std::thread([this, server, seconds] {
            std::unique_lock<std::mutex> lk(mutex_);
            if (!wake_.wait_for(lk, std::chrono::seconds(seconds), [this] { return done_; }) && server > 0)
                kill(server, SIGTERM);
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

// Reports answered at once (a real message box would wait for a person), kept for the checks.
class RecordingUi : public platform::Ui {
public:
    int message_box(platform::Window, const std::string& text, const std::string& caption, platform::Icon,
                    platform::Buttons) override {
        std::lock_guard<std::mutex> g(m);
        boxes.push_back(caption + ": " + text);
        return platform::kOk;
    }
    void debug_output(const std::string&) override {}
    std::mutex m;
    std::vector<std::string> boxes;
};

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A static object, so the server is stopped even when the X library ends the program.
std::unique_ptr<VirtualX> g_server;

TEST(XvfbShell, TickwiseOpensItsMenuWindowAndAMenuCommandOpensAPanel) {
    g_server = std::make_unique<VirtualX>();
    std::string error;
    ASSERT_TRUE(g_server->start(&error)) << error;
    Watchdog watchdog(g_server->pid(), 60);
    setenv("DISPLAY", g_server->display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(platform::use_linux());

    const std::string dir = ::testing::TempDir() + "/tickwise_xvfb_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    // The one-instance lock of this run only: another build's suite on the machine, running the
    // programs at the same moment, must not make this one end at once.
    test_support::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", dir);
    platform::FileSettingsStore store(dir + "/settings.reg");
    RecordingUi ui;
    platform::Services s = platform::g_services;
    s.settings = &store;
    s.ui = &ui;
    platform::Services before = platform::install(s);
    // The display is stored, so its dialog does not wait for a choice; without a sound service
    // the utility reports that it has no sound device and runs without sound.
    platform::Services quiet = platform::g_services;
    quiet.sound = nullptr;
    platform::install(quiet);
    core::registry_write(nullptr, core::key_name(core::kKeyVideoDriver), "0 Primary Display");

    std::atomic<bool> panel_seen{false};
    // Colours of screen points (0xRRGGBB, -1 when no screenshot could be read).
    auto probe = [&](int x, int y) -> long {
        const std::string ppm = dir + "/probe.ppm";
        if (run({"import", "-window", "root", "-depth", "8", "ppm:" + ppm}) != 0) return -1;
        std::ifstream in(ppm, std::ios::binary);
        std::string magic;
        int w = 0, h = 0, maxval = 0;
        in >> magic >> w >> h >> maxval;
        in.get();
        if (magic != "P6" || maxval != 255 || x >= w || y >= h) return -1;
        in.seekg(std::streamoff((size_t(y) * size_t(w) + size_t(x)) * 3), std::ios::cur);
        unsigned char px[3];
        if (!in.read(reinterpret_cast<char*>(px), 3)) return -1;
        return long(px[0]) << 16 | long(px[1]) << 8 | long(px[2]);
    };
    long picture_centre = -1, panel_back = -1;
    std::atomic<int> operator_failed{0};
    const char* shot_env = std::getenv("TICKWISE_SCREENSHOT");
    const std::string shot = shot_env && *shot_env ? shot_env : dir + "/menu_window.png";
    std::thread op([&] {
        auto step = [&](std::vector<std::string> args) {
            args.insert(args.begin(), "xdotool");
            if (run(args) != 0) ++operator_failed;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        };
        step({"search", "--sync", "--name", "^Tickwise Menu 2.2.00$"});
        // The pointer over the window gives it the keyboard (there is no window manager); the
        // File popup, then its first entry.
        step({"search", "--name", "^Tickwise Menu 2.2.00$", "mousemove", "--window", "%1", "18", "10"});
        step({"click", "1"});
        step({"search", "--name", "^Tickwise Menu 2.2.00$", "mousemove", "--window", "%1", "40", "22"});
        step({"click", "1"});
        if (run({"xdotool", "search", "--sync", "--name", "^Tickwise Menu 2.2.00 : Video Modes Test$"}) == 0)
            panel_seen = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        run({"import", "-window", "root", "png:" + shot});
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
    platform::install(before);

    EXPECT_EQ(status, 0);
    EXPECT_TRUE(panel_seen);
    {
        std::lock_guard<std::mutex> g(ui.m);
        EXPECT_EQ(ui.boxes, (std::vector<std::string>{"Error: No DirectX Sound Drivers!"}));
    }
    EXPECT_EQ(operator_failed.load(), 0);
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
