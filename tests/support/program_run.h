// Runs of the program's own entry (runner_main) in this process, and the fixture of tests that
// make them. Only test programs that link the runner include this header.
#pragma once
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/work_lock.h"
#include "runner/shell/shell.h"
#include "tests/support/files.h"

namespace test_support {

// What the program's own entry did, run in this process.
struct Result {
    int status;
    std::vector<std::string> out;  // standard output, one entry per line
    std::string err;               // standard error
};

// args without the program name. work_lock: the folder lock the program takes (null: the
// simulation's own).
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

// Tests that run the program: its settings are the simulated machine's, not a file named by
// the caller (TICKWISE_SETTINGS is unset while the test runs), and its working files go to a
// scratch folder that is the current folder.
class ProgramRunTest : public ::testing::Test {
protected:
    ScopedUnsetEnv settings_{"TICKWISE_SETTINGS"};
    ScratchFolder folder_;
};

}  // namespace test_support
