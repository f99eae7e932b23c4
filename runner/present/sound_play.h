// Sound playback: sound buffers made from WAV files, the sound system of a job (the device
// stream, the sound thread and the sound table), the start of a sound frame so that its visual
// probe point is heard at the frame's display time, duplicates for a sound that overlaps
// itself, and whether any sound still plays.
//
// The tick callback hands a sound frame's start over up to a refresh (plus the device's
// notice) before it is due; the sound thread then places the start at its sample in the
// running stream (platform/sound.h), so the start is as exact as the device's clock, not the
// millisecond.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sound.h"
#include "runner/base/frame.h"

namespace runner {

// A loaded sound (a media cache entry's object).
struct SoundMedia {
    std::string file;
    platform::SoundBuffer buffer = 0;
    std::vector<platform::SoundBuffer> duplicates;  // made on the fly for overlapping plays
    double probe_ms = 0.0;
    double length_ms = 0.0;
    int rate = 0;
};

// A start as it reached the stream: what the dry run's sound log writes.
struct SoundStartNote {
    double first_sample_ms = 0.0;  // timebase time the first sample is heard
    double probe_ms = 0.0;         // timebase time the visual probe point is heard
    double requested_ms = 0.0;     // the time asked for
    double onset_ms = 0.0;         // the frame's display time as the scheduler expects it
    std::string file;
    int item = 0;
    int32_t tick = 0;              // the sound frame's tick
    int64_t frame = 0;             // the stream frame of the first sample
    int64_t late_frames = 0;
};
// Called by the sound thread for every start (the dry run installs one; null: none).
extern void (*sound_start_sink)(const SoundStartNote& note);

// Starts the sound system of the job when it is not running: the onset latency (Onset key),
// the device stream, the sound thread. False after a fatal report.
bool sound_system_start();
bool sound_system_running();
// The sound thread's priority from the Priorities setting's fourth field: 0 normal, 1 above
// normal (the default), 2 highest, 3 time critical. Taken by the next start.
void sound_set_priority(int index);
// Stops the sound thread, stops every sound and closes the stream (job end).
void sound_system_stop();
// The onset latency read at the start (ms).
double sound_onset_latency_ms();

// Loads a WAV file into a sound buffer with its cues, pan and volume. Null after the reports.
SoundMedia* sound_load(const std::string& path, const std::string& start_cue, const std::string& end_cue,
                       const std::string& probe_cue, int pan, int volume);
// A sound sharing another's samples, with its own pan and volume. Null with *error.
SoundMedia* sound_duplicate(const SoundMedia& source, std::string* error);
void sound_release(SoundMedia* s);

// The scheduler's hook: puts the frame's start in the sound table and wakes the sound
// thread. start_ms is the frame's display time less its lead in whole ms; the start placed
// is the display time less the exact probe time and onset latency.
platform::Event* sound_schedule(Frame& f, double start_ms);

// True while a start is pending or a buffer plays. With stop_sounds every playing buffer is
// stopped instead (and plays from its first sample next time).
bool sound_still_active(bool stop_sounds);

// What the job's diagnostic list says about the sound time source.
std::string sound_time_source_line();
// The sound system's time source while it runs ("ALSA hw:0,0"), else "".
std::string sound_time_source();

}  // namespace runner
