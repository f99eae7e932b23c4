/*
 * Counts latencies in a shared lock-free list of bins keyed by tenths of a millisecond, and turns
 * the counts into result lines. Adding a value walks the list from its head and either raises an
 * existing count or links a new bin at the tail. The result functions copy the bins into a vector,
 * sort it and work out mean and spread from that copy, which feeds either the diagnostic list or
 * the screen layout. Clearing frees the nodes, so it must not overlap an add or a read.
 */
#include "runner/language/test_stats.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "runner/base/job_settings.h"
#include "runner/base/diag.h"

namespace runner {

namespace {

// Bins form an append-only list until cleared: adders find a bin and count it up, or link a
// new one at the end with a compare-exchange, so the millisecond handler and the input
// threads can add at the same time without a lock.
struct Bin {
    // Goes from null to a bin once and then stays until the list is cleared, which lets adders
    // walk it without a lock.
    std::atomic<Bin*> next{nullptr};
    int key = 0;
    std::atomic<int> count{0};
};

struct TestStats {
    std::atomic<Bin*> head{nullptr};
};

TestStats g_stats;

// Truncates toward zero: 12.37 gives 123.7 and so key 123, and bin 0 takes values from both sides
// of zero. The limits come before the cast because converting a double outside the int range is
// undefined.
int key_of(double x) {
    double v = x * 10.0;
    if (v >= double(INT_MAX)) return INT_MAX;
    if (v <= -double(INT_MAX)) return -INT_MAX;
    return int(v);
}

// Tenths as "%d.%d", with the sign in front (so -0.5 is not "0.-5").
std::string tenths_text(int key) {
    char buf[32];
    int64_t k = key;
    snprintf(buf, sizeof buf, "%s%lld.%lld", k < 0 ? "-" : "", (long long)(std::llabs(k) / 10),
             (long long)(std::llabs(k) % 10));
    return buf;
}

// The bins as they stand, by count (highest first), equal counts by key (lowest first).
std::vector<TestStatsBin> ordered_bins() {
    std::vector<TestStatsBin> bins = test_mode_bins();
    std::stable_sort(bins.begin(), bins.end(), [](const TestStatsBin& a, const TestStatsBin& b) {
        if (a.count != b.count) return a.count > b.count;
        return a.key < b.key;
    });
    return bins;
}

}  // namespace

void add_test_value(double x) {
    // NaN would pass both limit checks in key_of and reach the integer conversion.
    if (std::isnan(x)) return;
    const int key = key_of(x);
    std::atomic<Bin*>* link = &g_stats.head;
    Bin* fresh = nullptr;
    for (;;) {
        for (Bin* b = link->load(std::memory_order_acquire); b; b = link->load(std::memory_order_acquire)) {
            if (b->key == key) {
                b->count.fetch_add(1, std::memory_order_relaxed);
                // If another adder linked the same key first, the bin allocated on an earlier pass
                // was never linked, so it is still private and can be freed.
                delete fresh;
                return;
            }
            link = &b->next;
        }
        if (!fresh) {
            fresh = new (std::nothrow) Bin;
            if (!fresh) {
                job_settings().test_mode = 0;
                return;
            }
            fresh->key = key;
            fresh->count.store(1, std::memory_order_relaxed);
        }
        // The exchange succeeds only while the link is still null. Release order makes key and
        // count visible to a thread that loads the pointer with acquire.
        Bin* expected = nullptr;
        if (link->compare_exchange_strong(expected, fresh, std::memory_order_release, std::memory_order_acquire))
            return;
        // Another adder linked a bin here first: walk on from it (it may have our key).
    }
}

void clear_test_mode_stats() {
    Bin* b = g_stats.head.exchange(nullptr, std::memory_order_acq_rel);
    while (b) {
        // The link is read before the node that holds it is freed.
        Bin* next = b->next.load(std::memory_order_relaxed);
        delete b;
        b = next;
    }
}

std::vector<TestStatsBin> test_mode_bins() {
    std::vector<TestStatsBin> out;
    for (Bin* b = g_stats.head.load(std::memory_order_acquire); b; b = b->next.load(std::memory_order_acquire))
        out.push_back({b->key, b->count.load(std::memory_order_relaxed)});
    return out;
}

std::vector<std::string> test_mode_result_lines(const std::string& prefix, const std::string& title) {
    std::vector<std::string> lines;
    const std::vector<TestStatsBin> bins = ordered_bins();
    int64_t total = 0;
    double sum = 0.0;
    for (const TestStatsBin& b : bins) {
        total += b.count;
        // Works from the bin keys, so the mean carries their truncation: 12.37 enters as 12.3.
        sum += b.key / 10.0 * b.count;
    }
    if (total == 0) return lines;
    const double mean = sum / double(total);
    double squares = 0.0;
    for (const TestStatsBin& b : bins) {
        const double d = b.key / 10.0 - mean;
        squares += d * d * b.count;
    }
    // Divides by the full count, not one less: one value each of 10.0 and 12.0 gives mean 11.00,
    // squares 2 and a deviation of 1.00.
    const double sd = std::sqrt(squares / double(total));

    char buf[512];
    snprintf(buf, sizeof buf, "%s%s Mean: %.2f, Standard Deviation: %.2f", prefix.c_str(), title.c_str(), mean, sd);
    lines.push_back(buf);
    for (const TestStatsBin& b : bins) {
        if (b.count == 0) continue;
        snprintf(buf, sizeof buf, "%s%s of %sms happened %d time%s", prefix.c_str(), title.c_str(),
                 tenths_text(b.key).c_str(), b.count, b.count == 1 ? "" : "s");
        lines.push_back(buf);
    }
    return lines;
}

void print_test_mode_results() {
    const JobSettings& s = job_settings();
    const std::vector<std::string> lines = test_mode_result_lines("", s.test_mode_title);
    if (lines.empty()) return;
    diag_print("Test Mode %d results", s.test_mode.load());
    for (const std::string& line : lines) diag_print("%s", line.c_str());
}

std::vector<TestStatsScreenLine> test_mode_screen_lines() {
    std::vector<TestStatsScreenLine> out;
    const std::vector<std::string> lines = test_mode_result_lines(kTestStatsScreenPrefix, job_settings().test_mode_title);
    for (size_t i = 0; i < lines.size(); ++i) {
        TestStatsScreenLine l;
        // Lines fan out from the middle row: indexes 0, 1, 2, 3, 4 give steps 0, 1, 1, 2, 2 and
        // rows 0, +1, -1, +2, -2.
        const int step = int((i + 1) / 2);
        l.row = (i % 2 == 1) ? step : -step;
        const bool last = i + 1 == lines.size();
        l.flags = last ? 0x0Bu : (i == 0 ? 0x1002u : 0x100Au);
        l.delay_ticks = last ? 2 : 0;
        l.text = lines[i];
        out.push_back(std::move(l));
    }
    return out;
}

}  // namespace runner
