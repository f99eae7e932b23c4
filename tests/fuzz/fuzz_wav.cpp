// libFuzzer harness: the WAV walk, the cue lookup and the load rules over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "runner/present/wav_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte chooses which cue names the sound asks for; the rest is the file, in an
    // exact-size copy so that any read past its end is caught.
    if (size == 0) return 0;
    const uint8_t choice = data[0];
    --size;
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(bytes.get(), data + 1, size);
    runner::WavCues cues;
    if (choice & 1) cues.start = "a";
    if (choice & 2) cues.end = "b";
    if (choice & 4) cues.probe = "p";
    if (choice & 8) cues.probe = "start";

    runner::WavFile wav;
    runner::WavReport report;
    if (!runner::wav_parse(bytes.get(), size, "f.wav", &wav, &report)) {
        if (report.size() != 1) abort();
        return 0;
    }
    const runner::WavFormat& f = wav.format;
    if (f.block_align == 0 || f.rate == 0 || f.byte_rate == 0 || wav.data_offset + wav.data_size > size) abort();
    runner::WavPart part;
    if (runner::wav_select(wav, "f.wav", cues, &part, &report)) {
        if (part.offset < wav.data_offset || part.offset + part.length > wav.data_offset + wav.data_size ||
            part.length % f.block_align != 0 || !(part.probe_ms >= 0.0))
            abort();
        runner::WavSound sound;
        runner::WavReport again;
        if (!runner::wav_decode(bytes.get(), size, "f.wav", cues, &sound, &again) ||
            sound.samples.size() != part.length)
            abort();
    } else if (report.empty()) {
        abort();
    }
    return 0;
}
