// The batch forms on the simulated machine, in virtual time: tickwise's own entry run in this
// process, and the tuning steps on a simulated display with faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/retrace.h"
#include "core/settings.h"
#include "core/timebase.h"
#include "platform/platform.h"
#include "tests/support/files.h"
#include "tests/support/program_run.h"
#include "tests/support/sim_fixture.h"
#include "utility/batch.h"
#include "utility/plots.h"
#include "tests/utility/tickwise_run.h"

namespace {

using tickwise_test::has_line;
using tickwise_test::run_tickwise;
using tickwise_test::slurp;
using tickwise_test::TickwiseRun;

class TickwiseBatch : public test_support::ProgramRunTest {};

// Each rate gets the values the operator would tune; at 240 Hz the automatic sleep of 1 is
// below the tuned values' range and the batch form types 3, as an operator has to.
TEST_F(TickwiseBatch, TunesTheModeAtEachRefreshRate) {
    struct Case {
        const char* hz;
        const char* mode;
        const char* key;
        const char* value;
    } cases[] = {
        {"60", "640x480x32", "640x480(480)_32bpp_60Hz", "13 16.967 480 16.667"},
        {"85", "640x480x32", "640x480(480)_32bpp_85Hz", "8 12.065 480 11.765"},
        {"144", "640x480x32", "640x480(480)_32bpp_144Hz", "3 7.244 480 6.944"},
        {"240", "640x480x32", "640x480(480)_32bpp_240Hz", "3 4.467 480 4.167"},
        // Rate 0, as item files name the display's own rate: measured at it, stored as 0.
        {"85", "800x600x8@0", "800x600(600)_8bpp_0Hz", "8 12.065 600 11.765"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hz) + " " + c.mode);
        const std::string file = std::string("s") + c.hz + c.mode + ".reg";
        TickwiseRun r = run_tickwise({"--simulate", "--refresh", c.hz, "--tune", c.mode, "-settings", file});
        EXPECT_EQ(r.status, utility::kTuneStored) << r.err;
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.front(),
                  "Time sources: display: simulated vertical blank (virtual time), measured; timer: simulated clock");
        EXPECT_EQ(r.out.back(), std::string("Stored <SOFTWARE\\Tickwise\\2\\0 Primary Display\\") + c.key + "> = \"" +
                                    c.value + "\"");
        const std::string stored = slurp(file);
        EXPECT_NE(stored.find(std::string("0 Primary Display\\") + c.key + "]\n@=\"" + c.value + "\""),
                  std::string::npos)
            << stored;
        EXPECT_NE(stored.find("@=\"0 Primary Display\""), std::string::npos) << "the video driver is stored";
        EXPECT_EQ(has_line(r.out, "using 3, as an operator would type it"), std::string(c.hz) == "240");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(TickwiseBatch, NoSuchModeOrBadArguments) {
    TickwiseRun r = run_tickwise({"--simulate", "--tune", "641x480x32"});
    EXPECT_EQ(r.status, utility::kTuneNoMode);
    EXPECT_TRUE(has_line(r.out, "No video mode 641x480x32 on \"0 Primary Display\""));
    r = run_tickwise({"--simulate", "--tune", "640x480x32@85"});  // the display runs at 60 Hz
    EXPECT_EQ(r.status, utility::kTuneNoMode);
    r = run_tickwise({"--simulate", "--tune", "640by480"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--tune needs a mode WxHxBPP"), std::string::npos) << r.err;
    r = run_tickwise({"--simulate", "--refresh", "1000", "--tune", "640x480x32"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--refresh needs a rate from 20 to 500 Hz"), std::string::npos) << r.err;
    r = run_tickwise({"--timer-test", "-3"});
    EXPECT_EQ(r.status, 2);
}

TEST_F(TickwiseBatch, TimerTestAndPlots) {
    TickwiseRun r = run_tickwise({"--simulate", "--timer-test", "2", "--plots", "plots"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_GE(r.out.size(), 4u);
    EXPECT_EQ(r.out[1], "Minimum timer resolution: 1 ms");
    EXPECT_EQ(r.out[2], "High performance timer frequency: 1000000000 Hz");
    // The simulated timer's jitter spreads the intervals around 1 ms.
    EXPECT_EQ(r.out[3].rfind("Mean: 1.00ms, Standard Deviation: 0.", 0), 0u) << r.out[3];
    EXPECT_TRUE(has_line(r.out, "1.0ms "));
    EXPECT_TRUE(has_line(r.out, "0.9ms "));
    EXPECT_TRUE(has_line(r.out, "Plot: plots/timer_histogram.png"));
    EXPECT_EQ(slurp("plots/timer_histogram.png").substr(1, 3), "PNG");

    r = run_tickwise({"--simulate", "--tune", "640x480x32", "--plots", "plots"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* name : {"plots/refresh_intervals.png", "plots/retrace_ticks.png"}) {
        EXPECT_TRUE(has_line(r.out, std::string("Plot: ") + name)) << name;
        EXPECT_EQ(slurp(name).substr(1, 3), "PNG") << name;
    }
}

// Five frames of 30 ticks in a mode tuned by tickwise (the rate filled in), and a mode not tuned.
std::string five_frames(const std::string& hz) {
    return "<ep> <azk> <vm 640,480,480,32," + hz + "> <fd 30> <eop>\n"
           "0 \"A\" / \"B\" / \"C\" / \"D\" / \"E\" ;\n"
           "99 \"End\" <l> ;\n";
}
const char* const kUntunedMode =
    "<ep> <azk> <vm 800,600,600,32,85> <fd 30> <eop>\n"
    "0 \"A\" / \"B\" ;\n"
    "99 \"End\" <l> ;\n";

// What tickwise stores is what stimora runs with: every frame at its tick, and a mode that was
// not tuned is refused.
TEST_F(TickwiseBatch, TunedSettingsRunTheRunnerFrameExact) {
    struct Case {
        const char* refresh;  // of both simulated machines
        const char* mode_hz;  // the rate in the mode's key
    } cases[] = {{"85", "85"}, {"59.94", "60"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refresh);
        const std::string settings = std::string("lab") + c.refresh + ".reg";
        TickwiseRun t = run_tickwise({"--simulate", "--refresh", c.refresh, "--tune", "640x480x32", "-settings", settings});
        ASSERT_EQ(t.status, 0) << t.err;
        test_support::write_file("exp.itm", five_frames(c.mode_hz));
        test_support::Result r = test_support::run_stimora({"--simulate", "--refresh", c.refresh, "-settings", settings,
                                                            "--frames-log", "frames.log", "-run", "exp.itm"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<long long> ticks;
        std::vector<double> times;
        std::vector<std::string> names;
        std::istringstream log(slurp("frames.log"));
        const double refresh_ms = 1000.0 / std::strtod(c.refresh, nullptr);
        for (std::string line; std::getline(log, line);) {
            long long tick = 0;
            double ms = 0;
            char name[64] = {};
            ASSERT_EQ(sscanf(line.c_str(), "%lld %lf \"%63[^\"]\"", &tick, &ms, name), 3) << line;
            ticks.push_back(tick);
            times.push_back(ms);
            names.push_back(name);
        }
        ASSERT_EQ(names, (std::vector<std::string>{"A", "B", "C", "D", "E", "End"}));
        // Each frame its 30 ticks after the one before, at the start of its refresh.
        for (size_t i = 1; i < 5; ++i) {
            EXPECT_EQ(ticks[i] - ticks[i - 1], 30) << names[i];
            EXPECT_NEAR(times[i] - times[i - 1], 30 * refresh_ms, 0.002) << names[i];
        }
        for (const std::string& l : r.out) EXPECT_EQ(l.find("Display error"), std::string::npos) << l;
    }

    test_support::write_file("untuned.itm", kUntunedMode);
    test_support::Result r = test_support::run_stimora({"--simulate", "--refresh", "85", "-settings", "lab85.reg",
                                                        "-run", "untuned.itm"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Could not find Registry Key <SOFTWARE\\Tickwise\\2\\0 Primary Display\\800x600(600)_32bpp_85Hz>"),
              std::string::npos)
        << r.err;
}

// ---- The steps on a simulated display with faults ----

class TuneSim : public SimTest {
protected:
    void begin(sim::Config c) {
        start(c);
        ASSERT_TRUE(core::timebase_init(nullptr));
    }
    int tune(utility::TuneReport* report) {
        utility::TuneRequest req;
        req.mode = {640, 480, 32, -1};
        return utility::tune_mode(req, report);
    }
    static bool box_with_caption(const std::string& caption) {
        for (const sim::MessageBox& b : sim::message_boxes())
            if (b.caption == caption) return true;
        return false;
    }
};

// A flip that does not wait is caught by the refresh determination; reading between flips
// repairs it.
TEST_F(TuneSim, CheatingDriverCaughtAndRepairedByReadingBetweenFlips) {
    sim::Config c = utility::simulated_machine(60);
    c.display.cheating_flip = true;
    begin(c);
    utility::TuneReport report;
    EXPECT_EQ(tune(&report), utility::kTuneNotTuned);
    EXPECT_TRUE(box_with_caption("Suspicious Behavior Alert"));
    EXPECT_TRUE(report.refresh.cheating);
    EXPECT_LT(report.refresh.timer.check_interval, 0.1);
    EXPECT_TRUE(report.value.empty());
    std::string v;
    EXPECT_FALSE(core::registry_read(nullptr, report.key, &v)) << "nothing stored";

    sim::clear_message_boxes();
    ASSERT_TRUE(core::registry_write(nullptr, core::key_name(core::kKeyRefreshCycles), "100 5 0 1"));
    utility::TuneReport repaired;
    EXPECT_EQ(tune(&repaired), utility::kTuneStored);
    EXPECT_FALSE(box_with_caption("Suspicious Behavior Alert"));
    EXPECT_NEAR(repaired.refresh.interval_ms, 1000.0 / 60, 0.01);
    EXPECT_EQ(repaired.value, "13 16.967 480 16.667");
}

// Late wakes of the retrace thread at chosen ticks: 5 ms late gives a time-out (-4), 25 ms late
// a time-out past a whole refresh (-5); the counts, the listing and the tuning's refusal say so.
TEST_F(TuneSim, LateWakesCountedInTheRetraceTest) {
    sim::Config c = utility::simulated_machine(60);
    c.late_sleeps["retrace"] = {{100, 5000000}, {200, 25000000}};
    begin(c);
    utility::RetraceTestResult r;
    utility::RetraceTestOptions o;
    const core::VideoMode mode{640, 480, 480, 32, 60};
    ASSERT_TRUE(utility::run_retrace_test("0 Primary Display", 0, mode, {13, 16.967, 480, 16.667}, o, &r));
    EXPECT_EQ(r.timed_out, 2);
    EXPECT_EQ(r.multiple_misses, 1);
    EXPECT_EQ(r.repeated_timeouts, 0);
    EXPECT_EQ(r.listing.timed_out, 2);
    EXPECT_EQ(r.listing.certain, 1);
    int late = 0;
    for (const utility::RetraceTestResult::Tick& t : r.trace) {
        if (t.outcome == -3) continue;
        ++late;
        EXPECT_GT(t.slept_ms, 17.0) << "the sleep lasted past the time-out";
        EXPECT_EQ(t.outcome, t.slept_ms > 30.0 ? -5 : -4);
    }
    EXPECT_EQ(late, 2);
    bool marked = false;
    for (const std::string& l : r.listing.lines) marked = marked || l.find(" ######") != std::string::npos;
    EXPECT_TRUE(marked);

    // The whole tuning refuses to store values that missed retraces.
    utility::TuneReport report;
    EXPECT_EQ(tune(&report), utility::kTuneNotTuned);
    EXPECT_TRUE(report.value.empty());
}

// The polling loops give up: a flip that never becomes visible ends the display test after
// 1000 ms with a message, and nothing is tuned.
TEST_F(TuneSim, StuckFlipGivesUpAfterASecond) {
    sim::Config c = utility::simulated_machine(60);
    c.display.flip_busy = {{0, INT64_MAX}};
    begin(c);
    const int64_t t0 = sim::now_ns();
    utility::TuneReport report;
    EXPECT_EQ(tune(&report), utility::kTuneNoMode);
    EXPECT_TRUE(box_with_caption("Failure"));
    EXPECT_LT(sim::now_ns() - t0, int64_t(3) * 1000000000) << "each wait is bounded";
    EXPECT_FALSE(sim::display_state().exclusive) << "the screen is given back";
}

// A blank that never ends stops the retrace thread's ticks: the test ends on its own.
TEST_F(TuneSim, RetraceTestEndsWhenTicksStop) {
    sim::Config c = utility::simulated_machine(60);
    c.display.endless_blank_from_ns = int64_t(1500) * 1000000;  // half a second into the run
    c.display.poll_ns = 200000;                                  // fewer polls of the endless blank
    begin(c);
    utility::RetraceTestResult r;
    utility::RetraceTestOptions o;
    o.ticks = 60;
    const core::VideoMode mode{640, 480, 480, 32, 60};
    const int64_t t0 = sim::now_ns();
    utility::run_retrace_test("0 Primary Display", 0, mode, {13, 16.967, 480, 16.667}, o, &r);
    EXPECT_LT(sim::now_ns() - t0, int64_t(20) * 1000000000);
    EXPECT_TRUE(box_with_caption("Failure"));
    EXPECT_FALSE(core::retrace_running());
    EXPECT_FALSE(sim::display_state().exclusive);
}

// The pictures shown: the display test's text centred on the dark blue background, then the
// retrace test's statistics.
TEST_F(TuneSim, PicturesOfTheDisplayAndRetraceTests) {
    sim::Config c = utility::simulated_machine(60);
    c.display.keep_pixels = true;
    begin(c);
    utility::TuneReport report;
    ASSERT_EQ(tune(&report), utility::kTuneStored);
    const std::vector<sim::VisiblePage> pages = sim::visible_pages();
    ASSERT_GT(pages.size(), 100u);
    struct Ink {
        int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
        int other = 0;  // pixels neither background nor text
    };
    auto ink_of = [](const platform::Image& img) {
        Ink k;
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) {
                const uint32_t colour = platform::image_colour_of(img, platform::image_get_pixel(img, x, y));
                if (colour == 0x000040) continue;
                if (colour != 0xE0C000) {
                    ++k.other;
                    continue;
                }
                k.left = std::min(k.left, x), k.right = std::max(k.right, x + 1);
                k.top = std::min(k.top, y), k.bottom = std::max(k.bottom, y + 1);
            }
        return k;
    };
    const platform::Image& first = *pages.front().pixels;
    ASSERT_EQ(first.width, 640);
    const Ink text = ink_of(first);
    EXPECT_EQ(text.other, 0);
    ASSERT_GT(text.right, text.left) << "the text is drawn";
    EXPECT_NEAR((text.left + text.right) / 2.0, 320.0, 2.0) << "centred across";
    EXPECT_NEAR((text.top + text.bottom) / 2.0, 240.0, 12.0) << "centred down";
    EXPECT_GT(text.bottom - text.top, 24) << "48 pixels high";

    // The last page is a frame of the retrace test: its lines from the top.
    const Ink stats = ink_of(*pages.back().pixels);
    EXPECT_EQ(stats.other, 0);
    EXPECT_LT(stats.top, 20);
    EXPECT_GT(stats.bottom, 7 * 32) << "eight lines";
}

// The millisecond callback with the frames: alone (the advanced millisecond callback test) or
// beside the retrace thread; its intervals come out around 1 ms.
TEST_F(TuneSim, MillisecondCallbackWithTheFrames) {
    begin(utility::simulated_machine(60));
    const core::VideoMode mode{640, 480, 480, 32, 60};
    for (bool retrace : {false, true}) {
        SCOPED_TRACE(retrace);
        utility::RetraceTestOptions o;
        o.retrace = retrace;
        o.ms_callback = true;
        o.ticks = 120;
        utility::RetraceTestResult r;
        ASSERT_TRUE(utility::run_retrace_test("0 Primary Display", 0, mode, {13, 16.967, 480, 16.667}, o, &r));
        const utility::IntervalStats st = utility::interval_stats(r.bins);
        EXPECT_GT(st.n, 1500u) << "two seconds of callbacks";
        EXPECT_NEAR(st.mean_ms, 1.0, 0.01);
        EXPECT_GE(r.frames, 55);
        EXPECT_EQ(r.listing.ticks > 0, retrace);
        EXPECT_FALSE(core::mscallback_active());
    }
}

// A mode switch that is refused: the screen is given back and the mode is reported missing.
TEST_F(TuneSim, RefusedModeSwitch) {
    sim::Config c = utility::simulated_machine(60);
    c.display.set_mode_fail_code = platform::kDisplayErrInvalidMode;
    begin(c);
    utility::TuneReport report;
    EXPECT_EQ(tune(&report), utility::kTuneNoMode);
    EXPECT_TRUE(box_with_caption("Error"));
    const std::vector<std::string> calls = sim::display_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "release_exclusive");
}

}  // namespace
