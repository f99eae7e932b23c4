/*
 * Works out a video's play range, playing time and frame counts from plain numbers, with no state
 * of its own. The result of video_frame_time feeds both video_range and video_play_time, and the
 * play_to that the latter resets is what the caller hands on to later calls. A negative play_to or
 * expiry means unset.
 */
#include "runner/present/video.h"

#include <cmath>

#include "core/format.h"

namespace runner {

double video_frame_time(std::optional<int64_t> stream_value) {
    if (!stream_value || *stream_value <= 0) return kVideoFallbackFrameTime;
    return double(*stream_value);
}

bool video_range(int32_t play_from, int32_t play_to, double frame_time, int64_t stream_stop, VideoRange* out,
                 std::string* message) {
    // The negated test also replaces a NaN by the fallback.
    if (!(frame_time > 0.0)) frame_time = kVideoFallbackFrameTime;
    const double start = double(play_from > 0 ? play_from : 0) * frame_time;
    const double stop = play_to >= 0 ? double(play_to) * frame_time : double(stream_stop);
    if (!(start < stop)) {
        *message = core::format_text("From time (%fs) must be before To time (%fs)", start * 1e-7, stop * 1e-7);
        return false;
    }
    out->start = int64_t(start);
    // The stream's own stop is passed on as an integer: INT64_MAX rounds up to 2^63 as a double
    // and would not fit when cast back.
    out->stop = play_to >= 0 ? int64_t(stop) : stream_stop;
    return true;
}

VideoPlayTime video_play_time(int64_t frames, int32_t play_from, int32_t play_to, int32_t expiry,
                              double frame_time, double refresh_ms, const std::string& file,
                              std::vector<std::string>* lines) {
    VideoPlayTime r;
    r.play_to = play_to;
    if (!(frame_time > 0.0)) frame_time = kVideoFallbackFrameTime;
    if (frames < 0) return r;
    lines->push_back(core::format_text("%s has %lld frames", file.c_str(), static_cast<long long>(frames)));
    if (r.play_to >= 0 && r.play_to > frames) {
        lines->push_back(core::format_text("\"to\" frame %d beyond end of %s, resetting to %lld", r.play_to,
                                           file.c_str(), static_cast<long long>(frames)));
        r.play_to = int32_t(frames);
    }
    int64_t end = frames;
    if (expiry >= 0) {
        // An expiry is kept even beyond the stream's frame count as long as play_to is unset.
        end = expiry;
        if (r.play_to >= 0 && r.play_to < expiry) {
            lines->push_back(core::format_text("\"to\" frame %d before expiration %d in %s, resetting to %d", r.play_to,
                                               expiry, file.c_str(), r.play_to));
            end = r.play_to;
        }
    } else if (r.play_to >= 0) {
        end = r.play_to;
    }
    const double from = play_from > 0 ? double(play_from) : 0.0;
    // Frames 15 to 90 at 400000 units each are 75 x 40 ms, so with a 10 ms refresh the result is
    // 3010 ms.
    r.ms = (double(end) - from) * frame_time * 0.0001 + refresh_ms;
    return r;
}

int64_t video_total_frames(int64_t frames, int32_t play_from, int32_t play_to) {
    // With 300 frames, play_from 50 and no play_to the total is 250.
    const int64_t to = play_to >= 0 ? play_to : frames;
    return to - (play_from >= 0 ? play_from : 0);
}

std::string video_report_line(int64_t shown, int64_t total, const std::string& file) {
    return core::format_text("Played %lld frames of %lld in %s", static_cast<long long>(shown),
                             static_cast<long long>(total), file.c_str());
}

}  // namespace runner
