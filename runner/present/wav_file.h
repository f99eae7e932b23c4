// WAV files: the RIFF walk ("fmt ", "data", "cue ", LIST "adtl" with its "labl" texts), the
// cue lookup by label, and the load rules that pick the played part of the samples (start and
// end cues) and the visual probe time.
//
// The file's bytes are never trusted: every chunk lies inside its parent and the file, an odd
// chunk is followed by its pad byte, cue points and label texts stay inside their chunks, and
// the format fields must describe plain PCM that nothing divides by zero with. Every failure is
// a line for the diagnostic list and no sound.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/wav.h"

namespace runner {

// Largest WAV file read (about 100 minutes of 48 kHz 16-bit stereo).
inline constexpr uint64_t kWavFileMax = uint64_t(1) << 30;

using WavFormat = core::WavFormat;
using WavCuePoint = core::WavCuePoint;
using WavLabel = core::WavLabel;
using WavFile = core::WavFile;

using WavReport = std::vector<std::string>;

// Walks the file's chunks. name is used in the messages. False with the reason in *report:
// "File <%s> is not a WAVE file", "File <%s> is corrupt or compressed" (a chunk past its
// parent or the file, no "fmt " or "data", a short "fmt ", cue points or labels past their
// chunk, format fields that do not describe PCM frames: channels 0, bits not 8, 16, 24 or 32,
// rate 0, block align not channels x bits / 8, byte rate not rate x block align),
// "File <%s> is not a PCM wave file", "File <%s> contains a play list, not supported".
bool wav_parse(const uint8_t* data, size_t size, const std::string& name, WavFile* out, WavReport* report);

// The position in sample frames of the cue whose label equals label without regard to case;
// -1 when there is none. A file without a "cue " or a "LIST" chunk adds "Unable to find cue
// points data" to *report, one without an "adtl" list "File missing 'adtl' LIST (for name of
// cursor)".
int64_t wav_cue_position(const WavFile& wav, const std::string& label, WavReport* report);

// The cue names a sound frame asks for (empty: not given).
struct WavCues {
    std::string start;
    std::string end;
    std::string probe;
};

// The part of the samples a sound plays.
struct WavPart {
    size_t offset = 0;      // first played byte, from the file's start
    size_t length = 0;      // bytes played (whole sample frames)
    int64_t start = 0;      // first played sample frame
    int64_t end = 0;        // sample frame after the last one played
    double probe_ms = 0.0;  // the visual probe's time from the first played sample
};

// The load rules. End: the end cue's position (a name other than "" and "end"), else every
// whole frame of the data. Start: the start cue's (a name other than "" and "start"), before
// the end, else 0. Probe: "" or "end" is the played length, "start" is 0, another name its
// cue's time after the start. False with the reason in *report. Names compare without regard
// to case.
bool wav_select(const WavFile& wav, const std::string& name, const WavCues& cues, WavPart* out, WavReport* report);

// A loaded sound: its format, the played samples and the probe time.
struct WavSound {
    WavFormat format;
    std::vector<uint8_t> samples;
    double probe_ms = 0.0;
};

// wav_parse and wav_select over bytes, the played samples copied out.
bool wav_decode(const uint8_t* data, size_t size, const std::string& name, const WavCues& cues, WavSound* out,
                WavReport* report);

// Reads the file at path through the platform's file service ("Cannot open file <%s>",
// "Cannot Map file <%s>, maybe too large") and decodes it; every report line goes to the
// diagnostic list. False when there is no sound.
bool wav_load(const std::string& path, const WavCues& cues, WavSound* out);

}  // namespace runner
