// The results table beside every results file, --export, the subject model and --report, end to
// end: the program's own entry in this process on its simulated machine.
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "platform/spawn.h"
#include "runner/output/results_csv.h"
#include "runner/output/results_export.h"
#include "runner/output/spool.h"
#include "runner/shell/report.h"
#include "tests/runner/shell/shell_fixture.h"

namespace {

namespace fs = std::filesystem;
using shell_test::read_file;
using shell_test::Result;
using shell_test::run_stimora;
using shell_test::write_file;

const std::string kHeader =
    "subject,subject_id,date_time,machine,refresh_ms,item_file,item,trial,cr_indicator,response,correct,rt,"
    "clock_units,cot,clock_on_ms,timed_out,aborted,display_time_source,input_time_source,sound_time_source,event,"
    "event_time_ms,event_button,typed_text\r\n";

// Two items of 30 ticks each, the second one's word the clock-on frame.
std::string two_items(const char* params) {
    return std::string("<ep> ") + params + " <fd 30> <eop>\n+1 \"+\" / * \"A\" ;\n-2 \"+\" / * \"B\" <l> ;\n";
}

class ResultsTable : public test_support::ProgramRunTest {
protected:
    void SetUp() override {
        const runner::RunStamp when{2027, 1, 4, 9, 30, 5};
        runner::results_fix_machine("lab-pc", &when);
    }
    void TearDown() override { runner::results_fix_machine(nullptr, nullptr); }

    // One dry run: the item file, the subject's script, more options. Returns the run's status.
    int dry_run(const std::string& item_file, const std::string& text, const std::string& script,
                std::vector<std::string> more = {}) {
        write_file(item_file, text);
        std::vector<std::string> args = {"--simulate"};
        if (!script.empty()) {
            write_file("subject.txt", script);
            args.insert(args.end(), {"--subject", "subject.txt"});
        }
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(item_file);
        Result r = run_stimora(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status;
    }
};

// The run's row of a trial, with the columns that every dry run of these items shares.
std::string row(const std::string& subject, const std::string& id, const std::string& file, const std::string& rest) {
    return subject + "," + id + ",2027-01-04 09:30:05,lab-pc,16.67," + file + "," + rest + "\r\n";
}

TEST_F(ResultsTable, EachFormatsTableHoldsItsTrialsAsTheRunJudgedThem) {
    struct Case {
        const char* name;
        const char* file;
        std::string items;
        const char* script;
        int runs;
        std::string table;  // what the run wrote beside its results file
    };
    const std::string sim = "simulated,simulated,simulated";
    const Case cases[] = {
        // Every event of a zillion item is a row; the one mapped to the positive response
        // judges it; an item without events is one row of its own, timed out.
        {"zillion", "z.itm", two_items("<zil> <t 1000>"), "1 keys +A@250 +Right Shift@400.5\n2 none\n", 1,
         kHeader + row("1", "", "z.itm", "1,1,+,,1,,1,,1300.839,0,0," + sim + ",1,250.00,+A,") +
             row("1", "", "z.itm", "1,1,+,,1,,1,,1300.839,0,0," + sim + ",2,400.50,+Right Shift,") +
             row("1", "", "z.itm", "2,2,-,,,,1,,3917.505,1,0," + sim + ",,,,")},
        // The simulated experimenter confirms each answer of a naming task: the RTs are the
        // corrected ones (truncated, and the wrong answer made correct), as in the results file.
        {"naming task", "n.itm", two_items("<azk> <ntn> <t 2000>"), "1 correct 523.4\n2 wrong 450.5\n", 1,
         kHeader + row("1", "", "n.itm", "1,1,+,+Right Shift,1,523.00,1,,1300.839,0,0," + sim + ",,,,") +
             row("1", "", "n.itm", "2,2,-,+Right Shift,1,450.00,1,,4100.839,0,0," + sim + ",,,,")},
        // No answers: minus the time-out, no judgement, timed out.
        {"no responses", "none.itm", two_items("<azk> <t 1500>"), "* none\n", 1,
         kHeader + row("1", "", "none.itm", "1,1,+,,,-1500.00,1,,1300.839,1,0," + sim + ",,,,") +
             row("1", "", "none.itm", "2,2,-,,,-1500.00,1,,5034.172,1,0," + sim + ",,,,")},
        // Two runs into one folder: the header once, then subject 1 and subject 2, each with its
        // ID and its COTs (RECORDCLOCKONTIME).
        {"two subjects", "two.itm", two_items("<azk> <rcot> <t 2000>"), "1 correct 600\n2 wrong 450\n", 2,
         kHeader + row("1", "S01", "two.itm", "1,1,+,+Right Shift,1,600.00,1,0.00,1300.839,0,0," + sim + ",,,,") +
             row("1", "S01", "two.itm", "2,2,-,+Right Shift,0,-450.00,1,2833.33,4134.172,0,0," + sim + ",,,,") +
             row("2", "S02", "two.itm", "1,1,+,+Right Shift,1,600.00,1,0.00,1300.839,0,0," + sim + ",,,,") +
             row("2", "S02", "two.itm", "2,2,-,+Right Shift,0,-450.00,1,2833.33,4134.172,0,0," + sim + ",,,,")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int run = 1; run <= c.runs; ++run) {
            std::vector<std::string> more;
            if (c.runs > 1) more = {"-subjid", "S0" + std::to_string(run)};
            dry_run(c.file, c.items, c.script, more);
        }
        const std::string table = runner::csv_file_name(c.file);
        EXPECT_EQ(read_file(table), c.table);
    }
}

// The columns only a run knows: an export of its results file leaves them empty.
std::vector<std::string> run_only(bool binary) {
    std::vector<std::string> cols = {"item_file", "cr_indicator", "response", "correct", "clock_units", "clock_on_ms",
                                     "timed_out", "display_time_source", "input_time_source", "sound_time_source"};
    // A .dtp block keeps neither the date, the machine, the refresh nor the abort (and of the
    // ID only its first character).
    if (binary) cols.insert(cols.end(), {"date_time", "machine", "refresh_ms", "aborted"});
    return cols;
}

// The table with those columns emptied.
std::string without(const std::string& table, const std::vector<std::string>& names) {
    std::vector<std::vector<std::string>> records;
    std::string error;
    EXPECT_TRUE(runner::csv_parse(table, &records, &error)) << error;
    if (records.empty()) return "";
    std::vector<size_t> drop;
    for (size_t i = 0; i < records[0].size(); ++i) {
        if (std::find(names.begin(), names.end(), records[0][i]) != names.end()) drop.push_back(i);
    }
    std::string out;
    for (size_t r = 0; r < records.size(); ++r) {
        for (size_t i = 0; i < records[r].size(); ++i) {
            if (r > 0 && std::find(drop.begin(), drop.end(), i) != drop.end()) records[r][i].clear();
            out += (i ? "," : "") + runner::csv_field(records[r][i]);
        }
        out += "\r\n";
    }
    return out;
}

TEST_F(ResultsTable, ExportOfTheProgramsOwnResultsFilesGivesTheTableTheRunsWrote) {
    struct Case {
        const char* name;
        const char* file;
        std::string items;
        const char* script;
        const char* results;
    };
    const Case cases[] = {
        {"azk with COTs", "a.itm", two_items("<azk> <rcot> <ofp 3> <t 2000>"), "1 correct 612.25\n2 wrong 450\n",
         "a.azk"},
        {"zillion with typed text and one response", "z.itm",
         "<ep> <zil> <zek> <zor> <fd 30> <t 1500> <eop>\n+1 \"+\" / * \"A\" ;\n+2 \"+\" / * \"B\" ;\n"
         "+3 \"+\" / * \"C\" <l> ;\n",
         "1 keys +H@300 +I@420 +Enter@700\n2 none\n3 keys +Space@100 +Left Shift@200 +Enter@260\n", "z.zil"},
        // Entries past 125 characters on a line go on to the next one.
        {"zillion with wrapped events", "w.itm", two_items("<zil> <t 1500>"),
         "1 keys +A@10 +B@20 +C@30 +D@40 +E@50 +F@60 +G@70 +H@80 +I@90 +J@100 +K@110 +L@120 +M@130 +N@140 "
         "+O@150 +Right Arrow@160 +Left Shift@170\n2 none\n",
         "w.zil"},
        {"binary", "b.itm", two_items("<dtp> <t 2000>"), "1 correct 612.25\n2 wrong 450\n", "b.dtp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dry_run(c.file, c.items, c.script, {"-subjid", "K,\"7\""});
        dry_run(c.file, c.items, c.script);
        Result r = run_stimora({"--export", c.results, "-o", "export.csv"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string ran = read_file(runner::csv_file_name(c.file));
        ASSERT_NE(ran, "");
        const bool binary = std::string(c.results).ends_with(".dtp");
        const std::string id_field = runner::csv_field("K,\"7\"");
        for (size_t at; binary && (at = ran.find(id_field)) != std::string::npos;) ran.replace(at, id_field.size(), "K");
        EXPECT_EQ(read_file("export.csv"), without(ran, run_only(binary))) << ran;
        fs::remove("export.csv");
    }
}

// A real CSV reader (Python's csv module) reads the table back, and each field is what the
// results file says.
TEST_F(ResultsTable, PythonsCsvModuleReadsItAsTheResultsFileSays) {
    dry_run("p.itm", two_items("<azk> <rcot> <t 2000>"), "1 correct 612.25\n2 wrong 450\n", {"-subjid", "K,\"7\""});
    dry_run("p.itm", two_items("<azk> <rcot> <t 2000>"), "1 none\n2 correct 333.5\n");
    int status = -1;
    std::string error;
    const std::string script = shell_test::source_path("tests/runner/shell/read_back_table.py");
    ASSERT_TRUE(platform::run_program({"python3", script, "p.csv", "p.azk"}, &status, &error)) << error;
    EXPECT_EQ(status, 0);
}

TEST_F(ResultsTable, ExportRefusesBadInputWithItsLineAndSkipsOnlyTheBadBlock) {
    const std::string good = "\r\nSubjects incorporated to date: 002\r\nData file started on machine m\r\n"
                             "\r\n" + std::string(runner::kAsteriskLine) +
                             "\r\nSubject 1, 01/04/2027 09:30:05 on m, refresh 16.67ms\r\n  Item       RT\r\n"
                             "     1    600.00\r\n\r\n";
    auto second = [](const std::string& lines) {
        return "\r\n" + std::string(runner::kAsteriskLine) + "\r\nSubject 2, 01/04/2027 09:40:05 on m, refresh 16.67ms" +
               lines;
    };
    struct Case {
        const char* name;
        std::string text;
        int status;
        std::string message;  // on standard error, after "f.azk: "
        size_t rows;          // rows written (0: no table)
    };
    const Case cases[] = {
        {"another program's file", "trial,rt\r\n1,523\r\n", 1,
         "line 1: not a results file of this program (no \"Subjects incorporated to date\" line)", 0},
        {"an RT that is not a number", good + second("\r\n  Item       RT\r\n     1    6O0.00\r\n\r\n"), 1,
         "line 14: RT <6O0.00> is not a number; block of subject line 12 skipped", 1},
        {"a block without items", good + second("\r\n  Item       RT\r\n\r\n"), 1,
         "line 12: the subject block holds no item lines; block of subject line 12 skipped", 1},
        {"truncated", good + second("\r\n  Item       RT\r\n     1    60"), 1,
         "line 14: the file ends inside this line (truncated); block of subject line 12 skipped", 1},
        {"LF line ends", "\nSubjects incorporated to date: 001\nData file started on machine m\n\n" +
                             std::string(runner::kAsteriskLine) +
                             "\nSubject 1, 01/04/2027 09:30:05 on m, refresh 16.67ms\n  Item       RT\n     1    600.00\n\n",
         0, "", 1},
        {"CR LF line ends", good, 0, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove("f.csv");
        write_file("f.azk", c.text);
        Result r = run_stimora({"--export", "f.azk"});
        EXPECT_EQ(r.status, c.status);
        if (!c.message.empty()) {
            EXPECT_NE(r.err.find("f.azk: " + c.message + "\n"), std::string::npos) << r.err;
        }
        if (c.rows == 0) {
            EXPECT_FALSE(fs::exists("f.csv"));
            continue;
        }
        const std::string table = read_file("f.csv");
        EXPECT_EQ(table, kHeader + "1,,2027-01-04 09:30:05,m,16.67,,1,1,,,,600.00,,,,,0,,,,,,,\r\n");
    }
    // An existing table is kept without --force.
    write_file("f.azk", good);
    write_file("f.csv", "mine\n");
    Result kept = run_stimora({"--export", "f.azk"});
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(kept.err, "f.csv: exists; give --force to write over it\n");
    EXPECT_EQ(read_file("f.csv"), "mine\n");
    EXPECT_EQ(run_stimora({"--export", "f.azk", "--force"}).status, 0);
    EXPECT_NE(read_file("f.csv"), "mine\n");
    // A .dtp file cut inside a block: its whole blocks are written, the rest reported.
    std::string dtp(512 + 100, '\0');
    dtp[0] = 0x58, dtp[1] = 0x02;  // item 1: 600
    write_file("f.dtp", dtp);
    Result cut = run_stimora({"--export", "f.dtp", "-o", "d.csv"});
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("f.dtp: block at byte 512: the file is cut inside a block"), std::string::npos) << cut.err;
    EXPECT_EQ(read_file("d.csv"), kHeader + "1,,,,,,1,1,,,,600,,,,,,,,,,,,\r\n");
    // A block in which no item holds a value (zeros, but for its ID character) is reported and
    // skipped; the next block keeps its own subject number.
    std::string zeros(512 * 3, '\0');
    zeros[0] = 0x58, zeros[1] = 0x02;        // block 1, item 1: 600
    zeros[512 + 508] = 'K';                  // block 2: an ID character, no item
    zeros[1024 + 2] = 0x2C, zeros[1027] = 0x01;  // block 3, item 2: 300
    write_file("z.dtp", zeros);
    Result empty = run_stimora({"--export", "z.dtp"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("z.dtp: block 2 at byte 512: no item holds a value; the block is skipped"),
              std::string::npos)
        << empty.err;
    EXPECT_EQ(read_file("z.csv"), kHeader + "1,,,,,,1,1,,,,600,,,,,,,,,,,,\r\n3,,,,,,2,1,,,,300,,,,,,,,,,,,\r\n");
}

// A results file cut at any byte: the blocks read hold only numbers where numbers belong, and a
// cut inside a line is reported (a cut at a line end leaves a shorter block that reads whole).
TEST_F(ResultsTable, AResultsFileCutAnywhereGivesNoGarbage) {
    dry_run("c.itm", two_items("<azk> <rcot> <t 2000>"), "1 correct 612.25\n2 wrong 450\n");
    dry_run("c.itm", two_items("<azk> <rcot> <t 2000>"), "1 none\n2 correct 333.5\n");
    dry_run("d.itm", two_items("<dtp> <t 2000>"), "1 correct 612.25\n2 wrong 450\n");
    dry_run("d.itm", two_items("<dtp> <t 2000>"), "1 none\n2 correct 333.5\n");
    const std::string azk = read_file("c.azk"), dtp = read_file("d.dtp");
    auto numeric = [](const std::string& s) {
        char* end = nullptr;
        std::strtod(s.c_str(), &end);
        return !s.empty() && *end == '\0';
    };
    for (size_t cut = 0; cut <= azk.size(); ++cut) {
        runner::ExportResult r;
        runner::parse_text_results(azk.substr(0, cut), false, &r);
        for (const runner::ExportBlock& b : r.blocks) {
            for (const runner::CsvTrial& t : b.trials) {
                EXPECT_TRUE(numeric(t.item) && numeric(t.rt) && numeric(t.cot)) << cut;
            }
        }
        const bool inside_line = cut > 0 && cut < azk.size() && azk[cut - 1] != '\n';
        if (inside_line) {
            EXPECT_FALSE(r.problems.empty()) << cut;
        }
        if (cut == azk.size()) {
            EXPECT_TRUE(r.problems.empty() && r.blocks.size() == 2) << cut;
        }
    }
    for (size_t cut = 0; cut <= dtp.size(); ++cut) {
        runner::ExportResult r;
        runner::parse_dtp_results(dtp.substr(0, cut), &r);
        EXPECT_EQ(r.blocks.size(), cut / 512) << cut;
        EXPECT_EQ(r.problems.empty(), cut > 0 && cut % 512 == 0) << cut;
    }
}

// A .dtp block's value 511 holds the subject ID's first character, not item 511's time: the
// run's table keeps the time, an export of the block can only leave the item out.
TEST_F(ResultsTable, ABinaryRunsTableKeepsTheTimeTheBlockCannotHold) {
    dry_run("big.itm", "<ep> <dtp> <fd 10> <t 1000> <eop>\n+3 \"+\" / * \"A\" ;\n+511 \"+\" / * \"B\" <l> ;\n", "",
            {"-subjid", "Q1"});
    const std::string sources = ",simulated,simulated,simulated,,,,";
    EXPECT_EQ(read_file("big.csv"), kHeader + row("1", "Q1", "big.itm", "3,1,+,+Right Shift,1,600,1,,967.505,0,0" + sources) +
                                         row("1", "Q1", "big.itm", "511,2,+,+Right Shift,1,600,1,,3467.505,0,0" + sources));
    EXPECT_EQ(run_stimora({"--export", "big.dtp", "-o", "x.csv"}).status, 0);
    EXPECT_EQ(read_file("x.csv"), kHeader + "1,Q,,,,,3,1,,,,600,,,,,,,,,,,,\r\n");
}

TEST_F(ResultsTable, ASeedMakesTwoModelledDryRunsByteIdentical) {
    const std::string model = "exgauss:mu=450,sigma=50,tau=120;errors=0.2;misses=0.1;anticipations=0.1";
    auto run = [&](const char* seed) {
        fs::remove_all("r");
        fs::create_directory("r");
        write_file("r/ex.itm", "<ep> <azk> <fd 20> <t 1500> <eop>\n"
                               "+1 \"+\" / * \"A\" ;\n-2 \"+\" / * \"B\" ;\n+3 \"+\" / * \"C\" ;\n-4 \"+\" / * \"D\" ;\n"
                               "+5 \"+\" / * \"E\" ;\n-6 \"+\" / * \"F\" ;\n+7 \"+\" / * \"G\" ;\n-8 \"+\" / * \"H\" <l> ;\n");
        Result r = run_stimora({"--simulate", "--subject-model", model, "--seed", seed, "r/ex.itm"});
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file("r/ex.azk") + read_file("r/ex.csv");
    };
    const std::string first = run("7");
    EXPECT_EQ(run("7"), first);
    EXPECT_NE(run("8"), first);
}

TEST_F(ResultsTable, AModelWithAnUnknownKeyOrAnImpossibleValueIsRefusedBeforeTheRun) {
    write_file("m.itm", two_items("<azk>"));
    write_file("every.txt", "* correct 500\n");
    struct Case {
        std::string spec;
        const char* subject;
        std::string error;
    };
    const Case cases[] = {
        {"exgauss:mu=450,sigma=-5", "", "--subject-model: exgauss: <sigma> must be 0 or more (ms)"},
        {"errors=1.2", "", "--subject-model: <errors> is a probability, from 0 to 1"},
        {"misses=0.6;anticipations=0.5", "", "--subject-model: <misses> and <anticipations> together are above 1"},
        {"exgauss:mu=450,lambda=3", "", "--subject-model: exgauss: unknown key <lambda>: mu, sigma or tau"},
        {"speed=3", "", "--subject-model: unknown key <speed>: exgauss:, exgauss+:, exgauss-:, errors, misses, "
                        "anticipations or anticipation_ms"},
        {"weibull:k=2", "", "--subject-model: unknown distribution <weibull>: exgauss, exgauss+ or exgauss-"},
        {"errors=x", "", "--subject-model: <errors> needs a number, not <x>"},
        {"errors=0.1", "every.txt", "every.txt line 1: a '*' rule and --subject-model both say what every item gets"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        std::vector<std::string> args = {"--simulate", "--subject-model", c.spec};
        if (*c.subject) args.insert(args.end(), {"--subject", c.subject});
        args.push_back("m.itm");
        Result r = run_stimora(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "stimora: " + c.error + "\n");
        EXPECT_FALSE(fs::exists("m.azk"));
        EXPECT_TRUE(r.out.empty());
    }
}

// Presses before the clock-on frame are made at their time before it: a zillion item collects
// only what comes once its window is open, so of a press 100 ms before and its release 50 ms
// after, only the release is there, at its own time. An item whose own line says so keeps it
// under a model; the model's anticipations leave the items unanswered.
TEST_F(ResultsTable, PressesBeforeTheClockOnFrameComeBeforeIt) {
    dry_run("z.itm", two_items("<zil> <t 1000>"), "1 keys +A@-100 -A@50\n2 keys +B@-400.5 +C@-0.5 +D@0\n");
    EXPECT_NE(read_file("z.zil").find("Item 1\r\n 50.00,-A\r\nItem 2\r\n 0.00,+D\r\n"), std::string::npos)
        << read_file("z.zil");

    dry_run("m.itm", two_items("<azk> <t 1500>"), "2 correct 432\n", {"--subject-model", "anticipations=1"});
    EXPECT_NE(read_file("m.azk").find("     1  -1500.00\r\n     2    432.00\r\n"), std::string::npos)
        << read_file("m.azk");
}

TEST_F(ResultsTable, ReportDrawsEveryPlotAndSaysWhatIsWrongWithATable) {
    write_file("ex.itm", "<ep> <azk> <fd 20> <t 1500> <eop>\n+1 \"+\" / * \"A\" ;\n-2 \"+\" / * \"B\" ;\n"
                         "+3 \"+\" / * \"C\" ;\n-4 \"+\" / * \"D\" <l> ;\n");
    for (int i = 0; i < 3; ++i) {
        Result r = run_stimora({"--simulate", "--subject-model", "exgauss:mu=450,sigma=50,tau=120;errors=0.2",
                                "--seed", std::to_string(i + 1), "ex.itm"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    Result r = run_stimora({"--report", "ex.csv", "-o", "rep"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* png : runner::kReportPlots) {
        SCOPED_TRACE(png);
        const std::string bytes = read_file(std::string("rep/") + png);
        ASSERT_GT(bytes.size(), 1000u);
        EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
    }
    const std::string summary = read_file("rep/summary.txt");
    EXPECT_NE(summary.find("runs (subject blocks): 3\ntrials: 12,"), std::string::npos) << summary;

    // The default folder is beside the table.
    EXPECT_EQ(run_stimora({"--report", "ex.csv"}).status, 0);
    EXPECT_TRUE(fs::exists("ex-report/rt_over_trials.png"));

    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const std::string header = kHeader;
    const Case bad[] = {
        {"not a table", "a,b\r\n1,2\r\n", "t.csv: line 1: not a results table"},
        {"short row", header + "1,2,3\r\n", "t.csv: row 2: 3 fields, the header has 24"},
        {"RT not a number", header + "1,,d,m,16.67,,1,1,+,,1,fast,1,,,0,0,,,,,,,\r\n", "t.csv: row 2: RT <fast> is not a number"},
        {"open quote", header + "1,\"S\r\n", "t.csv: line 2: a quoted field is not closed"},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        write_file("t.csv", c.text);
        Result b = run_stimora({"--report", "t.csv", "-o", "bad"});
        EXPECT_EQ(b.status, 1);
        EXPECT_EQ(b.err.rfind(c.error, 0), 0u) << b.err;
    }
}

}  // namespace

namespace {

// A frame line of a timing log: its tick, scheduled time, name and item.
struct LoggedFrame {
    long long tick = 0;
    std::string name;
    int item = 0;
};

std::vector<LoggedFrame> logged_frames(const std::string& path) {
    std::vector<LoggedFrame> out;
    for (const std::string& l : shell_test::read_lines(path)) {
        if (l.empty() || l[0] == '#') continue;
        LoggedFrame f;
        const size_t q1 = l.find('"'), q2 = l.rfind('"');
        f.tick = std::atoll(l.c_str());
        f.name = l.substr(q1 + 1, q2 - q1 - 1);
        f.item = std::atoi(l.c_str() + q2 + 1);
        out.push_back(f);
    }
    return out;
}

// The report reads the timing log its run wrote beside the table (NAME.timing.log): a frame
// made late on purpose is in the plot and named in the summary, with the median and largest
// error; without a log the summary says so.
TEST_F(ResultsTable, ReportDrawsTheOnsetErrorsOfTheTimingLogBesideTheTable) {
    const std::string items = two_items("<azk> <t 1500>");
    ASSERT_EQ(dry_run("plain.itm", items, "", {"--timing-log", "plain.timing.log"}), 0);
    long long b_tick = -1;
    for (const LoggedFrame& f : logged_frames("plain.timing.log"))
        if (f.name == "B") b_tick = f.tick;
    ASSERT_GT(b_tick, 2);
    // The retrace thread loses 50 ms just before B's flip: B is two refreshes late.
    ASSERT_EQ(dry_run("t.itm", items, "", {"--load", "50@" + std::to_string(b_tick - 2), "--timing-log", "t.timing.log"}),
              0);

    Result r = run_stimora({"--report", "t.csv", "-o", "rep"});
    ASSERT_EQ(r.status, 0) << r.err;
    long long late_tick = -1;
    for (const LoggedFrame& f : logged_frames("t.timing.log"))
        if (f.name == "B") late_tick = f.tick;
    const std::string png = read_file(std::string("rep/") + runner::kReportOnsetPlot);
    ASSERT_GT(png.size(), 1000u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    const std::string summary = read_file("rep/summary.txt");
    EXPECT_NE(summary.find("frame-onset errors (t.timing.log; display: simulated): "), std::string::npos) << summary;
    EXPECT_NE(summary.find(" 1 late, onset error median 0.0 ms, max 33.3 ms"), std::string::npos) << summary;
    EXPECT_NE(summary.find("  late: item 2 \"B\" at tick " + std::to_string(late_tick) + ", +33.3 ms\n"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find(std::string(" ") + runner::kReportOnsetPlot), std::string::npos) << summary;

    // The same table under another name has no log beside it.
    fs::copy_file("t.csv", "u.csv");
    ASSERT_EQ(run_stimora({"--report", "u.csv", "-o", "rep_u"}).status, 0);
    EXPECT_NE(read_file("rep_u/summary.txt").find("frame-onset errors: no timing log (u.timing.log"), std::string::npos);
    EXPECT_FALSE(fs::exists(std::string("rep_u/") + runner::kReportOnsetPlot));
}

// A log named with --timing-log: late judged by the table's refresh; a modelled display says
// so; a log that cannot be read is reported with its line, exit 1, the rest of the report made.
TEST_F(ResultsTable, ReportTakesATimingLogAndRefusesOneItCannotRead) {
    ASSERT_EQ(dry_run("t.itm", two_items("<azk> <t 1500>"), ""), 0);
    struct Case {
        const char* name;
        const char* log;  // null: no such file
        int status;
        std::string in_summary, error;
    };
    const Case cases[] = {
        {"modelled, one late", "# display: modelled\n# input: kernel (evdev)\n# tick scheduled_ms \"frame\" item onset_ms onset_error_ms\n"
                               "100 1000.000 \"A\" 1 1000.100 0.100\n101 1016.670 \"B, \"late\"\" 2 1026.000 9.330\n"
                               "102 1033.340 \"C\" 2 1033.340 0.000\n# flips: 3 page flips, 0 copies\n",
         0, "(l.log; display: modelled, onsets modelled, not measured): 3 frames, 1 late, onset error median 0.1 ms, "
            "max 9.3 ms (late: more than half of the 16.67 ms refresh after its time)\n  late: item 2 \"B, \"late\"\" at tick 101, +9.3 ms\n", ""},
        {"on time, CR LF", "# display: kernel (DRM)\r\n7 50.000 \"A\" 1 50.200 0.200\r\n", 0,
         ": 1 frames, 0 late, onset error median 0.2 ms, max 0.2 ms (late: more than half of the 16.67 ms refresh after its time)\n"
         "  largest error: item 1 \"A\" at tick 7, +0.2 ms\n", ""},
        {"not a log", "tick,onset\n1,2\n", 1, "frame-onset errors: l.log: line 1: not a timing log", "l.log: line 1: not a timing log"},
        {"bad frame line", "# display: GLX\n7 50.000 \"A\" 1 50.200 0.200\n8 66.000 \"B\" 1 soon 0.2\n", 1, "",
         "l.log: line 3: not a frame line"},
        {"no quotes", "# display: GLX\n7 50.000 A 1 50.200 0.200\n", 1, "", "l.log: line 2: not a frame line"},
        {"missing", nullptr, 1, "frame-onset errors: l.log cannot be read", "l.log: cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove("l.log");
        fs::remove_all("rep");
        if (c.log) write_file("l.log", c.log);
        Result r = run_stimora({"--report", "t.csv", "--timing-log", "l.log", "-o", "rep"});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.error.empty()) {
            EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
        }
        EXPECT_TRUE(fs::exists("rep/rt_over_trials.png"));
        EXPECT_EQ(fs::exists(std::string("rep/") + runner::kReportOnsetPlot), c.status == 0);
        EXPECT_NE(read_file("rep/summary.txt").find(c.in_summary), std::string::npos) << read_file("rep/summary.txt");
    }
}

}  // namespace
