// A video frame's arithmetic: the time per frame with its fallback, the play range, the
// playing time a frame's duration is computed from, and the report of what was played.
// Times of the stream are in 100 ns units; frame numbers count from 0.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace runner {

// A thirtieth of a second: the time per frame of a stream that cannot tell it.
inline constexpr double kVideoFallbackFrameTime = 333333.333333;

// The stream's time per frame, or the fallback when it gives none or a value of 0 or less.
double video_frame_time(std::optional<int64_t> stream_value);

// The play range in the stream's time: start = play-from (0 when unset) x time per frame,
// stop = play-to x time per frame when set, else the stream's own stop time. False, with the
// message ("From time (%fs) must be before To time (%fs)") in *message, when the start is not
// before the stop.
struct VideoRange {
    int64_t start = 0;
    int64_t stop = INT64_MAX;
};
bool video_range(int32_t play_from, int32_t play_to, double frame_time, int64_t stream_stop, VideoRange* out,
                 std::string* message);

// The playing time of a video frame, in ms, for the item's frame duration: the expiry frame
// (or every frame) less the play-from frame, in time per frame, plus one refresh interval.
// frames is the stream's duration over the time per frame (-1 when its duration is unknown,
// which gives -1). play_to is reset to the last frame when beyond it, and an expiry beyond
// play_to becomes play_to; each reset adds its line to *lines, with the frame count first.
struct VideoPlayTime {
    double ms = -1.0;
    int32_t play_to = -1;  // as reset
};
VideoPlayTime video_play_time(int64_t frames, int32_t play_from, int32_t play_to, int32_t expiry,
                              double frame_time, double refresh_ms, const std::string& file,
                              std::vector<std::string>* lines);

// The frames a finished video should have shown: play-to when set, else every frame, less
// play-from when set.
int64_t video_total_frames(int64_t frames, int32_t play_from, int32_t play_to);
// "Played %d frames of %d in %s".
std::string video_report_line(int64_t shown, int64_t total, const std::string& file);

}  // namespace runner
