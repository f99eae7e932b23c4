// Sound output: one device stream that runs with silence from open to close, one mixer, and
// static buffers of PCM samples that the mixer plays. The stream's sample clock is mapped to
// the platform clock (CLOCK_MONOTONIC on Linux, virtual time in the simulation), so a start can
// be placed at the sample that is heard at a given time instead of "as soon as possible".
//
// Buffers are numbered handles (0 is none). Every call is thread-safe; play_once, start_at,
// stop and status never wait for the device (they are called from the retrace and millisecond
// threads).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct SoundDeviceInfo {
    std::string name;         // what open() takes: "hw:0,0", "default", "sim"
    std::string description;  // for the diagnostic list
};

// A buffer's samples: interleaved little-endian PCM, 8 bits unsigned, 16, 24 or 32 signed.
struct SoundFormat {
    int rate = 0;      // sample frames per second
    int channels = 0;  // 1 or more (the first two are played)
    int bits = 0;      // 8, 16, 24 or 32
};

enum class SoundStatus { Stopped, Pending, Playing, Lost };

// What a start did (filled in by the mixer when the start reached the stream).
struct SoundStartRecord {
    int buffer = 0;
    int64_t requested_ns = 0;  // the time asked for (-1: as soon as possible)
    int64_t frame = 0;         // stream frame of the first sample
    int64_t time_ns = 0;       // the time that frame is heard, by the stream's clock mapping
    int64_t late_frames = 0;   // the frames it came too late for the time asked for (0: on time)
};

using SoundBuffer = int;

// Sound capture: 16-bit mono samples into one ring of a chosen size. A looping start goes on
// at the ring's current position and wraps at its end; a one-shot start begins at 0 and stops
// when the ring is full. Positions are byte offsets in the ring; the capture position is where
// the device writes next, the read position the end of the bytes that may be read (the same
// here: samples reach the ring whole). Sample 0 of a start is the one captured at the moment of
// the start call (the backend drops what the device captured before it).
struct CaptureStatus {
    bool capturing = false;
    bool looping = false;
};

class Sound {
public:
    virtual ~Sound() = default;
    virtual std::vector<SoundDeviceInfo> devices() = 0;
    // Opens the device (empty name: the first that works) and starts the stream, playing
    // silence. 0 on success, else an error code with *error the reason.
    virtual long open(const std::string& device, std::string* error) = 0;
    virtual void close() = 0;
    virtual bool is_open() = 0;
    // The time source of onsets, for the diagnostic list ("ALSA hw:0,0",
    // "sound server, onsets estimated", "simulated").
    virtual std::string time_source() = 0;
    // The open device's description: what the utility's measured onset latency is kept under.
    virtual std::string device_description() = 0;
    // Why the devices tried before the open one were not used ("" when the first was).
    virtual std::string fallback_reason() = 0;
    // True when onset times come from the device's own time stamps.
    virtual bool onsets_measured() = 0;
    virtual int rate() = 0;        // the stream's frames per second (0 when closed)
    virtual int period_frames() = 0;

    // A static buffer holding a copy of the samples. 0 with *error when it cannot be made.
    virtual SoundBuffer create_buffer(const SoundFormat& format, const void* samples, size_t bytes,
                                      std::string* error) = 0;
    // A buffer sharing the samples of another, with its own position, pan and volume.
    virtual SoundBuffer duplicate(SoundBuffer source, std::string* error) = 0;
    virtual void release(SoundBuffer b) = 0;
    // Hundredths of a decibel: pan -10000 (left only) .. 10000 (right only) attenuates the other
    // side; volume 0 is full, -10000 silent. False for an unknown buffer.
    virtual bool set_pan(SoundBuffer b, int pan) = 0;
    virtual bool set_volume(SoundBuffer b, int volume) = 0;
    // Plays the buffer once from its first sample, as soon as the stream can.
    virtual bool play_once(SoundBuffer b) = 0;
    // Plays it once from its first sample so that the first sample is heard at time_ns
    // (platform clock); a time already past starts at once and records how late.
    virtual bool start_at(SoundBuffer b, int64_t time_ns) = 0;
    // Stops it; the next play starts from the first sample again.
    virtual bool stop(SoundBuffer b) = 0;
    virtual SoundStatus status(SoundBuffer b) = 0;
    // The starts that reached the stream, oldest first, since the last call (at most a few
    // thousand are kept).
    virtual std::vector<SoundStartRecord> take_starts() = 0;

    // --- Capture (a backend without a capture device keeps these defaults) ---
    // Opens the capture device that matches the open output device (or, when none is open, the
    // first that works) at rate samples a second with a ring of ring_bytes (even). Called again
    // while open it makes a new, stopped, empty ring of the new size on the same device. 0 on
    // success, else an error code with *error the reason.
    virtual long capture_open(int rate, int64_t ring_bytes, std::string* error) {
        (void)rate;
        (void)ring_bytes;
        if (error) *error = "no capture device";
        return -19;
    }
    virtual void capture_close() {}
    virtual bool capture_is_open() { return false; }
    // The time source of captured samples, for the diagnostic list ("ALSA plughw:0,0",
    // "sound server, start estimated", "simulated").
    virtual std::string capture_time_source() { return ""; }
    virtual int64_t capture_ring_bytes() { return 0; }
    virtual bool capture_start(bool looping) {
        (void)looping;
        return false;
    }
    virtual bool capture_stop() { return false; }
    virtual bool capture_status(CaptureStatus* out) {
        (void)out;
        return false;
    }
    virtual bool capture_positions(int64_t* capture_pos, int64_t* read_pos) {
        (void)capture_pos;
        (void)read_pos;
        return false;
    }
    // Copies bytes from the ring starting at offset from (wrapping at the end). False when
    // from or bytes lie outside the ring.
    virtual bool capture_copy(int64_t from, void* out, int64_t bytes) {
        (void)from;
        (void)out;
        (void)bytes;
        return false;
    }
};

}  // namespace platform
