// The sound latency test: its arithmetic as tables, and whole runs on the simulated machine with
// a loopback cable, where the measured latency must come back as the one configured.
#include <gtest/gtest.h>

#include <cmath>

#include "core/settings.h"
#include "core/timebase.h"
#include "platform/sim/sim_loopback.h"
#include "tests/support/program_run.h"
#include "tests/support/sim_fixture.h"
#include "tests/utility/tickwise_run.h"
#include "utility/sound_latency.h"
#include "utility/sound_test.h"

namespace {

using namespace utility;

// At 44100 bytes a second, 50 ms make 2205 bytes, raised to 2206 so that no 16 bit sample is cut.
// The ring holds three periods but is worked out from the period, not from the rounded tone: 3 x
// 2205 = 6615 becomes 6616, while 3 x 2206 would be 6618. For 7 ms the fractions are dropped
// first: 308.7 gives 308 and 926.1 gives 926.
TEST(SoundLatency, BufferSizesAreEvenIntegers) {
    struct Case {
        unsigned p;
        int64_t tone, ring;
    } cases[] = {{50, 2206, 6616}, {1, 44, 132}, {6000, 264600, 793800}, {7, 308, 926}};
    for (const Case& c : cases) {
        EXPECT_EQ(tone_bytes(c.p), c.tone) << c.p;
        EXPECT_EQ(capture_ring_bytes(c.p), c.ring) << c.p;
    }
}

// 2206 bytes are 1103 samples. At 22050 samples a second a 4410 Hz cycle is five samples long, so
// each sample advances the angle by 0.4 pi. Fractions are cut toward zero, which makes sample 3
// -19259 rather than -19260. The tolerance of 1 below covers cycles that land on either side of a
// whole number.
TEST(SoundLatency, ToneIs4410HzFromZero) {
    const std::vector<int16_t> t = tone_samples(2206);
    ASSERT_EQ(t.size(), 1103u);
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[1], 31163);  // trunc(sin(0.4 pi) * 32767)
    EXPECT_EQ(t[3], -19259);
    for (size_t i = 5; i < t.size(); ++i) EXPECT_NEAR(t[i], t[i - 5], 1) << i;  // five samples a cycle
}

TEST(SoundLatency, SpansWrapAndTheOnsetCountsOnAcrossTheWrap) {
    // The sample at the end position belongs to the span, hence the extra two bytes: 100 to 300
    // gives 202. From 6000 to 100 the first part runs to the end of the ring, 6616 - 6000 = 616,
    // and the second from the start of the ring through the sample at 100, which is 102.
    struct Case {
        int64_t from, to, ring;
        CaptureSpan want;
    } cases[] = {
        {100, 300, 6616, {100, 202, 0}},
        {6000, 100, 6616, {6000, 616, 102}},
        {6614, 0, 6616, {6614, 2, 2}},
        {6616, 0, 6616, {0, 0, 0}},  // outside the ring: nothing read
        {-1, 0, 6616, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        const CaptureSpan s = capture_span(c.from, c.to, c.ring);
        EXPECT_EQ(s.first_offset, c.want.first_offset) << c.from << " " << c.to;
        EXPECT_EQ(s.first_bytes, c.want.first_bytes) << c.from << " " << c.to;
        EXPECT_EQ(s.second_bytes, c.want.second_bytes) << c.from << " " << c.to;
    }
    // The second part is indexed on from the first. With three samples in a, the -2000 at b[1] is
    // sample 4, and it counts by its size whatever its sign.
    const std::vector<int16_t> a = {10, -20, 30}, b = {5, -2000, 3000};
    EXPECT_EQ(find_onset(a, b, 25), 2);
    EXPECT_EQ(find_onset(a, b, 30), 4);  // exceeds, not equals; counted on from the first part
    // The largest sample equals the threshold without exceeding it, so there is no onset.
    EXPECT_EQ(find_onset(a, b, 3000), -1);
    EXPECT_EQ(peak_abs(a, b), 3000);
    // 32768 does not fit in 16 bits, so the absolute value has to be taken in a wider type.
    EXPECT_EQ(peak_abs({int16_t(-32768)}, {}), 32768);
}

// The threshold lies a third of the way from the ambient level up to the tone, fractions dropped:
// 1000 + (3000 - 1000) / 3 = 1666. The second strength replaces the first only when it is more
// than twice as large, as 3000 is against 1000.
TEST(SoundLatency, SignalStrengthDecisions) {
    struct Case {
        int ambient, first, second;
        int tone, threshold;
        bool initial_latency, likely_fail;
    } cases[] = {
        {1000, 3000, 3000, 3000, 1666, false, false},
        {1000, 1000, 3000, 3000, 1666, true, false},   // the first tone came late: the second counts
        {1000, 1500, 2900, 1500, 1166, false, true},  // 2 x 1500 is not below 2900
        {0, 32767, 32767, 32767, 10922, false, false},
    };
    for (const Case& c : cases) {
        const SignalDecision d = decide_signal(c.ambient, c.first, c.second);
        EXPECT_EQ(d.tone, c.tone) << c.first;
        EXPECT_EQ(d.threshold, c.threshold) << c.first;
        // The warnings are searched for in each case, so one that appears where it should not
        // fails as surely as one that is missing.
        bool initial = false, fail = false;
        for (const std::string& w : d.warnings) {
            initial |= w.find("initial large latency") != std::string::npos;
            fail |= w.find("likely to fail") != std::string::npos;
        }
        EXPECT_EQ(initial, c.initial_latency) << c.first;
        EXPECT_EQ(fail, c.likely_fail) << c.first;
    }
    EXPECT_EQ(decide_signal(1000, 1000, 3000).warnings[0],
              "Signal strengths indicate there is an initial large latency playing a buffer,\nfirst signal strength "
              "3.05%, second 9.16%");
    // The percentages are taken of 32767: 3000 / 32767 is 9.1556 percent, shown as 9.156. Dividing
    // by 32768 would show 9.155.
    EXPECT_EQ(decide_signal(1000, 3000, 3000).strengths,
              "(ambient signal strength: 3.052%, tone signal strength: 9.156%)");
    // A single hang is passed over. The warning starts at two.
    EXPECT_EQ(hung_warning(1), "");
    EXPECT_NE(hung_warning(2).find("(it hung 2 times)"), std::string::npos);
}

TEST(SoundLatency, ResultsOverTheRing) {
    TriggerRing ring;
    LatencyResults r = latency_results(ring, kLatencyRate);
    EXPECT_FALSE(r.have);
    EXPECT_EQ(r.message, "Zero triggers found, the period probably needs to be increased");

    // Offsets are in samples, and 22.05 of them make a millisecond: 331 / 22.05 = 15.011. One
    // trigger is enough for a result, with a deviation of zero.
    trigger_add(&ring, 331);
    r = latency_results(ring, kLatencyRate);
    EXPECT_EQ(r.mean_text, "15.01");
    EXPECT_EQ(r.sd_text, "0.00");

    trigger_add(&ring, 0);  // an entry of 0 is no trigger
    trigger_add(&ring, 441);
    r = latency_results(ring, kLatencyRate);
    EXPECT_EQ(r.count, 2);
    // The mean of 331 and 441 is 386, and both lie 55 samples from it. Dividing by n gives a
    // deviation of 55, whereas dividing by n - 1 would give about 78. The zero entry must not
    // enter the sums, or the mean would fall by a third.
    EXPECT_NEAR(r.mean_ms, (331 + 441) / 2.0 / 22.05, 1e-9);
    EXPECT_NEAR(r.sd_ms, 55 / 22.05, 1e-9);  // population SD

    // The ring wraps at 5000: the oldest entry goes.
    TriggerRing full;
    // After exactly kTriggerRingSize additions the index is back at 0, so the next one overwrites
    // slot 0. The count stays at the size of the ring.
    for (int i = 0; i < kTriggerRingSize; ++i) trigger_add(&full, 100);
    EXPECT_EQ(full.index, 0);
    trigger_add(&full, 200);
    EXPECT_EQ(full.offsets[0], 200);
    EXPECT_EQ(latency_results(full, kLatencyRate).count, kTriggerRingSize);
}

// The routine is stepped once per millisecond with the time passed in, so its whole schedule can
// be checked without a clock. With a period of 50 the tone starts at 50, 150, 250 and so on, and
// the capture is examined at 100, 200, 300, one period after each tone.
TEST(SoundLatency, RoutineAsAFunctionOfTime) {
    LatencyParams p;
    p.period_ms = 50;
    p.sounds.start[0] = 30;
    p.sounds.start[1] = 0;  // never plays, recycling or not
    p.sounds.start[2] = 120;
    // Buffers play again this many milliseconds after their last start: 30 leads to 230 and 120 to
    // 320. The next start of buffer 1, at 430, lies beyond the loop.
    p.sounds.recycle = 200;
    LatencyRoutine r;
    latency_routine_begin(&r, p);
    std::vector<std::string> log;
    for (int t = 1; t <= 420; ++t) {
        const LatencyActions a = latency_routine_step(&r, t);
        if (a.tone_on) log.push_back(std::to_string(t) + " tone, line 0");
        if (a.wake_capture) log.push_back(std::to_string(t) + " examine, line 255");
        // The output line is to be written just in the steps that start a tone or examine the
        // capture, not in the others.
        EXPECT_EQ(a.set_output, a.tone_on || a.wake_capture);
        // Bit i stands for buffer i + 1, so several buffers can start in the same step.
        for (int i = 0; i < 3; ++i)
            if (a.play_slots & (1u << i)) log.push_back(std::to_string(t) + " buffer " + std::to_string(i + 1));
    }
    const std::vector<std::string> want = {
        "30 buffer 1",  "50 tone, line 0",   "100 examine, line 255", "120 buffer 3",
        "150 tone, line 0", "200 examine, line 255", "230 buffer 1", "250 tone, line 0",
        "300 examine, line 255", "320 buffer 3", "350 tone, line 0", "400 examine, line 255",
    };
    EXPECT_EQ(log, want);
    // A start of 0 means the buffer is off and must stay 0 when recycled. Adding the 200 would
    // make it play.
    EXPECT_EQ(r.sounds.start[1], 0u);
}

// A period of 0 is refused, while 0 is valid for a buffer start or the recycle time and switches
// it off. Text with anything after the number, such as "5x", is refused, and so is an empty field.
// The message names the buffer counting from 1.
TEST(SoundLatency, FieldsAndDoneValue) {
    struct Case {
        LatencyTexts t;
        const char* message;  // "" valid
    } cases[] = {
        {{"50", {"0", "0", "0"}, "0"}, ""},
        {{"6000", {"19999", "0", "0"}, "19999"}, ""},
        {{"0", {"0", "0", "0"}, "0"}, "Period must be 0 < k < 6000"},
        {{"6001", {"0", "0", "0"}, "0"}, "Period must be 0 < k < 6000"},
        {{"5x", {"0", "0", "0"}, "0"}, "Period must be 0 < k < 6000"},
        {{"50", {"0", "20000", "0"}, "0"}, "Invalid Sound Buffer 2 Start Time, must be 0 < k < 20000"},
        {{"50", {"0", "0", "-1"}, "0"}, "Invalid Sound Buffer 3 Start Time, must be 0 < k < 20000"},
        {{"50", {"0", "0", "0"}, ""}, "Invalid Recycle Time, must be 0 < k < 20000"},
    };
    for (const Case& c : cases) {
        LatencyParams p;
        std::string m;
        // An empty expected message marks a case that must be accepted.
        EXPECT_EQ(validate_latency(c.t, &p, &m), *c.message == 0) << c.t.period;
        EXPECT_EQ(m, c.message) << c.t.period;
    }
    // Both ends, 0 and 10000, are accepted, and the value is written with three decimals, so
    // 15.0449 becomes 15.045. "nan" needs its own case because a test for below 0 or above 10000
    // is false for it and would let it through.
    struct Done {
        const char* text;
        const char* stored;  // nullptr: refused
    } done[] = {{"0", "0.000"}, {"15.0449", "15.045"}, {"10000", "10000.000"}, {"10000.5", nullptr},
                {"-0.1", nullptr}, {"nan", nullptr}, {"inf", nullptr}, {"", nullptr}};
    for (const Done& d : done) {
        double v = -1;
        std::string m;
        const bool ok = onset_done_value(d.text, &v, &m);
        EXPECT_EQ(ok, d.stored != nullptr) << d.text;
        if (ok) EXPECT_EQ(onset_text(v), d.stored) << d.text;
        else EXPECT_EQ(m, "Invalid onset time, must be 0 <= k <= 10000") << d.text;
    }
}

// The capture of a simulated loopback cable.
class Ring : public CaptureRing {
public:
    // The methods below hand the test's questions straight to the loopback. The derived classes
    // change positions alone and leave the copying of samples as it is.
    explicit Ring(const sim::LoopbackConfig& c) : loop(c) {}
    int64_t ring_bytes() override { return loop.ring_bytes(); }
    bool positions(int64_t* c, int64_t* r) override { return loop.positions(c, r); }
    bool copy(int64_t from, void* out, int64_t bytes) override { return loop.copy(from, out, bytes); }
    std::string time_source() override { return "loopback"; }
    // Public because the tone callbacks in the tests have to add their sources to it.
    sim::Loopback loop;
};

class SoundLatencyRun : public SimTest {
protected:
    // The output latency belongs to the simulated sound device and the input latency to the cable,
    // so the test under way can see only their sum. With dio set, the address of the output board
    // is stored first, before the run looks for it.
    LatencyRun measure(double output_ms, double input_ms, unsigned period, bool dio = false) {
        sim::Config c;
        // Rounded, not cut, so that a product just below a whole number does not lose a
        // nanosecond.
        c.sound.latency_ns = int64_t(std::llround(output_ms * 1e6));
        start(c);
        EXPECT_TRUE(core::timebase_init(nullptr));
        if (dio) {
            EXPECT_TRUE(core::registry_write(nullptr, core::key_name(core::kKeyPioAddress), "300"));
        }
        sim::LoopbackConfig lc;
        // The cable's ring must have the size that belongs to the period, as the spans the run
        // examines are worked out for it.
        lc.ring_bytes = capture_ring_bytes(period);
        lc.input_latency_ns = int64_t(std::llround(input_ms * 1e6));
        Ring ring(lc);
        LatencyRunOptions o;
        o.params.period_ms = period;
        o.seconds = 2.0;
        o.use_dio = dio;
        // This is the join between output and input: each buffer's samples are given to the cable,
        // which can then deliver them when the buffer plays. Without it the capture would stay
        // silent. The callback refers to the local ring, which outlives the run below.
        o.on_tone = [&](platform::SoundBuffer b, const std::vector<int16_t>& s) { ring.loop.add_source(b, s, kLatencyRate); };
        LatencyRun run;
        // The return value says that the run was carried out, not that it found anything: it is
        // also true when there are no triggers.
        EXPECT_TRUE(run_latency_test(&ring, o, &run));
        return run;
    }
};

// Each onset is found one to three samples after the latency configured: the tone's first
// sample is 0, so the second is the first over the threshold, and the capture start position
// and the onset are both whole samples of the capture's grid.
TEST_F(SoundLatencyRun, MeasuresTheConfiguredLatencyWithinASample) {
    struct Case {
        double output_ms, input_ms;
        unsigned period;
    } cases[] = {{15.0, 0.0, 50}, {0.0, 0.0, 50}, {5.0, 3.0, 20}, {40.0, 0.0, 50}, {100.0, 20.0, 200}};
    const double sample = 1000.0 / kLatencyRate;
    for (const Case& c : cases) {
        const LatencyRun run = measure(c.output_ms, c.input_ms, c.period);
        const double want = c.output_ms + c.input_ms;
        ASSERT_TRUE(run.results.have) << want;
        EXPECT_TRUE(run.failure.empty()) << run.failure;
        // One tone is due every two periods. In 2 seconds at a period of 50 that makes 20, and one
        // fewer is allowed for the edges of the run. At a period of 200 it is 5, so at least 4.
        EXPECT_GE(run.tones, int(2000 / (2 * c.period)) - 1) << want;
        // The last tone may have been started without its examination having followed before the
        // time was up.
        EXPECT_GE(run.results.count, run.tones - 1) << want;
        for (double l : run.latencies) {
            // A sample lasts 0.045 ms, so for 15 ms the results must lie from 15.045 to just below
            // 15.136. The tiny allowance is for rounding in the floating-point sum.
            EXPECT_GE(l, want + sample - 1e-9) << want;
            EXPECT_LT(l, want + 3 * sample) << want;
        }
        EXPECT_LT(run.signal.threshold, 32767 / 2) << want;
        // The first box is looked up only if the check fails, and then there is one. With an empty
        // list the index is not evaluated.
        EXPECT_TRUE(sim::message_boxes().empty()) << sim::message_boxes()[0].text;
        // measure starts a new machine for each case, so this one is ended first.
        sim::end();
    }
}

// The output line is low exactly while each tone plays: it goes low in the millisecond the tone
// is started and high again P ms later; port C goes back to input at the end.
TEST_F(SoundLatencyRun, OutputLineLowDuringEachTone) {
    const LatencyRun run = measure(15.0, 0.0, 50, true);
    EXPECT_TRUE(run.dio);
    std::vector<sim::OutputWrite> c;
    // Port 2 is port C, which carries the output line. Writes to the other ports are left out so
    // that the indexes below count its changes alone.
    for (const sim::OutputWrite& w : sim::output_writes())
        if (w.port == 2) c.push_back(w);
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(c[0].value, 255u);  // the set-up
    std::vector<int64_t> tone_calls;
    for (const sim::SoundStart& s : sim::sound_starts()) tone_calls.push_back(s.called_ns);
    // The two plays of the signal-strength measurement come first.
    ASSERT_EQ(tone_calls.size(), size_t(run.tones) + 2);
    int lows = 0;
    for (size_t i = 1; i < c.size(); ++i) {
        // Entry 0 is the set-up, so the odd entries are the falls to 0 and the even ones the
        // returns to 255.
        EXPECT_EQ(c[i].value, i % 2 == 1 ? 0u : 255u) << i;
        if (c[i].value == 0) {
            // The two measuring plays shift the index by 2. The write must bear the same simulated
            // time as the start of the tone, to the nanosecond.
            EXPECT_EQ(c[i].time_ns, tone_calls[size_t(lows) + 2]) << i;
            lows++;
        } else {
            // 50 ms in nanoseconds, the period of this run.
            EXPECT_EQ(c[i].time_ns - c[i - 1].time_ns, 50000000) << i;
        }
    }
    EXPECT_EQ(lows, run.tones);
    const std::vector<std::string> calls = sim::dio_call_texts();
    // The stored address is hexadecimal: 300 plus an offset of 3 gives 0x303. The call is the last
    // but one of the run.
    EXPECT_EQ(calls[calls.size() - 2], "out 0x303 155");
}

// A capture position that stands still during the ambient measurement is reported once, and
// the test goes on.
class StickyRing : public Ring {
public:
    using Ring::Ring;
    bool positions(int64_t* c, int64_t* r) override {
        // The true position is read on calls 0, 4, 8 and so on, and the three calls in between
        // repeat it. Until a first read has succeeded every call tries again, so the repeated pair
        // is a real one.
        if (calls_++ % 4 == 0 || !have_) {
            have_ = Ring::positions(&c_, &r_);
        }
        *c = c_;
        *r = r_;
        return have_;
    }

private:
    int calls_ = 0;
    bool have_ = false;
    int64_t c_ = 0, r_ = 0;
};

TEST_F(SoundLatencyRun, HungPositionIsReported) {
    start();
    ASSERT_TRUE(core::timebase_init(nullptr));
    sim::LoopbackConfig lc;
    lc.ring_bytes = capture_ring_bytes(50);
    StickyRing ring(lc);
    // There is no tone callback, so the cable carries no sound. The test is about the positions
    // alone.
    LatencyRunOptions o;
    o.seconds = 0.5;
    LatencyRun run;
    ASSERT_TRUE(run_latency_test(&ring, o, &run));
    EXPECT_GT(run.hung, 1);
    // Hangs are many but the report must come once, so all boxes are counted and not just
    // searched.
    int reports = 0;
    for (const sim::MessageBox& b : sim::message_boxes())
        reports += b.text.find("the read\nposition is not advancing smoothly") != std::string::npos;
    EXPECT_EQ(reports, 1);
}

// A capture whose positions stand still from some time on (a stalled stream): the run ends
// once the stall limit has passed, with the reason, instead of running on for its seconds.
class FrozenRing : public Ring {
public:
    // The freeze time is a point on the simulated clock, not a span from the start of the run.
    FrozenRing(const sim::LoopbackConfig& c, int64_t freeze_ns) : Ring(c), freeze_ns_(freeze_ns) {}
    bool positions(int64_t* c, int64_t* r) override {
        // From the freeze time on the last good pair is returned again, still with success. The
        // run therefore sees no error and has to notice the stall from the unchanged position.
        if (sim::now_ns() < freeze_ns_ || !have_) have_ = Ring::positions(&c_, &r_);
        *c = c_;
        *r = r_;
        return have_;
    }

private:
    int64_t freeze_ns_;
    bool have_ = false;
    int64_t c_ = 0, r_ = 0;
};

TEST_F(SoundLatencyRun, StalledCaptureEndsTheRunWithTheReason) {
    start();
    ASSERT_TRUE(core::timebase_init(nullptr));
    sim::LoopbackConfig lc;
    lc.ring_bytes = capture_ring_bytes(50);
    // 1.5 seconds on the clock leave room for the strength measurement and some tones before the
    // stall, which the check on run.tones relies on.
    FrozenRing ring(lc, 1500000000);
    LatencyRunOptions o;
    // Far longer than the stall limit, so an early end can come only from the stall being noticed.
    o.seconds = 60.0;
    o.on_tone = [&](platform::SoundBuffer b, const std::vector<int16_t>& s) { ring.loop.add_source(b, s, kLatencyRate); };
    LatencyRun run;
    ASSERT_TRUE(run_latency_test(&ring, o, &run));
    EXPECT_EQ(run.failure.rfind("The capture input stopped delivering: its position has not moved for ", 0), 0u)
        << run.failure;
    // The run may take the stall limit for this period plus 500 ms after the freeze, a small part
    // of the 60 seconds asked for.
    EXPECT_LT(sim::now_ns(), 1500000000 + int64_t(capture_stall_limit_ms(50) + 500) * 1000000);
    EXPECT_GT(run.tones, 0);
    // The printed report must close with the reason too, since the return value above gives no
    // hint of it.
    const std::vector<std::string> lines = latency_lines(run, o.params);
    EXPECT_EQ(lines.back(), "The test stopped: " + run.failure);
}

// A latency beyond the half period leaves every tone's onset outside the span examined.
TEST_F(SoundLatencyRun, LatencyBeyondThePeriodFindsNoTriggers) {
    // A tone started at 50 ms is heard at 110 ms, but the capture has already been examined at
    // 100. That is a result without triggers, not a failed run.
    const LatencyRun run = measure(60.0, 0.0, 50);
    EXPECT_FALSE(run.results.have);
    EXPECT_EQ(run.results.message, "Zero triggers found, the period probably needs to be increased");
}

class LatencyBatch : public test_support::ProgramRunTest {};

TEST_F(LatencyBatch, SimulatedRunStoresTheOnsetAndPlots) {
    using tickwise_test::has_line;
    // The settings file and the plot directory have relative names and are read back below under
    // the same names. The latency found lies slightly above the 12 ms set, by samples of 0.045 ms,
    // so the output is compared as far as "12.0".
    tickwise_test::TickwiseRun r = tickwise_test::run_tickwise(
        {"--simulate", "--latency-test", "2", "--output-latency", "12", "--store", "-settings", "s.reg", "--plots", "p"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_line(r.out, "Time sources: sound: simulated; capture: simulated loopback cable"));
    EXPECT_TRUE(has_line(r.out, "Latency from capture: 12.0")) << ::testing::PrintToString(r.out);
    EXPECT_TRUE(has_line(r.out, "Stored <SOFTWARE\\Tickwise\\2\\Simulated sound device\\Onset> = \"12.0"));
    EXPECT_NE(tickwise_test::slurp("s.reg").find("@=\"12.0"), std::string::npos);
    // A PNG file carries these letters in its second to fourth byte, so this tells a real picture
    // from an empty or wrong file.
    EXPECT_EQ(tickwise_test::slurp("p/sound_latency.png").substr(1, 3), "PNG");

    // Bad options end the program with status 2: first a period out of range, reported with the
    // same text as in the panel, then two tests asked for at once.
    r = tickwise_test::run_tickwise({"--simulate", "--latency-test", "1", "--period", "0"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Period must be 0 < k < 6000"), std::string::npos);
    r = tickwise_test::run_tickwise({"--latency-test", "1", "--timer-test", "1"});
    EXPECT_EQ(r.status, 2);
}

}  // namespace

namespace {

TEST(SoundTest, RecordingMeterAndTexts) {
    // A second of recording takes 44100 bytes, so 600 seconds, the longest allowed, take 26460000.
    // The eleven-digit text is too large for 32 bits and must be refused, not wrapped into a valid
    // duration.
    struct Case {
        const char* text;
        int64_t bytes;  // -1: refused
    } cases[] = {{"10", 441000}, {"1", 44100}, {"600", 26460000}, {"0", -1}, {"601", -1}, {"-5", -1},
                 {"99999999999", -1}, {"", -1}};
    for (const Case& c : cases) {
        int64_t b = 0;
        std::string m;
        EXPECT_EQ(utility::recording_bytes(c.text, &b, &m), c.bytes >= 0) << c.text;
        if (c.bytes >= 0) EXPECT_EQ(b, c.bytes) << c.text;
        else EXPECT_EQ(m, "Invalid Recording Duration, must be 0 < k <= 600");
    }
    // The meter remembers how far it has read, so the calls below depend on their order. The span
    // ends two bytes past the position, which takes in the sample there.
    utility::LevelMeter m;
    utility::MeterStep s = utility::level_meter_step(&m, true, 4000);
    EXPECT_EQ(s.from, 0);
    EXPECT_EQ(s.to, 4002);
    EXPECT_EQ(s.warning, "");
    // The same position a second time means that nothing has arrived since.
    s = utility::level_meter_step(&m, true, 4000);
    EXPECT_EQ(s.warning, "WARNING: No Data Received");
    // A position below the last one means that the buffer has wrapped, so reading starts again at
    // 0 and not at the old end.
    s = utility::level_meter_step(&m, true, 100);  // wrapped
    EXPECT_EQ(s.from, 0);
    EXPECT_TRUE(utility::level_meter_step(&m, false, 100).stop);
    // The level runs from 0 to 99 with fractions dropped: full scale gives 99, and 327, just under
    // one percent of it, still gives 0.
    EXPECT_EQ(utility::meter_level(32767), 99);
    EXPECT_EQ(utility::meter_level(327), 0);
    // An empty result is the permission to play. Any other text is the reason for refusing, and
    // the missing recording is the first case tried here.
    EXPECT_EQ(utility::play_recorded_check(false, false, false), "No Sound Recorded yet");
    EXPECT_EQ(utility::play_recorded_check(true, true, true), "buffer still capturing, actually it's looping!");
    EXPECT_EQ(utility::play_recorded_check(true, false, false), "");
    // Fields not set here keep their defaults, which the text shows as not playing, 0dB and in
    // software.
    utility::BufferCaps c;
    c.channels = 2;
    c.bits = 16;
    c.frequency = 44100;
    c.bytes = 8820;
    EXPECT_EQ(utility::caps_text(c), "Buffer is not playing\nChannels 2\nBits per Sample 16\nVolume 0dB\nFrequency "
                                     "44100\nLocated in Hardware NO or Software YES\nBuffer Size 8820\nUnlock Xfer "
                                     "rate 0\nCPU overhead 0%");
}

}  // namespace

namespace {

class LatencyPanel : public SimTest {};

TEST_F(LatencyPanel, OpeningAndDone) {
    start();
    using utility::latency_open;
    // "None" is the name for no sound device, and it is refused even though a capture device is
    // there.
    EXPECT_FALSE(latency_open("None", true, "").ok);
    const utility::LatencyOpen none = latency_open("Card", false, "no capture device");
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.message, "DirectSoundCaptureCreate Failed no capture device");

    const std::string key = core::key_name(core::kKeyOnset, "Card");
    utility::LatencyOpen o = latency_open("Card", true, "");
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.key, "SOFTWARE\\Tickwise\\2\\Card\\Onset");
    EXPECT_EQ(o.observed, "15");  // nothing stored: the template's value
    ASSERT_TRUE(core::registry_write(nullptr, key, "12.3456"));
    // The field shows two decimals, 12.3456 as 12.35, while the stored text is left as it was.
    EXPECT_EQ(latency_open("Card", true, "").observed, "12.35");
    ASSERT_TRUE(core::registry_write(nullptr, key, "loud"));
    // A stored text that is no number is reported together with its key, and the panel opens with
    // 15 as if nothing were stored.
    o = latency_open("Card", true, "");
    EXPECT_EQ(o.observed, "15");
    EXPECT_EQ(sim::message_boxes().back().text, "Invalid default value <loud> for Registry Key <" + key + ">");

    EXPECT_FALSE(utility::latency_done("Card", "10000.5"));
    EXPECT_EQ(sim::message_boxes().back().text, "Invalid onset time, must be 0 <= k <= 10000");
    // Zero is a valid latency. It must be stored and read back as 0, not taken for a missing value
    // and replaced by the 15.
    EXPECT_TRUE(utility::latency_done("Card", "0"));
    std::string stored;
    ASSERT_TRUE(core::registry_read(nullptr, key, &stored));
    EXPECT_EQ(stored, "0.000");
    EXPECT_DOUBLE_EQ(core::read_onset(nullptr, "Card"), 0.0);
    EXPECT_TRUE(utility::latency_done("Card", "14.25"));
    EXPECT_DOUBLE_EQ(core::read_onset(nullptr, "Card"), 14.25);  // what the runner reads
}

}  // namespace
