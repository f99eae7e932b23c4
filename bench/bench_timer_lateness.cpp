// Lateness of the real millisecond timer against its grid, next to a plain absolute
// clock_nanosleep loop on a 1 ms grid at the same scheduling priority and timer slack, so the
// ratio shows what the timer adds to the kernel's own wake-up latency.
//
//   bench_timer_lateness [seconds]      (default 10; each of the two runs takes that long)
//
// Prints the median, 99th percentile and maximum lateness in microseconds of both, and the
// ratios timer / plain loop.
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/linux/backend.h"
#include "platform/platform.h"

namespace {

constexpr int64_t kPeriodNs = 1000000;

struct Record {
    std::vector<int64_t> lateness_ns;  // preallocated: the timer thread never allocates
    std::atomic<size_t> count{0};
    int64_t skipped = 0;               // grid points passed over after a late call
    int64_t last_due = 0;
};

void record(Record* r, int64_t due, int64_t now) {
    size_t i = r->count.load(std::memory_order_relaxed);
    if (i >= r->lateness_ns.size()) return;
    r->lateness_ns[i] = now - due;
    if (r->last_due != 0 && due - r->last_due > kPeriodNs) r->skipped += (due - r->last_due) / kPeriodNs - 1;
    r->last_due = due;
    r->count.store(i + 1, std::memory_order_release);
}

// The timer passes each call's due time (counter ns).
void timer_callback(unsigned, uintptr_t user, int64_t due_ns) {
    record(reinterpret_cast<Record*>(user), due_ns, platform::linux_backend::monotonic_ns());
}

// The same grid and the same re-grid rule as the timer, with nothing around the sleep.
void plain_loop(Record* r, int64_t end_ns, int* priority_rc) {
    *priority_rc = platform::linux_backend::apply_thread_priority(
        pthread_self(), platform::linux_backend::current_tid(), platform::ThreadPriority::TimeCritical);
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // as the timer thread does
    int64_t start = platform::linux_backend::monotonic_ns();
    int64_t next = start + kPeriodNs;
    while (next < end_ns) {
        timespec ts{time_t(next / 1000000000), long(next % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        record(r, next, platform::linux_backend::monotonic_ns());
        next += kPeriodNs;
        int64_t now = platform::linux_backend::monotonic_ns();
        if (next <= now) next += ((now - next) / kPeriodNs + 1) * kPeriodNs;
    }
}

struct Stats {
    size_t n = 0;
    double median_us = 0, p99_us = 0, max_us = 0;
};

Stats stats_of(Record& r) {
    Stats s;
    s.n = r.count.load();
    if (s.n == 0) return s;
    std::vector<int64_t> v(r.lateness_ns.begin(), r.lateness_ns.begin() + long(s.n));
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return double(v[std::min(s.n - 1, size_t(q * double(s.n - 1) + 0.5))]) / 1000.0; };
    s.median_us = at(0.5);
    s.p99_us = at(0.99);
    s.max_us = double(v.back()) / 1000.0;
    return s;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
        return 2;
    }
    if (!platform::use_linux()) return 1;
    size_t capacity = size_t(seconds) * 1000 + 1000;

    Record timer_rec;
    timer_rec.lateness_ns.assign(capacity, 0);
    unsigned id = platform::timer().start_periodic(1, timer_callback, reinterpret_cast<uintptr_t>(&timer_rec));
    if (id == 0) {
        std::fprintf(stderr, "The millisecond timer could not start.\n");
        return 1;
    }
    platform::sleep_ms(int64_t(seconds) * 1000);
    platform::timer().stop(id);

    Record plain_rec;
    plain_rec.lateness_ns.assign(capacity, 0);
    int priority_rc = 0;
    int64_t end = platform::linux_backend::monotonic_ns() + int64_t(seconds) * 1000000000;
    std::thread plain(plain_loop, &plain_rec, end, &priority_rc);
    plain.join();

    Stats t = stats_of(timer_rec);
    Stats p = stats_of(plain_rec);
    std::printf("Millisecond timer lateness over %d s per run (%s)\n", seconds,
                priority_rc == 0 ? "real-time or raised priority granted" : "normal priority: raise refused");
    std::printf("%-22s %8s %10s %10s %10s %8s\n", "", "calls", "median us", "p99 us", "max us", "skipped");
    std::printf("%-22s %8zu %10.1f %10.1f %10.1f %8lld\n", "MsTimer", t.n, t.median_us, t.p99_us, t.max_us,
                (long long)timer_rec.skipped);
    std::printf("%-22s %8zu %10.1f %10.1f %10.1f %8lld\n", "clock_nanosleep loop", p.n, p.median_us, p.p99_us,
                p.max_us, (long long)plain_rec.skipped);
    std::printf("%-22s %8s %10.2f %10.2f %10.2f\n", "ratio timer / loop", "", ratio(t.median_us, p.median_us),
                ratio(t.p99_us, p.p99_us), ratio(t.max_us, p.max_us));
    return 0;
}
