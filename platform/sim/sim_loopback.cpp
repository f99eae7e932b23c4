// The simulated loopback cable (see sim_loopback.h).
#include "platform/sim/sim_loopback.h"

#include <algorithm>
#include <cstring>

#include "platform/sim/sim.h"

namespace sim {

Loopback::Loopback(const LoopbackConfig& c) : config_(c), origin_ns_(now_ns()) {}

void Loopback::add_source(int buffer, std::vector<int16_t> samples, int rate) {
    sources_[buffer] = Source{std::move(samples), rate};
}

// Rounds down to whole samples: 1 ms at 22050 Hz gives 22.
int64_t Loopback::captured() const {
    return (now_ns() - origin_ns_) * config_.rate / 1000000000;
}

bool Loopback::positions(int64_t* capture_pos, int64_t* read_pos) const {
    if (config_.ring_bytes <= 0) return false;
    const int64_t pos = (captured() * 2) % config_.ring_bytes;
    *capture_pos = pos;
    *read_pos = pos;
    return true;
}

// Noise is recomputed from seed and index, not stored, so rereading a sample gives the same noise.
int16_t Loopback::sample(int64_t i) const {
    // Seeded noise: a hash of the seed and the index.
    uint64_t h = (uint64_t(i) + 1) * 0x9E3779B97F4A7C15ull ^ config_.seed * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 29;
    const int a = config_.noise_amplitude;
    // With a = 300 the remainder 0..600 shifts to -300..300.
    int64_t v = a > 0 ? int64_t(h % uint64_t(2 * a + 1)) - a : 0;
    // What reached the input when this sample was taken.
    const int64_t t = origin_ns_ + i * 1000000000 / config_.rate - config_.input_latency_ns;
    // Each start adds its own share, so overlapping plays of one buffer mix; the clamp waits for
    // the full sum.
    for (const SoundStart& s : sound_starts()) {
        auto it = sources_.find(s.source);
        if (it == sources_.end() || t < s.time_ns) continue;
        const Source& src = it->second;
        // Indexed at the source's own rate: 1 ms into a 44100 Hz buffer is sample 44.
        const int64_t j = (t - s.time_ns) * src.rate / 1000000000;
        if (j < int64_t(src.samples.size())) v += src.samples[size_t(j)];
    }
    return int16_t(std::clamp<int64_t>(v, -32768, 32767));
}

bool Loopback::copy(int64_t from, void* out, int64_t bytes) const {
    const int64_t ring = config_.ring_bytes;
    // A zero-sized ring is refused here too, before the modulo by slots.
    if (from < 0 || from >= ring || bytes < 0 || bytes > ring || (from & 1) || (bytes & 1)) return false;
    const int64_t slots = ring / 2;
    const int64_t n = captured();
    auto* dst = static_cast<int16_t*>(out);
    for (int64_t k = 0; k < bytes / 2; ++k) {
        // With 4 slots and 10 samples captured, slot 3 holds sample 7. With only 2 captured it
        // gives -1, a slot not yet filled, which reads as silence. Adding slots keeps the
        // remainder from going negative.
        const int64_t slot = (from / 2 + k) % slots;
        // The latest sample captured into this slot.
        const int64_t i = (n - 1) - (((n - 1 - slot) % slots) + slots) % slots;
        dst[k] = i < 0 ? int16_t(0) : sample(i);
    }
    return true;
}

}  // namespace sim
