// Monotonic clock and sleeping on CLOCK_MONOTONIC.
#include <sched.h>
#include <time.h>

#include <cerrno>

#include "platform/linux/backend.h"

namespace platform::linux_backend {

int64_t monotonic_ns() {
    // Served by the vDSO: no system call, no lock, no allocation.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_until_ns(int64_t deadline) {
    if (deadline < 0) return;
    timespec ts;
    ts.tv_sec = time_t(deadline / 1000000000);
    ts.tv_nsec = long(deadline % 1000000000);
    // clock_nanosleep returns the error number itself; EINTR means a signal handler ran.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

bool LinuxClock::frequency(int64_t* counts_per_second) {
    timespec res;
    if (clock_getres(CLOCK_MONOTONIC, &res) != 0) return false;
    // A counter coarser than a microsecond cannot time retraces or responses.
    if (res.tv_sec != 0 || res.tv_nsec > 1000) return false;
    *counts_per_second = 1000000000;
    return true;
}

int64_t LinuxClock::counter() { return monotonic_ns(); }

void LinuxClock::sleep_for_ns(int64_t ns) {
    if (ns <= 0) {
        sched_yield();
        return;
    }
    sleep_until_ns(monotonic_ns() + ns);
}

void LinuxClock::sleep_until(int64_t deadline) { sleep_until_ns(deadline); }

}  // namespace platform::linux_backend
