// The sound latency test: a 4410 Hz tone of P ms started every 2P ms by the millisecond
// callback, an optional digital output line held low while the tone plays, and the onset of
// each tone found in the captured input, which gives the mean and SD of the output-to-input
// latency that the runner corrects sound onsets by (the Onset value of the sound device).
//
// The logic here is pure (sizes, the tone, peaks and the onset finder over capture spans that
// may wrap, the signal-strength decisions, the trigger ring and its results, the routine as a
// function of time, the Done value); run_latency_test drives it over a capture ring.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/sound.h"
#include "utility/retrace_tune.h"

namespace utility {

// The tone's and the capture's format: mono, 22050 samples a second, 16 bits.
inline constexpr int kLatencyRate = 22050;
inline constexpr int kTriggerRingSize = 5000;
inline constexpr unsigned kLatencyPeriodMax = 6000;

// ---- Fields ----

struct LatencyTexts {
    std::string period = "50";                  // half-cycle period P in ms
    std::string start[3] = {"0", "0", "0"};     // test sound buffer starts, ms
    std::string recycle = "0";                  // recycle period, ms
};
struct LatencyParams {
    unsigned period_ms = 50;
    SoundSchedule sounds;  // starts and recycling in ms
};
// Checks the fields in order. False with the message (caption "Failure") of the first that fails.
bool validate_latency(const LatencyTexts& texts, LatencyParams* out, std::string* message);

// ---- Sizes and the tone ----

// Bytes of the tone (P ms) and of the capture ring (3P ms) at 22050 16-bit samples a second,
// rounded up to an even number, in integers (P = 50: 2206 and 6616).
int64_t tone_bytes(unsigned period_ms);
int64_t capture_ring_bytes(unsigned period_ms);
// The tone: sample i is trunc(sin(i * 0.2 * 2 pi) * 32767).
std::vector<int16_t> tone_samples(int64_t bytes);

// ---- Capture spans ----

// The bytes from `from` to `to` in a ring of ring_bytes, plus `extra` bytes, as at most two
// parts: [first_offset, first_offset + first_bytes) and [0, second_bytes). Offsets outside the
// ring give no parts.
struct CaptureSpan {
    int64_t first_offset = 0;
    int64_t first_bytes = 0;
    int64_t second_bytes = 0;
};
CaptureSpan capture_span(int64_t from, int64_t to, int64_t ring_bytes, int64_t extra = 2);
// Largest absolute sample over the two parts (32768 for -32768).
int peak_abs(const std::vector<int16_t>& first, const std::vector<int16_t>& second);
// Offset in samples of the first sample whose absolute value exceeds threshold, in the first
// part, then the second (counted on from the first part's end); -1 when none does.
int64_t find_onset(const std::vector<int16_t>& first, const std::vector<int16_t>& second, int threshold);

// ---- Signal strengths ----

struct SignalDecision {
    int tone = 0;                     // the tone level used
    int threshold = 0;                // ambient + (tone - ambient) / 3
    std::string strengths;            // the panel's strength line
    std::vector<std::string> warnings;  // reports to show (caption "Failure")
};
// The levels as peak samples: the ambient noise and the first and second tone.
SignalDecision decide_signal(int ambient, int first_tone, int second_tone);
// The hung-position warning when the capture position stood still more than once.
std::string hung_warning(int hung);

// ---- The trigger ring and the results ----

struct TriggerRing {
    std::vector<int32_t> offsets = std::vector<int32_t>(kTriggerRingSize, 0);
    int index = 0;
};
void trigger_add(TriggerRing* ring, int32_t offset);
struct LatencyResults {
    bool have = false;
    int count = 0;
    double mean_ms = 0.0;
    double sd_ms = 0.0;  // population SD
    std::string mean_text, sd_text;  // "%.2f"
    std::string message;             // without entries
};
// Over the ring's non-zero entries at rate samples a second.
LatencyResults latency_results(const TriggerRing& ring, int rate);

// ---- The routine, each millisecond ----

struct LatencyRoutine {
    unsigned period_ms = 50;
    double next_toggle = 0.0;  // 0: not running
    int level = 255;           // the output level (255 high, 0 low while the tone plays)
    SoundSchedule sounds;      // start times move on by the recycle period
    double next_recycle = 0.0;
    bool played[3] = {false, false, false};
};
void latency_routine_begin(LatencyRoutine* r, const LatencyParams& p);
// What one call at `now` (ms) is to do, in this order.
struct LatencyActions {
    bool set_output = false;   // write `level` to the output line
    int level = 255;
    bool tone_on = false;      // record the capture start position, then play the tone
    bool wake_capture = false; // the tone's half-cycle is over: examine it
    unsigned play_slots = 0;   // bit i: test sound buffer i + 1
};
LatencyActions latency_routine_step(LatencyRoutine* r, double now);

// ---- Done ----

// The observed latency typed in: 0 to 10000 inclusive, a number ("nan" is not). False with
// "Invalid onset time, must be 0 <= k <= 10000".
bool onset_done_value(const std::string& text, double* value, std::string* message);
// The text stored under the Onset key: "%.3f".
std::string onset_text(double value);

// ---- The panel's opening and Done ----

struct LatencyOpen {
    bool ok = false;             // false: the panel refuses to open (message, caption "Error")
    std::string key;             // the Onset key of the sound device in use
    std::string observed = "15";  // edit 103: the stored value "%.2f", else the template's
    std::string message;
};
// The device in use by its description ("" or "None": there is none). Without a device or a
// capture input the panel does not open; a stored value that is not a number is reported and
// the template's value kept.
LatencyOpen latency_open(const std::string& device, bool capture_available, const std::string& capture_error);
// Done: the observed latency checked and written "%.3f" to the device's Onset key. False (the
// panel stays open) after the report.
bool latency_done(const std::string& device, const std::string& observed_text);

// ---- A run over a capture ring ----

// The capture the test reads: 16-bit mono samples at kLatencyRate into a ring; positions are
// byte offsets, the capture position where the device writes next, the read position the end
// of what may be read. Called from the millisecond callback (positions) and the capture
// thread (positions, copy): neither may block.
class CaptureRing {
public:
    virtual ~CaptureRing() = default;
    virtual int64_t ring_bytes() = 0;
    virtual bool positions(int64_t* capture_pos, int64_t* read_pos) = 0;
    // Bytes from offset `from` (wrapping at the end); false outside the ring.
    virtual bool copy(int64_t from, void* out, int64_t bytes) = 0;
    virtual std::string time_source() = 0;
};

// The sound service's capture as the test's ring (opened and started by the caller).
class ServiceCapture : public CaptureRing {
public:
    explicit ServiceCapture(platform::Sound* sound) : sound_(sound) {}
    int64_t ring_bytes() override { return sound_->capture_ring_bytes(); }
    bool positions(int64_t* capture_pos, int64_t* read_pos) override {
        return sound_->capture_positions(capture_pos, read_pos);
    }
    bool copy(int64_t from, void* out, int64_t bytes) override { return sound_->capture_copy(from, out, bytes); }
    std::string time_source() override { return sound_->capture_time_source(); }

private:
    platform::Sound* sound_;
};

struct LatencyRunOptions {
    LatencyParams params;
    double seconds = 10.0;  // how long the tone train runs
    bool use_dio = false;   // the PIO_Address board's port C low while the tone plays
    // Told the tone buffer once it exists (a simulated loopback cable mixes it into the input).
    std::function<void(platform::SoundBuffer, const std::vector<int16_t>&)> on_tone;
};
struct LatencyRun {
    bool ran = false;
    int ambient = 0, first_tone = 0, second_tone = 0;
    SignalDecision signal;
    int hung = 0;
    int tones = 0;                  // tones played
    std::vector<double> latencies;  // each trigger found, in ms, in order
    LatencyResults results;
    std::string failure;            // why the run stopped early ("" when it ran to the end)
    bool dio = false;               // the output line was used (its set-up succeeded)
};
// ---- A session, as the panel runs it ----

// How long a capture may take to deliver its first samples, how long its position may then
// stand still (never less than 2 s), and how long the millisecond callback may stay silent,
// before the test stops with a message instead of waiting on.
inline constexpr int kCaptureFirstSamplesMs = 5000;
inline constexpr int kCallbackStallMs = 2000;
int capture_stall_limit_ms(unsigned period_ms);
std::string capture_silent_text(int ms);
std::string capture_stalled_text(int ms);
std::string callback_stalled_text(int ms);

struct LatencySession;
struct LatencyStartOptions {
    LatencyParams params;
    CaptureRing* capture = nullptr;  // running; nullptr: the tone train only, with no results
    bool use_dio = false;
    std::function<void(platform::SoundBuffer, const std::vector<int16_t>&)> on_tone;
    // Called by the teardown once the capture thread has ended, before the buffers go: where
    // the caller stops its capture.
    std::function<void()> stop_capture;
};
// Start: the test sound buffers, the tone, the output line, with a capture the signal
// strengths (into run) and the capture thread, then the millisecond routine. nullptr when it
// could not start (reported; everything released).
LatencySession* latency_start(const LatencyStartOptions& options, LatencyRun* run);
// From the thread that started it, at least every few hundred ms: "" while it runs, else why it
// must stop now (a failure the callback or the capture thread flagged, a capture that stopped
// delivering, a callback that stopped running). The caller reports it and stops the session:
// neither the callback nor the capture thread reports or tears down.
std::string latency_poll(LatencySession* session);
// The results so far into run (tones, latencies, results). False, with no results and no
// message, when the session has no capture.
bool latency_current(LatencySession* session, LatencyRun* run);
// Teardown: the callback stopped first, then the capture thread woken and joined, then the
// buffers and the line; the final results into run. Ends the session. False when the thread
// did not end ("Wait for capture thread to die failed" reported): what it uses is then kept.
bool latency_stop(LatencySession* session, LatencyRun* run);

// Runs the test on the installed platform: the sound service's stream and a tone buffer, the
// signal strengths (the capture ring made for 3P ms), the millisecond routine and a capture
// thread, then the teardown (the callback stopped first, the thread joined, then the buffers).
// The capture ring must be running. False when it could not start (reported).
bool run_latency_test(CaptureRing* capture, const LatencyRunOptions& options, LatencyRun* run);
// The run's summary lines.
std::vector<std::string> latency_lines(const LatencyRun& run, const LatencyParams& params);

}  // namespace utility
