// The Sound Test's recording on the Linux backend through a sound server: the null sink's
// monitor is the capture input, so a test sound played while recording comes back in the
// recording. The server decides when and how loud; the test asserts only that it is found.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/test_sounds.h"
#include "platform/platform.h"
#include "platform/sound.h"
#include "tests/runner/present/media_fixtures.h"
#include "tests/support/files.h"
#include "tests/support/pulse_server.h"
#include "tests/support/recording_ui.h"
#include "utility/sound_panel.h"

namespace {

using test_support::RecordingUi;

// 300 ms of a 1 kHz square wave, mono 16-bit at 22050 a second.
std::string square_wav() {
    using namespace media_test;
    std::string pcm;
    for (int i = 0; i < 22050 * 3 / 10; ++i) put16(pcm, uint16_t(int16_t((i / 11) % 2 ? 20000 : -20000)));
    return riff(chunk("fmt ", fmt_body(1, 1, 22050, 16)) + chunk("data", pcm));
}

TEST(LinuxSoundTest, ASlotPlayedWhileRecordingIsFoundInTheRecording) {
    test_support::ScratchFolder folder;
    test_support::write_file("square.wav", square_wav());
    test_support::PulseServer pulse;
    ASSERT_TRUE(pulse.start()) << "the sound server did not start";
    const platform::Services saved = platform::g_services;
    ASSERT_TRUE(platform::use_linux());
    RecordingUi ui;
    platform::Services s = platform::g_services;
    s.ui = &ui;
    platform::install(s);
    platform::Sound* snd = platform::sound();
    ASSERT_NE(snd, nullptr);
    std::string error;
    ASSERT_EQ(snd->open("", &error), 0) << error;

    // The server's streams take a while to run: until the capture position moves.
    ASSERT_EQ(snd->capture_open(22050, 44100, &error), 0) << error;
    bool moving = false;
    for (int i = 0; i < 50 && !moving; ++i) {
        ASSERT_TRUE(snd->capture_start(true));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int64_t at = 0;
        ASSERT_TRUE(snd->capture_positions(&at, nullptr));
        moving = at > 0;
        snd->capture_stop();
    }
    ASSERT_TRUE(moving) << "the capture stream never ran";

    core::test_sounds() = core::TestSounds{};
    core::TestSoundSlot& slot1 = core::test_sounds().slots[0];
    slot1.file = "square.wav";
    slot1.left = slot1.right = true;
    utility::SoundTestPanel p;
    ASSERT_TRUE(utility::sound_test_duration(&p, "3", nullptr));
    ASSERT_TRUE(utility::sound_test_record(&p, nullptr));
    // The meter every 100 ms; half a second into the recording slot 1 plays.
    int steps = 0;
    bool played = false;
    while (utility::sound_test_meter_step(&p, nullptr) && steps < 100) {
        if (!played && p.meter.last >= 22050) {
            ASSERT_TRUE(utility::sound_test_play(&p, 1, nullptr));
            played = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ++steps;
    }
    EXPECT_TRUE(played);
    ASSERT_TRUE(utility::sound_test_copy_recording(&p, 2, nullptr));
    EXPECT_NE(core::test_sounds().slots[1].buffer, 0);
    std::vector<int16_t> recording(size_t(snd->capture_ring_bytes() / 2));
    ASSERT_TRUE(snd->capture_copy(0, recording.data(), int64_t(recording.size()) * 2));
    utility::sound_test_release(&p);
    snd->close();
    platform::install(saved);
    pulse.stop();

    size_t loud = 0;
    for (int16_t v : recording) loud += std::abs(int(v)) > 5000;
    EXPECT_GT(loud, 0u) << "the square wave is in the recording";
    EXPECT_TRUE(ui.boxes.empty()) << ui.boxes.front();
}

}  // namespace
