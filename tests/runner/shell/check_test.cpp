// stimora --check, end to end: the program's own entry, in this process (it runs its own
// simulated machine, so these tests do not use the simulation fixture).
#include <cstdlib>
#include <sstream>

#include "runner/shell/shell.h"
#include "tests/runner/shell/shell_fixture.h"

namespace {

using Lines = std::vector<std::string>;
using shell_test::Result;
using shell_test::run_stimora;
using shell_test::source_path;

// Cuts off the opening lines, which differ with the kind of input file. If the line is not there
// the result is empty, so a comparison fails cleanly instead of reading past the end.
Lines from(const Lines& lines, const std::string& first) {
    auto it = std::find(lines.begin(), lines.end(), first);
    return Lines(it, lines.end());
}

// The RTF and the plain text example must both echo exactly this list. JOB ABORTED closes a check
// without errors too, so success is read from the exit status and not from the last line.
const Lines kExampleItems = {
    "EXPERIMENT READY",
    "0 <md ~f \"+\" / *> <set 1, 0> \"Press the space bar to start\" ;",
    "+1 \"+\" / * \"HOUSE\" ;",
    "-2 \"+\" / * \"BLINT\" ;",
    "+3 \"+\" / * \"GARDEN\" ;",
    "-4 \"+\" / * \"TROMEL\" ;",
    "+5 \"+\" / * \"RIVER\" ;",
    "-6 \"+\" / * \"SLAPE\" ;",
    "+7 \"+\" / * \"CANDLE\" ;",
    "-8 \"+\" / * \"FRENKLE\" <inc 1> <bi -1, errorrate .GT. 25 .AND. c1 .LT. 2> ;",
    "99 \"Thank you!\" <l> ;",
    "JOB ABORTED",
};

class Check : public test_support::ProgramRunTest {};

TEST_F(Check, ExampleExperimentAsRtf) {
    const std::string file = source_path("examples/lexical_decision.rtf");
    Result r = run_stimora({"--check", file});
    EXPECT_EQ(r.status, 0) << r.err;
    // The source path appears only in the first line. After the conversion the program works on
    // rtfparsed.itm, and without scrambling that stays the name of the scrambled file.
    Lines expected = {"Item File <" + file + "> Syntax Check", "Parsed file is <rtfparsed.itm>",
                      "Getting file -- Wait", "No scramble", "Scrambled file is <rtfparsed.itm>"};
    expected.insert(expected.end(), kExampleItems.begin(), kExampleItems.end());
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");  // no message box, the keyword table's self-check included

    // diagnostics.txt: the header, then the same lines.
    std::string diagnostics = shell_test::read_file("diagnostics.txt");
    // The file ends its lines with CR LF, while the captured output has none. Only the tail is
    // compared, since the header holds more than the version text checked here.
    std::string body;
    for (const std::string& l : expected) body += l + "\r\n";
    EXPECT_EQ(diagnostics.rfind("Stimora Vers. 2.9.06 ", 0), 0u);
    // The sizes are unsigned, so a file shorter than the body would wrap the subtraction below and
    // make substr throw.
    ASSERT_GE(diagnostics.size(), body.size());
    EXPECT_EQ(diagnostics.substr(diagnostics.size() - body.size()), body);
    EXPECT_TRUE(std::filesystem::exists("rtfparsed.itm"));
}

TEST_F(Check, ExampleExperimentAsPlainText) {
    const std::string file = source_path("examples/lexical_decision.itm");
    Result r = run_stimora({"--check", file, "-subjid", "S01"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.front(), "Item File <" + file + "> Syntax Check");
    EXPECT_EQ(from(r.out, "EXPERIMENT READY"), kExampleItems);
    // Plain text needs no conversion, so the parsed file is the input itself, reported once.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), "Parsed file is <" + file + ">"), 1);
}

TEST_F(Check, ExitStatusTellsWhatWasFound) {
    struct Case {
        const char* name;
        const char* text;
        // 0 means no errors, 1 that the items were read but errors were found in them, and 2 that
        // the file could not be prepared.
        int status;
        const char* last_line;
        // Only the fatal and read errors raise a box. The lexer error and the missing branch
        // destination still give status 1, so an empty error stream does not mean a good file.
        const char* box;  // expected on standard error ("" none)
    };
    const Case cases[] = {
        {"no error", "<azk>\n+1 \"A\" / * \"B\" ;\n", 0, "JOB ABORTED", ""},
        {"missing branch destination", "<azk>\n+1 \"A\" / * \"B\" <bu 999> ;\n+2 \"C\" / * \"D\" ;\n", 1,
         "Branch destination item number 999 not found in itemfile (branch in item 1)", ""},
        {"fatal error", "<azk>\n+1 \"A\" / * \"B\" ;\n+ 2 \"C\" ;\n", 1, "JOB ABORTED",
         "Error: Missing Item Number <+ 2 \"C\" ;>\n"},
        {"lexer error", "<azk>\n+1 \"A\" / * \"B\" <nosuch> ;\n+2 \"C\" / * \"D\" ;\n", 1, "JOB ABORTED", ""},
        {"read error", "<azk>\n+1 \"A\" / * \"B\" ;\n+2 \"C\"\n", 1, "JOB ABORTED", "Error: READ ERROR\n"},
        {"parameter line refused", "Title\n+1 \"A\" / * \"B\" ;\n", 2, "No L parameter in Stimora", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row overwrites the same file, so a run must read it afresh and keep nothing from
        // the row before.
        shell_test::write_file("case.itm", c.text);
        Result r = run_stimora({"--check", "case.itm"});
        EXPECT_EQ(r.status, c.status);
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back(), c.last_line);
        EXPECT_EQ(r.err, c.box);
    }
}

TEST_F(Check, MissingFileCannotBePrepared) {
    Result r = run_stimora({"--check", "no_such_file.rtf"});
    EXPECT_EQ(r.status, 2);
    // The heading is printed before the file is opened, so it appears even when the open fails.
    EXPECT_EQ(r.out, (Lines{"Item File <no_such_file.rtf> Syntax Check", "Cannot open file <no_such_file.rtf>"}));
}

TEST_F(Check, SettingsFileWithoutTheUtilitysValues) {
    shell_test::write_file("case.itm", "<azk>\n+1 \"A\" / * \"B\" ;\n");
    shell_test::write_file("empty.reg", "");
    Result r = run_stimora({"-settings", "empty.reg", "--check", "case.itm"});
    EXPECT_EQ(r.status, 2);
    // With no settings to read, the program stops before it prints the heading, unlike the missing
    // item file above.
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("Failure: Could not open Registry Key <SOFTWARE\\Tickwise\\2\\Video_Driver>"),
              std::string::npos)
        << r.err;
}

// --ignore-unknown-rtf ticks "Ignore unknown RTF" for one check or dry run: formatting words
// that word processors put inside quoted text are dropped instead of failing the conversion.
TEST_F(Check, IgnoreUnknownRtfOptionForOneRun) {
    // LibreOffice writes \loch before the characters of a run.
    shell_test::write_file("office.rtf",
                           "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\\pard\\f0\\fs24 <azk>\\par\n"
                           "+1 \"+\" / * \"\\loch HOUSE\" ;\\par\n99 \"End\" <l> ;\\par}");
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // All runs share this process, so the third row repeats the first to show that the option does
    // not stick: a leftover setting would turn its 2 into 0. The option is accepted both before
    // and after the mode it goes with.
    const Case cases[] = {
        {{"--check", "office.rtf"}, 2},
        {{"--ignore-unknown-rtf", "--check", "office.rtf"}, 0},
        {{"--check", "office.rtf"}, 2},  // for that run only
        {{"--simulate", "--ignore-unknown-rtf", "-run", "office.rtf"}, 0},
        {{"--simulate", "office.rtf"}, 2},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        Result r = run_stimora(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The echoed item must have lost the formatting word and kept the text around it.
        const bool echoed = std::find(r.out.begin(), r.out.end(), "+1 \"+\" / * \"HOUSE\" ;") != r.out.end();
        // The echo is checked only for --check; the simulated runs are judged by their status
        // alone. The one comparison covers both ways: echoed on success, absent on refusal.
        if (std::find(c.args.begin(), c.args.end(), "--check") != c.args.end()) {
            EXPECT_EQ(echoed, c.status == 0);
        }
    }
    Result h = run_stimora({"--help"});
    bool documented = false;
    for (const std::string& l : h.out) documented = documented || l.find("--ignore-unknown-rtf") != std::string::npos;
    EXPECT_TRUE(documented);
}

TEST_F(Check, HelpVersionAndBadArguments) {
    Result v = run_stimora({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, Lines{"Stimora Vers. 2.9.06"});
    Result h = run_stimora({"--help"});
    EXPECT_EQ(h.status, 0);
    ASSERT_FALSE(h.out.empty());
    // rfind with position 0 tests for a prefix, so the rest of the help can change freely.
    EXPECT_EQ(h.out.front().rfind("usage: stimora", 0), 0u);
    Result bad = run_stimora({"-frobnicate"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("unknown option -frobnicate"), std::string::npos);
}

}  // namespace

TEST_F(Check, ScrambledExampleRunsItsSeededOrderAndKeepsFixedSections) {
    const std::string file = source_path("examples/lexical_decision_scrambled.itm");
    Result first = run_stimora({"--check", file});
    Result second = run_stimora({"--check", file});
    EXPECT_EQ(first.status, 0) << first.err;
    // Whole outputs are compared, so the order of the items must repeat along with their text.
    EXPECT_EQ(first.out, second.out) << "the seed gives the same order every run";
    EXPECT_EQ(std::count(first.out.begin(), first.out.end(), "Scrambled file is <scrambled.itm>"), 1);
    Lines items = from(first.out, "EXPERIMENT READY");
    // The size is asserted first because the fixed indexes below depend on it. Once the heading is
    // erased, item 0 is at index 0, the eight trials at 1 to 8, item 99 at 9 and JOB ABORTED at
    // 10.
    ASSERT_EQ(items.size(), 12u);  // "EXPERIMENT READY", 10 items and "JOB ABORTED"
    items.erase(items.begin());
    EXPECT_EQ(items.front(), "0 <md ~f \"+\" / *> \"Press the space bar to start\" ;");
    EXPECT_EQ(items[9], "99 \"Thank you!\" <l> ;");
    Lines trials(items.begin() + 1, items.begin() + 9);
    Lines in_file_order = {"+1 \"+\" / * \"HOUSE\" ;",  "-2 \"+\" / * \"BLINT\" ;",  "+3 \"+\" / * \"GARDEN\" ;",
                           "-4 \"+\" / * \"TROMEL\" ;", "+5 \"+\" / * \"RIVER\" ;",  "-6 \"+\" / * \"SLAPE\" ;",
                           "+7 \"+\" / * \"CANDLE\" ;", "-8 \"+\" / * \"FRENKLE\" ;"};
    // This depends on the example's seed: one that happened to shuffle the trials into file order
    // would fail here.
    EXPECT_NE(trials, in_file_order);
    // Sorting both lists removes the order but keeps duplicates, so a trial shown twice in place
    // of another still differs.
    std::sort(trials.begin(), trials.end());
    std::sort(in_file_order.begin(), in_file_order.end());
    EXPECT_EQ(trials, in_file_order) << "every trial once, none lost";
}
