// The digital voice key's detector and the vocal recording's file: what the voice-key thread,
// the recording and the threshold panel compute, apart from the capture device.
//
// Capture is 16-bit mono at 22050 samples a second; sample 0 of a capture is the clock-on
// moment, so a trigger at sample n is n * 1000 / rate ms after the clock-on, truncated.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace runner {

inline constexpr int kCaptureRate = 22050;
inline constexpr int kCaptureBytesPerSecond = 44100;
// Longest capture the voice key and the recording take: ten minutes (a TIMEOUT above it is
// refused at set-up rather than wrapped into a wrong buffer size).
inline constexpr int64_t kCaptureMaxMs = 600000;

// The capture buffer's size for a time-out: timeout x 44100 / 1000 bytes rounded up to even;
// 0 for a time-out of 0 or less or above kCaptureMaxMs.
int64_t capture_buffer_bytes(int64_t timeout_ms);

// The detector settings as stored, and as the detector may use them.
struct VoxSettings {
    int64_t threshold = 10000;     // one sample's magnitude (normal) or the window sum (enhanced)
    bool enhanced = false;
    int window_ms = 30;            // enhanced window length
    int64_t sibilance = 10000;     // turning points in the window
    bool high_freq_filter = false; // a turning point right after another is not counted
    int zoom = 1;                  // the panel's meter magnification
};

// Reads the six settings from the settings store, a missing or unreadable value giving its
// default; the window is at least 1 ms and 3 samples, the zoom at least 1.
VoxSettings read_vox_settings();
// Writes them as the panel's OK does ("%d" each).
bool write_vox_settings(const VoxSettings& s);
// The enhanced window's sample count for a window length: ms x rate / 1000, at least 3.
int vox_window_samples(int window_ms, int rate = kCaptureRate);

// The enhanced detector's ring: the magnitudes' running sum and the turning points in it.
class EnhancedWindow {
public:
    // A ring of n entries (n >= 3). False when it cannot be had.
    bool size(int n, bool high_freq_filter);
    void reset();
    // Adds a sample; the window's sum and turning count are then those of the last n samples.
    void add(int16_t x);
    int64_t sum() const { return sum_; }
    int turning() const { return turning_; }
    int capacity() const { return int(ring_.size()); }

private:
    struct Entry {
        bool turning = false;
        int32_t sample = 0;
    };
    std::vector<Entry> ring_;
    size_t next_ = 0;
    int64_t seen_ = 0;  // samples added since the reset
    bool filter_ = false;
    int64_t sum_ = 0;
    int turning_ = 0;
};

// Whether the middle sample p (between q before it and x after it) is a turning point. The
// comparison ranks the sign-extended samples as unsigned 32-bit numbers, so every negative
// sample ranks above every positive one and a change of sign usually counts.
bool vox_turning_point(int16_t q, int16_t p, int16_t x);

// Examines samples in order; the index of the first that triggers, or -1. Normal mode: a
// magnitude above the threshold. Enhanced mode (window sized): the first sample after which the
// window sum is above the threshold or its turning count above the sibilance threshold.
int64_t vox_scan(const VoxSettings& s, EnhancedWindow* window, const int16_t* samples, size_t count);

// The trigger's event time: the clock-on time plus elapsed samples x 1000 / rate, whole ms.
double vox_event_ms(double clock_on_ms, int64_t elapsed_samples, int rate = kCaptureRate);

// The regions of a ring buffer of `size` bytes from `from` to `to` (wrapping at the end): the
// first region and the wrapped one (its length 0 when there is none).
struct RingRegions {
    int64_t first_at = 0, first_bytes = 0;
    int64_t second_bytes = 0;  // from 0
};
RingRegions ring_regions(int64_t from, int64_t to, int64_t size);

// The recording's file name: the item file's path with the extension of its last component
// cut off, the subject ID (path separators, ':' and control characters made '_'), then the
// item number and ".WAV". When the whole would exceed 150 characters the path part is
// "pathtoolong".
std::string recording_file_name(const std::string& item_path, const std::string& subject_id, int item);

// The recording's WAV file: the captured 16-bit mono samples, and a cue labelled "RT" at the
// sample of the response, |rt_ms| (whole ms) x rate / 1000.
std::vector<uint8_t> recording_wav_bytes(const std::vector<uint8_t>& data, double rt_ms, int rate = kCaptureRate);

}  // namespace runner
