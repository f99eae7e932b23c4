// The voice key on the simulated capture device: the capture started by the clock-on, the
// digitalvox thread's trigger as a +DigitalVOX press timed to the sample, the resize on a new
// time-out while the threads run, and the vocal recording with its RT cue.
#include "runner/input/voice_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/timebase.h"
#include "platform/platform.h"
#include "runner/base/diag.h"
#include "runner/base/job_settings.h"
#include "runner/base/job_state.h"
#include "runner/input/devices.h"
#include "runner/input/responses.h"
#include "runner/input/voice_key.h"
#include "runner/language/job_record.h"
#include "runner/language/parameter_line.h"
#include "runner/language/response_state.h"
#include "runner/output/spool.h"
#include "runner/present/dispatch.h"
#include "runner/present/sound_play.h"
#include "runner/present/wav_file.h"
#include "tests/support/sim_fixture.h"

namespace {

int64_t at_ns(double ms) { return 1000000000 + int64_t(std::llround(ms * 1e6)); }  // the world starts at 1 s

class VoiceKeyRun : public SimTest {
protected:
    void begin(const std::vector<std::string>& devices, const runner::VoxSettings& vox = {},
               const sim::Config& c = {}) {
        start(c);
        ASSERT_TRUE(runner::write_vox_settings(vox));  // read at the capture set-up
        ASSERT_TRUE(core::timebase_init(nullptr));
        runner::reset_job_settings();
        runner::responses_reset();
        runner::diag_clear();
        runner::install_input_services();
        runner::install_response_handlers();
        runner::install_voice_key();
        runner::force_job_state(runner::JOB_PRESENTING);
        for (const std::string& d : devices) ASSERT_TRUE(runner::job_services().setup_input_device(d)) << d;
        if (!devices.empty()) {
            ASSERT_TRUE(runner::job_services().map_button(runner::kListVoiceKey, "+DigitalVOX"));
        }
        ASSERT_TRUE(core::mscallback_start(nullptr, runner::ms_tick_handler));
    }
    void TearDown() override {
        if (sim::active()) {
            core::mscallback_stop();
            runner::job_services().release_input();
            runner::sound_system_stop();
        }
        runner::set_job_services(nullptr);
        runner::set_input_event_handler(nullptr);
        runner::set_clock_on_store(nullptr);
        runner::set_voice_key_hooks({});
        runner::results_set_recording_saver(nullptr);
        runner::set_job_state(runner::JOB_STOPPED);
        SimTest::TearDown();
    }
    void run_until(double ms) { sim::run_for_ns(at_ns(ms) - sim::now_ns()); }
    // An item's window: the clock-on at clock_on_ms with the signal heard from it, then the
    // window closed as the response side does.
    void window(long item, double clock_on_ms, const sim::CaptureSignal& signal, double for_ms = 1500.0) {
        runner::job_flags.current_item.store(item);
        runner::force_job_state(runner::JOB_PRESENTING);
        sim::capture_set_signal(signal);
        ASSERT_TRUE(runner::schedule_clock_on(clock_on_ms));
        run_until(clock_on_ms + for_ms);
        if (runner::job_state.load() == runner::JOB_RESPONSE_WAIT) runner::force_job_state(runner::JOB_RESPONSE);
        runner::wake_voice_key();
        run_until(clock_on_ms + for_ms + 10.0);
    }
    // The voice key's RT of the last window (ms after the clock-on), -1 without a response.
    double rt() {
        if (runner::response_code() == runner::kResponseNone) return -1.0;
        return runner::response_time_ms() - runner::response_clock_on_ms();
    }
};

sim::CaptureSignal step(int64_t at, int amplitude) {
    sim::CaptureSignal s;
    s.kind = sim::CaptureSignal::Step;
    s.at = at;
    s.amplitude = amplitude;
    return s;
}

TEST_F(VoiceKeyRun, TriggersAtTheFirstSampleAboveTheThresholdTimedToTheSample) {
    struct Case {
        int64_t at;
        int amplitude;
        double rt;  // -1: no trigger
    };
    const Case cases[] = {
        {4410, 20000, 200.0},   // 4410 samples: 200 ms, found in a pass 100 ms late
        {4410, 10000, -1.0},    // at the threshold: nothing
        {4410, 10001, 200.0},
        {4410, -10001, 200.0},
        {13237, 15000, 600.0},  // 600.317 ms: whole ms, truncated
        {0, 15000, 0.0},        // the clock-on sample itself
    };
    begin({"digitalvox"});
    double clock_on = 1016.6667;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        SCOPED_TRACE(c.amplitude);
        window(1, clock_on, step(c.at, c.amplitude));
        EXPECT_DOUBLE_EQ(rt(), c.rt);
        clock_on += 2000.0;
    }
}

// A button answers a window and the next clock-on comes before the detector's next wake-up:
// the new window's samples still count from its own clock-on.
TEST_F(VoiceKeyRun, AWindowClosedByAButtonDoesNotShiftTheNextOne) {
    begin({"digitalvox"});
    runner::job_flags.current_item.store(1);
    sim::capture_set_signal(step(0, 0));
    ASSERT_TRUE(runner::schedule_clock_on(1016.6667));
    run_until(1520.0);  // just after the detector's wake-up at 1517
    runner::force_job_state(runner::JOB_RESPONSE);  // answered by a button: nobody wakes the voice key
    window(2, 1540.0, step(4410, 20000));
    EXPECT_DOUBLE_EQ(rt(), 200.0);
}

TEST_F(VoiceKeyRun, EnhancedModeTriggersOnTheWindowSum) {
    runner::VoxSettings v;
    v.enhanced = true;
    v.threshold = 661 * 1000;  // a 30 ms window of 1000s: over it at its 662nd loud sample
    v.sibilance = 1000000;
    begin({"digitalvox"}, v);
    window(1, 1016.6667, step(2205, 1001));
    // Samples 2205..2865 fill the window with 661 x 1001 > 661000 at sample 2865.
    EXPECT_DOUBLE_EQ(rt(), double(2865 * 1000 / 22050));
}

// digitalvox before a TIMEOUT: the ring follows the new time-out, and the detector wraps at
// its new size (a trigger near the end of a looping 2 s ring that started where the last
// window stopped).
TEST_F(VoiceKeyRun, ATimeOutAfterTheDeviceResizesTheRingAndTheDetectorFollowsIt) {
    begin({"digitalvox"});
    EXPECT_EQ(runner::voice_capture_ring_bytes(), 4000 * 44100 / 1000);
    runner::wake_voice_key();  // the detector has seen the first ring
    run_until(5.0);
    ASSERT_TRUE(runner::set_job_timeout(2000));
    EXPECT_EQ(runner::voice_capture_ring_bytes(), 88200);
    window(1, 1016.6667, step(22050, 20000), 2000.0);  // 1 s: the ring stops at 1 s
    EXPECT_DOUBLE_EQ(rt(), 1000.0);
    window(2, 4016.6667, step(41895, 20000), 2000.0);  // 1.9 s: over the ring's end
    EXPECT_DOUBLE_EQ(rt(), 1900.0);
    // A time-out past the longest capture is refused.
    EXPECT_FALSE(runner::set_job_timeout(int(runner::kCaptureMaxMs) + 1));
}

std::vector<double> g_events;
void record_event(runner::ButtonId, double ms) { g_events.push_back(ms); }

// While recording, the capture goes on after a trigger: a second utterance in the same window
// (what a zillion-mode job keeps) is timed from the same clock-on.
TEST_F(VoiceKeyRun, ALaterTriggerWhileRecordingIsTimedFromTheSameClockOn) {
    begin({"recordvocal", "digitalvox"});
    runner::set_input_event_handler(record_event);
    g_events.clear();
    sim::CaptureSignal s;
    s.kind = sim::CaptureSignal::Samples;
    s.samples.assign(22050, 0);
    // Two clicks (a longer sound triggers again in each pass that reads part of it).
    s.samples[4410] = 20000;    // 200 ms
    s.samples[13230] = -20000;  // 600 ms
    window(1, 1016.0, s, 1500.0);
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_DOUBLE_EQ(g_events[0], 1016.0 + 200.0);
    EXPECT_DOUBLE_EQ(g_events[1], 1016.0 + 600.0);
}

TEST_F(VoiceKeyRun, RecordingSavesTheWindowWithItsRtCueBeforeTheItemLine) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("stimora_vox_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "exp.v2");
    begin({"recordvocal", "digitalvox"});
    runner::job().chosen_path = (dir / "exp.v2" / "words.rtf").string();
    runner::job().subject_id = "s01";
    ASSERT_TRUE(runner::set_job_timeout(1000));
    window(12, 1016.6667, step(4410, 20000), 1200.0);
    EXPECT_DOUBLE_EQ(rt(), 200.0);
    runner::response_state().last_rt = 100.0;  // in clock units of 2
    runner::job_settings().clock_units = 2;
    runner::spool_write_item_line();
    const std::string file = (dir / "exp.v2" / "wordss0112.WAV").string();
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    runner::WavFile wav;
    runner::WavReport report;
    ASSERT_TRUE(runner::wav_parse(bytes.data(), bytes.size(), file, &wav, &report));
    EXPECT_EQ(runner::wav_cue_position(wav, "RT", &report), 4410);
    EXPECT_EQ(bytes.size(), size_t(44100 + 109));
    // The step is in the recording where the voice key found it.
    const int16_t* samples = reinterpret_cast<const int16_t*>(bytes.data() + 46);
    EXPECT_EQ(samples[4409], 0);
    EXPECT_EQ(samples[4410], 20000);
    std::filesystem::remove_all(dir);
}

// The set-up fails, with its message, when there is no capture device or the job's time-out
// is longer than the longest capture; the parameter line then fails.
TEST_F(VoiceKeyRun, SetUpFailuresAreSaidOnce) {
    struct Case {
        const char* name;
        bool capture_present;
        int timeout_ms;
        std::string box;
    };
    const Case cases[] = {
        {"no capture device", false, 4000, "Failure: DirectSoundCaptureCreate Failed no capture device"},
        {"ten minutes and a ms", true, 600001,
         "Failure: CreateCaptureBuffer Failed a time-out of 600001 ms (it must be 1 to 600000 ms)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Config config;
        config.sound.capture_present = c.capture_present;
        begin({}, {}, config);
        runner::job_settings().timeout_ms = c.timeout_ms;
        EXPECT_FALSE(runner::job_services().setup_input_device("recordvocal"));
        std::vector<std::string> boxes;
        for (const sim::MessageBox& b : sim::message_boxes()) boxes.push_back(b.caption + ": " + b.text);
        EXPECT_EQ(boxes, std::vector<std::string>{c.box});
        EXPECT_FALSE(runner::voice_capture_active());
        TearDown();
    }
}

}  // namespace
