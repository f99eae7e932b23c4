// Media streams: the frames of a video file (and its sound) decoded, converted to the
// display's format and handed out in order, with their presentation times.
//
// Times are in 100 ns units throughout, as the item language's video values are. The FFmpeg
// stream decodes on a thread of its own (started through the platform, so the simulation runs
// it as any other participant) and keeps a few frames ready, so that a caller at a frame's
// tick never waits on the decoder. The same code serves the real and the simulated backend:
// a dry run decodes the item's real video file. A synthetic stream (solid frames coloured by
// their index, and an optional tone) stands in for a file in tests.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/image.h"

namespace platform {

// What a caller wants of a file.
struct MediaOpen {
    bool video = true;
    bool audio = false;
    int display_bpp = 32;       // the format frames are converted to (8, 16, 24 or 32)
    int audio_rate = 48000;     // sound is resampled to this rate, 16-bit stereo interleaved
    int ready_frames = 4;       // decoded frames kept ready ahead of the caller
    // Frames are scaled to this size when both are above 0 (0: the video's own size).
    int out_width = 0, out_height = 0;
};

enum class FrameResult { Ok, EndOfStream, Error };

class MediaStream {
public:
    virtual ~MediaStream() = default;

    // The video's size in pixels; false when the stream has no video.
    virtual bool frame_size(int* width, int* height) = 0;
    // Time per frame; nullopt when the stream cannot tell (or tells a value of 0 or less).
    virtual std::optional<int64_t> time_per_frame() = 0;
    // The whole stream's duration; nullopt when unknown.
    virtual std::optional<int64_t> duration() = 0;
    // The file has a clock of its own: a sound stream (whether or not its sound was asked for).
    virtual bool has_clock() { return has_audio(); }
    // The input can be positioned anywhere (set_position then lands where asked, not only
    // forward from the start).
    virtual bool seekable() { return true; }

    // Where the next run starts and where it ends (a frame whose time is at or past the stop
    // time is not shown). Only while the stream is not running. set_position reports its own
    // failure through the error text and returns false.
    virtual bool set_position(int64_t t) = 0;
    virtual void set_stop(int64_t t) = 0;
    virtual int64_t get_stop() = 0;

    // Starts and stops decoding. run() after stop() goes on from where the stream stood.
    virtual bool run() = 0;
    virtual void stop() = 0;

    // The next frame in the display format into out (resized as needed) and its presentation
    // time, waiting for the decoder at most timeout_ms (Error on time-out). EndOfStream at the
    // stop time or the end of the file.
    virtual FrameResult next_video_frame(Image* out, int64_t* time, int64_t timeout_ms = 1000) = 0;
    // The time of the last frame handed out (the position before the first).
    virtual int64_t current_time() = 0;

    // Sound: up to max_frames stereo frames (2 samples each) decoded so far, without waiting;
    // the number given. 0 when the stream has no sound or none is ready.
    virtual int read_audio(int16_t* out, int max_frames) = 0;
    virtual bool has_audio() = 0;
    // The sound is over: the stream has ended and every sample has been read.
    virtual bool audio_ended() { return false; }

    // Why the last call failed ("" when none did).
    virtual std::string error() = 0;
};

// Opens a file with FFmpeg. Null, with *error set ("cannot open video file <%s>: %s", "no
// video stream in <%s>", ...), when the file cannot be read or has nothing of what was asked.
std::unique_ptr<MediaStream> open_media_file(const std::string& path, const MediaOpen& what, std::string* error);

// A stream made up in memory: frames solid in colour_of(index), at a known or an unknown time
// per frame, and optionally a tone of tone_hz through all of it.
struct SyntheticVideo {
    int frames = 30;
    int width = 64;
    int height = 48;
    std::optional<int64_t> time_per_frame = 400000;  // 100 ns units; 25 frames a second
    double tone_hz = 0.0;                            // 0: no sound
    bool unknown_duration = false;
    bool seekable = true;     // what seekable() answers
    int64_t decode_ns = 0;    // virtual time each frame takes to decode (through the platform's sleep)
    int fail_at_frame = -1;   // next_video_frame fails at this frame (-1: never)
};
// The colour of synthetic frame i (0x00RRGGBB): distinct for the first 4096 frames.
uint32_t synthetic_frame_colour(int index);
std::unique_ptr<MediaStream> synthetic_media_stream(const SyntheticVideo& v, const MediaOpen& what);

}  // namespace platform
