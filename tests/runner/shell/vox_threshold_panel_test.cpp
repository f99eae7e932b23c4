// The threshold panel on the simulated platform: the stored settings in its controls, live
// levels from the simulated capture device, the zoom, and what OK and Cancel store.
#include "runner/shell/vox_threshold_panel.h"

#include <gtest/gtest.h>

#include <string>

#include "core/panel.h"
#include "platform/platform.h"
#include "platform/resources.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_panels.h"
#include "platform/sim/sim_sound.h"
#include "resources/builtin.h"
#include "runner/input/vox_panel.h"
#include "runner/input/voice_key.h"
#include "tests/support/sim_fixture.h"

namespace {

// Drives the panel the way its host window would. A test changes config if it needs to, calls
// begin for a running simulation, stored settings and a host window, opens the panel on that host,
// then alternates simulated input with pump so that commands and timer ticks reach the panel. What
// the panel shows is read back through pos and the sim::panel calls.
class VoxPanelTest : public SimTest {
protected:
    // The order matters. A test that needs another config must change it before this call, since
    // start takes it here, and the settings are written only once the platform is up. Without an
    // argument the default VoxSettings are stored, so such a test still begins from known values.
    void begin(const runner::VoxSettings& stored = {}) {
        previous = platform::install_resources(resources::builtin_resources());
        start(config);
        ASSERT_TRUE(runner::write_vox_settings(stored));
        std::string error;
        host = platform::panels().create_window(platform::WindowKind::Main, "Stimora", 0, 0, &error);
        ASSERT_NE(host, 0) << error;
    }
    // A test may end with the panel still open, by plan or after a failed assertion. Cancel closes
    // it without storing while the resources and the simulated platform are still in place.
    void TearDown() override {
        if (runner::vox_threshold_panel_open()) core::dialog_command(core::kPanelCancel);
        platform::install_resources(previous);
        SimTest::TearDown();
    }
    // The host's loop for `ms` of virtual time, forwarding as the main window does.
    void pump(int ms) {
        const int64_t until = sim::now_ns() + int64_t(ms) * 1000000;
        platform::WindowEvent e;
        // The loop also ends when the panel closes, so the pump after OK or Cancel can return
        // before its time is up.
        while (sim::now_ns() < until && runner::vox_threshold_panel_open()) {
            if (!platform::panels().next_event(&e, 10)) continue;
            if (e.kind == platform::EventKind::Command && e.id < core::kPanelCommandLimit)
                core::dialog_command(e.id, e.code);
            else if (e.kind == platform::EventKind::Timer) core::dialog_timer(e.id);
            else if (e.kind == platform::EventKind::Scroll) core::dialog_scroll(e.code, e.pos);
        }
    }
    // A control that does not exist gives -1, so it cannot pass for a meter resting at 0.
    int pos(int id) {
        platform::Control* c = core::dialog_control(id);
        return c ? c->scroll_pos : -1;
    }
    sim::Config config;
    platform::ResourceTable previous{};
    int host = 0;
};

// The signal holds one level, so readings can be worked out by hand: the normal meter shows the
// amplitude itself, and an enhanced window of W samples sums to W times the amplitude.
sim::CaptureSignal tone(int amplitude) {
    sim::CaptureSignal s;
    s.kind = sim::CaptureSignal::Step;
    s.amplitude = amplitude;
    return s;
}

TEST_F(VoxPanelTest, OpenShowsTheStoredSettings) {
    runner::VoxSettings v;
    v.threshold = 9000;
    v.enhanced = true;
    v.window_ms = 20;
    v.sibilance = 50;
    v.high_freq_filter = true;
    v.zoom = 3;
    begin(v);
    ASSERT_TRUE(runner::show_vox_threshold_panel(host));
    EXPECT_TRUE(sim::panel_checked(109));
    EXPECT_TRUE(sim::panel_checked(111));
    EXPECT_EQ(sim::panel_text(110), "20");
    EXPECT_EQ(sim::panel_text(104), "3");
    EXPECT_EQ(sim::panel_text(106), "33%");
    // 20 ms x 22050 / 1000 = 441 samples. Thumb positions depend on this length as well as on the
    // zoom, so the expected ones come from the same conversion functions with the same three
    // inputs.
    const int64_t w = runner::vox_window_samples(20);  // 441
    EXPECT_EQ(pos(102), runner::vox_threshold_position(9000, 3, w));
    EXPECT_EQ(pos(108), runner::vox_sibilance_position(50, 3, w));
    EXPECT_EQ(core::dialog_control(101)->scroll_max, runner::kVoxPanelRange);
    EXPECT_EQ(core::dialog_control(107)->style & platform::kStyleDisabled, 0u);
}

TEST_F(VoxPanelTest, NormalModeDisablesTheEnhancedControls) {
    begin();
    ASSERT_TRUE(runner::show_vox_threshold_panel(host));
    for (int id : {107, 108, 110, 111})
        EXPECT_NE(core::dialog_control(id)->style & platform::kStyleDisabled, 0u) << id;
    // At zoom 1 in normal mode a thumb position equals the threshold, so the default of 10000
    // stands at 10000.
    EXPECT_EQ(pos(102), 10000);
}

TEST_F(VoxPanelTest, AToneRaisesTheMeterAndShowsTheTrigger) {
    begin();
    ASSERT_TRUE(runner::show_vox_threshold_panel(host));
    // No signal has been set yet: the meter at 0 and the empty sign here show that the later
    // readings come from the tone.
    pump(250);
    EXPECT_EQ(pos(101), 0);
    EXPECT_EQ(sim::panel_text(103), "");
    sim::capture_set_signal(tone(12000));
    pump(250);
    EXPECT_EQ(pos(101), 12000);
    EXPECT_EQ(sim::panel_text(103), "STOP");
    EXPECT_EQ(sim::panel_text(105), "");
    // Below the threshold the meter shows it and the sign goes.
    sim::capture_set_signal(tone(8000));
    pump(250);
    EXPECT_EQ(pos(101), 8000);
    EXPECT_EQ(sim::panel_text(103), "");
}

TEST_F(VoxPanelTest, EnhancedMeterShowsTheWindowSumOverItsLength) {
    runner::VoxSettings v;
    v.enhanced = true;
    // In enhanced mode the threshold applies to the sum over the window, not to a single sample.
    // 100000 lies between 661 x 150 and 661 x 160, so raising the level by 10 is enough to cross
    // it.
    v.threshold = 100000;
    begin(v);
    ASSERT_TRUE(runner::show_vox_threshold_panel(host));
    sim::capture_set_signal(tone(150));  // 661 samples of 150: a sum of 99150, below the threshold
    pump(250);
    EXPECT_EQ(pos(101), 150);
    EXPECT_EQ(pos(107), 0);  // a step has no turning points
    EXPECT_EQ(sim::panel_text(103), "");
    sim::capture_set_signal(tone(160));  // 105760 once the window holds it
    pump(250);
    EXPECT_EQ(pos(101), 160);
    EXPECT_EQ(sim::panel_text(103), "STOP");
}

TEST_F(VoxPanelTest, ZoomTwoShowsHalfScaleAndDoublesTheMeter) {
    begin();
    ASSERT_TRUE(runner::show_vox_threshold_panel(host));
    sim::capture_set_signal(tone(6000));
    pump(250);
    ASSERT_EQ(pos(101), 6000);
    sim::panel_type(104, "2");
    pump(250);
    EXPECT_EQ(sim::panel_text(106), "50%");
    // Zoom multiplies positions and leaves the levels alone: 6000 x 2 = 12000 on the meter, 10000
    // x 2 = 20000 on the threshold slider.
    EXPECT_EQ(pos(101), 12000);
    EXPECT_EQ(pos(102), 20000);  // the threshold stays 10000
    // 0 is taken as 1.
    sim::panel_type(104, "0");
    pump(250);
    EXPECT_EQ(sim::panel_text(106), "100%");
    EXPECT_EQ(pos(101), 6000);
}

TEST_F(VoxPanelTest, OkStoresTheSixSettings) {
    begin();
    ASSERT_TRUE(runner::show_vox_threshold_panel(host));
    sim::panel_type(104, "2");
    pump(150);
    sim::panel_scroll(102, platform::kScrollThumbTrack, 3000);
    sim::panel_press(109);  // enhanced on: W = 661, and the filter box enabled
    pump(150);
    // Normal mode disables this box, so the press has to come after the pump that delivers the
    // switch to enhanced mode.
    sim::panel_press(111);
    pump(150);
    // The division is in integers: 65534 / 661 = 99, and 99 x 20 = 1980.
    sim::panel_scroll(108, platform::kScrollPageRight, 32767 * 2 / 661 * 20);
    pump(150);
    // The positions are read while the panel still has its controls; once OK has closed it there
    // is nothing left to compare the stored values with.
    const int sib_pos = pos(108), thr_pos = pos(102);
    sim::panel_press(1);
    pump(50);
    EXPECT_FALSE(runner::vox_threshold_panel_open());
    const runner::VoxSettings v = runner::read_vox_settings();
    EXPECT_EQ(v.zoom, 2);
    EXPECT_TRUE(v.enhanced);
    EXPECT_TRUE(v.high_freq_filter);
    EXPECT_EQ(v.window_ms, 30);
    EXPECT_EQ(v.threshold, runner::vox_threshold_at(thr_pos, 2, 661));
    EXPECT_EQ(v.sibilance, runner::vox_sibilance_at(sib_pos, 2, 661));
    // The thumb was set to 3000 before the switch to enhanced mode, and the stored value is that
    // position read as a window sum: 3000 / 2 for the zoom is a level of 1500, times 661 samples
    // is 991500.
    EXPECT_EQ(v.threshold, 3000 * 661 / 2);
    EXPECT_FALSE(platform::sound()->capture_is_open());
}

TEST_F(VoxPanelTest, CancelStoresNothingAndClosesTheCapture) {
    begin();
    ASSERT_TRUE(runner::show_vox_threshold_panel(host));
    // Three settings are changed in the controls first, so that the defaults read back below show
    // that Cancel dropped them.
    sim::panel_scroll(102, platform::kScrollThumbTrack, 3000);
    sim::panel_press(109);
    sim::panel_type(104, "4");
    pump(150);
    sim::panel_press(2);
    pump(50);
    EXPECT_FALSE(runner::vox_threshold_panel_open());
    const runner::VoxSettings v = runner::read_vox_settings();
    EXPECT_EQ(v.threshold, 10000);
    EXPECT_FALSE(v.enhanced);
    EXPECT_EQ(v.zoom, 1);
    EXPECT_FALSE(platform::sound()->capture_is_open());
}

TEST_F(VoxPanelTest, NoCaptureDeviceFailsAndLeavesNoPanel) {
    config.sound.capture_present = false;
    begin();
    sim::clear_message_boxes();
    EXPECT_FALSE(runner::show_vox_threshold_panel(host));
    EXPECT_FALSE(runner::vox_threshold_panel_open());
    EXPECT_FALSE(core::dialog_shown());
    ASSERT_FALSE(sim::message_boxes().empty());
    EXPECT_EQ(sim::message_boxes().back().caption, "Failure");
    EXPECT_NE(sim::message_boxes().back().text.find("DirectSoundCaptureCreate Failed"), std::string::npos);
    EXPECT_EQ(platform::panels().window(host)->title, "Stimora");
}

TEST_F(VoxPanelTest, NoNewSamplesShowTheWarning) {
    begin();
    ASSERT_TRUE(runner::show_vox_threshold_panel(host));
    pump(150);
    EXPECT_EQ(sim::panel_text(105), "");
    // Two ticks with no time between them: the position has not moved.
    core::dialog_timer(runner::kVoxPanelTimer);
    // The first tick takes in whatever was captured since the last pump. Virtual time stands still
    // between the two calls, so this second tick is sure to find nothing new.
    core::dialog_timer(runner::kVoxPanelTimer);
    EXPECT_EQ(sim::panel_text(105), "WARNING:\nNo Data Recieved");
    sim::clear_message_boxes();
    platform::sound()->capture_stop();
    core::dialog_timer(runner::kVoxPanelTimer);
    // A stopped ring is reported as not looping and the timer stops.
    ASSERT_FALSE(sim::message_boxes().empty());
    EXPECT_NE(sim::message_boxes().back().text.find("buffers not looping"), std::string::npos);
}

TEST_F(VoxPanelTest, HelpThatCannotOpenIsReported) {
    config.panels.help_opens = false;
    begin();
    ASSERT_TRUE(runner::show_vox_threshold_panel(host));
    sim::clear_message_boxes();
    sim::panel_press(9);
    pump(50);
    ASSERT_FALSE(sim::message_boxes().empty());
    EXPECT_EQ(sim::message_boxes().back().text, "Help Broke, Sorry");
    // Failing to open the help is reported but does not end the panel.
    EXPECT_TRUE(runner::vox_threshold_panel_open());
}

}  // namespace
