// The Sound Test panel on the simulated machine, with a scripted operator: the test sounds
// loaded, panned and played (logged in virtual time), the level meter and its warning, a
// recording played back through a slot, the duration's checks, and what Done releases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/file_select.h"
#include "core/panel.h"
#include "core/test_sounds.h"
#include "platform/platform.h"
#include "platform/resources.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_panels.h"
#include "platform/sim/sim_sound.h"
#include "resources/tickwise.h"
#include "tests/runner/present/media_fixtures.h"
#include "tests/support/files.h"
#include "tests/support/sim_fixture.h"
#include "utility/batch.h"
#include "utility/shell.h"
#include "utility/sound_panel.h"

namespace {

using namespace utility;

constexpr const char* kInvalidDuration = "Invalid Recording Duration, must be 0 < k <= 600";

// 100 frames of 16-bit stereo at 22050 a second.
std::string stereo_wav() {
    using namespace media_test;
    return riff(chunk("fmt ", fmt_body(1, 2, 22050, 16)) + chunk("data", pcm16(100, 2)));
}

class SoundPanelTest : public SimTest {
protected:
    void SetUp() override {
        config = simulated_machine(60.0);
        config.sound.capture_signal.kind = sim::CaptureSignal::Step;
        config.sound.capture_signal.amplitude = 16400;  // the meter shows 50
    }
    void TearDown() override {
        if (core::dialog_shown()) core::dialog_close();
        core::test_sounds() = core::TestSounds{};
        SimTest::TearDown();
    }
    // The world, the sound device the shell would have opened, a window, and the panel in it.
    void open(bool sound_device = true) {
        start(config);
        platform::install_resources(resources::tickwise_resources());
        core::TestSounds fresh;
        fresh.slots[0].left = true;
        fresh.slots[1].right = true;
        fresh.slots[2].left = fresh.slots[2].right = true;
        core::test_sounds() = fresh;
        std::string error;
        if (sound_device) {
            ASSERT_EQ(platform::sound()->open("", &error), 0) << error;
        }
        window = platform::panels().create_window(platform::WindowKind::Main, "Tickwise", 0, 0, &error);
        ASSERT_NE(window, 0) << error;
        reopen();
    }
    bool reopen() { return core::dialog_show(window, kSoundTestDialog, sound_test_handler, &shown); }
    // Runs the panel's events for ms of virtual time.
    void pump(int64_t ms) {
        const int64_t end = platform::counter() + ms * 1000000;
        for (;;) {
            const int64_t left = std::max<int64_t>(0, (end - platform::counter()) / 1000000);
            platform::WindowEvent e;
            if (!platform::panels().next_event(&e, left)) break;
            shell_dispatch(e);
        }
    }
    void press(int id) {
        sim::panel_press(id, window);
        pump(0);
    }
    void type(int id, const std::string& text) { sim::panel_type(id, text, window); }
    std::vector<std::string> boxes() {
        std::vector<std::string> out;
        for (const sim::MessageBox& b : sim::message_boxes()) out.push_back(b.caption + ": " + b.text);
        return out;
    }
    static int count(const std::vector<std::string>& calls, const std::string& prefix) {
        return int(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }
    static core::TestSoundSlot& slot(int n) { return core::test_sounds().slots[n - 1]; }
    int meter() {
        platform::Control* c = core::dialog_control(kStMeter);
        return c ? c->scroll_pos : -1;
    }

    sim::Config config;
    int window = 0;
    bool shown = false;
    test_support::ScratchFolder folder;
};

// Each slot plays with its sides' pan; the plays are logged at the virtual time of the press.
TEST_F(SoundPanelTest, SlotsLoadWithTheirPanAndPlayAtThePress) {
    test_support::write_file("a.wav", stereo_wav());
    open();
    EXPECT_EQ(sim::panel_window(window)->title.find("Sound Test") != std::string::npos, true);
    EXPECT_TRUE(sim::panel_checked(kStSlotFirst, window));
    EXPECT_EQ(sim::panel_text(kStFile, window), "click.wav");
    EXPECT_EQ(sim::panel_text(kStSource, window), "sound: simulated; capture: not opened yet");
    struct Case {
        int slot;
        int pan;
    };
    const Case cases[] = {{1, -10000}, {2, 10000}, {3, 0}};
    std::vector<int64_t> pressed;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        press(kStSlotFirst + c.slot - 1);
        EXPECT_TRUE(sim::panel_checked(kStSlotFirst + c.slot - 1, window));
        type(kStFile, "a.wav");
        pump(250);
        pressed.push_back(platform::counter());
        press(kStPlay);
        ASSERT_NE(slot(c.slot).buffer, 0) << ::testing::PrintToString(boxes());
        const std::string b = std::to_string(slot(c.slot).buffer);
        const auto calls = sim::sound_calls();
        EXPECT_EQ(count(calls, "create " + b + " 22050x2x16 400"), 1);
        EXPECT_EQ(count(calls, "pan " + b + " " + std::to_string(c.pan)), 1);
        EXPECT_EQ(count(calls, "volume " + b + " 0"), 1);
    }
    const auto starts = sim::sound_starts();
    ASSERT_EQ(starts.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(starts[i].buffer, slot(int(i) + 1).buffer);
        EXPECT_EQ(starts[i].called_ns, pressed[i]);
    }
    EXPECT_GT(starts[1].called_ns - starts[0].called_ns, 250000000 - 1);
    EXPECT_TRUE(boxes().empty()) << boxes().front();

    // Neither side: refused, nothing loaded or played.
    press(kStRight);  // slot 3 had both; now left only
    press(kStLeft);
    EXPECT_EQ(slot(3).buffer, 0) << "a side changed by the operator releases the buffer";
    press(kStPlay);
    EXPECT_EQ(boxes(), (std::vector<std::string>{"Error: Neither the Right nor the Left channel are selected"}));
    EXPECT_EQ(sim::sound_starts().size(), 3u);
}

// Typing a name releases the slot's buffer, so Play loads again; switching slots (the panel's
// own update of the same boxes) releases nothing and replays a loaded slot; Browse releases.
TEST_F(SoundPanelTest, TheOperatorsEditsReleaseTheBufferAndThePanelsOwnDoNot) {
    test_support::write_file("a.wav", stereo_wav());
    test_support::write_file("b.wav", stereo_wav());
    open();
    type(kStFile, "a.wav");
    press(kStPlay);
    const int first = slot(1).buffer;
    ASSERT_NE(first, 0);
    press(kStPlay);
    EXPECT_EQ(sim::sound_starts().size(), 1u) << "a buffer still playing goes on, unrestarted";
    pump(100);
    press(kStSlotFirst + 1);
    press(kStSlotFirst);
    EXPECT_EQ(sim::panel_text(kStFile, window), "a.wav");
    EXPECT_EQ(slot(1).buffer, first) << "switching slots releases nothing";
    EXPECT_EQ(count(sim::sound_calls(), "release"), 0);
    EXPECT_EQ(sim::sound_starts().size(), 2u) << "the slot shown again is played";

    press(kStPlay);  // unchanged: the same buffer plays again
    EXPECT_EQ(count(sim::sound_calls(), "create"), 1);
    type(kStFile, "b.wav");
    press(kStPlay);
    EXPECT_EQ(count(sim::sound_calls(), "release " + std::to_string(first)), 1);
    EXPECT_EQ(count(sim::sound_calls(), "create"), 2);
    EXPECT_EQ(slot(1).file, "b.wav");

    // Browse: the chosen file is shown and the buffer released.
    const int releases = count(sim::sound_calls(), "release ");
    sim::panel_script([] {
        EXPECT_EQ(sim::panel_window()->title, "Select Wave File");
        sim::panel_type(core::kFileSelectName, "a.wav");
        sim::panel_press(1);
    });
    press(kStSelect);
    EXPECT_EQ(sim::panel_text(kStFile, window), folder.file("a.wav"));
    EXPECT_EQ(slot(1).buffer, 0);
    EXPECT_EQ(count(sim::sound_calls(), "release "), releases + 1);
    press(kStPlay);
    EXPECT_NE(slot(1).buffer, 0);
    EXPECT_TRUE(boxes().empty()) << boxes().front();
}

// A file that cannot be played is reported at each Play and its slot stays empty.
TEST_F(SoundPanelTest, AFileThatCannotBeLoadedLeavesItsSlotEmpty) {
    using namespace media_test;
    test_support::write_file("text.wav", "not a sound at all");
    test_support::write_file("float.wav", riff(chunk("fmt ", fmt_body(3, 2, 22050, 32)) + chunk("data", pcm16(10, 2))));
    test_support::write_file("nodata.wav", riff(chunk("fmt ", fmt_body(1, 2, 22050, 16))));
    open();
    struct Case {
        const char* file;
        const char* box;
    };
    const Case cases[] = {
        {"click.wav", "Error: Cannot open file <click.wav>"},
        {"text.wav", "Error: File <text.wav> is not a WAVE file"},
        {"float.wav", "Error: File <float.wav> is not a PCM wave file"},
        {"nodata.wav", "Error: File <nodata.wav> is corrupt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        sim::clear_message_boxes();
        type(kStFile, c.file);
        press(kStPlay);
        press(kStPlay);
        EXPECT_EQ(boxes(), (std::vector<std::string>{c.box, c.box}));
        EXPECT_EQ(slot(1).buffer, 0);
    }
    EXPECT_EQ(count(sim::sound_calls(), "create"), 0);
    EXPECT_TRUE(sim::sound_starts().empty());
}

TEST_F(SoundPanelTest, GetCapsNeedsABufferThenShowsItsFormat) {
    test_support::write_file("a.wav", stereo_wav());
    open();
    press(kStCaps);
    EXPECT_EQ(boxes(), (std::vector<std::string>{"Failure: Buffer must be played before Capabilities can be Displayed"}));
    sim::clear_message_boxes();
    type(kStFile, "a.wav");
    press(kStPlay);
    press(kStCaps);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0],
              "Capabilities: Buffer is playing\nChannels 2\nBits per Sample 16\nVolume 0dB\nFrequency 22050\nLocated in "
              "Hardware NO or Software YES\nBuffer Size 400\nUnlock Xfer rate 0\nCPU overhead 0%");
}

// The meter every 100 ms: the warning while nothing arrives, then the level (peak / 328); at
// the end of the one-shot recording the meter stops at 0.
TEST_F(SoundPanelTest, TheLevelMeterWarnsWhileNoDataArrivesThenShowsTheLevel) {
    config.sound.capture_latency_ns = 250000000;  // the first sample arrives 250 ms after the start
    open();
    type(kStDuration, "1");
    press(kStRecord);
    EXPECT_EQ(sim::panel_text(kStSource, window), "sound: simulated; capture: simulated");
    std::vector<std::string> warnings;
    std::vector<int> meters;
    for (int i = 0; i < 5; ++i) {
        pump(100);
        warnings.push_back(sim::panel_text(kStWarning, window));
        meters.push_back(meter());
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{"WARNING: No Data Received", "WARNING: No Data Received", "", "",
                                                  ""}));
    EXPECT_EQ(meters, (std::vector<int>{0, 0, 50, 50, 50}));
    pump(1000);
    EXPECT_EQ(meter(), 0) << "the recording is over";
    EXPECT_FALSE(sound_test_panel().metering);
    EXPECT_TRUE(boxes().empty()) << boxes().front();
}

// Record, then Play Recorded: the current slot holds a copy of the recording, sample for
// sample, and plays it; refused while the recording still runs.
TEST_F(SoundPanelTest, PlayRecordedPlaysTheRecordedSamples) {
    config.sound.capture_signal = {};
    config.sound.capture_signal.kind = sim::CaptureSignal::Tone;
    config.sound.capture_signal.at = 1000;
    config.sound.capture_signal.hz = 441.0;
    open();
    press(kStSlotFirst + 2);
    type(kStDuration, "1");
    press(kStRecord);
    pump(300);
    press(kStPlayRecorded);
    EXPECT_EQ(boxes(), (std::vector<std::string>{"Failure: buffer still capturing"}));
    EXPECT_EQ(slot(3).buffer, 0);
    sim::clear_message_boxes();
    pump(1000);
    press(kStPlayRecorded);
    EXPECT_TRUE(boxes().empty()) << boxes().front();
    EXPECT_EQ(sim::panel_text(kStFile, window), "Copy of Recording Buffer");
    ASSERT_NE(slot(3).buffer, 0);
    const std::string bytes = sim::sound_buffer_bytes(slot(3).buffer);
    ASSERT_EQ(bytes.size(), 44100u);
    std::vector<int16_t> got(bytes.size() / 2);
    std::memcpy(got.data(), bytes.data(), bytes.size());
    std::vector<int16_t> heard(got.size());
    for (size_t i = 0; i < heard.size(); ++i)
        heard[i] = sim::capture_signal_sample(config.sound.capture_signal, int64_t(i), 22050);
    EXPECT_EQ(got, heard);
    EXPECT_EQ(got[999], 0);
    EXPECT_NE(got[1000], 0);
    const auto calls = sim::sound_calls();
    const std::string b = std::to_string(slot(3).buffer);
    EXPECT_EQ(count(calls, "create " + b + " 22050x1x16 44100"), 1);
    EXPECT_EQ(count(calls, "pan " + b + " 0"), 1);
    ASSERT_EQ(sim::sound_starts().size(), 1u);
    EXPECT_EQ(sim::sound_starts()[0].buffer, slot(3).buffer);
    // Play on the copy plays the same buffer again.
    pump(2000);
    press(kStPlay);
    EXPECT_EQ(sim::sound_starts().size(), 2u);
    EXPECT_EQ(count(sim::sound_calls(), "create"), 1);
}

// A copy's name outlives its recording: after Done and a new opening, Play on that slot and
// Play Recorded say so and leave the slot empty.
TEST_F(SoundPanelTest, ACopySlotWithoutARecordingSaysSoAndStaysEmpty) {
    open();
    press(kStPlayRecorded);
    EXPECT_EQ(boxes(), (std::vector<std::string>{"Failure: No Sound Recorded yet"}));
    type(kStDuration, "1");
    press(kStRecord);
    pump(1200);
    press(kStPlayRecorded);
    ASSERT_NE(slot(1).buffer, 0);
    press(core::kPanelCancel);
    EXPECT_FALSE(shown);
    EXPECT_EQ(slot(1).buffer, 0);
    EXPECT_EQ(slot(1).file, "Copy of Recording Buffer");
    sim::clear_message_boxes();
    const size_t creates = size_t(count(sim::sound_calls(), "create"));
    ASSERT_TRUE(reopen());
    EXPECT_EQ(sim::panel_text(kStFile, window), "Copy of Recording Buffer");
    press(kStPlay);
    press(kStPlayRecorded);
    EXPECT_EQ(boxes(), (std::vector<std::string>{"Failure: No Sound Recorded yet", "Failure: No Sound Recorded yet"}));
    EXPECT_EQ(slot(1).buffer, 0);
    EXPECT_EQ(size_t(count(sim::sound_calls(), "create")), creates);
}

// The duration: 1 to 600 whole seconds, each bad text reported once; the ring is made again
// only when its size really changes, and never while it records.
TEST_F(SoundPanelTest, TheDurationIsCheckedAndTheRingRemadeOnlyOnARealChange) {
    open();
    for (const char* bad : {"0", "601", "abc", "-5", "", "99999999999"}) {
        SCOPED_TRACE(bad);
        sim::clear_message_boxes();
        type(kStDuration, bad);
        press(kStRecord);
        press(kStCaps);  // the same text again: not reported again
        EXPECT_EQ(boxes(), (std::vector<std::string>{std::string("Failure: ") + kInvalidDuration,
                                                     "Failure: Buffer must be played before Capabilities can be "
                                                     "Displayed"}));
    }
    EXPECT_EQ(count(sim::sound_calls(), "capture open"), 0);
    type(kStDuration, "600");
    press(kStRecord);
    EXPECT_EQ(count(sim::sound_calls(), "capture open 22050 26460000"), 1);
    press(core::kPanelCancel);
    ASSERT_TRUE(reopen());

    type(kStDuration, "2");
    press(kStRecord);
    pump(500);
    type(kStDuration, "1");
    press(kStCaps);
    EXPECT_EQ(count(sim::sound_calls(), "capture open 22050 44100"), 0) << "not while recording";
    pump(2000);
    type(kStDuration, "02");  // the size in use: nothing is made again
    press(kStCaps);
    EXPECT_EQ(count(sim::sound_calls(), "capture open"), 2);
    type(kStDuration, "1");
    press(kStCaps);
    EXPECT_EQ(count(sim::sound_calls(), "capture open 22050 44100"), 1);
    press(kStPlayRecorded);
    EXPECT_EQ(boxes().back(), "Failure: No Sound Recorded yet") << "the new ring holds no recording";
}

// Done: the meter's timer first, then the capture, then the slots; the device the shell opened
// stays open.
TEST_F(SoundPanelTest, DoneStopsTheCaptureBeforeReleasingTheSlots) {
    test_support::write_file("a.wav", stereo_wav());
    open();
    type(kStFile, "a.wav");
    press(kStPlay);
    type(kStDuration, "5");
    press(kStRecord);
    pump(300);
    const std::string b = std::to_string(slot(1).buffer);
    const size_t before = sim::sound_calls().size();
    press(core::kPanelCancel);
    EXPECT_FALSE(shown);
    const auto all = sim::sound_calls();
    const std::vector<std::string> done(all.begin() + long(before), all.end());
    EXPECT_EQ(done, (std::vector<std::string>{"capture stop", "capture close", "release " + b}));
    EXPECT_TRUE(platform::sound()->is_open());
    pump(500);  // no meter events after Done
    EXPECT_TRUE(boxes().empty()) << boxes().front();
}

TEST_F(SoundPanelTest, WithoutASoundDeviceThePanelIsRefused) {
    open(false);
    EXPECT_FALSE(shown);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].rfind("Error: primary buffer create failed ", 0), 0u) << boxes()[0];
}

// From the menu window: the entry opens the panel on the sound device the shell chose.
TEST_F(SoundPanelTest, TheMenuEntryOpensThePanel) {
    start(config);
    std::string title, source;
    sim::panel_script([] { sim::panel_menu(11857, shell_state().menu); });
    sim::panel_script([&] {
        title = sim::panel_window(shell_state().menu)->title;
        source = sim::panel_text(kStSource, shell_state().menu);
        sim::panel_menu(11846, shell_state().menu);
    });
    EXPECT_EQ(tickwise_shell(""), 0);
    EXPECT_NE(title.find("Sound Test"), std::string::npos) << title;
    EXPECT_EQ(source, "sound: simulated; capture: not opened yet");
    EXPECT_TRUE(boxes().empty()) << boxes().front();
}

}  // namespace
