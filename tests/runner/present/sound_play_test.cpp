// Sound playback on the simulated device: the sound table and thread, starts placed at their
// sample, Escape's stop, the "did nothing" line and a start at time 0.
#include <algorithm>

#include "core/timebase.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "runner/base/diag.h"
#include "runner/base/job_state.h"
#include "runner/language/job_record.h"
#include "runner/language/media_cache.h"
#include "runner/present/sound_play.h"
#include "core/settings.h"
#include "tests/runner/present/media_fixtures.h"
#include "tests/support/files.h"
#include "tests/support/sim_fixture.h"

namespace {

using namespace media_test;
using runner::SoundMedia;

// Runs the sound system on the simulated device with one sound loaded: 4800 samples at 48 kHz last
// 100 ms, and the probe's cue at sample 1200 gives 1200 / 48000 s = 25 ms. A test builds a frame,
// hands its start to sound_schedule, runs simulated time and then checks the starts that the
// device recorded.
class SoundPlay : public SimTest {
protected:
    void SetUp() override {
        start();
        runner::diag_clear();
        runner::job().syntax_check = false;
        // Puts 0 ms at this point, so the onset times in the tests count from here.
        ASSERT_TRUE(core::timebase_init(nullptr));
        // 100 ms of 48 kHz mono, its probe 25 ms in.
        test_support::write_file("s.wav", riff(chunk("fmt ", fmt_body(1, 1, 48000, 16)) + chunk("data", pcm16(4800, 1)) +
                                 chunk("cue ", cue_body({{1, 1200}})) + chunk("LIST", adtl_body({{1, "probe"}}))));
        ASSERT_TRUE(runner::sound_system_start());
        media_ = runner::sound_load("s.wav", "", "", "probe", 0, 0);
        ASSERT_NE(media_, nullptr);
    }
    void TearDown() override {
        // The sound is released while the sound system is still up. TearDown also runs after a
        // failed assertion in SetUp, so media_ can still be null at this point.
        runner::sound_release(media_);
        runner::sound_system_stop();
        runner::diag_clear();
        SimTest::TearDown();
    }
    // A sound frame whose display time is onset_ms with its lead of the probe time.
    runner::Frame frame(double onset_ms) {
        runner::Frame f;
        f.flags = runner::kFrameSound;
        f.media_object = media_;
        f.lead_exact_ms = media_->probe_ms;
        // The cast drops any fraction, which then remains only in lead_exact_ms; with the probe at
        // exactly 25.0 both leads agree.
        f.lead_ms = int32_t(media_->probe_ms);
        onset_ = onset_ms;
        return f;
    }
    // onset_ comes from the latest frame() call, not from f. An onset of 100.4 with a lead of 25
    // gives a start at 75.4 ms.
    double start_ms(const runner::Frame& f) const { return onset_ - f.lead_ms; }
    // Converts the simulated time of start i to the clock that onsets use; at() throws if there is
    // no such start.
    double heard_ms(size_t i) const { return core::timebase_ms_of(sim::sound_starts().at(i).time_ns); }

    test_support::ScratchFolder folder_;
    SoundMedia* media_ = nullptr;
    double onset_ = 0.0;
};

TEST_F(SoundPlay, TheProbeIsHeardAtTheFramesDisplayTime) {
    EXPECT_DOUBLE_EQ(media_->probe_ms, 25.0);
    EXPECT_EQ(runner::sound_time_source_line(), "sound: simulated");
    runner::Frame f = frame(100.4);
    runner::sound_schedule(f, start_ms(f));
    EXPECT_TRUE(runner::sound_still_active(false));  // pending in the table
    // One millisecond is far short of the start at 75.4 ms, so the start found below was placed on
    // the device ahead of time.
    sim::run_for_ms(1);
    ASSERT_EQ(sim::sound_starts().size(), 1u);
    // The allowed error is half a sample period, about 0.0104 ms, as a start can only fall on a
    // whole sample; 1e-6 absorbs floating-point rounding.
    EXPECT_NEAR(heard_ms(0) + media_->probe_ms, 100.4, 1000.0 / 48000.0 / 2 + 1e-6);
    EXPECT_TRUE(runner::sound_still_active(false));
}

TEST_F(SoundPlay, EscapeStopsTheSoundAndTheNextPlayStartsAtItsFirstSample) {
    runner::Frame f = frame(50.0);
    // The start is 50 - 25 = 25 ms and the sound would last until 125 ms.
    runner::sound_schedule(f, start_ms(f));
    sim::run_for_ms(60);  // playing: 25 ms into its 100
    ASSERT_TRUE(runner::sound_still_active(false));
    // Passing true stops what is playing before the answer is formed, so this same call already
    // returns false.
    EXPECT_FALSE(runner::sound_still_active(true));   // stopped, so nothing plays
    EXPECT_FALSE(runner::sound_still_active(false));
    const std::vector<std::string> calls = sim::sound_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "stop " + std::to_string(media_->buffer)), calls.end());
    // The next play uses the sound's own buffer again (it is free), from its first sample.
    runner::Frame g = frame(200.0);
    runner::sound_schedule(g, start_ms(g));
    sim::run_for_ms(1);
    ASSERT_EQ(sim::sound_starts().size(), 2u);
    EXPECT_EQ(sim::sound_starts()[1].buffer, media_->buffer);
    EXPECT_NEAR(heard_ms(1) + media_->probe_ms, 200.0, 1000.0 / 48000.0);
}

TEST_F(SoundPlay, AStartAtTimeZeroIsAStart) {
    // The job's clock is at its origin: a sound whose start falls on 0 ms.
    ASSERT_TRUE(core::timebase_init(nullptr));
    runner::Frame f;
    f.flags = runner::kFrameSound;
    f.media_object = media_;
    // The start is passed directly because this frame has no onset or lead set. A time of 0.0 must
    // count as a pending start, not as an empty entry.
    runner::sound_schedule(f, 0.0);
    EXPECT_TRUE(runner::sound_still_active(false));
    sim::run_for_ms(1);
    ASSERT_EQ(sim::sound_starts().size(), 1u);
    EXPECT_NEAR(heard_ms(0), 0.0, 1000.0 / 48000.0);
}

TEST_F(SoundPlay, TwoStartsHandedOverTogetherBothStartOnOneWake) {
    runner::Frame f = frame(30.0);
    runner::Frame g = frame(45.0);
    runner::sound_schedule(f, start_ms(f));
    runner::sound_schedule(g, start_ms(g));
    sim::run_for_ms(1);
    EXPECT_EQ(sim::sound_starts().size(), 2u);
    // Gives a late "did nothing" line time to appear before the diagnostics are searched.
    sim::run_for_ms(100);
    for (const std::string& l : runner::diag_lines()) EXPECT_EQ(l.find("did nothing"), std::string::npos) << l;
}

TEST_F(SoundPlay, ABusyBufferPlaysFromADuplicateMadeOnTheFly) {
    runner::Frame f = frame(30.0);
    runner::sound_schedule(f, start_ms(f));
    sim::run_for_ms(1);
    runner::Frame g = frame(60.0);  // the first still plays then
    // The first sound runs from 5 to 105 ms and this one starts at 60 - 25 = 35 ms, so the two
    // overlap and cannot share a buffer.
    runner::sound_schedule(g, start_ms(g));
    sim::run_for_ms(1);
    const auto starts = sim::sound_starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].buffer, media_->buffer);
    EXPECT_NE(starts[1].buffer, media_->buffer);
    // The duplicate names the sound's own buffer as its source, and the media object keeps it in
    // its list.
    EXPECT_EQ(starts[1].source, media_->buffer);
    ASSERT_EQ(media_->duplicates.size(), 1u);
}

}  // namespace

namespace {

// The Onset setting of the sound device: absent is 0, a number is added to every lead, a text
// that is no number ends the job.
class SoundOnset : public SimTest {
protected:
    void SetUp() override {
        start();
        runner::diag_clear();
        runner::job().syntax_check = false;
        // Starts from a state other than JOB_TERMINATE, so that finding JOB_TERMINATE later shows
        // that the failed start set it.
        runner::force_job_state(runner::JOB_NEXT_ITEM);
        ASSERT_TRUE(core::timebase_init(nullptr));
    }
    void TearDown() override {
        runner::sound_system_stop();
        runner::diag_clear();
        SimTest::TearDown();
    }
};

TEST_F(SoundOnset, TheSettingIsReadForTheDevice) {
    // The key contains the device's name, so it must match the name of the simulated device for
    // the setting to be found.
    const std::string key = core::key_name(core::kKeyOnset, "Simulated sound device");
    struct Case {
        const char* value;  // nullptr: absent
        bool ok;
        double onset;
    };
    // The absent case has to come first: a value written by one case stays in the registry for the
    // cases after it.
    const Case cases[] = {{nullptr, true, 0.0}, {"15.5", true, 15.5}, {"abc", false, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "absent");
        // Each case needs a fresh start of the sound system, since the setting is checked through
        // what sound_system_start returns and stores.
        runner::sound_system_stop();
        runner::diag_clear();
        runner::force_job_state(runner::JOB_NEXT_ITEM);
        if (c.value) {
            ASSERT_TRUE(core::registry_write(nullptr, key, c.value));
        }
        EXPECT_EQ(runner::sound_system_start(), c.ok);
        if (c.ok) {
            EXPECT_DOUBLE_EQ(runner::sound_onset_latency_ms(), c.onset);
            EXPECT_DOUBLE_EQ(runner::media_cache().sound_latency_ms, c.onset);
        } else {
            EXPECT_EQ(runner::job_state.load(), runner::JOB_TERMINATE);
            const auto lines = runner::diag_lines();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "Invalid default value <abc> for Registry Key <" + key + ">");
        }
    }
}

TEST_F(SoundOnset, NoSoundDeviceEndsTheJob) {
    // SetUp has already begun a world with the default configuration, so that one is ended before
    // another is started without a sound device.
    sim::end();
    sim::Config c;
    c.sound.present = false;
    start(c);
    EXPECT_FALSE(runner::sound_system_start());
    const auto lines = runner::diag_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Sound Used in item file but no DirectSound device present!");
}

}  // namespace
