// The simulated sound device (see sim_sound.h).
#include "platform/sim/sim_sound.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/sim/sim.h"
#include "platform/sound_capture.h"

namespace sim {

namespace {

struct SimBuffer {
    bool used = false;
    int source = 0;
    platform::SoundFormat format;
    int64_t frames = 0;          // the buffer's own frames
    int64_t start_ns = -1;       // when its first sample is heard (-1: not started)
    int64_t end_ns = -1;
    std::shared_ptr<const std::string> samples;  // a copy of what it was made with (shared by duplicates)
    std::shared_ptr<const std::vector<int16_t>> mono;  // first channel, for a loopback capture
};

class SimSound : public platform::Sound {
public:
    explicit SimSound(const SoundConfig& c) : config_(c) {}

    std::vector<platform::SoundDeviceInfo> devices() override {
        if (!config_.present) return {};
        return {platform::SoundDeviceInfo{"sim", "Simulated sound device"}};
    }
    long open(const std::string&, std::string* error) override {
        std::lock_guard<std::mutex> g(mutex_);
        if (!config_.present || config_.fail_open) {
            if (error) *error = config_.present ? "the device refused to open" : "no sound device";
            calls_.push_back("open failed");
            return -19;
        }
        open_ = true;
        origin_ns_ = now_ns();
        calls_.push_back("open " + std::to_string(config_.rate));
        return 0;
    }
    void close() override {
        std::lock_guard<std::mutex> g(mutex_);
        if (!open_) return;
        open_ = false;
        buffers_.clear();
        calls_.push_back("close");
    }
    bool is_open() override { return open_; }
    std::string time_source() override { return "simulated"; }
    std::string device_description() override { return "Simulated sound device"; }
    std::string fallback_reason() override { return ""; }
    bool onsets_measured() override { return true; }
    int rate() override { return open_ ? config_.rate : 0; }
    int period_frames() override { return 128; }

    platform::SoundBuffer create_buffer(const platform::SoundFormat& f, const void* samples, size_t bytes,
                                        std::string* error) override {
        std::lock_guard<std::mutex> g(mutex_);
        if (config_.fail_create || f.rate <= 0 || f.channels < 1 || f.bits < 8 || f.bits % 8) {
            if (error) *error = config_.fail_create ? "out of sound memory" : "unsupported sample format";
            return 0;
        }
        SimBuffer b;
        b.used = true;
        b.format = f;
        b.frames = int64_t(bytes / (size_t(f.channels) * size_t(f.bits / 8)));
        b.samples = std::make_shared<const std::string>(samples ? static_cast<const char*>(samples) : "",
                                                        samples ? bytes : 0);
        if (config_.capture_loopback && f.bits == 16 && samples) {
            auto mono = std::make_shared<std::vector<int16_t>>(size_t(b.frames));
            const auto* in = static_cast<const int16_t*>(samples);
            for (int64_t i = 0; i < b.frames; ++i) (*mono)[size_t(i)] = in[size_t(i) * size_t(f.channels)];
            b.mono = std::move(mono);
        }
        const int id = add(b);
        buffers_[size_t(id) - 1].source = id;
        calls_.push_back("create " + std::to_string(id) + " " + std::to_string(f.rate) + "x" +
                         std::to_string(f.channels) + "x" + std::to_string(f.bits) + " " + std::to_string(bytes));
        return id;
    }
    // A streamed buffer plays for its length (unknown: until stopped); its samples are not
    // pulled, the simulated device hears nothing.
    platform::SoundBuffer create_stream_buffer(platform::SoundPull, int64_t length_frames, std::string* error) override {
        std::lock_guard<std::mutex> g(mutex_);
        if (config_.fail_create || !open_) {
            if (error) *error = open_ ? "out of sound memory" : "the device is not open";
            return 0;
        }
        SimBuffer b;
        b.used = true;
        b.format = platform::SoundFormat{config_.rate, 2, 16};
        b.frames = length_frames;
        const int id = add(b);
        buffers_[size_t(id) - 1].source = id;
        calls_.push_back("stream " + std::to_string(id) + " " + std::to_string(length_frames));
        return id;
    }
    platform::SoundBuffer duplicate(platform::SoundBuffer src, std::string* error) override {
        std::lock_guard<std::mutex> g(mutex_);
        SimBuffer* s = get(src);
        if (!s || config_.fail_duplicate) {
            if (error) *error = s ? "out of sound memory" : "no such buffer";
            return 0;
        }
        SimBuffer b = *s;
        b.start_ns = b.end_ns = -1;
        const int id = add(b);
        calls_.push_back("duplicate " + std::to_string(id) + " of " + std::to_string(src));
        return id;
    }
    void release(platform::SoundBuffer id) override {
        std::lock_guard<std::mutex> g(mutex_);
        if (SimBuffer* b = get(id)) {
            *b = SimBuffer{};
            calls_.push_back("release " + std::to_string(id));
        }
    }
    bool set_pan(platform::SoundBuffer id, int pan) override { return note(id, "pan", pan); }
    bool set_volume(platform::SoundBuffer id, int volume) override { return note(id, "volume", volume); }
    bool play_once(platform::SoundBuffer id) override { return start(id, -1); }
    bool start_at(platform::SoundBuffer id, int64_t t) override { return start(id, t < 0 ? 0 : t); }
    bool stop(platform::SoundBuffer id) override {
        std::lock_guard<std::mutex> g(mutex_);
        SimBuffer* b = get(id);
        if (!b) return false;
        b->start_ns = b->end_ns = -1;
        calls_.push_back("stop " + std::to_string(id));
        return true;
    }
    platform::SoundStatus status(platform::SoundBuffer id) override {
        std::lock_guard<std::mutex> g(mutex_);
        SimBuffer* b = get(id);
        if (!b) return platform::SoundStatus::Lost;
        const int64_t now = now_ns();
        if (b->start_ns < 0 || now >= b->end_ns) return platform::SoundStatus::Stopped;
        return now < b->start_ns ? platform::SoundStatus::Pending : platform::SoundStatus::Playing;
    }
    std::vector<platform::SoundStartRecord> take_starts() override {
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<platform::SoundStartRecord> out;
        for (size_t i = taken_; i < starts_.size(); ++i) {
            const SoundStart& s = starts_[i];
            platform::SoundStartRecord r;
            r.buffer = s.buffer;
            r.requested_ns = s.requested_ns;
            r.frame = s.frame;
            r.time_ns = s.time_ns;
            r.late_frames = s.requested_ns >= 0 ? std::max<int64_t>(0, frame_at(s.time_ns) - frame_at(s.requested_ns)) : 0;
            out.push_back(r);
        }
        taken_ = starts_.size();
        return out;
    }

    long capture_open(int rate, int64_t ring_bytes, std::string* error) override {
        std::lock_guard<std::mutex> g(mutex_);
        if (!config_.capture_present || config_.capture_fail_open || rate <= 0 || ring_bytes < 2) {
            if (error) *error = !config_.capture_present ? "no capture device" : "the capture device refused to open";
            calls_.push_back("capture open failed");
            return -19;
        }
        if (!ring_.configure(ring_bytes)) {
            if (error) *error = "out of memory";
            return -12;
        }
        capture_open_ = true;
        capture_rate_ = rate;
        fed_ = 0;
        calls_.push_back("capture open " + std::to_string(rate) + " " + std::to_string(ring_bytes));
        return 0;
    }
    void capture_close() override {
        std::lock_guard<std::mutex> g(mutex_);
        if (!capture_open_) return;
        capture_open_ = false;
        ring_.configure(2);
        calls_.push_back("capture close");
    }
    bool capture_is_open() override { return capture_open_; }
    std::string capture_time_source() override { return "simulated"; }
    int64_t capture_ring_bytes() override {
        std::lock_guard<std::mutex> g(mutex_);
        return capture_open_ ? ring_.size_bytes() : 0;
    }
    bool capture_start(bool looping) override {
        std::lock_guard<std::mutex> g(mutex_);
        if (!capture_open_ || config_.capture_fail_start) return false;
        feed_capture();
        if (ring_.status().capturing) return true;  // already running, as a device would say
        fed_ = 0;
        calls_.push_back(std::string("capture start ") + (looping ? "looping" : "once"));
        return ring_.start(looping, now_ns());
    }
    bool capture_stop() override {
        std::lock_guard<std::mutex> g(mutex_);
        if (!capture_open_) return false;
        feed_capture();
        ring_.stop();
        calls_.push_back("capture stop");
        return true;
    }
    bool capture_status(platform::CaptureStatus* out) override {
        std::lock_guard<std::mutex> g(mutex_);
        if (!capture_open_) return false;
        feed_capture();
        *out = ring_.status();
        return true;
    }
    bool capture_positions(int64_t* capture_pos, int64_t* read_pos) override {
        std::lock_guard<std::mutex> g(mutex_);
        if (!capture_open_) return false;
        feed_capture();
        ring_.positions(capture_pos, read_pos);
        return true;
    }
    bool capture_copy(int64_t from, void* out, int64_t bytes) override {
        std::lock_guard<std::mutex> g(mutex_);
        if (!capture_open_) return false;
        feed_capture();
        return ring_.copy(from, out, bytes);
    }
    void set_signal(const CaptureSignal& s) {
        std::lock_guard<std::mutex> g(mutex_);
        feed_capture();  // what was heard before stays
        config_.capture_signal = s;
    }

    std::vector<SoundStart> starts() {
        std::lock_guard<std::mutex> g(mutex_);
        return starts_;
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_;
    }
    std::string buffer_bytes(int id) {
        std::lock_guard<std::mutex> g(mutex_);
        SimBuffer* b = get(id);
        return b && b->samples ? *b->samples : std::string();
    }

private:
    int add(const SimBuffer& b) {
        for (size_t i = 0; i < buffers_.size(); ++i)
            if (!buffers_[i].used) {
                buffers_[i] = b;
                return int(i + 1);
            }
        buffers_.push_back(b);
        return int(buffers_.size());
    }
    SimBuffer* get(int id) {
        if (id < 1 || size_t(id) > buffers_.size() || !buffers_[size_t(id) - 1].used) return nullptr;
        return &buffers_[size_t(id) - 1];
    }
    bool note(int id, const char* what, int v) {
        std::lock_guard<std::mutex> g(mutex_);
        if (!get(id)) return false;
        calls_.push_back(std::string(what) + " " + std::to_string(id) + " " + std::to_string(v));
        return true;
    }
    // The stream frame heard at t, and when a frame is heard.
    int64_t frame_at(int64_t t) const {
        return int64_t(std::llround(double(t - origin_ns_ - config_.latency_ns) * config_.rate / 1e9));
    }
    int64_t time_of(int64_t frame) const {
        return origin_ns_ + config_.latency_ns + int64_t(std::llround(double(frame) * 1e9 / config_.rate));
    }
    bool start(int id, int64_t t) {
        std::lock_guard<std::mutex> g(mutex_);
        SimBuffer* b = get(id);
        if (!b || !open_ || config_.fail_play) return false;
        if (config_.fail_play_after >= 0 && int64_t(starts_.size()) >= config_.fail_play_after) return false;
        const int64_t now = now_ns();
        // The earliest frame the stream can still take is the one heard latency from now.
        const int64_t earliest = frame_at(now + config_.latency_ns);
        const int64_t frame = t < 0 ? earliest : std::max(earliest, frame_at(t));
        SoundStart s;
        s.buffer = id;
        s.source = b->source;
        s.requested_ns = t;
        s.called_ns = now;
        s.frame = frame;
        s.time_ns = time_of(frame);
        s.rate = config_.rate;
        s.buffer_rate = b->format.rate;
        starts_.push_back(s);
        start_mono_.push_back(b->mono);  // the samples stay heard when the buffer is released
        b->start_ns = s.time_ns;
        b->end_ns = b->frames < 0 ? INT64_MAX
                                  : s.time_ns + int64_t(std::llround(double(b->frames) * 1e9 / b->format.rate));
        return true;
    }

    // Feeds the ring every sample the device has captured by now: sample k of a start is heard
    // at start + k / rate and reaches the ring latency later.
    void feed_capture() {
        const int64_t start = ring_.start_ns();
        if (start < 0) return;
        int64_t until = now_ns();
        if (config_.capture_hang_after_ns >= 0) until = std::min(until, start + config_.capture_hang_after_ns);
        const int64_t heard = until - start - config_.capture_latency_ns;
        if (heard < 0) return;
        const int64_t due = int64_t((heard) * int64_t(capture_rate_) / 1000000000) + 1;
        if (due <= fed_) return;
        std::vector<int16_t> chunk(size_t(std::min<int64_t>(due - fed_, 1 << 16)));
        while (fed_ < due) {
            const int64_t n = std::min<int64_t>(due - fed_, int64_t(chunk.size()));
            for (int64_t i = 0; i < n; ++i) {
                int v = capture_signal_sample(config_.capture_signal, fed_ + i, capture_rate_);
                if (config_.capture_loopback)
                    v += loopback_sample(start + (fed_ + i) * 1000000000 / capture_rate_);
                chunk[size_t(i)] = int16_t(std::clamp(v, -32768, 32767));
            }
            const int64_t taken = ring_.feed(chunk.data(), n);
            fed_ += n;
            if (taken < n) break;  // a one-shot ring is full
        }
    }

    // What the output plays at time t (ns), as the loopback cable brings it to the input.
    int loopback_sample(int64_t t) const {
        int v = 0;
        for (size_t i = 0; i < starts_.size(); ++i) {
            const SoundStart& st = starts_[i];
            const std::vector<int16_t>* mono = start_mono_[i].get();
            if (!mono || t < st.time_ns) continue;
            const int64_t j = (t - st.time_ns) * st.buffer_rate / 1000000000;
            if (j < int64_t(mono->size())) v += (*mono)[size_t(j)];
        }
        return v;
    }

    SoundConfig config_;
    std::mutex mutex_;  // memory only
    platform::CaptureRing ring_;
    bool capture_open_ = false;
    int capture_rate_ = 0;
    int64_t fed_ = 0;   // samples of the running capture fed so far
    bool open_ = false;
    int64_t origin_ns_ = 0;
    std::vector<SimBuffer> buffers_;
    std::vector<SoundStart> starts_;
    std::vector<std::shared_ptr<const std::vector<int16_t>>> start_mono_;  // per start (loopback)
    size_t taken_ = 0;
    std::vector<std::string> calls_;
};

SimSound* g_sound = nullptr;

}  // namespace

int16_t capture_signal_sample(const CaptureSignal& s, int64_t k, int rate) {
    if (k < s.at) return 0;
    const int64_t i = k - s.at;
    switch (s.kind) {
    case CaptureSignal::Silence: return 0;
    case CaptureSignal::Step: return int16_t(std::clamp(s.amplitude, -32768, 32767));
    case CaptureSignal::Tone: {
        const double v = double(s.amplitude) * std::cos(2.0 * M_PI * s.hz * double(i) / double(rate));
        return int16_t(std::clamp(std::lround(v), -32768L, 32767L));
    }
    case CaptureSignal::Samples: return i < int64_t(s.samples.size()) ? s.samples[size_t(i)] : int16_t(0);
    }
    return 0;
}

void capture_set_signal(const CaptureSignal& signal) {
    if (g_sound) g_sound->set_signal(signal);
}

platform::Sound* sound_begin(const SoundConfig& config) {
    delete g_sound;
    g_sound = new SimSound(config);
    return config.present ? g_sound : nullptr;
}

void sound_end() {}

std::vector<SoundStart> sound_starts() { return g_sound ? g_sound->starts() : std::vector<SoundStart>{}; }
std::vector<std::string> sound_calls() { return g_sound ? g_sound->calls() : std::vector<std::string>{}; }
std::string sound_buffer_bytes(int buffer) { return g_sound ? g_sound->buffer_bytes(buffer) : std::string(); }

}  // namespace sim
