/*
 * Turns captured samples into trigger decisions and times, and a finished capture into a named WAV
 * image. Stored settings choose how vox_scan judges samples: one at a time, or through an
 * EnhancedWindow, which must be sized first and carries its sum and turning count from one call to
 * the next. ring_regions tells a caller which bytes to scan, and vox_event_ms makes a time of the
 * samples counted up to the trigger. Nothing here takes a lock, so callers sharing a window must
 * serialise its use.
 */
#include "runner/input/voice_key.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/settings.h"

namespace runner {

int64_t capture_buffer_bytes(int64_t timeout_ms) {
    if (timeout_ms <= 0 || timeout_ms > kCaptureMaxMs) return 0;
    // Adding 999 rounds the division up, and the next line makes the result even so that it holds
    // whole 16-bit samples: 1 ms gives 45 bytes, then 46. The product passes 32 bits for long
    // time-outs, hence the 64-bit type.
    const int64_t bytes = (timeout_ms * kCaptureBytesPerSecond + 999) / 1000;
    return bytes + (bytes & 1);
}

namespace {

// A stored decimal value; the default when it is absent or not a number.
int64_t stored_number(const char* leaf, int64_t fallback) {
    std::string text;
    if (!core::registry_read(nullptr, core::runner_key(leaf), &text)) return fallback;
    // strtoll leaves errno alone on success, so an old ERANGE would otherwise reject a good value.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE) return fallback;
    return v;
}

}  // namespace

int vox_window_samples(int window_ms, int rate) {
    // The default 30 ms at 22050 gives 661 samples (661.5 truncated). The floor of 3 is what a
    // turning point needs: a sample and both its neighbours.
    const int64_t n = int64_t(std::max(window_ms, 1)) * rate / 1000;
    return int(std::clamp<int64_t>(n, 3, int64_t(rate) * 60));
}

VoxSettings read_vox_settings() {
    VoxSettings s;
    s.threshold = stored_number("DigitalVOX_Threshold", s.threshold);
    s.enhanced = stored_number("DigitalVOX_Enhanced", 0) != 0;
    // Clamped while still 64-bit, so that a huge stored number cannot wrap when narrowed to int.
    s.window_ms = int(std::clamp<int64_t>(stored_number("DigitalVOX_WindowDuration", s.window_ms), 1, 60000));
    s.sibilance = stored_number("DigitalVOX_SibThreshold", s.sibilance);
    s.high_freq_filter = stored_number("DigitalVOX_HighFreqFilter", 0) != 0;
    s.zoom = int(std::clamp<int64_t>(stored_number("DigitalVOX_Zoom", s.zoom), 1, 1000000));
    return s;
}

bool write_vox_settings(const VoxSettings& s) {
    auto put = [](const char* leaf, int64_t v) {
        return core::registry_write(nullptr, core::runner_key(leaf), std::to_string(v));
    };
    return put("DigitalVOX_Threshold", s.threshold) && put("DigitalVOX_Enhanced", s.enhanced ? 1 : 0) &&
           put("DigitalVOX_WindowDuration", s.window_ms) && put("DigitalVOX_Zoom", s.zoom) &&
           put("DigitalVOX_SibThreshold", s.sibilance) && put("DigitalVOX_HighFreqFilter", s.high_freq_filter ? 1 : 0);
}

// Both comparisons are strict, so a sample equal to a neighbour is no turning point. With 3, -5,
// -9 the middle one counts, although the signed values only fall: as unsigned numbers -5 ranks
// above both 3 and -9.
bool vox_turning_point(int16_t q, int16_t p, int16_t x) {
    const uint32_t uq = uint32_t(int32_t(q)), up = uint32_t(int32_t(p)), ux = uint32_t(int32_t(x));
    return (up < uq && up < ux) || (up > uq && up > ux);
}

bool EnhancedWindow::size(int n, bool high_freq_filter) {
    if (n < 3) return false;
    try {
        ring_.assign(size_t(n), Entry{});
    } catch (const std::bad_alloc&) {
        // An empty ring has capacity 0, which makes vox_scan judge single samples instead.
        ring_.clear();
        return false;
    }
    filter_ = high_freq_filter;
    reset();
    return true;
}

// Keeps the ring's size and the filter choice. The entries and the totals must be cleared
// together, since add() takes old entries back out of the totals.
void EnhancedWindow::reset() {
    std::fill(ring_.begin(), ring_.end(), Entry{});
    next_ = 0;
    seen_ = 0;
    sum_ = 0;
    turning_ = 0;
}

void EnhancedWindow::add(int16_t x) {
    if (ring_.empty()) return;
    const size_t n = ring_.size();
    Entry& e = ring_[next_];
    // Once the ring is full, the slot about to be written holds the oldest sample. With n = 3 and
    // 1, -4, 2 in the ring, adding 5 takes the sum from 7 to 11.
    if (seen_ >= int64_t(n)) {
        // The entry leaves the window before it is reused.
        turning_ -= e.turning ? 1 : 0;
        sum_ -= std::abs(int64_t(e.sample));
    }
    e.sample = x;
    e.turning = false;
    sum_ += std::abs(int64_t(x));
    if (seen_ >= 2) {
        // Adding n before subtracting keeps the unsigned index from going below zero at the start
        // of the ring.
        Entry& prev = ring_[(next_ + n - 1) % n];
        const Entry& before = ring_[(next_ + n - 2) % n];
        if (vox_turning_point(int16_t(before.sample), int16_t(prev.sample), x)) {
            if (filter_ && prev.turning) {
                // Two turning points in a row count once: the earlier one is taken back.
                prev.turning = false;
                --turning_;
            }
            ++turning_;
            // The mark sits on the newest sample, not on the middle one that turned, so the count
            // drops when this entry leaves. With the filter on, an unbroken run of turning points
            // keeps moving one mark along and counts once.
            e.turning = true;
        }
    }
    next_ = (next_ + 1) % n;
    ++seen_;
}

int64_t vox_scan(const VoxSettings& s, EnhancedWindow* window, const int16_t* samples, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const int16_t x = samples[i];
        if (!s.enhanced || !window || window->capacity() == 0) {
            if (std::abs(int64_t(x)) > s.threshold) return int64_t(i);
            continue;
        }
        window->add(x);
        // Totals count from the first sample after a reset, so a trigger can come before the
        // window is full. Samples after the trigger are not added.
        if (window->sum() > s.threshold || window->turning() > s.sibilance) return int64_t(i);
    }
    return -1;
}

double vox_event_ms(double clock_on_ms, int64_t elapsed_samples, int rate) {
    if (rate <= 0) return clock_on_ms;
    // Integer division drops the fraction: 1000 samples at 22050 give 45 ms.
    return clock_on_ms + double(elapsed_samples * 1000 / rate);
}

RingRegions ring_regions(int64_t from, int64_t to, int64_t size) {
    RingRegions r;
    if (size <= 0) return r;
    // An offset beyond the ring's end is pulled back to it, so neither region reaches outside.
    from = std::clamp<int64_t>(from, 0, size);
    to = std::clamp<int64_t>(to, 0, size);
    r.first_at = from;
    // Equal offsets mean nothing new, not a full lap. In a ring of 100, from 80 to 20 gives 20
    // bytes at 80 and then 20 from 0.
    if (to >= from) {
        r.first_bytes = to - from;
    } else {
        r.first_bytes = size - from;
        r.second_bytes = to;
    }
    return r;
}

std::string recording_file_name(const std::string& item_path, const std::string& subject_id, int item) {
    std::string path = item_path.substr(0, std::min<size_t>(item_path.size(), 150));
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a folder name and stays. "exp/list.txt" with subject
    // "s7" and item 3 becomes "exp/lists73.WAV".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
    std::string id = subject_id;
    for (char& c : id) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) c = '_';
    }
    const std::string tail = id + std::to_string(item) + ".WAV";
    if (path.size() + tail.size() > 150) {
        // The folder is kept: only the name part becomes "pathtoolong".
        const size_t cut = path.find_last_of('/');
        path = (cut == std::string::npos ? std::string() : path.substr(0, cut + 1)) + "pathtoolong";
        // If the folder itself leaves too little room, it is dropped as well.
        if (path.size() + tail.size() > 150) path = "pathtoolong";
    }
    return path + tail;
}

namespace {

// Low byte first, as WAV requires, whatever the machine's own byte order.
void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put_text(std::vector<uint8_t>& b, const char* t, size_t n) {
    for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(t[i]));
}

}  // namespace

std::vector<uint8_t> recording_wav_bytes(const std::vector<uint8_t>& data, double rt_ms, int rate) {
    const uint32_t size = uint32_t(data.size());
    const int64_t whole_ms = int64_t(rt_ms < 0 ? -rt_ms : rt_ms);
    // An RT of -500.4 ms is taken as 500 ms, which puts the cue at sample 11025.
    const uint32_t cue = uint32_t(whole_ms * rate / 1000);
    std::vector<uint8_t> b;
    b.reserve(data.size() + 110);
    put_text(b, "RIFF", 4);
    // The 101 is everything after this field except the samples: 4 for WAVE, 26 for the format
    // chunk, 8 for the data header, 36 for the cue chunk and 27 for the list. A longer label
    // changes this number as well as the 19 and the 7 below.
    put32(b, size + 101);
    put_text(b, "WAVEfmt ", 8);
    put32(b, 18);
    put16(b, 1);                    // PCM
    put16(b, 1);                    // mono
    put32(b, uint32_t(rate));
    put32(b, uint32_t(rate) * 2);   // bytes a second
    put16(b, 2);                    // block
    put16(b, 16);                   // bits
    put16(b, 0);                    // extra size
    put_text(b, "data", 4);
    put32(b, size);
    b.insert(b.end(), data.begin(), data.end());
    put_text(b, "cue ", 4);
    put32(b, 28);
    put32(b, 1);
    put32(b, 1);                    // cue id
    put32(b, cue);                  // position
    put_text(b, "data", 4);
    put32(b, 0);                    // chunk start
    put32(b, 0);                    // block start
    put32(b, cue);                  // sample offset
    put_text(b, "LIST", 4);
    put32(b, 19);
    put_text(b, "adtl", 4);
    put_text(b, "labl", 4);
    put32(b, 7);
    put32(b, 1);
    put_text(b, "RT", 3);           // with its NUL; no pad byte follows
    return b;
}

}  // namespace runner
