/*
 * Passes argument lists to the command line parser, which fills a CommandLine and an error text,
 * and compares them with tables of expected values. A refused list has to return false with an
 * error text, and its other fields are then not looked at. The table tests use a fresh CommandLine
 * for each row, so no switch carries over to the next. Together the tables fix which switches may
 * be combined for a run, a check, a simulated run and the work on results.
 */
#include "runner/shell/command_line.h"

#include <gtest/gtest.h>

namespace {

// Buffers of 0 and a display of -1 are the values that remain when the switch is left out. In
// refused rows the fields after ok are filler.
struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string run_file;
    std::string subject;
    int buffers;
    int display;
    std::string check;
    std::string settings;
};

TEST(CommandLine, Table) {
    // After -run the rest of the line is the file name, even words that look like switches: -run
    // /lab/x -display 1 gives the name "/lab/x -display 1" and leaves display at -1. So other
    // switches have to come before -run. Without it, plain words side by side are joined with a
    // blank, but words parted by a switch, as in a.rtf -buffer 2 b.rtf, are refused.
    const Case cases[] = {
        {{}, true, "", "", 0, -1, "", ""},
        {{"exp-1.rtf"}, true, "exp-1.rtf", "", 0, -1, "", ""},  // a '-' inside a name is no switch
        {{"-subjid", "S01", "-run", "/lab/my", "exp.rtf"}, true, "/lab/my exp.rtf", "S01", 0, -1, "", ""},
        {{"-buffer", "3", "-display", "1", "a.rtf"}, true, "a.rtf", "", 3, 1, "", ""},
        {{"--check", "a.rtf", "-settings", "s.reg"}, true, "", "", 0, -1, "a.rtf", "s.reg"},
        {{"-run", "-odd-name.rtf"}, true, "-odd-name.rtf", "", 0, -1, "", ""},
        {{"-run"}, false, "", "", 0, -1, "", ""},
        {{"-buffer"}, false, "", "", 0, -1, "", ""},
        {{"-buffer", "three"}, false, "", "", 0, -1, "", ""},
        {{"-display", "1x"}, false, "", "", 0, -1, "", ""},
        {{"-verbose"}, false, "", "", 0, -1, "", ""},
        {{"my", "exp.rtf"}, true, "my exp.rtf", "", 0, -1, "", ""},  // words in a row: one name with blanks
        {{"\"/lab/my exp.rtf\""}, true, "/lab/my exp.rtf", "", 0, -1, "", ""},    // quotes stripped
        {{"-run", "\"/lab/a-b.rtf\""}, true, "/lab/a-b.rtf", "", 0, -1, "", ""},
        {{"-subjid", "S01", "-run", "/lab/x", "-display", "1"}, true, "/lab/x -display 1", "S01", 0, -1, "", ""},
        {{"-buffer", "2", "/lab/exp-display-1.rtf"}, true, "/lab/exp-display-1.rtf", "", 2, -1, "", ""},
        {{"a.rtf", "-buffer", "2", "b.rtf"}, false, "", "", 0, -1, "", ""},
        {{"a.rtf", "-run", "b.rtf"}, false, "", "", 0, -1, "", ""},
        {{"--check", "a.rtf", "b.rtf"}, false, "", "", 0, -1, "", ""},
        {{"--check"}, false, "", "", 0, -1, "", ""},
    };
    for (const Case& c : cases) {
        // Used in the failure messages: the arguments as one line, since the rows have no names.
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        runner::CommandLine cl;
        std::string error;
        // ASSERT ends the whole test at the first row judged wrongly, because the checks that
        // follow would then compare filler.
        ASSERT_EQ(runner::parse_command_line(c.args, &cl, &error), c.ok) << joined << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << joined;
            continue;
        }
        EXPECT_EQ(cl.run_file, c.run_file) << joined;
        EXPECT_EQ(cl.subject_id, c.subject) << joined;
        EXPECT_EQ(cl.buffers, c.buffers) << joined;
        EXPECT_EQ(cl.display, c.display) << joined;
        EXPECT_EQ(cl.check_file, c.check) << joined;
        EXPECT_EQ(cl.settings_file, c.settings) << joined;
    }
}

TEST(CommandLine, SimulatedRun) {
    struct SimCase {
        std::vector<std::string> args;
        bool ok;
        std::string run_file;
        std::string frames_log;
        std::string frames_dir;
        int refresh_hz;
        int load_ms;
        std::vector<int> load_ticks;
    };
    // --load takes milliseconds, an @ and a list of ticks: 50@90,12,300 gives load_ms 50 and the
    // ticks in the order written, not sorted. 60000 ms still passes, while 0 and 60001 are
    // refused. A comma at the end, a negative tick or a missing list also refuses the line.
    // Without --refresh the rate is 60.
    const SimCase cases[] = {
        {{"--simulate", "a.rtf"}, true, "a.rtf", "", "", 60, 0, {}},
        {{"--simulate", "--frames-log", "f.log", "--frames-dir", "pics", "--refresh", "144", "-run", "my", "a.rtf"},
         true, "my a.rtf", "f.log", "pics", 144, 0, {}},
        {{"--simulate", "--load", "50@90,12,300", "a.rtf"}, true, "a.rtf", "", "", 60, 50, {90, 12, 300}},
        {{"--simulate"}, false, "", "", "", 0, 0, {}},                                  // no file
        {{"--simulate", "--check", "a.rtf"}, false, "", "", "", 0, 0, {}},
        {{"--frames-log", "f.log", "a.rtf"}, false, "", "", "", 0, 0, {}},              // needs --simulate
        {{"--load", "5@1", "a.rtf"}, false, "", "", "", 0, 0, {}},
        {{"--simulate", "--refresh", "0", "a.rtf"}, false, "", "", "", 0, 0, {}},
        {{"--simulate", "--refresh", "fast", "a.rtf"}, false, "", "", "", 0, 0, {}},
        {{"--simulate", "--load", "50", "a.rtf"}, false, "", "", "", 0, 0, {}},         // no ticks
        {{"--simulate", "--load", "0@5", "a.rtf"}, false, "", "", "", 0, 0, {}},
        {{"--simulate", "--load", "50@5,", "a.rtf"}, false, "", "", "", 0, 0, {}},
        {{"--simulate", "--load", "50@-5", "a.rtf"}, false, "", "", "", 0, 0, {}},
        // The lost CPU time is bounded: it costs real time to simulate.
        {{"--simulate", "--load", "60000@5", "a.rtf"}, true, "a.rtf", "", "", 60, 60000, {5}},
        {{"--simulate", "--load", "60001@5", "a.rtf"}, false, "", "", "", 0, 0, {}},
        {{"--simulate", "--load", "2147483647@1", "a.rtf"}, false, "", "", "", 0, 0, {}},
    };
    for (const SimCase& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        runner::CommandLine cl;
        std::string error;
        ASSERT_EQ(runner::parse_command_line(c.args, &cl, &error), c.ok) << joined << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << joined;
            continue;
        }
        EXPECT_TRUE(cl.simulate) << joined;
        EXPECT_EQ(cl.run_file, c.run_file) << joined;
        EXPECT_EQ(cl.frames_log, c.frames_log) << joined;
        EXPECT_EQ(cl.frames_dir, c.frames_dir) << joined;
        EXPECT_EQ(cl.refresh_hz, c.refresh_hz) << joined;
        EXPECT_EQ(cl.load_ms, c.load_ms) << joined;
        EXPECT_EQ(cl.load_ticks, c.load_ticks) << joined;
    }
}

// --ignore-unknown-rtf goes with a check, a dry run or a run.
TEST(CommandLine, IgnoreUnknownRtf) {
    struct IgnoreCase {
        std::vector<std::string> args;
        bool ok;
        bool ignore;
    };
    // The switch may stand before --check or after --simulate, but it comes before -run, which
    // would take it as part of the file name.
    const IgnoreCase cases[] = {
        {{"--check", "a.rtf"}, true, false},
        {{"--ignore-unknown-rtf", "--check", "a.rtf"}, true, true},
        {{"--simulate", "--ignore-unknown-rtf", "-run", "a.rtf"}, true, true},
        {{"--ignore-unknown-rtf", "-run", "a.rtf"}, true, true},
        {{"--ignore-unknown-rtf", "a.rtf"}, true, true},
        {{"--ignore-unknown-rtf"}, false, false},  // nothing to convert
    };
    for (const IgnoreCase& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        runner::CommandLine cl;
        std::string error;
        ASSERT_EQ(runner::parse_command_line(c.args, &cl, &error), c.ok) << joined << error;
        // An error that names the switch shows that the refusal comes from its own rule and not
        // from another check.
        if (c.ok) EXPECT_EQ(cl.ignore_unknown_rtf, c.ignore) << joined;
        else EXPECT_NE(error.find("--ignore-unknown-rtf"), std::string::npos) << error;
    }
}

TEST(CommandLine, SeedOfASimulatedRun) {
    struct SeedCase {
        std::vector<std::string> args;
        bool ok;
        unsigned long long seed;
    };
    // 18446744073709551615 is 2^64 - 1, the largest seed; the next number has to be refused and
    // not wrapped to 0. A -1 is refused as well, though the C function strtoull would take it and
    // return that same largest value. Without --seed the value is 0.
    const SeedCase cases[] = {
        {{"--simulate", "a.rtf"}, true, 0},
        {{"--simulate", "--seed", "18446744073709551615", "a.rtf"}, true, 18446744073709551615ull},
        {{"--seed", "5", "a.rtf"}, false, 0},  // needs --simulate
        {{"--simulate", "--seed", "-1", "a.rtf"}, false, 0},
        {{"--simulate", "--seed", "18446744073709551616", "a.rtf"}, false, 0},
        {{"--simulate", "--seed", "7x", "a.rtf"}, false, 0},
        {{"--simulate", "--seed"}, false, 0},
    };
    for (const SeedCase& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        runner::CommandLine cl;
        std::string error;
        ASSERT_EQ(runner::parse_command_line(c.args, &cl, &error), c.ok) << joined << error;
        if (c.ok) EXPECT_EQ(cl.seed, c.seed) << joined;
        else EXPECT_FALSE(error.empty()) << joined;
    }
}

// --export and --report work on results alone; -o and --force belong to them.
TEST(CommandLine, ResultsCommands) {
    struct ResultsCase {
        std::vector<std::string> args;
        std::string error;  // "" accepted
    };
    // The texts are compared exactly, so a change of wording has to be made here too. --timing-log
    // also goes with a report, while --timing-plot and --strict-timing share one message and need
    // a run. -o goes with both results switches, --force with --export alone.
    const ResultsCase cases[] = {
        {{"--export", "a.azk"}, ""},
        {{"--export", "a.dtp", "-o", "out.csv", "--force"}, ""},
        {{"--report", "a.csv", "-o", "dir"}, ""},
        {{"--report", "a.csv", "--timing-log", "a.timing.log"}, ""},  // the log the report reads
        {{"--export", "a.azk", "--timing-log", "t.log"}, "--timing-log needs a run or --report"},
        {{"--report", "a.csv", "--timing-plot", "t.png"}, "--timing-plot and --strict-timing need a run"},
        {{"--export", "a.azk", "--strict-timing"}, "--timing-plot and --strict-timing need a run"},
        {{"--simulate", "--subject-model", "errors=0.1", "a.rtf"}, ""},
        {{"--export", "a.azk", "--report", "a.csv"}, "--export and --report both given"},
        {{"--export", "a.azk", "a.rtf"}, "--export takes no run or check"},
        {{"--report", "a.csv", "--simulate"}, "--report takes no run or check"},
        {{"-o", "out.csv", "a.rtf"}, "-o needs --export or --report"},
        {{"--report", "a.csv", "--force"}, "--force needs --export"},
        {{"--subject-model", "errors=0.1", "a.rtf"}, "--subject-model needs --simulate"},
        {{"--export"}, "--export needs an argument"},
    };
    for (const ResultsCase& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        runner::CommandLine cl;
        std::string error;
        // EXPECT and not ASSERT, so a row judged wrongly still shows its error text below and the
        // remaining rows run. An accepted line has to leave the error empty.
        EXPECT_EQ(runner::parse_command_line(c.args, &cl, &error), c.error.empty()) << joined << error;
        EXPECT_EQ(error, c.error) << joined;
    }
}

TEST(CommandLine, HelpAndVersion) {
    runner::CommandLine cl;
    std::string error;
    // Neither switch needs a file name beside it. The same CommandLine serves both calls, and
    // version is not looked at after the second, so the test does not settle whether a call resets
    // the fields.
    ASSERT_TRUE(runner::parse_command_line({"--version"}, &cl, &error));
    EXPECT_TRUE(cl.version);
    ASSERT_TRUE(runner::parse_command_line({"--help"}, &cl, &error));
    EXPECT_TRUE(cl.help);
}

}  // namespace
