// A PulseAudio daemon with a null sink, started by a test in a private runtime folder and
// stopped by its process id: the sink is the default output and its monitor the default
// source, so what the sound service plays comes back through its capture side.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

class PulseServer {
public:
    // False when the daemon does not start or answer.
    bool start() {
        for (const char* name : kVariables) {
            const char* v = std::getenv(name);
            saved_.push_back({name, v ? v : "", v != nullptr});
        }
        dir_ = std::filesystem::temp_directory_path() / ("stimora_pulse_vk_" + std::to_string(getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "home");
        chmod(dir_.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        setenv("HOME", (dir_ / "home").c_str(), 1);
        setenv("TICKWISE_SETTINGS", (dir_ / "settings.reg").c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + (dir_ / "pulse" / "native").string()).c_str(), 1);
        // Without shared memory between client and server: with it, the server (16.1) was seen to
        // abort now and then when an output stream went away ("memblock_replace_import"
        // assertion), and the client library then to hang inside the capture's wait.
        daemon_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--disable-shm=yes", "--exit-idle-time=-1", "--disallow-exit",
                         "--use-pid-file=no", "-L", "module-null-sink sink_name=nullsink rate=48000", "-L",
                         "module-native-protocol-unix", "-L", "module-always-sink"});
        if (daemon_ <= 0) return false;
        bool up = false;
        for (int i = 0; i < 300 && !up; ++i) {
            up = run({"pactl", "info"}) == 0;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!up) return false;
        run({"pactl", "set-default-sink", "nullsink"});
        run({"pactl", "set-default-source", "nullsink.monitor"});
        return true;
    }
    // Stops the daemon and gives the process its environment back.
    void stop() {
        stop_pid(daemon_);
        daemon_ = -1;
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
        dir_.clear();
        for (const Saved& v : saved_) {
            if (v.had) setenv(v.name, v.value.c_str(), 1);
            else unsetenv(v.name);
        }
        saved_.clear();
    }
    ~PulseServer() { stop(); }

    static pid_t spawn(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t io;
        posix_spawn_file_actions_init(&io);
        posix_spawn_file_actions_addopen(&io, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&io, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, argv[0], &io, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&io);
        return rc == 0 ? pid : -1;
    }
    // Runs a client to its end; one that has not ended in 10 s (a server that accepts but does
    // not answer) is killed and counts as failed.
    static int run(const std::vector<std::string>& args) {
        const pid_t pid = spawn(args);
        if (pid <= 0) return -1;
        int status = 0;
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    static void stop_pid(pid_t pid) {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

private:
    static constexpr const char* kVariables[] = {"XDG_RUNTIME_DIR", "HOME", "TICKWISE_SETTINGS", "PULSE_SERVER"};
    struct Saved {
        const char* name;
        std::string value;
        bool had;
    };
    std::vector<Saved> saved_;
    std::filesystem::path dir_;
    pid_t daemon_ = -1;
};

}  // namespace test_support
