// The voice key on the Linux backend: capture from a null sink's monitor through a sound
// server that the test starts. A tone played after the clock-on triggers it, with an RT near
// the tone's start; a window without a tone gives no response.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/timebase.h"
#include "platform/linux/backend.h"
#include "platform/platform.h"
#include "runner/base/diag.h"
#include "runner/base/job_settings.h"
#include "runner/base/job_state.h"
#include "runner/input/devices.h"
#include "runner/input/responses.h"
#include "runner/input/voice_capture.h"
#include "runner/language/job_record.h"
#include "runner/language/job_services.h"
#include "runner/language/parameter_line.h"
#include "runner/output/spool.h"
#include "runner/present/dispatch.h"
#include "runner/present/sound_play.h"
#include "tests/support/pulse_server.h"

namespace {

class VoiceKeyLinux : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pulse_.start()) << "pulseaudio could not be started";
        saved_ = platform::g_services;
        ASSERT_TRUE(platform::use_linux());
        ASSERT_TRUE(core::timebase_init(nullptr));
        runner::reset_job_settings();
        runner::responses_reset();
        runner::diag_clear();
        runner::install_input_services();
        runner::install_response_handlers();
        runner::install_voice_key();
        runner::force_job_state(runner::JOB_PRESENTING);
    }
    void TearDown() override {
        core::mscallback_stop();
        runner::job_services().release_input();
        runner::sound_system_stop();
        runner::set_job_services(nullptr);
        runner::set_input_event_handler(nullptr);
        runner::set_clock_on_store(nullptr);
        runner::set_voice_key_hooks({});
        runner::results_set_recording_saver(nullptr);
        runner::set_job_state(runner::JOB_STOPPED);
        platform::install(saved_);
        pulse_.stop();
    }
    static void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    // One response window of 1.5 s from a clock-on 50 ms from now; with a tone from tone_ms
    // after it. The RT, -1 without a response.
    double window(long item, int tone_buffer, double tone_ms) {
        runner::job_flags.current_item.store(item);
        runner::force_job_state(runner::JOB_PRESENTING);
        const double clock_on = core::timebase_ms() + 50.0;
        EXPECT_TRUE(runner::schedule_clock_on(clock_on));
        if (tone_buffer) {
            const int64_t at = platform::counter() + int64_t((50.0 + tone_ms) * 1e6);
            EXPECT_TRUE(platform::sound()->start_at(tone_buffer, at));
        }
        sleep_ms(1600);
        if (runner::job_state.load() == runner::JOB_RESPONSE_WAIT) runner::force_job_state(runner::JOB_RESPONSE);
        runner::wake_voice_key();
        // A tone the server played late must not reach the next window.
        if (tone_buffer) platform::sound()->stop(tone_buffer);
        sleep_ms(300);
        if (runner::response_code() == runner::kResponseNone) return -1.0;
        return runner::response_time_ms() - runner::response_clock_on_ms();
    }

    test_support::PulseServer pulse_;
    platform::Services saved_;
};

TEST_F(VoiceKeyLinux, AToneThroughTheSinkTriggersTheVoiceKeyNearItsStart) {
    ASSERT_TRUE(runner::job_services().setup_input_device("digitalvox 5"));
    ASSERT_TRUE(runner::job_services().map_button(runner::kListVoiceKey, "+DigitalVOX"));
    ASSERT_TRUE(core::mscallback_start(nullptr, runner::ms_tick_handler));
    ASSERT_TRUE(runner::set_job_timeout(1500));
    EXPECT_EQ(runner::voice_capture_time_source_line(),
              "voice key: capture sound server, start estimated, sample 0 taken as the clock-on time");

    platform::Sound* s = platform::sound();
    ASSERT_NE(s, nullptr);
    std::vector<int16_t> tone(48000 / 2);  // 500 ms, 1 kHz square
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t((i / 24) % 2 ? 24000 : -24000);
    std::string error;
    const int b = s->create_buffer(platform::SoundFormat{48000, 1, 16}, tone.data(), tone.size() * 2, &error);
    ASSERT_NE(b, 0) << error;

    // The server's streams take a while to run: the output's first (a silent start that is
    // not late shows it runs), then a window without a tone, which must not trigger, and
    // windows with a tone until one has come through (at most a few).
    const std::vector<int16_t> silence(48, 0);
    const int quiet = s->create_buffer(platform::SoundFormat{48000, 1, 16}, silence.data(), silence.size() * 2, &error);
    ASSERT_NE(quiet, 0) << error;
    bool running = false;
    for (int i = 0; i < 50 && !running; ++i) {
        ASSERT_TRUE(s->start_at(quiet, platform::counter() + 50000000));
        sleep_ms(150);
        for (const platform::SoundStartRecord& r : s->take_starts()) running = running || r.late_frames == 0;
    }
    ASSERT_TRUE(running) << "the output stream never started";
    EXPECT_EQ(window(1, 0, 0.0), -1.0);
    double rt = -1.0;
    for (int i = 0; i < 4 && rt < 0.0; ++i) rt = window(2 + i, b, 400.0);
    ASSERT_GE(rt, 0.0) << "the tone never triggered the voice key";
    // Near the tone, not at the window's start, and inside the window: both the output's
    // onsets and the capture's start are estimated from the server's call times, which wobble
    // by a few ms either way.
    EXPECT_GT(rt, 300.0);
    EXPECT_LT(rt, 1500.0);
    EXPECT_EQ(window(9, 0, 0.0), -1.0);
}

}  // namespace
