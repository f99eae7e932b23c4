// The simulated capture device over the capture ring: samples arrive at the rate in virtual
// time from each start, with the scripted signal; looping and one-shot starts, stop, resize.
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "platform/sound_capture.h"
#include "tests/support/sim_fixture.h"

namespace {

class SimCaptureTest : public SimTest {};

std::vector<int16_t> ring_samples(platform::Sound* s) {
    std::vector<int16_t> out(size_t(s->capture_ring_bytes() / 2));
    EXPECT_TRUE(s->capture_copy(0, out.data(), int64_t(out.size()) * 2));
    return out;
}

TEST_F(SimCaptureTest, AStepAtAChosenSampleArrivesAtItsTimeAndAOneShotRingStopsWhenFull) {
    sim::Config c;
    c.sound.capture_signal.kind = sim::CaptureSignal::Step;
    c.sound.capture_signal.at = 2205;  // 100 ms
    c.sound.capture_signal.amplitude = -12000;
    start(c);
    platform::Sound* s = platform::sound();
    ASSERT_EQ(s->capture_open(22050, 22050, nullptr), 0);  // half a second
    ASSERT_TRUE(s->capture_start(false));
    platform::CaptureStatus st;
    int64_t cap = -1, rd = -1;
    sim::run_for_ms(100);
    ASSERT_TRUE(s->capture_positions(&cap, &rd));
    EXPECT_EQ(cap, rd);
    EXPECT_EQ(rd, 2 * 2206);  // samples 0..2205 have been heard
    ASSERT_TRUE(s->capture_status(&st));
    EXPECT_TRUE(st.capturing);
    EXPECT_FALSE(st.looping);
    sim::run_for_ms(500);
    ASSERT_TRUE(s->capture_status(&st));
    EXPECT_FALSE(st.capturing);
    ASSERT_TRUE(s->capture_positions(&cap, &rd));
    EXPECT_EQ(rd, 0);  // full: back at the ring's start
    const std::vector<int16_t> r = ring_samples(s);
    EXPECT_EQ(r[2204], 0);
    EXPECT_EQ(r[2205], -12000);
    EXPECT_EQ(r.back(), -12000);
}

TEST_F(SimCaptureTest, ALoopingStartGoesOnWhereTheLastStoppedAndWraps) {
    sim::Config c;
    c.sound.capture_signal.kind = sim::CaptureSignal::Tone;
    c.sound.capture_signal.amplitude = 10000;
    start(c);
    platform::Sound* s = platform::sound();
    ASSERT_EQ(s->capture_open(22050, 4410, nullptr), 0);  // 100 ms ring
    ASSERT_TRUE(s->capture_start(true));
    sim::run_for_ms(60);
    ASSERT_TRUE(s->capture_stop());
    int64_t at = 0;
    ASSERT_TRUE(s->capture_positions(&at, nullptr));
    EXPECT_EQ(at, 2 * 1324);
    sim::run_for_ms(20);  // nothing is taken while stopped
    int64_t still = 0;
    ASSERT_TRUE(s->capture_positions(&still, nullptr));
    EXPECT_EQ(still, at);
    ASSERT_TRUE(s->capture_start(true));
    sim::run_for_ms(60);  // 1323 more: past the end
    int64_t wrapped = 0;
    ASSERT_TRUE(s->capture_positions(&wrapped, nullptr));
    EXPECT_EQ(wrapped, 2 * ((1324 + 1324) % 2205));
    // The second start's sample 0 (a cosine at full amplitude) sits where the first stopped.
    EXPECT_EQ(ring_samples(s)[1324], 10000);
    platform::CaptureStatus st;
    ASSERT_TRUE(s->capture_status(&st));
    EXPECT_TRUE(st.capturing && st.looping);
}

TEST_F(SimCaptureTest, ReopeningResizesToAStoppedEmptyRingAndFailuresAreSaid) {
    sim::Config c;
    start(c);
    platform::Sound* s = platform::sound();
    ASSERT_EQ(s->capture_open(22050, 352800, nullptr), 0);
    ASSERT_TRUE(s->capture_start(true));
    sim::run_for_ms(10);
    ASSERT_EQ(s->capture_open(22050, 88200, nullptr), 0);
    EXPECT_EQ(s->capture_ring_bytes(), 88200);
    platform::CaptureStatus st;
    ASSERT_TRUE(s->capture_status(&st));
    EXPECT_FALSE(st.capturing);
    s->capture_close();
    EXPECT_FALSE(s->capture_is_open());
    EXPECT_FALSE(s->capture_start(true));
    sim::end();

    c.sound.capture_present = false;
    start(c);
    std::string error;
    EXPECT_NE(platform::sound()->capture_open(22050, 88200, &error), 0);
    EXPECT_EQ(error, "no capture device");
}

// A device with a start latency delivers sample 0 that much later; it is still sample 0.
TEST_F(SimCaptureTest, AStartLatencyDelaysTheSamplesButNotTheirNumbering) {
    sim::Config c;
    c.sound.capture_latency_ns = 5000000;
    c.sound.capture_signal.kind = sim::CaptureSignal::Step;
    c.sound.capture_signal.at = 441;  // 20 ms
    start(c);
    platform::Sound* s = platform::sound();
    ASSERT_EQ(s->capture_open(22050, 44100, nullptr), 0);
    ASSERT_TRUE(s->capture_start(true));
    int64_t at = -1;
    sim::run_for_ms(4);
    ASSERT_TRUE(s->capture_positions(&at, nullptr));
    EXPECT_EQ(at, 0);
    sim::run_for_ms(96);
    ASSERT_TRUE(s->capture_positions(&at, nullptr));
    EXPECT_EQ(at, 2 * (95 * 22050 / 1000 + 1));
    const std::vector<int16_t> r = ring_samples(s);
    EXPECT_EQ(r[440], 0);
    EXPECT_EQ(r[441], 20000);
}

TEST(CaptureRing, CopyWrapsAndRefusesWhatLiesOutside) {
    platform::CaptureRing r;
    ASSERT_TRUE(r.configure(8));  // 4 samples
    ASSERT_TRUE(r.start(true, 0));
    const int16_t in[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(r.feed(in, 6), 6);
    int16_t out[4] = {};
    ASSERT_TRUE(r.copy(4, out, 8));  // from sample 2: 3 4 5 6 over the wrap
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[1], 4);
    EXPECT_EQ(out[2], 5);
    EXPECT_EQ(out[3], 6);
    EXPECT_FALSE(r.copy(8, out, 2));
    EXPECT_FALSE(r.copy(0, out, 10));
    // One-shot: from 0, stops when full, what is fed later is dropped.
    ASSERT_TRUE(r.start(false, 0));
    EXPECT_EQ(r.feed(in, 6), 4);
    EXPECT_FALSE(r.status().capturing);
    EXPECT_EQ(r.feed(in, 2), 0);
}

}  // namespace
