/*
 * Checks the diagnostic list and the two files its lines can also reach, diagnostics.txt and the
 * spool. Lines go in through diag_print, diag_note or fatal_error and are read back with
 * diag_lines, while failures show up as message boxes that the simulated platform records. The
 * list, the open file and the job flags are shared by the whole program, so a test calls start()
 * before it uses them. When a file cannot be written, the list must still be complete.
 */
#include "runner/base/diag.h"

#include "core/settings.h"
#include "runner/output/spool.h"
#include "runner/base/job_state.h"
#include "tests/runner/shell/shell_fixture.h"

namespace {

using runner::diag_lines;
using runner::diag_print;

TEST_F(ShellTest, ListKeepsTheNewest8000Lines) {
    start();
    for (int i = 0; i < 8005; ++i) diag_print("line %d", i);
    std::vector<std::string> lines = diag_lines();
    ASSERT_EQ(lines.size(), 8000u);
    EXPECT_EQ(lines.front(), "line 5");
    EXPECT_EQ(lines.back(), "line 8004");
}

// The 2000 characters exceed both limits, and each stored size equals its constant exactly, so the
// constants count the characters kept. A fatal error has its own limit and adds its text to the
// same list.
TEST_F(ShellTest, LinesAreCutToTheirLimits) {
    start();
    std::string long_text(2000, 'x');
    diag_print("%s", long_text.c_str());
    runner::fatal_error("%s", long_text.c_str());
    std::vector<std::string> lines = diag_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), runner::kDiagLineMax);
    EXPECT_EQ(lines[1].size(), runner::kFatalErrorMax);
}

// Starts from a job in the middle of item 12, so that the reset of the state and of the item
// number can be seen. The bell request is read and cleared in one exchange, and the finished flag
// must stay false. The error count is compared with its earlier value because it may not start at
// zero.
TEST_F(ShellTest, FatalErrorShowsOneBoxAndEndsTheJob) {
    start();
    runner::force_job_state(runner::JOB_PRESENTING);
    runner::job_flags.current_item.store(12);
    int before = runner::fatal_error_count();
    runner::fatal_error("Missing Clockon in item");
    ASSERT_EQ(sim::message_boxes().size(), 1u);
    EXPECT_EQ(sim::message_boxes()[0].caption, "Error");
    EXPECT_EQ(sim::message_boxes()[0].text, "Missing Clockon in item");
    EXPECT_EQ(diag_lines(), std::vector<std::string>{"Missing Clockon in item"});
    EXPECT_EQ(runner::job_state.load(), runner::JOB_TERMINATE);
    EXPECT_EQ(runner::job_flags.current_item.load(), 0);
    EXPECT_TRUE(runner::job_flags.bell_request.exchange(false));
    EXPECT_FALSE(runner::job_flags.finished.load());
    EXPECT_EQ(runner::fatal_error_count(), before + 1);
}

// A note reaches the list in any case, but the spool gets just the one written between open and
// close. There it starts with a line break and "!  ", which the list entry does not have.
TEST_F(ShellTest, NotesGoToTheSpoolFileWhileItIsOpen) {
    start();
    runner::diag_note("before");
    ASSERT_TRUE(runner::spool_open());
    runner::diag_note("Counter %d has value %d", 3, 7);
    runner::spool_close();
    runner::diag_note("after");
    EXPECT_EQ(diag_lines(), (std::vector<std::string>{"before", "Counter 3 has value 7", "after"}));
    EXPECT_EQ(shell_test::read_file(runner::kSpoolFileName), "\r\n!  Counter 3 has value 7");
}

TEST_F(ShellTest, DiagnosticsFileGetsHeaderAndEveryLine) {
    start();
    ASSERT_TRUE(runner::open_diagnostics_file());
    diag_print("first");
    diag_print("second");
    runner::diag_close_file();
    std::string text = shell_test::read_file("diagnostics.txt");
    EXPECT_EQ(text.rfind("Stimora Vers. 2.9.06 ", 0), 0u) << text;
    EXPECT_NE(text.find(" on machine "), std::string::npos);
    EXPECT_NE(text.find("\r\nfirst\r\nsecond\r\n"), std::string::npos) << text;
    EXPECT_TRUE(sim::message_boxes().empty());
}

// Opening /dev/full succeeds, but writing to it fails as on a full disk. The failure closes the
// file, so two lines give one box.
TEST_F(ShellTest, FailedDiagnosticsWriteGivesOneBoxAndClosesTheFile) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    start();
    ASSERT_TRUE(runner::diag_open_file("/dev/full", false));
    diag_print("first");
    diag_print("second");
    EXPECT_EQ(box_texts(), (std::vector<std::string>{"Error: Write to diagnostics file failed"}));
    EXPECT_FALSE(runner::diag_file_open());
    EXPECT_EQ(diag_lines(), (std::vector<std::string>{"first", "second"}));
}

// The disk fills while diagnostics.txt is written: at its header, or after some lines. Every
// line stays in the list; the file keeps what went in and is not used again.
TEST_F(ShellTest, AFullDiskWhileWritingDiagnosticsTxt) {
    struct Case {
        const char* name;
        int64_t room;  // bytes that still go in after the header; -1: not the header either
        bool opened;
        std::vector<std::string> boxes;
        std::string after_header;
    };
    // "first" with its line end takes 7 bytes. A room of 7 therefore ends exactly after it, and a
    // room of 10 lets 3 bytes of the next line in, "sec".
    const Case cases[] = {
        {"at the header", -1, false, {"Error: header write to diagnostics file failed"}, ""},
        {"after the first line", 7, true, {"Error: Write to diagnostics file failed"}, "first\r\n"},
        {"inside the second line", 10, true, {"Error: Write to diagnostics file failed"}, "first\r\nsec"},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::clear_message_boxes();
        runner::diag_clear();
        std::filesystem::remove("diagnostics.txt");
        // The limit has to be in place before the open to hit the header. The other cases set
        // theirs after the open, so that the header does not use up the room.
        if (c.room < 0) sim::fail_file_writes("diagnostics.txt", 0);
        EXPECT_EQ(runner::open_diagnostics_file(), c.opened);
        // The header is read back rather than spelled out, so the comparison below holds whatever
        // it contains.
        const std::string header = shell_test::read_file("diagnostics.txt");
        if (c.room >= 0) sim::fail_file_writes("diagnostics.txt", uint64_t(c.room));
        diag_print("first");
        diag_print("second");
        diag_print("third");
        EXPECT_EQ(box_texts(), c.boxes);
        EXPECT_FALSE(runner::diag_file_open());
        EXPECT_EQ(diag_lines(), (std::vector<std::string>{"first", "second", "third"}));
        EXPECT_EQ(shell_test::read_file("diagnostics.txt"), header + c.after_header);
        runner::diag_close_file();
        sim::clear_file_faults();
    }
}

// With the cumulative setting on, a missing diagnostics.txt is an error and is not created, not
// even by a later line. An existing file keeps its text, and the new header follows directly after
// it.
TEST_F(ShellTest, CumulativeDiagnosticsAppendToTheExistingFile) {
    start();
    ASSERT_TRUE(core::registry_write(nullptr, core::key_name(core::kKeyCumudiags), "1"));
    // No file yet: the runner goes on without one.
    EXPECT_FALSE(runner::open_diagnostics_file());
    ASSERT_EQ(sim::message_boxes().size(), 1u);
    EXPECT_EQ(sim::message_boxes()[0].text, "Cannot open diagnostics file");
    diag_print("not written");
    EXPECT_FALSE(std::filesystem::exists("diagnostics.txt"));

    shell_test::write_file("diagnostics.txt", "earlier\r\n");
    ASSERT_TRUE(runner::open_diagnostics_file());
    diag_print("later");
    runner::diag_close_file();
    std::string text = shell_test::read_file("diagnostics.txt");
    EXPECT_EQ(text.rfind("earlier\r\nStimora Vers. 2.9.06 ", 0), 0u) << text;
    EXPECT_NE(text.find("\r\nlater\r\n"), std::string::npos) << text;
}

}  // namespace
