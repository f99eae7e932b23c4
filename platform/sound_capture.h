// The capture ring behind a capture device: the positions, the looping and one-shot starts and
// the stop of the sound service's capture side, over samples that the backend feeds in as the
// device delivers them. A std::mutex guards it, held for memory work only.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/sound.h"

namespace platform {

class CaptureRing {
public:
    // A new ring of bytes (rounded down to whole samples; at least one sample), stopped, empty.
    bool configure(int64_t bytes);
    int64_t size_bytes();
    // Starts it: looping goes on at the capture position, one-shot begins at 0. Samples fed
    // from now on go in. start_ns is the platform time of the start (what the backend compares
    // its samples' times with).
    bool start(bool looping, int64_t start_ns);
    void stop();
    CaptureStatus status();
    // While capturing, the time of the start; -1 when stopped.
    int64_t start_ns();
    void positions(int64_t* capture_pos, int64_t* read_pos);
    bool copy(int64_t from, void* out, int64_t bytes);
    // Appends samples while capturing (a one-shot ring stops when full); the number taken.
    int64_t feed(const int16_t* samples, int64_t count);

private:
    std::mutex mutex_;
    std::vector<int16_t> ring_;
    int64_t pos_ = 0;  // next sample written
    bool capturing_ = false;
    bool looping_ = false;
    int64_t start_ns_ = -1;
};

}  // namespace platform
