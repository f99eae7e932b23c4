// The voice key's detector and the vocal recording's file, as pure functions: the buffer
// size, the threshold boundary, the trigger time, the enhanced window against a naive model
// of it, the wrap regions, the file name and the WAV bytes (read back by the sound loader).
#include "runner/input/voice_key.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "runner/present/wav_file.h"

namespace {

using runner::EnhancedWindow;
using runner::VoxSettings;

TEST(VoiceKey, CaptureBufferSizeIn64Bits) {
    struct Case {
        int64_t timeout_ms, bytes;
    };
    const Case cases[] = {
        {1000, 44100}, {2000, 88200}, {1, 46},  // 44.1 rounded up, then to even
        {60000, 2646000},                        // a minute: past 32 bits in the product
        {runner::kCaptureMaxMs, 26460000},
        {runner::kCaptureMaxMs + 1, 0}, {0, 0}, {-5, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(runner::capture_buffer_bytes(c.timeout_ms), c.bytes) << c.timeout_ms;
}

TEST(VoiceKey, NormalModeTriggersAboveTheThresholdOnly) {
    const VoxSettings s;  // threshold 10000
    struct Case {
        std::vector<int16_t> samples;
        int64_t trigger;
    };
    const Case cases[] = {
        {{0, 10000, -10000, 9999}, -1},
        {{0, 10000, 10001}, 2},
        {{5, -10001, 20000}, 1},
        {{}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(runner::vox_scan(s, nullptr, c.samples.data(), c.samples.size()), c.trigger);
}

TEST(VoiceKey, EventTimeIsTruncatedMillisecondsFromTheClockOn) {
    EXPECT_EQ(runner::vox_event_ms(1000.0, 4410), 1200.0);
    EXPECT_EQ(runner::vox_event_ms(1000.0, 4409), 1199.0);  // 199.95 ms, truncated
    // 100 s of capture: the product no longer fits 32 bits.
    EXPECT_EQ(runner::vox_event_ms(0.0, int64_t(100) * 22050), 100000.0);
}

TEST(VoiceKey, WindowSamples) {
    EXPECT_EQ(runner::vox_window_samples(30), 661);
    EXPECT_EQ(runner::vox_window_samples(1), 22);
    EXPECT_EQ(runner::vox_window_samples(0), 22);  // at least 1 ms
    EXPECT_EQ(runner::vox_window_samples(30, 44), 3);  // at least 3 samples
}

TEST(VoiceKey, TurningPointsRankSamplesUnsigned) {
    struct Case {
        int16_t q, p, x;
        bool turning;
    };
    const Case cases[] = {
        {1, 0, 1, true},   {0, 1, 0, true},    {1, 2, 3, false}, {3, 2, 1, false},
        {1, -1, 1, true},  // -1 ranks above every positive sample
        {-1, 1, -1, true}, {-2, -1, 0, true},  // 0 ranks below -1: a change of sign turns
        {-3, -2, -1, false}, {2, 2, 1, false},
    };
    for (const Case& c : cases) EXPECT_EQ(runner::vox_turning_point(c.q, c.p, c.x), c.turning) << c.q << "," << c.p << "," << c.x;
}

// The window's sum and turning count against a model that keeps every sample's flag.
TEST(VoiceKey, EnhancedWindowMatchesANaiveModelAfterManyWraps) {
    for (bool filter : {false, true}) {
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> d(-3000, 3000);
        EnhancedWindow w;
        const int n = 37;
        ASSERT_TRUE(w.size(n, filter));
        std::vector<int16_t> s;
        std::vector<bool> flag;
        for (int k = 0; k < 2000; ++k) {
            const int16_t x = int16_t(d(rng));
            s.push_back(x);
            flag.push_back(false);
            if (k >= 2 && runner::vox_turning_point(s[k - 2], s[k - 1], x)) {
                if (filter && flag[k - 1]) flag[k - 1] = false;
                flag[k] = true;
            }
            w.add(x);
            int64_t sum = 0;
            int turning = 0;
            for (int i = std::max(0, k - n + 1); i <= k; ++i) {
                sum += std::abs(int(s[i]));
                turning += flag[i] ? 1 : 0;
            }
            ASSERT_EQ(w.sum(), sum) << "sample " << k << " filter " << filter;
            ASSERT_EQ(w.turning(), turning) << "sample " << k << " filter " << filter;
        }
    }
}

TEST(VoiceKey, HighFrequencyFilterCountsARunOfTurningPointsOnce) {
    const std::vector<int16_t> zigzag = {0, 100, 0, 100, 0, 100};
    for (bool filter : {false, true}) {
        EnhancedWindow w;
        ASSERT_TRUE(w.size(661, filter));
        for (int16_t x : zigzag) w.add(x);
        EXPECT_EQ(w.turning(), filter ? 1 : 4) << filter;
    }
}

TEST(VoiceKey, EnhancedModeTriggersOnTheSumOrTheTurningCount) {
    VoxSettings s;
    s.enhanced = true;
    s.threshold = 1000;
    s.sibilance = 3;
    EnhancedWindow w;
    ASSERT_TRUE(w.size(5, false));
    const std::vector<int16_t> loud = {300, 300, 300, 300};  // the sum passes 1000 at the fourth
    EXPECT_EQ(runner::vox_scan(s, &w, loud.data(), loud.size()), 3);
    w.reset();
    const std::vector<int16_t> hiss = {0, 10, 0, 10, 0, 10};  // the fourth turning point, quietly
    EXPECT_EQ(runner::vox_scan(s, &w, hiss.data(), hiss.size()), 5);
}

TEST(VoiceKey, RingRegionsWrapAtTheEnd) {
    struct Case {
        int64_t from, to, size, first_at, first, second;
    };
    const Case cases[] = {
        {100, 300, 1000, 100, 200, 0},
        {900, 100, 1000, 900, 100, 100},
        {0, 1000, 1000, 0, 1000, 0},
        {500, 500, 1000, 500, 0, 0},
    };
    for (const Case& c : cases) {
        const runner::RingRegions r = runner::ring_regions(c.from, c.to, c.size);
        EXPECT_EQ(r.first_at, c.first_at);
        EXPECT_EQ(r.first_bytes, c.first);
        EXPECT_EQ(r.second_bytes, c.second);
    }
}

TEST(VoiceKey, RecordingFileNames) {
    struct Case {
        std::string path, id;
        int item;
        std::string name;
    };
    const std::string long_name(140, 'w');
    const Case cases[] = {
        {"/exp/words.rtf", "s01", 12, "/exp/wordss0112.WAV"},
        {"/exp.v2/words", "s01", 3, "/exp.v2/wordss013.WAV"},  // a dotted folder keeps its name
        {"words.itm", "", 7, "words7.WAV"},
        {"/exp/words.rtf", "../up/s:1\t", 2, "/exp/words.._up_s_1_2.WAV"},  // never outside the folder
        {"/exp/" + long_name + ".rtf", "s01", 12, "/exp/pathtoolongs0112.WAV"},
    };
    for (const Case& c : cases) EXPECT_EQ(runner::recording_file_name(c.path, c.id, c.item), c.name) << c.path;
}

TEST(VoiceKey, RecordingIsAWaveFileWithItsRtCue) {
    std::vector<uint8_t> data(44100);  // one second of 16-bit mono
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    for (double rt : {523.7, -523.7}) {
        const std::vector<uint8_t> b = runner::recording_wav_bytes(data, rt);
        ASSERT_EQ(b.size(), data.size() + 8 + 101);
        EXPECT_EQ(b[4] | (b[5] << 8) | (b[6] << 16) | (b[7] << 24), int(data.size()) + 101);
        runner::WavFile wav;
        runner::WavReport report;
        ASSERT_TRUE(runner::wav_parse(b.data(), b.size(), "rec.WAV", &wav, &report)) << ::testing::PrintToString(report);
        EXPECT_EQ(wav.format.rate, 22050u);
        EXPECT_EQ(wav.format.channels, 1u);
        EXPECT_EQ(wav.format.bits, 16u);
        EXPECT_EQ(wav.data_size, data.size());
        EXPECT_EQ(runner::wav_cue_position(wav, "RT", &report), 523 * 22050 / 1000);
    }
}

}  // namespace
