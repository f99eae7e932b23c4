// The voice key's cost per captured millisecond: one detector pass as the digitalvox thread
// makes it (the new bytes copied out of the capture ring, over its wrap, then scanned), in the
// normal and the enhanced mode, for passes of 1, 5 and 100 ms of audio (its wake-up periods).
// The counter "per_captured_ms" is the pass's time divided by the milliseconds it covers.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/sound_capture.h"
#include "runner/input/voice_key.h"

namespace {

void BM_DetectorPass(benchmark::State& state) {
    const int pass_ms = int(state.range(0));
    const bool enhanced = state.range(1) != 0;
    const int64_t samples = int64_t(pass_ms) * runner::kCaptureRate / 1000;
    // A 4 s looping ring full of a quiet signal that never triggers.
    platform::CaptureRing ring;
    const int64_t ring_bytes = runner::capture_buffer_bytes(4000);
    ring.configure(ring_bytes);
    ring.start(true, 0);
    std::vector<int16_t> feed(size_t(ring_bytes / 2));
    for (size_t i = 0; i < feed.size(); ++i) feed[i] = int16_t((int(i * 37) % 2000) - 1000);
    ring.feed(feed.data(), int64_t(feed.size()));
    runner::VoxSettings s;
    s.enhanced = enhanced;
    s.threshold = enhanced ? int64_t(1) << 40 : 30000;
    s.sibilance = 1 << 30;
    runner::EnhancedWindow w;
    w.size(runner::vox_window_samples(s.window_ms), false);
    std::vector<int16_t> scratch;
    int64_t last = 0;
    for (auto _ : state) {
        const int64_t read = (last + samples * 2) % ring_bytes;
        const runner::RingRegions r = runner::ring_regions(last, read, ring_bytes);
        int64_t trigger = -1;
        scratch.resize(size_t(r.first_bytes / 2));
        ring.copy(r.first_at, scratch.data(), r.first_bytes);
        trigger = runner::vox_scan(s, enhanced ? &w : nullptr, scratch.data(), scratch.size());
        if (trigger < 0 && r.second_bytes > 0) {
            scratch.resize(size_t(r.second_bytes / 2));
            ring.copy(0, scratch.data(), r.second_bytes);
            trigger = runner::vox_scan(s, enhanced ? &w : nullptr, scratch.data(), scratch.size());
        }
        benchmark::DoNotOptimize(trigger);
        last = read;
    }
    state.counters["per_captured_ms"] =
        benchmark::Counter(double(state.iterations()) * pass_ms, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(enhanced ? "enhanced" : "normal");
}

BENCHMARK(BM_DetectorPass)->ArgsProduct({{1, 5, 100}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
