// Shared set-up of the shell tests: a simulated machine whose settings store is as the timing
// utility leaves it, a fresh diagnostic list, the default job hooks, and a scratch folder that
// is the current folder while the test runs (the runner writes its working files there).
#pragma once
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "runner/shell/diag.h"
#include "runner/shell/job.h"
#include "runner/shell/shell.h"
#include "tests/support/sim_fixture.h"

namespace shell_test {

// A scratch folder named after the running test; the current folder until destroyed.
class ScratchFolder {
public:
    ScratchFolder() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id keeps two builds' suites, run at the same time, out of each other's way.
        std::string name = std::string("stimora_") + info->test_suite_name() + "_" + info->name() + "_" +
                           std::to_string(::getpid());
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        path_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~ScratchFolder() {
        std::filesystem::current_path(old_);
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::filesystem::path old_;
};

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Lines of the diagnostic list from the first that equals from (all when empty).
inline std::vector<std::string> lines_from(const std::string& from) {
    std::vector<std::string> all = runner::diag_lines();
    auto it = from.empty() ? all.begin() : std::find(all.begin(), all.end(), from);
    return std::vector<std::string>(it, all.end());
}

inline int count_line(const std::string& line) {
    std::vector<std::string> all = runner::diag_lines();
    return int(std::count(all.begin(), all.end(), line));
}

// A file of the source tree (this header is tests/runner/shell/shell_fixture.h in it).
inline std::string source_path(const std::string& relative) {
    std::filesystem::path root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
    return (root / relative).string();
}

// What the program's own entry did, run in this process.
struct Result {
    int status;
    std::vector<std::string> out;  // standard output, one entry per line
    std::string err;               // standard error
};

// work_lock: the folder lock the program takes (null: the simulation's own).
inline Result run_stimora(std::vector<std::string> args, platform::WorkLock* work_lock = nullptr) {
    args.insert(args.begin(), "stimora");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = runner::runner_main(int(argv.size()), argv.data(), work_lock);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    Result r{status, {}, err};
    std::istringstream s(out);
    for (std::string line; std::getline(s, line);) r.out.push_back(line);
    return r;
}

inline std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream f(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
}

}  // namespace shell_test

class ShellTest : public SimTest {
protected:
    void SetUp() override {
        runner::reset_job_hooks();
        runner::diag_clear();
        runner::shell() = runner::ShellValues{};
    }
    void TearDown() override {
        if (runner::job().started) runner::end_job_cleanup();
        runner::set_job_state(runner::JOB_STOPPED);
        runner::reset_job_hooks();
        runner::diag_clear();
        SimTest::TearDown();
    }
    // Starts the simulated machine with the tuned settings and the chosen display driver.
    void start_machine(sim::Config c = {}) {
        start(c);
        runner::seed_simulated_settings();
        ASSERT_TRUE(runner::select_video_driver());
    }
    std::vector<std::string> box_texts() const {
        std::vector<std::string> out;
        for (const sim::MessageBox& b : sim::message_boxes()) out.push_back(b.caption + ": " + b.text);
        return out;
    }
    shell_test::ScratchFolder folder_;
};
