// The voice key in a whole dry run: the naming example with its simulated subject speaking,
// the RTs the voice key reports, the recordings with their RT cues, and a subject that speaks a
// recorded WAV file.
#include <cstring>

#include "runner/present/wav_file.h"
#include "tests/runner/shell/shell_fixture.h"

namespace {

using Lines = std::vector<std::string>;
using shell_test::Result;
using shell_test::run_stimora;

class VoiceKeyDryRun : public test_support::ProgramRunTest {
protected:
    void copy_example() {
        for (const char* f : {"naming.itm", "naming.subject"})
            std::filesystem::copy_file(shell_test::source_path(std::string("examples/naming/") + f), f);
    }
    Lines item_lines(const Result& r) {
        Lines out;
        for (const std::string& l : r.out)
            if (l.rfind("Item    ", 0) == 0) out.push_back(l);
        return out;
    }
    // The RT cue of a recording, -1 when it cannot be read.
    int64_t cue_of(const std::string& file) {
        const std::string text = shell_test::read_file(file);
        runner::WavFile wav;
        runner::WavReport report;
        if (!runner::wav_parse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), file, &wav, &report))
            return -1;
        return runner::wav_cue_position(wav, "RT", &report);
    }
};

TEST_F(VoiceKeyDryRun, TheVoiceKeysRtIsTheScriptedOnsetAndEachRecordingHoldsItsCue) {
    copy_example();
    // digitalvox comes before <t 2000>: the capture is resized while its threads run, and the
    // 1900 ms answer lies near the end of the 2 s capture.
    Result r = run_stimora({"--simulate", "--subject", "naming.subject", "-subjid", "s01", "naming.itm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(item_lines(r), (Lines{"Item    1 RT   612.00 -- Error Rate 0%", "Item    2 RT   437.00 -- Error Rate 0%",
                                    "Item    3 RT -2000.00 -- Error Rate 33%",
                                    "Item    4 RT  1900.00 -- Error Rate 25%"}));
    EXPECT_NE(std::find(r.out.begin(), r.out.end(),
                        "voice key: capture simulated, sample 0 taken as the clock-on time"),
              r.out.end());
    // One recording per item, the whole 2 s window, the cue at |RT| x 22050 / 1000.
    const struct {
        const char* file;
        int64_t cue;
    } recordings[] = {{"namings011.WAV", 13494}, {"namings012.WAV", 9635}, {"namings013.WAV", 44100},
                      {"namings014.WAV", 41895}};
    for (const auto& rec : recordings) {
        SCOPED_TRACE(rec.file);
        EXPECT_EQ(shell_test::read_file(rec.file).size(), 44100u * 2 + 109);
        EXPECT_EQ(cue_of(rec.file), rec.cue);
    }
}

// 16-bit PCM of the given rate and channels, every channel the same.
std::string wav_file(int rate, int channels, const std::vector<int16_t>& samples) {
    std::string b;
    auto put32 = [&](uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t data = uint32_t(samples.size() * 2 * size_t(channels));
    b += "RIFF";
    put32(36 + data);
    b += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(uint16_t(channels));
    put32(uint32_t(rate));
    put32(uint32_t(rate * 2 * channels));
    put16(uint16_t(2 * channels));
    put16(16);
    b += "data";
    put32(data);
    for (int16_t s : samples)
        for (int c = 0; c < channels; ++c) put16(uint16_t(s));
    return b;
}

TEST_F(VoiceKeyDryRun, ASpokenWavFileTriggersAtItsFirstLoudSample) {
    copy_example();
    // 44.1 kHz stereo: 300 ms of silence, then a loud stretch.
    std::vector<int16_t> s(44100, 0);
    for (size_t i = 13230; i < s.size(); ++i) s[i] = int16_t(i % 2 ? 18000 : -18000);
    shell_test::write_file("word.wav", wav_file(44100, 2, s));
    shell_test::write_file("spoken.subject", "* voice word.wav\n3 none\n");
    Result r = run_stimora({"--simulate", "--subject", "spoken.subject", "naming.itm"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Lines lines = item_lines(r);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Item    1 RT   300.00 -- Error Rate 0%");
    EXPECT_EQ(lines[3], "Item    4 RT   300.00 -- Error Rate 25%");

    shell_test::write_file("broken.subject", "1 voice missing.wav\n");
    Result bad = run_stimora({"--simulate", "--subject", "broken.subject", "naming.itm"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("broken.subject line 1: <missing.wav> cannot be read"), std::string::npos) << bad.err;
}

}  // namespace
