// Display errors: recording into the ten slots, the report sentences and probable causes, the
// spool notes, clearing, the time-critical filter, frame names; the statistics and sleeping
// displays' lines.
#include "runner/present/display_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/base/job_settings.h"
#include "runner/base/frame.h"
#include "runner/base/diag.h"
#include "runner/shell/job.h"
#include "tests/support/sim_fixture.h"

namespace {

using Lines = std::vector<std::string>;
using runner::kDisplayErrorLate;
using runner::kDisplayErrorRefusedFlips;

// Records timing errors, late flips and sleeps by hand and compares the resulting text line by
// line. Errors wait in slots until a report prints and frees them, while the statistics live
// beside them and feed the causes: an error takes over the latest late flip when it is recorded,
// so the order of the calls matters. SetUp() empties all of this once per test, and loops over
// cases have to reset the errors and clear the printed lines themselves. The last tests build the
// lines of the two timing displays, which are returned to the caller and not printed.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Filled only while collect_note() is installed as the note sink, which one test does.
std::vector<std::string> g_notes;
void collect_note(const std::string& note) { g_notes.push_back(note); }

int g_video_reports = 0;
// Prints a line besides counting, so that its place after the error lines can be checked.
void count_video_report() {
    ++g_video_reports;
    runner::diag_print("video report");
}

class DisplayErrors : public SimTest {
protected:
    void SetUp() override {
        start();
        runner::reset_job_settings();
        runner::display_errors_reset();
        // Without a video report an error gives a fixed number of lines, which the tests count on.
        runner::display_error_set_video_report(nullptr);
        // The causes weigh the lateness of a callback against this interval: 20 ms late at 16.7 ms
        // per refresh is a little over one tick.
        runner::job().tuning.refresh_ms = 16.7;
        // Tests compare the complete list of printed lines, so it has to start out empty.
        runner::diag_clear();
        g_notes.clear();
        g_video_reports = 0;
    }
    void TearDown() override {
        // The hooks are global and would go on being called in later tests. They are removed
        // before the base class takes down the simulation.
        runner::diag_set_note_sink(nullptr);
        runner::display_error_set_video_report(nullptr);
        runner::display_errors_reset();
        runner::diag_clear();
        SimTest::TearDown();
    }
    static runner::Frame frame(const std::string& text, uint32_t flags = 0) {
        runner::Frame f;
        f.own_text = text;
        // The length is a field of its own and has to match the text.
        f.text_length = static_cast<int>(text.size());
        f.flags = flags;
        return f;
    }
    // A late error of one tick on frame "F" in item 1 at tick 10, 100 ms.
    static bool record_late(const runner::Frame& f) {
        // No critical ticks are passed, so the only cause such an error can show is a late flip
        // recorded before it.
        return runner::display_error_record(1, f, kDisplayErrorLate, 1, 0, 10, 100.0);
    }
};

// Each error prints a header, a sentence for its kind, the duration line and then its causes.
// Skipped ticks bring the line about another process; a late flip adds to it or stands alone.
TEST_F(DisplayErrors, ReportSentencesAndCauses) {
    struct Case {
        const char* name;
        int kind;
        // Its meaning depends on the kind: ticks for a late frame, where 3.9 is printed as 3, and
        // milliseconds for refused flips.
        double value;
        int critical_ticks;
        // Counts as a cause only above 1 ms. With skipped ticks it is turned into ticks: 20 / 16.7
        // + 1 is about 2.2, which covers an error of 2 ticks but only exaggerates one of 5.
        double late_flip_ms;  // 0: no late flip recorded
        Lines expected;       // after the header line and before the duration line
        Lines causes;         // after the duration line
    };
    const std::vector<Case> cases = {
        {"one tick late, flip 0.5 ms late: no cause", kDisplayErrorLate, 1, 0, 0.5,
         {"  moved into video memory 1 tick late"}, {}},
        {"ticks plural, value taken as an integer", kDisplayErrorLate, 3.9, 0, 0.0,
         {"  moved into video memory 3 ticks late"}, {}},
        {"refused flips with two decimals", kDisplayErrorRefusedFlips, 12.5, 0, 0.0,
         {"  12.50ms of refused video flips occured"}, {}},
        {"late callback alone", kDisplayErrorLate, 1, 0, 3.25,
         {"  moved into video memory 1 tick late"},
         {"  -- due to msec callback being 3.25ms late"}},
        {"late flip of exactly 1 ms is no cause", kDisplayErrorLate, 1, 0, 1.0,
         {"  moved into video memory 1 tick late"}, {}},
        {"skipped ticks, callback explains it: 20/16.7+1 >= 2", kDisplayErrorLate, 2, 2, 20.0,
         {"  moved into video memory 2 ticks late"},
         {"  -- possibly caused by another process taking 2 ticks",
          "  -- but more than likely due to msec callback being 20.00ms late"}},
        {"skipped ticks, callback only exaggerates: 20/16.7+1 < 5", kDisplayErrorLate, 5, 2, 20.0,
         {"  moved into video memory 5 ticks late"},
         {"  -- possibly caused by another process taking 2 ticks",
          "  -- exaggerated by msec callback being 20.00ms late"}},
        {"one skipped tick, no late flip", kDisplayErrorLate, 1, 1, 0.5,
         {"  moved into video memory 1 tick late"},
         {"  -- possibly caused by another process taking 1 tick"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runner::display_errors_reset();
        runner::diag_clear();
        // Has to come before the error is recorded, since the error takes its lateness at that
        // moment.
        if (c.late_flip_ms > 0) runner::display_stats_late_flip(c.late_flip_ms);
        ASSERT_TRUE(runner::display_error_record(3, frame("Hello"), c.kind, c.value, c.critical_ticks, 74, 1234.567));
        runner::display_error_report();

        // Times are rounded to two decimals, so 1234.567 is printed as 1234.57.
        Lines expected = {"Display error at msec 1234.57, tick 74 in item 3, frame \"Hello\""};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        expected.push_back("   (previous frame's duration will have been longer)");
        expected.insert(expected.end(), c.causes.begin(), c.causes.end());
        EXPECT_EQ(runner::diag_lines(), expected);
    }
}

// With an interval of 16.7 these numbers would read as exaggerated, since 20 / 16.7 + 1 is less
// than 9. Without an interval there is no such comparison, and the callback gets the full blame.
TEST_F(DisplayErrors, NoRefreshIntervalNeverDividesByZero) {
    runner::job().tuning.refresh_ms = 0.0;
    runner::display_stats_late_flip(20.0);
    ASSERT_TRUE(runner::display_error_record(1, frame("F"), kDisplayErrorLate, 9, 2, 10, 100.0));
    runner::display_error_report();
    Lines lines = runner::diag_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "  -- but more than likely due to msec callback being 20.00ms late");
}

// The first ten errors are kept and later ones refused, so the report shows F0 to F9. The closing
// line appears once all the slots are taken, which is already so with ten errors.
TEST_F(DisplayErrors, TenSlotsAndTheOverflowLine) {
    struct Case {
        int errors;
        int reported;
        bool more_line;
    };
    const std::vector<Case> cases = {{9, 9, false}, {10, 10, true}, {11, 10, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errors);
        runner::display_errors_reset();
        runner::diag_clear();
        for (int i = 0; i < c.errors; ++i) {
            // Frame name, tick and time all follow from the index, so each reported header shows
            // which error it belongs to.
            bool stored = runner::display_error_record(2, frame("F" + std::to_string(i)), kDisplayErrorLate, 1, 0, i,
                                                        10.0 * i);
            EXPECT_EQ(stored, i < runner::kDisplayErrorSlots) << i;
        }
        runner::display_error_report();
        Lines lines = runner::diag_lines();
        // Three lines per error, as no cause is recorded: 27 for nine errors, and 30 plus the
        // closing line for ten or eleven.
        ASSERT_EQ(lines.size(), static_cast<size_t>(3 * c.reported + (c.more_line ? 1 : 0)));
        for (int i = 0; i < c.reported; ++i) {
            EXPECT_EQ(lines[3 * i], "Display error at msec " + std::to_string(10 * i) + ".00, tick " +
                                        std::to_string(i) + " in item 2, frame \"F" + std::to_string(i) + "\"");
        }
        if (c.more_line) {
            EXPECT_EQ(lines.back(), "There were more than 10 display errors");
        }
    }
}

// Reporting is what makes room again: the eleventh error is refused, but after a report the next
// one is taken, and only that one is printed.
TEST_F(DisplayErrors, ReportFreesTheSlots) {
    for (int i = 0; i < runner::kDisplayErrorSlots; ++i) ASSERT_TRUE(record_late(frame("F")));
    EXPECT_FALSE(record_late(frame("F")));
    runner::display_error_report();

    runner::diag_clear();
    runner::display_error_report();
    EXPECT_TRUE(runner::diag_lines().empty()) << "a second report has nothing to say";

    EXPECT_TRUE(record_late(frame("again")));
    runner::display_error_report();
    Lines lines = runner::diag_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Display error at msec 100.00, tick 10 in item 1, frame \"again\"");
}

// Puts something into every kind of state first, namely an error, a critical error, a late flip
// and a sleep, because one reset has to clear them all.
TEST_F(DisplayErrors, ResetDropsUnreportedErrors) {
    ASSERT_TRUE(record_late(frame("F")));
    runner::display_stats_critical_error(3);
    runner::display_stats_late_flip(4.0);
    ASSERT_TRUE(runner::sleep_record_add(5, 5.1));
    runner::display_errors_reset();

    runner::display_error_report();
    EXPECT_TRUE(runner::diag_lines().empty());
    runner::DisplayTimingStats st = runner::display_timing_stats();
    EXPECT_EQ(st.critical_errors, 0);
    EXPECT_EQ(st.biggest_critical_ticks, 0);
    EXPECT_EQ(st.late_flip_errors, 0);
    EXPECT_EQ(st.biggest_late_flip_ms, 0.0);
    EXPECT_TRUE(runner::sleep_records().empty());
}

// Every line of an error goes to the sink as a note of its own, with a line break and an
// exclamation mark in front. The printed lines have no such prefix.
TEST_F(DisplayErrors, LinesAreSpoolNotesAndVideoReportFollows) {
    runner::diag_set_note_sink(collect_note);
    runner::display_error_set_video_report(count_video_report);
    ASSERT_TRUE(runner::display_error_record(4, frame("X"), kDisplayErrorRefusedFlips, 12.5, 0, 7, 50.0));
    runner::display_error_report();
    EXPECT_EQ(g_notes, (Lines{"\n!  Display error at msec 50.00, tick 7 in item 4, frame \"X\"",
                              "\n!    12.50ms of refused video flips occured",
                              "\n!     (previous frame's duration will have been longer)"}));
    Lines lines = runner::diag_lines();
    // Three lines for the error and one from the video report, which did not go to the sink.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.back(), "video report");

    // No error is left at this point, yet the video report is called again.
    runner::display_error_report();
    EXPECT_EQ(g_video_reports, 2) << "the video counts end every report, errors or not";
}

// The mark on a frame counts only if the job uses marking. Otherwise an unmarked frame would never
// be recorded in a job that knows no marks.
TEST_F(DisplayErrors, TimeCriticalFilter) {
    struct Case {
        const char* name;
        bool job_marks;
        uint32_t frame_flags;
        bool recorded;
    };
    const std::vector<Case> cases = {
        {"no marking in the job: every frame", false, 0, true},
        {"marking in use, frame unmarked", true, 0, false},
        {"marking in use, frame marked", true, runner::kFrameTimeCritical, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runner::display_errors_reset();
        runner::job_settings().time_critical_frames = c.job_marks;
        // A frame that is filtered out gives false, the same result as full slots, so the slots
        // are emptied in each round.
        EXPECT_EQ(record_late(frame("F", c.frame_flags)), c.recorded);
    }
}

// Names are the frame's text without its RTF formatting. The space that ends a control word goes
// with it, while the one after the closing brace stays, which gives "Hello World".
TEST_F(DisplayErrors, FrameNames) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // In the fourth case 60 control words of 6 characters make 360 characters before the text.
    // Cutting to 150 first would leave nothing of the 140 letters.
    const std::vector<Case> cases = {
        {"formatting removed", "{\\b\\fs40 Hello} \\i World", "Hello World"},
        {"escaped byte kept", "caf\\'e9", "caf\xe9"},
        {"cut to 150 after the formatting is removed", "{\\b " + std::string(200, 'a') + "}", std::string(150, 'a')},
        {"formatting does not count against the 150", repeat("\\fs20 ", 60) + std::string(140, 'b'),
         std::string(140, 'b')},
        {"a dangling escape at the end is harmless", "end\\", "end"},
        {"no text", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runner::display_errors_reset();
        runner::diag_clear();
        ASSERT_TRUE(record_late(frame(c.text)));
        runner::display_error_report();
        Lines lines = runner::diag_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "Display error at msec 100.00, tick 10 in item 1, frame \"" + c.expected + "\"");
    }
}

// Each error keeps the lateness that was current when it was recorded. Were it looked up at the
// time of the report, both would show 7.50.
TEST_F(DisplayErrors, RecordTakesTheMostRecentLateFlip) {
    runner::display_stats_late_flip(5.0);
    ASSERT_TRUE(record_late(frame("A")));
    runner::display_stats_late_flip(7.5);
    ASSERT_TRUE(record_late(frame("B")));
    runner::display_error_report();
    Lines lines = runner::diag_lines();
    // Four lines per error, the fourth being its cause, hence the indexes 3 and 7.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[3], "  -- due to msec callback being 5.00ms late");
    EXPECT_EQ(lines[7], "  -- due to msec callback being 7.50ms late");
}

// A late flip blames the frames of its own item only: once the next item is queued, its
// errors carry no callback lateness until one of its own flips comes late.
TEST_F(DisplayErrors, LateFlipOfAnEarlierItemIsNotBlamed) {
    runner::display_stats_late_flip(5.0);
    ASSERT_TRUE(record_late(frame("A")));
    // Only this call marks the change of item. All three errors are recorded under item number 1,
    // so the number plays no part in it.
    runner::display_errors_item_start();
    ASSERT_TRUE(record_late(frame("B")));
    runner::display_stats_late_flip(2.5);
    ASSERT_TRUE(record_late(frame("C")));
    runner::display_error_report();
    const Lines lines = runner::diag_lines();
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[3], "  -- due to msec callback being 5.00ms late");
    EXPECT_EQ(lines[4], "Display error at msec 100.00, tick 10 in item 1, frame \"B\"");
    EXPECT_EQ(lines[7], "Display error at msec 100.00, tick 10 in item 1, frame \"C\"");
    EXPECT_EQ(lines[10], "  -- due to msec callback being 2.50ms late");
    EXPECT_EQ(runner::display_timing_stats().recent_late_flip_ms, 2.5) << "the run's statistics keep every flip";
}

// Flags of the one-flip displays.
constexpr uint32_t kFirst = runner::kFrameComposed | runner::kFrameDisplayOnly;
// Both displays are sent as one frame per line. Those after the first carry kFrameNoErase, and the
// last has kFrameLastOfItem in place of kFrameComposed.
constexpr uint32_t kMiddle = runner::kFrameComposed | runner::kFrameNoErase | runner::kFrameDisplayOnly;
constexpr uint32_t kLast = runner::kFrameLastOfItem | runner::kFrameDisplayOnly | runner::kFrameNoErase;

TEST_F(DisplayErrors, StatisticsDisplay) {
    // The bigger value comes first in both pairs, so that the most recent and the biggest differ:
    // 3 against 5 ticks, and 2.50 against 7.25 ms.
    runner::display_stats_critical_error(5);
    runner::display_stats_critical_error(3);
    runner::display_stats_late_flip(7.25);
    runner::display_stats_late_flip(2.5);

    // The arguments are the current time, the number of ticks and the time of the first tick. The
    // average is (1700.004 - 33.3) / 100, printed as 16.667.
    std::vector<runner::TimingDisplayLine> lines = runner::statistics_display_lines(1700.004, 100, 33.3);
    Lines expected = {
        "Millisectime 1700.00",
        "Video Retraces 100",
        "msecs/retrace 16.667",
        "Critical errors 2",
        "Most recent critical error 3 ticks",
        "Biggest critical error 5 ticks",
        "Late Flip critical errors 2",
        "Most recent Late Flip critical error 2.50ms",
        "Biggest Late Flip critical error 7.25ms",
    };
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].text, expected[i]);
        // Nine lines are centred on row 0, from -4 to 4.
        EXPECT_EQ(lines[i].row, static_cast<int>(i) - 4);
        uint32_t flags = i == 0 ? kFirst : i + 1 == lines.size() ? kLast : kMiddle;
        EXPECT_EQ(lines[i].flags, flags);
        // Only the last line waits, for 2 ticks. The lines before it have no delay, so that they
        // belong to the same flip.
        EXPECT_EQ(lines[i].delay_ticks, i + 1 == lines.size() ? 2 : 0);
    }
}

TEST_F(DisplayErrors, StatisticsDisplayBeforeTheFirstTick) {
    // Before tick 1 there is no time of tick 1 and no tick to divide by.
    std::vector<runner::TimingDisplayLine> lines = runner::statistics_display_lines(12.0, 0, 0.0);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[1].text, "Video Retraces 0");
    // Zero ticks give an average of 0.000 and not the result of a division by zero, and all nine
    // lines are still there.
    EXPECT_EQ(lines[2].text, "msecs/retrace 0.000");
}

// Sleeps are grouped by requested length and listed from the longest to the shortest, whatever the
// order in which they were added.
TEST_F(DisplayErrors, SleepingDisplay) {
    EXPECT_TRUE(runner::sleeping_display_lines().empty()) << "nothing without a recorded sleep";

    ASSERT_TRUE(runner::sleep_record_add(3, 3.5));
    std::vector<runner::TimingDisplayLine> one = runner::sleeping_display_lines();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].text, "Sleeping Interval of 3ms requested 1 time, av. sleep 3.50ms");
    EXPECT_EQ(one[0].row, 0);
    // A single line is first and last at once, so unlike kLast it goes without kFrameNoErase.
    EXPECT_EQ(one[0].flags, runner::kFrameLastOfItem | runner::kFrameDisplayOnly);
    EXPECT_EQ(one[0].delay_ticks, 2);

    ASSERT_TRUE(runner::sleep_record_add(7, 7.0));
    ASSERT_TRUE(runner::sleep_record_add(1, 1.2));
    ASSERT_TRUE(runner::sleep_record_add(7, 7.5));
    ASSERT_TRUE(runner::sleep_record_add(5, 5.0));
    // Joins the sleep of 3 ms recorded at the start of the test, which gives (3.5 + 4.5) / 2 =
    // 4.00 over 2 requests.
    ASSERT_TRUE(runner::sleep_record_add(3, 4.5));
    std::vector<runner::TimingDisplayLine> four = runner::sleeping_display_lines();
    struct Expect {
        const char* text;
        int row;
        uint32_t flags;
        int delay;
    };
    const std::vector<Expect> expected = {
        {"Sleeping Interval of 7ms requested 2 times, av. sleep 7.25ms", -2, kFirst, 0},
        {"Sleeping Interval of 5ms requested 1 time, av. sleep 5.00ms", -1, kMiddle, 0},
        {"Sleeping Interval of 3ms requested 2 times, av. sleep 4.00ms", 0, kMiddle, 0},
        {"Sleeping Interval of 1ms requested 1 time, av. sleep 1.20ms", 1, kLast, 2},
    };
    ASSERT_EQ(four.size(), expected.size());
    for (size_t i = 0; i < four.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(four[i].text, expected[i].text);
        // The first row is minus half the number of lines: four lines take rows -2 to 1, while the
        // single line above was at row 0.
        EXPECT_EQ(four[i].row, expected[i].row);
        EXPECT_EQ(four[i].flags, expected[i].flags);
        EXPECT_EQ(four[i].delay_ticks, expected[i].delay);
    }
}

TEST_F(DisplayErrors, SleepRecordsFullSwitchTestModeOff) {
    // Any mode other than 0 would do to show the switch, but it has to be set before the records
    // run full.
    runner::job_settings().test_mode = 4;
    // Each round adds a new length, starting at 1, so this counts the distinct lengths that fit.
    // The first refusal ends the loop and also switches the test mode off.
    int added = 0;
    while (runner::sleep_record_add(added + 1, 1.0)) ++added;
    // Only a lower bound is checked, so the table may grow without a change here.
    EXPECT_GT(added, 20) << "room for every sleep length a tuning allows";
    EXPECT_EQ(runner::job_settings().test_mode, 0);
    // Being full shuts out new lengths only. Length 1 was added first, so its record is at index 0
    // and now counts 2.
    EXPECT_TRUE(runner::sleep_record_add(1, 1.0)) << "a known length still counts";
    EXPECT_EQ(runner::sleep_records()[0].count, 2);
}

}  // namespace
