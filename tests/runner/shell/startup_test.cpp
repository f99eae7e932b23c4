// The runner's start-up on the simulated machine: driver choice and its messages, the process
// priority, the recently-used item files, the window keys, Help and the single instance.
#include <gtest/gtest.h>

#include "core/settings.h"
#include "platform/platform.h"
#include "platform/sim/sim_instance.h"
#include "runner/input/responses.h"
#include "runner/shell/real_run.h"
#include "shell_fixture.h"

namespace {

// Both the stored value and the expected box texts are built from this one path, so a changed key
// fails no row by a mere mismatch of spelling.
const std::string kDriverKey = "SOFTWARE\\Tickwise\\2\\Video_Driver";

// Adds nothing to ShellTest. A table test here starts and ends one simulated machine per row,
// while SetUp and TearDown reset the runner only around the whole test.
class StartupTest : public ShellTest {};

// A stored driver is its number and name in one string: "0 Primary Display" matches driver {0,
// "Primary Display"}. The key has to exist even when -display is given; only then does the number
// override what is stored, stale or not.
TEST_F(StartupTest, VideoDriverSelection) {
    struct Case {
        const char* label;
        const char* stored;  // nullptr: the key is missing
        int display_number;  // -display, -1 when not given
        bool ok;
        // Compared only when ok is true; the -1 of the failing rows is a filler.
        int index;
        std::string box;
    };
    // In the last row 9 lies beyond the two drivers, yet the message quotes the stored name and
    // not the number.
    const Case cases[] = {
        {"the stored driver", "0 Primary Display", -1, true, 0, ""},
        {"-display overrides the stored name", "0 Primary Display", 1, true, 1, ""},
        {"-display overrides a stale name", "7 Gone", 1, true, 1, ""},
        {"a stale stored name", "7 Gone", -1, false, -1,
         "Error: Invalid Video Driver Name <7 Gone> from Registry Key <" + kDriverKey + ">"},
        {"no stored driver", nullptr, -1, false, -1,
         "Failure: Could not open Registry Key <" + kDriverKey + ">\nHave you run Tickwise and timed that video mode?"},
        {"-display without the stored driver", nullptr, 1, false, -1,
         "Failure: Could not open Registry Key <" + kDriverKey + ">\nHave you run Tickwise and timed that video mode?"},
        {"-display beyond the drivers", "0 Primary Display", 9, false, -1,
         "Error: Invalid Video Driver Name <0 Primary Display> from Registry Key <" + kDriverKey + ">"},
    };
    for (const Case& c : cases) {
        sim::Config config;
        config.display.drivers = {{0, "Primary Display", ""}, {1, "Second Screen", "sim:1"}};
        // Not start_machine(): that one seeds the settings and asserts that a driver is selected,
        // which the failing rows must not have.
        start(config);
        // The runner's state is global and outlives the simulated machine, so each row resets it
        // first and sets its own display_number afterwards.
        runner::restore_defaults();
        // A null value skips the write, so that the key is missing rather than present and empty.
        if (c.stored) core::registry_write(nullptr, kDriverKey, c.stored);
        runner::shell().display_number = c.display_number;
        EXPECT_EQ(runner::select_video_driver(), c.ok) << c.label;
        if (c.ok) {
            EXPECT_EQ(runner::display_choice().video_driver_index, c.index) << c.label;
        }
        // The whole list is compared: a row without a text also checks that no box was shown, and
        // a failing row that there was exactly one.
        std::vector<std::string> expected;
        if (!c.box.empty()) expected.push_back(c.box);
        EXPECT_EQ(box_texts(), expected) << c.label;
        // The next row needs a new settings store: "no stored driver" follows rows that wrote the
        // key.
        sim::end();
    }
}

// The third of the four numbers picks the class: 2 gives Realtime and 1 gives High, while 3 and -1
// are refused. A missing value is no error: the priority stays Normal and no box appears.
TEST_F(StartupTest, ProcessPriorityFromTheSettings) {
    // Spelled out here although the write below goes through key_name(), so the test also pins the
    // path that the user sees.
    const std::string kPrio = "Registry Key <SOFTWARE\\Tickwise\\2\\Priorities>";
    struct Case {
        const char* value;  // Priorities; nullptr: missing
        int refusal;        // errno of the platform's refusal
        platform::ProcessPriority expected;
        std::vector<std::string> boxes;
    };
    const Case cases[] = {
        {"1 0 2 3", 0, platform::ProcessPriority::Realtime, {}},
        {"0 0 1 3", 0, platform::ProcessPriority::High, {}},
        {"0 0 2 3", 1, platform::ProcessPriority::Normal, {"Failure: Could not SetPriorityClass [1]"}},  // EPERM
        // No such class, or fewer than four: the settings reader says so, nothing changes.
        {"0 0 3 3", 0, platform::ProcessPriority::Normal, {"Failure: Invalid default value <0 0 3 3> for " + kPrio}},
        {"0 0 -1 3", 0, platform::ProcessPriority::Normal, {"Failure: Invalid default value <0 0 -1 3> for " + kPrio}},
        {"0 0 2", 0, platform::ProcessPriority::Normal, {"Failure: Invalid default value <0 0 2> for " + kPrio}},
        {nullptr, 0, platform::ProcessPriority::Normal, {}},
    };
    for (const Case& c : cases) {
        sim::Config config;
        config.process_priority_error = c.refusal;
        start(config);
        runner::restore_defaults();
        if (c.value) core::registry_write(nullptr, core::key_name(core::kKeyPriorities), c.value);
        runner::set_process_priority();
        // A std::string must not be built from a null pointer, so the missing value gets a label
        // of its own.
        const std::string label = c.value ? c.value : "(missing)";
        // When the platform refuses, only the box is compared, not the row's expected class.
        if (c.refusal == 0) {
            EXPECT_EQ(sim::process_priority(), c.expected) << label;
        }
        EXPECT_EQ(box_texts(), c.boxes) << label;
        sim::end();
    }
}

// The recently-used list: each row records a name into a list already holding `before`
// (slot 0 first) and expects `after`.
TEST_F(StartupTest, RecentlyUsedItemFiles) {
    // Both ends are included: numbered(1, 3) gives f1.rtf, f2.rtf, f3.rtf.
    auto numbered = [](int from, int to) {
        std::vector<std::string> v;
        for (int i = from; i <= to; ++i) v.push_back("f" + std::to_string(i) + ".rtf");
        return v;
    };
    struct Case {
        const char* label;
        std::vector<std::string> before;
        std::string name;
        std::vector<std::string> after;
    };
    // Sixteen names fill slots 0 to 15, with f16.rtf in the last. A new name drops f16.rtf,
    // whereas recording f16.rtf again moves it to slot 0 and shifts the other fifteen down by one.
    std::vector<std::string> sixteen = numbered(1, 16);
    std::vector<std::string> slot15_to_top = numbered(1, 15);
    slot15_to_top.insert(slot15_to_top.begin(), "f16.rtf");
    std::vector<std::string> seventeenth = numbered(1, 15);
    seventeenth.insert(seventeenth.begin(), "new.rtf");
    // f5.rtf leaves slot 4, so f1 to f4 move down by one and f6.rtf keeps its place.
    std::vector<std::string> middle_to_top = {"f5.rtf", "f1.rtf", "f2.rtf", "f3.rtf", "f4.rtf", "f6.rtf"};
    const Case cases[] = {
        {"the first file", {}, "a.rtf", {"a.rtf"}},
        {"a second file goes on top", {"a.rtf"}, "b.rtf", {"b.rtf", "a.rtf"}},
        {"the same file twice: one entry", {"a.rtf"}, "a.rtf", {"a.rtf"}},
        {"a file further down moves to the top", numbered(1, 6), "f5.rtf", middle_to_top},
        {"a 17th distinct file pushes the oldest out", sixteen, "new.rtf", seventeenth},
        {"the name in slot 15 moves to the top, no duplicate", sixteen, "f16.rtf", slot15_to_top},
        {"the name is compared exactly", {"A.rtf"}, "a.rtf", {"a.rtf", "A.rtf"}},
    };
    for (const Case& c : cases) {
        start();
        runner::restore_defaults();
        // Each recorded name goes on top, so the list is recorded from its last entry to its
        // first: for {"b", "a"}, a and then b.
        for (const std::string& f : std::vector<std::string>(c.before.rbegin(), c.before.rend()))
            ASSERT_TRUE(runner::record_recent_file(f));
        // Checks the starting point before the step under test. An empty list reads as one
        // placeholder entry, which is gone once a first file is recorded.
        ASSERT_EQ(runner::fill_recent_files(), c.before.empty() ? std::vector<std::string>{"<No Item File Selected>"}
                                                                 : c.before)
            << c.label;
        EXPECT_TRUE(runner::record_recent_file(c.name)) << c.label;
        EXPECT_EQ(runner::fill_recent_files(), c.after) << c.label;
        EXPECT_TRUE(box_texts().empty()) << c.label;
        sim::end();
    }
}

// Stage 1 makes opening the key fail and stage 2 the writing of its value. Each has its own
// message, and the injected code 5 must come through in both.
TEST_F(StartupTest, RecentFileThatCannotBeStoredIsReported) {
    const std::string key = "SOFTWARE\\Stimora\\2\\LastUsedItemFile";
    struct Case {
        int stage;
        std::string box;
    };
    const Case cases[] = {
        {1, "Failure: Could not Create/Open Registry Key <" + key + "> Error Code 5"},
        {2, "Failure: Could not set Registry Key <" + key + "> Error Code 5"},
    };
    for (const Case& c : cases) {
        start();
        sim::settings_fail_writes(key, 5, c.stage);
        EXPECT_FALSE(runner::record_recent_file("a.rtf"));
        EXPECT_EQ(box_texts(), std::vector<std::string>{c.box});
        sim::end();
    }
}

TEST_F(StartupTest, WindowKeys) {
    start_machine();
    using K = platform::ScreenEvent::Kind;
    runner::Job& j = runner::job();

    runner::handle_window_event({K::Key, platform::kWindowKeyEscape, 0});
    EXPECT_TRUE(j.escape_request.load());
    EXPECT_TRUE(j.abort_current_wait.load());
    EXPECT_FALSE(runner::close_requested());

    // Each key changes the answer the one before it gave.
    const struct {
        char32_t ch;
        // The signs alternate from row to row, so a key that was ignored would leave the wrong
        // answer standing.
        int answer;
    } naming[] = {{U'+', 1}, {U'-', -1}, {U'=', 1}, {U'N', -1}, {U'Y', 1}, {U'n', -1}, {U'y', 1}};
    for (const auto& n : naming) {
        runner::handle_window_event({K::Char, 0, n.ch});
        EXPECT_EQ(runner::naming_answer(), n.answer) << char(n.ch);
    }
    // A character that is no answer leaves the last one in place, here the 1 from 'y'.
    runner::handle_window_event({K::Char, 0, U'x'});
    EXPECT_EQ(runner::naming_answer(), 1);

    runner::handle_window_event({K::Key, platform::kWindowKeyF12, 0});
    EXPECT_TRUE(runner::close_requested());
    // Cleared so that the Close event below has to set the request by itself.
    runner::clear_close_request();
    runner::handle_window_event({K::Close, 0, 0});
    EXPECT_TRUE(runner::close_requested());
    runner::clear_close_request();
}

// The utility claims the name directly, the runner through the platform services. The claim must
// hold in both directions: the runner is refused while the utility has the name, and the utility
// once the runner has it.
TEST_F(StartupTest, OneInstanceOfTheTwoPrograms) {
    start();
    sim::SimSingleInstance utility, runner_instance;
    std::string error;
    ASSERT_EQ(utility.claim(runner::kInstanceName, &error), platform::InstanceClaim::First);
    // A copy of the current services with only the instance replaced; install() hands back the
    // former set for the restore at the end.
    platform::Services s = platform::g_services;
    s.instance = &runner_instance;
    platform::Services saved = platform::install(s);
    bool other = false;
    EXPECT_FALSE(runner::claim_single_instance(&other));
    EXPECT_TRUE(other);
    // The refused claim also asked the holder, once, to come to the front.
    EXPECT_EQ(utility.raise_requests(), 1);
    utility.release();
    EXPECT_TRUE(runner::claim_single_instance(&other));
    EXPECT_FALSE(other);
    EXPECT_EQ(utility.claim(runner::kInstanceName, &error), platform::InstanceClaim::Other);
    runner_instance.release();
    // The installed services point to a local object, so they must be put back before it goes out
    // of scope. The checks since install() are EXPECTs for that reason to hold: a failing ASSERT
    // would return before this line.
    platform::install(saved);
}

}  // namespace

namespace {

// Not based on ShellTest: the program's entry runs its own simulated machine.
class ItemFileNames : public test_support::ProgramRunTest {};

// Names as typed: a missing file and a folder cannot be prepared and leave no spool; names
// with blanks or a leading dash, or in quotes, are names like any other.
TEST_F(ItemFileNames, AsTheSyntaxCheckTakesThem) {
    const std::string items = test_support::read_file(shell_test::source_path("examples/lexical_decision.itm"));
    test_support::write_file("my exp.itm", items);
    test_support::write_file("-dash.itm", items);
    std::filesystem::create_directory("afolder");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string line;  // a line of standard output
    };
    // Separate arguments are joined with a blank into one name, and quotes inside an argument are
    // dropped. The blank before the closing quote of the --simulate lines counts, because whole
    // lines are compared.
    const Case cases[] = {
        {{"--check", "nothere.itm"}, 2, "Cannot open file <nothere.itm>"},
        {{"--check", "afolder"}, 2, "Cannot open file <afolder>"},
        {{"--check", "my exp.itm"}, 0, "Item File <my exp.itm> Syntax Check"},
        {{"--check", "-dash.itm"}, 0, "Item File <-dash.itm> Syntax Check"},
        {{"--simulate", "my", "exp.itm"}, 0, "Item File <my exp.itm> "},
        {{"--simulate", "\"my exp.itm\""}, 0, "Item File <my exp.itm> "},
        {{"--simulate", "-run", "-dash.itm"}, 0, "Item File <-dash.itm> "},
    };
    for (const Case& c : cases) {
        // Files of an earlier row would mislead: an old spool file would fail the check below, and
        // an old results file would take this run as its next subject.
        std::filesystem::remove("job1.zil");
        std::filesystem::remove("my exp.azk");
        std::filesystem::remove("-dash.azk");
        std::filesystem::remove("diagnostics.txt");
        test_support::Result r = test_support::run_stimora(c.args);
        const std::string label = c.args.back();
        EXPECT_EQ(r.status, c.status) << label << r.err;
        EXPECT_NE(std::find(r.out.begin(), r.out.end(), c.line), r.out.end()) << label;
        if (c.status == 2) {
            EXPECT_FALSE(std::filesystem::exists("job1.zil")) << label;
        }
    }
}

}  // namespace
