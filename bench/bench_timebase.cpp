// Cost of a timebase read on the Linux backend, next to the raw clock read beneath it.
// timebase_ms must stay a counter read, a subtraction and a division.
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "core/timebase.h"
#include "platform/platform.h"

namespace {

void setup_linux() {
    static bool ready = [] {
        if (!platform::use_linux() || !core::timebase_init(nullptr)) {
            std::fprintf(stderr, "The Linux backend or the timebase could not start.\n");
            std::exit(1);
        }
        return true;
    }();
    (void)ready;
}

void BM_ClockGettimeMonotonic(benchmark::State& state) {
    timespec ts;
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_ClockGettimeMonotonic);

void BM_PlatformCounter(benchmark::State& state) {
    setup_linux();
    for (auto _ : state) benchmark::DoNotOptimize(platform::counter());
}
BENCHMARK(BM_PlatformCounter);

void BM_TimebaseMs(benchmark::State& state) {
    setup_linux();
    for (auto _ : state) benchmark::DoNotOptimize(core::timebase_ms());
}
BENCHMARK(BM_TimebaseMs);

// Many readers at once, as the retrace thread, the millisecond callback and the input
// threads read it together: there is no shared lock to contend on.
BENCHMARK(BM_TimebaseMs)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
