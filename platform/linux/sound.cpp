// Sound output on Linux through ALSA: a hw: device directly when it can be had (time stamps
// from the device, CLOCK_MONOTONIC), else the sound server through ALSA's default device (its
// time stamps are those of the calls, so onsets are estimated). One stream thread mixes a
// period at a time and writes it; the stream plays silence whenever no buffer plays.
#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sound_capture.h"
#include "platform/sound_mixer.h"

namespace platform {

namespace {

constexpr int kRate = 48000;
constexpr snd_pcm_uframes_t kHwPeriod = 128;   // frames: 2.7 ms at 48 kHz
constexpr unsigned kHwPeriods = 3;
constexpr snd_pcm_uframes_t kServerPeriod = 256;
constexpr unsigned kServerPeriods = 4;
// How long close waits for a stream's thread to end. A thread still inside the device after
// that (a stalled sound server, a device that went away mid-call) is left running with its
// stream, never freed under it, and the close goes on.
constexpr int64_t kJoinMs = 3000;
// The longest wait for room in the output or data from the input before a stream's thread
// looks at its stop flag again.
constexpr int kWaitSliceMs = 100;

// ALSA's own error lines would go to standard error; the caller reports what failed.
void alsa_quiet(const char*, int, const char*, int, const char*, ...) {}

int64_t ts_ns(const snd_htimestamp_t& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

class LinuxSound : public Sound {
public:
    ~LinuxSound() override {
        capture_close();
        close();
    }

    std::vector<SoundDeviceInfo> devices() override {
        std::vector<SoundDeviceInfo> out;
        void** hints = nullptr;
        if (snd_device_name_hint(-1, "pcm", &hints) == 0) {
            for (void** h = hints; *h; ++h) {
                char* name = snd_device_name_get_hint(*h, "NAME");
                char* desc = snd_device_name_get_hint(*h, "DESC");
                char* io = snd_device_name_get_hint(*h, "IOID");
                if (name && (!io || std::strcmp(io, "Output") == 0)) {
                    SoundDeviceInfo d;
                    d.name = name;
                    d.description = desc ? desc : name;
                    for (char& c : d.description)
                        if (c == '\n') c = ' ';
                    out.push_back(std::move(d));
                }
                free(name);
                free(desc);
                free(io);
            }
            snd_device_name_free_hint(hints);
        }
        return out;
    }

    long open(const std::string& device, std::string* error) override {
        close();
        snd_lib_error_set_handler(alsa_quiet);
        std::vector<std::string> tries;
        if (!device.empty()) tries.push_back(device);
        else tries = {"hw:0,0", "default"};
        std::string reasons;
        for (const std::string& name : tries) {
            std::string why;
            if (open_one(name, &why) == 0) {
                fallback_ = reasons;
                return 0;
            }
            if (!reasons.empty()) reasons += "; ";
            reasons += name + ": " + why;
        }
        if (error) *error = reasons;
        return -ENODEV;
    }

    void close() override {
        if (!pcm_) return;
        running_->store(false);
        bool ended = true;
        if (thread_) {
            ended = threads().join_for(thread_, kJoinMs);
            if (!ended) {
                std::fprintf(stderr,
                             "sound: the output stream's thread did not end within %lld ms (the device or the sound "
                             "server stalls); its stream is left open\n",
                             (long long)kJoinMs);
                threads().detach(thread_);
            }
            thread_ = nullptr;
        }
        if (ended) {
            snd_pcm_drop(pcm_);
            snd_pcm_close(pcm_);
        } else {
            abandoned_.push_back(pcm_);
        }
        pcm_ = nullptr;
        mixer_.clear();
    }

    bool is_open() override { return pcm_ != nullptr; }
    std::string time_source() override { return source_; }
    std::string device_description() override { return description_; }
    std::string fallback_reason() override { return fallback_; }
    bool onsets_measured() override { return measured_; }
    int rate() override { return pcm_ ? int(rate_) : 0; }
    int period_frames() override { return pcm_ ? int(period_) : 0; }

    SoundBuffer create_buffer(const SoundFormat& f, const void* s, size_t n, std::string* e) override {
        return mixer_.create_buffer(f, s, n, e);
    }
    SoundBuffer duplicate(SoundBuffer b, std::string* e) override { return mixer_.duplicate(b, e); }
    SoundBuffer create_stream_buffer(SoundPull pull, int64_t, std::string* e) override {
        return mixer_.create_stream_buffer(std::move(pull), e);
    }
    void release(SoundBuffer b) override { mixer_.release(b); }
    bool set_pan(SoundBuffer b, int p) override { return mixer_.set_pan(b, p); }
    bool set_volume(SoundBuffer b, int v) override { return mixer_.set_volume(b, v); }
    bool play_once(SoundBuffer b) override { return mixer_.start_at(b, -1); }
    bool start_at(SoundBuffer b, int64_t t) override { return mixer_.start_at(b, t < 0 ? 0 : t); }
    bool stop(SoundBuffer b) override { return mixer_.stop(b); }
    SoundStatus status(SoundBuffer b) override { return mixer_.status(b); }
    std::vector<SoundStartRecord> take_starts() override { return mixer_.take_starts(); }

    long capture_open(int rate, int64_t ring_bytes, std::string* error) override {
        if (rate <= 0 || ring_bytes < 2) {
            if (error) *error = "invalid capture format";
            return -EINVAL;
        }
        if (!cap_pcm_) {
            snd_lib_error_set_handler(alsa_quiet);
            // The card of the output when it is open; else the first that works.
            std::vector<std::string> tries;
            // (A hw: card through ALSA's plug layer, which converts to the capture's format.)
            if (pcm_) tries.push_back(name_.rfind("hw:", 0) == 0 ? "plug" + name_ : name_);
            else tries = {"plughw:0,0", "default"};
            std::string reasons;
            long rc = -ENODEV;
            for (const std::string& name : tries) {
                std::string why;
                if ((rc = capture_open_one(name, unsigned(rate), &why)) == 0) break;
                if (!reasons.empty()) reasons += "; ";
                reasons += name + ": " + why;
            }
            if (rc != 0) {
                if (error) *error = reasons;
                return rc;
            }
        }
        if (!cap_ring_.configure(ring_bytes)) {
            if (error) *error = "out of memory";
            return -ENOMEM;
        }
        return 0;
    }

    void capture_close() override {
        if (!cap_pcm_) return;
        cap_running_->store(false);
        bool ended = true;
        if (cap_thread_) {
            ended = threads().join_for(cap_thread_, kJoinMs);
            if (!ended) {
                std::fprintf(stderr,
                             "sound: the capture stream's thread did not end within %lld ms (the device or the sound "
                             "server stalls); its stream is left open\n",
                             (long long)kJoinMs);
                threads().detach(cap_thread_);
            }
            cap_thread_ = nullptr;
        }
        if (ended) {
            snd_pcm_drop(cap_pcm_);
            snd_pcm_close(cap_pcm_);
            cap_ring_.configure(2);
        } else {
            abandoned_.push_back(cap_pcm_);
            cap_ring_.stop();  // the thread that is left feeds nothing more
        }
        cap_pcm_ = nullptr;
    }
    bool capture_is_open() override { return cap_pcm_ != nullptr; }
    std::string capture_time_source() override { return cap_source_; }
    int64_t capture_ring_bytes() override { return cap_pcm_ ? cap_ring_.size_bytes() : 0; }
    bool capture_start(bool looping) override {
        if (!cap_pcm_) return false;
        if (cap_ring_.status().capturing) return true;
        return cap_ring_.start(looping, counter());
    }
    bool capture_stop() override {
        if (!cap_pcm_) return false;
        cap_ring_.stop();
        return true;
    }
    bool capture_status(CaptureStatus* out) override {
        if (!cap_pcm_) return false;
        *out = cap_ring_.status();
        return true;
    }
    bool capture_positions(int64_t* c, int64_t* r) override {
        if (!cap_pcm_) return false;
        cap_ring_.positions(c, r);
        return true;
    }
    bool capture_copy(int64_t from, void* out, int64_t bytes) override {
        return cap_pcm_ && cap_ring_.copy(from, out, bytes);
    }

private:
    long open_one(const std::string& name, std::string* why) {
        const bool hw = name.rfind("hw:", 0) == 0 || name.rfind("plughw:", 0) == 0;
        snd_pcm_t* pcm = nullptr;
        // Non-blocking: the stream thread waits for room itself, in slices, so that a stalled
        // device never keeps it from seeing its stop flag.
        int rc = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        if (rc < 0) {
            *why = snd_strerror(rc);
            return rc;
        }
        snd_pcm_hw_params_t* hp;
        snd_pcm_hw_params_alloca(&hp);
        unsigned rate = kRate;
        snd_pcm_uframes_t period = hw ? kHwPeriod : kServerPeriod;
        snd_pcm_uframes_t buffer = period * (hw ? kHwPeriods : kServerPeriods);
        int dir = 0;
        bool s32 = false;
        if ((rc = snd_pcm_hw_params_any(pcm, hp)) < 0 ||
            (rc = snd_pcm_hw_params_set_access(pcm, hp, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
            *why = snd_strerror(rc);
            snd_pcm_close(pcm);
            return rc;
        }
        // Cards that take only 32-bit samples get the 16-bit mix widened.
        if (snd_pcm_hw_params_set_format(pcm, hp, SND_PCM_FORMAT_S16_LE) < 0) {
            s32 = true;
            rc = snd_pcm_hw_params_set_format(pcm, hp, SND_PCM_FORMAT_S32_LE);
        }
        if (rc < 0 ||
            (rc = snd_pcm_hw_params_set_channels(pcm, hp, 2)) < 0 ||
            (rc = snd_pcm_hw_params_set_rate_near(pcm, hp, &rate, &dir)) < 0 ||
            (rc = snd_pcm_hw_params_set_period_size_near(pcm, hp, &period, &dir)) < 0 ||
            (rc = snd_pcm_hw_params_set_buffer_size_near(pcm, hp, &buffer)) < 0 ||
            (rc = snd_pcm_hw_params(pcm, hp)) < 0) {
            *why = snd_strerror(rc);
            snd_pcm_close(pcm);
            return rc;
        }
        snd_pcm_hw_params_get_period_size(hp, &period, &dir);
        snd_pcm_hw_params_get_buffer_size(hp, &buffer);
        snd_pcm_sw_params_t* sp;
        snd_pcm_sw_params_alloca(&sp);
        if ((rc = snd_pcm_sw_params_current(pcm, sp)) < 0 ||
            (rc = snd_pcm_sw_params_set_tstamp_mode(pcm, sp, SND_PCM_TSTAMP_ENABLE)) < 0 ||
            (rc = snd_pcm_sw_params_set_tstamp_type(pcm, sp, SND_PCM_TSTAMP_TYPE_MONOTONIC)) < 0 ||
            (rc = snd_pcm_sw_params_set_start_threshold(pcm, sp, period)) < 0 ||
            (rc = snd_pcm_sw_params(pcm, sp)) < 0) {
            *why = std::string("time stamps: ") + snd_strerror(rc);
            snd_pcm_close(pcm);
            return rc;
        }
        pcm_ = pcm;
        s32_ = s32;
        rate_ = rate;
        period_ = period;
        buffer_ = buffer;
        hw_ = hw;
        measured_ = hw;
        source_ = hw ? "ALSA " + name : "sound server, onsets estimated";
        description_ = name;
        name_ = name;
        for (const SoundDeviceInfo& d : devices())
            if (d.name == name) description_ = d.description;
        mixer_.set_rate(int(rate));
        written_ = 0;
        xruns_.store(0);
        {
            std::lock_guard<std::mutex> g(map_mutex_);
            map_ = SoundClockMap{};
        }
        running_ = std::make_shared<std::atomic<bool>>(true);
        thread_ = threads().start("sound", [this, pcm, run = running_] { stream_loop(pcm, *run); });
        if (!thread_) {
            running_->store(false);
            snd_pcm_close(pcm_);
            pcm_ = nullptr;
            *why = "the stream thread could not start";
            return -EAGAIN;
        }
        threads().set_priority(thread_, ThreadPriority::TimeCritical);  // refused without rtprio: nice
        return 0;
    }

    // The capture stream runs from open to close; its reader keeps the samples captured after a
    // start, by the stream's time stamps (a sound server's are those of the calls).
    long capture_open_one(const std::string& name, unsigned rate, std::string* why) {
        snd_pcm_t* pcm = nullptr;
        int rc = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
        if (rc < 0) {
            *why = snd_strerror(rc);
            return rc;
        }
        snd_pcm_hw_params_t* hp;
        snd_pcm_hw_params_alloca(&hp);
        snd_pcm_uframes_t period = 256;  // 11.6 ms at 22050
        snd_pcm_uframes_t buffer = period * 8;
        int dir = 0;
        unsigned got = rate;
        if ((rc = snd_pcm_hw_params_any(pcm, hp)) < 0 ||
            (rc = snd_pcm_hw_params_set_access(pcm, hp, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
            (rc = snd_pcm_hw_params_set_format(pcm, hp, SND_PCM_FORMAT_S16_LE)) < 0 ||
            (rc = snd_pcm_hw_params_set_channels(pcm, hp, 1)) < 0 ||
            (rc = snd_pcm_hw_params_set_rate_near(pcm, hp, &got, &dir)) < 0 ||
            (rc = snd_pcm_hw_params_set_period_size_near(pcm, hp, &period, &dir)) < 0 ||
            (rc = snd_pcm_hw_params_set_buffer_size_near(pcm, hp, &buffer)) < 0 ||
            (rc = snd_pcm_hw_params(pcm, hp)) < 0) {
            *why = snd_strerror(rc);
            snd_pcm_close(pcm);
            return rc;
        }
        if (got != rate) {
            *why = "no " + std::to_string(rate) + " Hz capture";
            snd_pcm_close(pcm);
            return -EINVAL;
        }
        snd_pcm_hw_params_get_period_size(hp, &period, &dir);
        snd_pcm_sw_params_t* sp;
        snd_pcm_sw_params_alloca(&sp);
        if ((rc = snd_pcm_sw_params_current(pcm, sp)) < 0 ||
            (rc = snd_pcm_sw_params_set_tstamp_mode(pcm, sp, SND_PCM_TSTAMP_ENABLE)) < 0 ||
            (rc = snd_pcm_sw_params_set_tstamp_type(pcm, sp, SND_PCM_TSTAMP_TYPE_MONOTONIC)) < 0 ||
            (rc = snd_pcm_sw_params(pcm, sp)) < 0 || (rc = snd_pcm_start(pcm)) < 0) {
            *why = std::string("time stamps: ") + snd_strerror(rc);
            snd_pcm_close(pcm);
            return rc;
        }
        const bool hw = name.find("hw:") != std::string::npos;
        cap_pcm_ = pcm;
        cap_rate_ = rate;
        cap_period_ = period;
        cap_source_ = hw ? "ALSA " + name : "sound server, start estimated";
        cap_running_ = std::make_shared<std::atomic<bool>>(true);
        cap_thread_ = threads().start("capture", [this, pcm, run = cap_running_] { capture_loop(pcm, *run); });
        if (!cap_thread_) {
            cap_running_->store(false);
            snd_pcm_close(cap_pcm_);
            cap_pcm_ = nullptr;
            *why = "the capture thread could not start";
            return -EAGAIN;
        }
        threads().set_priority(cap_thread_, ThreadPriority::TimeCritical);
        return 0;
    }

    // The capture stream's reader. pcm and run are its own: a reader left running by a close
    // that could not wait for it touches nothing of a later stream once its call returns.
    void capture_loop(snd_pcm_t* pcm, const std::atomic<bool>& run) {
        std::vector<int16_t> buf(static_cast<size_t>(cap_period_));
        const snd_pcm_uframes_t period = cap_period_;
        const unsigned rate = cap_rate_;
        while (run.load()) {
            const int w = snd_pcm_wait(pcm, kWaitSliceMs);
            if (!run.load()) break;
            if (w < 0) {
                if (snd_pcm_recover(pcm, w, 1) < 0) sleep_ms(5);
                snd_pcm_start(pcm);
                continue;
            }
            const snd_pcm_sframes_t n = snd_pcm_readi(pcm, buf.data(), period);
            if (!run.load()) break;
            if (n == -EAGAIN || n == 0) continue;
            if (n < 0) {
                if (snd_pcm_recover(pcm, int(n), 1) < 0) sleep_ms(5);
                snd_pcm_start(pcm);
                continue;
            }
            const int64_t start = cap_ring_.start_ns();
            if (start < 0) continue;
            // Sample i of the chunk was captured (n - i + delay) frames before the stamp.
            int64_t stamp = 0;
            snd_pcm_sframes_t delay = 0;
            snd_pcm_status_t* st;
            snd_pcm_status_alloca(&st);
            if (snd_pcm_status(pcm, st) == 0) {
                snd_htimestamp_t ts;
                snd_pcm_status_get_htstamp(st, &ts);
                stamp = ts_ns(ts);
                delay = snd_pcm_status_get_delay(st);
            }
            if (stamp == 0) stamp = counter();
            int64_t first = 0;
            while (first < n && stamp - int64_t(double(n - first + delay) * 1e9 / rate) < start) ++first;
            if (!run.load()) break;
            cap_ring_.feed(buf.data() + first, n - first);
        }
    }

    // Mixes and writes period after period; after each write the stream's status says when
    // the next frame written will be heard. pcm and run are the thread's own (see capture_loop).
    void stream_loop(snd_pcm_t* pcm, const std::atomic<bool>& run) {
        std::vector<int16_t> buf(size_t(period_) * 2);
        std::vector<int32_t> wide(s32_ ? buf.size() : 0);
        const size_t frame_bytes = s32_ ? 8 : 4;
        // A device that takes every write at once (ALSA's null device, say) would let this loop
        // run flat out: the stream is kept at most its buffer and two periods ahead of the clock
        // (a device that makes the writes wait never gets that far ahead).
        const int64_t started_ns = counter();
        const int64_t ahead_ns = int64_t(double(buffer_ + 2 * period_) * 1e9 / double(rate_));
        while (run.load()) {
            const int64_t due_ns = started_ns + int64_t(double(written_) * 1e9 / double(rate_)) - ahead_ns;
            if (counter() < due_ns) sleep_until(due_ns);
            SoundClockMap map;
            {
                std::lock_guard<std::mutex> g(map_mutex_);
                map = map_;
            }
            mixer_.mix(buf.data(), int(period_), written_, map);
            const void* out = buf.data();
            if (s32_) {
                for (size_t i = 0; i < buf.size(); ++i) wide[i] = int32_t(uint32_t(uint16_t(buf[i])) << 16);
                out = wide.data();
            }
            // The period, as the device makes room for it; the stop flag is seen at least every
            // wait slice however long the device takes.
            snd_pcm_uframes_t done = 0;
            bool failed = false, ready_but_full = false;
            while (done < period_ && run.load()) {
                const snd_pcm_sframes_t n =
                    snd_pcm_writei(pcm, static_cast<const char*>(out) + done * frame_bytes, period_ - done);
                if (n == -EAGAIN) {
                    // A device whose poll says ready while its write says full is not waited on
                    // flat out.
                    if (ready_but_full) sleep_ms(1);
                    ready_but_full = snd_pcm_wait(pcm, kWaitSliceMs) > 0;
                    continue;
                }
                if (n < 0) {
                    xruns_.fetch_add(1);
                    if (snd_pcm_recover(pcm, int(n), 1) < 0) {
                        sleep_ms(5);  // a device that went away: keep the clock, try again
                    }
                    failed = true;
                    break;
                }
                ready_but_full = false;
                done += snd_pcm_uframes_t(n);
            }
            if (!run.load()) break;
            written_ += int64_t(done);
            if (failed) continue;
            snd_pcm_status_t* st;
            snd_pcm_status_alloca(&st);
            if (snd_pcm_status(pcm, st) == 0) {
                snd_htimestamp_t ts;
                snd_pcm_status_get_htstamp(st, &ts);
                const snd_pcm_sframes_t delay = snd_pcm_status_get_delay(st);
                int64_t stamp = ts_ns(ts);
                if (stamp == 0) stamp = counter();  // no stamp yet: the time of the call
                SoundClockMap m;
                m.frame0 = written_;
                m.ns0 = stamp + int64_t(double(delay) * 1e9 / rate_);
                m.rate = int(rate_);
                m.valid = true;
                if (!run.load()) break;
                std::lock_guard<std::mutex> g(map_mutex_);
                map_ = m;
            }
        }
    }

    // Streams left open under a thread that never came back from the device: kept, never
    // closed under it (and still reachable, for the leak checker).
    std::vector<snd_pcm_t*> abandoned_;
    snd_pcm_t* pcm_ = nullptr;
    snd_pcm_uframes_t buffer_ = 0;  // the device buffer, in frames
    unsigned rate_ = 0;
    snd_pcm_uframes_t period_ = 0;
    bool hw_ = false;
    bool measured_ = false;
    std::string source_;
    std::string description_;
    std::string name_;                  // the open output device
    std::string fallback_;
    bool s32_ = false;                  // the device takes 32-bit samples (the mix is widened)
    SoundMixer mixer_;
    Thread* thread_ = nullptr;
    // The stream thread's stop flag, one per thread: written by open/close, read by that thread.
    std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> xruns_{0};         // written by the stream thread
    int64_t written_ = 0;               // stream thread only (after open)
    std::mutex map_mutex_;
    SoundClockMap map_;                 // written by the stream thread, read by it each period

    snd_pcm_t* cap_pcm_ = nullptr;
    unsigned cap_rate_ = 0;
    snd_pcm_uframes_t cap_period_ = 0;
    std::string cap_source_;
    CaptureRing cap_ring_;              // fed by the capture thread, read by any
    Thread* cap_thread_ = nullptr;
    // The capture thread's stop flag, one per thread: written by capture open/close, read by it.
    std::shared_ptr<std::atomic<bool>> cap_running_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

Sound* linux_sound() {
    static LinuxSound sound;
    return &sound;
}

}  // namespace platform
