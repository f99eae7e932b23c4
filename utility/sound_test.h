// The sound test's decisions that need no panel: the recording's size, the level meter, the
// checks of Play Recorded and Get Caps, and the capabilities text. The slots themselves are the
// test sound buffers (core/test_sounds.h).
#pragma once
#include <cstdint>
#include <string>

namespace utility {

// The recording: mono 16-bit at 22050 a second, 44100 bytes a second.
inline constexpr int kRecordingRate = 22050;
inline constexpr int kRecordingSecondsMax = 600;
// The duration typed (whole seconds, 1 to 600): its bytes. False with "Invalid Recording
// Duration, must be 0 < k <= 600" (caption "Failure").
bool recording_bytes(const std::string& text, int64_t* bytes, std::string* message);

// The level meter, every 100 ms while recording.
struct LevelMeter {
    int64_t last = 0;  // the read position at the previous step
};
struct MeterStep {
    bool stop = false;    // no longer capturing: the timer is killed, the meter 0
    int meter = 0;        // 0 to 100
    std::string warning;  // "WARNING: No Data Received" when the position stood still
    int64_t from = 0, to = 0;  // the bytes to take the peak over (to includes 2 bytes more)
};
// The step's decisions before the peak is known; then meter_level gives the meter.
MeterStep level_meter_step(LevelMeter* m, bool capturing, int64_t read_pos);
// The meter for a peak sample: peak / 328.
int meter_level(int peak);

// Play Recorded: "" when the recording can be copied into the slot, else the message.
std::string play_recorded_check(bool have_recording, bool capturing, bool looping);
// Play on a slot named as a recording copy when there is no recording: the message.
inline constexpr const char* kNoRecording = "No Sound Recorded yet";

// Get Caps (caption "Capabilities").
struct BufferCaps {
    bool playing = false;
    int channels = 0, bits = 0, volume = 0, frequency = 0;
    bool hardware = false, software = true;
    int64_t bytes = 0;
    int transfer_rate = 0, cpu = 0;
};
std::string caps_text(const BufferCaps& c);

}  // namespace utility
