// The synthetic stream, and what every stream shares.
#include "platform/media_stream.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/platform.h"

namespace platform {

// Provides a made-up media stream whose frames are plain colours derived from their index and
// whose sound is a sine tone, so what comes out can be predicted. Times are in units of 100 ns,
// and a frame's time is its index times the spacing. set_position needs a stopped stream, and run
// must come before frames or sound are read. next_video_frame moves the picture position, which in
// turn limits how much tone read_audio hands out when there is video.
uint32_t synthetic_frame_colour(int index) {
    // Four bits of the index in each channel's high nibble, so that neighbours differ clearly.
    const uint32_t i = uint32_t(index) & 0xFFF;
    // Times 17 repeats the nibble in both halves of the byte, so 0 to 15 spreads over 0 to 255:
    // index 0x123 gives 0x112233. Colours repeat after 4096 frames.
    const uint32_t r = ((i >> 8) & 0xF) * 17;
    const uint32_t g = ((i >> 4) & 0xF) * 17;
    const uint32_t b = (i & 0xF) * 17;
    return (r << 16) | (g << 8) | b;
}

namespace {

// Frames of a synthetic stream without a time per frame are spaced as a stream of 30 a second.
constexpr int64_t kUnknownSpacing = 333333;

class SyntheticStream : public MediaStream {
public:
    SyntheticStream(const SyntheticVideo& v, const MediaOpen& what) : v_(v), what_(what) {}

    bool frame_size(int* width, int* height) override {
        *width = v_.width;
        *height = v_.height;
        return true;
    }
    std::optional<int64_t> time_per_frame() override {
        if (v_.time_per_frame && *v_.time_per_frame > 0) return v_.time_per_frame;
        return std::nullopt;
    }
    std::optional<int64_t> duration() override {
        if (v_.unknown_duration) return std::nullopt;
        return int64_t(v_.frames) * spacing();
    }
    bool has_clock() override { return v_.tone_hz > 0.0; }
    bool seekable() override { return v_.seekable; }
    bool set_position(int64_t t) override {
        if (running_) return fail("set_position while the stream runs");
        // Rounds up to the first frame that starts at or after t: with a spacing of 333333, t =
        // 500000 gives frame 2 at 666666. A time past the end gives v_.frames, so that the next
        // read reports the end of the stream.
        next_ = int(std::clamp<int64_t>((std::max<int64_t>(t, 0) + spacing() - 1) / spacing(), 0, v_.frames));
        current_ = int64_t(next_) * spacing();
        audio_frames_done_ = 0;
        return true;
    }
    void set_stop(int64_t t) override { stop_ = t; }
    int64_t get_stop() override { return stop_; }
    bool run() override {
        running_ = true;
        return true;
    }
    void stop() override { running_ = false; }

    FrameResult next_video_frame(Image* out, int64_t* time, int64_t) override {
        if (!running_) {
            fail("next_video_frame on a stream that does not run");
            return FrameResult::Error;
        }
        const int64_t t = int64_t(next_) * spacing();
        // The stop time is exclusive: a frame that starts exactly at stop_ is not delivered.
        if (next_ >= v_.frames || t >= stop_) return FrameResult::EndOfStream;
        if (v_.decode_ns > 0) sleep_for_ns(v_.decode_ns);
        // next_ is not advanced, so further calls fail on the same frame until set_position moves
        // away from it.
        if (next_ == v_.fail_at_frame) {
            fail("the synthetic stream cannot decode frame " + std::to_string(next_));
            return FrameResult::Error;
        }
        const bool scaled = what_.out_width > 0 && what_.out_height > 0;
        const int w = scaled ? what_.out_width : v_.width, h = scaled ? what_.out_height : v_.height;
        // The caller's image is used again when its size and depth fit, so a steady stream
        // allocates only once.
        if (out->width != w || out->height != h || out->bpp != what_.display_bpp) {
            if (!image_create(out, w, h, what_.display_bpp)) {
                fail("no memory for a video frame");
                return FrameResult::Error;
            }
        }
        image_fill(*out, {0, 0, w, h}, image_pixel_of(*out, synthetic_frame_colour(next_)));
        *time = t;
        current_ = t;
        ++next_;
        return FrameResult::Ok;
    }
    int64_t current_time() override { return current_; }

    int read_audio(int16_t* out, int max_frames) override {
        if (!has_audio() || !running_) return 0;
        // The tone runs ahead of the pictures by at most the frames already handed out; a
        // stream of sound only gives all of it.
        const int64_t end_time = what_.video ? current_ + spacing() : std::min<int64_t>(stop_, int64_t(v_.frames) * spacing());
        // Time to audio frames, rounded down: 333333 at a rate of 48000 gives 1599.
        const int64_t end_frames = end_time * what_.audio_rate / 10000000;
        const int64_t start = audio_frames_done_;
        // The lower bound of 0 covers a limit that lies before the sound already given.
        const int n = int(std::clamp<int64_t>(end_frames - start, 0, max_frames));
        for (int i = 0; i < n; ++i) {
            // The phase comes from the absolute frame number, so the tone runs on without a jump
            // from one call to the next.
            const double s = std::sin(2.0 * M_PI * v_.tone_hz * double(start + i) / what_.audio_rate);
            // Both channels get the same value, so out must hold two samples for each of
            // max_frames. The peak of 16000 stays well inside 16 bits.
            out[2 * i] = out[2 * i + 1] = int16_t(std::lround(s * 16000.0));
        }
        audio_frames_done_ += n;
        return n;
    }
    bool has_audio() override { return what_.audio && v_.tone_hz > 0.0; }
    bool audio_ended() override {
        if (!has_audio()) return true;
        // With no stop set, stop_ is INT64_MAX; taking the smaller value first keeps the
        // multiplication below from overflowing on it.
        const int64_t end_time = std::min<int64_t>(stop_, int64_t(v_.frames) * spacing());
        return audio_frames_done_ >= end_time * what_.audio_rate / 10000000;
    }
    std::string error() override { return error_; }

private:
    int64_t spacing() const {
        return v_.time_per_frame && *v_.time_per_frame > 0 ? *v_.time_per_frame : kUnknownSpacing;
    }
    // Returns false so that a bool method can store the text and fail in one statement.
    bool fail(const std::string& text) {
        error_ = text;
        return false;
    }

    SyntheticVideo v_;
    MediaOpen what_;
    bool running_ = false;
    int next_ = 0;
    int64_t current_ = 0;
    int64_t stop_ = INT64_MAX;
    int64_t audio_frames_done_ = 0;
    std::string error_;
};

}  // namespace

std::unique_ptr<MediaStream> synthetic_media_stream(const SyntheticVideo& v, const MediaOpen& what) {
    return std::make_unique<SyntheticStream>(v, what);
}

}  // namespace platform
