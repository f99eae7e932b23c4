// The digital video test: its arithmetic and texts as tables, and playback of the synthetic
// stream on the simulated display.
#include <gtest/gtest.h>

#include "core/timebase.h"
#include "platform/sim/sim.h"
#include "tests/support/program_run.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/video_files.h"
#include "tests/utility/tickwise_run.h"
#include "utility/batch.h"
#include "utility/video_test.h"

namespace {

using namespace utility;

// Covers the digital video test at three levels. The first two tests call its pure functions with
// fixed numbers. The next two play a synthetic stream through run_video_test, which leaves frame
// times, statistics and texts in a VideoRun for the checks. The last runs the whole program on a
// real clip and reads its exit status and output. Times are in units of 100 ns, so 400000 is 40
// ms, one frame at 25 frames per second.
const core::VideoMode kMode{640, 480, 480, 32, 60};

TEST(VideoTest, TimePerFrameRectAndSize) {
    EXPECT_DOUBLE_EQ(video_tpf(400000, false), 400000.0);
    EXPECT_DOUBLE_EQ(video_tpf(std::nullopt, false), kDefaultTpf);
    EXPECT_DOUBLE_EQ(video_tpf(0, false), kDefaultTpf);  // 0 is unknown, never a divisor
    // With the flag set the result is 10000, or 1 ms, although a frame time of 400000 was passed
    // in.
    EXPECT_DOUBLE_EQ(video_tpf(400000, true), 10000.0);
    // The picture is centred and an odd remainder is cut off: (640 - 321) / 2 gives 159, and (480
    // - 240) / 2 gives 120.
    const VideoRect r = video_dest_rect(kMode, false, 0, 0, 321, 240);
    EXPECT_EQ(r.left, 159);
    EXPECT_EQ(r.top, 120);
    EXPECT_EQ(video_dest_rect(kMode, true, 640, 480, 10, 10).left, 0);
    std::string m;
    EXPECT_TRUE(validate_video_size(true, false, 640, 480, kMode, &m));
    // The limits are inclusive: 640 passes above and 641 is the first width refused.
    EXPECT_FALSE(validate_video_size(true, false, 641, 480, kMode, &m));
    EXPECT_EQ(m, "Invalid Window Width 641 (limit 640)");
    EXPECT_FALSE(validate_video_size(true, false, 640, 481, kMode, &m));
    EXPECT_EQ(m, "Invalid Window Height 481 (limit 480)");
    EXPECT_TRUE(validate_video_size(true, true, 9999, 9999, kMode, &m));  // audio only: no check
}

TEST(VideoTest, SteppingClampsAndKeys) {
    const double tpf = 400000;
    VideoStepping s = video_stepping(tpf);
    // The starting quantum is two frames, 2 * 400000.
    EXPECT_DOUBLE_EQ(s.quantum, 800000);
    struct Case {
        // The upper clamp is the duration less one frame: 11600000 + 800000 would be 12400000, so
        // the step stops at 12000000 - 400000 = 11600000. With a duration of 0 that limit would be
        // -400000, hence the clamp at 0 as well.
        int64_t from;
        int dir;
        std::optional<int64_t> duration;
        int64_t to;
    } cases[] = {
        {0, -1, 12000000, 0},                   // back from the start stays there
        {11600000, 1, 12000000, 11600000},      // forward past the end: the last frame
        {4000000, 1, 12000000, 4800000},
        {4000000, 1, std::nullopt, 4800000},    // unknown duration: no upper clamp
        {0, 1, 0, 0},                           // a duration of 0 never gives a negative time
    };
    for (const Case& c : cases) EXPECT_EQ(video_step_target(c.from, c.dir, s, c.duration, tpf), c.to) << c.from;
    EXPECT_TRUE(video_step_key(&s, '3', tpf));
    EXPECT_DOUBLE_EQ(s.quantum, 1200000);
    // "0" switches the factor between 10 and 1 and leaves the quantum alone, so the step below is
    // 1200000 * 10. The second "0" must restore 1 for the 120 ms expected in the time text.
    EXPECT_TRUE(video_step_key(&s, '0', tpf));
    EXPECT_EQ(s.factor, 10);
    EXPECT_EQ(video_step_target(0, 1, s, std::nullopt, tpf), 12000000);
    EXPECT_TRUE(video_step_key(&s, '0', tpf));
    EXPECT_EQ(s.factor, 1);
    EXPECT_FALSE(video_step_key(&s, 'x', tpf));
    // 4000000 / 400000 gives frame 10, counted from 0; the refused "x" has left the quantum at
    // three frames.
    EXPECT_EQ(video_time_text(4000000, s, tpf), "Current time code 400ms, Frame 10\nCurrent cueing quantum 120ms (3 frames)");
    VideoStats st;
    st.duration = 12000000;
    st.tpf = tpf;
    st.run_transition_ms = 12.5;
    st.samples = 29;
    st.total_ms = 29 * 40.0;
    // The three YES answers come from the defaults of VideoStats, as only the numbers are set
    // here. The average is 1160 ms / 29 = 40.00.
    EXPECT_EQ(video_results_text(st),
              "Stream has Clock YES, supports seeking YES\nCan get current position\nStream duration 1200.00ms (30 "
              "frames), 40.00ms per video frame\nRun Transition time 12.50ms\nSamples displayed 29, av. 40.00ms per "
              "sample\n");
}

class VideoRunTest : public SimTest {
protected:
    void SetUp() override {
        // The simulated machine has to be running before the time base is initialised on it.
        start(simulated_machine(60));
        ASSERT_TRUE(core::timebase_init(nullptr));
    }
};

TEST_F(VideoRunTest, PlaysEveryFrameInOrder) {
    platform::SyntheticVideo v;
    v.frames = 30;
    auto stream = platform::synthetic_media_stream(v, {});
    VideoRunOptions o;
    o.mode = kMode;
    VideoRun run;
    ASSERT_TRUE(run_video_test(stream.get(), o, &run));
    ASSERT_EQ(run.frame_times.size(), 30u);
    for (size_t i = 0; i < run.frame_times.size(); ++i) EXPECT_EQ(run.frame_times[i], int64_t(i) * 400000) << i;
    // One fewer than the frames shown: 30 frames have 29 gaps between them.
    EXPECT_EQ(run.stats.samples, 29);
    EXPECT_GT(run.stats.total_ms / run.stats.samples, 0.0);
    EXPECT_NE(run.results.find("Samples displayed 29, av. "), std::string::npos);
    EXPECT_TRUE(sim::message_boxes().empty());
}

TEST_F(VideoRunTest, PlayRegionAndStepping) {
    platform::SyntheticVideo v;
    v.frames = 30;
    auto stream = platform::synthetic_media_stream(v, {});
    VideoRunOptions o;
    o.mode = kMode;
    o.play_region = true;
    o.start_frame = 5;
    o.end_frame = 10;
    VideoRun run;
    ASSERT_TRUE(run_video_test(stream.get(), o, &run));
    // The end frame is exclusive: 5 to 10 plays frames 5 to 9. The assertion also keeps front()
    // and back() off an empty vector.
    ASSERT_EQ(run.frame_times.size(), 5u);
    EXPECT_EQ(run.frame_times.front(), 5 * 400000);
    EXPECT_EQ(run.frame_times.back(), 9 * 400000);

    // After three frames: "T", then a step forward of 2 frames (the initial quantum) and "T".
    auto second = platform::synthetic_media_stream(v, {});
    VideoRunOptions k;
    k.mode = kMode;
    k.seconds = 2.0;
    // All three keys are due at the same frame count and are handled in the order listed, so the
    // two "t" texts lie on either side of the step.
    k.keys = {{3, 't'}, {3, '.'}, {3, 't'}};
    VideoRun stepped;
    ASSERT_TRUE(run_video_test(second.get(), k, &stepped));
    ASSERT_EQ(stepped.time_texts.size(), 2u);
    // rfind from position 0 is a prefix test; the quantum line that follows is not compared.
    EXPECT_EQ(stepped.time_texts[0].rfind("Current time code 120ms, Frame 3\n", 0), 0u) << stepped.time_texts[0];
    EXPECT_EQ(stepped.time_texts[1].rfind("Current time code 200ms, Frame 5\n", 0), 0u) << stepped.time_texts[1];
}

}  // namespace

namespace {

class VideoBatch : public test_support::ProgramRunTest {};

// A real file decoded by FFmpeg, shown on the simulated display: every frame, each at its time.
TEST_F(VideoBatch, PlaysAFileAndRefusesOneThatDoesNotOpen) {
    // Twenty frames of 40 ms make the 800 ms expected below.
    const std::string file = test_support::make_video("clip.avi", 20, "red");
    tickwise_test::TickwiseRun r = tickwise_test::run_tickwise({"--simulate", "--video-test", file, "-settings", "s.reg"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(tickwise_test::has_line(r.out, "Stream duration 800.00ms (20 frames), 40.00ms per video frame"));
    EXPECT_TRUE(tickwise_test::has_line(r.out, "Samples displayed 19, av. 40.00ms per sample"));
    r = tickwise_test::run_tickwise({"--simulate", "--video-test", "missing.avi", "-settings", "s.reg"});
    // A file that cannot be opened ends the program with 2, and the message on the error stream
    // names the path.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Failed to OpenFile cannot open video file <missing.avi>"), std::string::npos);
}

}  // namespace
