// Response evaluation: the signed RT, clock units and corrections, typed text, looking times and
// the zillion RT, the double tape pulse, the naming-task texts; and on the simulated keyboard in
// virtual time: the response window, requests, zillion collection, the naming check, and the
// mended faults (stale response codes, out-of-range binary slots, the zillion buffer's end,
// two responses at once).
#include "runner/shell/job_runtime.h"
#include "runner/present/display_setup.h"
#include "runner/input/responses.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/timebase.h"
#include "platform/platform.h"
#include "runner/input/devices.h"
#include "runner/present/dispatch.h"
#include "runner/input/feedback.h"
#include "runner/language/counters.h"
#include "runner/language/items.h"
#include "runner/language/job_services.h"
#include "runner/base/job_settings.h"
#include "runner/language/response_state.h"
#include "runner/output/item_result.h"
#include "runner/base/diag.h"
#include "runner/shell/job.h"
#include "runner/base/job_state.h"
#include "runner/shell/shell.h"
#include "tests/support/sim_fixture.h"

namespace {

using runner::compute_rt;
using runner::RtInputs;
using runner::ZillionEvent;

// Stands for "no earlier pulse" in the double pulse cases. Comparisons with NaN are false, so a
// difference taken from it cannot fall inside the accepted range.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- Pure logic ----

TEST(ComputeRt, SignMagnitudeUnitsAndLimits) {
    // As the rows show, code 0 is no response, 1 positive and 2 negative, and the indicator says
    // which of them is right. The order of the arithmetic matters: 1523.4 - 1000 = 523.4, less a
    // correction of 20 gives 503.4. A result that would be 0 or below becomes 1 before the sign is
    // applied, so right and wrong stay distinguishable.
    struct Case {
        const char* what;
        int indicator, code;
        double response_ms, correction_ms;
        int units;
        bool no_time_limit;
        double want;
    };
    // Clock-on at 1000 ms, time-out 4000 ms.
    const Case cases[] = {
        {"'+' answered positive", 1, 1, 1523.4, 0, 1, false, 523.4},
        {"'+' answered negative", 1, 2, 1523.4, 0, 1, false, -523.4},
        {"'+' no response", 1, 0, 0, 0, 1, false, -4000},
        {"'-' answered negative", 2, 2, 1523.4, 0, 1, false, 523.4},
        {"'-' answered positive", 2, 1, 1523.4, 0, 1, false, -523.4},
        {"'^' no response is correct", 3, 0, 0, 0, 1, false, 4000},
        {"'^' any response is wrong", 3, 1, 1523.4, 0, 1, false, -523.4},
        {"'=' keeps the sign", 4, 2, 1523.4, 0, 1, false, 523.4},
        {"measured 0 becomes 1", 1, 1, 1000.0, 0, 1, false, 1.0},
        {"measured 0, wrong", 1, 2, 1000.0, 0, 1, false, -1.0},
        {"correction beyond the RT", 1, 1, 1010.0, 20, 1, false, 1.0},
        {"correction", 1, 1, 1523.4, 20, 1, false, 503.4},
        {"clock units divide the measured RT", 1, 1, 1523.4, 0, 10, false, 52.34},
        {"clock units leave the time-out", 1, 0, 0, 0, 10, false, -4000},
        {"NOTIMELIMIT answered", 1, 1, 3000.0, 0, 1, true, 1.0},
        {"NOTIMELIMIT wrong", 1, 2, 3000.0, 0, 1, true, -1.0},
    };
    for (const Case& c : cases) {
        // A new RtInputs for each row; the time-out is not set here, so the 4000 ms of the
        // expected values is the default one.
        RtInputs in;
        in.indicator = c.indicator;
        in.code = c.code;
        in.response_ms = c.response_ms;
        in.clock_on_ms = 1000.0;
        in.correction_ms = c.correction_ms;
        in.clock_units = c.units;
        in.no_time_limit = c.no_time_limit;
        EXPECT_NEAR(compute_rt(in), c.want, 1e-9) << c.what;
    }
    // Here the RT comes ready made from the buffer, so no clock-on or response time is set. Clock
    // units still divide it, 523.4 / 10 = 52.34, and the code alone decides the sign.
    RtInputs z;
    z.zillion = true;
    z.zillion_rt_ms = 523.4;
    z.code = 1;
    z.clock_units = 10;
    EXPECT_NEAR(compute_rt(z), 52.34, 1e-9) << "zillion RT in clock units";
    z.code = 0;
    EXPECT_NEAR(compute_rt(z), -52.34, 1e-9) << "zillion RT without a positive entry";
}

// Builds a buffer from literals. An id is passed on as a pointer, which is fine here because
// string literals and the global button records outlive the test.
std::vector<ZillionEvent> events(std::initializer_list<std::pair<const char*, double>> list) {
    std::vector<ZillionEvent> out;
    for (const auto& [id, ms] : list) out.push_back(ZillionEvent{id, ms});
    return out;
}

TEST(TypedText, EditsAndCharacters) {
    struct Case {
        const char* what;
        std::vector<ZillionEvent> ev;
        const char* want;
    };
    // A press whose name is one character writes that character, and Space writes a blank.
    // Backspace, Delete, Numpad . and Right Arrow each take one character back, so three of them
    // after A, B and C leave only the D. "+space" in lower case is just another long name and
    // writes nothing.
    const Case cases[] = {
        {"backspace", events({{"+A", 1}, {"+B", 2}, {"+Backspace", 3}, {"+C", 4}}), "AC"},
        {"space and digits", events({{"+1", 1}, {"+Space", 2}, {"+2", 3}}), "1 2"},
        {"every way back", events({{"+A", 1}, {"+B", 2}, {"+C", 3}, {"+Delete", 4}, {"+Numpad .", 5},
                                   {"+Right Arrow", 6}, {"+D", 7}}),
         "D"},
        {"never below the start", events({{"+Backspace", 1}, {"+Backspace", 2}, {"+X", 3}}), "X"},
        {"releases and long names write nothing", events({{"+A", 1}, {"-A", 2}, {"+Enter", 3}, {"+Left Shift", 4}}),
         "A"},
        {"names compare case-sensitively", events({{"+A", 1}, {"+space", 2}, {"+backspace", 3}}), "A"},
    };
    for (const Case& c : cases) EXPECT_EQ(runner::typed_text(c.ev), c.want) << c.what;

    // The limit applies as each key arrives, not to the finished text: of 200 K's 149 are kept,
    // Backspace leaves 148, and Z fits as the 149th. Cutting at the end instead would give 149 K's
    // and no Z.
    std::vector<ZillionEvent> many(200, ZillionEvent{"+K", 1.0});
    many.push_back(ZillionEvent{"+Backspace", 2.0});
    many.push_back(ZillionEvent{"+Z", 3.0});
    EXPECT_EQ(runner::typed_text(many), std::string(148, 'K') + "Z") << "at most 149 characters";
}

// Looking times and the zillion RT over a buffer; clock-on at 1000, time-out 4000.
const runner::ButtonRecord kLook{"+L", "-L"};
const runner::ButtonRecord kOther{"+O", "-O"};
// The null check must come first, since building a std::string from a null pointer is undefined.
// Comparing the characters rather than the pointers lets any "+N" literal match.
bool is_neg(runner::ButtonId id) { return id && std::string(id) == "+N"; }
bool is_pos(runner::ButtonId id) { return id && std::string(id) == "+P"; }

TEST(ZillionRt, LookingTimesAndMappedEntries) {
    // The L pair gives 1300 - 1100 = 200 and the open press at 4000 runs to the window's end at
    // 5000, adding 1000. The O release has no press before it, so it counts 1500 - 1000 = 500.
    const auto ev = events({{kLook.press_id(), 1100}, {kLook.release_id(), 1300}, {kOther.release_id(), 1500},
                            {kLook.press_id(), 4000}});
    bool seen = false;
    // 200 of a pair, then held from 3000 ms after clock-on to the end of the 4000 ms window.
    EXPECT_DOUBLE_EQ(runner::looking_time(ev, kLook.press_id(), kLook.release_id(), 1000, 4000, &seen), 1200.0);
    EXPECT_TRUE(seen);
    // A release without a press counts from clock-on.
    EXPECT_DOUBLE_EQ(runner::looking_time(ev, kOther.press_id(), kOther.release_id(), 1000, 4000, &seen), 500.0);

    // A counter number of -1 marks the node that supplies the RT. It is placed second so that the
    // test would notice if the first node were taken instead. The other node's 500 goes to counter
    // 7 as a whole number.
    std::vector<runner::LookingTimeNode> nodes = {{&kOther, 7}, {&kLook, -1}};
    runner::ZillionRt r = runner::zillion_rt(ev, 1000, 4000, nodes, is_neg, is_pos);
    EXPECT_DOUBLE_EQ(r.rt_ms, 1200.0) << "the counter-less node gives the RT";
    EXPECT_EQ(r.code, runner::kResponsePositive);
    ASSERT_EQ(r.counter_values.size(), 1u);
    EXPECT_EQ(r.counter_values[0], (std::pair<int, int32_t>{7, 500}));

    // Without looking-time nodes the last mapped entry wins.
    const auto mapped = events({{"+P", 1200}, {"+X", 1250}, {"+N", 1400.5}, {"+X", 1600}});
    r = runner::zillion_rt(mapped, 1000, 4000, {}, is_neg, is_pos);
    EXPECT_DOUBLE_EQ(r.rt_ms, 400.5);
    EXPECT_EQ(r.code, runner::kResponseNegative);
    r = runner::zillion_rt(events({{"+X", 1200}}), 1000, 4000, {}, is_neg, is_pos);
    EXPECT_DOUBLE_EQ(r.rt_ms, 4000.0) << "nothing mapped: the time-out";
    EXPECT_EQ(r.code, runner::kResponseNone);
}

TEST(DoubleTapePulse, OnlyTwoPulsesAbout200MsApart) {
    struct Case {
        double previous, t;
        bool request;
    };
    // The accepted distance is 200 ms give or take 10, with both ends included: 190 and 210 pass,
    // 189.9 and 210.1 do not.
    const Case cases[] = {{1000, 1200, true}, {1000, 1150, false}, {1000, 1190, true}, {1000, 1210, true},
                          {1000, 1189.9, false}, {1000, 1210.1, false}, {kNaN, 1200, false}};
    for (const Case& c : cases)
        EXPECT_EQ(runner::double_tape_pulse_is_request(c.previous, c.t), c.request) << c.previous << " " << c.t;
}

TEST(NamingTexts, PromptQuestionAndCorrection) {
    // The precision of 2 matches the two decimals in the text. The escape sequence at the front is
    // a head of fixed length, which the next check skips by kNamingPromptHead before the prompt is
    // turned into the message box question.
    const std::string prompt = runner::naming_prompt(12, 2, 523.75);
    EXPECT_EQ(prompt, "\033<ntn>ITEM 12, RT 523.75, CORRECT OR INCORRECT (Y/N)?");
    EXPECT_EQ(runner::naming_question(prompt.substr(runner::kNamingPromptHead)),
              "ITEM 12, RT 523.75\n CORRECT OR INCORRECT?");
    // The answer gives the sign and the fraction is cut off, not rounded: 523.75 becomes 523
    // either way, where rounding would give 524.
    EXPECT_EQ(runner::naming_corrected_rt(523.75, -1), -523.0);
    EXPECT_EQ(runner::naming_corrected_rt(-523.75, 1), 523.0);
    // Asking for 40 decimals must give a text as long as asking for kPrecisionMax, so an extreme
    // precision cannot lengthen the prompt any further.
    EXPECT_EQ(runner::naming_prompt(3, 40, 1.5).size(), runner::naming_prompt(3, runner::kPrecisionMax, 1.5).size())
        << "the precision is bounded";
}

// Many input threads at once never store past the zillion buffer, and every entry they
// stored is complete.
TEST(ZillionBuffer, ConcurrentEventsStopAtTheCapacity) {
    runner::reset_job_settings();
    runner::job_settings().response_format = runner::kFormatZillion;
    // Four threads offer 500 events each, 2000 in all, for 50 entries, so nearly all of them meet
    // a full buffer. The state is then forced to the response wait, the state in which responses
    // are collected.
    ASSERT_TRUE(runner::input_job_services().allocate_zillion_table(50));
    runner::force_job_state(runner::JOB_RESPONSE_WAIT);
    // Static, so the lambda can use the table without capturing it and the names stay valid for as
    // long as the buffer refers to them.
    static const char* const kKeys[4] = {"+A", "+B", "+C", "+D"};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because t changes while earlier threads are still
        // starting.
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) runner::response_event(kKeys[t], double(i));
        });
    }
    // Joining first makes the checks below see the final buffer. A count above 50 would mean that
    // a writer went past the end, and a null id that an entry was counted but never filled.
    for (auto& th : threads) th.join();
    runner::ZillionTable& z = runner::zillion_table();
    EXPECT_EQ(z.count.load(), 50);
    for (int i = 0; i < z.capacity; ++i) ASSERT_NE(z.entries[i].id, nullptr) << i;
    // The table is shared by the whole test program, so the entries must not be left for a later
    // test to evaluate.
    z.count.store(0);
    runner::set_job_state(runner::JOB_STOPPED);
}

// ---- On the simulated keyboard ----

struct Queued {
    int row;
    uint32_t flags;
    int delay;
    std::string text;
};
std::vector<Queued> g_queued;
bool record_line(int64_t, int row, uint32_t flags, int delay, const std::string& text) {
    g_queued.push_back({row, flags, delay, text});
    return true;
}

// Rounding instead of truncating keeps a time such as 1523.4 from landing a nanosecond early
// through floating-point error. Timebase 0 is 1 s in the simulated world, so 1000 ms here is
// 2000000000 ns.
int64_t at_ns(double ms) { return 1000000000 + int64_t(std::llround(ms * 1e6)); }  // the world starts at 1 s

bool has_line(const std::string& text) {
    for (const std::string& l : runner::diag_lines())
        if (l == text) return true;
    return false;
}

class Responses : public SimTest {
protected:
    // A keyboard with its default mapping (Space request, Left Shift negative, Right Shift
    // positive), the millisecond handler running, the timebase origin at the world's start.
    void begin(const sim::Config& c = {}) {
        start(c);
        // The timebase starts before any time passes in the simulated world, so that the times
        // given to press and run_until agree with the ones the runner reads.
        ASSERT_TRUE(core::timebase_init(nullptr));
        runner::restore_defaults();
        runner::install_input_services();
        runner::install_response_handlers();
        runner::set_text_line_queue(record_line);
        g_queued.clear();
        runner::force_job_state(runner::JOB_PRESENTING);
        ASSERT_TRUE(runner::job_services().setup_input_device("KEYBOARD"));
        // Started last, when handlers, defaults and device are in place, because from here on each
        // millisecond of virtual time can run the tick handler.
        ASSERT_TRUE(core::mscallback_start(nullptr, runner::ms_tick_handler));
    }
    void TearDown() override {
        // Tests that loop over several worlds have already closed the last one with finish, and
        // then there is no callback or device left to stop. The hooks below are global and are
        // cleared in either case.
        if (sim::active()) {
            core::mscallback_stop();
            runner::job_services().release_input();
        }
        runner::set_job_services(nullptr);
        runner::set_input_event_handler(nullptr);
        runner::set_clock_on_store(nullptr);
        runner::set_clock_on_announcer(nullptr);
        runner::set_window_observer(nullptr);
        runner::set_text_line_queue(nullptr);
        runner::set_job_state(runner::JOB_STOPPED);
        runner::display_choice().secondary_display = false;
        SimTest::TearDown();
    }
    static double now_ms() { return core::timebase_ms(); }
    // Precondition: ms is not before the current virtual time, otherwise the span to run would be
    // negative.
    void run_until(double ms) { sim::run_for_ns(at_ns(ms) - sim::now_ns()); }
    // Only schedules the key; nothing reaches the runner until the virtual clock is run past ms.
    // Several keys can therefore be laid out in advance.
    void press(const char* key, double ms, bool pressed = true) { sim::input_at("Keyboard", key, pressed, at_ns(ms)); }

    // The clock-on dispatch of an item at clock_on_ms opens its window.
    void open_window(long item, int indicator, double clock_on_ms) {
        runner::job_flags.current_item.store(item);
        runner::job().cr_indicator = indicator;
        runner::force_job_state(runner::JOB_PRESENTING);
        ASSERT_TRUE(runner::schedule_clock_on(clock_on_ms));
        // Runs to half a millisecond past the next whole tick: 1016.6667 gives 1017.5, after the
        // handler has run the clock on at 1017. Keys meant for the window have to lie later than
        // that.
        run_until(std::floor(clock_on_ms) + 1.5);
        ASSERT_EQ(runner::job_state.load(), runner::JOB_RESPONSE_WAIT);
    }
    // The job loop's wait step once a millisecond until the window closes, then the evaluation.
    void judge(double limit_ms = 10000) {
        // The limit keeps a window that never closes from looping forever, and the state check
        // below then fails. Tests pass a limit well before the time-out to prove that a key, not
        // the time-out, closed the window.
        while (runner::job_state.load() == runner::JOB_RESPONSE_WAIT && now_ms() < limit_ms) {
            runner::response_wait_step();
            sim::run_for_ms(1);
        }
        ASSERT_EQ(runner::job_state.load(), runner::JOB_RESPONSE);
        runner::evaluate_step();
    }
    // Ends this world (for tests that run several).
    void finish() {
        // The callback stops before the device is released, so no tick can run against a keyboard
        // that is gone.
        core::mscallback_stop();
        runner::job_services().release_input();
        sim::end();
    }
    double recorded_rt() const {
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(runner::item_result().rt_recorded);
        return runner::item_result().rt;
    }
};

TEST_F(Responses, KeyboardDefaultsGiveTheExactSignedRt) {
    struct Case {
        const char* key;
        double want;
        const char* line;
    };
    // Both presses come at 1016.6667 + 523.4 ms, off the millisecond grid, so an RT taken from the
    // tick time would miss the tolerance. Each row has a world of its own, so its error rate is
    // that of a single item: 0% or 100%.
    const Case cases[] = {
        {"Right Shift", 523.4, "Item   12 RT   523.40 -- Error Rate 0%"},
        {"Left Shift", -523.4, "Item   12 RT  -523.40 -- Error Rate 100%"},
    };
    for (const Case& c : cases) {
        begin();
        const double clock_on = 1016.6667;  // a frame's display time
        open_window(12, runner::kExpectPositive, clock_on);
        press(c.key, clock_on + 523.4);
        judge();
        EXPECT_NEAR(recorded_rt(), c.want, 1e-6) << c.key;
        EXPECT_EQ(runner::response_state().last_rt, runner::item_result().rt);
        EXPECT_EQ(std::string(runner::response_state().last_key), std::string("+") + c.key);
        EXPECT_TRUE(has_line(c.line)) << c.line;
        EXPECT_EQ(runner::job_state.load(), runner::JOB_FEEDBACK);
        EXPECT_EQ(runner::response_code(), runner::kResponseNone) << "the code is consumed";
        finish();
    }
}

// The window is announced when its clock on is scheduled, and a press time-stamped after the
// clock-on time counts even before the millisecond handler has run the clock on (it runs on a
// 1 ms grid): the RT is exact from 0 up. A press before the clock-on time does not count.
std::vector<std::pair<double, double>> g_announced;  // clock-on time, time told
// Keeps the time of the call next to the announced time, so the test can check that the
// announcement came before the clock on.
void record_window(double clock_on_ms) { g_announced.push_back({clock_on_ms, core::timebase_ms()}); }

TEST_F(Responses, PressJustAfterTheClockOnCountsBeforeTheHandlerRuns) {
    struct Case {
        double rt;    // after the clock on
        double want;  // recorded
    };
    // A press exactly at the clock on measures 0 and is recorded as 1. One 0.2 ms early does not
    // count, so the item runs into its time-out of 1000 ms and records -1000.
    const Case cases[] = {{0.0, 1.0}, {0.2, 0.2}, {0.7, 0.7}, {1.3, 1.3}, {-0.2, -1000.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rt);
        begin();
        g_announced.clear();
        runner::set_window_observer(record_window);
        runner::job_settings().timeout_ms = 1000;
        runner::job_flags.current_item.store(12);
        runner::job().cr_indicator = runner::kExpectPositive;
        const double clock_on = 1016.6667;  // the handler runs it at 1017
        // open_window is not used here, since it would run the clock past the very presses under
        // test. Stopping at 1010 leaves the clock on scheduled but not yet run.
        run_until(1010.0);
        ASSERT_TRUE(runner::schedule_clock_on(clock_on));
        ASSERT_EQ(g_announced.size(), 1u);
        EXPECT_EQ(g_announced[0].first, clock_on);
        EXPECT_LT(g_announced[0].second, clock_on);
        press("Right Shift", clock_on + c.rt);
        // Passes the tick at 1017, so the handler's own clock on comes after the early press and
        // must neither discard it nor announce the window again.
        run_until(clock_on + 2.0);
        judge();
        EXPECT_NEAR(recorded_rt(), c.want, 1e-6);
        EXPECT_EQ(runner::response_clock_on_ms(), clock_on);
        EXPECT_EQ(g_announced.size(), 1u) << "told once";
        finish();
    }
}

TEST_F(Responses, TimeOutRecordsMinusTheTimeOutAndNoResponseItemsPlus) {
    struct Case {
        int indicator;
        int timeout;
        double want;
    };
    // The same silence is wrong where an answer was expected and right where none was, so only the
    // sign differs between the first two rows. The third shows that the job's own time-out is
    // used.
    const Case cases[] = {{runner::kExpectPositive, 4000, -4000.0}, {runner::kExpectNoResponse, 4000, 4000.0},
                          {runner::kExpectPositive, 1500, -1500.0}};
    for (const Case& c : cases) {
        begin();
        runner::job_settings().timeout_ms = c.timeout;
        open_window(3, c.indicator, 1000.0);
        judge();
        EXPECT_EQ(recorded_rt(), c.want);
        EXPECT_GE(now_ms(), 1000.0 + c.timeout) << "not before the time-out";
        // Room for the wait step and the handler, which both move in steps of 1 ms.
        EXPECT_LT(now_ms(), 1000.0 + c.timeout + 3);
        finish();
    }
}

TEST_F(Responses, CorrectionsAndClockUnits) {
    struct Case {
        uint32_t flags;
        int units;
        double want;
    };
    // Job-wide correction 20, the item's own 50 (used only under ACOUSTICCONTROL, where the
    // request at 900 ms is the clock-on time); the clock-on frame at 1000 ms, the answer at 1500.
    const Case cases[] = {{0, 1, 480.0}, {runner::kFlagAcousticControl, 1, 550.0}, {0, 10, 48.0}};
    for (const Case& c : cases) {
        begin();
        runner::job_settings().clock_units = c.units;
        runner::item_state().rt_correction_job = 20;
        runner::item_state().rt_correction_item = 50;
        // A request is taken only if the last one has been consumed and the job is awaiting one,
        // so both are set up before Space is pressed.
        runner::job_flags.request.store(false);
        runner::force_job_state(runner::JOB_AWAIT_REQUEST);
        runner::job_settings().job_flags = c.flags;
        press("Space", 900.0);
        run_until(901.5);
        ASSERT_TRUE(runner::job_flags.request.load());
        open_window(1, runner::kExpectPositive, 1000.0);
        EXPECT_EQ(runner::response_clock_on_ms(), c.flags ? 900.0 : 1000.0);
        press("Right Shift", 1500.0);
        judge();
        EXPECT_NEAR(recorded_rt(), c.want, 1e-6) << c.flags << " " << c.units;
        finish();
    }
}

TEST_F(Responses, FirstOfTwoResponsesWins) {
    begin();
    open_window(4, runner::kExpectPositive, 1000.0);
    press("Right Shift", 1400.0);
    // Half a millisecond after the first key, and both are delivered before judge runs a wait
    // step. The second therefore finds a response already stored, and code, time and key must all
    // still belong to the first.
    press("Left Shift", 1400.5);
    run_until(1402);
    EXPECT_EQ(runner::response_code(), runner::kResponsePositive);
    EXPECT_EQ(runner::response_time_ms(), 1400.0);
    EXPECT_EQ(std::string(runner::response_state().last_key), "+Right Shift");
    judge();
    EXPECT_NEAR(recorded_rt(), 400.0, 1e-6);
}

// An answered item without an expected-response mark records nothing and leaves no code
// behind: the next, unanswered item still times out (with a clock-on of its own, and under
// ACOUSTICCONTROL where the request gives the clock-on time).
TEST_F(Responses, UnmarkedAnsweredItemDoesNotHoldTheNextWindowOpen) {
    for (uint32_t flags : {0u, runner::kFlagAcousticControl}) {
        begin();
        runner::job_settings().job_flags = flags;
        // No response is expected, yet the press still closes the window. The evaluation has
        // nothing to record, but it must consume the code all the same.
        open_window(1, runner::kExpectNone, 1000.0);
        press("Right Shift", 1300.0);
        judge();
        EXPECT_FALSE(runner::item_result().rt_recorded);
        EXPECT_FALSE(runner::item_recorded());
        runner::item_result_reset();

        runner::job_flags.request.store(false);
        runner::force_job_state(runner::JOB_AWAIT_REQUEST);
        press("Space", 2000.0);
        run_until(2001.5);
        open_window(2, runner::kExpectPositive, 2500.0);
        // The limit is 6600. The time-out falls at 6500 with the clock on at 2500, or at 6000 when
        // the request at 2000 gives the clock-on time. A window held open by an old code would
        // reach the limit and fail.
        judge(2000.0 + 4000.0 + 600.0);
        EXPECT_EQ(recorded_rt(), -4000.0) << flags;
        finish();
    }
}

TEST_F(Responses, RequestsAndWhenTheyAreAllowed) {
    struct Case {
        const char* what;
        int state;
        uint32_t flags;
        int in_flight;
        bool already;
        bool allowed;
    };
    const Case cases[] = {
        {"awaiting", runner::JOB_AWAIT_REQUEST, 0, 0, false, true},
        {"feedback showing", runner::JOB_FEEDBACK, 0, 1, false, true},
        {"request scheduled, feedback still showing", runner::JOB_FEEDBACK, runner::kFlagRequestScheduled, 1, false,
         false},
        {"acoustic control, nothing showing", runner::JOB_NEXT_ITEM, runner::kFlagAcousticControl, 0, false, true},
        {"presenting", runner::JOB_PRESENTING, 0, 0, false, false},
        {"response window", runner::JOB_RESPONSE_WAIT, 0, 0, false, false},
        {"one not yet consumed", runner::JOB_AWAIT_REQUEST, 0, 0, true, false},
    };
    // request_allowed is checked on global settings, flags and state alone, so these rows need no
    // simulated world; one is started only for the button test below.
    for (const Case& c : cases) {
        runner::reset_job_settings();
        runner::job_settings().job_flags = c.flags;
        runner::job_flags.items_in_flight.store(c.in_flight);
        runner::job_flags.request.store(c.already);
        runner::force_job_state(c.state);
        EXPECT_EQ(runner::request_allowed(), c.allowed) << c.what;
    }
    runner::job_flags.items_in_flight.store(0);
    runner::job_flags.request.store(false);

    // A button in both the request and the positive list acts only as a request.
    begin();
    // Right Shift is already in the positive list by default, so it is now in both lists. The
    // request is refused inside the window, and the press must not fall through to become a
    // positive response: the window stays open without a code.
    ASSERT_TRUE(runner::job_services().map_button(runner::kListRequest, "+Right Shift"));
    open_window(5, runner::kExpectPositive, 1000.0);
    press("Right Shift", 1200.0);
    run_until(1300);
    EXPECT_EQ(runner::job_state.load(), runner::JOB_RESPONSE_WAIT);
    EXPECT_EQ(runner::response_code(), runner::kResponseNone);
}

TEST_F(Responses, DoubleTapePulsesMakeARequest) {
    struct Case {
        double second_ms;  // -1: a single pulse
        bool request;
    };
    for (const Case& c : {Case{1200.0, true}, Case{1150.0, false}, Case{-1.0, false}}) {
        begin();
        runner::JobServices& s = runner::job_services();
        // Space is a request button by default, and a single press would then set the request and
        // hide what the pulse rule does.
        s.unmap_list(runner::kListRequest);
        ASSERT_TRUE(s.map_button(runner::kListTapePulse, "+Space"));
        runner::job_settings().job_flags = runner::kFlagDoubleTapePulse;
        runner::job_flags.request.store(false);
        runner::force_job_state(runner::JOB_AWAIT_REQUEST);
        press("Space", 1000.0);
        if (c.second_ms > 0) press("Space", c.second_ms);
        run_until(1300);
        EXPECT_EQ(runner::job_flags.request.load(), c.request) << c.second_ms;
        finish();
    }
}

TEST_F(Responses, AbortItemKeyEndsTheWindowAndMarksTheItem) {
    begin();
    runner::job_settings().abort_item_key = runner::find_button("+Esc");
    ASSERT_NE(runner::job_settings().abort_item_key, nullptr);
    open_window(6, runner::kExpectPositive, 1000.0);
    press("Esc", 1250.0);
    // The limit of 1300 lies far before the time-out at 5000, so only the Esc at 1250 can have
    // closed the window.
    judge(1300.0);
    // An aborted item records the same value as one that timed out; the aborted mark is what tells
    // them apart.
    EXPECT_EQ(recorded_rt(), -4000.0);
    EXPECT_TRUE(runner::item_result().aborted);
}

TEST_F(Responses, ZillionOneResponseEndsOnTheFirstAcceptedKey) {
    begin();
    runner::JobSettings& st = runner::job_settings();
    st.response_format = runner::kFormatZillion;
    st.job_flags = runner::kFlagZillionOneResponse;
    ASSERT_TRUE(runner::job_services().allocate_zillion_table(100));
    // With a key in this list, only listed keys enter the buffer. The A at 1100 is therefore
    // neither stored nor allowed to end the window, and the RT is 1350 - 1000 = 350.
    ASSERT_TRUE(runner::job_services().map_button(runner::kListZillionKeys, "+Right Shift"));
    open_window(7, runner::kExpectPositive, 1000.0);
    press("A", 1100.0);  // not a valid zillion key
    press("Right Shift", 1350.0);
    judge(1400.0);
    const runner::ItemResult& r = runner::item_result();
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(std::string(r.events[0].button), "+Right Shift");
    EXPECT_TRUE(r.clock_started);
    EXPECT_EQ(r.clock_on_ms, 1000.0);
    EXPECT_NEAR(r.rt, 350.0, 1e-6);
    EXPECT_EQ(runner::zillion_table().count.load(), 0) << "consumed by the evaluation";
}

TEST_F(Responses, ZillionTypedResponsesEchoAndEndWithEnter) {
    begin();
    runner::JobSettings& st = runner::job_settings();
    st.response_format = runner::kFormatZillion;
    st.job_flags = runner::kFlagZillionEnterKey;
    st.zillion_enter_key = runner::find_button("+Enter");
    ASSERT_TRUE(runner::job_services().allocate_zillion_table(100));
    open_window(8, runner::kExpectAny, 1000.0);
    press("A", 1100.0);
    press("B", 1200.0);
    press("Backspace", 1300.0);
    press("C", 1400.0);
    press("Enter", 1500.0);
    judge(1600.0);
    ASSERT_FALSE(g_queued.empty());
    // The echo on the screen has two blanks on each side, while the stored text has none.
    EXPECT_EQ(g_queued.back().text, "  AC  ");
    EXPECT_EQ(g_queued.back().flags, runner::kFeedbackFlags);
    EXPECT_EQ(g_queued.back().delay, runner::kTypedEchoDelayTicks);
    EXPECT_EQ(g_queued.back().row, st.feedback_line);
    EXPECT_EQ(runner::item_result().typed_text, "AC");
    // Every press is kept as an event, Backspace and Enter included, although the text made from
    // them has only two characters.
    EXPECT_EQ(runner::item_result().events.size(), 5u);
}

TEST_F(Responses, ZillionLookingTimeGoesToItsCounter) {
    begin();
    runner::JobSettings& st = runner::job_settings();
    st.response_format = runner::kFormatZillion;
    ASSERT_TRUE(runner::job_services().allocate_zillion_table(100));
    ASSERT_NE(runner::find_or_create_counter(4), nullptr);
    // Looking time for A goes to counter 4, while the -1 makes B the source of the RT.
    ASSERT_TRUE(runner::job_services().add_looking_time(4, "+A"));
    ASSERT_TRUE(runner::job_services().add_looking_time(-1, "+B"));
    open_window(9, runner::kExpectPositive, 1000.0);
    press("A", 1100.0);
    press("A", 1350.7, false);
    press("B", 4500.0);  // held until the window closes at 5000
    judge();
    // The look lasted 1350.7 - 1100 = 250.7 ms and the counter takes the whole part. B is held
    // from 4500 until the window closes at 5000, which gives the RT of 500.
    EXPECT_EQ(runner::find_counter_quiet(4)->value, 250);
    EXPECT_NEAR(recorded_rt(), 500.0, 1e-6);
}

// Binary slots outside 1..512 are refused before anything is stored, in a Diagnostic-box run
// too; item 300 takes slot 299 and all 512 slots.
TEST_F(Responses, BinarySlotsAreRangeChecked) {
    struct Case {
        long item;
        bool diagnostic;
        bool refused;
    };
    // 600 and 0 lie on either side of the range, and 513 is the first number past it, tried with
    // the diagnostic setting on.
    for (const Case& c : {Case{600, false, true}, Case{0, false, true}, Case{513, true, true}, Case{300, false, false}}) {
        begin();
        runner::job_settings().response_format = runner::kFormatBinary;
        runner::job().diagnostic = c.diagnostic;
        open_window(c.item, runner::kExpectPositive, 1000.0);
        press("Right Shift", 1200.0);
        run_until(1202);
        judge();
        EXPECT_EQ(has_line("Item number out of range"), c.refused) << c.item;
        if (c.refused) {
            // A refused number ends the job instead of skipping the item, and reading its RT back
            // gives 0.0.
            EXPECT_EQ(runner::job_state.load(), runner::JOB_TERMINATE);
            EXPECT_EQ(runner::rt_store_get(c.item), 0.0);
        } else {
            EXPECT_NEAR(runner::job().responses[299], 200.0, 1e-6);
            EXPECT_EQ(runner::job().slots_in_use, 512);
        }
        finish();
    }
}

TEST_F(Responses, NamingCheckByKeyboardCorrectsTheStoredRt) {
    begin();
    runner::job_settings().job_flags = runner::kFlagNamingTaskNegation;
    open_window(12, runner::kExpectPositive, 1000.0);
    press("Right Shift", 1523.75);
    judge();
    // With this flag the evaluation goes to the naming check before the feedback, because the
    // experimenter may still reverse the result.
    ASSERT_EQ(runner::job_state.load(), runner::JOB_NAMING_CHECK);
    runner::naming_check_step();
    ASSERT_EQ(g_queued.size(), 1u);
    EXPECT_EQ(g_queued[0].text, "ITEM 12, RT 523.75, CORRECT OR INCORRECT (Y/N)?");
    EXPECT_EQ(g_queued[0].delay, 2);
    // The first step queued the prompt; a second one without an answer must neither queue it again
    // nor move on.
    runner::naming_check_step();
    EXPECT_EQ(runner::job_state.load(), runner::JOB_NAMING_CHECK) << "waits for the answer";
    // -1 means incorrect. The stored 523.75 becomes -523 on the next step, which also leaves the
    // check.
    runner::naming_task_answer(-1);
    runner::naming_check_step();
    EXPECT_EQ(runner::job_state.load(), runner::JOB_FEEDBACK);
    EXPECT_EQ(runner::rt_store_get(12), -523.0);
    EXPECT_NEAR(runner::response_state().last_rt, 523.75, 1e-6) << "the last RT keeps the judged value";
    // The count was taken when the item was judged, and the correction does not take it back.
    EXPECT_EQ(runner::response_state().correct_count, 1);
    EXPECT_TRUE(has_line("Item   12 RT corrected to  -523.00"));
    ASSERT_EQ(g_queued.size(), 2u);
    // The empty line takes the prompt off the screen once the answer is in.
    EXPECT_EQ(g_queued[1].text, "");
}

TEST_F(Responses, NamingCheckAsksNothingWithoutAResponse) {
    begin();
    runner::job_settings().job_flags = runner::kFlagNamingTaskNegation;
    // A short time-out, so the item ends at 1500 without a key. There is no response to ask about,
    // and -500 stays as stored.
    runner::job_settings().timeout_ms = 500;
    open_window(2, runner::kExpectPositive, 1000.0);
    judge();
    runner::naming_check_step();
    EXPECT_EQ(runner::job_state.load(), runner::JOB_FEEDBACK);
    EXPECT_TRUE(g_queued.empty());
    EXPECT_EQ(runner::rt_store_get(2), -500.0);
}

TEST_F(Responses, NamingCheckOnASecondaryDisplayAsksTheExperimenter) {
    sim::Config config;
    // The simulated platform answers the message box with this title by No, so a single step can
    // ask, correct the RT and go on to the feedback.
    config.answers["Naming Task Negation"] = platform::kNo;
    begin(config);
    // This setting is global and outlives the simulated world, which is why TearDown sets it back
    // to false.
    runner::display_choice().secondary_display = true;
    runner::job_settings().job_flags = runner::kFlagNamingTaskNegation;
    open_window(12, runner::kExpectPositive, 1000.0);
    press("Right Shift", 1523.75);
    judge();
    runner::naming_check_step();
    ASSERT_EQ(sim::message_boxes().size(), 1u);
    EXPECT_EQ(sim::message_boxes()[0].text, "ITEM 12, RT 523.75\n CORRECT OR INCORRECT?");
    EXPECT_EQ(runner::rt_store_get(12), -523.0);
    EXPECT_TRUE(g_queued.empty()) << "nothing on the subject's screen";
    EXPECT_EQ(runner::job_state.load(), runner::JOB_FEEDBACK);
}

}  // namespace
