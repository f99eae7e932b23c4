// Test-mode statistics: binning, mean and deviation, line texts and order, the diagnostic
// print, the on-screen lines, and adders on several threads.
#include "runner/language/job_record.h"
#include "runner/language/test_stats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runner/base/job_settings.h"
#include "runner/base/diag.h"
#include "runner/shell/job_runtime.h"

namespace {

using Lines = std::vector<std::string>;

// The tests share process-wide state: values go in through add_test_value, land in bins, and come
// back as result lines, diagnostic lines, screen lines or raw bins. The exact counts expected
// below hold only if no values are left from an earlier test.
class TestStats : public ::testing::Test {
protected:
    void SetUp() override {
        runner::restore_defaults();
    }
    // Restoring again afterwards keeps the test mode and title set by one test from reaching
    // whatever runs next in the same process.
    void TearDown() override { SetUp(); }
    static void add(const std::vector<double>& values) {
        for (double v : values) runner::add_test_value(v);
    }
};

TEST_F(TestStats, ResultLines) {
    struct Case {
        const char* name;
        std::vector<double> values;
        Lines expected;
    };
    // Mean and deviation are taken from the binned tenths, not the raw values: 1.04 and 1.06 both
    // count as 1.0, so the mean is 1.00 and not 1.05. The deviation divides by the number of
    // values: for 1, 4, 1, 2 the squares sum to 6, and the root of 6/4 is 1.22.
    const std::vector<Case> cases = {
        {"1.04 and 1.06 share the bin of 1.0",
         {1.04, 1.06},
         {"T Mean: 1.00, Standard Deviation: 0.00", "T of 1.0ms happened 2 times"}},
        {"mean and population deviation; singular for one",
         {1.0, 4.0, 1.0, 2.0},
         {"T Mean: 2.00, Standard Deviation: 1.22", "T of 1.0ms happened 2 times", "T of 2.0ms happened 1 time",
          "T of 4.0ms happened 1 time"}},
        {"highest count first, equal counts by increasing value",
         {3.0, 1.0, 2.0, 2.0, 3.0},
         {"T Mean: 2.20, Standard Deviation: 0.75", "T of 2.0ms happened 2 times", "T of 3.0ms happened 2 times",
          "T of 1.0ms happened 1 time"}},
        {"tenths are truncated", {0.09, 12.37}, {"T Mean: 6.15, Standard Deviation: 6.15", "T of 0.0ms happened 1 time",
                                                 "T of 12.3ms happened 1 time"}},
        {"negative values keep their sign in front",
         {-1.5, -0.5},
         {"T Mean: -1.00, Standard Deviation: 0.50", "T of -1.5ms happened 1 time", "T of -0.5ms happened 1 time"}},
        {"nothing added, nothing printed", {}, {}},
    };
    for (const Case& c : cases) {
        // SetUp runs once for the whole table, so without this the bins of one case would add to
        // the next.
        runner::clear_test_mode_stats();
        add(c.values);
        EXPECT_EQ(runner::test_mode_result_lines("", "T"), c.expected) << c.name;
    }
}

TEST_F(TestStats, PrintGoesToTheDiagnosticListUnderItsHeading) {
    runner::job_settings().test_mode = 6;
    runner::job_settings().test_mode_title = "Positive Response Latency";
    runner::print_test_mode_results();
    // With no values even the heading is left out.
    EXPECT_TRUE(runner::diag_lines().empty()) << "nothing without values";
    // Both values truncate to 250.0, giving one bin with count 2.
    add({250.0, 250.04});
    runner::print_test_mode_results();
    EXPECT_EQ(runner::diag_lines(), (Lines{"Test Mode 6 results",
                                           "Positive Response Latency Mean: 250.00, Standard Deviation: 0.00",
                                           "Positive Response Latency of 250.0ms happened 2 times"}));
    runner::clear_test_mode_stats();
    EXPECT_TRUE(runner::test_mode_bins().empty());
}

TEST_F(TestStats, ScreenLinesAlternateRowsAndEndWithTheLastFrame) {
    runner::job_settings().test_mode_title = "RT Latency";
    add({400.0, 410.0, 410.0});
    const std::vector<runner::TestStatsScreenLine> lines = runner::test_mode_screen_lines();
    struct Expected {
        int row;
        uint32_t flags;
        int delay;
        const char* text;
    };
    // The summary comes first, then one line per bin. The last line differs from the others: it
    // alone has a delay, and its flags gain 0x01 and lack 0x1000.
    const std::vector<Expected> expected = {
        {0, 0x1002, 0, "\\fs10 RT Latency Mean: 406.67, Standard Deviation: 4.71"},
        {1, 0x100A, 0, "\\fs10 RT Latency of 410.0ms happened 2 times"},
        {-1, 0x0B, 2, "\\fs10 RT Latency of 400.0ms happened 1 time"},
    };
    // Must stop the test on a mismatch, since the loop indexes both lists by the same i.
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].row, expected[i].row) << i;
        EXPECT_EQ(lines[i].flags, expected[i].flags) << i;
        EXPECT_EQ(lines[i].delay_ticks, expected[i].delay) << i;
        EXPECT_EQ(lines[i].text, expected[i].text) << i;
    }
    // The earlier bins stay, so there are four distinct values plus the summary line.
    add({1.0, 2.0});  // five lines: rows 0, 1, -1, 2, -2
    std::vector<int> rows;
    for (const runner::TestStatsScreenLine& l : runner::test_mode_screen_lines()) rows.push_back(l.row);
    EXPECT_EQ(rows, (std::vector<int>{0, 1, -1, 2, -2}));
    runner::clear_test_mode_stats();
    EXPECT_TRUE(runner::test_mode_screen_lines().empty());
}

// The millisecond handler and input threads add at once: no value is lost and no key gets
// two bins (run under ThreadSanitizer).
TEST_F(TestStats, AddersOnSeveralThreadsLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            // The values cycle through keys 0 to 6, so the threads contend for the same few bins.
            // The added 0.01 keeps each value off a bin edge, where rounding could truncate it
            // into the bin below.
            for (int i = 0; i < kEach; ++i) runner::add_test_value((i % 7) / 10.0 + 0.01);
        });
    }
    // All adders must have finished before the bins are read, or the counts would be partial.
    for (std::thread& t : threads) t.join();
    std::vector<int> count_of(7, 0);
    for (const runner::TestStatsBin& b : runner::test_mode_bins()) {
        // The key is used as an index into count_of, so the range is asserted first.
        ASSERT_GE(b.key, 0);
        ASSERT_LT(b.key, 7);
        EXPECT_EQ(count_of[b.key], 0) << "a second bin for key " << b.key;
        count_of[b.key] += b.count;
    }
    int total = 0;
    for (int k = 0; k < 7; ++k) {
        // 5000 is 714 full cycles of 7 plus 2, so keys 0 and 1 get 715 values per thread and the
        // others 714: 2860 and 2856 over four threads, 20000 in total.
        EXPECT_EQ(count_of[k], kThreads * (kEach / 7 + (k < kEach % 7 ? 1 : 0))) << k;
        total += count_of[k];
    }
    EXPECT_EQ(total, kThreads * kEach);
}

}  // namespace
