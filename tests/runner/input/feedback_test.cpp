// Feedback: the texts and their syntax as the feedback shows them, the lines for each outcome
// and display flag, and the step's in-flight count and next state (a line that cannot be
// rendered must not leave the count up).
#include "runner/input/feedback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/input/responses.h"
#include "runner/language/items.h"
#include "runner/base/job_settings.h"
#include "runner/output/item_result.h"
#include "runner/base/diag.h"
#include "runner/shell/job.h"
#include "runner/base/job_state.h"
#include "runner/shell/job_runtime.h"
#include "tests/support/sim_fixture.h"

namespace runner {

// For comparing and printing in the tests (found by argument-dependent lookup).
bool operator==(const FeedbackLine& a, const FeedbackLine& b) {
    // Row, flags, delay and text must all match, so a case fails when only a flag bit or the delay
    // is off, even though the visible text is right.
    return a.row == b.row && a.flags == b.flags && a.delay_ticks == b.delay_ticks && a.text == b.text;
}
std::ostream& operator<<(std::ostream& os, const FeedbackLine& l) {
    // Flags print in hex to match the constants in the cases; the stream is put back to decimal at
    // once, or the delay and later numbers would print in hex too.
    return os << "{row " << l.row << ", flags 0x" << std::hex << l.flags << std::dec << ", delay " << l.delay_ticks
              << ", \"" << l.text << "\"}";
}

}  // namespace runner

namespace {

using runner::FeedbackLine;
using runner::job_settings;

// The three bits are 0x2, which every plain text line below carries too, plus 0x1000001, which
// only the ending line adds. FBONLYCLEARBEHIND adds 0x800008 to both: 0x2 becomes 0x80000A and
// kEnd becomes 0x180000B.
constexpr uint32_t kEnd = 0x1000003;  // display only + last frame + clear previous clear-behind

TEST(FeedbackLines, ForEachOutcomeAndFlag) {
    // An outcome shown to the subject is two lines: the text after 2 ticks, then an empty ending
    // line after 37, which is the default duration of 35 plus 2. An empty want means that nothing
    // is queued at all. Typed responses get the ending line alone, with delay 2, because there is
    // no text to wait for.
    struct Case {
        const char* what;
        uint32_t flags;
        int precision;
        double rt;
        // Needed beside rt because an RT of 0 with nothing recorded must give no text; judged by
        // its value alone it could be taken for an answer.
        bool recorded;
        std::vector<FeedbackLine> want;
    };
    // The default time-out is 4000 ms, so -4000 reads as "No response" while -523.4 is a wrong
    // answer. The precision sets the decimals of a correct RT: 523.456 with 1 gives 523.5, and
    // 523.4 with 0 gives 523.
    const Case cases[] = {
        {"correct with its RT", 0, 1, 523.456, true, {{3, 0x2, 2, "Correct 523.5"}, {3, kEnd, 37, ""}}},
        {"no response", 0, 2, -4000, true, {{3, 0x2, 2, "No response"}, {3, kEnd, 37, ""}}},
        {"wrong", 0, 2, -523.4, true, {{3, 0x2, 2, "... Wrong ..."}, {3, kEnd, 37, ""}}},
        {"NOFEEDBACKTIME", runner::kFlagNoFeedbackTime, 2, 523.456, true, {{3, 0x2, 2, "Correct"}, {3, kEnd, 37, ""}}},
        {"FBONLYCLEARBEHIND", runner::kFlagFbOnlyClearBehind, 2, 10, true,
         {{3, 0x80000A, 2, "Correct 10.00"}, {3, 0x180000B, 37, ""}}},
        {"NOFEEDBACK", runner::kFlagNoFeedback, 2, 523.4, true, {}},
        {"CORRECTFEEDBACKONLY, wrong", runner::kFlagCorrectFeedbackOnly, 2, -523.4, true, {}},
        {"CORRECTFEEDBACKONLY, correct", runner::kFlagCorrectFeedbackOnly, 0, 523.4, true,
         {{3, 0x2, 2, "Correct 523"}, {3, kEnd, 37, ""}}},
        {"WRONGFEEDBACKONLY, correct", runner::kFlagWrongFeedbackOnly, 2, 523.4, true, {}},
        {"typed responses: only the echo goes", runner::kFlagZillionEnterKey, 2, 523.4, true, {{3, kEnd, 2, ""}}},
        {"typed responses, nothing recorded", runner::kFlagZillionEnterKey, 2, 0, false, {{3, kEnd, 2, ""}}},
        {"an item that recorded nothing is not called wrong", 0, 2, 0, false, {}},
    };
    for (const Case& c : cases) {
        runner::reset_job_settings();
        job_settings().job_flags = c.flags;
        job_settings().feedback_precision = c.precision;
        EXPECT_EQ(runner::feedback_lines(c.rt, c.recorded), c.want) << c.what;
    }

    // Minus a time-out other than the job's is an ordinary wrong answer.
    runner::reset_job_settings();
    // "No response" is recognised by comparing the RT with minus the current time-out, so moving
    // the time-out to 3000 turns -4000 into a wrong answer and makes -3000 the missing one.
    job_settings().timeout_ms = 3000;
    EXPECT_EQ(runner::feedback_lines(-4000, true)[0].text, "... Wrong ...");
    EXPECT_EQ(runner::feedback_lines(-3000, true)[0].text, "No response");
}

// ---- The texts, through the item language's syntax, on the simulated platform ----

class FeedbackTexts : public SimTest {
protected:
    void SetUp() override {
        start();
        runner::restore_defaults();
        runner::force_job_state(runner::JOB_BUILD_ITEM);
    }
    void TearDown() override {
        runner::set_job_state(runner::JOB_STOPPED);
        SimTest::TearDown();
    }
};

TEST_F(FeedbackTexts, SyntaxAsShown) {
    // A target of 0 means the text carries its own type letter and delimiters, as in a switch; 'C'
    // means that a keyword has already chosen the correct feedback and the text is only the value.
    struct Case {
        const char* what;
        char target;
        std::string text;
        const char* fatal;  // nullptr: none
        const char* shown;  // the correct feedback for RT 523.456
        int duration;
        int line;
    };
    // The space before "-d60" belongs to the text and another goes before the RT, hence the two
    // spaces in "Well done  523.46". The rows with 149 and 150 characters stand on either side of
    // the length limit. A null shown marks the row whose expected text is built in the loop.
    const Case cases[] = {
        {"F switch with options", 0, "C/Well done -d60/", nullptr, "Well done  523.46", 60, 3},
        {"line option", 0, "c/Great-l5/", nullptr, "Great 523.46", 35, 5},
        {"quoted keyword value", 'C', "\"Great\"", nullptr, "Great 523.46", 35, 3},
        {"unquoted keyword value changes nothing", 'C', "Great", nullptr, "Correct 523.46", 35, 3},
        {"149 characters", 0, "C/" + std::string(149, 'x') + "/", nullptr, nullptr, 35, 3},
        {"150 characters", 0, "C/" + std::string(150, 'x') + "/", "Feedback too long, limit 150", "Correct 523.46", 35,
         3},
        {"unknown option", 0, "C/Bad -x3/", "INVALID FEEDBACK PARAMETER", "Correct 523.46", 35, 3},
        {"unknown type", 0, "X/Text/", "INVALID FEEDBACK TYPE", "Correct 523.46", 35, 3},
    };
    for (const Case& c : cases) {
        runner::reset_job_settings();
        runner::diag_clear();
        // A negative result goes with a fatal message as the last diagnostic line. The defaults
        // were restored just before, so finding "Correct 523.46" afterwards proves that a refused
        // text left the old one in place.
        const int used = runner::set_feedback_text(c.target, c.text);
        if (c.fatal) {
            EXPECT_EQ(used, -1) << c.what;
            const auto lines = runner::diag_lines();
            EXPECT_TRUE(!lines.empty() && lines.back() == c.fatal) << c.what;
        } else {
            EXPECT_GE(used, 0) << c.what;
        }
        const std::vector<FeedbackLine> shown = runner::feedback_lines(523.456, true);
        // An assertion that stops the test, because the checks below index both lines.
        ASSERT_EQ(shown.size(), 2u) << c.what;
        if (c.shown) EXPECT_EQ(shown[0].text, c.shown) << c.what;
        else EXPECT_EQ(shown[0].text, std::string(149, 'x') + " 523.46") << c.what;
        // The ending line waits for the duration plus the 2 ticks of the text line: -d60 gives 62,
        // the default 35 gives 37.
        EXPECT_EQ(shown[1].delay_ticks, c.duration + 2) << c.what;
        EXPECT_EQ(shown[0].row, c.line) << c.what;
    }
}

TEST_F(FeedbackTexts, ClearFeedbackShowsNothingButTakesItsDuration) {
    runner::JobSettings& st = job_settings();
    st.correct_feedback.clear();
    st.wrong_feedback.clear();
    st.too_late_feedback.clear();
    // With the time left out as well, the first line is truly empty; otherwise the RT would still
    // be written after the cleared text.
    st.job_flags |= runner::kFlagNoFeedbackTime;
    const std::vector<FeedbackLine> want = {{3, 0x2, 2, ""}, {3, kEnd, 37, ""}};
    EXPECT_EQ(runner::feedback_lines(523.4, true), want);
}

// ---- The step ----

std::vector<FeedbackLine> g_queued;
int g_fail_from = -1;  // the n-th queued line (from 0) and every later one fail
bool record_line(int64_t, int row, uint32_t flags, int delay, const std::string& text) {
    // The size is read before the line is added, so it is the index of this call. With g_fail_from
    // at 1 the first line succeeds and the second fails. Failed lines are stored too, so g_queued
    // counts attempts, not successes.
    const bool ok = g_fail_from < 0 || int(g_queued.size()) < g_fail_from;
    g_queued.push_back({row, flags, delay, text});
    return ok;
}

class FeedbackStep : public ::testing::Test {
protected:
    // Tests also call this by hand between rows, so it has to reset everything a step changes: the
    // queue, the failure index, the in-flight count, the item number and the state.
    void SetUp() override {
        runner::restore_defaults();
        runner::set_text_line_queue(record_line);
        g_queued.clear();
        g_fail_from = -1;
        runner::job_flags.items_in_flight.store(0);
        runner::job_flags.current_item.store(12);
        runner::job().cr_indicator = runner::kExpectPositive;
        runner::force_job_state(runner::JOB_FEEDBACK);
    }
    void TearDown() override {
        runner::set_text_line_queue(nullptr);
        runner::job_flags.items_in_flight.store(0);
        runner::set_job_state(runner::JOB_STOPPED);
        runner::item_result_reset();
    }
    // The item's window closed and was judged with rt.
    void judged(double rt) { ASSERT_TRUE(runner::rt_store_put(runner::job_flags.current_item.load(), rt)); }
};

TEST_F(FeedbackStep, CountsTheDisplayInFlightOnlyWhenItsEndIsQueued) {
    // The count may rise only if the ending line was accepted, since that line is what closes the
    // display. With fail_from at 1 the text is queued but its end is not, so in_flight stays 0
    // although two lines were tried.
    struct Case {
        const char* what;
        uint32_t flags;
        int fail_from;
        size_t queued;
        int in_flight;
    };
    const Case cases[] = {
        {"shown", 0, -1, 2, 1},
        {"nothing renders", 0, 0, 2, 0},
        {"the ending line fails to render", 0, 1, 2, 0},
        {"suppressed", runner::kFlagCorrectFeedbackOnly, -1, 0, 0},
    };
    for (const Case& c : cases) {
        // The fixture runs this once per test, not once per row; without the call the lines and
        // the count of the previous row would carry over.
        SetUp();
        job_settings().job_flags = c.flags;
        g_fail_from = c.fail_from;
        judged(-523.4);
        runner::feedback_step();
        EXPECT_EQ(g_queued.size(), c.queued) << c.what;
        EXPECT_EQ(runner::job_flags.items_in_flight.load(), c.in_flight) << c.what;
        EXPECT_EQ(runner::job_state.load(), runner::JOB_NEXT_ITEM) << c.what;
        EXPECT_EQ(runner::job_flags.current_item.load(), 12) << c.what;
    }
}

TEST_F(FeedbackStep, ResponseContingentPartsCountAsItems) {
    // NOFEEDBACK keeps display lines out of the test, so only the item number and the next state
    // are at stake.
    job_settings().job_flags = runner::kFlagResponseContingent | runner::kFlagNoFeedback;
    judged(400.0);
    runner::feedback_step();
    EXPECT_EQ(runner::job_flags.current_item.load(), 13);
    EXPECT_EQ(runner::job_state.load(), runner::JOB_NEXT_ITEM);

    // An unmarked part does not advance the number.
    SetUp();
    job_settings().job_flags = runner::kFlagResponseContingent | runner::kFlagNoFeedback;
    runner::job().cr_indicator = runner::kExpectNone;
    runner::feedback_step();
    EXPECT_EQ(runner::job_flags.current_item.load(), 12);
}

}  // namespace
