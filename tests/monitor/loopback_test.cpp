// The real link on the loopback interface: stimora-monitor listening on a free port, and
// stimora --simulate reporting to it. Both are the built programs, started here and stopped by
// their process ids.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"

extern char** environ;

namespace {

using Lines = std::vector<std::string>;
using test_support::read_file;
using test_support::read_lines;
using test_support::write_file;

const char* const kNamingJob =
    "<ep> <azk> <ntn> <fd 30> <t 2000> <eop>\n"
    "+1 \"+\" / * \"A\" ;\n"
    "+2 \"+\" / * \"B\" ;\n"
    "+3 \"+\" / * \"C\" <l> ;\n";

// Starts a program with its standard output to out_path and standard input from /dev/null.
pid_t spawn(const std::vector<std::string>& args, const std::string& out_path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (out_path + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Waits up to limit_s for the process; kills it when it has not ended. Its exit status, or -1.
int wait_for(pid_t pid, int limit_s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The port the monitor prints once it listens (0 when it did not within 10 s).
int listening_port(const std::string& out_path) {
    const std::string prefix = "stimora-monitor: listening on 127.0.0.1:";
    for (int i = 0; i < 500; ++i) {
        for (const std::string& l : read_lines(out_path))
            if (l.rfind(prefix, 0) == 0) return std::stoi(l.substr(prefix.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

bool starts(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// The runner's diagnostic lines among what the monitor printed (its own lines left out).
Lines runner_lines_of_monitor(const Lines& printed) {
    Lines out;
    for (const std::string& l : printed) {
        if (l.empty() || starts(l, "---- ") || starts(l, "? ") || starts(l, "  (") || starts(l, "  -> ") ||
            starts(l, "stimora-monitor:"))
            continue;
        out.push_back(l);
    }
    return out;
}

struct Outcome {
    int monitor_status = -2;
    int runner_status = -2;
    Lines monitor;
    Lines runner;
};

class Loopback : public ::testing::Test {
protected:
    test_support::ScopedUnsetEnv settings_{"TICKWISE_SETTINGS"};
    test_support::ScratchFolder folder_;

    Outcome run(const std::string& answers) {
        Outcome r;
        write_file("ntn.itm", kNamingJob);
        write_file("answers.txt", answers);
        pid_t mon = spawn({STIMORA_MONITOR_BIN, "--port", "0", "--once", "--answers", "answers.txt"}, "monitor.out");
        EXPECT_GT(mon, 0);
        if (mon <= 0) return r;
        const int port = listening_port("monitor.out");
        EXPECT_GE(port, 1024) << read_file("monitor.out") << read_file("monitor.out.err");
        if (port < 1024) {
            wait_for(mon, 0);
            return r;
        }
        pid_t runner = spawn({STIMORA_BIN, "--simulate", "--monitor", "127.0.0.1:" + std::to_string(port), "ntn.itm"},
                             "runner.out");
        EXPECT_GT(runner, 0);
        r.runner_status = runner > 0 ? wait_for(runner, 60) : -1;
        r.monitor_status = wait_for(mon, 10);
        r.monitor = read_lines("monitor.out");
        r.runner = read_lines("runner.out");
        return r;
    }
};

TEST_F(Loopback, TheMonitorPrintsEveryLineInOrderAndItsScriptAnswers) {
    // Item 1 wrong; item 2 both answers in one send (the last wins); item 3 an unknown code and
    // then the answer.
    Outcome r = run("n\nny\nraw \\e<foo>\\e<ntnaff>\n");
    ASSERT_EQ(r.runner_status, 0) << read_file("runner.out.err");
    ASSERT_EQ(r.monitor_status, 0) << read_file("monitor.out.err");
    ASSERT_FALSE(r.runner.empty());
    EXPECT_TRUE(starts(r.runner.front(), "Using remote Monitor ")) << r.runner.front();
    EXPECT_EQ(r.runner.back(), "JOB STOPPED");
    // Every line the runner printed reached the monitor, in the same order.
    EXPECT_EQ(runner_lines_of_monitor(r.monitor), r.runner);
    int questions = 0;
    for (const std::string& l : r.monitor) questions += starts(l, "? ITEM ");
    EXPECT_EQ(questions, 3);
    EXPECT_EQ(std::count(r.monitor.begin(), r.monitor.end(), "---- the list was cleared ----"), 1);
    EXPECT_EQ(r.monitor.back(), "---- the runner closed the connection ----");
    // The answers are in the results.
    const std::string results = read_file("ntn.azk");
    EXPECT_NE(results.find("     1   -600.00"), std::string::npos) << results;
    EXPECT_NE(results.find("     2    600.00"), std::string::npos) << results;
    EXPECT_NE(results.find("     3    600.00"), std::string::npos) << results;
    int unknown = 0;
    for (const std::string& l : r.runner)
        unknown += starts(l, "### Unknown escape code from ") && l.size() > 7 && l.substr(l.size() - 7) == "\"<foo>\"";
    EXPECT_EQ(unknown, 1);
}

// A monitor that goes away at the second question: the runner says so once, asks locally (the
// simulated experimenter confirms), sends nothing more and ends its job normally.
TEST_F(Loopback, AMonitorThatClosesMidJobLeavesTheRunToFinish) {
    Outcome r = run("n\nclose\n");
    ASSERT_EQ(r.runner_status, 0) << read_file("runner.out.err");
    EXPECT_EQ(r.monitor_status, 0);
    EXPECT_EQ(r.runner.back(), "JOB STOPPED");
    Lines link;
    for (const std::string& l : r.runner)
        if (starts(l, "###")) link.push_back(l);
    ASSERT_EQ(link.size(), 2u) << ::testing::PrintToString(r.runner);
    EXPECT_TRUE(starts(link[0], "### Monitor ") && link[0].find(" closed the connection") != std::string::npos) << link[0];
    EXPECT_EQ(link[1], "### Falling back to regular keyboard naming task negation");
    const std::string results = read_file("ntn.azk");
    EXPECT_NE(results.find("     1   -600.00"), std::string::npos) << results;
    EXPECT_NE(results.find("     2    600.00"), std::string::npos) << results;
    EXPECT_NE(results.find("     3    600.00"), std::string::npos) << results;
    // The monitor got the lines up to its second question and nothing after it closed.
    Lines got = runner_lines_of_monitor(r.monitor);
    ASSERT_LT(got.size(), r.runner.size());
    EXPECT_EQ(got, Lines(r.runner.begin(), r.runner.begin() + long(got.size())));
}

}  // namespace
