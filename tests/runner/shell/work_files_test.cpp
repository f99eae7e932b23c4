// The working files of the current folder: one job at a time writes them, and no item file is
// ever one of the files a job writes.
#include <unistd.h>

#include <cstdlib>

#include "runner/shell/shell.h"
#include "tests/runner/shell/shell_fixture.h"

namespace {

using shell_test::read_file;
using shell_test::Result;
using shell_test::run_stimora;
using shell_test::write_file;

// The whole text of the refusal box. Its command and process number must match the WorkLockHolder
// that the first test puts in the simulated lock table.
const char* const kHeldBy =
    "Failure: The working files of this folder (job1.zil, diagnostics.txt, rtfparsed.itm, scrambled.itm) are in use "
    "by stimora --check other.rtf (process 4242): run one job at a time in a folder";

// The check flag chooses between a syntax check and a real run; the rest is the same, so a test
// can put both through the same expectations.
runner::RunRequest request_for(const std::string& file, bool check) {
    runner::RunRequest r;
    r.file = file;
    r.syntax_check = check;
    r.from_command_line = true;
    return r;
}

TEST_F(ShellTest, JobRefusedWhileAnotherHoldsTheFoldersWorkingFiles) {
    start_machine();
    write_file("a.itm", "<azk> <fd 5>\n+1 \"A\" / * \"B\" ;\n");
    // This stands for a spool that another job is still using. Finding it unchanged after the
    // refusal shows that the lock is tested before the spool is opened for writing.
    write_file("job1.zil", "the other job's spool");
    for (bool check : {true, false}) {
        SCOPED_TRACE(check ? "syntax check" : "run");
        // The expectations below compare the whole list of boxes and diagnostics, so what the
        // previous pass left must go first.
        sim::clear_message_boxes();
        runner::diag_clear();
        // The simulated table is keyed by folder, and "." is the current one. An entry here makes
        // the folder look held by another process.
        sim::work_locks()["."] = platform::WorkLockHolder{"stimora --check other.rtf", 4242};
        runner::RunOutcome out;
        EXPECT_FALSE(runner::run_item_file(request_for("a.itm", check), &out));
        EXPECT_TRUE(out.prepare_failed);
        EXPECT_EQ(out.files_started, 0);
        EXPECT_EQ(box_texts(), (std::vector<std::string>{kHeldBy}));
        EXPECT_TRUE(runner::diag_lines().empty());
        EXPECT_EQ(read_file("job1.zil"), "the other job's spool");
    }
    // Once the other job has ended, the check runs, holds the folder while it runs, and
    // gives it back.
    sim::work_locks().clear();
    // This hook looks at the lock table from inside the job's preparation. The converted file's
    // name is passed on unchanged only while the folder is held; otherwise an empty string goes
    // back in its place.
    runner::job_preparation().scramble = [](const std::string& converted) {
        auto it = sim::work_locks().find(".");
        if (it == sim::work_locks().end()) return std::string();
        return converted;
    };
    runner::RunOutcome out;
    EXPECT_TRUE(runner::run_item_file(request_for("a.itm", true), &out));
    EXPECT_FALSE(out.prepare_failed);
    EXPECT_EQ(out.files_started, 1);
    // An empty table after the call shows that the job released its lock on the way out.
    EXPECT_TRUE(sim::work_locks().empty());
}

// A lock that cannot be made also refuses the job, but with the system's reason instead of a
// holder, since no other job is known to have the folder.
TEST_F(ShellTest, JobRefusedWhenTheLockCannotBeMade) {
    sim::Config c;
    c.work_lock_error = "Cannot open lock file <./stimora.lock>: Permission denied";
    start_machine(c);
    write_file("a.itm", "<azk> <fd 5>\n+1 \"A\" / * \"B\" ;\n");
    runner::RunOutcome out;
    EXPECT_FALSE(runner::run_item_file(request_for("a.itm", true), &out));
    EXPECT_TRUE(out.prepare_failed);
    EXPECT_EQ(box_texts(), (std::vector<std::string>{"Failure: Cannot lock the working files of this folder: Cannot "
                                                     "open lock file <./stimora.lock>: Permission denied"}));
}

class WorkFiles : public test_support::ProgramRunTest {};

// The program's runs take the real lock of the folder: a second program there is refused
// before it writes anything, and told which program holds the folder.
TEST_F(WorkFiles, SecondProgramInTheFolderIsRefused) {
    // The item file itself is valid, so the lock is the one reason for refusing it; the same file
    // runs at the end of the test.
    write_file("a.itm", "<azk> <fd 5>\n+1 \"A\" / * \"B\" ;\n");
    write_file("diagnostics.txt", "the other job's diagnostics");
    std::unique_ptr<platform::WorkLock> other = platform::new_linux_work_lock();
    platform::WorkLockHolder holder;
    std::string error;
    ASSERT_EQ(other->acquire(".", "stimora --simulate b.itm", &holder, &error), platform::kWorkLockTaken) << error;
    // The holder is a second lock object in this same test process, which is why the message must
    // carry getpid().
    const std::string refusal = "Failure: The working files of this folder (job1.zil, diagnostics.txt, rtfparsed.itm, "
                                "scrambled.itm) are in use by stimora --simulate b.itm (process " +
                                std::to_string(getpid()) + "): run one job at a time in a folder\n";
    for (const char* mode : {"--check", "--simulate"}) {
        SCOPED_TRACE(mode);
        // A new lock object for each pass plays the second program, which competes with the one
        // held by other.
        std::unique_ptr<platform::WorkLock> mine = platform::new_linux_work_lock();
        std::vector<std::string> args = {mode, "a.itm"};
        if (std::string(mode) == "--simulate") args = {mode, "-run", "a.itm"};
        Result r = run_stimora(args, mine.get());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, refusal);
        EXPECT_TRUE(r.out.empty());
        // Neither the existing diagnostics nor a new spool or results file may show a trace of the
        // refused job.
        EXPECT_EQ(read_file("diagnostics.txt"), "the other job's diagnostics");
        EXPECT_FALSE(std::filesystem::exists("job1.zil"));
        EXPECT_FALSE(std::filesystem::exists("a.azk"));
    }
    // With the folder free again, the same command must succeed; this shows that the refusals left
    // nothing behind that blocks a later run.
    other->release();
    std::unique_ptr<platform::WorkLock> mine = platform::new_linux_work_lock();
    Result r = run_stimora({"--simulate", "-run", "a.itm"}, mine.get());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists("a.azk"));
    EXPECT_FALSE(std::filesystem::exists(platform::kWorkLockFileName));  // given back with the run
}

TEST_F(WorkFiles, ItemFileThatAJobWouldWriteIsRefused) {
    const std::string plain = "<azk> <fd 5>\n+1 \"A\" / * \"B\" ;\n-2 \"C\" / * \"D\" ;\n";
    // Differs from plain by <s 2> alone, which is what makes the job write the scrambled files.
    const std::string scrambled = "<azk> <s 2> <fd 5>\n+1 \"A\" / * \"B\" ;\n-2 \"C\" / * \"D\" ;\n";
    const std::string rtf =
        "{\\rtf1\\ansi{\\fonttbl{\\f0\\froman Times;}}\\pard\\f0\\fs24 <azk> <fd 5>\\par\n+1 \"A\" / * \"B\" ;\\par\n}";
    struct Case {
        const char* name;
        std::string text;
        bool check;
        const char* message;  // the last line; "" when the file runs
    };
    // The name alone does not decide; it must be a file that this job writes. So exp.azk clashes
    // because its text asks for <azk>, and rtfparsed.itm clashes with RTF text, which has to be
    // converted, but runs with plain text.
    const Case cases[] = {
        {"exp.azk", plain, false, "Item file <exp.azk> is the results file <exp.azk> that the job writes; rename the "
                                  "item file"},
        {"exp.zil", "<zil> <fd 5>\n+1 \"A\" / * \"B\" ;\n", false,
         "Item file <exp.zil> is the results file <exp.zil> that the job writes; rename the item file"},
        {"exp.dtp", "<binaryresponses> <fd 5>\n+1 \"A\" / * \"B\" ;\n", false,
         "Item file <exp.dtp> is the response file <exp.dtp> that the job writes; rename the item file"},
        {"job1.zil", plain, false,
         "Item file <job1.zil> is the spool file <job1.zil> that the job writes; rename the item file"},
        {"diagnostics.txt", plain, false,
         "Item file <diagnostics.txt> is the diagnostics file <diagnostics.txt> that the job writes; rename the item "
         "file"},
        {"rtfparsed.itm", rtf, true,
         "Item file <rtfparsed.itm> is the converted file <rtfparsed.itm> that the job writes; rename the item file"},
        {"scrambled.itm", scrambled, true,
         "Item file <scrambled.itm> is the scrambled file <scrambled.itm> that the job writes; rename the item file"},
        {"multiscramble1.itm", scrambled, true,
         "Item file <multiscramble1.itm> is the multiscramble file <multiscramble1.itm> that the job writes; rename "
         "the item file"},
        // Files the job reads but does not write run as any other.
        {"rtfparsed.itm", plain, true, ""},
        {"scrambled.itm", plain, true, ""},
        {"multiscramble1.itm", plain, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.message[0] ? " refused" : " runs"));
        // A fresh folder for each case keeps files written by an earlier one from affecting the
        // next.
        std::filesystem::remove_all("case");
        std::filesystem::create_directory("case");
        std::filesystem::current_path("case");
        write_file(c.name, c.text);
        std::vector<std::string> args = {"--check", c.name};
        if (!c.check) args = {"--simulate", "-run", c.name};
        Result r = run_stimora(args);
        // Going back comes before the assertions: a fatal one returns from the test at once and
        // would leave the process inside the case folder.
        std::filesystem::current_path("..");
        EXPECT_EQ(read_file(std::string("case/") + c.name), c.text);  // the user's file is never written
        if (c.message[0]) {
            EXPECT_EQ(r.status, 2);
            ASSERT_FALSE(r.out.empty());
            // Unlike the lock refusal, which arrives on err, this message is the last line of the
            // normal output.
            EXPECT_EQ(r.out.back(), c.message);
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
        }
    }
}

// An item file reached through a link is known by the file the link leads to.
TEST_F(WorkFiles, ALinkToAFileAJobWouldWriteIsRefused) {
    // The text must ask for scrambling, as in the table of the previous test, or
    // multiscramble1.itm would be a permitted name.
    const std::string scrambled = "<azk> <s 2> <fd 5>\n+1 \"A\" / * \"B\" ;\n-2 \"C\" / * \"D\" ;\n";
    write_file("multiscramble1.itm", scrambled);
    // The link's own name is not one that a job writes, so a check that compared names without
    // following the link would let it through.
    std::filesystem::create_symlink("multiscramble1.itm", "linked.itm");
    Result r = run_stimora({"--check", "linked.itm"});
    EXPECT_EQ(r.status, 2);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), "Item file <linked.itm> is the multiscramble file <multiscramble1.itm> that the job "
                            "writes; rename the item file");
    // The link's target is the file at risk, so its content is what is compared.
    EXPECT_EQ(read_file("multiscramble1.itm"), scrambled);
}

}  // namespace
