// The mixer (see sound_mixer.h).
#include "platform/sound_mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace platform {

namespace {

// Mixes static PCM buffers and pulled streams into blocks of 16-bit stereo. create_buffer converts
// its input to float stereo frames, which duplicates share, and a handle is the voice's index in
// voices_ plus one. start_at only marks a voice pending; a later mix call places it in the stream
// through the clock map, logs the start for take_starts and adds its samples. One mutex guards
// voices, start records and scratch buffers, so a control call may wait for a running mix.
constexpr size_t kStartsKept = 4096;

float sample_of(const uint8_t* p, int bits) {
    switch (bits) {
        // Unsigned 8-bit has its silence at 128: 0 becomes -1.0 and 255 becomes 127/128.
        case 8: return (float(p[0]) - 128.0f) / 128.0f;
        case 16: return float(int16_t(uint16_t(p[0] | p[1] << 8))) / 32768.0f;
        case 24: {
            // The three bytes go to the top of the word so that the shift back down extends the
            // sign: FF FF FF gives -1.
            int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
            return float(v) / 8388608.0f;
        }
        default: {
            int32_t v = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
            return float(double(v) / 2147483648.0);
        }
    }
}

}  // namespace

int64_t sound_frame_at(const SoundClockMap& m, int64_t ns) {
    if (m.rate <= 0) return m.frame0;
    // Rounds to the nearest frame, and times before ns0 give frames before frame0. At 48000 frames
    // a second, 1 ms after ns0 is frame0 + 48.
    return m.frame0 + int64_t(std::llround(double(ns - m.ns0) * m.rate / 1e9));
}

int64_t sound_time_of(const SoundClockMap& m, int64_t frame) {
    if (m.rate <= 0) return m.ns0;
    return m.ns0 + int64_t(std::llround(double(frame - m.frame0) * 1e9 / m.rate));
}

void sound_gains(int pan, int volume, float* left, float* right) {
    pan = std::clamp(pan, -10000, 10000);
    volume = std::clamp(volume, -10000, 0);
    // Hundredths of a decibel to an amplitude factor: -2000 is -20 dB, or 0.1. The floor of -10000
    // gives 0.00001, which alone rounds to zero in 16 bits.
    const float g = float(std::pow(10.0, volume / 2000.0));
    const float away = float(std::pow(10.0, -std::abs(pan) / 2000.0));
    *left = g * (pan > 0 ? away : 1.0f);
    *right = g * (pan < 0 ? away : 1.0f);
}

void SoundMixer::set_rate(int rate) {
    std::lock_guard<std::mutex> g(mutex_);
    // mix divides by rate_, so it must never become zero.
    rate_ = rate > 0 ? rate : 48000;
}

// The caller must hold mutex_, and the pointer is good only until voices_ grows or is cleared.
SoundMixer::Voice* SoundMixer::voice(SoundBuffer b) {
    if (b < 1 || size_t(b) > voices_.size() || !voices_[size_t(b) - 1].used) return nullptr;
    return &voices_[size_t(b) - 1];
}

template <class Change>
bool SoundMixer::change_voice(SoundBuffer b, Change change) {
    // The change runs under the lock, so it must not call a method that takes mutex_ again.
    std::lock_guard<std::mutex> g(mutex_);
    Voice* v = voice(b);
    if (!v) return false;
    change(*v);
    return true;
}

SoundBuffer SoundMixer::create_buffer(const SoundFormat& f, const void* data, size_t bytes, std::string* error) {
    if (f.rate <= 0 || f.channels < 1 || (f.bits != 8 && f.bits != 16 && f.bits != 24 && f.bits != 32)) {
        if (error) *error = "unsupported sample format";
        return 0;
    }
    const size_t frame_bytes = size_t(f.channels) * size_t(f.bits / 8);
    auto s = std::make_shared<Samples>();
    s->format = f;
    // Bytes of an incomplete last frame are dropped: 10 bytes of 16-bit stereo make 2 frames.
    s->count = int64_t(bytes / frame_bytes);
    try {
        s->frames.resize(size_t(s->count) * 2);
    } catch (const std::bad_alloc&) {
        if (error) *error = "out of memory";
        return 0;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const int step = f.bits / 8;
    for (int64_t i = 0; i < s->count; ++i) {
        const uint8_t* fr = p + size_t(i) * frame_bytes;
        const float l = sample_of(fr, f.bits);
        // Mono goes to both sides; channels after the second are ignored.
        const float r = f.channels > 1 ? sample_of(fr + step, f.bits) : l;
        s->frames[size_t(i) * 2] = l;
        s->frames[size_t(i) * 2 + 1] = r;
    }
    Voice v;
    v.samples = std::move(s);
    v.used = true;
    // Taken only after the conversion, so that a long buffer does not hold up mix.
    std::lock_guard<std::mutex> g(mutex_);
    return add_voice(std::move(v));
}

// The caller holds mutex_. The lowest free slot is reused, so the number of a released buffer can
// later name a different sound.
SoundBuffer SoundMixer::add_voice(Voice v) {
    for (size_t i = 0; i < voices_.size(); ++i) {
        if (!voices_[i].used) {
            voices_[i] = std::move(v);
            return SoundBuffer(i + 1);
        }
    }
    voices_.push_back(std::move(v));
    return SoundBuffer(voices_.size());
}

SoundBuffer SoundMixer::create_stream_buffer(SoundPull pull, std::string* error) {
    if (!pull) {
        if (error) *error = "no source of samples";
        return 0;
    }
    Voice v;
    v.pull = std::make_shared<SoundPull>(std::move(pull));
    v.used = true;
    std::lock_guard<std::mutex> g(mutex_);
    return add_voice(std::move(v));
}

SoundBuffer SoundMixer::duplicate(SoundBuffer source, std::string* error) {
    std::lock_guard<std::mutex> g(mutex_);
    Voice* src = voice(source);
    if (!src) {
        if (error) *error = "no such buffer";
        return 0;
    }
    if (src->pull) {
        if (error) *error = "a streamed sound cannot be duplicated";
        return 0;
    }
    Voice v;
    // Only the samples are shared, so they outlive a release of the source. Pan and volume are
    // copied once, and the new voice does not take over a running or pending start.
    v.samples = src->samples;
    v.pan = src->pan;
    v.volume = src->volume;
    v.gain_left = src->gain_left;
    v.gain_right = src->gain_right;
    v.used = true;
    return add_voice(std::move(v));
}

void SoundMixer::release(SoundBuffer b) {
    // The slot is emptied but not erased, since erasing it would shift the numbers of the buffers
    // after it.
    change_voice(b, [](Voice& v) { v = Voice{}; });
}

bool SoundMixer::set_pan(SoundBuffer b, int pan) {
    return change_voice(b, [pan](Voice& v) {
        v.pan = pan;
        sound_gains(v.pan, v.volume, &v.gain_left, &v.gain_right);
    });
}

bool SoundMixer::set_volume(SoundBuffer b, int volume) {
    return change_voice(b, [volume](Voice& v) {
        v.volume = volume;
        sound_gains(v.pan, v.volume, &v.gain_left, &v.gain_right);
    });
}

bool SoundMixer::start_at(SoundBuffer b, int64_t time_ns) {
    return change_voice(b, [time_ns](Voice& v) {
        // A start on a sounding voice silences it until the new start is due, and a second start
        // replaces one still pending.
        v.playing = false;
        v.position = 0.0;
        v.pending = true;
        v.requested_ns = time_ns;
    });
}

bool SoundMixer::stop(SoundBuffer b) {
    return change_voice(b, [](Voice& v) {
        v.playing = false;
        v.pending = false;
        v.position = 0.0;  // the next play starts from the first sample
    });
}

SoundStatus SoundMixer::status(SoundBuffer b) {
    std::lock_guard<std::mutex> g(mutex_);
    Voice* v = voice(b);
    if (!v) return SoundStatus::Lost;
    if (v->playing) return SoundStatus::Playing;
    if (v->pending) return SoundStatus::Pending;
    return SoundStatus::Stopped;
}

std::vector<SoundStartRecord> SoundMixer::take_starts() {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<SoundStartRecord> out(starts_.begin(), starts_.end());
    starts_.clear();
    return out;
}

void SoundMixer::clear() {
    std::lock_guard<std::mutex> g(mutex_);
    voices_.clear();
    starts_.clear();
}

int SoundMixer::voices_playing() {
    std::lock_guard<std::mutex> g(mutex_);
    int n = 0;
    for (const Voice& v : voices_) n += v.used && v.playing;
    return n;
}

void SoundMixer::mix(int16_t* out, int frames, int64_t first, const SoundClockMap& map) {
    std::lock_guard<std::mutex> g(mutex_);
    mixbuf_.assign(size_t(frames) * 2, 0.0f);
    for (size_t vi = 0; vi < voices_.size(); ++vi) {
        Voice& v = voices_[vi];
        if (!v.used) continue;
        int offset = 0;
        if (v.pending) {
            // Without a requested time or a valid map the voice starts at the block's first frame.
            // With first 1000 and 480 frames, target 1480 waits for a later call, 1200 starts at
            // offset 200, and 900 starts at offset 0 with 100 late frames.
            const int64_t target = v.requested_ns < 0 || !map.valid ? first : sound_frame_at(map, v.requested_ns);
            if (target >= first + frames) continue;  // its sample comes in a later period
            offset = int(std::max<int64_t>(target - first, 0));
            SoundStartRecord rec;
            rec.buffer = SoundBuffer(vi + 1);
            rec.requested_ns = v.requested_ns;
            rec.frame = first + offset;
            rec.time_ns = map.valid ? sound_time_of(map, rec.frame) : 0;
            rec.late_frames = std::max<int64_t>(first - target, 0);
            // When nobody takes the records, the oldest gives way to the newest.
            if (starts_.size() >= kStartsKept) starts_.pop_front();
            starts_.push_back(rec);
            v.pending = false;
            v.playing = true;
            v.position = 0.0;
        }
        if (!v.playing) continue;
        if (v.pull) {
            // A streamed voice: what its source has ready now; an underrun is heard as silence.
            const int want = frames - offset;
            pullbuf_.resize(size_t(want) * 2);
            // The source is called with mutex_ held, so it must not call back into this mixer. It
            // may return fewer frames than wanted; a negative count ends the voice.
            const int n = (*v.pull)(pullbuf_.data(), want);
            if (n < 0) {
                v.playing = false;
                continue;
            }
            for (int i = 0; i < std::min(n, want); ++i) {
                mixbuf_[size_t(offset + i) * 2] += float(pullbuf_[size_t(i) * 2]) / 32768.0f * v.gain_left;
                mixbuf_[size_t(offset + i) * 2 + 1] += float(pullbuf_[size_t(i) * 2 + 1]) / 32768.0f * v.gain_right;
            }
            continue;
        }
        const Samples& s = *v.samples;
        // Source frames per output frame: a 44100 buffer in a 48000 stream advances 0.91875 each
        // time, and the samples between are interpolated linearly.
        const double step = double(s.format.rate) / double(rate_);
        double pos = v.position;
        for (int i = offset; i < frames; ++i) {
            const int64_t k = int64_t(pos);
            if (k >= s.count) break;
            const float t = float(pos - double(k));
            // The last frame is blended with itself, which keeps the read inside the buffer.
            const int64_t k1 = std::min(k + 1, s.count - 1);
            const float* a = &s.frames[size_t(k) * 2];
            const float* b = &s.frames[size_t(k1) * 2];
            mixbuf_[size_t(i) * 2] += (a[0] + (b[0] - a[0]) * t) * v.gain_left;
            mixbuf_[size_t(i) * 2 + 1] += (a[1] + (b[1] - a[1]) * t) * v.gain_right;
            pos += step;
        }
        // The fraction is kept too, so the next block continues without a jump.
        v.position = pos;
        // A voice that ends is rewound. An empty buffer also comes here, in the same call that
        // logged its start.
        if (int64_t(pos) >= s.count) {
            v.playing = false;
            v.position = 0.0;
        }
    }
    for (size_t i = 0; i < mixbuf_.size(); ++i) {
        // Clamped only after all voices are summed, so loud overlaps flatten instead of wrapping
        // round to the opposite sign.
        const float c = std::clamp(mixbuf_[i], -1.0f, 1.0f);
        out[i] = int16_t(std::lrint(c * 32767.0f));
    }
}

}  // namespace platform
