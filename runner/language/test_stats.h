// Test-mode statistics: latencies binned to a tenth of a millisecond, printed as a mean and
// standard deviation and one line per bin.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace runner {

// Adds x (ms) to the bin x * 10 truncated. Any thread, the millisecond handler included: no
// lock, and an allocation only for a new bin (its failure switches the test mode off).
void add_test_value(double x);

// Frees every bin. Only while nothing adds (the test mode is off, or the callback stopped).
void clear_test_mode_stats();

// The result lines with the given prefix and title: "Mean ... Standard Deviation" first, then
// one line per bin by count (highest first), equal counts by value (lowest first). Empty when
// nothing was added.
std::vector<std::string> test_mode_result_lines(const std::string& prefix, const std::string& title);

// "Test Mode %d results" and the result lines (no prefix, the job's title) in the diagnostic
// list; nothing when nothing was added.
void print_test_mode_results();

// One line of the on-screen showing of the results, for queue_text_line.
struct TestStatsScreenLine {
    int row;           // text row: 0, +1, -1, +2, -2, ...
    uint32_t flags;    // frame flags
    int delay_ticks;
    std::string text;
};

inline constexpr const char* kTestStatsScreenPrefix = "\\fs10 ";

// The on-screen showing: the result lines with the prefix "\fs10 ", every line but the last
// composed into the display (0x1002 for the first, 0x100A for the others, no delay), the last
// one with no erase, display only and last frame (0x0B) after 2 ticks. Empty when nothing was
// added. The caller skips the showing while items are in flight and counts it as one.
std::vector<TestStatsScreenLine> test_mode_screen_lines();

// Bins and their counts, in list order (for tests and reports).
struct TestStatsBin {
    int key;    // tenths of a millisecond
    int count;
};
std::vector<TestStatsBin> test_mode_bins();

}  // namespace runner
