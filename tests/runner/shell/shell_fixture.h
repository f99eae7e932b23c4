// Shared set-up of the shell tests: a simulated machine whose settings store is as the timing
// utility leaves it, a fresh diagnostic list, the default job hooks, and a scratch folder that
// is the current folder while the test runs (the runner writes its working files there).
#pragma once
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "runner/base/diag.h"
#include "runner/shell/job.h"
#include "runner/present/display_setup.h"
#include "runner/shell/job_runtime.h"
#include "runner/shell/shell.h"
#include "tests/support/files.h"
#include "tests/support/program_run.h"
#include "tests/support/sim_fixture.h"

namespace shell_test {

using test_support::read_file;
using test_support::read_lines;
using test_support::Result;
using test_support::run_stimora;
using test_support::ScratchFolder;
using test_support::write_file;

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

// One line of a frames log: the tick, the time and the frame's text.
struct Page {
    long long tick = 0;
    double time_ms = 0.0;
    std::string name;
};

inline std::vector<Page> pages_of(const std::string& log) {
    std::vector<Page> pages;
    for (const std::string& l : read_lines(log)) {
        Page p;
        char name[256] = {};
        if (sscanf(l.c_str(), "%lld %lf \"%255[^\"]\"", &p.tick, &p.time_ms, name) >= 2) p.name = name;
        pages.push_back(p);
    }
    return pages;
}

}  // namespace shell_test

class ShellTest : public SimTest {
protected:
    void SetUp() override { runner::restore_defaults(); }
    void TearDown() override {
        runner::restore_defaults();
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
