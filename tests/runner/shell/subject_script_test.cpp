// The simulated subject: the script's lines and its refusals (with line numbers), which rule an
// item gets, what a rule presses for each kind of item, and the driver on the simulated
// keyboard: answers at the exact virtual time after the clock-on frame, and the request after
// its delay.
#include "runner/shell/job_runtime.h"
#include "runner/shell/subject_script.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/timebase.h"
#include "runner/input/devices.h"
#include "runner/present/dispatch.h"
#include "runner/input/responses.h"
#include "runner/language/job_services.h"
#include "runner/base/job_settings.h"
#include "runner/output/item_result.h"
#include "runner/base/diag.h"
#include "runner/shell/job.h"
#include "runner/base/job_state.h"
#include "tests/support/sim_fixture.h"

namespace {

using runner::SubjectAction;
using runner::SubjectKey;
using runner::SubjectRule;
using runner::SubjectScript;

// Order and exact equality both count. Comparing doubles with != is sound here because the times
// used, such as 450.5 and 450.5 + 100, are exact in binary.
bool same(const std::vector<SubjectKey>& a, const std::vector<SubjectKey>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].identity != b[i].identity || a[i].at_ms != b[i].at_ms) return false;
    }
    return true;
}

std::string show(const std::vector<SubjectKey>& keys) {
    std::string out;
    for (const SubjectKey& k : keys) out += k.identity + "@" + std::to_string(k.at_ms) + " ";
    return out;
}

// One text mixes the forms the parser must take: a comment line, a blank line, a trailing comment,
// an upper-case keyword, a carriage return at the line's end, and tabs instead of spaces.
TEST(SubjectScript, ParsesEveryForm) {
    const std::string text =
        "# item   response   RT in ms after the clock-on frame\n"
        "*        correct    600\n"
        "\n"
        "3        WRONG      450.5   # a comment after the rule\n"
        "7        none\r\n"
        "12       +A         812\n"
        "13\t+Left Shift\t300\n"
        "5        keys  +H@400 +I@520 +Right Arrow@600 -H@410 +Enter@700\n";
    SubjectScript s;
    std::string error;
    ASSERT_TRUE(runner::parse_subject_script(text, &s, &error)) << error;
    // Eight lines give six rules, since the comment line and the blank line make none. This is an
    // ASSERT because the indexing below would run past a shorter vector.
    ASSERT_EQ(s.rules.size(), 6u);
    EXPECT_TRUE(s.rules[0].every_item);
    EXPECT_EQ(s.rules[0].action, SubjectAction::Correct);
    EXPECT_EQ(s.rules[0].rt_ms, 600.0);
    EXPECT_EQ(s.rules[0].line, 2);
    EXPECT_EQ(s.rules[1].item, 3);
    EXPECT_EQ(s.rules[1].action, SubjectAction::Wrong);
    EXPECT_EQ(s.rules[1].rt_ms, 450.5);
    EXPECT_EQ(s.rules[2].action, SubjectAction::None);
    EXPECT_EQ(s.rules[3].action, SubjectAction::Button);
    EXPECT_EQ(s.rules[3].identity, "+A");
    EXPECT_EQ(s.rules[3].rt_ms, 812.0);
    // An identity may hold spaces. The parser has to take the last field as the time and what
    // stands before it as the name.
    EXPECT_EQ(s.rules[4].identity, "+Left Shift");
    EXPECT_EQ(s.rules[5].action, SubjectAction::Keys);
    // Parsing keeps the keys in the order written: -H@410 stays after +Right Arrow@600. Putting
    // them in order of time is left to subject_events, which WhatEachRulePresses checks.
    EXPECT_TRUE(same(s.rules[5].keys, {{"+H", 400}, {"+I", 520}, {"+Right Arrow", 600}, {"-H", 410}, {"+Enter", 700}}))
        << show(s.rules[5].keys);
}

// Each message is compared whole, so a change to its wording, its line number or the quoted input
// must be made here too.
TEST(SubjectScript, RefusesMalformedLinesWithTheirNumber) {
    struct Case {
        const char* line;
        const char* error;
    };
    const Case cases[] = {
        {"x correct 600", "line 3: item must be a number or *, not <x>"},
        {"-2 correct 600", "line 3: item must be a number or *, not <-2>"},
        {"5", "line 3: missing response after the item"},
        {"5 correct", "line 3: <correct> takes one RT in ms"},
        {"5 wrong 300 400", "line 3: <wrong> takes one RT in ms"},
        {"5 correct nan", "line 3: bad RT <nan>, must be milliseconds (negative: before the clock-on frame)"},
        {"5 correct 12ms", "line 3: bad RT <12ms>, must be milliseconds (negative: before the clock-on frame)"},
        // Times past the longest time-out are refused, before they overflow the virtual clock.
        {"5 correct 9.23e12", "line 3: RT <9.23e12> is longer than the longest time-out, 2147483647 ms"},
        {"5 correct -9.23e12", "line 3: RT <-9.23e12> is longer than the longest time-out, 2147483647 ms"},
        {"5 +A 1e308", "line 3: RT <1e308> is longer than the longest time-out, 2147483647 ms"},
        {"5 keys +A@100 +B@2147483648", "line 3: time in key <+B@2147483648> is longer than the longest time-out, 2147483647 ms"},
        {"5 none 300", "line 3: <none> takes no RT"},
        {"5 maybe 300", "line 3: unknown response <maybe>: correct, wrong, none, keys, voice or a button identity such as +A"},
        {"5 voice", "line 3: <voice> takes one RT in ms or one WAV file"},
        {"5 voice -20", "line 3: a voice cannot start before the clock-on, RT <-20>"},
        {"5 voice word.mp3", "line 3: bad RT <word.mp3>, must be milliseconds (negative: before the clock-on frame)"},
        {"5 +A", "line 3: button <+A> needs an RT in ms"},
        {"5 + 300", "line 3: button identity <+> has no name"},
        {"5 keys", "line 3: <keys> needs a list of keys such as +A@400"},
        {"5 keys +A@100 +B", "line 3: key <+B> needs its time, as in +A@400"},
        {"5 keys A@100", "line 3: key <A@100> must be a button identity such as +A@400"},
        {"5 keys +A@soon", "line 3: bad time in key <+A@soon>, must be milliseconds (negative: before the clock-on frame)"},
        {"2 none", "line 3: item 2 already has a rule on line 2"},
        {"* none", "line 3: item * already has a rule on line 1"},
    };
    for (const Case& c : cases) {
        const std::string text = std::string("* correct 600\n2 wrong 300\n") + c.line + "\n4 none\n";
        SubjectScript s;
        std::string error;
        EXPECT_FALSE(runner::parse_subject_script(text, &s, &error)) << c.line;
        EXPECT_EQ(error, c.error) << c.line;
    }
}

// The other side of the limit in the refusals: 2147483647 is accepted, while 2147483648 is
// refused. A double holds this integer exactly, so the comparison can be exact.
TEST(SubjectScript, TakesTheLongestTimeOut) {
    SubjectScript s;
    std::string error;
    ASSERT_TRUE(runner::parse_subject_script("* correct 2147483647\n1 keys +A@2147483647\n", &s, &error)) << error;
    EXPECT_EQ(s.rules[0].rt_ms, 2147483647.0);
    EXPECT_EQ(s.rules[1].keys[0].at_ms, 2147483647.0);
}

// A file that cannot be read has no line to blame, so the message starts with the path instead of
// a line number.
TEST(SubjectScript, LoadNamesTheFile) {
    SubjectScript s;
    std::string error;
    EXPECT_FALSE(runner::load_subject_script("/nonexistent/subject.txt", &s, &error));
    EXPECT_EQ(error, "/nonexistent/subject.txt: cannot be read");
}

// The rule for an item's own number wins over '*' wherever the two stand in the script; here '*'
// comes last and item 3 still gets "wrong".
TEST(SubjectScript, RuleOfAnItem) {
    SubjectScript s;
    ASSERT_TRUE(runner::parse_subject_script("3 wrong 450\n* none\n", &s, nullptr));
    EXPECT_EQ(runner::subject_rule_for(s, 3).action, SubjectAction::Wrong);
    EXPECT_EQ(runner::subject_rule_for(s, 4).action, SubjectAction::None);
    // Parsing into the same script must replace its rules. If "* none" survived from the first
    // parse, item 4 would find it and the built-in default would not be reached.
    ASSERT_TRUE(runner::parse_subject_script("3 wrong 450\n", &s, nullptr));
    const SubjectRule d = runner::subject_rule_for(s, 4);
    EXPECT_EQ(d.action, SubjectAction::Correct) << "without a rule: correct after 600 ms";
    EXPECT_EQ(d.rt_ms, 600.0);
}

// A rule becomes timed key events, given the item's expected response and the job's two buttons,
// the positive one first. A press is followed by its release 100 ms later: 600 gives events at 600
// and 700.
TEST(SubjectScript, WhatEachRulePresses) {
    const runner::SubjectButtons keys{"+Right Shift", "+Left Shift"};
    struct Case {
        const char* rule;
        int indicator;
        runner::SubjectButtons buttons;
        std::vector<SubjectKey> want;
        // Set when the rule calls for a button whose identity is empty. This tells an item that
        // cannot be answered from one that is rightly left without an answer, which also gives no
        // events.
        bool missing;
    };
    // "correct" presses nothing when no response is expected, and "wrong" then presses the
    // positive button. With kExpectNone, "correct" falls back to the positive button. If the
    // response button is itself a release, as -Button 0 is, the press comes 100 ms earlier so that
    // the release falls on the RT: 500, then 600. A release named in the script, -A, stands alone,
    // and listed keys come out sorted by time.
    const Case cases[] = {
        {"1 correct 600", runner::kExpectPositive, keys, {{"+Right Shift", 600}, {"-Right Shift", 700}}, false},
        {"1 correct 600", runner::kExpectNegative, keys, {{"+Left Shift", 600}, {"-Left Shift", 700}}, false},
        {"1 correct 600", runner::kExpectNoResponse, keys, {}, false},
        {"1 correct 600", runner::kExpectNone, keys, {{"+Right Shift", 600}, {"-Right Shift", 700}}, false},
        {"1 wrong 450.5", runner::kExpectPositive, keys, {{"+Left Shift", 450.5}, {"-Left Shift", 550.5}}, false},
        {"1 wrong 450.5", runner::kExpectNegative, keys, {{"+Right Shift", 450.5}, {"-Right Shift", 550.5}}, false},
        {"1 wrong 450.5", runner::kExpectNoResponse, keys, {{"+Right Shift", 450.5}, {"-Right Shift", 550.5}}, false},
        {"1 wrong 450", runner::kExpectPositive, {"+Right Shift", ""}, {}, true},
        {"1 correct 600", runner::kExpectPositive, {"-Button 0", ""}, {{"+Button 0", 500}, {"-Button 0", 600}}, false},
        {"1 none", runner::kExpectPositive, keys, {}, false},
        {"1 +A 812", runner::kExpectPositive, keys, {{"+A", 812}, {"-A", 912}}, false},
        {"1 -A 812", runner::kExpectPositive, keys, {{"-A", 812}}, false},
        {"1 keys +B@520 +A@400 -A@400", runner::kExpectAny, keys, {{"+A", 400}, {"-A", 400}, {"+B", 520}}, false},
    };
    for (const Case& c : cases) {
        SubjectScript s;
        ASSERT_TRUE(runner::parse_subject_script(c.rule, &s, nullptr)) << c.rule;
        // Reset for each case, so that the one case with a missing button cannot colour those
        // after it.
        bool missing = false;
        // The rule is handed over directly, without subject_rule_for, so the item number 1 in the
        // scripts plays no part.
        const std::vector<SubjectKey> got = runner::subject_events(s.rules[0], c.indicator, c.buttons, &missing);
        EXPECT_TRUE(same(got, c.want)) << c.rule << " on " << c.indicator << ": " << show(got);
        EXPECT_EQ(missing, c.missing) << c.rule;
    }
}

// ---- The driver ----

int64_t at_ns(double ms) { return 1000000000 + int64_t(std::llround(ms * 1e6)); }  // the world starts at 1 s

// Runs the subject's driver on a simulated world, with the real input services, response handlers
// and tick callback. A test calls begin once per world, then moves virtual time on with run_until
// or window.
class Subject : public SimTest {
protected:
    // The subject starts last, when the keyboard is set up and the tick callback is running. A
    // failed ASSERT in here returns from begin only, so the test body still goes on.
    void begin(const std::string& script, double request_delay = runner::kSubjectRequestDelayMs) {
        start();
        ASSERT_TRUE(core::timebase_init(nullptr));
        runner::restore_defaults();
        runner::install_input_services();
        runner::install_response_handlers();
        runner::force_job_state(runner::JOB_PRESENTING);
        ASSERT_TRUE(runner::job_services().setup_input_device("KEYBOARD"));
        ASSERT_TRUE(core::mscallback_start(nullptr, runner::ms_tick_handler));
        SubjectScript s;
        std::string error;
        ASSERT_TRUE(runner::parse_subject_script(script, &s, &error)) << error;
        ASSERT_TRUE(runner::subject_start(s, request_delay, &error)) << error;
    }
    // Also called by hand at the end of each case in a test that needs several worlds. The first
    // three stops are made only while a world is active; the handlers and the job state are reset
    // in either case.
    void TearDown() override {
        if (sim::active()) {
            runner::subject_stop();
            core::mscallback_stop();
            runner::job_services().release_input();
        }
        runner::set_job_services(nullptr);
        runner::set_input_event_handler(nullptr);
        runner::set_clock_on_store(nullptr);
        runner::set_job_state(runner::JOB_STOPPED);
        SimTest::TearDown();
    }
    // Takes a time on the job's clock, not a duration: run_until(100) runs up to 1,100,000,000 ns
    // of world time, however far the world has got. Times must therefore ascend within a world.
    void run_until(double ms) { sim::run_for_ns(at_ns(ms) - sim::now_ns()); }
    // The clock-on dispatch of an item opens its window; then a second of it.
    void window(long item, int indicator, double clock_on_ms) {
        // Item and indicator are set before the clock-on is scheduled, because the subject chooses
        // its rule and keys for the item whose window opens.
        runner::job_flags.current_item.store(item);
        runner::job().cr_indicator = indicator;
        // The window before this one left the state at JOB_RESPONSE or JOB_RESPONSE_WAIT, so it is
        // put back by force.
        runner::force_job_state(runner::JOB_PRESENTING);
        ASSERT_TRUE(runner::schedule_clock_on(clock_on_ms));
        run_until(clock_on_ms + 1000.0);
    }
};

// One started subject serves all four windows, so this also shows that an answer, or the lack of
// one, does not carry over to the next item.
TEST_F(Subject, AnswersAtTheExactTimeAfterTheClockOnFrame) {
    struct Case {
        long item;
        int indicator;
        int code;
        double rt;
    };
    const Case cases[] = {
        {1, runner::kExpectPositive, runner::kResponsePositive, 523.4},  // '*' rule
        {3, runner::kExpectPositive, runner::kResponseNegative, 450.5},  // wrong
        {4, runner::kExpectNegative, runner::kResponseNegative, 523.4},  // correct on a '-' item
        {7, runner::kExpectPositive, runner::kResponseNone, 0.0},        // none
    };
    // Items 1 and 4 have no line of their own and take the '*' rule.
    begin("* correct 523.4\n3 wrong 450.5\n7 none\n");
    // A window uses up 1000 ms and clock-ons are 2000 ms apart, so each is scheduled 1000 ms
    // ahead: the first window ends at 2016.6667 and the next clock-on is at 3016.6667. A release,
    // at 623.4 ms after the clock-on at the latest, falls inside its own window.
    double clock_on = 1016.6667;
    for (const Case& c : cases) {
        window(c.item, c.indicator, clock_on);
        EXPECT_EQ(runner::response_code(), c.code) << c.item;
        if (c.code != runner::kResponseNone) {
            // Measured from the clock-on that the run recorded, not the one asked for. The
            // tolerance of 1e-6 ms is one nanosecond.
            EXPECT_NEAR(runner::response_time_ms() - runner::response_clock_on_ms(), c.rt, 1e-6) << c.item;
            EXPECT_EQ(runner::job_state.load(), runner::JOB_RESPONSE);
        } else {
            EXPECT_EQ(runner::job_state.load(), runner::JOB_RESPONSE_WAIT);
        }
        clock_on += 2000.0;
    }
}

// Only a response ends a wait without a time limit: a window that the script leaves without
// one stops the run with a message naming the item, instead of waiting for ever.
TEST_F(Subject, StopsTheRunWhenItCanNeverAnswerAWaitWithoutATimeLimit) {
    struct Case {
        const char* name;
        long item;
        int indicator;
        bool no_time_limit;
        bool stops;
    };
    // Item 8 has the '*' rule, yet "correct" on an item that expects no response presses nothing,
    // so it must stop the run just as "none" does. The last case shows that silence alone is no
    // reason to stop when a time-out can end the wait.
    const Case cases[] = {
        {"none", 7, runner::kExpectPositive, true, true},
        {"correct is no response", 8, runner::kExpectNoResponse, true, true},
        {"answered", 1, runner::kExpectPositive, true, false},
        {"none with a time-out", 7, runner::kExpectPositive, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case, ended by the TearDown at the bottom of the loop, so that a
        // posted error does not reach the next case.
        begin("* correct 523.4\n7 none\n");
        // Set after begin, which calls restore_defaults. The last case depends on the flag being
        // clear again.
        if (c.no_time_limit) runner::job_settings().job_flags |= runner::kFlagNoTimeLimit;
        window(c.item, c.indicator, 1016.6667);
        EXPECT_EQ(runner::fatal_error_posted(), c.stops);
        if (c.stops) {
            // The window only posts the error; its text is looked for in the diagnostics after
            // this call.
            runner::report_posted_fatal_error();
            const std::vector<std::string> lines = runner::diag_lines();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "Item " + std::to_string(c.item) +
                                        " waits for a response without a time limit (NOTIMELIMIT), and the simulated "
                                        "subject gives it none: the dry run is stopped");
        }
        TearDown();
    }
}

// The delay counts from the moment the job starts to wait for a request: 100 + 250 = 350 ms. The
// checks at 349 and 352 ms bracket that, with a little room for the tick that notices it.
TEST_F(Subject, PressesTheRequestButtonAfterItsDelay) {
    begin("", 250.0);
    run_until(100.0);
    // Cleared before the state changes, so that a true flag later can only come from a press made
    // during this wait.
    runner::job_flags.request.store(false);
    runner::force_job_state(runner::JOB_AWAIT_REQUEST);
    run_until(349.0);
    EXPECT_FALSE(runner::job_flags.request.load());
    run_until(352.0);
    EXPECT_TRUE(runner::job_flags.request.load());
}

// The check needs the simulated devices but no running subject, so start is enough and begin is
// not called. It covers single-button rules as well as the buttons inside a keys list.
TEST_F(Subject, RefusesButtonsNoSimulatedDeviceHas) {
    start();
    SubjectScript s;
    ASSERT_TRUE(runner::parse_subject_script("1 +Q 100\n2 +Bit3 100\n3 keys +Switch2@5 +Numpad .@9\n4 +Nope 100\n", &s,
                                             nullptr));
    std::string error;
    EXPECT_FALSE(runner::check_subject_buttons(s, &error));
    EXPECT_EQ(error, "line 4: no button <+Nope> on the simulated input devices");
    s.rules.pop_back();
    EXPECT_TRUE(runner::check_subject_buttons(s, &error)) << error;
}

}  // namespace
