// The RIFF walk of WAV files (see wav.h).
#include "core/wav.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace core {

namespace {

inline uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline bool is(const uint8_t* p, const char* code) { return std::memcmp(p, code, 4) == 0; }

// Four printable ASCII bytes: what a chunk's code looks like.
bool plausible_code(const uint8_t* p) {
    for (int i = 0; i < 4; ++i)
        if (p[i] < 0x20 || p[i] > 0x7E) return false;
    return true;
}

// Where the chunk after one ending at end (exclusive, before any pad byte) starts, inside
// [.., limit). An odd chunk is followed by a pad byte; a writer that left it out is still
// read: when the padded position does not hold a chunk code and the unpadded one does.
uint64_t next_chunk(const uint8_t* d, uint64_t end, uint64_t size, uint64_t limit) {
    if ((size & 1) == 0) return end;
    const uint64_t padded = end + 1;
    if (padded + 8 <= limit && plausible_code(d + padded)) return padded;
    if (end + 8 <= limit && plausible_code(d + end)) return end;
    return padded;
}

// The "labl" chunks of an "adtl" list whose sub-chunks lie in [begin, end).
bool read_labels(const uint8_t* d, uint64_t begin, uint64_t end, WavFile* out) {
    uint64_t pos = begin;
    while (pos + 8 <= end) {
        const uint64_t size = le32(d + pos + 4);
        const uint64_t body = pos + 8;
        if (size > end - body) return false;
        if (is(d + pos, "labl")) {
            if (size < 4) return false;
            WavLabel label;
            label.id = le32(d + body);
            const char* text = reinterpret_cast<const char*>(d + body + 4);
            label.text.assign(text, strnlen(text, size_t(size - 4)));
            out->labels.push_back(std::move(label));
        }
        pos = next_chunk(d, body + size, size, end);
    }
    return true;
}

}  // namespace

WavError wav_walk(const uint8_t* d, size_t n, WavFile* out) {
    *out = WavFile{};
    if (n < 12 || !is(d, "RIFF") || !is(d + 8, "WAVE")) return WavError::NotWave;
    const auto corrupt = [&]() {
        *out = WavFile{};
        return WavError::Corrupt;
    };
    // The walk ends at the RIFF chunk's end or the file's, whichever comes first.
    const uint64_t limit = std::min<uint64_t>(uint64_t(le32(d + 4)) + 8, n);
    bool has_fmt = false, has_data = false, has_plst = false;
    uint64_t pos = 12;
    try {
        while (pos + 8 <= limit) {
            const uint8_t* code = d + pos;
            const uint64_t size = le32(d + pos + 4);
            const uint64_t body = pos + 8;
            if (size > limit - body) return corrupt();
            const uint8_t* b = d + body;
            if (is(code, "fmt ")) {
                if (!has_fmt) {
                    if (size < 16) return corrupt();
                    WavFormat& f = out->format;
                    f.tag = le16(b);
                    f.channels = le16(b + 2);
                    f.rate = le32(b + 4);
                    f.byte_rate = le32(b + 8);
                    f.block_align = le16(b + 12);
                    f.bits = le16(b + 14);
                    has_fmt = true;
                }
            } else if (is(code, "data")) {
                if (!has_data) {
                    out->data_offset = size_t(body);
                    out->data_size = size_t(size);
                    has_data = true;
                }
            } else if (is(code, "cue ")) {
                if (!out->has_cue) {
                    if (size < 4) return corrupt();
                    const uint64_t count = le32(b);
                    if (count > (size - 4) / 24) return corrupt();
                    out->cues.reserve(size_t(count));
                    for (uint64_t i = 0; i < count; ++i) {
                        const uint8_t* p = b + 4 + i * 24;
                        out->cues.push_back(WavCuePoint{le32(p), le32(p + 4)});
                    }
                    out->has_cue = true;
                }
            } else if (is(code, "LIST")) {
                if (size < 4) return corrupt();
                out->has_list = true;
                if (is(b, "adtl")) {
                    out->has_adtl = true;
                    if (!read_labels(d, body + 4, body + size, out)) return corrupt();
                }
            } else if (is(code, "plst")) {
                has_plst = true;
            }
            pos = next_chunk(d, body + size, size, limit);
        }
    } catch (const std::bad_alloc&) {
        return corrupt();
    }
    if (!has_fmt || !has_data) return corrupt();
    const WavFormat& f = out->format;
    if (f.tag != 1) {
        *out = WavFile{};
        return WavError::NotPcm;
    }
    if (has_plst) {
        *out = WavFile{};
        return WavError::PlayList;
    }
    if (f.channels < 1 || (f.bits != 8 && f.bits != 16 && f.bits != 24 && f.bits != 32) || f.rate == 0 ||
        f.block_align != f.channels * (f.bits / 8) || uint64_t(f.byte_rate) != uint64_t(f.rate) * f.block_align)
        return corrupt();
    return WavError::None;
}

}  // namespace core
