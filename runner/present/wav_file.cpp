// WAV files (see wav_file.h).
#include "runner/present/wav_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/format.h"
#include "platform/platform.h"
#include "runner/base/diag.h"

namespace runner {

namespace {

using core::format_text;

void add(WavReport* report, std::string line) {
    if (report) report->push_back(std::move(line));
}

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

bool iequal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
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

bool wav_parse(const uint8_t* d, size_t n, const std::string& name, WavFile* out, WavReport* report) {
    *out = WavFile{};
    const char* nm = name.c_str();
    if (n < 12 || !is(d, "RIFF") || !is(d + 8, "WAVE")) {
        add(report, format_text("File <%s> is not a WAVE file", nm));
        return false;
    }
    const auto corrupt = [&]() {
        add(report, format_text("File <%s> is corrupt or compressed", nm));
        *out = WavFile{};
        return false;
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
        add(report, format_text("File <%s> is not a PCM wave file", nm));
        *out = WavFile{};
        return false;
    }
    if (has_plst) {
        add(report, format_text("File <%s> contains a play list, not supported", nm));
        *out = WavFile{};
        return false;
    }
    if (f.channels < 1 || (f.bits != 8 && f.bits != 16 && f.bits != 24 && f.bits != 32) || f.rate == 0 ||
        f.block_align != f.channels * (f.bits / 8) || uint64_t(f.byte_rate) != uint64_t(f.rate) * f.block_align)
        return corrupt();
    return true;
}

int64_t wav_cue_position(const WavFile& wav, const std::string& label, WavReport* report) {
    if (!wav.has_cue || !wav.has_list) {
        add(report, "Unable to find cue points data");
        return -1;
    }
    if (!wav.has_adtl) {
        add(report, "File missing 'adtl' LIST (for name of cursor)");
        return -1;
    }
    for (const WavLabel& l : wav.labels) {
        if (!iequal(l.text, label)) continue;
        for (const WavCuePoint& c : wav.cues)
            if (c.id == l.id) return c.position;
        return -1;
    }
    return -1;
}

bool wav_select(const WavFile& wav, const std::string& name, const WavCues& cues, WavPart* out, WavReport* report) {
    *out = WavPart{};
    const char* nm = name.c_str();
    const WavFormat& f = wav.format;
    if (f.block_align == 0 || f.byte_rate == 0 || f.rate == 0) {
        add(report, format_text("File <%s> is corrupt or compressed", nm));
        return false;
    }
    const uint64_t frame = f.block_align;
    const int64_t frames = int64_t(wav.data_size / frame);

    // End.
    int64_t e = frames;
    const bool end_cue = !cues.end.empty() && !iequal(cues.end, "end");
    if (end_cue) {
        e = wav_cue_position(wav, cues.end, report);
        if (e < 0) {
            add(report, format_text("Unable to locate end cursor \"%s\" in wave file %s", cues.end.c_str(), nm));
            return false;
        }
        if (e > frames) {
            add(report, format_text("End cue \"%s\" beyond the end of the data in wave file %s", cues.end.c_str(), nm));
            return false;
        }
    }
    const char* end_name = end_cue ? cues.end.c_str() : "end";

    // Start.
    int64_t s = 0;
    const bool start_cue = !cues.start.empty() && !iequal(cues.start, "start");
    if (start_cue) {
        s = wav_cue_position(wav, cues.start, report);
        if (s < 0) {
            add(report, format_text("Unable to locate start cursor \"%s\" in wave file %s", cues.start.c_str(), nm));
            return false;
        }
        if (s >= e) {
            add(report, format_text("start cue \"%s\" is not before end cue \"%s\" in wave file %s", cues.start.c_str(),
                                    end_name, nm));
            return false;
        }
    }
    const char* start_name = start_cue ? cues.start.c_str() : "start";

    out->start = s;
    out->end = e;
    out->offset = wav.data_offset + size_t(uint64_t(s) * frame);
    out->length = size_t(uint64_t(e - s) * frame);

    // The visual probe.
    if (cues.probe.empty() || iequal(cues.probe, "end")) {
        out->probe_ms = double(out->length) * 1000.0 / double(f.byte_rate);
    } else if (iequal(cues.probe, "start")) {
        out->probe_ms = 0.0;
    } else {
        const int64_t v = wav_cue_position(wav, cues.probe, report);
        if (v < 0) {
            add(report, format_text("Unable to locate visual probe cue \"%s\" in wave file %s", cues.probe.c_str(), nm));
            return false;
        }
        if (v > e) {
            add(report, format_text("Visual probe cue \"%s\" beyond end cue \"%s\" in wave file %s", cues.probe.c_str(),
                                    end_name, nm));
            return false;
        }
        if (v < s) {
            add(report, format_text("Visual probe cue \"%s\" before start cue \"%s\" in wave file %s",
                                    cues.probe.c_str(), start_name, nm));
            return false;
        }
        out->probe_ms = double(v - s) * 1000.0 / double(f.rate);
    }
    return true;
}

bool wav_decode(const uint8_t* data, size_t size, const std::string& name, const WavCues& cues, WavSound* out,
                WavReport* report) {
    *out = WavSound{};
    WavFile wav;
    WavPart part;
    if (!wav_parse(data, size, name, &wav, report) || !wav_select(wav, name, cues, &part, report)) return false;
    try {
        out->samples.assign(data + part.offset, data + part.offset + part.length);
    } catch (const std::bad_alloc&) {
        add(report, format_text("Cannot Map file <%s>, maybe too large", name.c_str()));
        *out = WavSound{};
        return false;
    }
    out->format = wav.format;
    out->probe_ms = part.probe_ms;
    return true;
}

bool wav_load(const std::string& path, const WavCues& cues, WavSound* out) {
    *out = WavSound{};
    std::string bytes;
    const int rc = platform::read_file(platform::files(), path, &bytes, kWavFileMax);
    if (rc == EFBIG || rc == ENOMEM) {
        diag_print("Cannot Map file <%s>, maybe too large", path.c_str());
        return false;
    }
    if (rc != 0) {
        diag_print("Cannot open file <%s>", path.c_str());
        return false;
    }
    WavReport report;
    const bool ok = wav_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), path, cues, out, &report);
    for (const std::string& line : report) diag_print("%s", line.c_str());
    return ok;
}

}  // namespace runner
