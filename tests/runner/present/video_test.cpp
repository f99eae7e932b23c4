// A video frame's arithmetic: the fallback time per frame, the play range and its message,
// the playing time with its resets, and the report line.
#include "runner/present/video.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(Video, FrameTimeFallsBackToAThirtiethOfASecond) {
    // Times are counted in units of 100 ns, so 400000 is 40 ms a frame. A known, positive time
    // passes through unchanged; a missing, zero or negative one takes the fallback.
    EXPECT_DOUBLE_EQ(runner::video_frame_time(400000), 400000.0);
    EXPECT_DOUBLE_EQ(runner::video_frame_time(std::nullopt), runner::kVideoFallbackFrameTime);
    EXPECT_DOUBLE_EQ(runner::video_frame_time(0), runner::kVideoFallbackFrameTime);  // never a division by 0
    EXPECT_DOUBLE_EQ(runner::video_frame_time(-400000), runner::kVideoFallbackFrameTime);
}

TEST(Video, PlayRange) {
    struct Case {
        int32_t from, to;
        bool ok;
        int64_t start, stop;
        const char* message;
    };
    // Frame numbers are multiplied by the frame time: frame 5 starts at 5 * 400000 = 2000000 and
    // frame 8 at 3200000. A from of -1 means 0 and a to of -1 means this end. Equal numbers are
    // refused too, since such a range would hold no frame.
    const int64_t end = 20 * 400000;
    const Case cases[] = {
        {-1, -1, true, 0, end, ""},
        {5, -1, true, 2000000, end, ""},
        {5, 8, true, 2000000, 3200000, ""},
        {10, 5, false, 0, 0, "From time (0.400000s) must be before To time (0.200000s)"},
        {5, 5, false, 0, 0, "From time (0.200000s) must be before To time (0.200000s)"},
    };
    for (const Case& c : cases) {
        runner::VideoRange r;
        std::string message;
        EXPECT_EQ(runner::video_range(c.from, c.to, 400000.0, end, &r, &message), c.ok) << c.from << "-" << c.to;
        EXPECT_EQ(message, c.message);
        if (c.ok) {
            EXPECT_EQ(r.start, c.start);
            EXPECT_EQ(r.stop, c.stop);
        }
    }
}

TEST(Video, PlayTimeAndItsResets) {
    struct Case {
        int64_t frames;
        int32_t from, to, expiry;
        double ms;
        int32_t play_to;
        std::vector<std::string> lines;
    };
    // At 40 ms a frame, 100 frames give 4000 ms, and the sixth argument adds its 10 ms on top.
    // From 10 leaves 90 frames, 3600 ms. An expiry of 25 cuts the time to 1000 ms but leaves
    // play_to at -1. With an unknown duration ms is -1, without the added 10, and no line is
    // written.
    const Case cases[] = {
        {100, -1, -1, -1, 4000.0 + 10.0, -1, {"clip.avi has 100 frames"}},
        {100, 10, -1, -1, 3600.0 + 10.0, -1, {"clip.avi has 100 frames"}},
        {100, -1, 50, -1, 2000.0 + 10.0, 50, {"clip.avi has 100 frames"}},
        {100, -1, 150, -1, 4000.0 + 10.0, 100,
         {"clip.avi has 100 frames", "\"to\" frame 150 beyond end of clip.avi, resetting to 100"}},
        {100, -1, 30, 60, 1200.0 + 10.0, 30,
         {"clip.avi has 100 frames", "\"to\" frame 30 before expiration 60 in clip.avi, resetting to 30"}},
        {100, -1, -1, 25, 1000.0 + 10.0, -1, {"clip.avi has 100 frames"}},
        {-1, -1, -1, -1, -1.0, -1, {}},  // the duration is unknown
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        const runner::VideoPlayTime t =
            runner::video_play_time(c.frames, c.from, c.to, c.expiry, 400000.0, 10.0, "clip.avi", &lines);
        EXPECT_DOUBLE_EQ(t.ms, c.ms) << c.from << "/" << c.to << "/" << c.expiry;
        EXPECT_EQ(t.play_to, c.play_to);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(Video, ReportLine) {
    EXPECT_EQ(runner::video_total_frames(120, -1, -1), 120);
    // The to frame is not counted: 50 - 10 = 40. With both at -1 all 120 remain.
    EXPECT_EQ(runner::video_total_frames(120, 10, 50), 40);
    EXPECT_EQ(runner::video_report_line(39, 40, "clip.avi"), "Played 39 frames of 40 in clip.avi");
}

}  // namespace
