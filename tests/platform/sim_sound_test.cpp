// The simulated sound device: each start recorded with the frame and the virtual time its
// first sample is heard.
#include <cstdlib>

#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "tests/support/sim_fixture.h"

namespace {

class SimSoundTest : public SimTest {};

TEST_F(SimSoundTest, StartsAreHeardWithinHalfASampleOfTheirTimeAtEitherRate) {
    for (int rate : {44100, 48000}) {
        SCOPED_TRACE(rate);
        sim::Config c;
        c.sound.rate = rate;
        start(c);
        platform::Sound* s = platform::sound();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->open("", nullptr), 0);
        const int16_t samples[480] = {};
        const int b = s->create_buffer(platform::SoundFormat{48000, 1, 16}, samples, sizeof samples, nullptr);
        ASSERT_NE(b, 0);
        const int64_t t = sim::now_ns() + 12345678;  // between two frames at both rates
        ASSERT_TRUE(s->start_at(b, t));
        const auto starts = sim::sound_starts();
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_LE(std::llabs(starts[0].time_ns - t), 1000000000LL / rate / 2 + 1);
        EXPECT_EQ(s->status(b), platform::SoundStatus::Pending);
        sim::run_for_ms(13);
        EXPECT_EQ(s->status(b), platform::SoundStatus::Playing);
        sim::run_for_ms(10);  // 480 frames at 48 kHz: 10 ms
        EXPECT_EQ(s->status(b), platform::SoundStatus::Stopped);
        // A start asked for in the past is heard at once.
        ASSERT_TRUE(s->start_at(b, sim::now_ns() - 5000000));
        EXPECT_LE(std::llabs(sim::sound_starts().back().time_ns - sim::now_ns()), 1000000000LL / rate);
        sim::end();
    }
}

TEST_F(SimSoundTest, NoDeviceAndFailuresAreSaid) {
    sim::Config c;
    c.sound.present = false;
    start(c);
    EXPECT_EQ(platform::sound(), nullptr);
    sim::end();
    c.sound.present = true;
    c.sound.fail_open = true;
    start(c);
    std::string error;
    EXPECT_NE(platform::sound()->open("", &error), 0);
    EXPECT_FALSE(error.empty());
}

}  // namespace
