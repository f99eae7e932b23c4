// The utility's test sound buffers (see test_sounds.h).
#include "core/test_sounds.h"

#include <cerrno>

#include "core/report.h"
#include "core/wav.h"

namespace core {

namespace {

// Largest test sound file read (a minute of 48 kHz 16-bit stereo is 11 MB).
constexpr uint64_t kTestSoundFileMax = uint64_t(1) << 28;

// The file names and the empty buffers come from the member initializers, so just the sides are
// set here. Slot numbers start at 1, so slots[0] is the left one.
TestSounds make_defaults() {
    TestSounds t;
    t.slots[0].left = true;
    t.slots[1].right = true;
    t.slots[2].left = t.slots[2].right = true;
    return t;
}

// TestSounds holds strings, so this is built at run time during static initialization; an
// initializer in another source file must not count on it being ready.
TestSounds g_sounds = make_defaults();

// Pan and volume of a new buffer; false after the report.
bool pan_and_volume(platform::Window owner, platform::Sound& s, platform::SoundBuffer b, bool left, bool right) {
    const int pan = test_sound_pan(left, right);
    if (!s.set_pan(b, pan)) {
        // The message is picked by the sign of the same pan value that was tried, so it names the
        // side that failed: -10000 gives the left text.
        const char* side = pan == 0 ? "Set neutral pan failed %s" : pan < 0 ? "Set left pan failed %s" : "Set right pan failed %s";
        report(owner, kError, side, "(no such buffer)");
        // The new buffer has no other owner yet, so it is released here and the caller simply
        // returns 0.
        s.release(b);
        return false;
    }
    if (!s.set_volume(b, 0)) {
        report(owner, kError, "Set volume failed %s", "(no such buffer)");
        s.release(b);
        return false;
    }
    return true;
}

}  // namespace

TestSounds& test_sounds() { return g_sounds; }

int test_sound_pan(bool left, bool right) {
    if (left && right) return 0;
    if (left) return -10000;
    return 10000;
}

bool test_sounds_open_stream(platform::Window owner) {
    platform::Sound* s = platform::sound();
    if (!s) {
        report(owner, kError, "primary buffer create failed %s", "(no sound device)");
        return false;
    }
    // stream_open stays as it is on this path, which is how test_sounds_release knows to leave a
    // stream opened elsewhere running.
    if (s->is_open()) return true;
    std::string error;
    if (s->open("", &error) != 0) {
        report(owner, kError, "primary buffer create failed %s", error.c_str());
        return false;
    }
    g_sounds.stream_open = true;
    return true;
}

platform::SoundBuffer test_sound_load(platform::Window owner, const std::string& path, bool left, bool right,
                                      platform::SoundFormat* format, size_t* size) {
    // A missing device is checked for only after the file has been read and walked, so faults in
    // the file are reported first.
    platform::Sound* s = platform::sound();
    const char* nm = path.c_str();
    std::string bytes;
    const int rc = platform::read_file(platform::files(), path, &bytes, kTestSoundFileMax);
    if (rc == EFBIG || rc == ENOMEM) {
        report(owner, kError, "Cannot Map file <%s>, maybe too large", nm);
        return 0;
    }
    if (rc != 0) {
        report(owner, kError, "Cannot open file <%s>", nm);
        return 0;
    }
    // The walk yields offsets into bytes, not copies, so bytes must stay alive and unchanged until
    // create_buffer has returned.
    WavFile wav;
    switch (wav_walk(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &wav)) {
    case WavError::None: break;
    case WavError::NotWave: report(owner, kError, "File <%s> is not a WAVE file", nm); return 0;
    case WavError::NotPcm: report(owner, kError, "File <%s> is not a PCM wave file", nm); return 0;
    case WavError::Corrupt:
    case WavError::PlayList: report(owner, kError, "File <%s> is corrupt", nm); return 0;
    }
    if (!s) {
        report(owner, kError, "buffer create failed %s", "(no sound device)");
        return 0;
    }
    const platform::SoundFormat f{int(wav.format.rate), int(wav.format.channels), int(wav.format.bits)};
    std::string error;
    const platform::SoundBuffer b = s->create_buffer(f, bytes.data() + wav.data_offset, wav.data_size, &error);
    if (!b) {
        report(owner, kError, "buffer create failed %s", error.c_str());
        return 0;
    }
    if (!pan_and_volume(owner, *s, b, left, right)) return 0;
    // Written only once everything has succeeded, so a failed load leaves the caller's earlier
    // format and size untouched.
    if (format) *format = f;
    if (size) *size = wav.data_size;
    return b;
}

platform::SoundBuffer test_sound_from_samples(platform::Window owner, const platform::SoundFormat& format,
                                              const void* samples, size_t bytes, bool left, bool right) {
    platform::Sound* s = platform::sound();
    // This text is what gets reported when there is no device, since create_buffer is then not
    // called and cannot replace it.
    std::string error = "(no sound device)";
    const platform::SoundBuffer b = s ? s->create_buffer(format, samples, bytes, &error) : 0;
    if (!b) {
        report(owner, kError, "buffer create failed %s", error.c_str());
        return 0;
    }
    // A nonzero b implies that s is not null, so it can be dereferenced here.
    return pan_and_volume(owner, *s, b, left, right) ? b : 0;
}

bool test_sounds_prepare(platform::Window owner, const int start_values[kTestSoundSlots]) {
    if (!test_sounds_open_stream(owner)) return false;
    for (int i = 0; i < kTestSoundSlots; ++i) {
        TestSoundSlot& slot = g_sounds.slots[i];
        if (slot.buffer || start_values[i] == 0) continue;
        // A recording copy has no file to load, so its buffer must already have been filled from
        // samples; otherwise it stays 0 and the next line reports it. A slot that fails does not
        // stop the others or change the result.
        if (slot.file != kRecordingCopyName)
            slot.buffer = test_sound_load(owner, slot.file, slot.left, slot.right, &slot.format, &slot.bytes);
        if (!slot.buffer) report(owner, kError, "Buffer %d will not be played", i + 1);
    }
    return true;
}

bool test_sound_play(int slot, platform::Window owner) {
    if (slot < 1 || slot > kTestSoundSlots) return false;
    const platform::SoundBuffer b = g_sounds.slots[slot - 1].buffer;
    platform::Sound* s = platform::sound();
    if (!b || !s) return false;
    if (!s->play_once(b)) {
        report(owner, kError, "Play of buffer %d failed %s", slot, "(the buffer was lost)");
        return false;
    }
    return true;
}

void test_sounds_release() {
    platform::Sound* s = platform::sound();
    // Buffers go before the stream they play through. Clearing the handles and stream_open makes a
    // second call do nothing, and lets the next test_sounds_prepare load afresh.
    for (TestSoundSlot& slot : g_sounds.slots) {
        if (slot.buffer && s) s->release(slot.buffer);
        slot.buffer = 0;
    }
    if (s && g_sounds.stream_open) s->close();
    g_sounds.stream_open = false;
}

}  // namespace core
