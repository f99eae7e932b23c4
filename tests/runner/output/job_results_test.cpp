// The results output as job control drives it: whole unattended runs whose items are answered
// by a stand-in for the response code, the always-flush setting, a spool that cannot be opened,
// chains after a failed save or an abort; and a writer killed mid-run.
#include <csignal>
#include <filesystem>

#include <sys/wait.h>
#include <unistd.h>

#include "runner/output/spool.h"
#include "runner/shell/job.h"
#include "runner/shell/job_state.h"
#include "tests/runner/output/output_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace output_test;
using shell_test::count_line;
using shell_test::read_file;
using shell_test::write_file;
using Lines = std::vector<std::string>;

// Every item is shown at once and answered correctly, 100 ms per item number.
bool queue_answered(bool last_of_job) {
    if (last_of_job) runner::job().last_item.store(true);
    runner::set_job_state(runner::JOB_RESPONSE);
    return true;
}
void judge(int state) {
    if (state == runner::JOB_RESPONSE) {
        runner::ItemResult& r = runner::item_result();
        r.rt_recorded = true;
        r.rt = 100.0 * runner::job_flags.current_item.load();
    }
    runner::set_job_state(runner::JOB_FEEDBACK);
}

runner::RunRequest unattended(const std::string& file) {
    runner::RunRequest r;
    r.file = file;
    r.from_command_line = true;
    return r;
}

class JobResults : public OutputTest {
protected:
    void SetUp() override {
        OutputTest::SetUp();
        runner::job_hooks().queue_item = queue_answered;
        runner::job_hooks().response_step = judge;
    }
};

const char* const kThreeItems = "<azk> <cr>\n+1 \"A\" / * \"B\" ;\n+2 \"C\" / * \"D\" ;\n+3 \"E\" / * \"F\" ;\n";

// What the spool held at each sync while the items ran.
std::vector<std::pair<int, std::string>> g_synced;
bool record_sync(FILE* file) {
    fflush(file);
    if (runner::job_state.load() != runner::JOB_TERMINATE)
        g_synced.push_back({runner::job_flags.current_item.load(), read_file(runner::kSpoolFileName)});
    return true;
}

TEST_F(JobResults, EachLineIsOnDiskBeforeTheNextItemWithAlwaysFlush) {
    struct Case {
        bool always_flush;
        std::vector<std::pair<int, std::string>> synced;  // (item being started, spool)
    };
    const std::string line1 = "\r\n     1    100.00", line2 = "\r\n     2    200.00", line3 = "\r\n     3    300.00";
    const Case cases[] = {
        {true, {{2, line1}, {3, line1 + line2}}},
        {false, {}},
    };
    start_machine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.always_flush);
        fs::remove_all("exp.azk");
        g_synced.clear();
        runner::results_set_sync_fn(record_sync);
        runner::shell().always_flush = c.always_flush;
        write_file("exp.itm", kThreeItems);
        ASSERT_TRUE(runner::run_item_file(unattended("exp.itm")));
        EXPECT_EQ(g_synced, c.synced);
        EXPECT_EQ(count_line("JOB STOPPED"), 1);
        EXPECT_EQ(read_file("exp.azk"), file_header() + subject_line(1, "") + kAzkHeading + line1 + line2 + line3 +
                                            "\r\n");
        runner::diag_clear();
    }
}

TEST_F(JobResults, CannotOpenResponseFileStopsTheJobBeforeTheFirstItem) {
    start_machine();
    write_file("exp.itm", kThreeItems);
    fs::create_directory(runner::kSpoolFileName);
    runner::RunOutcome out;
    EXPECT_FALSE(runner::run_item_file(unattended("exp.itm"), &out));
    EXPECT_EQ(count_line("Cannot open response file"), 1);
    EXPECT_EQ(count_line("EXPERIMENT READY"), 0);
    EXPECT_EQ(count_line("+1 \"A\" / * \"B\" ;"), 0);
    EXPECT_EQ(out.files_started, 0);
    EXPECT_FALSE(runner::job().started);
    EXPECT_FALSE(fs::exists("exp.azk"));
}

TEST_F(JobResults, AChainedJobAfterAFailedSaveLeavesTheRunKept) {
    start_machine();
    write_file("a.itm", "<azk> <cr> <chain b.itm>\n+1 \"A\" / * \"B\" ;\n+2 \"C\" / * \"D\" ;\n");
    write_file("b.itm", "<azk> <cr>\n+7 \"C\" / * \"D\" ;\n");
    fs::create_directory("a.azk");  // a's results file cannot be opened
    runner::RunOutcome out;
    ASSERT_TRUE(runner::run_item_file(unattended("a.itm"), &out));
    EXPECT_EQ(out.files_started, 2);
    const std::string kept = "job1-20240506-130405.zil";
    EXPECT_EQ(count_line("Cannot open ascii output file, data left in job1.zil"), 1);
    EXPECT_EQ(count_line("Unsaved data of job1.zil moved to <" + (folder_.path() / kept).string() + ">"), 1);
    EXPECT_EQ(read_file(kept), "\r\n     1    100.00\r\n     2    200.00");
    EXPECT_EQ(read_file("b.azk"), file_header() + subject_line(1, "") + kAzkHeading + "\r\n     7    700.00\r\n");
    EXPECT_EQ(read_file(runner::kSpoolFileName), "\r\n     7    700.00");
}

TEST_F(JobResults, AJobEndedByAFatalErrorWithAChainPendingKeepsItsSpool) {
    start_machine();
    write_file("a.itm", "<azk> <cr> <chain b.itm>\n+1 \"A\" / * \"B\" ;\n+ 2 \"C\" ;\n");
    write_file("b.itm", "<azk> <cr>\n+7 \"C\" / * \"D\" ;\n");
    ASSERT_TRUE(runner::run_item_file(unattended("a.itm")));
    EXPECT_EQ(count_line("JOB ABORTED"), 1);
    const std::string kept = "job1-20240506-130405.zil";
    EXPECT_EQ(read_file(kept), "\r\n     1    100.00\r\n" + kStars + "\r\nABORTED\r\n" + kStars + "\r\n");
    EXPECT_FALSE(fs::exists("a.azk"));
    EXPECT_EQ(read_file(runner::kSpoolFileName), "\r\n     7    700.00");
}

TEST_F(JobResults, AnAbortWithoutAChainLeavesTheSpoolInPlace) {
    start_machine();
    write_file("a.itm", "<azk> <cr>\n+1 \"A\" / * \"B\" ;\n+ 2 \"C\" ;\n");
    ASSERT_TRUE(runner::run_item_file(unattended("a.itm")));
    EXPECT_EQ(read_file(runner::kSpoolFileName),
              "\r\n     1    100.00\r\n" + kStars + "\r\nABORTED\r\n" + kStars + "\r\n");
    EXPECT_FALSE(fs::exists("job1-20240506-130405.zil"));
}

// A writer process killed after some items: every line written is in the spool. (The whole
// runner killed mid-run belongs with the simulated run of the command line.)
TEST(SpoolKill, EveryLineWrittenSurvivesAKill) {
    shell_test::ScratchFolder folder;
    runner::reset_job_settings();
    int ready[2], hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!runner::spool_open()) _exit(2);
        for (int item = 1; item <= 3; ++item) {
            runner::job_flags.current_item.store(item);
            runner::item_result().rt_recorded = true;
            runner::item_result().rt = 100.0 * item;
            runner::spool_write_item_line();
        }
        char b = 1;
        if (write(ready[1], &b, 1) != 1) _exit(3);
        ssize_t n = read(hold[0], &b, 1);  // until killed
        _exit(n == 1 ? 0 : 4);
    }
    char b = 0;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    for (int fd : {ready[0], ready[1], hold[0], hold[1]}) close(fd);
    EXPECT_EQ(read_file(runner::kSpoolFileName), "\r\n     1    100.00\r\n     2    200.00\r\n     3    300.00");
}

}  // namespace
