// The utility's three test sound buffers: sounds loaded from WAV files (or a copy of the last
// recording) and panned left, right or to both sides, played through the sound service's
// stream by the retrace, sound latency, tachistoscope and video tests. The slots' file names
// and sides last for the whole run of the program; their buffers from their first load until
// released.
#pragma once
#include <cstddef>
#include <string>

#include "platform/platform.h"

namespace core {

inline constexpr int kTestSoundSlots = 3;
inline constexpr size_t kTestSoundNameMax = 150;
// A slot with this name holds a copy of the sound test's last recording, not a file.
inline constexpr const char* kRecordingCopyName = "Copy of Recording Buffer";
// The initial file of every slot: a short click that ships with the programs.
inline constexpr const char* kDefaultTestSound = "click.wav";

struct TestSoundSlot {
    std::string file = kDefaultTestSound;
    bool left = false;
    bool right = false;
    platform::SoundBuffer buffer = 0;  // 0: none
    // The buffer's samples as loaded (for the sound test's capabilities).
    platform::SoundFormat format;
    size_t bytes = 0;
};

struct TestSounds {
    TestSoundSlot slots[kTestSoundSlots];  // slot 1 left only, 2 right only, 3 both
    bool stream_open = false;  // the stream was opened here (not by the shell's driver choice)
};

// The process-wide slots, with their initial values until changed.
TestSounds& test_sounds();

// The pan of a slot's sides: both 0, left only -10000, otherwise +10000.
int test_sound_pan(bool left, bool right);

// Opens the sound service's stream (the primary buffer, playing silence at volume 0) unless it
// is open (then it is left to whoever opened it). Each failure is reported ("primary buffer create failed %s") with the caption "Error".
bool test_sounds_open_stream(platform::Window owner);

// Loads a WAV file into a buffer panned by the sides, at volume 0. 0 after a report (caption
// "Error"): "Cannot open file <%s>", "Cannot Map file <%s>, maybe too large", "File <%s> is not
// a WAVE file", "File <%s> is corrupt", "File <%s> is not a PCM wave file", "buffer create failed
// %s", "Set neutral pan failed %s" / "Set left pan failed %s" / "Set right pan failed %s",
// "Set volume failed %s". The samples' format and size go to *format and *bytes when given.
platform::SoundBuffer test_sound_load(platform::Window owner, const std::string& path, bool left, bool right,
                                      platform::SoundFormat* format = nullptr, size_t* bytes = nullptr);

// A slot's buffer from samples (the recording copy). 0 after "buffer create failed %s".
platform::SoundBuffer test_sound_from_samples(platform::Window owner, const platform::SoundFormat& format,
                                              const void* samples, size_t bytes, bool left, bool right);

// Opens the stream, then loads every slot that has no buffer yet and whose start value is not
// 0 ("Buffer %d will not be played" when it cannot be). False when the stream cannot be had.
bool test_sounds_prepare(platform::Window owner, const int start_values[kTestSoundSlots]);

// Plays slot (1 to 3) once from its first sample when it has a buffer ("Play of buffer %d
// failed %s"). Never waits for the device: callable from the retrace and millisecond threads.
bool test_sound_play(int slot, platform::Window owner);

// Releases the three buffers, and closes the stream when it was opened here.
void test_sounds_release();

}  // namespace core
