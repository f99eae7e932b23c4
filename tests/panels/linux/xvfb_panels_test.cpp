// Panels drawn for real: the runner's main dialog in an SDL2 window under a virtual X server
// that the test starts itself (and stops by its process id), driven with xdotool, checked
// through the widget tree, the callback's calls and a screenshot.
//
// Set PANELS_SCREENSHOT to a .png path to keep the screenshot (docs/main-dialog.png is made so).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_select.h"
#include "core/panel.h"
#include "platform/linux/backend.h"
#include "platform/platform.h"
#include "platform/resources.h"
#include "resources/builtin.h"

extern char** environ;

namespace {

// Runs a program with argv and waits for it; its exit status, or -1 when it could not start.
int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a program with argv without waiting; its process id, or 0.
pid_t start(std::vector<std::string> args) {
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
    return rc == 0 ? pid : 0;
}

// Whether an X server answers on display n (its socket in the abstract namespace, which
// machines with private /tmp folders still share, or its socket file).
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

// A virtual X server on a display number no other server uses; it reports on a pipe
// (-displayfd) once it accepts connections.
class VirtualX {
public:
    bool start(std::string* error) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            int n = 200 + int((unsigned(getpid()) * 7919u + unsigned(attempt) * 104729u) % 700u);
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
        // Its output goes nowhere, so that no pipe of the test runner stays open through it.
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
        // The server writes its display number once it accepts connections; a server that
        // cannot have the display ends and closes the pipe.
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

// Stops the server if a test still runs after `seconds`: the X connection then breaks and the
// test ends with an error instead of waiting for an event that never comes.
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

struct Pixel {
    int r, g, b;
};

// A screenshot of the whole screen as a binary PPM, read into memory.
class Screenshot {
public:
    bool take(const std::string& path_ppm) {
        if (run({"import", "-window", "root", "-depth", "8", "ppm:" + path_ppm}) != 0) return false;
        std::ifstream in(path_ppm, std::ios::binary);
        std::string magic;
        int maxval = 0;
        in >> magic >> w_ >> h_ >> maxval;
        in.get();
        if (magic != "P6" || maxval != 255 || w_ <= 0 || h_ <= 0) return false;
        data_.resize(size_t(w_) * h_ * 3);
        in.read(reinterpret_cast<char*>(data_.data()), std::streamsize(data_.size()));
        return bool(in);
    }
    Pixel at(int x, int y) const {
        size_t i = (size_t(y) * w_ + x) * 3;
        return {data_[i], data_[i + 1], data_[i + 2]};
    }

private:
    int w_ = 0, h_ = 0;
    std::vector<unsigned char> data_;
};

class XvfbPanels : public ::testing::Test {
protected:
    // One server for the test program: SDL keeps its connection for the process's life.
    static void SetUpTestSuite() {
        server = std::make_unique<VirtualX>();
        if (!server->start(&server_error)) server.reset();
    }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override {
        ASSERT_NE(server, nullptr) << server_error;
        watchdog = std::make_unique<Watchdog>(server->pid(), 60);
        setenv("DISPLAY", server->display().c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        ASSERT_TRUE(platform::use_linux());
        previous = platform::install_resources(resources::builtin_resources());
    }
    void TearDown() override {
        core::dialog_close();
        if (host) platform::panels().destroy_window(host);
        platform::install_resources(previous);
        // SDL stays up: its X libraries stay loaded, so a leak report can name them.
    }
    // The host's loop: forwards the panel's commands, until pred holds or 10 s pass.
    bool pump_until(const std::function<bool()>& pred) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            platform::WindowEvent e;
            if (platform::panels().next_event(&e, 20) && e.kind == platform::EventKind::Command) {
                if (e.id >= core::kPanelCommandLimit)
                    menu_commands.push_back(e.id);
                else if (open)
                    core::dialog_command(e.id, e.code);
            }
            if (pred()) return true;
        }
        return false;
    }
    // ImGui 1.86 keeps no input queue: let one more frame be drawn after each injected event.
    void one_frame() {
        uint64_t f = platform::linux_backend::panel_frames(host);
        pump_until([&] { return platform::linux_backend::panel_frames(host) > f; });
    }
    void xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        ASSERT_EQ(run(args), 0);
        one_frame();
    }
    // Clicks the middle of a panel control.
    void click(int id) {
        platform::Control* c = core::dialog_control(id);
        ASSERT_NE(c, nullptr);
        int ox = 0, oy = 0;
        ASSERT_TRUE(platform::linux_backend::panel_client_origin(host, &ox, &oy));
        xdotool({"mousemove", std::to_string(ox + c->rect.x + c->rect.w / 2), std::to_string(oy + c->rect.y + c->rect.h / 2)});
        xdotool({"mousedown", "1"});
        xdotool({"mouseup", "1"});
    }

    // A static object, so that the server is stopped even when a broken X connection makes
    // the X library end the program.
    static std::unique_ptr<VirtualX> server;
    static std::string server_error;
    std::unique_ptr<Watchdog> watchdog;
    platform::ResourceTable previous;
    int host = 0;
    bool open = false;
    std::vector<int> calls;
    std::vector<int> menu_commands;
};

std::unique_ptr<VirtualX> XvfbPanels::server;
std::string XvfbPanels::server_error;

TEST_F(XvfbPanels, MainDialogTakesKeysAndClicks) {
    std::string error;
    host = platform::panels().create_window(platform::WindowKind::Main, "Stimora Menu 2.9.06", 0, 0, &error);
    ASSERT_NE(host, 0) << error;
    ASSERT_TRUE(core::menu_load(host, "Stimora_Menu"));
    ASSERT_TRUE(core::dialog_show(
        host, 1,
        [&](int e, int64_t, int64_t) {
            calls.push_back(e);
            if (e == core::kPanelInit) {
                core::PanelList combo(101);
                combo.add("/home/lab/experiments/lexical_decision.rtf");
                combo.add("/home/lab/experiments/priming.itm");
                combo.select(0);
                core::PanelList diag(103);
                diag.add("Stimora Vers. 2.9.06");
                diag.add("input: window system");
                diag.add("display: modelled vertical blank");
            }
            return 1;
        },
        &open));
    ASSERT_TRUE(pump_until([&] { return platform::linux_backend::panel_frames(host) >= 3; }));
    EXPECT_EQ(platform::panels().window(host)->title, "Stimora Menu 2.9.06 : Stimora");
    EXPECT_EQ(run({"xdotool", "search", "--name", "Stimora Menu 2.9.06 : Stimora"}), 0);  // the window is on the X server

    int ox = 0, oy = 0;
    ASSERT_TRUE(platform::linux_backend::panel_client_origin(host, &ox, &oy));
    // The pointer over the window gives it the keyboard (there is no window manager).
    xdotool({"mousemove", std::to_string(ox + 5), std::to_string(oy + 5)});
    EXPECT_EQ(core::dialog_focused_id(), 101);

    xdotool({"key", "Tab"});
    EXPECT_TRUE(pump_until([] { return core::dialog_focused_id() == 102; }));
    xdotool({"key", "Tab"});
    EXPECT_TRUE(pump_until([] { return core::dialog_focused_id() == 105; }));
    xdotool({"type", "--delay", "60", "S01"});
    EXPECT_TRUE(pump_until([] { return core::dialog_text(105) == "S01"; })) << core::dialog_text(105);

    click(107);  // the check box toggles and commands
    EXPECT_TRUE(pump_until([&] { return !calls.empty() && calls.back() == 107; }));
    EXPECT_TRUE(core::dialog_checked(107));
    click(106);
    EXPECT_TRUE(pump_until([&] { return calls.back() == 106; }));
    // The menu bar: "File" opens its popup, whose first entry is Run Item File.
    xdotool({"mousemove", std::to_string(ox + 18), std::to_string(oy - 8)});
    xdotool({"click", "1"});
    xdotool({"mousemove", std::to_string(ox + 40), std::to_string(oy + 10)});
    xdotool({"click", "1"});
    EXPECT_TRUE(pump_until([&] { return !menu_commands.empty(); }));
    EXPECT_EQ(menu_commands, (std::vector<int>{11842}));
    xdotool({"key", "Escape"});
    EXPECT_TRUE(pump_until([&] { return calls.back() == core::kPanelCancel; }));
    EXPECT_EQ(calls, (std::vector<int>{core::kPanelInit, 107, 106, core::kPanelCancel}));

    // The picture: the host's dark blue round the panel, the panel's light face inside it, and
    // the focus frame's blue somewhere on the screen.
    xdotool({"mousemove", std::to_string(ox + 2), std::to_string(oy + 2)});  // the pointer out of the picture
    std::string ppm = ::testing::TempDir() + "panels_main_dialog.ppm";
    Screenshot shot;
    ASSERT_TRUE(shot.take(ppm));
    platform::Control* list = core::dialog_control(103);
    const platform::Control* bg = nullptr;
    for (auto& c : platform::panels().window(host)->controls)
        if (c->kind == platform::ControlKind::Background) bg = c.get();
    ASSERT_NE(bg, nullptr);
    Pixel outside = shot.at(ox + bg->rect.x / 2, oy + bg->rect.y + bg->rect.h / 2);
    EXPECT_EQ(outside.r, 0);
    EXPECT_EQ(outside.g, 0);
    EXPECT_EQ(outside.b, 0x40);
    Pixel face = shot.at(ox + bg->rect.x + 3, oy + list->rect.y + list->rect.h + 2);
    EXPECT_GT(face.r, 200);
    EXPECT_EQ(face.r, face.b);
    if (const char* keep = std::getenv("PANELS_SCREENSHOT")) {
        EXPECT_EQ(run({"convert", ppm, std::string(keep)}), 0);
    }
    std::remove(ppm.c_str());
}

TEST_F(XvfbPanels, FileSelectionTakesATypedName) {
    namespace fs = std::filesystem;
    fs::path root = fs::path(::testing::TempDir()) / ("xvfb_file_select_" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "sub");
    std::ofstream(root / "sub" / "z.itm") << "x";
    fs::path saved = fs::current_path();
    fs::current_path(root);

    core::FileSelectRequest r;
    r.title = "Select Item File";
    r.filters = {{"RTF Item Files", "*.rtf"}, {"Item Files", "*.itm"}, {"All Files", "*.*"}};
    r.default_ext = "itm";
    r.start = "<No Item File Selected>";
    // The operator waits for the panel's window, puts the pointer on it (which gives it the
    // keyboard without a window manager) and types a name without its extension.
    pid_t op = start({"xdotool", "search", "--sync", "--name", "^Select Item File$", "mousemove", "--window", "%1", "40",
                      "40", "sleep", "0.3", "key", "--delay", "80", "s", "u", "b", "slash", "z", "Return"});
    ASSERT_GT(op, 0);
    std::string path;
    core::FileSelectResult result = core::file_select(r, &path);
    int status = 0;
    waitpid(op, &status, 0);
    std::string cwd = fs::current_path().string();
    fs::current_path(saved);
    fs::remove_all(root);
    EXPECT_EQ(result, core::FileSelectResult::Chosen);
    EXPECT_EQ(path, (root / "sub" / "z.itm").string());
    EXPECT_EQ(cwd, (root / "sub").string());
}

}  // namespace
