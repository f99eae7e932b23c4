// The example experiment's dry run (stimora --simulate, in this process) under many seeds. Every
// run must end saved, with the same diagnostic lines and the same pages in the same order as the
// fixed run; every page at the start of its refresh; every frame of a fixed duration at its tick
// unless the display error report names a late one; every scripted RT exact (the feedback line
// shows it to 0.01 ms); and the results file with one line per item.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/runner/shell/shell_fixture.h"
#include "tests/swarm/swarm.h"

namespace {

using Lines = std::vector<std::string>;

struct Page {
    long long tick = 0;
    double time_ms = 0.0;
    std::string name;
    int item = 0;
};

// A frames-log line: TICK TIME "NAME" ITEM.
bool parse_page(const std::string& line, Page* p) {
    const size_t open = line.find('"'), close = line.rfind('"');
    if (open == std::string::npos || close == open) return false;
    if (std::sscanf(line.c_str(), "%lld %lf", &p->tick, &p->time_ms) != 2) return false;
    p->name = line.substr(open + 1, close - open - 1);
    p->item = std::atoi(line.c_str() + close + 1);
    return true;
}

struct DryRun {
    int status = -1;
    Lines out;
    std::string err;
    std::vector<Page> pages;
    Lines results;  // the results file's item lines
};

class ExampleSwarm : public ::testing::Test {
protected:
    void SetUp() override {
        // The run's settings are the simulated machine's, not a file named by the caller.
        if (const char* s = std::getenv("TICKWISE_SETTINGS")) saved_ = s, had_ = true;
        unsetenv("TICKWISE_SETTINGS");
        std::filesystem::copy_file(shell_test::source_path("examples/lexical_decision.rtf"), "lexical_decision.rtf");
    }
    void TearDown() override {
        if (had_) setenv("TICKWISE_SETTINGS", saved_.c_str(), 1);
    }

    // One dry run of the example; each run starts a fresh results file.
    DryRun dry_run(uint64_t seed, const Lines& options) {
        std::filesystem::remove("lexical_decision.azk");
        std::filesystem::remove("frames.log");
        Lines args = {"--simulate", "--seed", std::to_string(seed), "--frames-log", "frames.log"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"-run", "lexical_decision.rtf"});
        shell_test::Result r = shell_test::run_stimora(args);
        DryRun run;
        run.status = r.status;
        run.out = r.out;
        run.err = r.err;
        for (const std::string& l : shell_test::read_lines("frames.log")) {
            Page p;
            if (parse_page(l, &p)) run.pages.push_back(p);
            else ADD_FAILURE() << "frames log line: " << l;
        }
        bool in_block = false;
        for (std::string l : shell_test::read_lines("lexical_decision.azk")) {
            if (!l.empty() && l.back() == '\r') l.pop_back();
            if (l == "  Item       RT") in_block = true;
            else if (in_block && l.empty()) in_block = false;
            else if (in_block) run.results.push_back(l);
        }
        return run;
    }

    // The swarm of one variant: the fixed run first, then each seed against it.
    void swarm(uint64_t first, uint64_t count, double refresh_ms, const Lines& options, const Lines& results) {
        const auto since = std::chrono::steady_clock::now();
        const DryRun fixed = dry_run(0, options);
        ASSERT_EQ(fixed.status, 0) << fixed.err;
        ASSERT_EQ(fixed.results, results);
        ASSERT_GT(fixed.pages.size(), 10u);
        swarm::run(first, count, [&](uint64_t seed) { check(dry_run(seed, options), fixed, refresh_ms); }, since);
    }

    static void check(const DryRun& r, const DryRun& fixed, double refresh_ms) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The same diagnostic lines, but for a display error report (a heading line, then its
        // indented lines).
        Lines out;
        bool reported = false, in_report = false;
        for (const std::string& l : r.out) {
            if (l.rfind("Display error", 0) == 0) reported = in_report = true;
            else if (!(in_report && l.rfind("  ", 0) == 0)) in_report = false, out.push_back(l);
        }
        EXPECT_EQ(out, fixed.out);
        EXPECT_EQ(r.results, fixed.results) << "the results file";

        // The same pages in the same order; the feedback line carries each RT to 0.01 ms.
        ASSERT_EQ(r.pages.size(), fixed.pages.size());
        for (size_t i = 0; i < r.pages.size(); ++i) {
            EXPECT_EQ(r.pages[i].name, fixed.pages[i].name) << "page " << i;
            EXPECT_EQ(r.pages[i].item, fixed.pages[i].item) << "page " << i;
        }
        // Every page at the start of its refresh: the job's clock less the tick's own time is
        // the same for all (the display's phase against the job's start).
        const double offset = r.pages[0].time_ms - double(r.pages[0].tick) * refresh_ms;
        for (const Page& p : r.pages)
            EXPECT_NEAR(p.time_ms - double(p.tick) * refresh_ms, offset, 0.002) << p.tick << " " << p.name;
        // Frames that follow a frame of a fixed duration keep their distance: the word after the
        // cross, the blank after the feedback. The others follow the subject, who acts a fixed
        // time after the job gets to a state: the job loop looks every 10 ms whether the last
        // item's frames are done, and a press on a refresh's start may count in either tick.
        if (reported) return;
        const long long slack = 1 + (long long)std::ceil(10.0 / refresh_ms);
        for (size_t i = 1; i < r.pages.size(); ++i) {
            const Page& prev = fixed.pages[i - 1];
            const bool fixed_duration = prev.name == "+" || prev.name.rfind("Correct", 0) == 0 ||
                                        prev.name.rfind("Wrong", 0) == 0 || prev.name.rfind("No response", 0) == 0;
            const long long want = fixed.pages[i].tick - prev.tick;
            const long long got = r.pages[i].tick - r.pages[i - 1].tick;
            if (fixed_duration) EXPECT_EQ(got, want) << "page " << i << " \"" << r.pages[i].name << "\"";
            else EXPECT_LE(std::llabs(got - want), slack) << "page " << i << " \"" << r.pages[i].name << "\"";
        }
    }

    std::string saved_;
    bool had_ = false;
    shell_test::ScratchFolder folder_;
};

Lines every_item(const char* rt) {
    Lines out;
    for (int i = 1; i <= 8; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "%6d%10s", i, rt);
        out.push_back(line);
    }
    return out;
}

// Each case its own seeds, so the cases explore different runs in parallel.
TEST_F(ExampleSwarm, AtSixtyHertzA) { swarm(1, 25, 1000.0 / 60, {}, every_item("600")); }
TEST_F(ExampleSwarm, AtSixtyHertzB) { swarm(1001, 25, 1000.0 / 60, {}, every_item("600")); }
TEST_F(ExampleSwarm, At144Hertz) { swarm(2001, 25, 1000.0 / 144, {"--refresh", "144"}, every_item("600")); }

// The request pressed the moment the item begins to wait for it.
TEST_F(ExampleSwarm, WithoutRequestDelay) { swarm(4001, 25, 1000.0 / 60, {"--request-delay", "0"}, every_item("600")); }

// One back buffer: each frame's flip waits for the page before it to be shown.
TEST_F(ExampleSwarm, WithOneBackBuffer) { swarm(5001, 25, 1000.0 / 60, {"-buffer", "1"}, every_item("600")); }

// Answers off the millisecond grid and a wrong one (one error of eight: the block is not
// repeated).
TEST_F(ExampleSwarm, WithAScriptedSubject) {
    shell_test::write_file("subject.txt", "*  correct 600\n2  correct 523.4\n5  wrong 450.5\n7  correct 1234.56\n");
    Lines results = every_item("600");
    results[1] = "     2       523";
    results[4] = "     5      -450";
    results[6] = "     7      1235";
    swarm(3001, 25, 1000.0 / 60, {"--subject", "subject.txt"}, results);
}

}  // namespace
