// The capture ring (see sound_capture.h).
#include "platform/sound_capture.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace platform {

// Keeps captured samples in a fixed ring: configure sizes it, start arms it, feed writes at pos_
// until stop or, in a one-shot run, until the ring is full, and positions and copy let a reader
// fetch what has arrived. pos_ counts samples while the offsets given out are bytes, hence the
// factors of 2. No read mark is kept, so a looping feed overwrites samples whether or not they
// were copied.
bool CaptureRing::configure(int64_t bytes) {
    std::lock_guard<std::mutex> g(mutex_);
    // An odd size loses its last byte: 7 bytes make 3 samples, and 0 or 1 still makes one.
    const int64_t samples = std::max<int64_t>(1, bytes / 2);
    try {
        std::vector<int16_t>(size_t(samples), 0).swap(ring_);
    } catch (const std::bad_alloc&) {
        ring_.clear();
        return false;
    }
    pos_ = 0;
    capturing_ = looping_ = false;
    start_ns_ = -1;
    return true;
}

int64_t CaptureRing::size_bytes() {
    std::lock_guard<std::mutex> g(mutex_);
    return int64_t(ring_.size()) * 2;
}

bool CaptureRing::start(bool looping, int64_t start_ns) {
    std::lock_guard<std::mutex> g(mutex_);
    if (ring_.empty()) return false;
    if (!looping) pos_ = 0;
    capturing_ = true;
    looping_ = looping;
    start_ns_ = start_ns;
    return true;
}

void CaptureRing::stop() {
    std::lock_guard<std::mutex> g(mutex_);
    capturing_ = false;
    start_ns_ = -1;
}

CaptureStatus CaptureRing::status() {
    std::lock_guard<std::mutex> g(mutex_);
    return CaptureStatus{capturing_, capturing_ && looping_};
}

int64_t CaptureRing::start_ns() {
    std::lock_guard<std::mutex> g(mutex_);
    return capturing_ ? start_ns_ : -1;
}

void CaptureRing::positions(int64_t* capture_pos, int64_t* read_pos) {
    std::lock_guard<std::mutex> g(mutex_);
    const int64_t n = int64_t(ring_.size());
    // A full one-shot run leaves pos_ at n, which is reported as offset 0: with 4 samples it gives
    // 0, not 8.
    const int64_t at = n ? (pos_ % n) * 2 : 0;
    if (capture_pos) *capture_pos = at;
    if (read_pos) *read_pos = at;
}

bool CaptureRing::copy(int64_t from, void* out, int64_t bytes) {
    std::lock_guard<std::mutex> g(mutex_);
    const int64_t size = int64_t(ring_.size()) * 2;
    // The end itself is no valid offset, but zero bytes from 0 succeed even on an empty ring.
    if (from < 0 || bytes < 0 || from >= size || bytes > size) return from == 0 && bytes == 0;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(ring_.data());
    const int64_t first = std::min(bytes, size - from);
    std::memcpy(out, base + from, size_t(first));
    if (bytes > first) std::memcpy(static_cast<uint8_t*>(out) + first, base, size_t(bytes - first));
    return true;
}

int64_t CaptureRing::feed(const int16_t* samples, int64_t count) {
    std::lock_guard<std::mutex> g(mutex_);
    const int64_t n = int64_t(ring_.size());
    int64_t taken = 0;
    while (capturing_ && taken < count && n > 0) {
        if (!looping_ && pos_ >= n) {
            capturing_ = false;  // a one-shot ring is full
            start_ns_ = -1;
            break;
        }
        const int64_t at = looping_ ? pos_ % n : pos_;
        const int64_t room = looping_ ? n - at : n - pos_;
        const int64_t k = std::min(room, count - taken);
        std::memcpy(ring_.data() + at, samples + taken, size_t(k) * 2);
        taken += k;
        // One-shot keeps pos_ unwrapped, because the test below recognises a full ring by pos_
        // reaching n.
        pos_ = looping_ ? (at + k) % n : pos_ + k;
        if (!looping_ && pos_ >= n) {
            capturing_ = false;
            start_ns_ = -1;
        }
    }
    return taken;
}

}  // namespace platform
