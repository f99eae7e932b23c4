// Media files through FFmpeg: a decoder thread reads the file, decodes its video (and sound)
// and keeps a few frames converted to the display format, in presentation order.
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "platform/media_stream.h"
#include "platform/platform.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace platform {

namespace {

constexpr int kAudioChannels = 2;
constexpr int64_t kAudioRingSeconds = 10;  // sound decoded ahead and not read is kept this long
constexpr int64_t kIdleWaitMs = 50;         // the decoder's wait for room, between checks of stop()
constexpr int64_t kAudioAheadSeconds = 2;   // a stream of sound only is decoded this far ahead

std::string av_text(int code) {
    char b[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, b, sizeof b);
    return b;
}

// A stream time in the stream's time base, in 100 ns units.
int64_t to_100ns(int64_t ts, AVRational tb) { return av_rescale_q(ts, tb, AVRational{1, 10000000}); }
int64_t from_100ns(int64_t t, AVRational tb) { return av_rescale_q(t, AVRational{1, 10000000}, tb); }

AVPixelFormat display_format(int bpp) {
    switch (bpp) {
    case 16: return AV_PIX_FMT_RGB565LE;  // red in the high bits of a little-endian word
    case 24: return AV_PIX_FMT_BGR24;
    default: return AV_PIX_FMT_BGR0;      // 32 bits (and 8, mapped to the palette afterwards)
    }
}

struct Decoded {
    Image image;
    int64_t time = 0;
};

class FfmpegStream : public MediaStream {
public:
    explicit FfmpegStream(const MediaOpen& what) : what_(what) {}
    ~FfmpegStream() override {
        stop();
        sws_freeContext(sws_);
        swr_free(&swr_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&video_);
        avcodec_free_context(&audio_);
        avformat_close_input(&format_);
    }

    bool open(const std::string& path, std::string* error) {
        int rc = avformat_open_input(&format_, path.c_str(), nullptr, nullptr);
        if (rc < 0) {
            *error = "cannot open video file <" + path + ">: " + av_text(rc);
            return false;
        }
        rc = avformat_find_stream_info(format_, nullptr);
        if (rc < 0) {
            *error = "cannot read the streams of <" + path + ">: " + av_text(rc);
            return false;
        }
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!frame_ || !packet_) {
            *error = "no memory to decode <" + path + ">";
            return false;
        }
        file_has_sound_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) >= 0;
        if (what_.video && !open_decoder(AVMEDIA_TYPE_VIDEO, &video_index_, &video_, path, error)) return false;
        if (what_.audio) {
            std::string ignored;  // a video without sound plays in silence
            if (open_decoder(AVMEDIA_TYPE_AUDIO, &audio_index_, &audio_, path, &ignored) && !open_resampler()) {
                *error = "cannot convert the sound of <" + path + ">";
                return false;
            }
        }
        return true;
    }

    bool frame_size(int* width, int* height) override {
        if (!video_) return false;
        *width = video_->width;
        *height = video_->height;
        return true;
    }
    std::optional<int64_t> time_per_frame() override {
        if (video_index_ < 0) return std::nullopt;
        const AVRational rate = format_->streams[video_index_]->avg_frame_rate;
        if (rate.num <= 0 || rate.den <= 0) return std::nullopt;
        const int64_t t = av_rescale(10000000, rate.den, rate.num);
        return t > 0 ? std::optional<int64_t>(t) : std::nullopt;
    }
    std::optional<int64_t> duration() override {
        if (format_->duration == AV_NOPTS_VALUE || format_->duration <= 0) return std::nullopt;
        return format_->duration * (10000000 / AV_TIME_BASE);
    }
    bool has_clock() override { return file_has_sound_; }
    // A file whose input can be positioned (a pipe or a live source cannot).
    bool seekable() override { return format_->pb && (format_->pb->seekable & AVIO_SEEKABLE_NORMAL); }

    bool set_position(int64_t t) override {
        if (thread_) return fail("the position of a running stream cannot be set");
        position_ = std::max<int64_t>(t, 0);
        current_ = position_;
        seek_needed_ = true;
        return true;
    }
    void set_stop(int64_t t) override { stop_time_.store(t); }
    int64_t get_stop() override { return stop_time_.load(); }

    bool run() override {
        if (thread_) return true;
        if (seek_needed_ && !seek()) return false;
        quit_.store(false);
        ended_.store(false);
        failed_.store(false);
        thread_ = threads().start("video decoder", [this] { decode_loop(); });
        if (!thread_) return fail("cannot start the video decoder");
        return true;
    }
    void stop() override {
        if (!thread_) return;
        quit_.store(true);
        room_.signal();
        threads().join_for(thread_, -1);
        thread_ = nullptr;
        std::lock_guard<std::mutex> g(mutex_);
        ready_.clear();
        sound_.clear();
        // The next run goes on after the last frame handed out; sound alone, at its first
        // sample not read yet.
        position_ = video_ ? current_ + 1 : std::max(position_, sound_front_time_);
        seek_needed_ = true;
    }

    FrameResult next_video_frame(Image* out, int64_t* time, int64_t timeout_ms) override {
        if (!thread_) {
            fail("next_video_frame on a stream that does not run");
            return FrameResult::Error;
        }
        const int64_t deadline = counter() + timeout_ms * 1000000;
        for (;;) {
            {
                std::lock_guard<std::mutex> g(mutex_);
                if (!ready_.empty()) {
                    Decoded& d = ready_.front();
                    std::swap(*out, d.image);
                    *time = d.time;
                    current_ = d.time;
                    ready_.pop_front();
                    room_.signal();
                    return FrameResult::Ok;
                }
                if (failed_.load()) {
                    error_ = decoder_error_;
                    return FrameResult::Error;
                }
                if (ended_.load()) return FrameResult::EndOfStream;
            }
            const int64_t left_ms = (deadline - counter()) / 1000000;
            if (left_ms <= 0 || !ready_event_.wait(left_ms)) {
                fail("the video decoder gave no frame in time");
                return FrameResult::Error;
            }
        }
    }
    int64_t current_time() override { return current_; }

    int read_audio(int16_t* out, int max_frames) override {
        std::lock_guard<std::mutex> g(mutex_);
        const int n = int(std::min<size_t>(size_t(std::max(max_frames, 0)), sound_.size() / kAudioChannels));
        std::copy(sound_.begin(), sound_.begin() + n * kAudioChannels, out);
        sound_.erase(sound_.begin(), sound_.begin() + n * kAudioChannels);
        sound_front_time_ += int64_t(n) * 10000000 / what_.audio_rate;
        return n;
    }
    bool has_audio() override { return audio_ != nullptr; }
    bool audio_ended() override {
        std::lock_guard<std::mutex> g(mutex_);
        return ended_.load() && sound_.empty();
    }
    std::string error() override { return error_; }

private:
    bool fail(const std::string& text) {
        error_ = text;
        return false;
    }

    bool open_decoder(AVMediaType type, int* index, AVCodecContext** ctx, const std::string& path,
                      std::string* error) {
        const AVCodec* codec = nullptr;
        const int i = av_find_best_stream(format_, type, -1, -1, &codec, 0);
        if (i < 0 || !codec) {
            *error = std::string("no ") + (type == AVMEDIA_TYPE_VIDEO ? "video" : "sound") + " stream in <" + path + ">";
            return false;
        }
        *ctx = avcodec_alloc_context3(codec);
        if (!*ctx || avcodec_parameters_to_context(*ctx, format_->streams[i]->codecpar) < 0) {
            *error = "cannot set up the decoder of <" + path + ">";
            return false;
        }
        const int rc = avcodec_open2(*ctx, codec, nullptr);
        if (rc < 0) {
            *error = "cannot open the decoder of <" + path + ">: " + av_text(rc);
            return false;
        }
        if (type == AVMEDIA_TYPE_VIDEO && ((*ctx)->width <= 0 || (*ctx)->height <= 0 ||
                                           (*ctx)->width > kImageMaxSide || (*ctx)->height > kImageMaxSide)) {
            *error = "the video of <" + path + "> has no usable frame size";
            return false;
        }
        *index = i;
        return true;
    }

    bool open_resampler() {
        AVChannelLayout out_layout;
        av_channel_layout_default(&out_layout, kAudioChannels);
        const int rc = swr_alloc_set_opts2(&swr_, &out_layout, AV_SAMPLE_FMT_S16, what_.audio_rate,
                                           &audio_->ch_layout, audio_->sample_fmt, audio_->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&out_layout);
        return rc >= 0 && swr_init(swr_) >= 0;
    }

    // Seeks to the key frame at or before the position; frames before it are dropped as they
    // are decoded.
    bool seek() {
        seek_needed_ = false;
        const int index = video_index_ >= 0 ? video_index_ : audio_index_;
        if (index < 0) return true;
        const AVRational tb = format_->streams[index]->time_base;
        const int rc = av_seek_frame(format_, index, from_100ns(position_, tb), AVSEEK_FLAG_BACKWARD);
        if (rc < 0 && position_ > 0) return fail("cannot seek in the video: " + av_text(rc));
        if (video_) avcodec_flush_buffers(video_);
        if (audio_) avcodec_flush_buffers(audio_);
        return true;
    }

    void decode_loop() {
        bool at_end = false;
        while (!quit_.load() && !ended_.load() && !failed_.load()) {
            bool full;
            {
                std::lock_guard<std::mutex> g(mutex_);
                full = int(ready_.size()) >= std::max(1, what_.ready_frames);
                // Sound alone is paced by its reader (with pictures, by theirs).
                if (!video_ && sound_.size() >= size_t(kAudioAheadSeconds * what_.audio_rate * kAudioChannels))
                    full = true;
            }
            if (full) {
                // Waits for the caller to take one (room_ is signalled then, and by stop()).
                room_.wait(kIdleWaitMs);
                continue;
            }
            if (at_end) {
                // The file is read; what the decoders still hold comes out, then the end.
                drain(video_);
                end();
                break;
            }
            const int rc = av_read_frame(format_, packet_);
            if (rc == AVERROR_EOF) {
                if (video_) avcodec_send_packet(video_, nullptr);
                if (audio_) avcodec_send_packet(audio_, nullptr);
                if (audio_) drain(audio_);
                flush_sound();
                if (!video_) {
                    end();
                    break;
                }
                at_end = true;
                continue;
            }
            if (rc < 0) {
                // A damaged file ends where it can no longer be read.
                end();
                break;
            }
            if (packet_->stream_index == video_index_ && video_) {
                if (avcodec_send_packet(video_, packet_) >= 0) drain(video_);
            } else if (packet_->stream_index == audio_index_ && audio_) {
                if (avcodec_send_packet(audio_, packet_) >= 0) drain(audio_);
            }
            av_packet_unref(packet_);
        }
    }

    void end() {
        ended_.store(true);
        ready_event_.signal();
    }

    // Takes every frame the decoder has ready.
    void drain(AVCodecContext* ctx) {
        if (!ctx) return;
        while (!quit_.load() && !ended_.load() && avcodec_receive_frame(ctx, frame_) >= 0) {
            if (ctx == video_) take_video_frame();
            else take_audio_frame();
            av_frame_unref(frame_);
        }
    }

    void take_video_frame() {
        const AVRational tb = format_->streams[video_index_]->time_base;
        const int64_t ts = frame_->best_effort_timestamp != AV_NOPTS_VALUE ? frame_->best_effort_timestamp : frame_->pts;
        const int64_t t = ts == AV_NOPTS_VALUE ? next_guess_ : to_100ns(ts, tb);
        next_guess_ = t + time_per_frame().value_or(333333);
        if (t < position_) return;
        if (t >= stop_time_.load()) {
            end();
            return;
        }
        Decoded d;
        d.time = t;
        if (!convert(&d.image)) {
            decoder_error_ = "cannot convert a video frame to the display format";
            failed_.store(true);
            ready_event_.signal();
            return;
        }
        std::lock_guard<std::mutex> g(mutex_);
        ready_.push_back(std::move(d));
        ready_event_.signal();
    }

    bool convert(Image* out) {
        const int sw = frame_->width, sh = frame_->height;
        if (sw <= 0 || sh <= 0 || sw > kImageMaxSide || sh > kImageMaxSide) return false;
        // Scaled when a size is asked for (bilinear then; at its own size, pixel for pixel).
        const bool scaled = what_.out_width > 0 && what_.out_height > 0 &&
                            what_.out_width <= kImageMaxSide && what_.out_height <= kImageMaxSide;
        const int w = scaled ? what_.out_width : sw, h = scaled ? what_.out_height : sh;
        const int bpp = what_.display_bpp == 8 ? 32 : what_.display_bpp;
        if (!image_create(out, w, h, bpp)) return false;
        sws_ = sws_getCachedContext(sws_, sw, sh, AVPixelFormat(frame_->format), w, h, display_format(bpp),
                                    scaled ? SWS_BILINEAR : SWS_POINT, nullptr, nullptr, nullptr);
        if (!sws_) return false;
        uint8_t* dst[4] = {out->bytes.data(), nullptr, nullptr, nullptr};
        int dst_pitch[4] = {out->pitch, 0, 0, 0};
        if (sws_scale(sws_, frame_->data, frame_->linesize, 0, sh, dst, dst_pitch) != h) return false;
        if (what_.display_bpp == 8) {
            // An 8-bit mode: each pixel to its nearest palette entry.
            Image indexed;
            if (!image_create(&indexed, w, h, 8)) return false;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    image_set_pixel(indexed, x, y, image_pixel_of(indexed, image_get_pixel(*out, x, y)));
            *out = std::move(indexed);
        }
        return true;
    }

    void take_audio_frame() {
        const int max_out = swr_get_out_samples(swr_, frame_->nb_samples);
        if (max_out <= 0) return;
        std::vector<int16_t> samples(size_t(max_out) * kAudioChannels);
        uint8_t* out[1] = {reinterpret_cast<uint8_t*>(samples.data())};
        const int n = swr_convert(swr_, out, max_out, const_cast<const uint8_t**>(frame_->extended_data), frame_->nb_samples);
        if (n <= 0) return;
        // The sound's own time: what lies before the position (a seek lands on the key frame
        // before it) or at and after the stop time is not heard.
        const AVRational tb = format_->streams[audio_index_]->time_base;
        const int64_t ts = frame_->best_effort_timestamp != AV_NOPTS_VALUE ? frame_->best_effort_timestamp : frame_->pts;
        keep_sound(samples, n, ts == AV_NOPTS_VALUE ? audio_next_ : to_100ns(ts, tb));
    }

    // What the resampler still holds at the end of the file.
    void flush_sound() {
        if (!swr_) return;
        const int max_out = swr_get_out_samples(swr_, 0);
        if (max_out <= 0) return;
        std::vector<int16_t> samples(size_t(max_out) * kAudioChannels);
        uint8_t* out[1] = {reinterpret_cast<uint8_t*>(samples.data())};
        const int n = swr_convert(swr_, out, max_out, nullptr, 0);
        if (n > 0) keep_sound(samples, n, audio_next_);
    }

    // n converted frames of samples, the first at time t, into the sound queue.
    void keep_sound(const std::vector<int16_t>& samples, int n, int64_t t) {
        audio_next_ = t + int64_t(n) * 10000000 / what_.audio_rate;
        const int64_t skip = t < position_ ? std::min<int64_t>(n, (position_ - t) * what_.audio_rate / 10000000) : 0;
        const int64_t stop = stop_time_.load();
        int64_t keep = n;
        if (stop != INT64_MAX) keep = std::clamp<int64_t>((stop - t) * what_.audio_rate / 10000000, 0, n);
        if (keep <= skip) {
            if (!video_ && t >= stop) end();
            return;
        }
        std::lock_guard<std::mutex> g(mutex_);
        if (sound_.empty()) sound_front_time_ = t + skip * 10000000 / what_.audio_rate;
        sound_.insert(sound_.end(), samples.begin() + size_t(skip) * kAudioChannels,
                      samples.begin() + size_t(keep) * kAudioChannels);
        // Sound nobody reads is not kept without limit: the oldest goes.
        const size_t cap = size_t(kAudioRingSeconds * what_.audio_rate * kAudioChannels);
        if (sound_.size() > cap) {
            const size_t drop = sound_.size() - cap;
            sound_.erase(sound_.begin(), sound_.begin() + drop);
            sound_front_time_ += int64_t(drop / kAudioChannels) * 10000000 / what_.audio_rate;
        }
    }

    MediaOpen what_;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* video_ = nullptr;
    AVCodecContext* audio_ = nullptr;
    int video_index_ = -1;
    int audio_index_ = -1;
    bool file_has_sound_ = false;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* sws_ = nullptr;
    SwrContext* swr_ = nullptr;

    int64_t position_ = 0;  // the caller's while no decoder runs; read by the decoder thread
    std::atomic<int64_t> stop_time_{INT64_MAX};  // written by the caller, read by the decoder thread
    bool seek_needed_ = false;
    int64_t next_guess_ = 0;  // the decoder thread's time for a frame without one
    int64_t audio_next_ = 0;  // the decoder thread's time for sound without one
    Thread* thread_ = nullptr;

    // The decoder thread writes; the caller reads. The queue and the sound under mutex_ (memory
    // only); the flags on their own.
    std::mutex mutex_;
    std::deque<Decoded> ready_;
    std::deque<int16_t> sound_;  // decoded sound, interleaved stereo
    int64_t sound_front_time_ = 0;  // the stream time of sound_'s first sample
    std::atomic<bool> quit_{false};    // written by the caller, read by the decoder thread
    std::atomic<bool> ended_{false};   // written by the decoder thread, read by the caller
    std::atomic<bool> failed_{false};  // written by the decoder thread, read by the caller
    std::string decoder_error_;        // written by the decoder thread before failed_
    Event ready_event_;                // a frame or the end is there
    Event room_;                       // the caller took a frame, or stop() was called

    int64_t current_ = 0;  // the caller's
    std::string error_;    // the caller's
};

}  // namespace

std::unique_ptr<MediaStream> open_media_file(const std::string& path, const MediaOpen& what, std::string* error) {
    auto s = std::make_unique<FfmpegStream>(what);
    if (!s->open(path, error)) return nullptr;
    return s;
}

}  // namespace platform
