// The Digital Video Test panel (template 14): the file and how it is played, Select, and Do
// Test, which plays it full screen in the last video mode under the operator's keys and then
// shows the stream's properties, the time to the first frame and the mean time per frame.
#pragma once
#include <cstdint>
#include <string>

#include "utility/video_test.h"

namespace utility {

inline constexpr int kVideoFile = 101, kVideoSelect = 102, kVideoTrackRetrace = 103, kVideoStretch = 104,
                     kVideoWidth = 105, kVideoHeight = 106, kVideoInitSound = 107, kVideoPlayRegion = 108,
                     kVideoStartFrame = 109, kVideoEndFrame = 110, kVideoAudioOnly = 111, kVideoSource = 120;

// The panel's handler (the test-handler protocol of the shell).
int video_panel_handler(int event, int64_t a, int64_t b);

// The time sources of a run: the display's, and the sound output's when the file's sound was
// played (else why it was not).
std::string video_sources_line(const VideoRun& run);

// The file name the panel remembers for the run of the program ("" at the start).
std::string& video_panel_file();
// The last Do Test's playback, as it ran (for the tests: its counts and times).
const VideoRun& video_panel_last_run();

}  // namespace utility
