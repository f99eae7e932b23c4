// A virtual X server that a test program starts for itself and stops by its process id, and what
// the tests do with it: a watchdog that stops the server (and the programs under test) when a
// test runs too long, screenshots, and xdotool runs that give up after a time limit.
//
// The server picks a free display number itself (-displayfd) and names it in DISPLAY while it
// runs, so the programs a test starts find it. SDL keeps its connection for the life of the
// process, so a program that opens windows itself uses one server for all its tests
// (shared_xvfb).
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace test_support {

class Xvfb {
public:
    explicit Xvfb(const std::string& screen = "1024x768x24", const std::vector<std::string>& extra = {}) {
        int fds[2];
        if (pipe(fds) != 0) return;
        std::string fd_text = std::to_string(fds[1]);
        std::vector<std::string> args = {"Xvfb", "-displayfd", fd_text, "-screen", "0", screen, "-nolisten", "tcp",
                                         "-noreset"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        // Its output goes nowhere, so that no pipe of the test runner stays open through it.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        std::string number;
        // The server writes its display number once it accepts connections; a server that
        // cannot start ends and closes the pipe.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[32];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, size_t(n));
            if (number.find('\n') != std::string::npos) break;
        }
        close(fds[0]);
        while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
        if (!number.empty()) {
            display_ = ":" + number;
            if (const char* old = std::getenv("DISPLAY")) old_display_ = old, had_display_ = true;
            setenv("DISPLAY", display_.c_str(), 1);
        }
    }
    ~Xvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (display_.empty()) return;
        if (had_display_)
            setenv("DISPLAY", old_display_.c_str(), 1);
        else
            unsetenv("DISPLAY");
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string old_display_;
    bool had_display_ = false;
};

// The program's server, started on first use and stopped when the program ends (also when a
// broken X connection makes the X library end the program).
inline Xvfb& shared_xvfb() {
    static Xvfb server;
    return server;
}

// Sends `sig` to each of `pids` (the server, the program under test) if the object still lives
// after `limit`: the X connections break and the test ends with an error instead of waiting for
// an event that never comes.
class Watchdog {
public:
    Watchdog(std::vector<pid_t> pids, std::chrono::seconds limit, int sig = SIGTERM) {
        thread_ = std::thread([this, pids, limit, sig] {
            std::unique_lock<std::mutex> lk(mutex_);
            if (!wake_.wait_for(lk, limit, [this] { return done_; }))
                for (pid_t p : pids)
                    if (p > 0) kill(p, sig);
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
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

struct Pixel {
    int r, g, b;
    long rgb() const { return long(r) << 16 | long(g) << 8 | long(b); }
    bool operator==(const Pixel&) const = default;
};

// A screenshot of the whole screen (ImageMagick's import), read into memory from a binary PPM.
class Screenshot {
public:
    bool take(const std::string& path_ppm) {
        w_ = h_ = 0;
        data_.clear();
        if (run_program({"import", "-window", "root", "-depth", "8", "ppm:" + path_ppm}) != 0) return false;
        std::ifstream in(path_ppm, std::ios::binary);
        std::string magic;
        int maxval = 0;
        in >> magic >> w_ >> h_ >> maxval;
        in.get();
        if (magic != "P6" || maxval != 255 || w_ <= 0 || h_ <= 0) return false;
        data_.resize(size_t(w_) * size_t(h_) * 3);
        in.read(reinterpret_cast<char*>(data_.data()), std::streamsize(data_.size()));
        return bool(in);
    }
    int width() const { return w_; }
    int height() const { return h_; }
    // The pixel at x, y; -1 in each channel outside the picture.
    Pixel at(int x, int y) const {
        if (x < 0 || y < 0 || x >= w_ || y >= h_) return {-1, -1, -1};
        size_t i = (size_t(y) * size_t(w_) + size_t(x)) * 3;
        return {data_[i], data_[i + 1], data_[i + 2]};
    }
    // The pixels of a rectangle, row by row.
    std::vector<Pixel> region(int x, int y, int w, int h) const {
        std::vector<Pixel> out;
        for (int j = y; j < y + h; ++j)
            for (int i = x; i < x + w; ++i) out.push_back(at(i, j));
        return out;
    }

private:
    int w_ = 0, h_ = 0;
    std::vector<unsigned char> data_;
};

// How long an xdotool run may take, one that waits for a window (search --sync,
// windowactivate --sync) included, before the test gives up on it: long enough for a program
// to open its window on a loaded machine.
inline constexpr std::chrono::seconds kXdotoolLimit{30};

// xdotool with these arguments, started at once (an operator that waits for a window the test
// is about to open) and finished with a time limit: it is killed at the limit or when the
// object goes.
class Xdotool {
public:
    explicit Xdotool(std::vector<std::string> args, const std::string& out = "/dev/null") : args_(std::move(args)) {
        std::vector<std::string> argv = args_;
        argv.insert(argv.begin(), "xdotool");
        pid_ = start_program(argv, out);
    }
    ~Xdotool() {
        if (pid_ > 0) wait_program(pid_, std::chrono::milliseconds(0));
    }
    Xdotool(const Xdotool&) = delete;
    Xdotool& operator=(const Xdotool&) = delete;

    // Waits for it: "" when it ended with 0 within `limit`, else what went wrong.
    std::string finish(std::chrono::milliseconds limit = kXdotoolLimit) {
        if (pid_ <= 0) return "xdotool could not be started (scripts/setup installs it)";
        const int status = status_ = wait_program(pid_, limit);
        pid_ = -1;
        if (status == 0) return "";
        std::string words = "xdotool";
        for (const std::string& a : args_) words += " " + a;
        if (status == kProgramTimedOut)
            return words + ": gave up after " + std::to_string(limit.count()) + " ms";
        return words + ": ended with status " + std::to_string(status);
    }

    // What finish found: the exit status, or kProgramTimedOut.
    int status() const { return status_; }

private:
    std::vector<std::string> args_;
    pid_t pid_ = -1;
    int status_ = kProgramTimedOut;
};

// Runs xdotool and waits for it: "" when it did what it was asked within `limit`, else what went
// wrong, for the test's failure message.
inline std::string xdotool(std::vector<std::string> args, std::chrono::milliseconds limit = kXdotoolLimit) {
    return Xdotool(std::move(args)).finish(limit);
}

// What xdotool writes on its standard output ("" when it fails or gives up).
inline std::string xdotool_output(std::vector<std::string> args) {
    static std::atomic<int> serial{0};
    const std::filesystem::path out = std::filesystem::temp_directory_path() /
                                      ("xdotool_" + std::to_string(getpid()) + "_" + std::to_string(++serial));
    std::string text;
    if (Xdotool(std::move(args), out.string()).finish().empty()) {
        std::ifstream in(out, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::error_code ec;
    std::filesystem::remove(out, ec);
    return text;
}

// The id of a shown top-level window whose name is exactly `name` ("" when there is none). Each
// window's name is read with getwindowname, since search --name does not see a name set in
// another encoding than the one it reads.
inline std::string window_id(const std::string& name) {
    std::istringstream ids(xdotool_output({"search", "--onlyvisible", "--maxdepth", "1", ""}));
    for (std::string id; std::getline(ids, id);) {
        if (id.empty()) continue;
        std::string shown = xdotool_output({"getwindowname", id});
        if (!shown.empty() && shown.back() == '\n') shown.pop_back();
        if (shown == name) return id;
    }
    return "";
}

// Waits until a shown top-level window is named exactly `name`; false at the limit. Polls
// window_id, since search --sync can miss a window that is named after it was mapped.
inline bool wait_for_window(const std::string& name, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (window_id(name).empty()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return true;
}

}  // namespace test_support
