// The timing log, plot and summary of a dry run, the time-source lines at a run's start, and
// --strict-timing.
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "runner/present/timing_log.h"
#include "runner/shell/command_line.h"
#include "runner/shell/timing_plot.h"
#include "tests/runner/shell/shell_fixture.h"

namespace {

using Lines = std::vector<std::string>;
using shell_test::read_lines;
using shell_test::Result;
using shell_test::run_stimora;

// Item 0 has five frames of 30 ticks each and item 99 adds one more, which makes the six visible
// frames that the tests count.
const char* const kFiveFrames =
    "<ep> <azk> <vm 640,480,480,8,0> <fd 30> <eop>\n"
    "0 \"A\" / \"B\" / \"C\" / \"D\" / \"E\" ;\n"
    "99 \"End\" <l> ;\n";

// One line of the timing log, with times in ms. The tick and scheduled time stand before the
// quoted frame name; the item, onset and error stand after it.
struct Onset {
    long long tick = 0;
    double scheduled = 0, onset = 0, error = 0;
    std::string name;
    int item = 0;
};

// Lines starting with '#' are added to header, which is not cleared first, so a second call with
// the same vector appends to it.
std::vector<Onset> onsets_of(const std::string& path, Lines* header) {
    std::vector<Onset> out;
    for (const std::string& l : read_lines(path)) {
        if (l.rfind("#", 0) == 0) {
            header->push_back(l);
            continue;
        }
        Onset o;
        char name[256] = {};
        // The name lies between the first and the last quote, so it may hold spaces or quotes
        // itself. The numbers are then scanned in two parts, on either side of it. Equal positions
        // mean that the line has fewer than two quotes.
        const size_t q1 = l.find('"'), q2 = l.rfind('"');
        EXPECT_NE(q1, q2) << l;
        std::snprintf(name, sizeof name, "%s", l.substr(q1 + 1, q2 - q1 - 1).c_str());
        o.name = name;
        EXPECT_EQ(std::sscanf(l.c_str(), "%lld %lf", &o.tick, &o.scheduled), 2) << l;
        EXPECT_EQ(std::sscanf(l.c_str() + q2 + 1, " %d %lf %lf", &o.item, &o.onset, &o.error), 3) << l;
        out.push_back(o);
    }
    return out;
}

class TimingLog : public test_support::ProgramRunTest {};

// The same run is seen three ways, in the printed summary, the timing log and the frames log, and
// they must agree on the frames shown.
TEST_F(TimingLog, ADryRunLogsEveryVisibleFrameOnTimeAndSaysWhereItsTimesCameFrom) {
    shell_test::write_file("five.itm", kFiveFrames);
    Result r = run_stimora({"--simulate", "--frames-log", "frames.log", "--timing-log", "timing.log", "--timing-plot",
                            "timing.png", "five.itm"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The run names its sources before its first item.
    auto display = std::find(r.out.begin(), r.out.end(), "display: simulated");
    ASSERT_NE(display, r.out.end());
    ASSERT_NE(display + 1, r.out.end());
    EXPECT_EQ(*(display + 1), "input: simulated");
    EXPECT_EQ(r.out.back(), "timing: 6 frames, 0 late, 0 blanks missed, onset error median 0.0 ms, max 0.0 ms, 6 page flips");

    Lines header;
    const std::vector<Onset> onsets = onsets_of("timing.log", &header);
    EXPECT_EQ(header, (Lines{"# display: simulated", "# input: simulated",
                             "# tick scheduled_ms \"frame\" item onset_ms onset_error_ms",
                             "# flips: 6 page flips, 0 copies"}));
    // One line per visible frame, in the frames log's order; every frame on its blank (the
    // only difference is the retrace thread's poll step, a few microseconds).
    const Lines frames = read_lines("frames.log");
    // An ASSERT, since the loop below reads the expected names by the index of an onset.
    ASSERT_EQ(onsets.size(), frames.size());
    const Lines names = {"A", "B", "C", "D", "E", "End"};
    for (size_t i = 0; i < onsets.size(); ++i) {
        EXPECT_EQ(onsets[i].name, names[i]);
        EXPECT_LE(std::fabs(onsets[i].error), 0.010) << i;
        // The three numbers were rounded when they were written as text, so the error equals onset
        // minus scheduled only to within that rounding.
        EXPECT_NEAR(onsets[i].onset - onsets[i].scheduled, onsets[i].error, 0.0015);
        // Holds for B to E only: A has no frame before it, and End belongs to another item, so its
        // distance from E is not set by the 30 ticks of a frame.
        if (i > 0 && i < 5) {
            EXPECT_EQ(onsets[i].tick - onsets[i - 1].tick, 30) << names[i];
        }
    }
    EXPECT_TRUE(std::filesystem::exists("timing.png"));
}

// The first run, without load, is there to find the tick of B's flip. The second run plays the
// same items, so the load can be placed two ticks before that.
TEST_F(TimingLog, ALateFrameShowsItsLatenessInTheLogTheSummaryAndThePlot) {
    shell_test::write_file("five.itm", kFiveFrames);
    Result plain = run_stimora({"--simulate", "--timing-log", "plain.log", "five.itm"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    Lines header;
    const std::vector<Onset> before = onsets_of("plain.log", &header);
    // Guards the use of before[1] for the load's tick.
    ASSERT_EQ(before.size(), 6u);
    // The retrace thread loses 50 ms just before B's flip: B is shown two refreshes late.
    const std::string load = "50@" + std::to_string(before[1].tick - 2);
    Result loaded =
        run_stimora({"--simulate", "--load", load, "--timing-log", "loaded.log", "--timing-plot", "loaded.png", "five.itm"});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    const std::vector<Onset> after = onsets_of("loaded.log", &header);
    ASSERT_EQ(after.size(), 6u);
    // A is shown before the load strikes, so it must still be on time.
    EXPECT_LE(std::fabs(after[0].error), 0.010);
    // Only a lower bound: the exact number of refreshes lost is not held to.
    EXPECT_GT(after[1].error, 16.0) << "B was late by whole refreshes";
    const std::string& summary = loaded.out.back();
    EXPECT_EQ(summary.rfind("timing: 6 frames, ", 0), 0u) << summary;
    // The space before the 0 matters: without it a count such as "10 late" would match as well.
    EXPECT_EQ(summary.find(" 0 late"), std::string::npos) << summary;

    // The plot: a picture with the late frame's dot in red.
    png_image png;
    // libpng's simplified reader needs a cleared structure with its version set before the first
    // call.
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&png, "loaded.png"));
    // Must come after the begin call, which fills in the file's own format, and before
    // PNG_IMAGE_SIZE, which depends on it: 900 x 400 pixels of 3 bytes make 1,080,000.
    png.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(png));
    ASSERT_TRUE(png_image_finish_read(&png, nullptr, rgb.data(), 0, nullptr));
    EXPECT_EQ(png.width, 900u);
    EXPECT_EQ(png.height, 400u);
    size_t red = 0;
    // Steps through whole pixels of three bytes and counts exact matches of the late dot's colour.
    // A new colour in the plot has to be changed here too.
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) red += rgb[i] == 0xD0 && rgb[i + 1] == 0x20 && rgb[i + 2] == 0x20;
    EXPECT_GT(red, 0u);
}

// The range is the first of 1, 2, 5, 10, 20, 50 and so on that covers the error: 16.7 gives 20 and
// 33.4 gives 50. It does not fall below 1, so a run without any error still has an axis.
TEST(TimingPlot, TheAxisCoversTheLargestErrorInRoundSteps) {
    const std::pair<double, double> cases[] = {{0.0, 1.0}, {0.9, 1.0}, {1.2, 2.0}, {3.0, 5.0},
                                               {7.0, 10.0}, {16.7, 20.0}, {33.4, 50.0}, {120.0, 200.0}};
    for (auto [err, range] : cases) EXPECT_EQ(runner::plot_range_ms(err), range) << err;
}

TEST(TimingCommandLine, TheTimingOptionsNeedARun) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string log, plot;
        bool strict;
    };
    // --check starts no run, so a timing option beside it is refused, whichever order they come
    // in. The last case fails for another reason: --timing-plot has no file name after it.
    const Case cases[] = {
        {{"--simulate", "--timing-log", "t.log", "--timing-plot", "t.png", "--strict-timing", "a.itm"}, true, "t.log",
         "t.png", true},
        {{"--timing-log", "t.log", "a.itm"}, true, "t.log", "", false},  // a run on this machine's display
        {{"--check", "a.itm", "--timing-log", "t.log"}, false, "", "", false},
        {{"--check", "a.itm", "--strict-timing"}, false, "", "", false},
        {{"--simulate", "a.itm", "--timing-plot"}, false, "", "", false},
    };
    for (const Case& c : cases) {
        runner::CommandLine cl;
        std::string error;
        EXPECT_EQ(runner::parse_command_line(c.args, &cl, &error), c.ok) << c.args[0] << " " << error;
        // A refused command line must give a reason; its fields are not compared.
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(cl.timing_log, c.log);
        EXPECT_EQ(cl.timing_plot, c.plot);
        EXPECT_EQ(cl.strict_timing, c.strict);
    }
}

// A display that keeps no flip records and says nothing of its time source (as a backend with
// a modelled blank does): the run warns, and --strict-timing refuses it.
class ModelledDisplay : public SimTest {};

// Both modes print the warning. Only strict turns it into a refusal, with a false return and a
// closing line that says why.
TEST_F(ModelledDisplay, StrictTimingRefusesARunOnModelledOnsets) {
    start();
    for (bool strict : {false, true}) {
        // Lines left from the round before would shift the fixed positions checked below.
        runner::diag_clear();
        runner::timing_options() = runner::TimingOptions{"", strict};
        EXPECT_EQ(runner::timing_run_start(), !strict);
        const Lines lines = runner::diag_lines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "display: none");
        EXPECT_EQ(lines[2], "*** display onsets are modelled, not measured");
        if (strict) {
            EXPECT_EQ(lines.back(), "*** --strict-timing: the run does not start on modelled display onsets");
        }
        // Called in both rounds, even when the start was refused, so that the next one begins
        // afresh.
        runner::timing_run_end();
    }
    // The options are shared by the whole process; left strict, they could make a later test's run
    // refuse to start.
    runner::timing_options() = runner::TimingOptions{};
}

}  // namespace
