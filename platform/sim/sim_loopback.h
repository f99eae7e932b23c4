// A simulated loopback cable from the simulated sound device's output to a capture input: the
// capture ring holds seeded ambient noise plus every registered buffer's samples from the time
// the simulated device says it is heard (its configured output latency included), delayed by
// an input latency. For the sound latency test on the simulated machine, whose measured figure
// must come back as the latency configured.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

struct LoopbackConfig {
    int rate = 22050;              // capture samples a second (16-bit mono)
    int64_t ring_bytes = 0;        // even
    int noise_amplitude = 300;     // ambient noise: uniform in [-a, a]
    uint64_t seed = 1;
    int64_t input_latency_ns = 0;  // from the sound at the input to its sample in the ring
};

class Loopback {
public:
    // Starts capturing at the current virtual time (sample 0 of the ring is captured then).
    explicit Loopback(const LoopbackConfig& config);
    // The samples a simulated sound buffer plays (mono 16-bit at rate), mixed into the input
    // at every start of that buffer.
    void add_source(int buffer, std::vector<int16_t> samples, int rate);
    int64_t ring_bytes() const { return config_.ring_bytes; }
    // Both positions are the byte after the last sample captured so far.
    bool positions(int64_t* capture_pos, int64_t* read_pos) const;
    // Bytes of the ring from offset `from`, wrapping at its end; false outside the ring.
    bool copy(int64_t from, void* out, int64_t bytes) const;
    // The sample captured as number i (counted from the start).
    int16_t sample(int64_t i) const;

private:
    int64_t captured() const;  // samples captured so far
    struct Source {
        std::vector<int16_t> samples;
        int rate = 0;
    };
    LoopbackConfig config_;
    int64_t origin_ns_ = 0;
    std::map<int, Source> sources_;
};

}  // namespace sim
