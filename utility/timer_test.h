// The millisecond timer test: the interval recorder (a histogram of the intervals between
// millisecond callbacks in 0.1 ms steps, in order of first appearance), its statistics and
// result lines, the backwards check, and the timebase benchmark.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace utility {

// Entries live in a pool made before the callback starts: the callback never allocates.
inline constexpr int kIntervalEntries = 4096;

struct IntervalEntry {
    int32_t tenths = 0;  // written before the entry is published
    // Written by the callback thread, read by the UI thread.
    std::atomic<uint32_t> count{0};
};

struct IntervalRecorder {
    IntervalEntry entries[kIntervalEntries];
    // Entries published (the callback appends, the UI thread reads up to it).
    std::atomic<int> used{0};
    // Intervals that found no free entry (a pool of kIntervalEntries distinct intervals):
    // counted by the callback thread, read by the UI thread.
    std::atomic<uint32_t> dropped{0};
    // The callback thread's own (the UI thread resets them only while no callback runs): the
    // previous tick in tenths (0 before the first call) and time.
    int64_t previous_tick = 0;
    double previous_ms = 0.0;
    // Set by the callback when the timebase went backwards (ms), cleared by the UI thread.
    std::atomic<double> backwards_ms{0.0};
};

// Empties it (only while no callback runs).
void recorder_reset(IntervalRecorder* r);
// One callback at time now (ms of the timebase).
void recorder_record(IntervalRecorder* r, double now_ms);

// A copy of the histogram for showing: (tenths, count) in order of first appearance.
struct Bin {
    int32_t tenths;
    uint32_t count;
};
std::vector<Bin> recorder_bins(const IntervalRecorder& r);

struct IntervalStats {
    double mean_ms = 0.0;
    double sd_ms = 0.0;  // population standard deviation
    uint64_t n = 0;
};
IntervalStats interval_stats(const std::vector<Bin>& bins);
// "Mean: %.2fms, Standard Deviation: %.2fms"
std::string stats_text(const IntervalStats& s);
// "%d.%dms %d time%s" per bin, in the order given.
std::vector<std::string> bin_lines(const std::vector<Bin>& bins);
// The same bins by descending count, the earlier first among equal counts.
std::vector<Bin> bins_by_count(std::vector<Bin> bins);
// "Performance Counter went backwards by %.4fms!\n..."
std::string backwards_text(double ms);

// The panel's texts: the minimum period "%d ms" (with the warning to show when it is above
// 1 ms, else empty) and the counter's frequency "%d Hz".
std::string min_period_text(unsigned ms, std::string* warning);
std::string frequency_text(int64_t hz);
// The update timer's event (every 50 ms while the test runs): true on every 20th (once a second)
// when results are to be shown automatically.
bool update_shows_results(int* events, bool automatic);

// ---- On the platform ----

// Starts the millisecond callback with the recorder (emptied first); false when it cannot start
// (the timebase reports why). Stop it before the recorder goes.
bool recorder_start(IntervalRecorder* r);
void recorder_stop();

struct TimerTestResult {
    bool ran = false;
    unsigned min_period_ms = 0;
    int64_t frequency = 0;
    std::vector<Bin> bins;
    IntervalStats stats;
    double backwards_ms = 0.0;  // > 0: the test stopped at a backwards step
    uint32_t dropped = 0;
    int polls_per_ms = 0;       // benchmark: timebase reads in one millisecond, less one
    double arithmetic_ms = 0.0; // benchmark: 10000 steps
};

// The whole test as the panel's Start, Stop and Benchmark make it: seconds of callbacks.
bool run_timer_test(double seconds, TimerTestResult* result);
// The lines the batch form prints.
std::vector<std::string> timer_test_lines(const TimerTestResult& r);

}  // namespace utility
