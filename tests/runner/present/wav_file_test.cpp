// WAV files put together chunk by chunk: the walk with its bounds and padding, the format
// checks, cue labels, the start, end and visual probe rules, and each malformed file refused
// with its line (under the sanitizers, without a read outside the bytes).
#include "runner/present/wav_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/base/diag.h"
#include "tests/runner/present/media_fixtures.h"
#include "tests/runner/shell/shell_fixture.h"
#include "tests/support/sim_fixture.h"

namespace {

using media_test::adtl_body;
using media_test::chunk;
using media_test::cue_body;
using media_test::fmt_body;
using media_test::pcm16;
using media_test::riff;
using runner::WavCues;
using runner::WavFile;
using runner::WavReport;

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// 44100 Hz, 16-bit stereo (4 bytes a frame, 176400 bytes a second).
const std::string kFmt = chunk("fmt ", fmt_body(1, 2, 44100, 16));

// A file of frames sample frames with cue points and their labels.
std::string cued(uint32_t frames, const std::vector<media_test::Cue>& cues,
                 const std::vector<media_test::Label>& labels) {
    // The chunks go in the order fmt, data, cue, LIST, so the sample data starts at byte 44
    // however many cues follow. A label meets its point by the number they share, so a test can
    // leave either one without the other.
    return riff(kFmt + chunk("data", pcm16(frames, 2)) + chunk("cue ", cue_body(cues)) +
                chunk("LIST", adtl_body(labels)));
}

bool parse(const std::string& file, WavFile* w, WavReport* r) {
    return runner::wav_parse(bytes_of(file), file.size(), "w.wav", w, r);
}

TEST(WavParse, AStandardFile) {
    const std::string file = riff(kFmt + chunk("data", pcm16(100, 2)));
    WavFile w;
    WavReport r;
    ASSERT_TRUE(parse(file, &w, &r)) << (r.empty() ? "" : r[0]);
    EXPECT_EQ(w.format.channels, 2u);
    EXPECT_EQ(w.format.rate, 44100u);
    EXPECT_EQ(w.format.bits, 16u);
    // 12 bytes of RIFF header, 24 for the fmt chunk (8 of header, 16 of body) and 8 for the data
    // chunk's own header: the offset points at the first sample, not at the chunk. The size is 100
    // frames of 4 bytes.
    EXPECT_EQ(w.data_offset, 12u + 24u + 8u);
    EXPECT_EQ(w.data_size, 400u);
    EXPECT_FALSE(w.has_cue);
}

// The size field leaves out the pad byte, so the walk has to find the next chunk at either place.
// The junk chunk takes 8 + 3 = 11 bytes, or 12 with its pad, which puts the samples at 55 or 56.
// The unpadded LIST takes 8 + 9 = 17, which puts them at 61.
TEST(WavParse, OddChunksWithAndWithoutTheirPadByte) {
    const std::string odd = "odd";  // 3 bytes
    struct Case {
        const char* name;
        std::string file;
        size_t data_offset;
    } cases[] = {
        {"padded", riff(kFmt + chunk("junk", odd, true) + chunk("data", pcm16(4, 2))), 12 + 24 + 12 + 8},
        {"pad byte left out", riff(kFmt + chunk("junk", odd, false) + chunk("data", pcm16(4, 2))), 12 + 24 + 11 + 8},
        {"odd LIST before the data", riff(kFmt + chunk("LIST", "INFOabcde", false) + chunk("data", pcm16(4, 2))),
         12 + 24 + 17 + 8},
    };
    for (const Case& c : cases) {
        WavFile w;
        WavReport r;
        ASSERT_TRUE(parse(c.file, &w, &r)) << c.name << ": " << (r.empty() ? "" : r[0]);
        EXPECT_EQ(w.data_offset, c.data_offset) << c.name;
        EXPECT_EQ(w.data_size, 16u) << c.name;
    }
}

TEST(WavParse, MalformedFilesAreRefusedWithTheirLines) {
    const std::string data = chunk("data", pcm16(10, 2));
    const std::string good = riff(kFmt + data);
    std::string huge_chunk = good;
    // Offset 40 is the size field of the data chunk: 12 of RIFF header, 24 of fmt, 4 of chunk
    // name. Added to the body's offset 44 in 32 bits, 0xFFFFFFF0 would wrap round to 28 and pass a
    // plain end check, so the bound has to hold without overflow.
    media_test::set32(huge_chunk, 12 + 24 + 4, 0xFFFFFFF0u);
    std::string short_riff = riff(kFmt + data, 4 + 24 + 8);  // the data lies past the RIFF chunk's end
    std::string fmt14 = riff(chunk("fmt ", fmt_body(1, 2, 44100, 16).substr(0, 14)) + data);
    // A labl body begins with the 4-byte number of its cue point, which two bytes cannot hold.
    const std::string labl_short = "adtl" + chunk("labl", "ab");
    const std::string not_wave = "File <w.wav> is not a WAVE file";
    const std::string corrupt = "File <w.wav> is corrupt or compressed";
    // The expected line tells which kind of check refused the file. In the byte rate rows the -1
    // lets fmt_body work out the block align, so one field alone is wrong: 176401 stands against
    // the true 44100 * 4 = 176400.
    struct Case {
        const char* name;
        std::string file;
        std::string line;
    } cases[] = {
        {"empty", "", not_wave},
        {"five bytes", "RIFF\x01", not_wave},
        {"not RIFF", "RIFX" + good.substr(4), not_wave},
        {"an AVI", good.substr(0, 8) + "AVI " + good.substr(12), not_wave},
        {"no fmt", riff(data), corrupt},
        {"no data", riff(kFmt), corrupt},
        {"fmt of 14 bytes", fmt14, corrupt},
        {"float samples", riff(chunk("fmt ", fmt_body(3, 2, 44100, 32)) + data), "File <w.wav> is not a PCM wave file"},
        {"extensible", riff(chunk("fmt ", fmt_body(0xFFFE, 2, 44100, 16)) + data), "File <w.wav> is not a PCM wave file"},
        {"ADPCM", riff(chunk("fmt ", fmt_body(2, 1, 22050, 4)) + data), "File <w.wav> is not a PCM wave file"},
        {"a play list", riff(kFmt + data + chunk("plst", std::string(4, '\0'))),
         "File <w.wav> contains a play list, not supported"},
        {"no channels", riff(chunk("fmt ", fmt_body(1, 0, 44100, 16)) + data), corrupt},
        {"12-bit samples", riff(chunk("fmt ", fmt_body(1, 2, 44100, 12)) + data), corrupt},
        {"0-bit samples", riff(chunk("fmt ", fmt_body(1, 2, 44100, 0)) + data), corrupt},
        {"rate 0", riff(chunk("fmt ", fmt_body(1, 2, 0, 16)) + data), corrupt},
        {"block align 0", riff(chunk("fmt ", fmt_body(1, 2, 44100, 16, 0)) + data), corrupt},
        {"block align 3", riff(chunk("fmt ", fmt_body(1, 2, 44100, 16, 3)) + data), corrupt},
        {"byte rate 0", riff(chunk("fmt ", fmt_body(1, 2, 44100, 16, -1, 0)) + data), corrupt},
        {"byte rate off by one", riff(chunk("fmt ", fmt_body(1, 2, 44100, 16, -1, 176401)) + data), corrupt},
        {"data cut short", good.substr(0, good.size() - 1), corrupt},
        {"a chunk size near 2^32", huge_chunk, corrupt},
        {"chunks past the RIFF end", short_riff, corrupt},
        {"a cue count past its chunk", riff(kFmt + data + chunk("cue ", cue_body({{1, 2}}).replace(0, 1, "\x10"))),
         corrupt},
        {"a cue chunk of 2 bytes", riff(kFmt + data + chunk("cue ", "ab")), corrupt},
        {"a LIST of 2 bytes", riff(kFmt + data + chunk("LIST", "ad")), corrupt},
        {"a labl of 2 bytes", riff(kFmt + data + chunk("LIST", labl_short)), corrupt},
        {"a labl past its LIST", [&] {
             // The LIST body holds adtl, then labl, then the size of the labl, so offset 8 is that
             // size. With 1000 in it the label claims more than the LIST holds, while the LIST
             // itself is still in bounds.
             std::string list = adtl_body({{1, "probe"}});
             media_test::set32(list, 8, 1000);
             return riff(kFmt + data + chunk("LIST", list));
         }(),
         corrupt},
    };
    for (const Case& c : cases) {
        WavFile w;
        WavReport r;
        EXPECT_FALSE(parse(c.file, &w, &r)) << c.name;
        // Comparing the whole report makes sure that a refusal gives one line and not a second one
        // from a later check. The data size is checked too, since a refusal may come after a good
        // data chunk, as in the play list row.
        EXPECT_EQ(r, std::vector<std::string>{c.line}) << c.name;
        EXPECT_EQ(w.data_size, 0u) << c.name;
    }
}

TEST(WavParse, BoundsThatAreStillAFile) {
    // A RIFF size larger than the file is accepted, unlike the chunk size of the cut data chunk in
    // the malformed table. In the last row the data holds 41 bytes, and 41 / 4 gives 10 whole
    // frames, so 40 bytes are played.
    const std::string data = chunk("data", pcm16(10, 2));
    struct Case {
        const char* name;
        std::string file;
    } cases[] = {
        {"a RIFF size past the file's end", riff(kFmt + data, 100000)},
        {"a stray byte after the last chunk", riff(kFmt + data) + "x"},
        {"an odd data chunk: the last partial frame is not played", riff(kFmt + chunk("data", pcm16(10, 2) + "x"))},
    };
    for (const Case& c : cases) {
        WavFile w;
        WavReport r;
        ASSERT_TRUE(parse(c.file, &w, &r)) << c.name << ": " << (r.empty() ? "" : r[0]);
        runner::WavPart part;
        ASSERT_TRUE(runner::wav_select(w, "w.wav", WavCues{}, &part, &r)) << c.name;
        EXPECT_EQ(part.length, 40u) << c.name;
        EXPECT_EQ(part.end, 10) << c.name;
    }
}

TEST(WavCues, LabelsFindTheirCuePoints) {
    // The labels stand in another order than the points, so the lookup has to go from the text to
    // the cue number and from there to the position. Case does not count, but the whole text has
    // to match: prob does not find Probe.
    const std::string file = cued(100, {{1, 10}, {2, 20}, {3, 30}}, {{2, "Probe"}, {1, "begin"}, {7, "orphan"}});
    WavFile w;
    WavReport r;
    ASSERT_TRUE(parse(file, &w, &r));
    EXPECT_EQ(runner::wav_cue_position(w, "probe", &r), 20);
    EXPECT_EQ(runner::wav_cue_position(w, "BEGIN", &r), 10);
    EXPECT_EQ(runner::wav_cue_position(w, "orphan", &r), -1);  // a label without its point
    EXPECT_EQ(runner::wav_cue_position(w, "none", &r), -1);
    EXPECT_EQ(runner::wav_cue_position(w, "prob", &r), -1);
    EXPECT_TRUE(r.empty());

    // A label text without its terminating zero ends with its chunk.
    std::string body;
    media_test::put32(body, 3);
    body += "tail";
    const std::string open_label = riff(kFmt + chunk("data", pcm16(100, 2)) + chunk("cue ", cue_body({{3, 40}})) +
                                        chunk("LIST", "adtl" + chunk("labl", body)));
    // The same w is parsed into again. Point 3 was at 30 in the first file and is at 40 here, so a
    // cue list kept from before would show.
    ASSERT_TRUE(parse(open_label, &w, &r));
    EXPECT_EQ(runner::wav_cue_position(w, "tail", &r), 40);
}

TEST(WavSelect, StartEndAndProbeRules) {
    // 44100 frames of 4 bytes: one second.
    const std::string file = cued(44100, {{1, 22050}, {2, 33075}, {3, 11025}, {4, 40000}, {5, 44100}, {6, 50000}},
                                  {{1, "start here"}, {2, "Probe"}, {3, "early"}, {4, "late"}, {5, "last"},
                                   {6, "past"}});
    const std::string no_cues = riff(kFmt + chunk("data", pcm16(22050, 2)));  // 88200 bytes
    const std::string no_list = riff(kFmt + chunk("data", pcm16(100, 2)) + chunk("cue ", cue_body({{1, 5}})));
    const std::string info_list = riff(kFmt + chunk("data", pcm16(100, 2)) + chunk("cue ", cue_body({{1, 5}})) +
                                       chunk("LIST", "INFO"));
    const size_t data_at = 12 + 24 + 8;
    struct Case {
        const char* name;
        const std::string& file;
        WavCues cues;
        std::vector<std::string> lines;  // empty: loads
        size_t offset;
        size_t length;
        // Measured from the start of the played part, not of the file: 33075 - 22050 = 11025
        // frames, or 250 ms. Without a probe name it is the played length.
        double probe_ms;
    } cases[] = {
        {"start and probe cues: 250 ms", file, {"start here", "", "probe"}, {}, data_at + 22050 * 4, 22050 * 4, 250.0},
        {"no probe: the played length", no_cues, {}, {}, data_at, 88200, 500.0},
        {"probe \"end\"", no_cues, {"", "", "END"}, {}, data_at, 88200, 500.0},
        {"probe \"start\"", file, {"start here", "", "Start"}, {}, data_at + 22050 * 4, 22050 * 4, 0.0},
        {"start \"start\" and end \"end\" are the whole data", file, {"START", "end", ""}, {}, data_at, 44100 * 4,
         1000.0},
        {"an end cue", file, {"", "early", ""}, {}, data_at, 11025 * 4, 250.0},
        {"an end cue at the last frame", file, {"", "last", "last"}, {}, data_at, 44100 * 4, 1000.0},
        {"probe at the end cue", file, {"start here", "late", "late"}, {}, data_at + 22050 * 4, 17950 * 4,
         17950 * 1000.0 / 44100},
        {"start after the end", file, {"start here", "early", ""},
         {"start cue \"start here\" is not before end cue \"early\" in wave file w.wav"}, 0, 0, 0},
        {"start at the end", file, {"last", "", ""}, {"start cue \"last\" is not before end cue \"end\" in wave file w.wav"},
         0, 0, 0},
        {"probe beyond the end", file, {"", "early", "probe"},
         {"Visual probe cue \"probe\" beyond end cue \"early\" in wave file w.wav"}, 0, 0, 0},
        {"probe beyond the data's end", file, {"", "", "past"},
         {"Visual probe cue \"past\" beyond end cue \"end\" in wave file w.wav"}, 0, 0, 0},
        {"probe before the start", file, {"start here", "", "early"},
         {"Visual probe cue \"early\" before start cue \"start here\" in wave file w.wav"}, 0, 0, 0},
        {"an end cue past the data", file, {"", "past", ""},
         {"End cue \"past\" beyond the end of the data in wave file w.wav"}, 0, 0, 0},
        {"no such end", file, {"", "zz", ""}, {"Unable to locate end cursor \"zz\" in wave file w.wav"}, 0, 0, 0},
        {"no such start", file, {"zz", "", ""}, {"Unable to locate start cursor \"zz\" in wave file w.wav"}, 0, 0, 0},
        {"no such probe", file, {"", "", "zz"}, {"Unable to locate visual probe cue \"zz\" in wave file w.wav"}, 0, 0,
         0},
        {"no cue chunk", no_cues, {"", "", "probe"},
         {"Unable to find cue points data", "Unable to locate visual probe cue \"probe\" in wave file w.wav"}, 0, 0, 0},
        {"no LIST", no_list, {"a", "", ""},
         {"Unable to find cue points data", "Unable to locate start cursor \"a\" in wave file w.wav"}, 0, 0, 0},
        {"no adtl list", info_list, {"", "b", ""},
         {"File missing 'adtl' LIST (for name of cursor)", "Unable to locate end cursor \"b\" in wave file w.wav"}, 0, 0,
         0},
    };
    for (const Case& c : cases) {
        WavFile w;
        WavReport r;
        ASSERT_TRUE(parse(c.file, &w, &r)) << c.name;
        runner::WavPart part;
        // The bounds differ: a start equal to the end is refused, as it leaves nothing to play,
        // while a probe may sit exactly on the start or on the end. An empty end name appears in
        // the messages as "end".
        const bool ok = runner::wav_select(w, "w.wav", c.cues, &part, &r);
        EXPECT_EQ(ok, c.lines.empty()) << c.name;
        // The report covers both calls, so a file without cues has to load in silence as long as
        // no cue is named. Once one is, the missing chunk is reported first and the name that was
        // not found after it.
        EXPECT_EQ(r, c.lines) << c.name;
        // In refused rows the offset, length and probe columns are filler zeros, so they must not
        // be compared.
        if (!ok) continue;
        EXPECT_EQ(part.offset, c.offset) << c.name;
        EXPECT_EQ(part.length, c.length) << c.name;
        EXPECT_DOUBLE_EQ(part.probe_ms, c.probe_ms) << c.name;
    }
}

TEST(WavDecode, CopiesThePlayedSamples) {
    const std::string file = cued(100, {{1, 10}, {2, 12}}, {{1, "from"}, {2, "to"}});
    runner::WavSound sound;
    WavReport r;
    // The end cue's own frame is left out: 10 up to 12 gives two frames of 4 bytes. The samples
    // hold their frame number, low byte first.
    ASSERT_TRUE(runner::wav_decode(bytes_of(file), file.size(), "w.wav", WavCues{"from", "to", ""}, &sound, &r));
    // Frames 10 and 11, both channels: 16-bit samples 10, 10, 11, 11.
    EXPECT_EQ(sound.samples, (std::vector<uint8_t>{10, 0, 10, 0, 11, 0, 11, 0}));
    EXPECT_EQ(sound.format.block_align, 4u);
    EXPECT_DOUBLE_EQ(sound.probe_ms, 8 * 1000.0 / 176400);
}

class WavLoad : public SimTest {
protected:
    void SetUp() override {
        start();
        // The diagnostic list is not held by the fixture, so lines left from earlier would break
        // the exact comparison at the end of the test.
        runner::diag_clear();
    }
};

TEST_F(WavLoad, ReadsThroughTheFileServiceAndReportsToTheDiagnosticList) {
    shell_test::ScratchFolder folder;
    shell_test::write_file("tone.wav", riff(kFmt + chunk("data", pcm16(441, 2))));
    shell_test::write_file("bad.wav", "RIFF");
    runner::WavSound sound;
    ASSERT_TRUE(runner::wav_load("tone.wav", WavCues{}, &sound));
    EXPECT_EQ(sound.samples.size(), 441u * 4);
    EXPECT_DOUBLE_EQ(sound.probe_ms, 10.0);
    EXPECT_FALSE(runner::wav_load("none.wav", WavCues{}, &sound));
    EXPECT_FALSE(runner::wav_load("bad.wav", WavCues{}, &sound));
    // The sound held the tone's 441 frames before the two failed loads. It has to be empty after
    // them, so that a caller cannot play an old sound under a new name.
    EXPECT_TRUE(sound.samples.empty());
    // The load that worked adds no line, and the two failures keep their order: one stops at
    // opening the file, the other at parsing its four bytes.
    EXPECT_EQ(runner::diag_lines(),
              (std::vector<std::string>{"Cannot open file <none.wav>", "File <bad.wav> is not a WAVE file"}));
}

}  // namespace
