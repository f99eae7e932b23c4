// The results output as job control drives it: whole unattended runs whose items are answered
// by a stand-in for the response code, the always-flush setting, a spool that cannot be opened,
// chains after a failed save or an abort; and a writer killed mid-run.
#include <csignal>
#include <filesystem>

#include <sys/wait.h>
#include <unistd.h>

#include "runner/output/spool.h"
#include "runner/output/time_sources.h"
#include "runner/shell/job.h"
#include "runner/shell/job_runtime.h"
#include "runner/base/job_state.h"
#include "tests/runner/output/output_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace output_test;
using shell_test::count_line;
using shell_test::read_file;
using shell_test::write_file;
using Lines = std::vector<std::string>;

// The last line of a spool whose data need no keeping.
const std::string kEndMark = "\r\n!  Job ended, nothing in job1.zil is left unsaved\r\n";

// Every item is shown at once and answered correctly, 100 ms per item number.
bool queue_answered(bool last_of_job) {
    if (last_of_job) runner::job().last_item.store(true);
    runner::force_job_state(runner::JOB_RESPONSE);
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
        runner::presenter().queue_item = queue_answered;
        runner::responder().response_step = judge;
    }
};

const char* const kThreeItems = "<azk> <cr>\n+1 \"A\" / * \"B\" ;\n+2 \"C\" / * \"D\" ;\n+3 \"E\" / * \"F\" ;\n";

// What the spool held at each sync while the items ran.
std::vector<std::pair<int, std::string>> g_synced;
void record_sync(const sim::FileCall& c) {
    if (c.op == sim::FileOp::Sync && runner::job_state.load() != runner::JOB_TERMINATE)
        g_synced.push_back({runner::job_flags.current_item.load(), read_file(runner::kSpoolFileName)});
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
    sim::Config config;
    config.files.on_call = record_sync;
    start_machine(config);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.always_flush);
        fs::remove_all("exp.azk");
        g_synced.clear();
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

// With always-flush the diagnostics file goes on disk with the spool, before each item; a sync
// that fails is reported once, like a failed write, and the file is not used again.
TEST_F(JobResults, AlwaysFlushPutsTheDiagnosticsFileOnDisk) {
    struct Case {
        const char* name;
        bool sync_fails;
        std::vector<std::string> synced_ends;  // the line the file ended with at each sync
        std::vector<std::string> boxes;
    };
    const Case cases[] = {
        {"the syncs work", false, {"+1 \"A\" / * \"B\" ;", "+2 \"C\" / * \"D\" ;", "+3 \"E\" / * \"F\" ;"}, {}},
        {"the first sync fails", true, {"+1 \"A\" / * \"B\" ;"}, {"Error: Write to diagnostics file failed"}},
    };
    std::vector<std::string> synced_ends;
    sim::Config config;
    config.files.on_call = [&synced_ends](const sim::FileCall& c) {
        if (c.op != sim::FileOp::Sync || c.path != "diagnostics.txt") return;
        std::string text = read_file("diagnostics.txt");
        if (text.size() >= 2) text.resize(text.size() - 2);  // the last line's CR LF
        synced_ends.push_back(text.substr(text.rfind("\r\n") + 2));
    };
    start_machine(config);
    runner::shell().always_flush = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("exp.azk");
        synced_ends.clear();
        sim::clear_message_boxes();
        if (c.sync_fails) sim::fail_files({sim::FileOp::Sync, "diagnostics.txt", EIO, 0, 0, -1});
        ASSERT_TRUE(runner::diag_open_file("diagnostics.txt", false));
        write_file("exp.itm", kThreeItems);
        ASSERT_TRUE(runner::run_item_file(unattended("exp.itm")));
        EXPECT_EQ(synced_ends, c.synced_ends);
        EXPECT_EQ(box_texts(), c.boxes);
        EXPECT_EQ(runner::diag_file_open(), !c.sync_fails);
        EXPECT_EQ(count_line("JOB STOPPED"), 1);
        EXPECT_NE(read_file("exp.azk").find("\r\n     3    300.00\r\n"), std::string::npos);
        runner::diag_close_file();
        sim::clear_file_faults();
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
    EXPECT_EQ(count_line("Cannot open ascii output file, data left in <" + (folder_.path() / kept).string() + ">"), 1);
    EXPECT_EQ(read_file(kept), "\r\n     1    100.00\r\n     2    200.00");
    EXPECT_EQ(read_file("b.azk"), file_header() + subject_line(1, "") + kAzkHeading + "\r\n     7    700.00\r\n");
    EXPECT_EQ(read_file(runner::kSpoolFileName), "\r\n     7    700.00" + kEndMark);
    EXPECT_EQ(out.unsaved_runs, 1);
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
    EXPECT_EQ(read_file(runner::kSpoolFileName), "\r\n     7    700.00" + kEndMark);
}

// Escape pressed once item 2 is the current item (item 1's line is written by then).
bool escape_at_item_2() {
    if (runner::job_flags.current_item.load() == 2 && runner::job_state.load() != runner::JOB_STOPPED)
        runner::job().escape_request.store(true);
    return false;
}
// Escape pressed once the job is finished.
bool escape_when_finished() {
    if (runner::job_state.load() == runner::JOB_TERMINATE && runner::job_flags.finished.load())
        runner::job().escape_request.store(true);
    return false;
}

// However a job ends without saving, the trials it recorded outlive the next job.
TEST_F(JobResults, AJobEndedWithoutSavingKeepsItsTrialsFromTheNextJob) {
    struct Case {
        const char* name;
        const char* items;
        bool dialog;                 // run from the main dialog (else the command line)
        bool (*pump)();              // the experimenter's Escape
        const char* answer_caption;  // answered No ("Save?") or Yes ("Abort?")
        bool syntax_check;
        std::string kept;            // what the kept file holds; empty: nothing is kept
    };
    const std::string aborted = "\r\n" + kStars + "\r\nABORTED\r\n" + kStars + "\r\n";
    const char* const kFatalAtItem2 = "<azk> <cr>\n+1 \"A\" / * \"B\" ;\n+ 2 \"C\" ;\n";
    const Case cases[] = {
        {"a fatal error", kFatalAtItem2, false, nullptr, nullptr, false, "\r\n     1    100.00" + aborted},
        {"\"Abort the Job?\" answered Yes", kThreeItems, true, escape_at_item_2, "Abort?", false,
         "\r\n     1    100.00" + aborted},
        {"\"Save the Data?\" answered No", kThreeItems, true, escape_when_finished, "Save?", false,
         "\r\n     1    100.00\r\n     2    200.00\r\n     3    300.00" + aborted},
        {"a syntax check records no trial", kThreeItems, false, nullptr, nullptr, true, ""},
    };
    start_machine();
    const std::string kept = "job1-20240506-130405.zil";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* f : {"a.azk", "b.azk", kept.c_str(), runner::kSpoolFileName}) fs::remove_all(f);
        sim::config().answers.clear();
        if (c.answer_caption)
            sim::config().answers[c.answer_caption] =
                std::string(c.answer_caption) == "Save?" ? platform::kNo : platform::kYes;
        runner::shell_hooks().pump_message = c.pump ? c.pump : [] { return false; };
        write_file("a.itm", c.items);
        runner::RunRequest first = unattended("a.itm");
        first.from_command_line = !c.dialog;
        first.syntax_check = c.syntax_check;
        ASSERT_TRUE(runner::run_item_file(first));
        EXPECT_EQ(count_line("JOB ABORTED"), 1);
        EXPECT_FALSE(fs::exists("a.azk"));

        // The next job recreates the spool; the first one's trials are where the list said.
        runner::shell_hooks().pump_message = [] { return false; };
        write_file("b.itm", "<azk> <cr>\n+7 \"C\" / * \"D\" ;\n");
        ASSERT_TRUE(runner::run_item_file(unattended("b.itm")));
        EXPECT_EQ(read_file(runner::kSpoolFileName), "\r\n     7    700.00" + kEndMark);
        if (c.kept.empty()) {
            EXPECT_FALSE(fs::exists(kept));
        } else {
            EXPECT_EQ(read_file(kept), c.kept);
        }
        runner::diag_clear();
    }
}

// A run leaves no working file of its own beside the spool in the user's folder.
TEST_F(JobResults, ARunLeavesOnlyItsDocumentedFiles) {
    start_machine();
    write_file("exp.itm", kThreeItems);
    ASSERT_TRUE(runner::run_item_file(unattended("exp.itm")));
    runner::RunRequest check = unattended("exp.itm");
    check.syntax_check = true;
    ASSERT_TRUE(runner::run_item_file(check));
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(".")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"exp.azk", "exp.csv", "exp.itm", runner::kSpoolFileName}));
}

// A run that is not a dry run names the clocks the platform's services give, even after a dry
// run in the same process: the simulated platform's display names no source (outside a dry
// run), its input names its own, and the items play no sound.
TEST_F(JobResults, TheTableNamesTheTimeSourcesThePlatformGives) {
    runner::use_simulated_time_sources();
    runner::restore_defaults();  // the dry run's end
    start_machine();
    write_file("exp.itm", kThreeItems);
    ASSERT_TRUE(runner::run_item_file(unattended("exp.itm")));
    const std::string table = read_file("exp.csv");
    EXPECT_NE(table.find(",unknown,simulated,none,"), std::string::npos) << table;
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
