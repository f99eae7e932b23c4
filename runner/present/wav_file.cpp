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

// A null report is allowed: the line is dropped and the caller still learns of the failure from
// the return value.
void add(WavReport* report, std::string line) {
    if (report) report->push_back(std::move(line));
}

// The size test comes first so that b[i] stays in range. The casts matter for bytes above 127,
// since tolower is undefined for a negative char.
bool iequal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

bool wav_parse(const uint8_t* d, size_t n, const std::string& name, WavFile* out, WavReport* report) {
    const char* nm = name.c_str();
    // An error value without a case here would reach the last return: false, but with no line to
    // say why. A new core::WavError therefore needs its own case.
    switch (core::wav_walk(d, n, out)) {
    case core::WavError::None: return true;
    case core::WavError::NotWave: add(report, format_text("File <%s> is not a WAVE file", nm)); break;
    case core::WavError::Corrupt: add(report, format_text("File <%s> is corrupt or compressed", nm)); break;
    case core::WavError::NotPcm: add(report, format_text("File <%s> is not a PCM wave file", nm)); break;
    case core::WavError::PlayList: add(report, format_text("File <%s> contains a play list, not supported", nm)); break;
    }
    return false;
}

// Works in two steps: the label's text gives an id, and the id gives the cue point. A label "Beep"
// with id 2 and a cue point 2 at 22050 give 22050. A plain miss adds no line, so the caller
// reports it with its own wording.
int64_t wav_cue_position(const WavFile& wav, const std::string& label, WavReport* report) {
    if (!wav.has_cue || !wav.has_list) {
        add(report, "Unable to find cue points data");
        return -1;
    }
    if (!wav.has_adtl) {
        add(report, "File missing 'adtl' LIST (for name of cursor)");
        return -1;
    }
    // The first label with this text decides: when no cue point has its id the search ends with
    // -1, even if a later label has the same text.
    for (const WavLabel& l : wav.labels) {
        if (!iequal(l.text, label)) continue;
        for (const WavCuePoint& c : wav.cues)
            if (c.id == l.id) return c.position;
        return -1;
    }
    return -1;
}

// The range is stored before the probe is checked, so after false *out may be partly filled and
// must not be used.
bool wav_select(const WavFile& wav, const std::string& name, const WavCues& cues, WavPart* out, WavReport* report) {
    *out = WavPart{};
    const char* nm = name.c_str();
    const WavFormat& f = wav.format;
    // These three are the divisors used below.
    if (f.block_align == 0 || f.byte_rate == 0 || f.rate == 0) {
        add(report, format_text("File <%s> is corrupt or compressed", nm));
        return false;
    }
    const uint64_t frame = f.block_align;
    // The division drops an incomplete last frame: 1003 bytes at 4 bytes a frame give 250 frames,
    // and 3 bytes are not played.
    const int64_t frames = int64_t(wav.data_size / frame);

    // End.
    int64_t e = frames;
    // "end" is a reserved word here, so a label of that name in the file is not looked up.
    const bool end_cue = !cues.end.empty() && !iequal(cues.end, "end");
    if (end_cue) {
        e = wav_cue_position(wav, cues.end, report);
        if (e < 0) {
            add(report, format_text("Unable to locate end cursor \"%s\" in wave file %s", cues.end.c_str(), nm));
            return false;
        }
        // A cue exactly at frames is accepted, because e is the frame after the last one played.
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
        // As e is at most frames, this also keeps a named start inside the data.
        if (s >= e) {
            add(report, format_text("start cue \"%s\" is not before end cue \"%s\" in wave file %s", cues.start.c_str(),
                                    end_name, nm));
            return false;
        }
    }
    const char* start_name = start_cue ? cues.start.c_str() : "start";

    out->start = s;
    out->end = e;
    // Frames become bytes here. With data at byte 44, 4 bytes a frame, s = 1000 and e = 23050, the
    // offset is 4044 and the length 88200.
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
        // A probe exactly on the start or on the end passes both tests.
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
        // Counted from the played start, not the file's: v = 12025 and s = 1000 at 44100 Hz give
        // 250 ms.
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
        // The copy relies on wav_parse having placed the data chunk inside the buffer and on
        // wav_select having kept the range inside that chunk.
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
    // The lines hold file names and cue names, which may contain a percent sign, so they are
    // passed as an argument and not as the format.
    for (const std::string& line : report) diag_print("%s", line.c_str());
    return ok;
}

}  // namespace runner
