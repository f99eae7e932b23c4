// The mixer behind a real sound stream: the buffer table, the voices that play them, and the
// starts waiting for their sample. The backend's stream thread calls mix() once per period
// with the stream frame of the period's first sample and the clock mapping it has measured;
// every other call may come from any thread. One std::mutex guards the table: it is held for
// memory work only (a period of mixing at most), never across a device call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sound.h"

namespace platform {

// Which stream frame is heard when: frame f is heard at ns0 + (f - frame0) x 1e9 / rate.
struct SoundClockMap {
    int64_t frame0 = 0;
    int64_t ns0 = 0;
    int rate = 0;
    bool valid = false;
};

int64_t sound_frame_at(const SoundClockMap& m, int64_t ns);   // rounded to the nearest frame
int64_t sound_time_of(const SoundClockMap& m, int64_t frame);

// Gains of pan and volume in hundredths of a decibel: volume 10^(v / 2000) on both sides, and
// the side away from the pan attenuated by 10^(-|p| / 2000).
void sound_gains(int pan, int volume, float* left, float* right);

class SoundMixer {
public:
    // Device format: the rate and 2 interleaved channels of 16-bit samples.
    void set_rate(int rate);
    int rate() const { return rate_; }

    SoundBuffer create_buffer(const SoundFormat& format, const void* samples, size_t bytes, std::string* error);
    SoundBuffer duplicate(SoundBuffer source, std::string* error);
    // A voice that pulls its samples at the mixer's rate while it plays.
    SoundBuffer create_stream_buffer(SoundPull pull, std::string* error);
    void release(SoundBuffer b);
    bool set_pan(SoundBuffer b, int pan);
    bool set_volume(SoundBuffer b, int volume);
    bool start_at(SoundBuffer b, int64_t time_ns);  // -1: as soon as possible
    bool stop(SoundBuffer b);
    SoundStatus status(SoundBuffer b);
    std::vector<SoundStartRecord> take_starts();
    void clear();  // every buffer released

    // Mixes one period of frames frames, whose first frame is stream frame `first`, into out
    // (2 x frames int16 samples). map tells which frame a start time falls on.
    void mix(int16_t* out, int frames, int64_t first, const SoundClockMap& map);
    // Voices playing (for the benchmark and the status line).
    int voices_playing();

private:
    struct Samples {
        SoundFormat format;
        std::vector<float> frames;  // 2 channels, -1..1, the file's rate
        int64_t count = 0;          // frames
    };
    struct Voice {
        std::shared_ptr<const Samples> samples;
        int pan = 0;
        int volume = 0;
        float gain_left = 1.0f, gain_right = 1.0f;
        bool used = false;
        bool pending = false;    // a start waits for its frame
        int64_t requested_ns = -1;
        bool playing = false;
        double position = 0.0;   // source frames played
        std::shared_ptr<SoundPull> pull;  // a streamed voice: samples pulled (no samples)
    };
    SoundBuffer add_voice(Voice v);  // into the first free handle; the caller holds the lock
    std::vector<int16_t> pullbuf_;
    Voice* voice(SoundBuffer b);     // null when b is no buffer; the caller holds the lock
    // Changes buffer b's voice under the lock; false when b is no buffer.
    template <class Change>
    bool change_voice(SoundBuffer b, Change change);

    std::mutex mutex_;
    int rate_ = 48000;
    std::vector<Voice> voices_;    // handle b is voices_[b - 1]
    std::vector<float> mixbuf_;
    std::deque<SoundStartRecord> starts_;
};

}  // namespace platform
