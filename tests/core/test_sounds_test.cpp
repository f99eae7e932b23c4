// The utility's test sound buffers on the simulated sound device.
#include <algorithm>
#include <string>
#include <vector>

#include "core/test_sounds.h"
#include "platform/sim/sim.h"
#include "tests/runner/present/media_fixtures.h"
#include "tests/support/files.h"
#include "tests/support/sim_fixture.h"

namespace {

using namespace media_test;

class TestSoundsTest : public SimTest {
protected:
    void SetUp() override {
        start();
        core::test_sounds() = core::TestSounds{};
        core::test_sounds().slots[0].left = true;
        core::test_sounds().slots[1].right = true;
        core::test_sounds().slots[2].left = core::test_sounds().slots[2].right = true;
    }
    void TearDown() override {
        core::test_sounds_release();
        SimTest::TearDown();
    }
    std::vector<std::string> boxes() {
        std::vector<std::string> out;
        for (const sim::MessageBox& b : sim::message_boxes()) out.push_back(b.caption + ": " + b.text);
        return out;
    }
    test_support::ScratchFolder folder_;
};

std::string stereo16(const std::string& before_data = "") {
    return riff(chunk("fmt ", fmt_body(1, 2, 22050, 16)) + before_data + chunk("data", pcm16(100, 2)));
}

TEST_F(TestSoundsTest, PreparingLoadsOnlyTheSlotsAskedFor) {
    test_support::write_file("t.wav", stereo16());
    for (core::TestSoundSlot& s : core::test_sounds().slots) s.file = "t.wav";
    const int starts[3] = {0, 5, 0};
    ASSERT_TRUE(core::test_sounds_prepare(nullptr, starts));
    EXPECT_TRUE(boxes().empty()) << boxes().front();
    EXPECT_EQ(core::test_sounds().slots[0].buffer, 0);
    EXPECT_NE(core::test_sounds().slots[1].buffer, 0);
    EXPECT_EQ(core::test_sounds().slots[2].buffer, 0);
    EXPECT_FALSE(core::test_sound_play(1, nullptr));
    EXPECT_TRUE(core::test_sound_play(2, nullptr));
    EXPECT_FALSE(core::test_sound_play(3, nullptr));
    const auto played = sim::sound_starts();
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].buffer, core::test_sounds().slots[1].buffer);
    const auto calls = sim::sound_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "pan " + std::to_string(played[0].buffer) + " 10000"), calls.end());
}

TEST_F(TestSoundsTest, PanFollowsTheSides) {
    EXPECT_EQ(core::test_sound_pan(true, false), -10000);
    EXPECT_EQ(core::test_sound_pan(false, true), 10000);
    EXPECT_EQ(core::test_sound_pan(true, true), 0);
    EXPECT_EQ(core::test_sound_pan(false, false), 10000);
}

TEST_F(TestSoundsTest, AMissingFileLeavesItsSlotEmpty) {
    const int starts[3] = {1, 0, 0};
    ASSERT_TRUE(core::test_sounds_prepare(nullptr, starts));
    const std::vector<std::string> b = boxes();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0], "Error: Cannot open file <click.wav>");
    EXPECT_EQ(b[1], "Error: Buffer 1 will not be played");
}

TEST_F(TestSoundsTest, WaveFilesAreReadOrRefusedWithTheirMessage) {
    std::string fmt14 = fmt_body(1, 2, 22050, 16).substr(0, 14);
    std::string truncated = stereo16();
    truncated.resize(truncated.size() - 10);
    std::string riff_longer = stereo16();
    set32(riff_longer, 4, uint32_t(riff_longer.size() + 1000));
    struct Case {
        const char* name;
        std::string bytes;
        const char* box;  // "" loaded
    };
    const Case cases[] = {
        {"standard", stereo16(), ""},
        {"odd chunk, padded", stereo16(chunk("LIST", "INFOx", true)), ""},
        {"odd chunk, no pad", stereo16(chunk("LIST", "INFOx", false)), ""},
        {"float", riff(chunk("fmt ", fmt_body(3, 2, 22050, 32)) + chunk("data", pcm16(10, 2))), "is not a PCM wave file"},
        {"extensible", riff(chunk("fmt ", fmt_body(0xFFFE, 2, 22050, 16)) + chunk("data", pcm16(10, 2))),
         "is not a PCM wave file"},
        {"no fmt", riff(chunk("data", pcm16(10, 2))), "is corrupt"},
        {"no data", riff(chunk("fmt ", fmt_body(1, 2, 22050, 16))), "is corrupt"},
        {"truncated data", truncated, "is corrupt"},
        {"RIFF size past the file", riff_longer, ""},
        {"no RIFF", "RIFX" + stereo16().substr(4), "is not a WAVE file"},
        {"fmt of 14 bytes", riff(chunk("fmt ", fmt14) + chunk("data", pcm16(10, 2))), "is corrupt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::clear_message_boxes();
        test_support::write_file("c.wav", c.bytes);
        ASSERT_TRUE(core::test_sounds_open_stream(nullptr));
        const platform::SoundBuffer b = core::test_sound_load(nullptr, "c.wav", true, true);
        if (c.box[0] == 0) {
            EXPECT_NE(b, 0);
            EXPECT_TRUE(boxes().empty());
        } else {
            EXPECT_EQ(b, 0);
            ASSERT_EQ(boxes().size(), 1u);
            EXPECT_EQ(boxes()[0], std::string("Error: File <c.wav> ") + c.box);
        }
    }
}

}  // namespace
