// The digital video test: a file played full screen through the media stream, its properties,
// the time from run to the first frame, the mean time per frame, and the keys that pause, step
// and show the time code. Times are in 100 ns units, as the stream's.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/media_stream.h"
#include "platform/ui.h"

namespace utility {

inline constexpr double kDefaultTpf = 333333.333333;  // 30 frames a second
inline constexpr double kAudioOnlyTpf = 10000.0;      // 1 ms: frames count milliseconds

// The time per frame used: 1 ms for audio only; the stream's, or 30 a second when it cannot
// tell (or tells 0 or less).
double video_tpf(std::optional<int64_t> stream_tpf, bool audio_only);

struct VideoRect {
    int left = 0, top = 0, width = 0, height = 0;
};
// Stretched to width x height, or the frame's own size, centred in the mode.
VideoRect video_dest_rect(const core::VideoMode& mode, bool stretch, int width, int height, int frame_w, int frame_h);
// "Do Test"'s check of the stretch size (not for audio only): "Invalid Window Width %d (limit
// %d)", "Invalid Window Height %d (limit %d)".
bool validate_video_size(bool stretch, bool audio_only, int width, int height, const core::VideoMode& mode,
                         std::string* message);

// Stepping: the cue quantum (digit x tpf, initially 2 x tpf) and the factor (1 or 10, "0").
struct VideoStepping {
    double quantum = 0.0;
    int factor = 1;
};
VideoStepping video_stepping(double tpf);
// A digit or "0"; false for another key.
bool video_step_key(VideoStepping* s, char key, double tpf);
// The time a step goes to: current + direction x quantum x factor, at least 0 and, when the
// duration is known, at most its last frame (duration - tpf, never below 0).
int64_t video_step_target(int64_t current, int direction, const VideoStepping& s, std::optional<int64_t> duration,
                          double tpf);
// The "T" key's text (caption "Time").
std::string video_time_text(int64_t current, const VideoStepping& s, double tpf);

struct VideoStats {
    bool has_clock = true, seekable = true, can_get_position = true;
    std::optional<int64_t> duration;
    double tpf = kDefaultTpf;
    double run_transition_ms = 0.0;
    int samples = 0;
    double total_ms = 0.0;
    std::string retrace_text;  // "" without the retrace thread
};
// The results (caption "Results").
std::string video_results_text(const VideoStats& s);

// Opens the file of a run (the platform's open_media_file unless a test installed another).
using VideoOpener = std::function<std::unique_ptr<platform::MediaStream>(
    const std::string& path, const platform::MediaOpen& what, std::string* error)>;
// Installs an opener (empty: the platform's); returns the one before.
VideoOpener set_video_opener(VideoOpener opener);

// The operator during a playback, called once a pass of the loop: takes at most one pending
// event and gives back a character typed on the full-screen window in *key (0: none). True
// when the operator continued (Enter, Space, Escape): the playback ends.
using VideoOperator = std::function<bool(char* key)>;

// A run of the playback in the mode: the stream run after a 250 ms settling pause, each frame
// blitted centred or stretched and flipped, until the end of the stream, the operator's
// continue or (without an operator) `seconds`.
struct VideoRunOptions {
    core::VideoMode mode;
    int display = 0;
    std::string driver;  // the video driver's list line (the retrace thread's per-mode key)
    platform::Window owner = nullptr;  // of the messages
    bool stretch = false;
    int width = 640, height = 480;
    bool audio_only = false;
    bool play_region = false;
    int start_frame = 0, end_frame = 30;
    bool track_retrace = false;  // the retrace thread runs meanwhile
    bool time_critical = false;  // ... at time-critical priority (else highest)
    bool init_sound = false;     // the sound output is opened before the stream
    // The operator (the panel's); without one the keys below come after that many frames
    // shown, and the playback ends after `seconds`.
    VideoOperator op;
    double seconds = 60.0;
    std::vector<std::pair<int, char>> keys;
};
struct VideoRun {
    bool ran = false;  // the loop was reached: the results are there
    VideoStats stats;
    std::string results;
    std::vector<int64_t> frame_times;     // each shown frame's stream time (steps too)
    std::vector<std::string> time_texts;  // the "T" reports
    int stopped_blits = 0;                // the last frame shown again while stopped
    double played_ms = 0.0;               // from the run to the end of the playback
    std::string sound_source;             // the sound output's time source ("" when silent)
    std::string sound_note;               // why the sound was not heard ("" when it was)
};
// The file opened (through the opener) inside the playback: a file that does not open reports
// "Failed to OpenFile %s" and gives no results.
bool run_video_file(const std::string& path, const VideoRunOptions& options, VideoRun* run);
// The same with a stream already open.
bool run_video_test(platform::MediaStream* stream, const VideoRunOptions& options, VideoRun* run);

}  // namespace utility
