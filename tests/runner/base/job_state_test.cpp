// The job state's moves: those the table does not allow stop the program at the place that
// asked for them; the terminal states can be reached from anywhere.
#include "runner/base/job_state.h"

#include <gtest/gtest.h>

#include "runner/base/check.h"
#include "runner/base/diag.h"

namespace {

using namespace runner;

// Puts back what these tests change for the whole process: the job state and whether a failed
// check stops the program.
class JobStateMoves : public ::testing::Test {
protected:
    // In this style the death test's child process runs the test program afresh instead of going
    // on from a bare fork, which matters when other threads exist.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    // The state is forced, since a test may leave one from which the table allows no ordinary
    // move. The stop switch returns to the build's own default.
    void TearDown() override {
        force_job_state(JOB_STOPPED);
        set_checks_stop(kChecksStop);
    }
};

// Both ways of moving, set_job_state and move_job_state, must refuse the same pairs. The messages
// are regular expressions, hence the escaped brackets, and the file name in front shows that the
// caller's place is reported. The number 42 is no state, so it is printed as unknown.
TEST_F(JobStateMoves, ARefusedMoveStopsAtItsCaller) {
    if (!kChecksStop) GTEST_SKIP() << "a release build only writes a diagnostic line";
    struct Case {
        int from;
        int to;
        const char* message;
    };
    const Case cases[] = {
        {JOB_PRESENTING, JOB_AWAIT_REQUEST, "JOB_PRESENTING \\(5\\) -> JOB_AWAIT_REQUEST \\(3\\) is not in the table"},
        {JOB_TERMINATE, JOB_NEXT_ITEM, "JOB_TERMINATE \\(11\\) -> JOB_NEXT_ITEM \\(2\\) is not in the table"},
        {JOB_RESPONSE_WAIT, JOB_FEEDBACK, "JOB_RESPONSE_WAIT \\(6\\) -> JOB_FEEDBACK \\(9\\)"},
        {JOB_FEEDBACK, 42, "JOB_FEEDBACK \\(9\\) -> unknown \\(42\\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        force_job_state(c.from);
        EXPECT_DEATH(set_job_state(c.to), std::string("job_state_test.cpp.*") + c.message);
        EXPECT_DEATH(move_job_state(c.from, c.to), c.message);
        // The deaths happen in child processes, so this process still has the state it forced.
        EXPECT_EQ(job_state.load(), c.from);
    }
}

// With the stop switched off, the refused move is reported in one line and then made all the same.
// The return value is the state before the move.
TEST_F(JobStateMoves, ARefusedMoveInAReleaseBuildWritesOneLineAndMoves) {
    set_checks_stop(false);  // as a release build does
    diag_clear();
    force_job_state(JOB_PRESENTING);
    EXPECT_EQ(set_job_state(JOB_AWAIT_REQUEST), JOB_PRESENTING);
    EXPECT_EQ(job_state.load(), JOB_AWAIT_REQUEST);
    const std::vector<std::string> lines = diag_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("*** CHECK FAILED (job_state_test.cpp:", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("job state JOB_PRESENTING (5) -> JOB_AWAIT_REQUEST (3) is not in the table"),
              std::string::npos)
        << lines[0];
    diag_clear();
}

TEST_F(JobStateMoves, TheTerminalStatesAreReachedFromAnyState) {
    // The casts give the list one element type. The unknown state 42 is included because even a
    // damaged state must not block the way to the end.
    for (int from : {int(JOB_STOPPED), int(JOB_PRESENTING), int(JOB_RESPONSE_WAIT), int(JOB_TERMINATE), 42}) {
        force_job_state(from);
        EXPECT_EQ(set_job_state(JOB_TERMINATE), from);
        force_job_state(from);
        EXPECT_TRUE(move_job_state(from, JOB_STOPPED));
        EXPECT_EQ(job_state.load(), JOB_STOPPED);
    }
}

// move_job_state moves only when the current state is the one named as its start. A mismatch
// returns false and does not stop the program, so a caller can learn that the state has changed in
// the meantime.
TEST_F(JobStateMoves, AMoveFromAnotherStateLeavesTheStateAsItIs) {
    force_job_state(JOB_TERMINATE);
    EXPECT_FALSE(move_job_state(JOB_PRESENTING, JOB_NEXT_ITEM));
    EXPECT_EQ(job_state.load(), JOB_TERMINATE);
}

// This test has no fixture, so it sets the death test style itself. The message must hold the
// condition as written, its place and the formatted values.
TEST(RunnerCheck, AFailedCheckStopsWithItsMessage) {
    if (!kChecksStop) GTEST_SKIP() << "a release build only writes a diagnostic line";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int index = 7, size = 4;
    EXPECT_DEATH(RUNNER_CHECK(index < size, "index %d of %d", index, size),
                 "check failed: index < size \\(job_state_test.cpp:[0-9]+\\): index 7 of 4");
}

}  // namespace
