// Counters, counter files, pending operations and the branch decisions.
#include "runner/language/counters.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "core/random.h"
#include "runner/language/expression.h"
#include "runner/base/keywords.h"
#include "runner/language/response_state.h"
#include "runner/base/diag.h"
#include "runner/shell/job_runtime.h"
#include "tests/support/files.h"
#include "tests/support/sim_fixture.h"

namespace {

using namespace runner;
namespace fs = std::filesystem;

// The response limit handed to the decision functions. In these tests a positive RT is a correct
// response, a negative one a wrong response, and exactly -kTimeout means that no response came.
constexpr double kTimeout = 4000.0;

// Counters, the response state, the diagnostic list and the recorded message boxes outlive a
// single call, so the tests here depend on reset() to separate one case from the next.
class CountersTest : public SimTest {
protected:
    // reset() follows start() so that anything starting up has put in the diagnostic list is gone.
    // Some tests expect an empty list without clearing it themselves.
    void SetUp() override {
        start();
        reset();
    }
    // The defaults are restored while the base fixture is still up, so that no counter or response
    // value carries over to the next test.
    void TearDown() override {
        restore_defaults();
        SimTest::TearDown();
    }
    // Has to run after each expected error, because message boxes add up and expect_one_message()
    // accepts exactly one. It also removes the counters: a counter set by one case does not exist
    // in the next.
    void reset() {
        diag_clear();
        sim::clear_message_boxes();
        restore_defaults();
    }
    // Gives an empty string when nothing was noted, since back() on an empty list is undefined. A
    // test then fails with a readable comparison.
    static std::string last_line() {
        const auto lines = diag_lines();
        return lines.empty() ? std::string() : lines.back();
    }
    // The number of boxes is checked on the simulator's record, but the text is compared with the
    // last diagnostic line. The message must therefore also be the newest entry in the list.
    void expect_one_message(const std::string& text) {
        EXPECT_EQ(sim::message_boxes().size(), 1u);
        EXPECT_EQ(last_line(), text);
    }
    // Prints the last diagnostic line on failure, which for an unexpected error is normally its
    // text.
    void expect_no_message() { EXPECT_TRUE(sim::message_boxes().empty()) << last_line(); }
    // INT32_MIN stands for a missing counter. The quiet lookup is used because the ordinary one
    // would raise a message and upset the box count. A counter that really holds INT32_MIN looks
    // the same, so tests that expect this value first assert that the counter was set.
    static int32_t value(int32_t number) {
        const Counter* c = find_counter_quiet(number);
        return c ? c->value : INT32_MIN;
    }
    // A fresh folder for counter files.
    const fs::path& dir() const { return folder_.path(); }
    static std::string read(const fs::path& p) { return test_support::read_file(p.string()); }
    static void write(const fs::path& p, const std::string& text) { test_support::write_file(p.string(), text); }

private:
    // Google Test builds a new fixture object for each test, so each gets its own folder. reset()
    // does not empty it: files written earlier in the same test are still there.
    test_support::ScratchFolder folder_;
};

// ---- counter operations

TEST_F(CountersTest, SetCounterForms) {
    // Two spellings are accepted: number, comma, value, or a counter name, an equals sign and an
    // expression. With the last RT at -523.4, lastrt drops the sign and the fraction (523) while
    // lastxt keeps the sign (-523). The error rate is 1 wrong of 4, so 25. In "3,7 9" the text
    // after the 7 is ignored.
    struct Case {
        const char* value;
        int32_t expected;  // counter 3 afterwards
    };
    // Counter 1 = 6, counter 4 = 11, last RT -523.4, 1 wrong and 3 correct.
    const Case cases[] = {
        {"3, 7", 7},
        {" 3 , -7", -7},
        {"3,7 9", 7},
        {"3, lastrt", 523},
        {"3, LastRT", 523},
        {"3, lastxt", -523},
        {"3, errorrate", 25},
        {"3, c4", 11},
        {"3,C4", 11},
        {"3, counter4", 11},
        {"c3 = c1*2", 12},
        {"Counter3 = 1+1", 2},
        {"c3 = lastrt + 1", 524},
        {"c3 = c3 + 1", 1},   // created with 0 before the expression runs
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Counter 3 must not exist when a case begins. Otherwise "c3 = c3 + 1" would build on the
        // result of the case before it and not give 1.
        reset();
        counter_set(1, 6);
        counter_set(4, 11);
        response_state().last_rt = -523.4;
        response_state().wrong_count = 1;
        response_state().correct_count = 3;
        EXPECT_TRUE(set_counter_from_text(c.value));
        EXPECT_EQ(value(3), c.expected);
        expect_no_message();
    }
    // The error rate form does not reset the counts.
    EXPECT_EQ(response_state().wrong_count, 1);
}

// A failed set returns false and raises one message. The form with an equals sign needs a counter
// name on its left, so a bare "3 = 4" is refused, and a counter read on the right must have been
// set before.
TEST_F(CountersTest, SetCounterErrors) {
    struct Case {
        const char* value;
        const char* message;
    };
    // The quoted text is in lower case: "C3 4" comes back as "c3 4" in the message.
    const Case cases[] = {
        {"3 = 4", "Invalid counter number and/or value in <set 3 = 4> in item"},
        {"x", "Invalid counter number and/or value in <set x> in item"},
        {"C3 4", "Invalid counter number and/or value in <set c3 4> in item"},
        {"3, c9", "Use of uninitialized counter 9, <set> must be used first"},
        {"c3 = 1/0", "CALC: divide by zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        reset();
        EXPECT_FALSE(set_counter_from_text(c.value));
        expect_one_message(c.message);
    }
}

// Unlike setting, incrementing does not create a counter: number 7 is refused until counter_set()
// has made it.
TEST_F(CountersTest, IncrementDecrementNeedASetCounter) {
    EXPECT_FALSE(counter_increment(7));
    expect_one_message("Use of uninitialized counter 7, <set> must be used first");
    reset();
    // Starts at the upper limit. One increment gives INT32_MIN, the first decrement returns to
    // INT32_MAX and the second gives INT32_MAX - 1. Signed overflow is undefined in C++, so the
    // counter code has to do this arithmetic in a way that defines the wrap.
    ASSERT_TRUE(counter_set(7, INT32_MAX));
    ASSERT_TRUE(counter_increment(7));
    EXPECT_EQ(value(7), INT32_MIN);  // wraps
    ASSERT_TRUE(counter_decrement(7));
    ASSERT_TRUE(counter_decrement(7));
    EXPECT_EQ(value(7), INT32_MAX - 1);
    expect_no_message();
}

// Callers may keep a Counter pointer while more counters are made. The store therefore needs a
// container that does not move its elements as it grows, which a plain std::vector would do.
TEST_F(CountersTest, CountersKeepCreationOrderAndAddresses) {
    Counter* first = find_or_create_counter(-5);
    for (int i = 0; i < 1000; ++i) find_or_create_counter(i);
    EXPECT_EQ(find_or_create_counter(-5), first);  // no second counter, same address
    // Counter -5 plus 0 to 999 makes 1001. A duplicate made by the repeated request for -5 would
    // show up here, and negative numbers are ordinary counter numbers.
    EXPECT_EQ(counter_store().counters.size(), 1001u);
    EXPECT_EQ(counter_store().counters.front().number, -5);
    // Read through the pointer taken before the other thousand counters were added. A new counter
    // starts at 0.
    EXPECT_EQ(first->value, 0);
}

TEST_F(CountersTest, EmitAppendAndFrameDuration) {
    counter_set(5, 3);
    counter_set(6, 0);
    // A text that is just a number names a counter and prints its value. Other text is noted as it
    // stands, including the blanks at both ends.
    ASSERT_TRUE(counter_emit("5"));
    EXPECT_EQ(last_line(), "Counter 5 has value 3");
    ASSERT_TRUE(counter_emit(" hello there "));
    EXPECT_EQ(last_line(), " hello there ");
    ASSERT_TRUE(counter_emit(std::string(400, 'x')));  // cut to the note's room
    EXPECT_EQ(last_line().size(), kDiagNoteMax);

    std::string text = "Score: ";
    // Adds the value in decimal at the end of the string and leaves what is already there, so
    // "Score: " becomes "Score: 3".
    ASSERT_TRUE(counter_append(5, &text));
    EXPECT_EQ(text, "Score: 3");

    int32_t ticks = 0;
    ASSERT_TRUE(counter_frame_duration(5, &ticks));
    EXPECT_EQ(ticks, 3);
    expect_no_message();

    // A duration has to be at least 1, so the value 0 is refused in the same way as a negative
    // one.
    EXPECT_FALSE(counter_frame_duration(6, &ticks));
    expect_one_message("Counter 6 value 0 <= 0, cannot use as frame duration");
    reset();
    // "9" is taken as a counter number, not as text, so an unset counter is an error and nothing
    // is printed in its place.
    EXPECT_FALSE(counter_emit("9"));
    expect_one_message("Use of uninitialized counter 9, <set> must be used first");
}

TEST_F(CountersTest, PendingOperationsByResponse) {
    struct Case {
        int keyword;
        // A missing response also counts as wrong: the IFWRONG operations act after both -250 and
        // -timeout, whereas the IFNORESPONSE ones act only after -timeout.
        int correct, wrong, none;  // change after RT 250, -250 and -timeout
    };
    const Case cases[] = {
        {KW_DECREMENTIFCORRECT, -1, 0, 0},  {KW_DECREMENTIFNORESPONSE, 0, 0, -1},
        {KW_DECREMENTIFWRONG, 0, -1, -1},   {KW_INCREMENTIFCORRECT, 1, 0, 0},
        {KW_INCREMENTIFNORESPONSE, 0, 0, 1}, {KW_INCREMENTIFWRONG, 0, 1, 1},
    };
    const double rts[] = {250.0, -250.0, -kTimeout};
    for (const Case& c : cases) {
        // The order must match rts above, because k indexes both arrays.
        const int expected[] = {c.correct, c.wrong, c.none};
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(std::string(keyword_name(c.keyword)) + " rt " + std::to_string(rts[k]));
            reset();
            counter_set(5, 10);
            // The operation is only stored here. The value changes when the response is known and
            // the pending operations are applied.
            ASSERT_TRUE(set_pending_counter_operation(5, c.keyword));
            ASSERT_TRUE(apply_pending_counter_operations(rts[k], kTimeout));
            EXPECT_EQ(value(5), 10 + expected[k]);
            // 0 in pending means that nothing is waiting. It is also reset when the condition was
            // not met, so an operation lasts for one response.
            EXPECT_EQ(find_counter_quiet(5)->pending, 0);
            // Cleared: a second response changes nothing.
            ASSERT_TRUE(apply_pending_counter_operations(rts[k], kTimeout));
            EXPECT_EQ(value(5), 10 + expected[k]);
            expect_no_message();
        }
    }
}

// A counter can hold one waiting operation and must exist before it is given one. The refusal
// names the new keyword first and the stored one second.
TEST_F(CountersTest, PendingOperationErrors) {
    EXPECT_FALSE(set_pending_counter_operation(5, KW_INCREMENTIFCORRECT));
    expect_one_message("Use of uninitialized counter 5, <set> must be used first");

    reset();
    counter_set(5, 0);
    ASSERT_TRUE(set_pending_counter_operation(5, KW_INCREMENTIFCORRECT));
    EXPECT_FALSE(set_pending_counter_operation(5, KW_DECREMENTIFWRONG));
    expect_one_message(
        "Multiple pending operations per counter not allowed\n  DECREMENTIFWRONG and INCREMENTIFCORRECT are both used "
        "for counter 5");

    reset();
    counter_set(5, 0);
    counter_set(6, 0);
    // The code is written straight into the field to get a value that belongs to no operation.
    find_counter_quiet(5)->pending = 99;
    ASSERT_TRUE(set_pending_counter_operation(6, KW_INCREMENTIFCORRECT));
    // One unknown code makes the whole call return false, yet the other counters are still
    // handled. The bad code is cleared as well, so it is not reported again after the next
    // response.
    EXPECT_FALSE(apply_pending_counter_operations(100.0, kTimeout));
    expect_one_message(std::string("Unknown counter operation 99 <") + keyword_name(99) + ">");
    EXPECT_EQ(find_counter_quiet(5)->pending, 0);
    EXPECT_EQ(value(6), 1);  // the known one still acted
}

// When an item is not shown there is no response to judge, so its operations are dropped and the
// value stays 10.
TEST_F(CountersTest, ItemNotShownClearsPendingOperationsUnapplied) {
    counter_set(5, 10);
    ASSERT_TRUE(set_pending_counter_operation(5, KW_INCREMENTIFWRONG));
    ASSERT_TRUE(clear_pending_counter_operations());
    EXPECT_EQ(value(5), 10);
    EXPECT_EQ(find_counter_quiet(5)->pending, 0);
    // Clearing checks the code too: an unknown one is reported even though nothing would have been
    // applied.
    find_counter_quiet(5)->pending = 7;
    EXPECT_FALSE(clear_pending_counter_operations());
    expect_one_message(std::string("Unknown counter operation 7 <") + keyword_name(7) + ">");
}

// ---- counter files

TEST_F(CountersTest, CounterFileNames) {
    // The name is made of the given value without its extension, an underscore, the subject and
    // ".txt". A relative value starts from the item file's folder, and an empty one uses the item
    // file's own name. Backslashes become slashes first: "sub\scores.v1" turns into sub/scores.v1,
    // loses ".v1" and ends as sub/scores_S1.txt.
    struct Case {
        const char* value;
        const char* item_file;
        const char* subject;
        const char* name;
    };
    // Two edge cases: ".." is kept whole and not cut as if it were an extension, and an item file
    // without a folder gives a bare file name. An empty subject still leaves the underscore.
    const Case cases[] = {
        {"scores", "/data/exp/items.rtf", "S1", "/data/exp/scores_S1.txt"},
        {"  scores.dat ", "/data/exp/items.rtf", "S1", "/data/exp/scores_S1.txt"},
        {"", "/data/exp/items.rtf", "S1", "/data/exp/items_S1.txt"},
        // Only the last component's extension is cut.
        {"", "/data/exp.v2/items", "S1", "/data/exp.v2/items_S1.txt"},
        {"..\\scores", "/data/exp/items.rtf", "S1", "/data/exp/../scores_S1.txt"},
        {"sub\\scores.v1", "/data/exp/items.rtf", "S1", "/data/exp/sub/scores_S1.txt"},
        {"/tmp/x.d/scores", "/data/exp/items.rtf", "S1", "/tmp/x.d/scores_S1.txt"},
        {"..", "/data/exp/items.rtf", "S1", "/data/exp/.._S1.txt"},
        {"scores", "items.rtf", "", "scores_.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(counter_file_name(c.value, c.item_file, c.subject), c.name);
    }
    // None of these subjects needed a change, so no note was written.
    EXPECT_TRUE(diag_lines().empty());
}

// Letters, digits, "_", "-" and a single dot stay. Slashes, backslashes, blanks, colons and the
// dots of a run each become one underscore, so the length does not change: each "../" in
// "../../etc/passwd" gives three underscores, six in all before "etc".
TEST_F(CountersTest, SubjectIdIsMadeSafeAndTheChangeNoted) {
    struct Case {
        const char* id;
        const char* safe;
    };
    const Case cases[] = {
        {"S1", "S1"},
        {"A.B-c_9", "A.B-c_9"},
        {"../../etc/passwd", "______etc_passwd"},
        {"S 1", "S_1"},
        {"a\\b:c", "a_b_c"},
        {"x...y", "x___y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        diag_clear();
        EXPECT_EQ(file_safe_subject_id(c.id), c.safe);
        // One side is made a std::string because comparing two const char* would compare addresses
        // and not the characters.
        if (std::string(c.id) == c.safe) {
            EXPECT_TRUE(diag_lines().empty());
        } else {
            EXPECT_EQ(last_line(), std::string("Subject ID <") + c.id + "> is written as <" + c.safe + "> in file names");
        }
    }
    // The subject "../x" becomes "___x", and the separator adds one more underscore, which makes
    // four. The file stays in /data/exp instead of moving up a folder.
    const std::string name = counter_file_name("scores", "/data/exp/items.rtf", "../x");
    EXPECT_EQ(name, "/data/exp/scores____x.txt");
}

// Saving writes one line per counter, number and value, in the order the counters were created: 7,
// 1, 2 and not sorted by number.
TEST_F(CountersTest, SaveAndRestoreRoundTrip) {
    const std::string item_file = (dir() / "items.rtf").string();
    counter_set(7, 0);
    counter_set(1, 5);
    counter_set(2, -3);
    ASSERT_TRUE(save_counters("scores", item_file, "S1"));
    EXPECT_EQ(read(dir() / "scores_S1.txt"), "7 0\n1 5\n2 -3\n");

    counters_clear();
    counter_set(1, 99);  // restored over
    counter_set(8, 4);   // untouched
    // Restoring merges into the existing counters. Counter 1 goes from 99 back to 5, 2 and 7 are
    // created, and 8 is not in the file and keeps its value.
    ASSERT_TRUE(restore_counters("scores", item_file, "S1"));
    EXPECT_EQ(value(1), 5);
    EXPECT_EQ(value(2), -3);
    EXPECT_EQ(value(7), 0);
    EXPECT_EQ(value(8), 4);
    expect_no_message();

    // The default name comes from the item file.
    ASSERT_TRUE(save_counters("", item_file, "S1"));
    EXPECT_TRUE(fs::exists(dir() / "items_S1.txt"));
}

// Reading ends at the line "x" but still reports success, and what was read before it stays. The
// "4 4" after it is never reached, so two counters exist. A tab between the numbers and a carriage
// return at the line's end are both accepted.
TEST_F(CountersTest, RestoreStopsAtTheFirstBadLine) {
    write(dir() / "scores_S1.txt", "1 5\n2\t-3\r\nx\n4 4\n");
    ASSERT_TRUE(restore_counters("scores", (dir() / "items.rtf").string(), "S1"));
    EXPECT_EQ(counter_store().counters.size(), 2u);
    EXPECT_EQ(value(1), 5);
    EXPECT_EQ(value(2), -3);
    expect_no_message();
    // Text without a final line end, a line with one number.
    counters_clear();
    // Reading has to go line by line. If numbers were simply taken in pairs, the lone 4 would pick
    // up the 5 from the next line as its value; the count of 1 rules that out.
    ASSERT_TRUE(counters_read_text("3 30\n4\n5 50"));
    EXPECT_EQ(counter_store().counters.size(), 1u);
    counters_clear();
    // The last pair counts even though no line end follows it.
    ASSERT_TRUE(counters_read_text("3 30\n5 50"));
    EXPECT_EQ(value(5), 50);
}

TEST_F(CountersTest, RestoreFallsBackToTheItemFolder) {
    // The name points elsewhere; the same file name in the item file's folder is used.
    write(dir() / "scores_S1.txt", "6 60\n");
    // This folder is never created, so the file cannot be opened under the full name. The second
    // try uses only scores_S1.txt in the folder of items.rtf.
    const fs::path elsewhere = dir() / "missing_folder" / "scores";
    ASSERT_TRUE(restore_counters(elsewhere.string(), (dir() / "items.rtf").string(), "S1"));
    EXPECT_EQ(value(6), 60);
    expect_no_message();
}

// The messages show the complete name that was tried, with folder, subject and ".txt", not the
// text the caller passed.
TEST_F(CountersTest, CounterFileErrors) {
    const std::string item_file = (dir() / "items.rtf").string();
    EXPECT_FALSE(restore_counters("nothere", item_file, "S1"));
    expect_one_message("Cannot open counter input file <" + (dir() / "nothere_S1.txt").string() + ">");
    reset();
    // Saving does not create missing folders, nor does it fall back to the item file's folder as
    // restoring does.
    EXPECT_FALSE(save_counters("no_such_folder/scores", item_file, "S1"));
    expect_one_message("Cannot open counter output file <" + (dir() / "no_such_folder/scores_S1.txt").string() + ">");
    reset();
    counter_set(1, 5);
    // Opening works here and only the writing fails, so saving has to check the result of its
    // writes as well. This failure has its own message.
    sim::fail_file_writes("*scores_S1.txt", 2);  // the disk fills inside the first line
    EXPECT_FALSE(save_counters("scores", item_file, "S1"));
    expect_one_message("Cannot write counter output file <" + (dir() / "scores_S1.txt").string() + ">");
}

// ---- branch keywords (what the item parser records)

TEST_F(CountersTest, SecondBranchKeywordIsRefused) {
    BranchState b;
    // The first branch keyword is recorded and the second is refused without touching it, so the
    // destination is still 200 afterwards.
    ASSERT_TRUE(set_pending_branch(b, PendingBranch{BRANCH_UNCONDITIONAL, 200}));
    EXPECT_TRUE(b.used);
    EXPECT_FALSE(set_pending_branch(b, PendingBranch{BRANCH_IF_CORRECT, 300}));
    expect_one_message("Multiple branches per item not allowed, use <mwb> instead");
    EXPECT_EQ(b.pending.destination, 200);

    // A multiway list neither refuses nor is refused.
    reset();
    BranchState m;
    // A multiway list overwrites whatever branch is pending, and a single branch may still follow
    // it. The order of keywords therefore decides which one counts.
    set_multiway_branch(m, {{MULTIWAY_CORRECT, nullptr, 10}}, false);
    ASSERT_TRUE(set_pending_branch(m, PendingBranch{BRANCH_UNCONDITIONAL, 20}));
    // The new list replaces the old one as a whole instead of being added to it, so one entry
    // remains. The call flag belongs to the whole list, not to an entry.
    set_multiway_branch(m, {{MULTIWAY_WRONG, nullptr, 30}}, true);
    EXPECT_EQ(m.pending.type, BRANCH_MULTIWAY);
    EXPECT_TRUE(m.pending.call);
    ASSERT_EQ(m.multiway.size(), 1u);
    EXPECT_EQ(m.multiway[0].destination, 30);
    expect_no_message();
}

// A call keyword gives the same kind as its branch twin, since calling is chosen by the flag for
// the whole list. 0 marks a keyword that cannot stand in a multiway list.
TEST_F(CountersTest, MultiwayKeywords) {
    struct Case {
        int keyword;
        int kind;
    };
    const Case cases[] = {
        {KW_BRANCH, 1}, {KW_CALL, 1}, {KW_BRANCHIFCORRECT, 2}, {KW_CALLIFCORRECT, 2},
        {KW_BRANCHIFWRONG, 3}, {KW_CALLIFWRONG, 3}, {KW_BRANCHIFNORESPONSE, 4}, {KW_CALLIFNORESPONSE, 4},
        {KW_BRANCHIFERRORRATEGT, 0}, {KW_SETCOUNTER, 0}, {KW_MULTIWAYBRANCH, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(multiway_kind_for_keyword(c.keyword), c.kind) << keyword_name(c.keyword);
}

TEST_F(CountersTest, RandomBranchesUseTheSharedDraw) {
    // Seed 1234: the draws mod 1000 are 964, 413, 274, 894.
    core::random_seed(1234);
    struct Case {
        // False selects the strict comparison, draw < threshold.
        bool less_equal;
        int32_t threshold;
        bool taken;
        const char* note;  // with diagnostics (LE only)
    };
    // Each case uses up one draw, so the expected results depend on the order of this table. A
    // case added in the middle shifts the draws of all cases after it. The last one compares 894 <
    // 895 and is taken.
    const Case cases[] = {
        {true, 500, false, "BranchIfRandomNumberLE (964 <= 500) to item 10 not taken"},
        {true, 413, true, "BranchIfRandomNumberLE (413 <= 413) to item 10 taken"},
        {false, 274, false, nullptr},  // 274 < 274 is false
        {false, 895, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        diag_clear();
        BranchState b;
        // The draw is made while the item is being parsed, so the branch is already decided here:
        // what is stored is BRANCH_TAKEN or nothing, not a condition for later.
        ASSERT_TRUE(set_random_branch(b, c.less_equal, c.threshold, 10, true, true));
        // The keyword is marked as used even when the draw went against it.
        EXPECT_TRUE(b.used);
        EXPECT_EQ(b.pending.type, c.taken ? BRANCH_TAKEN : BRANCH_NONE);
        if (c.taken) {
            EXPECT_EQ(b.pending.destination, 10);
            EXPECT_TRUE(b.pending.call);
        }
        if (c.note) EXPECT_EQ(last_line(), c.note);
        else EXPECT_TRUE(diag_lines().empty());
    }
    // 999 always branches, -1 never.
    for (int i = 0; i < 200; ++i) {
        // Draws lie between 0 and 999, so a threshold of 999 includes all of them under <= and -1
        // includes none.
        BranchState always, never;
        ASSERT_TRUE(set_random_branch(always, true, 999, 1, false, false));
        ASSERT_TRUE(set_random_branch(never, true, -1, 1, false, false));
        EXPECT_EQ(always.pending.type, BRANCH_TAKEN);
        EXPECT_EQ(never.pending.type, BRANCH_NONE);
    }
    // Not taken leaves nothing pending, so a later branch keyword is accepted.
    core::random_seed(1234);
    BranchState b;
    // The first draw is 964, which is above 500, so no branch is stored. Whether another branch
    // keyword is refused depends on the pending branch and not on the used mark, which is set
    // here.
    ASSERT_TRUE(set_random_branch(b, true, 500, 10, false, false));
    EXPECT_TRUE(set_pending_branch(b, PendingBranch{BRANCH_UNCONDITIONAL, 20}));
    // The unconditional branch now waits, so the random one is refused although a threshold of 999
    // would have been taken.
    EXPECT_FALSE(set_random_branch(b, true, 999, 10, false, false));
    expect_one_message("Multiple branches per item not allowed, use <mwb> instead");
}

// Any value other than 0 takes the branch, negative ones included. The first attempt is not taken
// and stores nothing, which is why the same state accepts a second one.
TEST_F(CountersTest, ExpressionBranch) {
    BranchState b;
    ASSERT_TRUE(set_expression_branch(b, 0, 30, false, true));
    EXPECT_EQ(b.pending.type, BRANCH_NONE);
    EXPECT_EQ(last_line(), "BranchIf exp (0) to item 30 not taken");
    ASSERT_TRUE(set_expression_branch(b, -2, 30, true, true));
    EXPECT_EQ(b.pending.type, BRANCH_TAKEN);
    EXPECT_TRUE(b.pending.call);
    EXPECT_EQ(last_line(), "BranchIf exp (-2) to item 30 taken");
}

// ---- branch decisions when the next item is read

TEST_F(CountersTest, BranchDecisions) {
    struct Case {
        const char* name;
        // The braces give type, destination, call flag, counter number and comparison value. Error
        // rate types leave the counter number at 0, and an indexed branch has its counter number
        // in the place of the destination.
        PendingBranch branch;
        double rt;
        int32_t correct, wrong;
        int32_t counter7;       // value of counter 7
        bool taken;
        int32_t destination;    // when taken
        const char* note;       // with diagnostics
        // The error rate types set both counts back to 0 whether or not the branch is taken, so
        // the next error rate branch judges only the items in between.
        bool counts_reset;
    };
    // Only a positive RT is correct. Zero, a negative RT and a timeout all satisfy the
    // wrong-response branch, while the no-response branch needs the timeout itself: -300 is not
    // enough. The error rate is wrong answers in percent of all counted ones, so 3 correct and 2
    // wrong give 40.
    const Case cases[] = {
        {"none", {BRANCH_NONE, 50}, 300, 0, 0, 0, false, 0, nullptr, false},
        {"plain", {BRANCH_UNCONDITIONAL, 50}, -300, 0, 0, 0, true, 50, "Unconditional branch to item 50", false},
        {"correct, correct", {BRANCH_IF_CORRECT, 50}, 300, 0, 0, 0, true, 50, "Response correct, branch to item 50", false},
        {"correct, wrong", {BRANCH_IF_CORRECT, 50}, -300, 0, 0, 0, false, 0, "Response not correct, no branching", false},
        {"correct, none", {BRANCH_IF_CORRECT, 50}, -kTimeout, 0, 0, 0, false, 0, "Response not correct, no branching", false},
        {"wrong, correct", {BRANCH_IF_WRONG, 50}, 300, 0, 0, 0, false, 0, "Response not incorrect, no branching", false},
        {"wrong, wrong", {BRANCH_IF_WRONG, 50}, -300, 0, 0, 0, true, 50, "Response incorrect, branch to item 50", false},
        {"wrong, none", {BRANCH_IF_WRONG, 50}, -kTimeout, 0, 0, 0, true, 50, "Response incorrect, branch to item 50", false},
        {"wrong, nothing judged", {BRANCH_IF_WRONG, 50}, 0, 0, 0, 0, true, 50, "Response incorrect, branch to item 50", false},
        {"none, none", {BRANCH_IF_NO_RESPONSE, 50}, -kTimeout, 0, 0, 0, true, 50, "No response, branch to item 50", false},
        {"none, wrong", {BRANCH_IF_NO_RESPONSE, 50}, -300, 0, 0, 0, false, 0, "Response not no response, no branching", false},
        // error rate GT 20: 100 when nothing is counted
        {"GT, nothing counted", {BRANCH_IF_ERROR_RATE_GT, 300, false, 0, 20}, 0, 0, 0, 0, true, 300,
         "Error rate 100% GT 20%, branch to item 300", true},
        {"GT, at threshold", {BRANCH_IF_ERROR_RATE_GT, 300, false, 0, 20}, 0, 4, 1, 0, false, 0,
         "Error rate 20% not GT 20%, no branching", true},
        {"GT, above", {BRANCH_IF_ERROR_RATE_GT, 300, false, 0, 20}, 0, 3, 2, 0, true, 300,
         "Error rate 40% GT 20%, branch to item 300", true},
        // LT and LE: 0 when nothing is counted
        {"LT, nothing counted", {BRANCH_IF_ERROR_RATE_LT, 300, false, 0, 20}, 0, 0, 0, 0, true, 300,
         "Error rate 0% LT 20%, branch to item 300", true},
        {"LT, at threshold", {BRANCH_IF_ERROR_RATE_LT, 300, false, 0, 20}, 0, 4, 1, 0, false, 0,
         "Error rate 20% not LT 20%, no branching", true},
        {"LT, below", {BRANCH_IF_ERROR_RATE_LT, 300, false, 0, 20}, 0, 9, 1, 0, true, 300,
         "Error rate 10% LT 20%, branch to item 300", true},
        {"LE, nothing counted", {BRANCH_IF_ERROR_RATE_LE, 300, false, 0, 20}, 0, 0, 0, 0, true, 300,
         "Error rate 0% LE 20%, branch to item 300", true},
        {"LE, at threshold", {BRANCH_IF_ERROR_RATE_LE, 300, false, 0, 20}, 0, 4, 1, 0, true, 300,
         "Error rate 20% LE 20%, branch to item 300", true},
        {"LE, above", {BRANCH_IF_ERROR_RATE_LE, 300, false, 0, 20}, 0, 3, 1, 0, false, 0,
         "Error rate 25% not LE 20%, no branching", true},
        // counters
        {"counter GT, at threshold", {BRANCH_IF_COUNTER_GT, 60, false, 7, 5}, 0, 0, 0, 5, false, 0,
         "Counter 7 value 5 not GT 5, no branching", false},
        {"counter GT, above", {BRANCH_IF_COUNTER_GT, 60, false, 7, 5}, 0, 0, 0, 6, true, 60,
         "Counter 7 value 6 GT 5, branch to item 60", false},
        {"counter LE, at threshold", {BRANCH_IF_COUNTER_LE, 60, false, 7, 5}, 0, 0, 0, 5, true, 60,
         "Counter 7 value 5 LE 5, branch to item 60", false},
        {"counter LE, above", {BRANCH_IF_COUNTER_LE, 60, false, 7, 5}, 0, 0, 0, 6, false, 0,
         "Counter 7 value 6 not LE 5, no branching", false},
        {"indexed", {BRANCH_INDEXED, 7}, 0, 0, 0, 42, true, 42, "Indexed branch on counter 7 to item 42", false},
        {"already taken", {BRANCH_TAKEN, 70}, -300, 0, 0, 0, true, 70, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        counter_set(7, c.counter7);
        ResponseState rs;
        rs.last_rt = c.rt;
        rs.correct_count = c.correct;
        rs.wrong_count = c.wrong;
        BranchState b;
        b.pending = c.branch;
        // Starts as the opposite of the expected answer, so the check fails if decide_branch()
        // returns without setting it.
        bool taken = !c.taken;
        ASSERT_TRUE(decide_branch(b, rs, kTimeout, true, &taken));
        EXPECT_EQ(taken, c.taken);
        if (c.taken) {
            // A branch that is taken changes to BRANCH_TAKEN, so it is not judged again on a later
            // response. The indexed one also has its destination replaced: counter number 7
            // becomes item 42, the value of that counter.
            EXPECT_EQ(b.pending.type, BRANCH_TAKEN);
            EXPECT_EQ(b.pending.destination, c.destination);
        } else {
            // A branch that is not taken is removed and cannot act on a later item.
            EXPECT_EQ(b.pending.type, BRANCH_NONE);  // cleared
        }
        if (c.note) EXPECT_EQ(last_line(), c.note);
        else EXPECT_TRUE(diag_lines().empty());
        if (c.counts_reset) {
            EXPECT_EQ(rs.correct_count, 0);
            EXPECT_EQ(rs.wrong_count, 0);
        } else {
            EXPECT_EQ(rs.correct_count, c.correct);
            EXPECT_EQ(rs.wrong_count, c.wrong);
        }
        expect_no_message();

        // Without diagnostics the same decision, and only the indexed note.
        reset();
        counter_set(7, c.counter7);
        // The first decision may have set the counts to 0 and has changed the pending branch, so
        // both are put back before the second run.
        rs.correct_count = c.correct;
        rs.wrong_count = c.wrong;
        b = BranchState{};
        b.pending = c.branch;
        ASSERT_TRUE(decide_branch(b, rs, kTimeout, false, &taken));
        EXPECT_EQ(taken, c.taken);
        // The indexed branch writes its note even with diagnostics switched off. The other types
        // stay silent.
        EXPECT_EQ(diag_lines().size(), c.branch.type == BRANCH_INDEXED ? 1u : 0u);
    }
}

// Type numbers outside the known range and counters that were never set make the decision fail
// with one message, which is different from a branch that is merely not taken.
TEST_F(CountersTest, BranchDecisionErrors) {
    struct Case {
        PendingBranch branch;
        const char* message;
    };
    const Case cases[] = {
        {{13, 50}, "INVALID BRANCH TYPE 13"},
        {{-1, 50}, "INVALID BRANCH TYPE -1"},
        {{BRANCH_INDEXED, 9}, "Use of uninitialized counter 9, <set> must be used first"},
        {{BRANCH_IF_COUNTER_GT, 50, false, 9, 1}, "Use of uninitialized counter 9, <set> must be used first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        reset();
        ResponseState rs;
        BranchState b;
        b.pending = c.branch;
        bool taken = false;
        EXPECT_FALSE(decide_branch(b, rs, kTimeout, false, &taken));
        expect_one_message(c.message);
    }
}

TEST_F(CountersTest, MultiwayDecisions) {
    // The same arrays serve as list entries and as the last key, so these cases hold whether keys
    // are matched by address or by text.
    static const char kA[] = "+A";
    static const char kB[] = "+B";
    static const char kOther[] = "+Other";
    // Entries are tried from first to last and the first match wins. The unconditional entry
    // therefore belongs at the end, where it catches other buttons and a missing response.
    const std::vector<MultiwayEntry> buttons = {
        {MULTIWAY_BUTTON, kA, 200}, {MULTIWAY_BUTTON, kB, 300}, {MULTIWAY_UNCONDITIONAL, nullptr, 400}};
    const std::vector<MultiwayEntry> outcomes = {
        {MULTIWAY_CORRECT, nullptr, 10}, {MULTIWAY_WRONG, nullptr, 20}};
    // A timeout also matches the wrong entry, so the no-response entry has to come first to be
    // reached. In this order a timeout goes to item 30; with the outcomes list it goes to 20.
    const std::vector<MultiwayEntry> none_first = {
        {MULTIWAY_NO_RESPONSE, nullptr, 30}, {MULTIWAY_WRONG, nullptr, 20}};
    const std::vector<MultiwayEntry> correct_only = {{MULTIWAY_CORRECT, nullptr, 10}};
    struct Case {
        const char* name;
        const std::vector<MultiwayEntry>* list;
        const char* key;
        double rt;
        bool taken;
        int32_t destination;
        const char* note;
    };
    const Case cases[] = {
        {"first button", &buttons, kA, 300, true, 200, "Multi-way branch on key name +A to item 200"},
        {"second button", &buttons, kB, -300, true, 300, "Multi-way branch on key name +B to item 300"},
        {"other button", &buttons, kOther, 300, true, 400, "Unconditional multi-way branch to item 400"},
        {"no button", &buttons, nullptr, -kTimeout, true, 400, "Unconditional multi-way branch to item 400"},
        {"correct", &outcomes, nullptr, 300, true, 10, "Response correct, multi-way branch to item 10"},
        {"wrong", &outcomes, nullptr, -300, true, 20, "Response incorrect, multi-way branch to item 20"},
        {"none counts as wrong", &outcomes, nullptr, -kTimeout, true, 20,
         "Response incorrect, multi-way branch to item 20"},
        {"none listed first", &none_first, nullptr, -kTimeout, true, 30, "No response, multi-way branch to item 30"},
        {"no winner", &correct_only, nullptr, -300, false, 0, "No conditions met in multi-way branch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        BranchState b;
        set_multiway_branch(b, *c.list, true);
        ResponseState rs;
        rs.last_rt = c.rt;
        rs.last_key = c.key;
        bool taken = false;
        ASSERT_TRUE(decide_branch(b, rs, kTimeout, true, &taken));
        EXPECT_EQ(taken, c.taken);
        // The winning entry supplies the destination, and the call flag given for the list is kept
        // for the step that follows the branch.
        if (c.taken) {
            EXPECT_EQ(b.pending.destination, c.destination);
            EXPECT_TRUE(b.pending.call);
        } else {
            EXPECT_EQ(b.pending.type, BRANCH_NONE);
            // Without a winner the flag is cleared together with the type, so it cannot turn a
            // later branch into a call.
            EXPECT_FALSE(b.pending.call);
        }
        EXPECT_EQ(last_line(), c.note);
    }

    reset();
    BranchState bad;
    // An entry kind is checked only when the list is decided: storing 9 succeeds and the decision
    // fails.
    set_multiway_branch(bad, {{9, nullptr, 10}}, false);
    ResponseState rs;
    bool taken = false;
    EXPECT_FALSE(decide_branch(bad, rs, kTimeout, false, &taken));
    expect_one_message("INVALID MULTIWAYBRANCH TYPE 9");
}

// ---- following a taken branch through the item file

TEST_F(CountersTest, BackwardBranchThroughTheLocationTable) {
    // Each entry pairs an item number with the offset where that item starts in the file.
    const std::vector<ItemLocation> seen = {{49, 1000}, {50, 2000}, {51, 3000}};
    BranchState b;
    // A negative destination asks for an item earlier in the file, here item 50.
    b.pending = PendingBranch{BRANCH_UNCONDITIONAL, -50};
    ResponseState rs;
    size_t pos = 0;
    // Item 52 has just been read after the item with <bu -50>.
    EXPECT_EQ(evaluate_pending_branch(b, rs, kTimeout, true, 52, 4000, seen, &pos), BRANCH_JUMP);
    EXPECT_EQ(pos, 2000u);
    EXPECT_TRUE(b.following);
    // Item 50 read there runs, and the branch is done.
    EXPECT_EQ(evaluate_pending_branch(b, rs, kTimeout, true, 50, 2000, seen, &pos), BRANCH_RUN_ITEM);
    EXPECT_EQ(b.pending.type, BRANCH_NONE);
    EXPECT_FALSE(b.following);
    expect_no_message();
}

// With item 60 missing from the table, -60 is treated as a forward branch to 60. Items 55 and 59
// are skipped and 60 runs.
TEST_F(CountersTest, NegativeDestinationNotSeenSearchesForward) {
    const std::vector<ItemLocation> seen = {{1, 0}};
    BranchState b;
    b.pending = PendingBranch{BRANCH_UNCONDITIONAL, -60};
    ResponseState rs;
    size_t pos = 0;
    EXPECT_EQ(evaluate_pending_branch(b, rs, kTimeout, true, 55, 100, seen, &pos), BRANCH_SKIP_ITEM);
    EXPECT_EQ(last_line(), "Item 60 Not Found beforehand, searching forwards instead");
    EXPECT_EQ(evaluate_pending_branch(b, rs, kTimeout, true, 59, 200, seen, &pos), BRANCH_SKIP_ITEM);
    EXPECT_EQ(evaluate_pending_branch(b, rs, kTimeout, true, 60, 300, seen, &pos), BRANCH_RUN_ITEM);
    // INT32_MIN cannot be made positive in 32 bits: never found, no trap.
    b.pending = PendingBranch{BRANCH_UNCONDITIONAL, INT32_MIN};
    // The magnitude 2147483648 is one above INT32_MAX, so the negation has to be done in a wider
    // type, as the note's number shows. No 32-bit item number can match it.
    EXPECT_EQ(evaluate_pending_branch(b, rs, kTimeout, true, 1, 0, seen, &pos), BRANCH_SKIP_ITEM);
    EXPECT_EQ(last_line(), "Item 2147483648 Not Found beforehand, searching forwards instead");
    expect_no_message();
}

TEST_F(CountersTest, ForwardBranchSkipsUntilTheDestination) {
    BranchState b;
    b.pending = PendingBranch{BRANCH_IF_CORRECT, 50};
    ResponseState rs;
    // A positive RT makes the response correct, so the first call below takes the branch and
    // starts skipping at item 11.
    rs.last_rt = 420;
    size_t pos = 0;
    // An empty location table is enough here, because a positive destination is searched for by
    // reading on.
    EXPECT_EQ(evaluate_pending_branch(b, rs, kTimeout, false, 11, 100, {}, &pos), BRANCH_SKIP_ITEM);
    EXPECT_TRUE(b.following);
    rs.last_rt = -300;  // later responses do not matter any more: the branch is taken
    EXPECT_EQ(evaluate_pending_branch(b, rs, kTimeout, false, 12, 200, {}, &pos), BRANCH_SKIP_ITEM);
    EXPECT_EQ(evaluate_pending_branch(b, rs, kTimeout, false, 50, 300, {}, &pos), BRANCH_RUN_ITEM);
    EXPECT_FALSE(b.following);
    // A branch to the item just read runs it at once; one not taken also runs it.
    b.pending = PendingBranch{BRANCH_UNCONDITIONAL, 51};
    EXPECT_EQ(evaluate_pending_branch(b, rs, kTimeout, false, 51, 400, {}, &pos), BRANCH_RUN_ITEM);
    b.pending = PendingBranch{BRANCH_IF_CORRECT, 99};
    // The RT is still -300, so the condition fails. The item just read runs and the branch is
    // dropped.
    EXPECT_EQ(evaluate_pending_branch(b, rs, kTimeout, false, 52, 500, {}, &pos), BRANCH_RUN_ITEM);
    EXPECT_EQ(b.pending.type, BRANCH_NONE);
}

TEST_F(CountersTest, CallAndReturn) {
    BranchState b;
    ResponseState rs;
    size_t pos = 0;
    // Item 10 has <call 500>; item 11 (at offset 700) is read next.
    ASSERT_TRUE(set_pending_branch(b, PendingBranch{BRANCH_UNCONDITIONAL, 500, true}));
    // Taking the call stores the offset of the item just read, 700, because that is the one after
    // the caller and the place to resume. Item 11 itself is skipped for now.
    EXPECT_EQ(evaluate_pending_branch(b, rs, kTimeout, false, 11, 700, {}, &pos), BRANCH_SKIP_ITEM);
    EXPECT_TRUE(b.return_address.set);
    EXPECT_EQ(b.return_address.position, 700u);
    // The flag is cleared once the return address is stored. The evaluation runs again for each
    // item that is read while skipping, and with the flag still set the same call would look like
    // a nested one.
    EXPECT_FALSE(b.pending.call);
    EXPECT_EQ(evaluate_pending_branch(b, rs, kTimeout, false, 500, 9000, {}, &pos), BRANCH_RUN_ITEM);
    // Item 500 ends with <ret>: the item after the caller is read next.
    ASSERT_TRUE(branch_return(b, &pos));
    EXPECT_EQ(pos, 700u);
    // Returning uses up the address, so a second return without a new call is an error.
    EXPECT_FALSE(b.return_address.set);
    expect_no_message();

    EXPECT_FALSE(branch_return(b, &pos));
    expect_one_message("Return without Call");

    // A second call taken before the return.
    reset();
    BranchState n;
    // A return address that is set means that a call is in progress. There is room for one, which
    // is why calls cannot be nested.
    n.return_address = ReturnAddress{true, 700};
    n.pending = PendingBranch{BRANCH_IF_WRONG, 600, true};
    rs.last_rt = -300;
    // The RT of -300 makes the wrong-response call taken, and only then is the nesting noticed.
    // The evaluation reports failure instead of overwriting the offset 700.
    EXPECT_EQ(evaluate_pending_branch(n, rs, kTimeout, false, 501, 9100, {}, &pos), BRANCH_FAILED);
    expect_one_message("Nested call keywords not allowed");

    // A call that is not taken sets no return address.
    reset();
    BranchState q;
    q.pending = PendingBranch{BRANCH_IF_CORRECT, 600, true};
    // The same RT fails the condition for a correct response, so the item simply runs and a later
    // return would find no address.
    EXPECT_EQ(evaluate_pending_branch(q, rs, kTimeout, false, 12, 800, {}, &pos), BRANCH_RUN_ITEM);
    EXPECT_FALSE(q.return_address.set);
}

// Lists where a pending branch could lead without judging its condition, so that a file can be
// checked before any response exists. Signs are dropped, since only the existence of the item
// matters.
TEST_F(CountersTest, DestinationsForTheSyntaxCheck) {
    struct Case {
        const char* name;
        PendingBranch branch;
        std::vector<MultiwayEntry> multiway;
        // 64 bits are needed because the magnitude of INT32_MIN does not fit in int32_t.
        std::vector<int64_t> destinations;
    };
    const std::vector<Case> cases = {
        {"none", {BRANCH_NONE, 5}, {}, {}},
        {"negative", {BRANCH_UNCONDITIONAL, -50}, {}, {50}},
        {"taken", {BRANCH_TAKEN, 70}, {}, {70}},
        {"indexed: the counter number", {BRANCH_INDEXED, 7}, {}, {7}},
        {"counter", {BRANCH_IF_COUNTER_LE, 60, false, 3, 1}, {}, {60}},
        {"multiway", {BRANCH_MULTIWAY, 0}, {{1, nullptr, 200}, {2, nullptr, -300}}, {200, 300}},
        {"INT32_MIN", {BRANCH_UNCONDITIONAL, INT32_MIN}, {}, {2147483648LL}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BranchState b;
        // Both fields are filled directly. For a multiway branch the destinations come from the
        // list, and the 0 in the pending branch is not reported.
        b.pending = c.branch;
        b.multiway = c.multiway;
        std::vector<int64_t> out;
        ASSERT_TRUE(pending_branch_destinations(b, &out));
        EXPECT_EQ(out, c.destinations);
    }
    BranchState bad;
    bad.pending.type = 42;
    std::vector<int64_t> out;
    // An unknown type is an error here too, with the same message as when a branch is decided.
    EXPECT_FALSE(pending_branch_destinations(bad, &out));
    expect_one_message("INVALID BRANCH TYPE 42");
}

}  // namespace
