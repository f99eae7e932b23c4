// The sound test's decisions.
#include "utility/sound_test.h"

#include "core/format.h"
#include "utility/retrace_tune.h"

namespace utility {

// Exactly one output is written: bytes for a valid text, message for an invalid one. "10" gives 10
// * 22050 * 2 = 441000 bytes, multiplied in 64 bits.
bool recording_bytes(const std::string& text, int64_t* bytes, std::string* message) {
    unsigned s = 0;
    if (!read_dialog_uint(text, &s) || s < 1 || s > unsigned(kRecordingSecondsMax)) {
        *message = "Invalid Recording Duration, must be 0 < k <= 600";
        return false;
    }
    *bytes = int64_t(s) * kRecordingRate * 2;
    return true;
}

MeterStep level_meter_step(LevelMeter* m, bool capturing, int64_t read_pos) {
    MeterStep s;
    if (!capturing) {
        s.stop = true;
        return s;
    }
    // Both comparisons need the previous position, so last is overwritten after them. With last
    // 4410, a read_pos of 8820 gives the range 4410 to 8822, and a read_pos of 1000 gives 0 to
    // 1002.
    if (read_pos == m->last) s.warning = "WARNING: No Data Received";
    // A position below the last one has wrapped: start from 0.
    s.from = read_pos < m->last ? 0 : m->last;
    s.to = read_pos + 2;
    m->last = read_pos;
    return s;
}

// The integer division keeps a 16-bit peak on the scale: 32767 / 328 is 99.
int meter_level(int peak) { return peak / 328; }

// A missing recording is answered first, whatever the capture is doing.
std::string play_recorded_check(bool have, bool capturing, bool looping) {
    if (!have) return kNoRecording;
    if (capturing) return core::format_text("buffer still capturing%s", looping ? ", actually it's looping!" : "");
    return "";
}

std::string caps_text(const BufferCaps& c) {
    return core::format_text(
        "Buffer is %splaying\nChannels %d\nBits per Sample %d\nVolume %ddB\nFrequency %d\nLocated in Hardware %s or "
        "Software %s\nBuffer Size %d\nUnlock Xfer rate %d\nCPU overhead %d%%",
        c.playing ? "" : "not ", c.channels, c.bits, c.volume, c.frequency, c.hardware ? "YES" : "NO",
        c.software ? "YES" : "NO", int(c.bytes), c.transfer_rate, c.cpu);
}

}  // namespace utility
