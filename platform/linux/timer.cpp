// The periodic millisecond timer: one thread per timer on an absolute grid of its period.
//
// The grid is anchored when the timer starts: call k is due at start + k * period. A wake-up
// that comes late makes one call and moves on to the first grid point after the time the call
// returned, so calls never come in a burst. The callback's first reserved word carries the
// call's due time (counter nanoseconds), which the lateness benchmark reads; the system's
// callers ignore it.
#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/linux/backend.h"

namespace platform::linux_backend {

namespace {

constexpr unsigned kMinPeriodMs = 1;
constexpr unsigned kMaxPeriodMs = 1000000;
// Longest single sleep, so that a timer with a long period still sees a stop request soon.
constexpr int64_t kSliceNs = 50 * 1000000LL;

}  // namespace

struct LinuxTimer::Periodic {
    unsigned id = 0;
    int64_t period_ns = 0;
    int64_t anchor_ns = 0;
    TimerCallback cb = nullptr;
    uintptr_t user = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
};

namespace {

void run_timer(LinuxTimer::Periodic* p) {
    pthread_setname_np(pthread_self(), "mmtimer");
    // Real-time priority when permitted; otherwise the timer runs at a raised nice value or as
    // it is, which only makes it later.
    apply_thread_priority(pthread_self(), current_tid(), ThreadPriority::TimeCritical);
    // Under the normal scheduler the kernel may defer a wake-up by the thread's timer slack
    // (50 us by default); ask for none. Real-time threads have none anyway.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    int64_t next = p->anchor_ns + p->period_ns;
    while (!p->stop.load(std::memory_order_acquire)) {
        int64_t now = monotonic_ns();
        if (now < next) {
            sleep_until_ns(std::min(next, now + kSliceNs));
            continue;
        }
        p->cb(p->id, p->user, next);
        next += p->period_ns;
        now = monotonic_ns();
        if (next <= now) next += ((now - next) / p->period_ns + 1) * p->period_ns;
    }
}

}  // namespace

LinuxTimer::~LinuxTimer() {
    std::map<unsigned, std::shared_ptr<Periodic>> all;
    {
        std::lock_guard<std::mutex> g(mutex_);
        all.swap(timers_);
    }
    for (auto& [id, p] : all) {
        p->stop.store(true, std::memory_order_release);
        if (p->thread.joinable()) p->thread.join();
    }
}

bool LinuxTimer::caps(TimerCaps* out) {
    out->min_period_ms = kMinPeriodMs;
    out->max_period_ms = kMaxPeriodMs;
    return true;
}

// The kernel's timers are already as fine as the hardware allows.
void LinuxTimer::begin_period(unsigned) {}
void LinuxTimer::end_period(unsigned) {}

unsigned LinuxTimer::start_periodic(unsigned period_ms, TimerCallback cb, uintptr_t user) {
    if (!cb || period_ms < kMinPeriodMs || period_ms > kMaxPeriodMs) return 0;
    auto p = std::make_shared<Periodic>();
    p->period_ns = int64_t(period_ms) * 1000000;
    p->cb = cb;
    p->user = user;
    std::lock_guard<std::mutex> g(mutex_);
    p->id = next_id_;
    p->anchor_ns = monotonic_ns();
    try {
        // The thread keeps the record alive, so a timer stopped from its own callback can be
        // detached safely.
        p->thread = std::thread([p] { run_timer(p.get()); });
    } catch (const std::system_error&) {
        return 0;
    }
    timers_[p->id] = p;
    if (++next_id_ == 0) next_id_ = 1;
    return p->id;
}

void LinuxTimer::stop(unsigned id) {
    std::shared_ptr<Periodic> p;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = timers_.find(id);
        if (it == timers_.end()) return;
        p = it->second;
        timers_.erase(it);
    }
    p->stop.store(true, std::memory_order_release);
    if (p->thread.get_id() == std::this_thread::get_id()) {
        // Stopped from its own callback: it ends when the callback returns.
        p->thread.detach();
    } else if (p->thread.joinable()) {
        p->thread.join();
    }
}

}  // namespace platform::linux_backend
