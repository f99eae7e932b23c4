// WAV files: the RIFF walk over a file's bytes ("fmt ", "data", "cue ", LIST "adtl" with its
// "labl" texts), shared by the runner's sounds and the utility's test sounds.
//
// The bytes are never trusted: every chunk lies inside its parent and the file, an odd chunk
// is followed by its pad byte (a writer that left it out is still read), cue points and label
// texts stay inside their chunks, and the format fields must describe plain PCM that nothing
// divides by zero with.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace core {

struct WavFormat {
    uint32_t tag = 0;          // 1: PCM
    uint32_t channels = 0;
    uint32_t rate = 0;         // sample frames per second
    uint32_t byte_rate = 0;    // bytes per second
    uint32_t block_align = 0;  // bytes per sample frame
    uint32_t bits = 0;         // per sample: 8, 16, 24 or 32
};

struct WavCuePoint {
    uint32_t id = 0;
    uint32_t position = 0;  // sample frames
};

struct WavLabel {
    uint32_t id = 0;
    std::string text;
};

// What the walk found.
struct WavFile {
    WavFormat format;
    size_t data_offset = 0;  // the first sample byte, from the file's start
    size_t data_size = 0;    // bytes of the "data" chunk (within the file)
    bool has_cue = false;    // a "cue " chunk
    bool has_list = false;   // a "LIST" chunk of any type
    bool has_adtl = false;   // a "LIST" chunk of type "adtl"
    std::vector<WavCuePoint> cues;
    std::vector<WavLabel> labels;  // the "labl" texts of every "adtl" list, in file order
};

enum class WavError {
    None,
    NotWave,   // no "RIFF" ... "WAVE"
    Corrupt,   // a chunk past its parent or the file, no "fmt " or "data", a short "fmt ", cue
               // points or labels past their chunk, format fields that do not describe PCM
               // frames (channels 0, bits not 8, 16, 24 or 32, rate 0, block align not
               // channels x bits / 8, byte rate not rate x block align)
    NotPcm,    // a format tag other than 1
    PlayList,  // a "plst" chunk
};

// Walks the file's chunks into *out (empty unless the result is None).
WavError wav_walk(const uint8_t* data, size_t size, WavFile* out);

}  // namespace core
