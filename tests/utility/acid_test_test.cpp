// The tachistoscopic acid test: its texts and arithmetic as tables, and runs on the simulated
// display, whose record of the blank at which each page became visible is the ground truth.
#include <gtest/gtest.h>

#include "core/settings.h"
#include "core/timebase.h"
#include "platform/sim/sim.h"
#include "tests/support/program_run.h"
#include "tests/utility/acid_fixture.h"
#include "tests/utility/tickwise_run.h"
#include "utility/acid_test.h"
#include "utility/batch.h"

namespace {

using namespace utility;

const core::VideoMode kMode{640, 480, 480, 32, 60};

TEST(AcidTest, FieldsInOrder) {
    struct Case {
        AcidTexts t;
        const char* message;
    } cases[] = {
        {{"5", "300", "50", {"0", "0", "0"}, "0"}, ""},
        {{"599", "640", "480", {"19999", "0", "0"}, "19999"}, ""},  // the limits are accepted
        {{"0", "300", "50", {"0", "0", "0"}, "0"}, "Period must be 0 < k < 600"},
        {{"600", "300", "50", {"0", "0", "0"}, "0"}, "Period must be 0 < k < 600"},
        {{"5", "0", "50", {"0", "0", "0"}, "0"}, "Width must be 0 < k < 640"},
        {{"5", "641", "50", {"0", "0", "0"}, "0"}, "Width must be 0 < k < 640"},
        {{"5", "300", "481", {"0", "0", "0"}, "0"}, "Height must be 0 < k < 480"},
        {{"5", "300", "", {"0", "0", "0"}, "0"}, "Height must be 0 < k < 480"},
        {{"5", "300", "50", {"0", "0", "20000"}, "0"}, "Invalid Sound Buffer 3 Start Time, must be 0 < k < 20000"},
        {{"5", "300", "50", {"0", "0", "0"}, "x"}, "Invalid Recycle Time, must be 0 < k < 20000"},
    };
    for (const Case& c : cases) {
        AcidParams p;
        std::string m;
        EXPECT_EQ(validate_acid(c.t, kMode, &p, &m), *c.message == 0) << c.t.half_period << " " << c.t.width;
        EXPECT_EQ(m, c.message);
    }
    const AcidRect r = acid_rect({641, 481, 481, 32, 60}, 300, 50);
    EXPECT_EQ(r.left, 170);
    EXPECT_EQ(r.top, 215);
}

TEST(AcidTest, StatusLineByStepValue) {
    AcidCounts c;
    c.flips = 40;
    c.last_minute = 3;
    c.wfb = 1;
    c.tick_late = 2;
    c.tick_late_ticks = 4;
    c.lm_late = 1;
    c.lm_late_ms = 0.25;
    c.refused = 5;
    c.refused_retries = 50;
    c.event_timeouts = 6;
    c.longest_message = 1.5;
    c.longest_flip = 16.5;
    c.longest_blit = 0.75;
    c.longest_text = 0.125;
    c.timed_out = 7;
    c.repeated_timeouts = 8;
    c.multiple_misses = 9;
    struct Case {
        int step, adjust;
        const char* line;
    } cases[] = {
        {0, 0, "         Timedout 7, Mult 8, Certain Errs 9         "},  // no key yet
        {1, 0, "         Timedout 7, Mult 8, Certain Errs 9         "},
        {2, 1, "         Longest Message 1.50ms                     "},
        {2, 2, "         Longest Flip 16.50, Blit 0.75, Text 0.12         "},
        {3, 0, "         Total Late Flips for any reason 3         "},
        {4, 0, "         Late Flips 2, Last 4 ticks late         "},
        {5, 0, "         LM Late Flips 1, Last 0.25ms late         "},
        {6, 0, "         WFB Late Flips 0, Last 0.00ms late         "},
        {7, 0, "         Refused Flips 5, Last retries 50         "},
        {8, 0, "         WaitforSingleObject Timedout 6         "},
        {9, 0, "         Last Min Flips 3, WFB Flips 1         "},
        {10, 1, "         Number of Flips 40                        "},  // "0"
        {10, 0, "         Videotime 1234, Millisectime 20567.50         "},
        {-1, 0, "oops"},  // "-"
    };
    for (const Case& k : cases) EXPECT_EQ(acid_status_line(c, k.step, k.adjust, 1234, 20567.5), k.line) << k.step;
    EXPECT_EQ(acid_status_index(-1), -2);  // the remainder keeps the dividend's sign
    EXPECT_EQ(acid_status_index(0), -1);
    const std::string r = acid_results_text(c);
    EXPECT_EQ(r.substr(0, r.find('\n')), "Number of Flips 40");
    EXPECT_NE(r.find("\nTotal Late Flips for any reason 3\n"), std::string::npos);
    EXPECT_NE(r.find("\nLongest Flip 16.50ms, Longest Blit 0.75ms, Longest Text 0.12ms"), std::string::npos);
}

TEST(AcidTest, WaitTimeoutAndPulsePorts) {
    // Two ticks ahead at 60 Hz, 4 ms into the interval: the rest of this one and two more.
    EXPECT_EQ(acid_wait_timeout(12, 10, 16.667, 100.0, 104.0, 5), 46);
    EXPECT_EQ(acid_wait_timeout(10, 10, 16.667, 100.0, 130.0, 5), 0);   // behind: never negative
    EXPECT_EQ(acid_wait_timeout(100000, 0, 16.667, 0.0, 0.0, 5), 366);  // (5 + 11) x refresh + 100
    EXPECT_DOUBLE_EQ(acid_lateness(120.0, 100.0, 16.0), 4.0);
    const PulsePorts p = pulse_ports(0x01ABCDEF);
    EXPECT_EQ(p.c, 0xEFu);
    EXPECT_EQ(p.b, 0xCDu);
    EXPECT_EQ(p.a, 0xABu);  // bit 24 and above are dropped
    EXPECT_EQ(p.c_low, 0xFu);
    EXPECT_EQ(p.c_high, 0xEu);
}

// The flips against the display's blank counter: only flips with a counter are compared, and
// never across a reset (the first flip after one is due N + 10 ticks on) or a flip without one.
TEST(AcidTest, FlipsAgainstTheFrameCounter) {
    AcidRun run;
    run.vblank_source = "kernel (DRM)";
    struct F {
        int64_t counter;
        bool after_reset;
    } flips[] = {{100, true}, {105, false}, {110, false}, {116, false}, {-1, false}, {130, false},
                 {135, false}, {152, true}, {157, false}, {161, false}};
    for (const F& f : flips) run.flips.push_back({0, 0, false, f.after_reset, f.counter});
    const AcidVblankCheck v = acid_vblank_check(run, 5);
    EXPECT_TRUE(v.available);
    EXPECT_EQ(v.source, "kernel (DRM)");
    EXPECT_EQ(v.gaps, (std::vector<int64_t>{5, 5, 6, 5, 5, 4}));
    EXPECT_EQ(v.compared, 6);
    EXPECT_EQ(v.exact, 4);
    EXPECT_EQ(v.late, 1);
    EXPECT_EQ(v.early, 1);
    // A display without a measured counter: nothing to compare.
    AcidRun modelled;
    modelled.flips.push_back({1, 0, true, true, -1});
    modelled.flips.push_back({2, 5, false, false, -1});
    EXPECT_FALSE(acid_vblank_check(modelled, 5).available);
}

class AcidRunTest : public AcidSimTest {
protected:
    AcidRun run_for(double seconds, unsigned n = 5, bool pulse = false, std::vector<std::pair<int, char>> keys = {},
                    KeyFlags* flags = nullptr) {
        AcidRunOptions o;
        o.params.half_period = n;
        o.params.pulse_train = pulse;
        o.seconds = seconds;
        o.driver = "0 Primary Display";
        o.mode = mode;
        o.keys = keys;
        o.flags = flags;
        AcidRun run;
        run_acid_test(o, &run);
        return run;
    }
};

// Nothing late at 60 and 144 Hz: the colour changes exactly every N blanks, black and white in turn.
TEST_F(AcidRunTest, EveryFlipOnTimeAt60And144Hz) {
    for (double hz : {60.0, 144.0}) {
        for (unsigned n : {1u, 5u}) {
            begin_at(hz);
            const AcidRun run = run_for(3.0, n);
            ASSERT_TRUE(run.ran);
            // The reset comes before the first tick: the first flip is due N + 10 ticks after it.
            ASSERT_FALSE(run.flips.empty());
            EXPECT_EQ(run.flips[0].tick, int32_t(10 + n)) << hz << " " << n;
            EXPECT_EQ(total_late(run.counts), 0) << hz << " " << n;
            EXPECT_EQ(run.counts.event_timeouts, 0) << hz << " " << n;
            EXPECT_EQ(run.counts.refused, 0) << hz << " " << n;
            EXPECT_GE(run.counts.flips, int(3.0 * hz / n) - 12) << hz << " " << n;
            for (int64_t g : gaps()) EXPECT_EQ(g, int64_t(n)) << hz << " " << n;
            for (size_t i = 0; i < run.flips.size(); ++i) EXPECT_EQ(run.flips[i].white, i % 2 == 0);
            const std::vector<sim::VisiblePage> pages = sim::visible_pages();
            ASSERT_GE(pages.size(), 3u);
            EXPECT_NE(pages[0].hash, pages[1].hash);
            EXPECT_TRUE(sim::message_boxes().empty());
            sim::end();
        }
    }
}

// Each injected cause counts under its own counter.
TEST_F(AcidRunTest, InjectedLatenessCountsByCause) {
    // Flips refused for 1 ms after every blank from 1 s to 2 s: refused, retried, never late.
    {
        sim::Config c;
        for (int k = 60; k < 120; ++k) {
            const int64_t at = int64_t(k * (1e9 / 60.0));
            c.display.flip_busy.push_back({at, at + 1000000});
        }
        begin_at(60, c);
        const AcidRun run = run_for(3.0);
        EXPECT_GE(run.counts.refused, 1);
        EXPECT_GE(run.counts.refused_retries, 1);
        EXPECT_LE(run.counts.refused_retries, 50);  // at most 1 ms of 20 us refusals
        EXPECT_EQ(total_late(run.counts), 0);
        for (int64_t g : gaps()) EXPECT_EQ(g, 5);
        sim::end();
    }
    // The retrace thread wakes 120 ms late once: it times out, the flip cycle's event waits time
    // out and their flips go out without a tick, which the display shows as wrong gaps.
    {
        sim::Config c;
        c.late_sleeps["retrace"][80] = 120000000;
        begin_at(60, c);
        const AcidRun run = run_for(3.0);
        EXPECT_EQ(run.counts.timed_out, 1);
        EXPECT_GE(run.counts.event_timeouts, 1);
        EXPECT_EQ(run.counts.tick_late, 0);
        int wrong = 0;
        for (int64_t g : gaps()) wrong += g != 5;
        EXPECT_GE(wrong, 1);
        sim::end();
    }
    // One slow blit (over six refresh intervals): the target tick has passed when the cycle
    // comes to wait, so the tick callback counts a tick-late flip, shown once late.
    {
        sim::Config c;
        c.display.on_visible = [](const sim::VisiblePage& p, const platform::Image&) {
            if (p.flip == 20) sim::config().display.blit_ns = 110000000;
            if (p.flip == 21) sim::config().display.blit_ns = 0;
        };
        begin_at(60, c);
        const AcidRun run = run_for(3.0);
        EXPECT_EQ(run.counts.tick_late, 1);
        EXPECT_GE(run.counts.tick_late_ticks, 1);
        EXPECT_EQ(run.counts.lm_late, 0);
        EXPECT_EQ(run.counts.event_timeouts, 0);
        EXPECT_EQ(total_late(run.counts), 1);
        EXPECT_GE(run.counts.longest_blit, 110.0);
        int longer = 0;
        for (int64_t g : gaps()) longer += g > 5;
        EXPECT_EQ(longer, 1);
        sim::end();
    }
}

// A flip that fails asks "Continue the Test?": Cancel ends the test with the results; "R"
// resets every counter without asking.
TEST_F(AcidRunTest, FailedFlipAsksAndCancelEnds) {
    sim::Config c;
    c.answers["Failure"] = platform::kCancel;
    begin_at(60, c);
    sim::config().display.flip_fail_from_ns = sim::now_ns() + 1000000000;
    const AcidRun run = run_for(5.0);
    EXPECT_TRUE(run.cancelled);
    bool asked = false;
    for (const sim::MessageBox& b : sim::message_boxes()) asked |= b.text == "Continue the Test?";
    EXPECT_TRUE(asked);
    EXPECT_GE(run.counts.flips, 8);  // the flips of the first second
    sim::end();

    begin_at(60);
    const AcidRun reset = run_for(2.0, 5, false, {{20, 'R'}});
    EXPECT_TRUE(sim::message_boxes().empty());
    EXPECT_LT(reset.counts.flips, 20);  // counted again from the reset
}

// The step value an earlier test left is cleared at the start: the status line begins with the
// retrace counters, and a digit typed during the run chooses another.
TEST_F(AcidRunTest, StepValueClearedAtTheStart) {
    begin_at(60);
    KeyFlags flags;
    flags.step = 3;
    const AcidRun run = run_for(2.0, 5, false, {{10, '4'}}, &flags);
    ASSERT_GE(run.status_lines.size(), 12u);
    EXPECT_EQ(run.status_lines[0], "         Timedout 0, Mult 0, Certain Errs 0         ");
    EXPECT_EQ(run.status_lines.back(), "         Late Flips 0, Last 0 ticks late         ");
    EXPECT_EQ(flags.step, 4);
}

// The pulse train: one counter value a millisecond on the board's ports, all three as outputs
// while the test runs and inputs again at its end.
TEST_F(AcidRunTest, PulseTrainAndItsRestore) {
    begin_at(60);
    ASSERT_TRUE(core::registry_write(nullptr, core::key_name(core::kKeyPioAddress), "300"));
    const AcidRun run = run_for(1.0, 5, true);
    EXPECT_TRUE(run.pulse_train);
    EXPECT_GE(run.pulses, 900u);
    const std::vector<std::string> calls = sim::dio_call_texts();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "ports_open 0x300");
    EXPECT_EQ(calls[1], "out 0x303 128");
    EXPECT_EQ(calls[calls.size() - 2], "out 0x303 155");
    // Port C carries the low byte of the count, one more each millisecond.
    std::vector<unsigned> c_values;
    for (const sim::OutputWrite& w : sim::output_writes())
        if (w.port == 2) c_values.push_back(w.value);
    ASSERT_GE(c_values.size(), 300u);
    for (size_t i = 1; i < 300; ++i) EXPECT_EQ(c_values[i], (c_values[i - 1] + 1) & 0xFF) << i;
    sim::end();

    // Through the board library: the four ports as outputs, the count split over them, and all
    // four back to input at the end.
    begin_at(60);
    ASSERT_TRUE(core::registry_write(nullptr, core::key_name(core::kKeyPioAddress), "InstaCal Board 0 PCI-DIO24"));
    const AcidRun board = run_for(0.5, 5, true);
    EXPECT_TRUE(board.pulse_train);
    const std::vector<std::string> bc = sim::dio_call_texts();
    ASSERT_GE(bc.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(bc.begin(), bc.begin() + 4),
              std::vector<std::string>({"config 0 10 1", "config 0 11 1", "config 0 12 1", "config 0 13 1"}));
    EXPECT_EQ(std::vector<std::string>(bc.end() - 4, bc.end()),
              std::vector<std::string>({"config 0 10 2", "config 0 11 2", "config 0 12 2", "config 0 13 2"}));
    EXPECT_EQ(bc[4], "bout 0 12 1");  // the first count: 1 on C low
    sim::end();

    // Without tuned values the test does not run, and the ports are back to input all the same.
    sim::Config m = simulated_machine(60);
    start(m);
    ASSERT_TRUE(core::registry_write(nullptr, core::key_name(core::kKeyPioAddress), "300"));
    ASSERT_TRUE(core::timebase_init(nullptr));
    const AcidRun none = run_for(1.0, 5, true);
    EXPECT_FALSE(none.ran);
    const std::vector<std::string> after = sim::dio_call_texts();
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[after.size() - 2], "out 0x303 155");
}

class AcidBatch : public test_support::ProgramRunTest {};

TEST_F(AcidBatch, TuneThenAcidTestWithPictures) {
    using tickwise_test::has_line;
    tickwise_test::TickwiseRun r =
        tickwise_test::run_tickwise({"--simulate", "--refresh", "144", "--tune", "640x480x32", "-settings", "s.reg"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = tickwise_test::run_tickwise(
        {"--simulate", "--refresh", "144", "--acid-test", "2", "-settings", "s.reg", "--plots", "p"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_line(r.out, "Video mode: 640x480 (480 lines) 32 bpp at 144 Hz, half period 5 ticks"));
    EXPECT_TRUE(has_line(r.out, "Total Late Flips for any reason 0"));
    EXPECT_TRUE(has_line(r.out, "Against the simulated display's blanks: "));
    EXPECT_EQ(tickwise_test::slurp("p/acid_flips.png").substr(1, 3), "PNG");
    EXPECT_EQ(tickwise_test::slurp("p/acid_status.png").substr(1, 3), "PNG");

    // A mode never tuned: the retrace thread's report, and the test does not run.
    r = tickwise_test::run_tickwise({"--simulate", "--acid-test", "1", "--mode", "800x600x32", "-settings", "s.reg"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has_line(r.out, "The acid test did not run."));
    r = tickwise_test::run_tickwise({"--simulate", "--acid-test", "1", "--half-period", "600", "-settings", "s.reg"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Period must be 0 < k < 600"), std::string::npos);
}

}  // namespace
