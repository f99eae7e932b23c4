// The naming example's dry run under many seeds: however the capture thread, the digitalvox
// thread, the millisecond timer and the job loop interleave, the voice key reports every
// scripted onset to the ms, and every item's recording is written with its cue.
#include <filesystem>

#include "runner/present/wav_file.h"
#include "tests/runner/shell/shell_fixture.h"
#include "tests/swarm/swarm.h"

namespace {

using Lines = std::vector<std::string>;

class VoiceSwarm : public test_support::ProgramRunTest {};

TEST_F(VoiceSwarm, EveryScriptedOnsetIsTheVoiceKeysRtUnderEverySeed) {
    for (const char* f : {"naming.itm", "naming.subject"})
        std::filesystem::copy_file(shell_test::source_path(std::string("examples/naming/") + f), f);
    const Lines want = {"Item    1 RT   612.00 -- Error Rate 0%", "Item    2 RT   437.00 -- Error Rate 0%",
                        "Item    3 RT -2000.00 -- Error Rate 33%", "Item    4 RT  1900.00 -- Error Rate 25%"};
    const int64_t cues[] = {13494, 9635, 44100, 41895};
    swarm::run(1, 40, [&](uint64_t seed) {
        for (int i = 1; i <= 4; ++i) std::filesystem::remove("namings01" + std::to_string(i) + ".WAV");
        shell_test::Result r = shell_test::run_stimora(
            {"--simulate", "--seed", std::to_string(seed), "--subject", "naming.subject", "-subjid", "s01", "naming.itm"});
        ASSERT_EQ(r.status, 0) << r.err;
        Lines items;
        for (const std::string& l : r.out)
            if (l.rfind("Item    ", 0) == 0) items.push_back(l);
        EXPECT_EQ(items, want);
        for (int i = 1; i <= 4; ++i) {
            const std::string name = "namings01" + std::to_string(i) + ".WAV";
            const std::string text = shell_test::read_file(name);
            runner::WavFile wav;
            runner::WavReport report;
            ASSERT_TRUE(runner::wav_parse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), name, &wav, &report))
                << name;
            EXPECT_EQ(runner::wav_cue_position(wav, "RT", &report), cues[i - 1]) << name;
        }
    });
}

}  // namespace
