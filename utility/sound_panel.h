// The Sound Test panel: loads WAV files into the three test sound slots with their sides, plays
// them, shows a slot's capabilities, records from the sound input (mono, 22050 samples a second,
// 16 bits) with a level meter, and plays the recording back through the current slot.
//
// The slots are the process-wide test sounds (core/test_sounds.h); the recording is the sound
// service's capture ring (platform/sound.h). The recording steps below work on the installed
// sound service without the panel, so they can be run against a real sound server as well.
#pragma once
#include <cstdint>
#include <string>

#include "core/panel.h"
#include "platform/platform.h"
#include "utility/sound_test.h"

namespace utility {

inline constexpr int kSoundTestDialog = 10;
inline constexpr int kStFile = 101, kStLeft = 102, kStRight = 103, kStPlay = 104, kStSlotFirst = 105,
                     kStSlotLast = 107, kStDuration = 108, kStSelect = 109, kStCaps = 110, kStRecord = 111,
                     kStPlayRecorded = 112, kStMeter = 113, kStWarning = 114, kStSource = 120;
inline constexpr int kStMeterTimer = 4000;  // the level meter, every 100 ms while recording
inline constexpr int kStHelpContext = 3;

// The panel's own state (the user-interface thread's), from opening to Done.
struct SoundTestPanel {
    int current = 1;  // the slot shown (1 to 3)
    // Above 0, the operator's changes to the current slot's file name and sides release the
    // slot's buffer; the panel sets it to 0 while it fills those controls itself.
    int suppress = 1;
    std::string shown_file;  // what the panel last put into the file name box
    // The recording's duration: the box's text last looked at, and the ring size it asks for.
    std::string duration_text = "10";
    int64_t wanted_bytes = 10 * int64_t(kRecordingRate) * 2;
    // The capture ring in use (0: none made yet) and whether it holds a recording.
    int64_t ring_bytes = 0;
    bool recorded = false;
    bool metering = false;  // the meter's timer runs
    int meter_window = 0;   // the window the timer was set on
    LevelMeter meter;
    int meter_value = 0;     // 0 to 100
    std::string warning;     // "WARNING: No Data Received" or ""
};

// The duration text (whole seconds, 1 to 600) as the ring size to use. A text that differs
// from the last one looked at is checked ("Invalid Recording Duration, must be 0 < k <= 600",
// caption "Failure", once per text); while not capturing, a real change of size recreates an
// existing ring (the recording in it is gone; "CreateCaptureBuffer Failed %s"). False while the
// text is invalid.
bool sound_test_duration(SoundTestPanel* p, const std::string& text, platform::Window owner);

// Record: makes the capture ring when there is none ("DirectSoundCaptureCreate Failed %s") and
// starts it once, from its first byte ("Start Failed %s"). Nothing happens while it captures.
bool sound_test_record(SoundTestPanel* p, platform::Window owner);

// One step of the level meter: false when the timer is to stop (no longer capturing, meter 0;
// or a failure, reported: "GetStatus Failed %s", "GetCurrentPosition Failed %s", "Lock Failed %s").
bool sound_test_meter_step(SoundTestPanel* p, platform::Window owner);

// Copies the recording into slot (1 to 3), named "Copy of Recording Buffer" with the slot's
// sides. Without a recording: "No Sound Recorded yet", and the slot is left empty; while it
// still captures: "buffer still capturing" (caption "Failure"); else the copy's failures
// ("Cannot Lock Direct Sound Capture Buffer %s", "buffer create failed %s").
bool sound_test_copy_recording(SoundTestPanel* p, int slot, platform::Window owner);

// Plays slot (1 to 3) once: a slot without a buffer is loaded first, from its file or, when it
// is named as a recording copy, from the recording. A buffer still playing goes on unrestarted.
// "Neither the Right nor the Left channel are selected" (caption "Error"), "Play failed %s".
bool sound_test_play(SoundTestPanel* p, int slot, platform::Window owner);

// Done: stops the meter, stops and closes the capture, then releases the slots' buffers and
// the stream (when the test sounds opened it), in that order.
void sound_test_release(SoundTestPanel* p);

// "sound: <source>; capture: <source>" for the panel's time-source line.
std::string sound_test_source_line();

// The panel's handler (template 10).
int sound_test_handler(int event, int64_t a, int64_t b);
SoundTestPanel& sound_test_panel();

}  // namespace utility
