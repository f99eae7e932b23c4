// A PulseAudio daemon with a null sink, started by a test in a private runtime folder and
// stopped by its process id: the sink is the default output and its monitor the default
// source, so what the sound service plays comes back through its capture side.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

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

    // Programs beside the daemon (pactl, paplay), their output nowhere.
    static pid_t spawn(const std::vector<std::string>& args) { return start_program(args); }
    // A client that has not ended in 10 s (a server that accepts but does not answer) is killed
    // and counts as failed.
    static int run(const std::vector<std::string>& args) { return run_program(args, std::chrono::seconds(10)); }
    static void stop_pid(pid_t pid) { stop_program(pid); }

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
