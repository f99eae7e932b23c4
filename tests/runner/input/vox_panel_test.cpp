// The threshold panel's arithmetic.
#include "runner/input/vox_panel.h"

#include <gtest/gtest.h>

#include "runner/input/voice_key.h"

namespace {

TEST(VoxPanel, ZoomTwoShowsFiftyPercentAndDoublesTheMeters) {
    EXPECT_EQ(runner::vox_scale_text(1), "100%");
    EXPECT_EQ(runner::vox_scale_text(2), "50%");
    EXPECT_EQ(runner::vox_scale_text(0), "100%");  // 0 becomes 1
    EXPECT_EQ(runner::vox_level_meter(5000, 2, 1), 2 * runner::vox_level_meter(5000, 1, 1));
    EXPECT_EQ(runner::vox_level_meter(6610, 1, 661), 10);
    EXPECT_EQ(runner::vox_level_meter(6610, 2, 661), 20);
    EXPECT_EQ(runner::vox_turning_meter(1, 1, 661), 49);  // 32767 / 661
    EXPECT_EQ(runner::vox_turning_meter(1, 2, 661), 99);
    // A meter never leaves its range, however loud or magnified.
    EXPECT_EQ(runner::vox_level_meter(32768, 4, 1), runner::kVoxPanelRange);
    // Zoom 7 with the default sibilance: past 32 bits, still in range.
    EXPECT_EQ(runner::vox_sibilance_position(10000, 7, 1), runner::kVoxPanelRange);
}

TEST(VoxPanel, SliderPositionAndThresholdRoundTrip) {
    const int w_enhanced = int(runner::vox_panel_w(true, runner::vox_window_samples(30)));
    EXPECT_EQ(w_enhanced, 661);
    EXPECT_EQ(runner::vox_panel_w(false, 661), 1);
    for (int64_t w : {int64_t(1), int64_t(w_enhanced)}) {
        for (int zoom : {1, 2, 5}) {
            SCOPED_TRACE(w);
            SCOPED_TRACE(zoom);
            // Position -> threshold -> position stands still at zoom 1; magnified, the
            // threshold is rounded down to a whole number and the slider may fall back by up to
            // zoom - 1 steps.
            for (int p : {0, 1, 15, 1000, 16383, 32767}) {
                const int back = runner::vox_threshold_position(runner::vox_threshold_at(p, zoom, w), zoom, w);
                if (zoom == 1) EXPECT_EQ(back, p);
                EXPECT_LE(back, p);
                EXPECT_GE(back, p - zoom + 1);
            }
        }
    }
    // The default threshold: position 10000 with W 1, 15 with W 661 (which sets 9915).
    EXPECT_EQ(runner::vox_threshold_position(10000, 1, 1), 10000);
    EXPECT_EQ(runner::vox_threshold_position(10000, 1, 661), 15);
    EXPECT_EQ(runner::vox_threshold_at(15, 1, 661), 9915);
    // Sibilance: a full slider with W 661 is 661 turning points.
    EXPECT_EQ(runner::vox_sibilance_at(32767, 1, 661), 661);
    EXPECT_EQ(runner::vox_sibilance_position(661, 1, 661), 32767);
}

TEST(VoxPanel, TheStopSignShowsAboveEitherThreshold) {
    EXPECT_FALSE(runner::vox_panel_triggered(10000, 100, 10000, 100));
    EXPECT_TRUE(runner::vox_panel_triggered(10000, 100, 10001, 0));
    EXPECT_TRUE(runner::vox_panel_triggered(10000, 100, 0, 101));
}

}  // namespace
