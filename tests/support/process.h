// Programs a test starts (argv, never a shell), waited for with a time limit and stopped by their
// process id, so that a program that hangs fails the test instead of holding it for ever.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

// Starts a program (argv[0] looked up on PATH) in this process's environment, its input from
// /dev/null and its output and errors into files (or nowhere); its process id, or -1.
inline pid_t start_program(const std::vector<std::string>& args, const std::string& out = "/dev/null",
                           const std::string& err = "/dev/null") {
    if (args.empty()) return -1;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// What wait_program gives when the program was still running at the limit.
constexpr int kProgramTimedOut = -1;

// Waits for a started program: its exit status (128 + the signal when a signal ended it), or
// kProgramTimedOut when it had not ended within `limit` (it is then killed and reaped).
inline int wait_program(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return kProgramTimedOut;  // not our child, or reaped already
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return kProgramTimedOut;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Runs a program and waits for it (at most `limit`): its exit status, or -1 when it could not
// start or did not end in time.
inline int run_program(const std::vector<std::string>& args,
                       std::chrono::milliseconds limit = std::chrono::seconds(20),
                       const std::string& out = "/dev/null", const std::string& err = "/dev/null") {
    const pid_t pid = start_program(args, out, err);
    if (pid <= 0) return -1;
    return wait_program(pid, limit);
}

// Asks a program to end (SIGTERM), and kills it when it has not within two seconds.
inline void stop_program(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    wait_program(pid, std::chrono::seconds(2));
}

// Kills the program when the object goes (a test that stopped early at a failed assertion) if
// it still runs; a program the test has waited for is left alone.
struct ChildGuard {
    explicit ChildGuard(pid_t p) : pid(p) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    pid_t pid;
    ~ChildGuard() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Polls cond every `every` until it holds or `limit` has passed; whether it held.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                       std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(every);
    }
    return cond();
}

// Whether a file (one a program is writing) has a line that starts so.
inline bool has_line_starting(const std::string& path, const std::string& start) {
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);)
        if (line.compare(0, start.size(), start) == 0) return true;
    return false;
}

// Waits (polling the file) until the program has written a line that starts so, at most
// `limit`; false at once when the program has ended without writing it (it is then reaped).
inline bool await_line(const std::string& path, const std::string& start, pid_t pid,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    wait_until([&] { return has_line_starting(path, start) || waitpid(pid, nullptr, WNOHANG) == pid; }, limit);
    return has_line_starting(path, start);
}

}  // namespace test_support
