// stimora --simulate, end to end: the program's own entry, in this process (it runs its own
// simulated machine). Nobody answers: items that expect a response time out.
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runner/shell/shell.h"
#include "tests/runner/shell/shell_fixture.h"

namespace {

using Lines = std::vector<std::string>;
using shell_test::read_lines;
using shell_test::Result;
using shell_test::run_stimora;

// One line of the frames log.
struct Page {
    long long tick = 0;
    double time_ms = 0.0;
    std::string name;
    int item = 0;
};

Page parse_page(const std::string& line) {
    Page p;
    char name[256] = {};
    if (sscanf(line.c_str(), "%lld %lf \"%255[^\"]\" %d", &p.tick, &p.time_ms, name, &p.item) == 4) {
        p.name = name;
    } else {
        sscanf(line.c_str(), "%lld %lf \"\" %d", &p.tick, &p.time_ms, &p.item);  // a page without text
    }
    return p;
}

std::vector<Page> pages_of(const std::string& log) {
    std::vector<Page> pages;
    for (const std::string& l : read_lines(log)) pages.push_back(parse_page(l));
    return pages;
}

// Five frames of 30 ticks each (item 0 expects no response), then the last item.
const char* const kFiveFrames =
    "<ep> <azk> <vm 640,480,480,8,0> <fd 30> <eop>\n"
    "0 \"A\" / \"B\" / \"C\" / \"D\" / \"E\" ;\n"
    "99 \"End\" <l> ;\n";

class Simulate : public test_support::ProgramRunTest {
protected:
    // The example experiment, copied here: the results file is written beside the item file.
    std::string example() {
        std::filesystem::copy_file(shell_test::source_path("examples/lexical_decision.rtf"), "lexical_decision.rtf");
        return "lexical_decision.rtf";
    }
};

TEST_F(Simulate, ExampleShowsEveryFrameAtItsTick) {
    const std::string file = example();
    Result r = run_stimora({"--simulate", "--frames-log", "frames.log", "-run", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_GE(r.out.size(), 2u);
    EXPECT_EQ(r.out[r.out.size() - 2], "JOB STOPPED");
    EXPECT_EQ(r.out.back(), "timing: 34 frames, 0 late, 0 blanks missed, onset error median 0.0 ms, max 0.0 ms, 34 page flips");

    const Lines log = read_lines("frames.log");
    ASSERT_GE(log.size(), 4u);
    // The instruction at its DELAY of 60 ticks after the start; the simulated subject presses
    // the request button 300 ms (18 ticks) after the first trial begins to wait at tick 60, the
    // fixation cross comes its DELAY of 60 ticks after that, its word after the cross's 30, and
    // the subject's correct answer 600 ms after the word gives the feedback line.
    EXPECT_EQ(log[0], "60 1000.000 \"Press the space bar to start\" 0");
    EXPECT_EQ(log[1], "138 2300.000 \"+\" 1");
    EXPECT_EQ(log[2], "168 2800.000 \"HOUSE\" 1");
    EXPECT_EQ(log[3], "206 3433.333 \"Correct 600.00\" 1");

    // Every page at the start of its refresh, and every word exactly 30 ticks after its own
    // cross, through the eight trials once (every answer is correct, so the block is not
    // repeated).
    const std::vector<Page> pages = pages_of("frames.log");
    Lines words;
    for (size_t i = 0; i < pages.size(); ++i) {
        const Page& p = pages[i];
        char expected_time[32];
        snprintf(expected_time, sizeof expected_time, "%.3f", double(p.tick) * 1000.0 / 60.0);
        char got_time[32];
        snprintf(got_time, sizeof got_time, "%.3f", p.time_ms);
        EXPECT_STREQ(got_time, expected_time) << log[i];
        if (p.name != "+") continue;
        ASSERT_LT(i + 1, pages.size());
        EXPECT_EQ(pages[i + 1].tick, p.tick + 30) << log[i + 1];
        EXPECT_EQ(pages[i + 1].item, p.item) << log[i + 1];
        words.push_back(pages[i + 1].name);
    }
    const Lines trials = {"HOUSE", "BLINT", "GARDEN", "TROMEL", "RIVER", "SLAPE", "CANDLE", "FRENKLE"};
    EXPECT_EQ(words, trials);
    EXPECT_EQ(pages.back().name, "Thank you!");
    EXPECT_EQ(pages.back().item, 99);

    // Saved: the results file beside the item file, with the run's block.
    const std::string results = shell_test::read_file("lexical_decision.azk");
    EXPECT_NE(results.find("Subject 1, "), std::string::npos) << results;
    EXPECT_NE(results.find("  Item       RT"), std::string::npos) << results;
    EXPECT_NE(results.find("\r\n     8       600\r\n"), std::string::npos) << results;
}

// A simulated subject's script gives each item its answer; a second run adds the next subject.
TEST_F(Simulate, SubjectScriptAnswersEachItemAndASecondRunAddsTheNextSubject) {
    const std::string file = example();
    shell_test::write_file("subject.txt",
                           "# item   response   RT in ms after the clock-on frame\n"
                           "*        correct    600\n"
                           "3        wrong      450.5\n"
                           "5        none\n"
                           "7        +Left Shift 812\n");
    Result r = run_stimora({"--simulate", "--subject", "subject.txt", "-subjid", "S02", file});
    EXPECT_EQ(r.status, 0) << r.err;
    // The first pass, with the error rate after each item; too many errors repeat the block once.
    const Lines first_pass = {"Item    1 RT      600 -- Error Rate 0%",  "Item    2 RT      600 -- Error Rate 0%",
                              "Item    3 RT     -450 -- Error Rate 33%", "Item    4 RT      600 -- Error Rate 25%",
                              "Item    5 RT    -2000 -- Error Rate 40%", "Item    6 RT      600 -- Error Rate 33%",
                              "Item    7 RT     -812 -- Error Rate 42%", "Item    8 RT      600 -- Error Rate 37%"};
    Lines item_lines;
    for (const std::string& l : r.out)
        if (l.rfind("Item    ", 0) == 0) item_lines.push_back(l);
    ASSERT_EQ(item_lines.size(), 16u);
    EXPECT_EQ(Lines(item_lines.begin(), item_lines.begin() + 8), first_pass);
    EXPECT_EQ(item_lines.back(), "Item    8 RT      600 -- Error Rate 37%");
    std::string results = shell_test::read_file("lexical_decision.azk");
    EXPECT_NE(results.find("Subjects incorporated to date: 001"), std::string::npos) << results;
    EXPECT_NE(results.find("\r\n     3      -450\r\n     4       600\r\n     5     -2000\r\n"), std::string::npos);

    Result again = run_stimora({"--simulate", file});
    EXPECT_EQ(again.status, 0) << again.err;
    results = shell_test::read_file("lexical_decision.azk");
    EXPECT_NE(results.find("Subjects incorporated to date: 002"), std::string::npos) << results;
    EXPECT_NE(results.find("Subject 2, "), std::string::npos) << results;

    shell_test::write_file("bad.txt", "*  correct 600\n4  maybe\n");
    Result bad = run_stimora({"--simulate", "--subject", "bad.txt", file});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("bad.txt line 2"), std::string::npos) << bad.err;
}

TEST_F(Simulate, TwoRunsGiveTheSameFramesLog) {
    const std::string file = example();
    Result first = run_stimora({"--simulate", "--frames-log", "first.log", file});
    Result second = run_stimora({"--simulate", "--frames-log", "second.log", file});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 0) << second.err;
    const std::string a = shell_test::read_file("first.log");
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, shell_test::read_file("second.log"));
}

TEST_F(Simulate, EveryFrameAtItsTickAtEachRefreshRate) {
    shell_test::write_file("five.itm", kFiveFrames);
    for (int hz : {60, 144, 240}) {
        SCOPED_TRACE(hz);
        Result r = run_stimora({"--simulate", "--refresh", std::to_string(hz), "--frames-log", "five.log", "five.itm"});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<Page> pages = pages_of("five.log");
        ASSERT_EQ(pages.size(), 6u);
        const double refresh_ms = 1000.0 / hz;
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(pages[i].name, std::string(1, char('A' + i)));
            if (i == 0) continue;
            EXPECT_EQ(pages[i].tick - pages[i - 1].tick, 30);
            EXPECT_NEAR(pages[i].time_ms - pages[i - 1].time_ms, 30 * refresh_ms, 0.002);
        }
        EXPECT_EQ(pages[5].name, "End");
        // No frame was late.
        for (const std::string& l : r.out) EXPECT_EQ(l.find("Display error"), std::string::npos) << l;
    }
}

TEST_F(Simulate, LoadMakesALateFrameThatTheReportNamesAndLaterFramesKeepTheirDurations) {
    shell_test::write_file("five.itm", kFiveFrames);
    Result plain = run_stimora({"--simulate", "--frames-log", "plain.log", "five.itm"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::vector<Page> before = pages_of("plain.log");
    ASSERT_EQ(before.size(), 6u);

    // B is flipped in the tick before its own. The retrace thread loses 50 ms (three
    // refreshes) after the tick before that: it comes back too late to flip B in time.
    const long long b = before[1].tick;
    const std::string load = "50@" + std::to_string(b - 2);
    Result loaded = run_stimora({"--simulate", "--load", load, "--frames-log", "loaded.log", "five.itm"});
    EXPECT_EQ(loaded.status, 0) << loaded.err;
    const std::vector<Page> after = pages_of("loaded.log");
    ASSERT_EQ(after.size(), 6u);

    // The report names the frame and its item.
    auto it = std::find_if(loaded.out.begin(), loaded.out.end(),
                           [](const std::string& l) { return l.rfind("Display error at msec ", 0) == 0; });
    ASSERT_NE(it, loaded.out.end());
    const std::string tail = ", tick " + std::to_string(b - 1) + " in item 0, frame \"B\"";
    EXPECT_EQ(it->substr(it->size() - std::min(it->size(), tail.size())), tail) << *it;
    ASSERT_NE(it + 1, loaded.out.end());
    // As late as the screen showed it: two refreshes.
    EXPECT_EQ(*(it + 1), "  moved into video memory 2 ticks late");

    // A is unchanged, B is late; the frames after B keep their 30 ticks and every one of them
    // moves by the same number of ticks.
    EXPECT_EQ(after[0].tick, before[0].tick);
    EXPECT_GT(after[1].tick, before[1].tick);
    EXPECT_EQ(after[1].tick - before[1].tick, 2) << "the report's figure";
    const long long shift = after[2].tick - before[2].tick;
    EXPECT_GE(shift, 1);
    for (size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(after[i].name, before[i].name);
        EXPECT_EQ(after[i].tick - before[i].tick, shift) << after[i].name;
    }
}

TEST_F(Simulate, FramesDirHoldsEachVisiblePageAsAPicture) {
    shell_test::write_file("five.itm", kFiveFrames);
    Result r = run_stimora({"--simulate", "--frames-log", "five.log", "--frames-dir", "pages", "five.itm"});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t lines = read_lines("five.log").size();
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator("pages")) files += e.path().extension() == ".png";
    EXPECT_EQ(files, lines);

    // Page 2 shows "B": black text in the middle of a white screen.
    png_image png;
    memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&png, "pages/00002.png")) << png.message;
    png.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(png));
    ASSERT_TRUE(png_image_finish_read(&png, nullptr, rgb.data(), 0, nullptr)) << png.message;
    ASSERT_EQ(png.width, 640u);
    ASSERT_EQ(png.height, 480u);
    auto pixel = [&](unsigned x, unsigned y) { return rgb.data() + (size_t(y) * png.width + x) * 3; };
    EXPECT_EQ(pixel(5, 5)[0], 255);
    EXPECT_EQ(pixel(635, 475)[2], 255);
    int dark = 0;
    for (unsigned y = 200; y < 280; ++y)
        for (unsigned x = 280; x < 360; ++x) dark += pixel(x, y)[0] < 64 && pixel(x, y)[1] < 64;
    EXPECT_GT(dark, 10);
}

TEST_F(Simulate, ExitStatusTellsHowTheRunEnded) {
    struct Case {
        const char* name;
        const char* text;  // "" no file
        int status;
        const char* last_line;
    };
    const Case cases[] = {
        {"saved", "<azk>\n0 \"A\" ;\n99 \"B\" <l> ;\n", 0, "JOB STOPPED"},
        // Zero sleeps while frames are shown: the loop still gives the other threads time.
        {"minimum sleep", "<azk> <minsleep>\n0 \"A\" / \"B\" ;\n~1 \"skip\" ;\n99 \"C\" <l> ;\n", 0, "JOB STOPPED"},
        {"fatal error", "<azk>\n0 \"A\" ;\n+ 2 \"C\" ;\n", 1, "JOB ABORTED"},
        // The simulated experimenter confirms each response of a naming task.
        {"naming task", "<ep> <azk> <ntn> <fd 30> <t 2000> <eop>\n+1 \"+\" / * \"A\" ;\n-2 \"+\" / * \"B\" <l> ;\n", 0,
         "JOB STOPPED"},
        {"not prepared", "", 2, "Cannot open file <case.itm>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove("case.itm");
        if (*c.text) shell_test::write_file("case.itm", c.text);
        Result r = run_stimora({"--simulate", "case.itm"});
        EXPECT_EQ(r.status, c.status) << r.err;
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back(), c.last_line);
    }
}

}  // namespace

namespace {

// Runs the program's entry in a child process, its standard output going unbuffered to a file.
// Returns the wait status. A child still running after limit_s seconds of real time is killed
// (0: no limit).
int run_in_child(std::vector<std::string> args, const char* out_path, unsigned limit_s = 0) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (limit_s > 0) alarm(limit_s);
        FILE* out = freopen(out_path, "w", stdout);
        if (!out) _exit(99);
        setvbuf(stdout, nullptr, _IONBF, 0);
        args.insert(args.begin(), "stimora");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        _exit(runner::runner_main(int(argv.size()), argv.data()));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

}  // namespace

// A run killed in the middle (as a crash or a power cut ends it) leaves in the spool file every
// item whose result the diagnostic list had already shown.
TEST_F(Simulate, KilledRunLeavesEveryFinishedItemInTheSpoolFile) {
    const std::string file = example();
    int status = run_in_child({"--simulate", "--kill-after", "6", file}, "out.txt");
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    std::vector<long> shown;  // items whose result line the list showed before the kill
    for (const std::string& l : read_lines("out.txt"))
        if (l.rfind("Item ", 0) == 0 && l.find(" RT ") != std::string::npos) shown.push_back(std::strtol(l.c_str() + 5, nullptr, 10));
    ASSERT_GE(shown.size(), 3u);
    const std::string spool = shell_test::read_file("job1.zil");
    for (long item : shown) {
        char line[32];
        snprintf(line, sizeof line, "%6ld       600", item);
        EXPECT_NE(spool.find(line), std::string::npos) << "item " << item << " lost:\n" << spool;
    }

    // The next run recreates the spool file, but first keeps the killed run's one.
    Result next = run_stimora({"--simulate", file});
    EXPECT_EQ(next.status, 0) << next.err;
    std::string kept;
    for (const std::string& l : next.out)
        if (l.rfind("Unsaved data of job1.zil moved to <", 0) == 0) kept = l.substr(35, l.size() - 36);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(shell_test::read_file(kept), spool);
}

// --kill-after N kills the run once N item lines are in the spool file (item 0 writes none).
TEST_F(Simulate, KillAfterLeavesThatManyItemLines) {
    const std::string file = example();
    for (int n : {1, 4}) {
        SCOPED_TRACE(n);
        std::filesystem::remove("job1.zil");
        int status = run_in_child({"--simulate", "--kill-after", std::to_string(n), file}, "out.txt");
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        int lines = 0;
        for (const std::string& l : read_lines("job1.zil")) lines += l.find("       600") != std::string::npos;
        EXPECT_EQ(lines, n) << shell_test::read_file("job1.zil");
    }
}

// A wait without a time limit that the simulated subject never answers stops the dry run with
// a message naming the item; the items before it are kept.
TEST_F(Simulate, WaitWithoutTimeLimitThatTheSubjectNeverAnswersStopsTheRun) {
    shell_test::write_file("ntl.itm", "<ep> <azk> <ntl> <fd 30> <eop>\n+1 \"+\" / * \"A\" ;\n-2 \"+\" / * \"B\" ;\n"
                                      "+3 \"+\" / * \"C\" <l> ;\n");
    shell_test::write_file("subject.txt", "* correct 500\n2 none\n");
    // A run that never ends would be stopped here after a minute of real time.
    int status = run_in_child({"--simulate", "--subject", "subject.txt", "ntl.itm"}, "out.txt", 60);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const Lines out = read_lines("out.txt");
    EXPECT_NE(std::find(out.begin(), out.end(),
                        "Item 2 waits for a response without a time limit (NOTIMELIMIT), and the simulated subject "
                        "gives it none: the dry run is stopped"),
              out.end())
        << shell_test::read_file("out.txt");
    EXPECT_NE(std::find(out.begin(), out.end(), "Item    1 RT     1.00 -- Error Rate 0%"), out.end());  // NOTIMELIMIT
    EXPECT_EQ(std::find(out.begin(), out.end(), "+3 \"+\" / * \"C\" <l> ;"), out.end());
}

// A scripted RT too long for the virtual clock is refused before the run (it once came out as
// a correct answer with RT 0).
TEST_F(Simulate, ScriptedRtPastTheLongestTimeOutIsRefused) {
    shell_test::write_file("rt-overflow.itm", "<ep> <azk> <t 2000> <eop>\n+1 \"+\" / * \"A\" ;\n-2 \"+\" / * \"B\" ;\n");
    shell_test::write_file("rt-overflow.sub", "# a scripted RT of 9.23e12 ms\n* correct 9.23e12\n");
    Result r = run_stimora({"--simulate", "--subject", "rt-overflow.sub", "-run", "rt-overflow.itm"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "stimora: rt-overflow.sub line 2: RT <9.23e12> is longer than the longest time-out, 2147483647 ms\n");
    EXPECT_FALSE(std::filesystem::exists("rt-overflow.azk"));
}

// The RT of a press scripted a whole number of ms after the clock-on frame is that number, in
// every results format (the binary one truncates, so 599.9999 would be written as 599).
TEST_F(Simulate, ScriptedRtsAreExactInTheBinaryAndTextResults) {
    const char* items = "+1 \"+\" / * \"HOUSE\" ;\n-2 \"+\" / * \"BLINT\" ;\n+3 \"+\" / * \"GARDEN\" <l> ;\n";
    shell_test::write_file("bin.itm", std::string("<ep> <dtp> <fd 30> <t 2000> <eop>\n") + items);
    shell_test::write_file("text.itm", std::string("<ep> <azk> <ofp 2> <fd 30> <t 2000> <eop>\n") + items);
    shell_test::write_file("subject.txt", "*  correct 600\n2  correct 523.4\n");
    Result bin = run_stimora({"--simulate", "--subject", "subject.txt", "bin.itm"});
    EXPECT_EQ(bin.status, 0) << bin.err;
    const std::string dtp = shell_test::read_file("bin.dtp");
    ASSERT_EQ(dtp.size(), 512u);
    auto value = [&dtp](int k) { return int16_t(uint8_t(dtp[2 * k]) | (uint8_t(dtp[2 * k + 1]) << 8)); };
    EXPECT_EQ(value(0), 600);
    EXPECT_EQ(value(1), 523);
    EXPECT_EQ(value(2), 600);
    Result text = run_stimora({"--simulate", "--subject", "subject.txt", "text.itm"});
    EXPECT_EQ(text.status, 0) << text.err;
    const std::string azk = shell_test::read_file("text.azk");
    EXPECT_NE(azk.find("     1    600.00\r\n     2    523.40\r\n     3    600.00"), std::string::npos) << azk;
}
