// The mixer behind the real sound stream: starts placed at their frame, the first sample after
// a stop, late starts, pan and the sum of many voices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/sound_mixer.h"

namespace {

using platform::SoundClockMap;
using platform::SoundFormat;
using platform::SoundMixer;

// Mono 16-bit samples.
std::vector<int16_t> impulse(int frames, int16_t first) {
    std::vector<int16_t> s(size_t(frames), 0);
    s[0] = first;
    return s;
}

std::vector<int16_t> mix(SoundMixer& m, int frames, int64_t first, const SoundClockMap& map) {
    std::vector<int16_t> out(size_t(frames) * 2);
    m.mix(out.data(), frames, first, map);
    return out;
}

TEST(SoundMixer, StartLandsOnTheFrameOfItsTimeAtEitherRate) {
    for (int rate : {44100, 48000}) {
        SCOPED_TRACE(rate);
        SoundMixer m;
        m.set_rate(rate);
        const std::vector<int16_t> s = impulse(64, 16384);
        const int b = m.create_buffer(SoundFormat{rate, 1, 16}, s.data(), s.size() * 2, nullptr);
        ASSERT_NE(b, 0);
        // Frame 0 is heard at 1 s; the start asks for frame 200's time.
        const SoundClockMap map{0, 1000000000, rate, true};
        const int64_t t = platform::sound_time_of(map, 200);
        ASSERT_TRUE(m.start_at(b, t));
        const std::vector<int16_t> p0 = mix(m, 128, 0, map);
        for (int16_t v : p0) EXPECT_EQ(v, 0);
        EXPECT_EQ(m.status(b), platform::SoundStatus::Pending);
        const std::vector<int16_t> p1 = mix(m, 128, 128, map);
        for (int i = 0; i < 128; ++i) {
            const int expect = i == 200 - 128 ? 16383 : 0;
            EXPECT_NEAR(p1[size_t(i) * 2], expect, 1) << i;
            EXPECT_NEAR(p1[size_t(i) * 2 + 1], expect, 1) << i;
        }
        const auto starts = m.take_starts();
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].frame, 200);
        EXPECT_EQ(starts[0].late_frames, 0);
        EXPECT_LE(std::llabs(starts[0].time_ns - t), 1000000000LL / rate / 2 + 1);
    }
}

TEST(SoundMixer, AStoppedBufferPlaysFromItsFirstSampleAgain) {
    SoundMixer m;
    m.set_rate(48000);
    std::vector<int16_t> ramp(1000);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = int16_t(1000 + i * 10);
    const int b = m.create_buffer(SoundFormat{48000, 1, 16}, ramp.data(), ramp.size() * 2, nullptr);
    const SoundClockMap map{0, 0, 48000, true};
    ASSERT_TRUE(m.start_at(b, -1));
    mix(m, 128, 0, map);
    EXPECT_EQ(m.status(b), platform::SoundStatus::Playing);
    ASSERT_TRUE(m.stop(b));
    EXPECT_EQ(m.status(b), platform::SoundStatus::Stopped);
    ASSERT_TRUE(m.start_at(b, -1));
    const std::vector<int16_t> out = mix(m, 16, 128, map);
    EXPECT_NEAR(out[0], 1000, 1);
    EXPECT_NEAR(out[2], 1010, 1);
}

TEST(SoundMixer, AStartTooLateForItsFrameBeginsAtOnceAndSaysHowLate) {
    SoundMixer m;
    m.set_rate(48000);
    const std::vector<int16_t> s = impulse(16, 8000);
    const int b = m.create_buffer(SoundFormat{48000, 1, 16}, s.data(), s.size() * 2, nullptr);
    const SoundClockMap map{0, 0, 48000, true};
    ASSERT_TRUE(m.start_at(b, platform::sound_time_of(map, 100)));
    const std::vector<int16_t> out = mix(m, 64, 256, map);
    EXPECT_NEAR(out[0], 8000, 1);
    const auto starts = m.take_starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].frame, 256);
    EXPECT_EQ(starts[0].late_frames, 156);
}

TEST(SoundMixer, PanAttenuatesTheOtherSideAndVoicesAddWithoutWrapping) {
    struct Case {
        int pan;
        double left, right;  // gains
    };
    const Case cases[] = {{0, 1.0, 1.0}, {-10000, 1.0, 1e-5}, {10000, 1e-5, 1.0}, {-2000, 1.0, 0.1}};
    for (const Case& c : cases) {
        float l = 0, r = 0;
        platform::sound_gains(c.pan, 0, &l, &r);
        EXPECT_NEAR(l, c.left, 1e-6) << c.pan;
        EXPECT_NEAR(r, c.right, 1e-6) << c.pan;
    }
    float l = 0, r = 0;
    platform::sound_gains(0, -2000, &l, &r);
    EXPECT_NEAR(l, 0.1, 1e-6);

    // Eight loud voices at once are clipped at full scale, never wrapped to the other sign.
    SoundMixer m;
    m.set_rate(48000);
    const std::vector<int16_t> s(64, 30000);
    const SoundClockMap map{0, 0, 48000, true};
    for (int i = 0; i < 8; ++i) {
        const int b = m.create_buffer(SoundFormat{48000, 1, 16}, s.data(), s.size() * 2, nullptr);
        ASSERT_TRUE(m.start_at(b, -1));
    }
    const std::vector<int16_t> out = mix(m, 32, 0, map);
    for (int16_t v : out) EXPECT_EQ(v, 32767);
    EXPECT_EQ(m.voices_playing(), 8);
}

TEST(SoundMixer, RefusesWhatItCannotPlay) {
    SoundMixer m;
    std::string error;
    const int16_t s[4] = {};
    EXPECT_EQ(m.create_buffer(SoundFormat{48000, 0, 16}, s, sizeof s, &error), 0);
    EXPECT_EQ(m.create_buffer(SoundFormat{0, 1, 16}, s, sizeof s, &error), 0);
    EXPECT_EQ(m.create_buffer(SoundFormat{48000, 1, 12}, s, sizeof s, &error), 0);
    EXPECT_FALSE(m.start_at(42, 0));
    EXPECT_EQ(m.status(42), platform::SoundStatus::Lost);
    EXPECT_EQ(m.duplicate(42, &error), 0);
}

}  // namespace

namespace {

// A streamed voice: starts at its frame with what its source gives, plays an underrun as
// silence and goes on after it, stops at the source's end, and has no duplicate.
TEST(SoundMixer, AStreamedVoicePullsFromItsFrameUntilItsEnd) {
    SoundMixer m;
    m.set_rate(48000);
    // The source: a ramp of 200 frames, given 100 at a time; the second call gives nothing.
    struct Source {
        int next = 0;
        int calls = 0;
    };
    auto src = std::make_shared<Source>();
    const int b = m.create_stream_buffer(
        [src](int16_t* out, int max_frames) {
            if (++src->calls == 2) return 0;  // not decoded yet
            if (src->next >= 200) return -1;
            const int n = std::min({max_frames, 100, 200 - src->next});
            for (int i = 0; i < n; ++i) out[2 * i] = out[2 * i + 1] = int16_t(100 * (src->next + i + 1));
            src->next += n;
            return n;
        },
        nullptr);
    ASSERT_NE(b, 0);
    const SoundClockMap map{0, 0, 48000, true};
    ASSERT_TRUE(m.start_at(b, platform::sound_time_of(map, 64)));
    const std::vector<int16_t> p0 = mix(m, 128, 0, map);
    EXPECT_EQ(p0[2 * 63], 0);
    EXPECT_NEAR(p0[2 * 64], 100, 1);       // its first sample at frame 64
    EXPECT_NEAR(p0[2 * 127 + 1], 6400, 1);  // 64 frames given
    const std::vector<int16_t> p1 = mix(m, 128, 128, map);
    for (int16_t v : p1) EXPECT_EQ(v, 0);   // the underrun
    EXPECT_EQ(m.status(b), platform::SoundStatus::Playing);
    const std::vector<int16_t> p2 = mix(m, 128, 256, map);
    EXPECT_NEAR(p2[0], 6500, 1);            // goes on where it was
    EXPECT_NEAR(p2[2 * 99], 16400, 1);
    EXPECT_EQ(p2[2 * 100], 0);
    mix(m, 128, 384, map);
    mix(m, 128, 512, map);
    EXPECT_EQ(m.status(b), platform::SoundStatus::Stopped);
    std::string error;
    EXPECT_EQ(m.duplicate(b, &error), 0);
    EXPECT_FALSE(error.empty());
}

}  // namespace
