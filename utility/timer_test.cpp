// The millisecond timer test.
#include "utility/timer_test.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/format.h"
#include "core/report.h"
#include "core/timebase.h"
#include "platform/platform.h"

namespace utility {

using core::format_text;

// Measures how regularly a millisecond callback arrives and how costly it is to read the timebase.
// The callback thread passes the current time to a recorder, which files the interval since the
// previous call in a histogram, while the testing thread wakes every 50 ms to look for a backwards
// step. Once the callback has stopped, the histogram is copied into plain bins, from which the
// statistics and the text lines are made. The recorder is shared between both threads through its
// atomics, so it must be emptied before the callback starts and must outlive it.
void recorder_reset(IntervalRecorder* r) {
    for (IntervalEntry& e : r->entries) {
        e.tenths = 0;
        e.count.store(0);
    }
    r->used.store(0);
    r->dropped.store(0);
    r->previous_tick = 0;
    r->previous_ms = 0.0;
    r->backwards_ms.store(0.0);
}

// Intervals are differences of truncated ticks, so one can be off by almost a tenth: calls at
// 12.38 and 13.41 ms give ticks 123 and 134, filed as 11 tenths although 1.03 ms passed.
void recorder_record(IntervalRecorder* r, double now) {
    if (now < r->previous_ms) r->backwards_ms.store(r->previous_ms - now);
    // Stored even after a backwards step, so the next call is compared with the new, lower time
    // and the same step is not reported again.
    r->previous_ms = now;
    const int64_t t = int64_t(now * 10.0);
    const int64_t old = r->previous_tick;
    r->previous_tick = t;
    // A zero tick marks the first call after a reset, which has no earlier call to measure from.
    if (old == 0) return;
    const int64_t d64 = t - old;
    // The clamp keeps a huge jump within the 32 bits of an entry.
    const int32_t d = int32_t(std::clamp<int64_t>(d64, INT32_MIN, INT32_MAX));
    const int used = r->used.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i) {
        if (r->entries[i].tenths == d) {
            r->entries[i].count.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    // With the pool full, a new interval is merely counted as dropped, while intervals that
    // already have an entry go on being counted above.
    if (used == kIntervalEntries) {
        r->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    r->entries[used].tenths = d;
    r->entries[used].count.store(1, std::memory_order_relaxed);
    // Publishing comes last: the release store pairs with the acquire load in recorder_bins, so a
    // reader that sees the new count of entries also sees this entry's tenths and first count.
    r->used.store(used + 1, std::memory_order_release);
}

// May run while the callback is still recording: it reads published entries only, though their
// counts can then come from slightly different moments.
std::vector<Bin> recorder_bins(const IntervalRecorder& r) {
    std::vector<Bin> out;
    const int used = r.used.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i) out.push_back({r.entries[i].tenths, r.entries[i].count.load()});
    return out;
}

// Weights each bin by its count. For 10 tenths three times and 12 tenths once, the sum is 4.2 ms
// over 4, a mean of 1.05 ms; the squared deviations add up to 0.03, giving a deviation of about
// 0.087 ms.
IntervalStats interval_stats(const std::vector<Bin>& bins) {
    IntervalStats s;
    double sum = 0.0;
    for (const Bin& b : bins) {
        s.n += b.count;
        sum += b.tenths * 0.1 * b.count;
    }
    // Without intervals the zeros are returned, which avoids dividing by zero.
    if (s.n == 0) return s;
    s.mean_ms = sum / double(s.n);
    double sq = 0.0;
    for (const Bin& b : bins) {
        const double dev = b.tenths * 0.1 - s.mean_ms;
        sq += dev * dev * b.count;
    }
    s.sd_ms = std::sqrt(sq / double(s.n));
    return s;
}

std::string stats_text(const IntervalStats& s) {
    return format_text("Mean: %.2fms, Standard Deviation: %.2fms", s.mean_ms, s.sd_ms);
}

std::vector<std::string> bin_lines(const std::vector<Bin>& bins) {
    std::vector<std::string> out;
    for (const Bin& b : bins)
        out.push_back(format_text("%d.%dms %u time%s", int(b.tenths / 10), int(b.tenths % 10), b.count,
                                  b.count == 1 ? "" : "s"));
    return out;
}

std::vector<Bin> bins_by_count(std::vector<Bin> bins) {
    std::stable_sort(bins.begin(), bins.end(), [](const Bin& a, const Bin& b) { return a.count > b.count; });
    return bins;
}

std::string backwards_text(double ms) {
    return format_text("Performance Counter went backwards by %.4fms!\nThis machine will not be able to run Stimora at "
                       "all well.",
                       ms);
}

std::string min_period_text(unsigned ms, std::string* warning) {
    *warning = ms > 1 ? "Minimum timer resolution should be 1 msec for optimal Stimora functionality" : "";
    return format_text("%u ms", ms);
}

std::string frequency_text(int64_t hz) { return format_text("%lld Hz", (long long)hz); }

// Events are counted even when automatic display is off, so switching it on keeps the rhythm:
// results are due at events 20, 40 and so on.
bool update_shows_results(int* events, bool automatic) {
    ++*events;
    return automatic && *events % 20 == 0;
}

namespace {

IntervalRecorder* g_recorder = nullptr;  // set before the callback starts, cleared after it stops

void record_callback(unsigned, uintptr_t, int64_t) { recorder_record(g_recorder, core::timebase_ms()); }

constexpr platform::Window kOwner = nullptr;

// Reads of the timebase the benchmark makes at most: where reading takes no time (the
// simulated clock) the millisecond never ends.
constexpr int kMaxPolls = 1 << 24;

// Timebase reads in one millisecond (less one), as the benchmark counts them.
int polls_in_a_ms() {
    const double t0 = core::timebase_ms() + 3.0;
    // Sleeps for what is left and checks again, since a sleep may end early. The added nanosecond
    // keeps the request above zero when the remainder is less than one.
    for (double now = core::timebase_ms(); now < t0; now = core::timebase_ms())
        platform::sleep_for_ns(int64_t((t0 - now) * 1e6) + 1);
    int count = 0;
    while (core::timebase_ms() < t0 + 1.0 && count < kMaxPolls) ++count;
    return count - 1;
}

double arithmetic_ms() {
    const double start = core::timebase_ms();
    // Volatile forces each of the 10000 steps to be carried out; otherwise the compiler could drop
    // the loop, whose results nobody uses. The counter is read once before the loop, so its cost
    // is not multiplied.
    volatile double acc = 0.0;
    volatile int64_t sink = 0;
    const int64_t base = platform::counter();
    for (int i = 0; i < 10000; ++i) {
        acc = acc + 123.0;
        sink = base - int64_t(0x0000000100000000LL);
    }
    (void)sink;
    return core::timebase_ms() - start;
}

}  // namespace

bool recorder_start(IntervalRecorder* r) {
    recorder_reset(r);
    // Must be set before the start, because the callback may fire at once and uses the pointer
    // without checking it.
    g_recorder = r;
    if (!core::mscallback_start(kOwner, record_callback)) {
        g_recorder = nullptr;
        return false;
    }
    return true;
}

void recorder_stop() {
    // The callback is stopped before the pointer is cleared, for the same reason.
    core::mscallback_stop();
    g_recorder = nullptr;
}

bool run_timer_test(double seconds, TimerTestResult* r) {
    *r = TimerTestResult{};
    platform::TimerCaps caps{};
    if (!platform::timer().caps(&caps)) {
        core::report(kOwner, core::kError, "Cannot get multimedia timer capabilities");
        return false;
    }
    r->min_period_ms = caps.min_period_ms;
    std::string warning;
    min_period_text(caps.min_period_ms, &warning);
    if (!warning.empty()) core::report(kOwner, core::kFailure, "%s", warning.c_str());
    // A frequency that cannot be read does not end the test; it is shown as 0.
    if (!platform::g_services.clock->frequency(&r->frequency)) r->frequency = 0;
    if (!core::timebase_init(kOwner)) return false;

    auto rec = std::make_unique<IntervalRecorder>();
    if (!recorder_start(rec.get())) return false;
    r->ran = true;
    // The panel's update timer: every 50 ms, the backwards check.
    const double end = core::timebase_ms() + seconds * 1000.0;
    while (core::timebase_ms() < end) {
        platform::sleep_ms(50);
        // Reading and clearing in one exchange means a step recorded in between cannot be wiped
        // unseen.
        const double back = rec->backwards_ms.exchange(0.0);
        if (back > 0.0) {
            r->backwards_ms = back;
            break;
        }
    }
    // Stopping first makes the counts final before they are copied and keeps callbacks out of the
    // benchmark. A test cut short by a backwards step comes through here too, so it still yields
    // its bins and statistics.
    recorder_stop();
    r->bins = recorder_bins(*rec);
    r->stats = interval_stats(r->bins);
    r->dropped = rec->dropped.load();
    if (r->backwards_ms > 0.0) core::report(kOwner, core::kFailure, "%s", backwards_text(r->backwards_ms).c_str());

    // The benchmark (at this thread's own priority: the thread service changes only the
    // priorities of threads it started).
    r->polls_per_ms = polls_in_a_ms();
    r->arithmetic_ms = arithmetic_ms();
    return true;
}

std::vector<std::string> timer_test_lines(const TimerTestResult& r) {
    std::vector<std::string> out;
    out.push_back(format_text("Minimum timer resolution: %u ms", r.min_period_ms));
    out.push_back(format_text("High performance timer frequency: %lld Hz", (long long)r.frequency));
    out.push_back(stats_text(r.stats));
    for (const std::string& l : bin_lines(r.bins)) out.push_back(l);
    if (r.dropped > 0) out.push_back(format_text("(%u intervals beyond the histogram's room)", r.dropped));
    if (r.backwards_ms > 0.0) out.push_back(format_text("Stopped: the timebase went backwards by %.4fms", r.backwards_ms));
    // A count stopped by the limit comes back as kMaxPolls - 1, or 16777215, so the line says
    // "more than 16777214" instead of giving an exact figure.
    if (r.polls_per_ms >= kMaxPolls - 1)
        out.push_back(format_text("Polled High Performance timer more than %d times in a millisecond (the clock does "
                                  "not move while it is read)", kMaxPolls - 2));
    else
        out.push_back(format_text("Polled High Performance timer %d times in a millisecond", r.polls_per_ms));
    out.push_back(format_text("High Performance timer arithmetic performed 10000 times in %.3f milliseconds",
                              r.arithmetic_ms));
    return out;
}

}  // namespace utility
