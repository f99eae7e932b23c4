// The sound mixer's cost per period: 8 voices playing at once (16-bit stereo files at 44.1 kHz
// resampled to a 48 kHz stream, and at the stream's own rate), mixed one period at a time as
// the stream thread does, for periods of 64, 128 and 256 frames. The label gives the period's
// own duration: the mixing time as a share of the period is Time over it.
#include <cstdint>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/sound_mixer.h"

namespace {

void BM_MixPeriod(benchmark::State& state) {
    const int period = int(state.range(0));
    const int voices = int(state.range(1));
    const int file_rate = int(state.range(2));
    constexpr int kStreamRate = 48000;
    platform::SoundMixer m;
    m.set_rate(kStreamRate);
    // Ten seconds of a tone per voice, so no voice runs out while timed.
    const int frames = file_rate * 10;
    std::vector<int16_t> s(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) s[size_t(i) * 2] = s[size_t(i) * 2 + 1] = int16_t((i * 37) % 20000 - 10000);
    std::vector<int> buffers;
    for (int v = 0; v < voices; ++v) {
        buffers.push_back(m.create_buffer(platform::SoundFormat{file_rate, 2, 16}, s.data(), s.size() * 2, nullptr));
        m.set_pan(buffers.back(), (v % 3 - 1) * 3000);
        m.set_volume(buffers.back(), -600);
    }
    const platform::SoundClockMap map{0, 0, kStreamRate, true};
    std::vector<int16_t> out(size_t(period) * 2);
    int64_t first = 0;
    for (int b : buffers) m.start_at(b, -1);
    for (auto _ : state) {
        m.mix(out.data(), period, first, map);
        first += period;
        if (first > int64_t(kStreamRate) * 9) {  // start again before the voices end
            state.PauseTiming();
            for (int b : buffers) m.start_at(b, -1);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(out.data());
    }
    char label[96];
    snprintf(label, sizeof label, "%d voices, %d Hz files, period %.0f us", voices, file_rate,
             period * 1e6 / kStreamRate);
    state.SetLabel(label);
}

BENCHMARK(BM_MixPeriod)
    ->ArgsProduct({{64, 128, 256}, {8}, {44100, 48000}})
    ->Args({128, 1, 48000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
