/*
 * Runs item-file jobs on a simulated machine and compares the diagnostic list, the job state and
 * the saved files with expected values. The ReadNextItem table starts a job and then calls
 * read_next_item by hand, setting the state and the pending branch between calls. Tests of whole
 * jobs hand a RunRequest to run_item_file and look at what the ended job left behind. The job, its
 * state and the diagnostic list are shared by the tests' helpers and the runner, so a loop over
 * cases has to end each job before it starts the next.
 */
#include "runner/shell/job.h"

#include "runner/language/counters.h"
#include "runner/base/job_settings.h"
#include "runner/output/spool.h"
#include "tests/runner/shell/shell_fixture.h"

namespace {

using runner::job;
using runner::job_state;
using shell_test::count_line;
using shell_test::lines_from;
using shell_test::write_file;
using Lines = std::vector<std::string>;

// The comparisons start at this line and the expected lists include it, so what a start logs
// earlier does not matter to them.
const char* const kReady = "EXPERIMENT READY";

// ---- read_next_item, driven one call at a time ----

// One step of a read_next_item case: read the next item, or leave a pending branch as the
// item just read would have (its type and destination).
struct Step {
    bool read;
    int branch_type = 0;
    int destination = 0;
};
Step read() { return Step{true}; }
// Has to follow the read of the item that would have asked for the branch, so that the next read
// finds it pending.
Step branch(int type, int destination) { return Step{false, type, destination}; }

// The state, item number and boxes are expected values from before the extra step_job of a
// terminated job, the lines from after it. That is why a case can expect JOB_TERMINATE and "JOB
// ABORTED" together.
struct ReadCase {
    const char* name;
    bool diagnostic;
    const char* items;  // after the parameter line
    std::vector<Step> steps;
    Lines lines;        // the diagnostic list after "EXPERIMENT READY"; a job that ends in
                        // JOB_TERMINATE is given one more step_job, which aborts it
    int state;          // the job state after the last step
    // Expected to be 0 in the cases that end in JOB_TERMINATE, although item 1 was read first in
    // each of them.
    int current_item;
    int boxes;
};

// With items 1 to 3, destination 50 is missing, 3 is a forward branch that passes over item 2, and
// -1 leads back to item 1.
const char* const kThree = "+1 \"A\" / * \"B\" ;\n+2 \"C\" / * \"D\" ;\n+3 \"E\" / * \"F\" ;\n";

class ReadNextItem : public ShellTest {};

TEST_F(ReadNextItem, Table) {
    using runner::JOB_AWAIT_REQUEST;
    using runner::JOB_BUILD_ITEM;
    using runner::JOB_NEXT_ITEM;
    using runner::JOB_TERMINATE;
    // Each read step takes one item, echoed or not. In the first case the reads take item 1 and
    // the two comments, so the number stays 1; the second case adds a fourth read, which reaches
    // item 2. After branch(1, 50) the reads pass items 2 and 3 without an echo and the last one
    // meets the end of the text.
    const ReadCase cases[] = {
        {"a comment item is skipped without echo or number change", false,
         "+1 \"A\" / * \"B\" ;\n!5 a comment ;\n<rem>6 another ;\n+2 \"C\" / * \"D\" ;\n",
         {read(), read(), read()},
         {"+1 \"A\" / * \"B\" ;"},
         JOB_NEXT_ITEM, 1, 0},
        {"the item after the comments is read next", false,
         "+1 \"A\" / * \"B\" ;\n!5 a comment ;\n<rem>6 another ;\n+2 \"C\" / * \"D\" ;\n",
         {read(), read(), read(), read()},
         {"+1 \"A\" / * \"B\" ;", "+2 \"C\" / * \"D\" ;"},
         JOB_AWAIT_REQUEST, 2, 0},
        {"a forward branch to a missing item reads to the end", false, kThree,
         {read(), branch(1, 50), read(), read(), read()},
         {"+1 \"A\" / * \"B\" ;", "ERROR BRANCHING TO ITEM 50, Item Not Found", "JOB ABORTED"},
         JOB_TERMINATE, 0, 1},
        {"a forward branch runs its destination", false, kThree,
         {read(), branch(1, 3), read(), read()},
         {"+1 \"A\" / * \"B\" ;", "+3 \"E\" / * \"F\" ;"},
         JOB_AWAIT_REQUEST, 3, 0},
        {"a negative destination jumps back through the location table", false, kThree,
         {read(), read(), branch(1, -1), read(), read()},
         {"+1 \"A\" / * \"B\" ;", "+2 \"C\" / * \"D\" ;", "+1 \"A\" / * \"B\" ;"},
         JOB_AWAIT_REQUEST, 1, 0},
        {"a branch is not followed in diagnostic mode", true, kThree,
         {read(), branch(1, 50), read()},
         {"+1 \"A\" / * \"B\" ;", "+2 \"C\" / * \"D\" ;"},
         JOB_BUILD_ITEM, 2, 0},
        {"the end of the text without a branch", false, "+1 \"A\" / * \"B\" ;\n+2 \"C\" / * \"D\"\n",
         {read(), read()},
         {"+1 \"A\" / * \"B\" ;", "READ ERROR", "JOB ABORTED"},
         JOB_TERMINATE, 0, 1},
        {"a skip-display item is not echoed", false, "~1 \"A\" ;\n+2 \"C\" / * \"D\" ;\n",
         {read(), read()},
         {"+2 \"C\" / * \"D\" ;"},
         JOB_AWAIT_REQUEST, 2, 0},
        {"an item without a number", false, "+1 \"A\" / * \"B\" ;\n+ 2 \"C\" ;\n",
         {read(), read()},
         {"+1 \"A\" / * \"B\" ;", "Missing Item Number <+ 2 \"C\" ;>", "JOB ABORTED"},
         JOB_TERMINATE, 0, 1},
    };
    start_machine();
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("items.itm", std::string("<azk>\n") + c.items);
        // Cleared before the start, so that a box raised by start_job itself would be counted for
        // this case as well.
        runner::diag_clear();
        sim::clear_message_boxes();
        ASSERT_TRUE(runner::start_job("items.itm", c.diagnostic, "", "items.itm"));
        for (const Step& s : c.steps) {
            if (s.read) {
                // Puts the job back to reading without waiting for a request or building the item.
                // JOB_TERMINATE is kept, so a later read of the same case cannot hide a fatal end.
                if (job_state.load() != runner::JOB_TERMINATE) runner::force_job_state(runner::JOB_NEXT_ITEM);
                runner::read_next_item();
            } else {
                runner::PendingBranch b;
                b.type = s.branch_type;
                b.destination = s.destination;
                // The whole structure is replaced, so nothing of an earlier branch remains in the
                // fields that the step does not set.
                runner::branch_state().pending = b;
            }
        }
        EXPECT_EQ(job_state.load(), c.state);
        EXPECT_EQ(runner::job_flags.current_item.load(), c.current_item);
        EXPECT_EQ(int(sim::message_boxes().size()), c.boxes);
        if (job_state.load() == runner::JOB_TERMINATE) {
            runner::step_job();
            EXPECT_EQ(job_state.load(), runner::JOB_STOPPED);
        }
        // Compared only after the extra step, because the "JOB ABORTED" expected in the terminated
        // cases comes from it.
        EXPECT_EQ(lines_from(kReady), [&] {
            Lines l{kReady};
            l.insert(l.end(), c.lines.begin(), c.lines.end());
            return l;
        }());
        // Ends a job whose steps stopped midway. It comes after the comparison, so the lines of
        // this abort are not part of the expected list.
        if (job_state.load() != runner::JOB_STOPPED) {
            runner::set_job_state(runner::JOB_TERMINATE);
            runner::abort_job();
        }
        EXPECT_FALSE(job().started);
    }
}

// ---- whole jobs ----

runner::RunRequest check_of(const std::string& file) {
    runner::RunRequest r;
    r.file = file;
    r.syntax_check = true;
    r.from_command_line = true;
    return r;
}

// Items 1 and 2 both branch to the missing 999, but the report names item 1 alone; the branch in
// item 3 goes back to an existing item. The report follows "JOB ABORTED", after every item has
// been echoed, so a missing destination counts neither as a fatal error nor as an incomplete
// check.
TEST_F(ShellTest, SyntaxCheckReportsAMissingBranchDestinationOnce) {
    start_machine();
    write_file("b.itm",
               "<azk> <fd 30>\n"
               "+1 \"A\" / * \"B\" <bu 999> ;\n"
               "+2 \"C\" / * \"D\" <bic 999> ;\n"
               "+3 \"E\" / * \"F\" <bu 1> ;\n"
               "+4 \"G\" / * \"H\" ;\n");
    runner::RunOutcome out;
    ASSERT_TRUE(runner::run_item_file(check_of("b.itm"), &out));
    EXPECT_EQ(lines_from(kReady), (Lines{kReady, "+1 \"A\" / * \"B\" <bu 999> ;", "+2 \"C\" / * \"D\" <bic 999> ;",
                                         "+3 \"E\" / * \"F\" <bu 1> ;", "+4 \"G\" / * \"H\" ;", "JOB ABORTED",
                                         "Branch destination item number 999 not found in itemfile (branch in item 1)"}));
    EXPECT_EQ(count_line("Branch destination item number 999 not found in itemfile (branch in item 1)"), 1);
    EXPECT_TRUE(out.missing_destination);
    EXPECT_EQ(out.missing_number, 999);
    EXPECT_FALSE(out.check_incomplete);
    EXPECT_EQ(out.fatal_errors, 0);
    EXPECT_TRUE(sim::message_boxes().empty());
    // The record of items seen must not outlive the job, or a destination could be found in an
    // earlier file's items.
    EXPECT_TRUE(job().seen_items.empty());
    EXPECT_EQ(job_state.load(), runner::JOB_STOPPED);
}

TEST_F(ShellTest, FatalErrorInTheFirstItemThenAFreshJob) {
    start_machine();
    // The blank between the sign and the number makes the first item one without a number. Item 2
    // is valid but is not echoed, since the check ends at the error.
    write_file("bad.itm", "<azk>\n+ 1 \"A\" ;\n+2 \"B\" ;\n");
    write_file("good.itm", "<azk>\n+1 \"A\" / * \"B\" ;\n");
    runner::RunOutcome out;
    ASSERT_TRUE(runner::run_item_file(check_of("bad.itm"), &out));
    EXPECT_EQ(out.fatal_errors, 1);
    EXPECT_TRUE(out.check_incomplete);
    EXPECT_EQ(lines_from(kReady), (Lines{kReady, "Missing Item Number <+ 1 \"A\" ;>", "JOB ABORTED"}));
    // The same RunOutcome is passed again with an error still counted in it, so the zero expected
    // below shows that a run replaces old results.
    ASSERT_TRUE(runner::run_item_file(check_of("good.itm"), &out));
    EXPECT_EQ(out.fatal_errors, 0);
    EXPECT_FALSE(out.check_incomplete);
    // A check that succeeds also ends in "JOB ABORTED". Success or failure is told by fatal_errors
    // and check_incomplete, not by that line.
    EXPECT_EQ(lines_from(kReady), (Lines{kReady, "+1 \"A\" / * \"B\" ;", "JOB ABORTED"}));
}

// A start whose parameter line ends in a fatal error leaves the job in JOB_TERMINATE with no
// job to end; the next job still starts from JOB_STOPPED.
TEST_F(ShellTest, AFailedStartThenAFreshJob) {
    start_machine();
    write_file("bad.itm", "<azk> <ro 10,1>\n+1 \"A\" / * \"B\" ;\n");
    write_file("good.itm", "<azk>\n+1 \"A\" / * \"B\" ;\n");
    EXPECT_FALSE(runner::start_job("bad.itm", false, "", "bad.itm"));
    EXPECT_EQ(job_state.load(), runner::JOB_TERMINATE);
    // Started straight from the state the failed start left, with no abort_job between the two.
    ASSERT_TRUE(runner::start_job("good.itm", false, "", "good.itm"));
    EXPECT_EQ(job_state.load(), runner::JOB_NEXT_ITEM);
    runner::abort_job();
    EXPECT_EQ(job_state.load(), runner::JOB_STOPPED);
}

TEST_F(ShellTest, NoItemFileSelected) {
    start_machine();
    runner::RunOutcome out;
    EXPECT_FALSE(runner::run_item_file(check_of(runner::kNoItemFileSelected), &out));
    ASSERT_EQ(sim::message_boxes().size(), 1u);
    EXPECT_EQ(box_texts()[0], "Failure: You must select an item file first");
    EXPECT_EQ(out.files_started, 0);
}

TEST_F(ShellTest, ChainRunsTheNextFileFromTheSameFolder) {
    start_machine();
    write_file("a.itm", "<azk> <chain b.itm>\n+1 \"A\" / * \"B\" ;\n");
    write_file("b.itm", "<azk>\n+7 \"C\" / * \"D\" ;\n");
    // The first file is given by its full path while the chain names only "b.itm", so the second
    // heading shows that the name was resolved against the folder of the first.
    const std::string a = (folder_.path() / "a.itm").string();
    const std::string b = (folder_.path() / "b.itm").string();
    runner::RunOutcome out;
    ASSERT_TRUE(runner::run_item_file(check_of(a), &out));
    EXPECT_EQ(out.files_started, 2);
    EXPECT_EQ(count_line("Item File <" + a + "> Syntax Check"), 1);
    EXPECT_EQ(lines_from("Item File <" + b + "> Syntax Check").size() > 0, true);
    EXPECT_EQ(count_line("+7 \"C\" / * \"D\" ;"), 1);
    // The second file sets no chain, so a target left over from the first would still name b.itm
    // here.
    EXPECT_TRUE(runner::job_settings().chain_target.empty());
}

TEST_F(ShellTest, OnlyAStartedJobChains) {
    start_machine();
    write_file("a.itm", "<chain b.itm> Title\n+1 \"A\" / * \"B\" ;\n");
    write_file("b.itm", "<azk>\n+7 \"C\" / * \"D\" ;\n");
    runner::RunOutcome out;
    // Preparation fails before the ready line, so the chain in the parameter line is not followed
    // and b.itm gets no heading.
    EXPECT_FALSE(runner::run_item_file(check_of("a.itm"), &out));
    EXPECT_TRUE(out.prepare_failed);
    EXPECT_EQ(out.files_started, 0);
    EXPECT_EQ(count_line(kReady), 0);
    EXPECT_EQ(count_line("Item File <b.itm> Syntax Check"), 0);
}

// A relative target is joined to the folder of the current file, and one without an extension
// takes that of the current file. In the fourth case the dots in "x.d" and ".." do not count as an
// extension, so "../b" gains ".rtf", and the ".." stays in the result unresolved.
TEST(ChainFileName, Table) {
    struct Case {
        const char* current;
        const char* target;
        const char* next;
    };
    const Case cases[] = {
        {"/lab/a.rtf", "b", "/lab/b.rtf"},
        {"/lab/a.rtf", "b.itm", "/lab/b.itm"},
        {"a.rtf", "sub/b", "sub/b.rtf"},
        {"/lab/x.d/a.rtf", "../b", "/lab/x.d/../b.rtf"},
        {"/lab/a.rtf", "/other/c", "/other/c.rtf"},
    };
    for (const Case& c : cases) EXPECT_EQ(runner::chain_file_name(c.current, c.target), c.next) << c.target;
}

// Each refused request logs its line and leaves the state alone. The whole list is compared, so
// the three lines must be the only ones and in the order of the calls.
TEST_F(ShellTest, StopAndAbortInTheWrongState) {
    start_machine();
    runner::set_job_state(runner::JOB_STOPPED);
    EXPECT_FALSE(runner::stop_job());
    runner::abort_job();
    runner::force_job_state(runner::JOB_PRESENTING);
    EXPECT_FALSE(runner::stop_job());
    EXPECT_EQ(runner::diag_lines(), (Lines{"JOB ALREADY STOPPED", "Job already terminated", "JOB NOT FINISHED"}));
    EXPECT_EQ(job_state.load(), runner::JOB_PRESENTING);
    // 42 is not a state that step_job handles; it logs the error and moves the job to
    // JOB_TERMINATE instead of staying there.
    runner::force_job_state(42);
    runner::step_job();
    EXPECT_EQ(runner::diag_lines().back(), "*** JOB STATUS ERROR");
    EXPECT_EQ(job_state.load(), runner::JOB_TERMINATE);
}

// A binary-format job run from the command line: it runs through and saves at once.
const char* const kBinaryJob = "<dtp> <cr>\n+1 \"A\" / * \"B\" ;\n+2 \"C\" / * \"D\" ;\n";

runner::RunRequest unattended_run(const std::string& file, const std::string& subject = "") {
    runner::RunRequest r;
    r.file = file;
    r.from_command_line = true;
    r.subject_id = subject;
    return r;
}

TEST_F(ShellTest, UnattendedRunSavesTheDtpFile) {
    start_machine();
    write_file("exp.itm", kBinaryJob);
    runner::RunOutcome out;
    ASSERT_TRUE(runner::run_item_file(unattended_run("exp.itm", "S01 extra"), &out));
    // Both items shown (each times out: nobody answers), then saved at once.
    const Lines lines = lines_from(kReady);
    auto first = std::find(lines.begin(), lines.end(), "+1 \"A\" / * \"B\" ;");
    auto second = std::find(lines.begin(), lines.end(), "+2 \"C\" / * \"D\" ;");
    // If the first line is missing, first equals end() and the comparison fails too, so this
    // checks presence as well as order.
    EXPECT_TRUE(first < second && second != lines.end());
    EXPECT_EQ(lines.back(), "JOB STOPPED");
    EXPECT_EQ(out.unsaved_runs, 0);
    std::string dtp = shell_test::read_file("exp.dtp");
    // Values are two bytes wide, so value n starts at byte 2n: 256 values fill 512 bytes, value
    // 254 is at 508 and value 255 at 510.
    ASSERT_EQ(dtp.size(), 512u);
    EXPECT_EQ(dtp[508], 'S');  // value 254: the subject ID's first character
    // The low byte comes first and that of 256 is 0; the high byte at 511 is not checked.
    EXPECT_EQ(dtp[510], 0);    // value 255: 256 slots
    EXPECT_EQ(job().subject_id, "S01");
    EXPECT_FALSE(job().started);
}

TEST_F(ShellTest, FailedSaveOnAnUnattendedRunAbandonsTheJob) {
    struct Case {
        const char* name;
        bool unopenable;
        bool rescue_fails;  // every write fails, the rescue file's too
        const char* error;
    };
    const Case cases[] = {
        {"the file cannot be opened", true, false, "ERROR OPENING DTP FILE"},
        {"a short write", false, false, "OUTPUT ERROR"},
        {"no file can take the block", false, true, "OUTPUT ERROR"},
    };
    const runner::RunStamp when{2024, 5, 6, 13, 4, 5};
    // The digits are the fixed stamp below, 2024-05-06 13:04:05. With the real clock neither this
    // name nor a byte-for-byte comparison of blocks would be predictable.
    const std::string rescue = "job1-20240506-130405.dtp";
    start_machine();
    runner::results_fix_machine("LAB-PC", &when);
    // A failed ASSERT returns from the test at once; the destructor still takes the fixed machine
    // name and time away for later tests.
    struct Unfix {
        ~Unfix() { runner::results_fix_machine(nullptr, nullptr); }
    } unfix;
    // The block that a save which works appends.
    write_file("exp.itm", kBinaryJob);
    ASSERT_TRUE(runner::run_item_file(unattended_run("exp.itm")));
    const std::string block = shell_test::read_file("exp.dtp");
    ASSERT_EQ(block.size(), 512u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("exp.dtp");
        // The fixed time gives every case the same rescue name, so a file left by one case would
        // break the check that the last one wrote none.
        std::filesystem::remove_all(rescue);
        // One byte of the block goes in; the rescue file's write fails too, or goes through.
        if (c.unopenable) std::filesystem::create_directory("exp.dtp");
        else sim::fail_file_writes(c.rescue_fails ? "*.dtp" : "*exp.dtp", 1);
        write_file("exp.itm", kBinaryJob);
        runner::RunOutcome out;
        ASSERT_TRUE(runner::run_item_file(unattended_run("exp.itm"), &out));
        sim::clear_file_faults();
        // The block goes to a file of its own, which the list names.
        const std::string rescued =
            c.rescue_fails ? "Cannot write the unsaved responses to a file of their own: only the Item RT lines above hold them"
                           : "Unsaved responses written to <" + (folder_.path() / rescue).string() + ">";
        EXPECT_EQ(lines_from(c.error),
                  (Lines{c.error, rescued, "*** SAVE FAILED ON AN UNATTENDED RUN, JOB ABANDONED", "JOB ABORTED"}));
        EXPECT_EQ(job_state.load(), runner::JOB_STOPPED);
        EXPECT_FALSE(job().started);
        // The run returned true although nothing reached the results file; this count is what
        // tells the caller about the lost save.
        EXPECT_EQ(out.unsaved_runs, 1);
        if (c.rescue_fails) {
            EXPECT_FALSE(std::filesystem::exists(rescue));
        } else {
            EXPECT_EQ(shell_test::read_file(rescue), block);
        }
        if (!c.unopenable) {
            // The one byte that went in has been taken out again, so no partial block stays in the
            // file. The unopenable case is left out because exp.dtp is a directory there.
            EXPECT_EQ(std::filesystem::file_size("exp.dtp"), 0u);
        }
    }
}

// ---- Escape during a run started from the dialog ----

// The test's window messages: Escape is pressed at the first message pump of the given
// state (and, with finished, only once the job has its finished mark).
struct EscapePlan {
    int state = 0;
    bool finished = false;
};
EscapePlan g_plan[2];
int g_plan_next = 0;

// Takes the place of the message pump. Each planned step sets the request once and moves on, so a
// state that lasts over several pumps gets a single Escape. The index is tested first, which keeps
// the read inside g_plan.
bool press_escape_when_planned() {
    if (g_plan_next < 2 && g_plan[g_plan_next].state == job_state.load() &&
        (!g_plan[g_plan_next].finished || runner::job_flags.finished.load())) {
        job().escape_request.store(true);
        ++g_plan_next;
    }
    return false;
}

TEST_F(ShellTest, EscapeAsksAndActsOnTheAnswer) {
    struct Case {
        const char* name;
        std::map<std::string, int> answers;
        std::vector<EscapePlan> plan;
        Lines boxes;
        Lines end;  // the last lines of the list
        int items;  // item echo lines
    };
    using runner::JOB_AWAIT_REQUEST;
    using runner::JOB_TERMINATE;
    // In the last case the first Escape comes while item 1 is awaited and is answered No, so item
    // 2 still runs; the second comes at the finished mark and leads to the save.
    const Case cases[] = {
        {"save: yes", {{"Save?", platform::kYes}}, {{JOB_TERMINATE, true}},
         {"Save?: Save the Data?"}, {"JOB STOPPED"}, 2},
        {"save: no", {{"Save?", platform::kNo}}, {{JOB_TERMINATE, true}},
         {"Save?: Save the Data?"}, {"JOB ABORTED"}, 2},
        {"abort: yes", {{"Abort?", platform::kYes}}, {{JOB_AWAIT_REQUEST, false}},
         {"Abort?: Abort the Job?"}, {"+1 \"A\" / * \"B\" ;", "JOB ABORTED"}, 1},
        {"abort: no resumes the job", {{"Abort?", platform::kNo}, {"Save?", platform::kYes}},
         {{JOB_AWAIT_REQUEST, false}, {JOB_TERMINATE, true}},
         {"Abort?: Abort the Job?", "Save?: Save the Data?"}, {"Final error rate 100%", "JOB STOPPED"}, 2},
    };
    sim::Config config;
    start_machine(config);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::config().answers = c.answers;
        sim::clear_message_boxes();
        // Both slots are reset, or a one-step plan would keep the second step of the case before.
        // A plan may hold two steps at most, the size of g_plan.
        g_plan[0] = g_plan[1] = EscapePlan{};
        for (size_t i = 0; i < c.plan.size(); ++i) g_plan[i] = c.plan[i];
        g_plan_next = 0;
        runner::shell_hooks().pump_message = press_escape_when_planned;
        // The second item waits for a request unless the run is continuous: with <cr> it
        // follows at once, so the AWAIT_REQUEST plan is met at the first item.
        write_file("exp.itm", "<azk> <cr> <fd 2>\n+1 \"A\" / * \"B\" ;\n+2 \"C\" / * \"D\" ;\n");
        runner::RunRequest r;
        r.file = "exp.itm";
        ASSERT_TRUE(runner::run_item_file(r));
        EXPECT_EQ(box_texts(), c.boxes);
        Lines all = runner::diag_lines();
        ASSERT_GE(all.size(), c.end.size());
        // Only the tail is compared; the size assertion above keeps the subtraction from reaching
        // before the start of the list.
        EXPECT_EQ(Lines(all.end() - long(c.end.size()), all.end()), c.end);
        EXPECT_EQ(count_line("+1 \"A\" / * \"B\" ;") + count_line("+2 \"C\" / * \"D\" ;"), c.items);
        EXPECT_EQ(job_state.load(), runner::JOB_STOPPED);
    }
}

}  // namespace
