// The sound latency test.
#include "utility/sound_latency.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/format.h"
#include "core/report.h"
#include "core/settings.h"
#include "core/test_sounds.h"
#include "core/timebase.h"
#include "platform/platform.h"

namespace utility {

using core::format_text;

bool validate_latency(const LatencyTexts& t, LatencyParams* out, std::string* message) {
    unsigned p = 0;
    if (!read_dialog_uint(t.period, &p) || p < 1 || p > kLatencyPeriodMax) {
        *message = "Period must be 0 < k < 6000";
        return false;
    }
    LatencyParams r;
    r.period_ms = p;
    for (int i = 0; i < 3; ++i) {
        unsigned v = 0;
        if (!read_dialog_uint(t.start[i], &v) || v > 19999) {
            *message = format_text("Invalid Sound Buffer %d Start Time, must be 0 < k < 20000", i + 1);
            return false;
        }
        r.sounds.start[i] = v;
    }
    unsigned rc = 0;
    if (!read_dialog_uint(t.recycle, &rc) || rc > 19999) {
        *message = "Invalid Recycle Time, must be 0 < k < 20000";
        return false;
    }
    r.sounds.recycle = rc;
    *out = r;
    return true;
}

namespace {
int64_t even_up(int64_t n) { return n + (n & 1); }
}  // namespace

// P ms at 22050 samples of 2 bytes is P * 44.1 bytes: P * 441 / 10, truncated.
int64_t tone_bytes(unsigned period_ms) { return even_up(int64_t(period_ms) * 441 / 10); }
int64_t capture_ring_bytes(unsigned period_ms) { return even_up(int64_t(period_ms) * 3 * 441 / 10); }

std::vector<int16_t> tone_samples(int64_t bytes) {
    std::vector<int16_t> s(size_t(bytes / 2));
    const double pi = std::acos(-1.0);
    for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(std::trunc(std::sin(double(i) * 0.2 * 2.0 * pi) * 32767.0));
    return s;
}

CaptureSpan capture_span(int64_t from, int64_t to, int64_t ring_bytes, int64_t extra) {
    CaptureSpan c;
    if (ring_bytes <= 0 || from < 0 || to < 0 || from >= ring_bytes || to >= ring_bytes) return c;
    int64_t len = to - from;
    if (len < 0) len += ring_bytes;
    len += extra;
    if (len > ring_bytes) len = ring_bytes;
    c.first_offset = from;
    c.first_bytes = std::min(len, ring_bytes - from);
    c.second_bytes = len - c.first_bytes;
    return c;
}

int peak_abs(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    int peak = 0;
    for (int16_t v : a) peak = std::max(peak, std::abs(int(v)));
    for (int16_t v : b) peak = std::max(peak, std::abs(int(v)));
    return peak;
}

int64_t find_onset(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int threshold) {
    for (size_t i = 0; i < a.size(); ++i)
        if (std::abs(int(a[i])) > threshold) return int64_t(i);
    for (size_t i = 0; i < b.size(); ++i)
        if (std::abs(int(b[i])) > threshold) return int64_t(a.size() + i);
    return -1;
}

SignalDecision decide_signal(int ambient, int first, int second) {
    SignalDecision d;
    auto pct = [](int level) { return double(level) * 100.0 / 32767.0; };
    d.tone = first;
    if (2 * first < second) {
        d.warnings.push_back(format_text("Signal strengths indicate there is an initial large latency playing a "
                                         "buffer,\nfirst signal strength %.2f%%, second %.2f%%",
                                         pct(first), pct(second)));
        d.tone = second;
    }
    d.strengths = format_text("(ambient signal strength: %.3f%%, tone signal strength: %.3f%%)", pct(ambient),
                              pct(d.tone));
    if (d.tone < 2 * ambient)
        d.warnings.push_back(format_text("Signal strengths indicate this test is likely to fail,\n%.2f%% ambient "
                                         "should be much less than the %.2f%% tone signal",
                                         pct(ambient), pct(d.tone)));
    d.threshold = ambient + (d.tone - ambient) / 3;
    return d;
}

std::string hung_warning(int hung) {
    if (hung <= 1) return "";
    return format_text("Preliminary testing shows that DirectSoundCapture (on this machine at least)\nis not likely "
                       "to be good for measuring DirectSound latency, the read\nposition is not advancing smoothly "
                       "(it hung %d times).\nThis won't affect Stimora at all, it's just not good for this test.",
                       hung);
}

void trigger_add(TriggerRing* ring, int32_t offset) {
    ring->offsets[size_t(ring->index)] = offset;
    ring->index = (ring->index + 1) % kTriggerRingSize;
}

LatencyResults latency_results(const TriggerRing& ring, int rate) {
    LatencyResults r;
    double sum = 0.0, sum2 = 0.0;
    for (int32_t o : ring.offsets) {
        if (o == 0) continue;
        const double ms = double(o) / double(rate) * 1000.0;
        sum += ms;
        sum2 += ms * ms;
        r.count++;
    }
    if (r.count == 0 || rate <= 0) {
        r.count = 0;
        r.message = "Zero triggers found, the period probably needs to be increased";
        return r;
    }
    r.have = true;
    r.mean_ms = sum / r.count;
    r.sd_ms = std::sqrt(std::max(0.0, sum2 / r.count - r.mean_ms * r.mean_ms));
    r.mean_text = format_text("%.2f", r.mean_ms);
    r.sd_text = format_text("%.2f", r.sd_ms);
    return r;
}

void latency_routine_begin(LatencyRoutine* r, const LatencyParams& p) {
    *r = LatencyRoutine{};
    r->period_ms = p.period_ms;
    r->next_toggle = p.period_ms;
    r->sounds = p.sounds;
    r->next_recycle = p.sounds.recycle;
}

LatencyActions latency_routine_step(LatencyRoutine* r, double now) {
    LatencyActions a;
    if (r->next_toggle <= 0.0) return a;
    if (now >= r->next_toggle) {
        r->next_toggle = now + r->period_ms;
        a.set_output = true;
        if (r->level == 255) {
            r->level = 0;
            a.tone_on = true;
        } else {
            r->level = 255;
            a.wake_capture = true;
        }
        a.level = r->level;
    }
    for (int i = 0; i < 3; ++i) {
        if (r->played[i] || r->sounds.start[i] == 0 || now < double(r->sounds.start[i])) continue;
        a.play_slots |= 1u << i;
        r->played[i] = true;
    }
    if (r->sounds.recycle != 0 && now >= r->next_recycle) {
        r->next_recycle += r->sounds.recycle;
        for (int i = 0; i < 3; ++i) {
            r->played[i] = false;
            // A start of 0 never plays, so recycling leaves it at 0.
            if (r->sounds.start[i] != 0) r->sounds.start[i] += r->sounds.recycle;
        }
    }
    return a;
}

bool onset_done_value(const std::string& text, double* value, std::string* message) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !std::isfinite(v) || v < 0.0 || v > 10000.0) {
        *message = "Invalid onset time, must be 0 <= k <= 10000";
        return false;
    }
    *value = v;
    return true;
}

std::string onset_text(double value) { return format_text("%.3f", value); }

LatencyOpen latency_open(const std::string& device, bool capture_available, const std::string& capture_error) {
    LatencyOpen o;
    if (device.empty() || device == "None") {
        o.message = "No sound device: the latency of a sound device cannot be measured without one";
        return o;
    }
    if (!capture_available) {
        o.message = format_text("DirectSoundCaptureCreate Failed %s", capture_error.c_str());
        return o;
    }
    o.key = core::key_name(core::kKeyOnset, device);
    std::string text;
    if (core::registry_read(nullptr, o.key, &text)) {
        double v = 0.0;
        if (std::sscanf(text.c_str(), "%lf", &v) == 1 && std::isfinite(v)) {
            o.observed = format_text("%.2f", v);
        } else {
            core::report(nullptr, core::kFailure, "Invalid default value <%s> for Registry Key <%s>", text.c_str(),
                         o.key.c_str());
        }
    }
    o.ok = true;
    return o;
}

bool latency_done(const std::string& device, const std::string& observed_text) {
    double v = 0.0;
    std::string message;
    if (!onset_done_value(observed_text, &v, &message)) {
        core::report(nullptr, core::kFailure, "%s", message.c_str());
        return false;
    }
    if (device.empty() || device == "None") return true;  // nothing to keep it under
    return core::registry_write(nullptr, core::key_name(core::kKeyOnset, device), onset_text(v));
}

// ---- The run ----

namespace {

// What the millisecond callback and the capture thread share with the session.
struct RunShared {
    CaptureRing* capture = nullptr;        // nullptr: the tone train without capture
    unsigned period_ms = 50;
    LatencyRoutine routine;                // the callback's own
    platform::SoundBuffer tone = 0;
    int threshold = 0;
    // The output line (set before the callback starts, used by it).
    bool dio = false;
    core::PioKind kind = core::PioKind::None;
    int address = 0;
    std::atomic<bool> in_routine{false};   // written and read by the callback (reentry guard)
    std::atomic<int64_t> capture_start{-1};  // written by the callback, read by the capture thread
    std::atomic<bool> running{false};      // written by the UI thread, read by the capture thread
    std::atomic<int> tones{0};             // written by the callback, read by the UI thread
    std::atomic<int64_t> calls{0};         // written by the callback, read by the UI thread (liveness)
    std::atomic<bool> failed{false};       // written by the callback and thread, read by the UI thread
    std::mutex failure_mutex;              // memory only: the failure text
    std::string failure;
    platform::Event wake;                  // set by the callback, waited on by the capture thread
    std::mutex ring_mutex;                 // memory only: the ring and the latencies
    TriggerRing ring;
    std::vector<double> latencies;
    platform::Thread* thread = nullptr;    // the capture thread (UI thread only)
    std::function<void()> stop_capture;    // UI thread only
    bool opened_stream = false;            // the session opened the sound stream (UI thread only)
    bool started = false;                  // the callback runs (UI thread only)
    // The UI thread's watch over the capture and the callback.
    int64_t last_pos = -1;
    double pos_moved_ms = 0.0;
    int64_t last_calls = -1;
    double calls_moved_ms = 0.0;
};
// Set before the callback starts, cleared after it stopped; written by the UI thread, read by
// the callback.
std::atomic<RunShared*> g_run{nullptr};

// Flags a failure: the UI thread sees it at its next poll, reports it and tears the test down.
// The callback and the capture thread never report or tear down themselves.
void fail(RunShared* s, const std::string& why) {
    {
        std::lock_guard<std::mutex> g(s->failure_mutex);
        if (s->failure.empty()) s->failure = why;
    }
    s->failed = true;
}

void write_level(RunShared* s, int level) {
    platform::Dio& d = platform::dio();
    if (s->kind == core::PioKind::DirectPort) {
        d.port_out(s->address + 2, uint8_t(level));
    } else {
        d.board_out(s->address, platform::kDioPortCLow, unsigned(level) & 0x0F);
        d.board_out(s->address, platform::kDioPortCHigh, unsigned(level) >> 4);
    }
}

// The output line's set-up: port C as outputs at level 255. False (reported) when it cannot
// be had; the test then runs without it.
bool dio_setup(RunShared* s) {
    int address = 0;
    core::PioKind kind = core::PioKind::None;
    if (!core::pio_address(nullptr, &address, &kind)) return false;
    platform::Dio& d = platform::dio();
    if (kind == core::PioKind::DirectPort) {
        if (int code = d.ports_open(address); code != 0) {
            core::report(nullptr, core::kError, "Cannot use the ports at %x: %s", address, d.port_error_text(code).c_str());
            return false;
        }
        d.port_out(address + 3, 0x92);
        platform::sleep_ms(2);
    } else if (kind == core::PioKind::InstaCalBoard) {
        const int ports[4][2] = {{platform::kDioPortA, platform::kDioIn},
                                 {platform::kDioPortB, platform::kDioIn},
                                 {platform::kDioPortCLow, platform::kDioOut},
                                 {platform::kDioPortCHigh, platform::kDioOut}};
        for (const auto& p : ports)
            if (int code = d.board_config(address, p[0], p[1]); code != 0) {
                core::report(nullptr, core::kError, "Error %d Setting up InstaCal Board %d\n%s", code, address,
                             d.board_error_text(code).c_str());
                return false;
            }
    } else {
        core::report(nullptr, core::kError, "Unknown PIO type %d\n", int(kind));
        return false;
    }
    s->kind = kind;
    s->address = address;
    s->dio = true;
    write_level(s, 255);
    return true;
}

// The line released: port C back to input.
void dio_release(RunShared* s) {
    if (!s->dio) return;
    platform::Dio& d = platform::dio();
    if (s->kind == core::PioKind::DirectPort) {
        d.port_out(s->address + 3, 0x9B);
        d.ports_close();
    } else {
        d.board_config(s->address, platform::kDioPortCLow, platform::kDioIn);
        d.board_config(s->address, platform::kDioPortCHigh, platform::kDioIn);
    }
    s->dio = false;
}

void latency_callback(unsigned, uintptr_t, int64_t) {
    RunShared* s = g_run.load();
    if (!s || s->in_routine.exchange(true)) return;
    s->calls++;
    if (s->failed) {  // waiting for the UI thread to tear down
        s->in_routine = false;
        return;
    }
    const LatencyActions a = latency_routine_step(&s->routine, core::timebase_ms());
    if (a.set_output && s->dio) write_level(s, a.level);
    if (a.tone_on) {
        int64_t cap = 0, read = 0;
        if (s->capture && !s->capture->positions(&cap, &read)) {
            fail(s, "GetCurrentPosition Failed");
        } else {
            if (s->capture) s->capture_start = cap;
            if (!platform::sound()->play_once(s->tone)) fail(s, "Play of 4 kHz buffer failed");
            else s->tones++;
        }
    }
    if (a.wake_capture && s->capture) platform::threads().event_signal(s->wake);
    for (int i = 0; i < 3; ++i)
        if (a.play_slots & (1u << i)) core::test_sound_play(i + 1, nullptr);
    s->in_routine = false;
}

bool read_span(CaptureRing* c, const CaptureSpan& span, std::vector<int16_t>* a, std::vector<int16_t>* b) {
    a->assign(size_t(span.first_bytes / 2), 0);
    b->assign(size_t(span.second_bytes / 2), 0);
    if (!a->empty() && !c->copy(span.first_offset, a->data(), int64_t(a->size()) * 2)) return false;
    if (!b->empty() && !c->copy(0, b->data(), int64_t(b->size()) * 2)) return false;
    return true;
}

void capture_thread(RunShared* s) {
    const int64_t ring = s->capture->ring_bytes();
    // A tone ends every 2P ms; the wait is bounded so that the thread looks at its flag even
    // when nobody wakes it (the callback's silence is the UI thread's to report).
    const int64_t wait_ms = 2 * int64_t(s->period_ms) + 1000;
    std::vector<int16_t> a, b;
    while (s->running) {
        if (!platform::threads().event_wait(s->wake, wait_ms)) continue;
        if (!s->running) break;
        const int64_t start = s->capture_start;
        if (start < 0) continue;
        int64_t cap = 0, read = 0;
        if (!s->capture->positions(&cap, &read)) {
            fail(s, "capturethread GetCurrentPosition Failed");
            return;
        }
        if (!read_span(s->capture, capture_span(start, read, ring), &a, &b)) {
            fail(s, "capturethread Lock Failed");
            return;
        }
        const int64_t onset = find_onset(a, b, s->threshold);
        if (onset < 0) continue;
        std::lock_guard<std::mutex> g(s->ring_mutex);
        trigger_add(&s->ring, int32_t(onset));
        s->latencies.push_back(double(onset) * 1000.0 / kLatencyRate);
    }
}

// The peak over what was captured between two reads of the position.
bool measure(CaptureRing* c, int64_t from, int64_t to, int* peak) {
    std::vector<int16_t> a, b;
    if (!read_span(c, capture_span(from, to, c->ring_bytes()), &a, &b)) {
        core::report(nullptr, core::kError, "Lock Failed %s", "(capture span outside the ring)");
        return false;
    }
    *peak = peak_abs(a, b);
    return true;
}

bool read_position(CaptureRing* c, int64_t* read) {
    int64_t cap = 0;
    if (c->positions(&cap, read)) return true;
    core::report(nullptr, core::kError, "GetCurrentPosition Failed %s", "");
    return false;
}

// The signal strengths: the ambient level over P ms (counting reads at which the position had
// not moved), then two tones P ms apart. False (reported) when the capture fails or delivers
// nothing.
bool measure_signal(RunShared* s, unsigned P, LatencyRun* run) {
    CaptureRing* capture = s->capture;
    platform::Sound* sound = platform::sound();
    int64_t r0 = 0, r1 = 0, last = 0;
    // A capture that has just started may deliver nothing for a while: the measurement starts
    // once its position moves, and the output has had a moment to start too. One that does
    // not move at all ends the test here.
    if (!read_position(capture, &r0)) return false;
    bool moved = false;
    for (int i = 0; i < kCaptureFirstSamplesMs / 10 && !moved; ++i) {
        platform::sleep_ms(10);
        if (!read_position(capture, &r1)) return false;
        moved = r1 != r0;
    }
    if (!moved) {
        core::report(nullptr, core::kError, "%s", capture_silent_text(kCaptureFirstSamplesMs).c_str());
        return false;
    }
    platform::sleep_ms(200);
    if (!read_position(capture, &r0)) return false;
    last = r0;
    for (unsigned i = 0; i < P; ++i) {
        platform::sleep_ms(1);
        int64_t r = 0;
        if (!read_position(capture, &r)) return false;
        if (r == last) run->hung++;
        last = r;
    }
    if (!read_position(capture, &r1) || !measure(capture, r0, r1, &run->ambient)) return false;
    if (std::string w = hung_warning(run->hung); !w.empty()) core::report(nullptr, core::kFailure, "%s", w.c_str());
    for (int k = 0; k < 2; ++k) {
        if (k == 1) platform::sleep_ms(P);
        if (!sound->play_once(s->tone)) {
            core::report(nullptr, core::kError, "Play of 4 kHz buffer failed %s", "");
            return false;
        }
        if (!read_position(capture, &r0)) return false;
        platform::sleep_ms(P);
        if (!read_position(capture, &r1) || !measure(capture, r0, r1, k == 0 ? &run->first_tone : &run->second_tone))
            return false;
    }
    run->signal = decide_signal(run->ambient, run->first_tone, run->second_tone);
    for (const std::string& w : run->signal.warnings) core::report(nullptr, core::kFailure, "%s", w.c_str());
    s->threshold = run->signal.threshold;
    return true;
}

// What the callback and the thread leave behind once both have stopped: the test sound
// buffers, the tone and the output line.
void release_session(RunShared* s) {
    dio_release(s);
    if (s->tone) platform::sound()->release(s->tone);
    s->tone = 0;
    // The device the menu window opened stays open for the next test; only a stream this
    // session opened is closed with the test sound buffers.
    if (!s->opened_stream) core::test_sounds().stream_open = false;
    core::test_sounds_release();
}

void copy_results(RunShared* s, LatencyRun* run) {
    run->tones = s->tones;
    {
        std::lock_guard<std::mutex> g(s->failure_mutex);
        run->failure = s->failure;
    }
    if (!s->capture) {
        run->latencies.clear();
        run->results = LatencyResults{};  // nothing captured: no results, and no message
        return;
    }
    std::lock_guard<std::mutex> g(s->ring_mutex);
    run->latencies = s->latencies;
    run->results = latency_results(s->ring, kLatencyRate);
}

}  // namespace

std::string capture_silent_text(int ms) {
    return format_text("The capture input delivers nothing: its position did not move in %d ms.\nIs the input "
                       "muted, suspended or held by another program?",
                       ms);
}

std::string capture_stalled_text(int ms) {
    return format_text("The capture input stopped delivering: its position has not moved for %d ms.\nThe test "
                       "was stopped.",
                       ms);
}

std::string callback_stalled_text(int ms) {
    return format_text("The millisecond callback stopped: it has not run for %d ms.\nThe test was stopped.", ms);
}

int capture_stall_limit_ms(unsigned period_ms) { return std::max(2000, 4 * int(period_ms)); }

struct LatencySession {
    RunShared* shared = nullptr;
};

LatencySession* latency_start(const LatencyStartOptions& o, LatencyRun* run) {
    *run = LatencyRun{};
    const unsigned P = o.params.period_ms;
    platform::Sound* sound = platform::sound();
    const bool was_open = sound && sound->is_open();
    if (!sound || !core::test_sounds_open_stream(nullptr)) return nullptr;
    const int starts[3] = {int(o.params.sounds.start[0]), int(o.params.sounds.start[1]),
                           int(o.params.sounds.start[2])};
    if (starts[0] || starts[1] || starts[2]) core::test_sounds_prepare(nullptr, starts);

    // On the heap: a capture thread that never ends keeps what it uses (it is then never freed).
    RunShared* s = new RunShared();
    s->capture = o.capture;
    s->stop_capture = o.stop_capture;
    s->opened_stream = !was_open;
    s->period_ms = P;
    const std::vector<int16_t> tone = tone_samples(tone_bytes(P));
    std::string error;
    s->tone = sound->create_buffer({kLatencyRate, 1, 16}, tone.data(), tone.size() * 2, &error);
    auto give_up = [&] {
        release_session(s);
        delete s;
        return nullptr;
    };
    if (!s->tone) {
        core::report(nullptr, core::kError, "buffer create failed %s", error.c_str());
        return give_up();
    }
    if (o.on_tone) o.on_tone(s->tone, tone);
    // The flag is set only when the set-up succeeded.
    if (o.use_dio) run->dio = dio_setup(s);
    if (!sound->set_pan(s->tone, -10000)) core::report(nullptr, core::kFailure, "Set left pan failed %s", "");
    if (!sound->set_volume(s->tone, 0)) core::report(nullptr, core::kFailure, "Set volume failed %s", "");

    if (s->capture) {
        if (!measure_signal(s, P, run)) return give_up();
        s->running = true;
        s->thread = platform::threads().start("capture", [s] { capture_thread(s); });
        if (!s->thread) {
            core::report(nullptr, core::kError, "Error building capturethread");
            s->running = false;
            return give_up();
        }
    }
    latency_routine_begin(&s->routine, o.params);
    g_run = s;
    s->started = core::timebase_init(nullptr) && core::mscallback_start(nullptr, latency_callback);
    run->ran = s->started;
    LatencySession* session = new LatencySession{s};
    if (!s->started) {
        latency_stop(session, run);
        return nullptr;
    }
    return session;
}

std::string latency_poll(LatencySession* session) {
    RunShared* s = session->shared;
    if (s->failed) {
        std::lock_guard<std::mutex> g(s->failure_mutex);
        return s->failure;
    }
    const double now = core::timebase_ms();
    const int64_t calls = s->calls;
    if (calls != s->last_calls) {
        s->last_calls = calls;
        s->calls_moved_ms = now;
    } else if (now - s->calls_moved_ms >= kCallbackStallMs) {
        fail(s, callback_stalled_text(int(now - s->calls_moved_ms)));
    }
    if (s->capture && !s->failed) {
        int64_t cap = 0, read = 0;
        if (!s->capture->positions(&cap, &read)) {
            fail(s, "GetCurrentPosition Failed");
        } else if (read != s->last_pos) {
            s->last_pos = read;
            s->pos_moved_ms = now;
        } else if (now - s->pos_moved_ms >= capture_stall_limit_ms(s->period_ms)) {
            fail(s, capture_stalled_text(int(now - s->pos_moved_ms)));
        }
    }
    if (!s->failed) return "";
    std::lock_guard<std::mutex> g(s->failure_mutex);
    return s->failure;
}

bool latency_current(LatencySession* session, LatencyRun* run) {
    RunShared* s = session->shared;
    copy_results(s, run);
    return s->capture != nullptr;
}

bool latency_stop(LatencySession* session, LatencyRun* run) {
    RunShared* s = session->shared;
    delete session;
    // The callback first: once it has stopped, nothing wakes the thread or plays the tone.
    if (s->started) core::mscallback_stop();
    s->started = false;
    g_run = nullptr;
    // Then the capture thread, woken and joined; one that does not end keeps what it uses.
    if (s->thread) {
        s->running = false;
        platform::threads().event_signal(s->wake);
        if (!platform::threads().join_for(s->thread, 1000)) {
            core::report(nullptr, core::kError, "Wait for capture thread to die failed");
            platform::threads().detach(s->thread);
            copy_results(s, run);
            return false;  // s is kept: the thread may still use it
        }
        s->thread = nullptr;
    }
    copy_results(s, run);
    if (s->stop_capture) s->stop_capture();
    release_session(s);
    delete s;
    return true;
}

bool run_latency_test(CaptureRing* capture, const LatencyRunOptions& o, LatencyRun* run) {
    LatencyStartOptions so;
    so.params = o.params;
    so.capture = capture;
    so.use_dio = o.use_dio;
    so.on_tone = o.on_tone;
    LatencySession* session = latency_start(so, run);
    if (!session) return false;
    const double end_ms = o.seconds * 1000.0;
    std::string why;
    while (core::timebase_ms() < end_ms && (why = latency_poll(session)).empty()) platform::sleep_ms(20);
    const bool ran = run->ran;
    const bool joined = latency_stop(session, run);
    run->ran = ran;
    if (run->failure.empty()) run->failure = why;
    return ran && joined;
}

std::vector<std::string> latency_lines(const LatencyRun& run, const LatencyParams& p) {
    std::vector<std::string> out;
    out.push_back(format_text("Tone: 4410 Hz, %u ms every %u ms (%lld bytes), capture ring %lld bytes", p.period_ms,
                              2 * p.period_ms, (long long)tone_bytes(p.period_ms),
                              (long long)capture_ring_bytes(p.period_ms)));
    out.push_back("Signal strengths " + run.signal.strengths + format_text(", threshold %d", run.signal.threshold));
    out.push_back(format_text("Tones played %d, onsets found %d", run.tones, int(run.latencies.size())));
    if (run.results.have)
        out.push_back(format_text("Latency from capture: %s ms, Standard Deviation: %s ms (%d triggers)",
                                  run.results.mean_text.c_str(), run.results.sd_text.c_str(), run.results.count));
    else
        out.push_back(run.results.message);
    if (!run.failure.empty()) out.push_back("The test stopped: " + run.failure);
    return out;
}

}  // namespace utility
