// Digital video and streamed sound in a run: the media loader's video and streamed-sound
// entries (opened through the platform's media streams), their play range and playing time,
// and the video step that the job loop runs instead of the band copier while an item plays
// video: each decoded frame is copied into the frame's surface at the picture rectangle, band
// copied into back buffer 1 and flipped at once, at the first blank at or after its
// presentation time counted from the blank that showed the first frame. The video's sound
// plays through the sound service's mixer from that same blank.
//
// Main thread, except the streamed sound's start (the sound thread).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/media_stream.h"
#include "runner/base/frame.h"
#include "runner/language/media_cache.h"

namespace runner {

// Opens the media stream of a video or streamed-sound file (tests install synthetic ones).
using VideoOpener = std::unique_ptr<platform::MediaStream> (*)(const std::string& path, const platform::MediaOpen& what,
                                                                std::string* error);
// Installs an opener (null: the platform's open_media_file); returns the one before.
VideoOpener set_video_opener(VideoOpener opener);

// The media loader's parts for MEDIA_VIDEO and MEDIA_STREAM entries.
MediaLoadResult video_load(MediaEntry& e, const std::string& path);
void video_release(MediaEntry& e);
void video_rewind(MediaEntry& e);
double video_entry_duration_ms(const MediaEntry& e, int32_t expiry);

// The picture rectangle of a video frame on the screen (layout), false when f is no video.
bool video_frame_rect(const Frame& f, FrameRect* out);

// The job loop's display step while the current item plays video.
void video_step();
// Whether the job loop runs video_step (and the tick callback leaves flips to it): an element
// of a video item is queued, or a video plays.
bool video_item();
// "Played %d frames of %d in %s" for every video that has finished, at the end of the display
// error report.
void video_report();

// The frames log's name of the page being flipped by the video step ("video frame 25 of 120"),
// or empty when the flip is not the video step's.
std::string video_flip_name();

// Stops every video and streamed sound (the job's end).
void video_stop_all();

// Installs the video step, the report and the scheduler's hook.
void install_video_parts();

}  // namespace runner
