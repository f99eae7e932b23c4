// The simulated sound device: a stream that runs from open on the virtual clock at a fixed
// rate, and a record of every start with the virtual time asked for, the stream frame of its
// first sample and the virtual time that frame is heard. Nothing is mixed: a buffer plays
// from its first frame for its length in virtual time.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sound.h"

namespace sim {

// What the simulated capture device hears, counted in samples from each capture start: silence,
// then from sample `at` on a tone (a cosine, so its first sample is at full amplitude), a step
// (every sample at the amplitude) or the given samples (then silence again).
struct CaptureSignal {
    enum Kind { Silence, Tone, Step, Samples };
    Kind kind = Silence;
    int64_t at = 0;
    int amplitude = 20000;
    double hz = 440.0;
    std::vector<int16_t> samples;
};
int16_t capture_signal_sample(const CaptureSignal& s, int64_t index, int rate);

struct SoundConfig {
    bool present = true;        // a sound device exists
    int rate = 48000;           // the stream's frames per second
    int64_t latency_ns = 0;     // from a frame's place in the stream to when it is heard
    bool fail_open = false;
    bool fail_create = false;   // every create_buffer fails
    bool fail_duplicate = false;
    bool fail_play = false;     // every start fails
    int fail_play_after = -1;   // every start after this many fails (-1: none does)
    // Capture.
    bool capture_present = true;
    bool capture_fail_open = false;
    bool capture_fail_start = false;
    // From the start call to the device's first sample (that sample is still sample 0).
    int64_t capture_latency_ns = 0;
    CaptureSignal capture_signal;
    // A loopback cable from the output to the capture input: every 16-bit buffer played is
    // heard by the capture too (its first channel, from the time the device says it is heard),
    // on top of capture_signal.
    bool capture_loopback = false;
    // "Hang": this long after a capture start the device stops delivering (its positions
    // stand still from then on, as a stalled stream's would). -1: it never does.
    int64_t capture_hang_after_ns = -1;
};

// One start as the device played it.
struct SoundStart {
    int buffer = 0;
    int source = 0;             // the buffer whose samples it plays (itself unless a duplicate)
    int64_t requested_ns = 0;   // -1: as soon as possible
    int64_t called_ns = 0;      // virtual time of the call
    int64_t frame = 0;          // stream frame of the first sample
    int64_t time_ns = 0;        // virtual time that frame is heard
    int rate = 0;               // the stream's rate
    int buffer_rate = 0;        // the buffer's own rate
};

platform::Sound* sound_begin(const SoundConfig& config);
void sound_end();

// Every start since the world began, oldest first.
std::vector<SoundStart> sound_starts();
// Operations other than starts, in order, as text: "open 48000", "create 1 44100x2x16 8820",
// "duplicate 2 of 1", "pan 1 -10000", "volume 1 0", "stop 1", "release 1", "close".
// Capture operations too: "capture open 22050 88200", "capture start looping",
// "capture start once", "capture stop", "capture close".
std::vector<std::string> sound_calls();
// The samples a buffer was made with ("" for an unknown buffer or a streamed one).
std::string sound_buffer_bytes(int buffer);
// Replaces what the capture device hears, for the capture running now (its sample 0 is still
// its start) and the later ones. Safe from any participant; does not block.
void capture_set_signal(const CaptureSignal& signal);

}  // namespace sim
