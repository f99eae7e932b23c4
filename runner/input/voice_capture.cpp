// The voice key and vocal recording (see voice_capture.h).
//
// Threads: the capture thread waits for the capture event (signalled by the clock-on dispatch)
// and starts the capture; the digitalvox input thread runs one detector pass per wake-up; the
// job loop's thread sets capture up, resizes it and saves recordings. The capture lock is held
// by all three around every use of the capture ring, and a resize counts the generation up so
// that the detector re-reads the ring's size instead of wrapping at an old one.
#include "runner/input/voice_capture.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "core/report.h"
#include "core/timebase.h"
#include "platform/platform.h"
#include "runner/base/diag.h"
#include "runner/base/job_settings.h"
#include "runner/base/job_state.h"
#include "runner/input/devices.h"
#include "runner/input/responses.h"
#include "runner/input/voice_key.h"
#include "runner/language/job_record.h"
#include "runner/language/response_state.h"
#include "runner/output/spool.h"
#include "runner/present/dispatch.h"
#include "runner/present/sound_play.h"

namespace runner {

namespace {

struct Capture {
    platform::Lock lock;  // the capture lock (see the top of the file)
    // Written by set-up and shutdown (job loop), read by the other threads.
    std::atomic<bool> set_up{false};
    std::atomic<bool> recording{false};  // written by set-up (job loop), read by all three
    std::atomic<bool> running{false};    // written by set-up and shutdown, read by the capture thread
    // Set by the capture thread when it has started the ring, cleared when a recording is saved.
    std::atomic<bool> started{false};
    // Counted up by every set-up and resize under the capture lock; read by the detector.
    std::atomic<int> generation{0};
    // Counted up by the capture thread at each start, with the ring position the start begins
    // at (both under the capture lock); the detector counts the window's samples from there.
    std::atomic<int> starts{0};
    int64_t start_pos = 0;
    platform::Event event;  // the capture event
    platform::Thread* thread = nullptr;  // job loop only

    // The detector's own: the digitalvox thread's while it runs; set up before it starts and
    // reset after it has stopped, on the job loop's thread. The settings likewise.
    int seen_generation = -1;
    int seen_starts = 0;
    int64_t ring_bytes = 0;
    int64_t last_read = 0;
    int64_t elapsed = 0;  // samples of this window examined before the current pass
    VoxSettings settings;
    EnhancedWindow window;
    std::vector<int16_t> scratch;
};

Capture g_cap;

platform::Sound* sound() { return platform::sound(); }

void signal_capture() { g_cap.event.signal(); }

void capture_thread() {
    while (g_cap.running.load()) {
        if (!g_cap.event.wait(-1)) {
            core::report(nullptr, core::kError, "capturethread() wfso failed");
            return;
        }
        if (!g_cap.running.load()) return;
        bool ok;
        {
            platform::LockGuard g(g_cap.lock);
            platform::Sound* s = sound();
            // A looping capture that the detector has not stopped yet (a button answered the
            // last window and the detector's next wake-up had not come) starts afresh here, so
            // that this window's samples are counted from this clock-on.
            platform::CaptureStatus st;
            if (s->capture_status(&st) && st.capturing) s->capture_stop();
            const bool looping = !g_cap.recording.load();
            int64_t at = 0;
            if (looping) s->capture_positions(&at, nullptr);
            ok = s->capture_start(looping);
            g_cap.start_pos = at;
            g_cap.starts.fetch_add(1);
        }
        if (!ok) {
            core::report(nullptr, core::kFailure, "DSCB Start Failed %s", "the capture device did not start");
            return;
        }
        g_cap.started.store(true);
    }
}

// Opens (or re-sizes) the ring for a time-out; the caller holds the capture lock.
bool open_ring(int timeout_ms, std::string* error) {
    const int64_t bytes = capture_buffer_bytes(timeout_ms);
    if (bytes <= 0) {
        *error = "a time-out of " + std::to_string(timeout_ms) + " ms (it must be 1 to " +
                 std::to_string(kCaptureMaxMs) + " ms)";
        return false;
    }
    if (sound()->capture_open(kCaptureRate, bytes, error) != 0) return false;
    g_cap.generation.fetch_add(1);
    g_cap.started.store(false);
    return true;
}

bool setup_capture() {
    if (g_cap.set_up.load()) return true;
    // The sound output first: capture runs on its device.
    if (!sound_system_start()) return false;
    if (!sound()) {
        core::report(nullptr, core::kFailure, "DirectSoundCaptureCreate Failed %s", "no sound device");
        return false;
    }
    std::string error;
    {
        platform::LockGuard g(g_cap.lock);
        if (!sound()->capture_is_open()) {
            // Opened with a small ring first, so a failing device and a bad time-out read apart.
            if (sound()->capture_open(kCaptureRate, 2, &error) != 0) {
                core::report(nullptr, core::kFailure, "DirectSoundCaptureCreate Failed %s", error.c_str());
                return false;
            }
        }
        if (!open_ring(job_settings().timeout_ms, &error)) {
            sound()->capture_close();
            core::report(nullptr, core::kFailure, "CreateCaptureBuffer Failed %s", error.c_str());
            return false;
        }
    }
    g_cap.settings = read_vox_settings();
    g_cap.seen_generation = -1;
    g_cap.seen_starts = g_cap.starts.load();
    g_cap.event.reset();
    g_cap.running.store(true);
    g_cap.thread = platform::threads().start("capturethread", capture_thread);
    if (!g_cap.thread) {
        g_cap.running.store(false);
        sound()->capture_close();
        core::report(nullptr, core::kFailure, "Error building capturethread");
        return false;
    }
    if (int rc = platform::threads().set_priority(g_cap.thread, platform::ThreadPriority::Highest))
        core::report(nullptr, core::kFailure, "Could not set capture Thread Priority [%d]", rc);
    g_cap.set_up.store(true);
    set_capture_signal(signal_capture);
    diag_print("%s", voice_capture_time_source_line().c_str());
    return true;
}

void recording_on(bool voice_key) {
    if (!voice_key) g_cap.recording.store(true);
}

// Stops the ring and takes its read position as the last read one; false after the message.
bool stop_and_mark(const char* stop_failed, const char* position_failed, int64_t* capture_pos) {
    if (!sound()->capture_stop()) {
        core::report(nullptr, core::kError, stop_failed, "the capture device did not stop");
        return false;
    }
    int64_t read = 0;
    if (!sound()->capture_positions(capture_pos, &read)) {
        core::report(nullptr, core::kError, position_failed, "no capture position");
        return false;
    }
    g_cap.last_read = read;
    return true;
}

// Examines the ring's bytes [at, at + bytes); the sample index of the trigger or -1.
bool scan_region(int64_t at, int64_t bytes, int64_t* trigger) {
    *trigger = -1;
    if (bytes <= 0) return true;
    g_cap.scratch.resize(size_t(bytes / 2));
    if (!sound()->capture_copy(at, g_cap.scratch.data(), bytes)) {
        core::report(nullptr, core::kError, "digitalvox looping Lock of %d bytes at %d Failed %s", int(bytes), int(at),
                     "outside the capture ring");
        return false;
    }
    EnhancedWindow* w = g_cap.settings.enhanced ? &g_cap.window : nullptr;
    *trigger = vox_scan(g_cap.settings, w, g_cap.scratch.data(), g_cap.scratch.size());
    return true;
}

// One pass under the capture lock; *event_ms is the trigger's time, or stays negative.
bool locked_pass(double* event_ms) {
    platform::LockGuard g(g_cap.lock);
    platform::Sound* s = sound();
    const int generation = g_cap.generation.load();
    if (generation != g_cap.seen_generation) {
        // A new ring: its size, and the detector's settings with their window.
        g_cap.seen_generation = generation;
        g_cap.ring_bytes = s->capture_ring_bytes();
        g_cap.last_read = 0;
        g_cap.elapsed = 0;
        if (g_cap.settings.enhanced &&
            !g_cap.window.size(vox_window_samples(g_cap.settings.window_ms), g_cap.settings.high_freq_filter)) {
            core::report(nullptr, core::kFailure, "Unable to allocate %d samples",
                         vox_window_samples(g_cap.settings.window_ms));
            return false;
        }
    }
    const int starts = g_cap.starts.load();
    if (starts != g_cap.seen_starts) {
        g_cap.seen_starts = starts;
        g_cap.last_read = g_cap.start_pos;
        g_cap.elapsed = 0;
        g_cap.window.reset();
    }
    if (job_state.load() != JOB_RESPONSE_WAIT) {
        if (g_cap.recording.load()) {
            g_cap.last_read = 0;
        } else if (!stop_and_mark("digitalvox Capture Buffer Stop failed %s",
                                  "digitalvox GetCurrentPosition during jobstate != WAIT Failed %s", nullptr)) {
            return false;
        }
        g_cap.window.reset();
        g_cap.elapsed = 0;
        return true;
    }
    platform::CaptureStatus st;
    if (!s->capture_status(&st)) {
        core::report(nullptr, core::kError, "digitalvox GetStatus Failed %s", "no capture device");
        return false;
    }
    if (!st.capturing) {
        g_cap.elapsed = 0;
        return true;
    }
    int64_t read = 0;
    if (!s->capture_positions(nullptr, &read)) {
        core::report(nullptr, core::kError, "digitalvox GetCurrentPosition Failed %s", "no capture position");
        return false;
    }
    if (read == g_cap.last_read) return true;
    const RingRegions r = ring_regions(g_cap.last_read, read, g_cap.ring_bytes);
    int64_t trigger = -1;
    if (!scan_region(r.first_at, r.first_bytes, &trigger)) return false;
    int64_t before = trigger;
    if (trigger < 0) {
        if (!scan_region(0, r.second_bytes, &trigger)) return false;
        before = trigger < 0 ? -1 : r.first_bytes / 2 + trigger;
    }
    if (before >= 0) {
        g_cap.elapsed += before;
        *event_ms = vox_event_ms(response_clock_on_ms(), g_cap.elapsed);
        if (!g_cap.recording.load()) {
            int64_t cap = 0;
            if (!stop_and_mark("digitalvox Capture Buffer Stop failed %s",
                               "digitalvox GetCurrentPosition after stop Failed %s", &cap))
                return false;
            if (cap != g_cap.last_read) {
                core::report(nullptr, core::kFailure, "Stopped capture position (%d) not equal to read position (%d)",
                             int(cap), int(g_cap.last_read));
                return false;
            }
        }
        g_cap.window.reset();
        if (g_cap.recording.load()) {
            // The recording's capture goes on: a later trigger in this window is still timed
            // from its clock-on (the pass's samples after this one are not examined).
            g_cap.elapsed += (r.first_bytes + r.second_bytes) / 2 - before;
            g_cap.last_read = read;
        } else {
            g_cap.elapsed = 0;
        }
        return true;
    }
    g_cap.elapsed += (r.first_bytes + r.second_bytes) / 2;
    g_cap.last_read = read;
    return true;
}

// The press goes to the response side once the capture lock is let go (the response side
// takes its own locks and may play the beep).
bool detector_pass(ButtonId press, ButtonId) {
    if (!g_cap.set_up.load()) return true;
    double event_ms = -1.0;
    const bool ok = locked_pass(&event_ms);
    if (event_ms >= 0.0) input_event(press, event_ms);
    return ok;
}

bool write_recording(const std::string& name, const std::vector<uint8_t>& bytes) {
    platform::Files& f = platform::files();
    platform::File file;
    if (f.open(name, platform::FileMode::Write, &file) != 0) {
        fatal_error("Cannot open recordvocal file");
        return false;
    }
    const bool ok = f.write(file, bytes.data(), bytes.size()) == 0;
    const bool closed = f.close(&file) == 0;
    if (!ok || !closed) {
        fatal_error("Write to recordvocal file failed, disk full?");
        return false;
    }
    return true;
}

bool save_recording() {
    if (!g_cap.set_up.load() || !g_cap.recording.load() || !g_cap.started.load()) return true;
    platform::Sound* s = sound();
    // The one-shot capture stops when its ring is full, one time-out after the clock-on: wait
    // for it, but no longer than that and half a second more.
    const double limit_ms = core::timebase_ms() + double(job_settings().timeout_ms) + 500.0;
    for (;;) {
        platform::CaptureStatus st;
        bool ok;
        {
            platform::LockGuard g(g_cap.lock);
            ok = s->capture_status(&st);
        }
        if (!ok) {
            fatal_error("capture GetStatus Failed %s", "no capture device");
            return false;
        }
        if (!st.capturing) break;
        if (core::timebase_ms() >= limit_ms) {
            diag_print("Capture did not stop by itself; the recording is cut where it stands");
            platform::LockGuard g(g_cap.lock);
            s->capture_stop();
            break;
        }
        platform::sleep_ms(5);
    }
    g_cap.started.store(false);
    const Job& j = job();
    const long item = job_flags.current_item.load();
    const std::string name = recording_file_name(j.chosen_path, j.subject_id, int(item));
    std::vector<uint8_t> data;
    {
        platform::LockGuard g(g_cap.lock);
        data.resize(size_t(s->capture_ring_bytes()));
        if (!s->capture_copy(0, data.data(), int64_t(data.size()))) {
            fatal_error("capture Lock Failed %s", "outside the capture ring");
            return false;
        }
    }
    // The cue at the response's sample: the RT in clock units back in ms.
    const double rt_ms = response_state().last_rt * double(std::max(1, job_settings().clock_units));
    return write_recording(name, recording_wav_bytes(data, rt_ms));
}

}  // namespace

void install_voice_key() {
    VoiceKeyHooks h;
    h.setup_capture = setup_capture;
    h.recording_on = recording_on;
    h.detector_pass = detector_pass;
    h.shutdown_capture = shutdown_capture;
    set_voice_key_hooks(h);
    results_set_recording_saver(save_recording);
}

bool voice_capture_resize(int timeout_ms) {
    if (!g_cap.set_up.load()) return true;
    std::string error;
    {
        platform::LockGuard g(g_cap.lock);
        if (!open_ring(timeout_ms, &error)) {
            core::report(nullptr, core::kFailure, "CreateCaptureBuffer Failed %s", error.c_str());
            return false;
        }
    }
    wake_voice_key();
    return true;
}

void shutdown_capture() {
    set_capture_signal(nullptr);
    if (g_cap.thread) {
        g_cap.running.store(false);
        g_cap.event.signal();
        if (!platform::threads().join_for(g_cap.thread, 1000)) {
            core::report(nullptr, core::kFailure, "Wait for capture thread to die failed");
            platform::threads().join_for(g_cap.thread, -1);
        }
        g_cap.thread = nullptr;
    }
    if (platform::Sound* s = sound()) {
        platform::LockGuard g(g_cap.lock);
        s->capture_close();
    }
    g_cap.window = EnhancedWindow{};
    g_cap.set_up.store(false);
    g_cap.recording.store(false);
    g_cap.started.store(false);
    g_cap.seen_generation = -1;
}

bool voice_capture_active() { return g_cap.set_up.load(); }

int64_t voice_capture_ring_bytes() {
    platform::Sound* s = sound();
    return s ? s->capture_ring_bytes() : 0;
}

std::string voice_capture_time_source_line() {
    platform::Sound* s = sound();
    if (!s || !s->capture_is_open()) return "voice key: no capture";
    return "voice key: capture " + s->capture_time_source() + ", sample 0 taken as the clock-on time";
}

}  // namespace runner
