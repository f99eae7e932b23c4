// The millisecond tick handler on the simulated timer: dispatch order and actions, the
// clock-on state change, the revert output, the event-table pacing of input threads, the
// interval statistics, overruns, the posted fatal request, and producers on several threads.
#include "runner/language/job_record.h"
#include "runner/present/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

#include "core/timebase.h"
#include "platform/platform.h"
#include "runner/language/test_stats.h"
#include "runner/base/job_settings.h"
#include "runner/base/diag.h"
#include "runner/base/job_state.h"
#include "runner/shell/job_runtime.h"
#include "tests/support/output_writes.h"
#include "tests/support/sim_fixture.h"

namespace {

using runner::job_settings;

using output_writes::g_writes;
using output_writes::record_write;
using output_writes::Write;

// Drives the millisecond handler on virtual time and compares what it did with expected lists.
// begin() builds the simulated world and installs recorders, the test schedules its entries, run()
// starts the timer and advances the clock, and the recorders fill the file-wide variables that the
// assertions read. finish() takes it all down again, because hooks, tables and job state are
// global and would otherwise reach the next case. Tests that loop over a table call begin() and
// finish() for each case, so settings have to be changed after begin(), which resets them.
struct Executed {
    int type;
    double due_ms;
    double now_ms;
};

// The recorders are free functions that capture nothing, so what they collect is kept at file
// scope. begin() empties these before each case.
std::vector<Executed> g_executed;
std::vector<double> g_samples;
std::vector<double> g_clock_on_stores;
int g_capture_signals = 0;
// The timebase starts at 0 in begin(), so -1 can be told apart from a call at any time of a run.
double g_called_at = -1.0;

void record_executed(int type, double due, double now) { g_executed.push_back({type, due, now}); }
void record_sample(double t) { g_samples.push_back(t); }
void record_clock_on(double due) { g_clock_on_stores.push_back(due); }
void count_capture() { ++g_capture_signals; }
void note_call() { g_called_at = core::timebase_ms(); }
// Runs as a dispatch entry, so the handler is entered a second time on the same thread while its
// first call is still busy.
void call_handler_again() { runner::ms_tick_handler(99, 0, 0); }

// TearDown() calls finish() even after a test has called it itself, so finish() has to bear being
// run twice.
class DispatchTest : public SimTest {
protected:
    // A fresh world with the timebase origin now, a job showing an item, and the recorders.
    void begin(const sim::Config& c = {}) {
        // The simulation has to exist before the timebase takes its origin, so that 0 ms is the
        // start of the virtual clock and due times can be written as small numbers.
        start(c);
        ASSERT_TRUE(core::timebase_init(nullptr));
        runner::reset_job_settings();
        // Presenting is one of the two states that a clock on turns into the response wait, so
        // tests can schedule one without further setup.
        runner::force_job_state(runner::JOB_PRESENTING);
        runner::job_flags.items_in_flight.store(0);
        g_writes.clear();
        g_executed.clear();
        g_samples.clear();
        g_clock_on_stores.clear();
        g_capture_signals = 0;
        g_called_at = -1.0;
        runner::set_output_writer(record_write);
        runner::set_dispatch_observer(record_executed);
    }
    // Starts the handler on the millisecond timer (calls at 1, 2, 3, ... ms) and runs.
    void run(double ms) {
        // The timer goes on after run() returns, so a test can let more time pass with
        // sim::run_for_ms(). Run lengths end on half a millisecond to keep the end clear of a
        // call: 6.5 gives the calls at 1 to 6.
        ASSERT_TRUE(core::mscallback_start(nullptr, runner::ms_tick_handler));
        sim::run_for_ms(ms);
    }
    void finish() {
        // False when the test has already finished: then there is no timer to stop, and only the
        // resets below are repeated.
        if (sim::active()) {
            // The handler has to be stopped before the tables are freed below, or a later call
            // would walk freed entries.
            core::mscallback_stop();
            runner::report_posted_fatal_error();  // drops a request a test left
            sim::end();
        }
        runner::dispatch_free_tables();
        runner::set_output_writer(nullptr);
        runner::set_dispatch_observer(nullptr);
        runner::set_capture_signal(nullptr);
        runner::set_clock_on_store(nullptr);
        runner::restore_defaults();
        // Comes after the report above, which can leave the job in JOB_TERMINATE.
        runner::set_job_state(runner::JOB_STOPPED);
        runner::job_flags.items_in_flight.store(0);
        runner::diag_clear();
    }
    void TearDown() override { finish(); }
};

// Order is by due time, not by scheduling. In the second case 2.5 and both 3s come due in the call
// at 3: value 2 goes first for its smaller due time, then 3 before 1, because 3 stands later in
// the list.
TEST_F(DispatchTest, DueEntriesRunSmallestDueFirstAndOnATieTheLaterInTheList) {
    // Entries are pairs of due time and value, expected writes pairs of call time and value. The
    // value serves as the identity of an entry.
    struct Case {
        const char* name;
        std::vector<std::pair<double, uint32_t>> entries;  // in scheduling (list) order
        std::vector<Write> expected;
    };
    const std::vector<Case> cases = {
        {"two due in the same ms", {{3, 1}, {3, 2}}, {{3, 2}, {3, 1}}},
        {"smallest due first, then the tie from the end", {{3, 1}, {2.5, 2}, {3, 3}}, {{3, 2}, {3, 3}, {3, 1}}},
        {"an entry waits for the first call at or after its due time", {{4.2, 1}, {2, 2}}, {{2, 2}, {5, 1}}},
        {"entries already past due run in the first call", {{-5, 1}, {-7, 2}}, {{1, 2}, {1, 1}}},
    };
    for (const Case& c : cases) {
        begin();
        for (auto [due, value] : c.entries) ASSERT_TRUE(runner::schedule_output(due, value));
        // Goes past the call at 5, the first one that can run the entry due at 4.2.
        run(6.5);
        EXPECT_EQ(g_writes, c.expected) << c.name;
        finish();
    }
}

// The due time is kept so that a late call does not shift the clock on: here the handler runs at
// 5.7, yet the stored time is 5.0.
TEST_F(DispatchTest, LateClockOnStoresItsDueTimeNotTheTimeItRan) {
    sim::Config c;
    // Has to be set before begin(), which hands the configuration to the simulation. The lateness
    // is in nanoseconds, so 700000 is 0.7 ms.
    c.timer.late_ns[5] = 700000;  // the call due at 5 ms comes at 5.7 ms
    begin(c);
    ASSERT_TRUE(runner::schedule_clock_on(5.0));
    run(8.5);
    ASSERT_EQ(g_executed.size(), 1u);
    EXPECT_EQ(g_executed[0].type, runner::DISPATCH_CLOCK_ON);
    EXPECT_DOUBLE_EQ(g_executed[0].now_ms, 5.7);
    // Compared exactly: the due time is passed through and not computed again from the time of the
    // call.
    EXPECT_EQ(runner::dispatch_clock_on_ms(), 5.0);
    EXPECT_EQ(runner::job_state.load(), runner::JOB_RESPONSE_WAIT);
}

// A response's thread may run a clock on that is due by its time stamp before the handler
// does; the clock on runs once, with its due time, and is announced as it is scheduled.
std::vector<double> g_announced;
void record_announced(double due) { g_announced.push_back(due); }

TEST_F(DispatchTest, ClockOnDueByAResponseRunsOnceFromTheResponsesThread) {
    begin();
    // begin() does not empty this list, as it does the other recorders' lists.
    g_announced.clear();
    runner::set_clock_on_store(record_clock_on);
    runner::set_clock_on_announcer(record_announced);
    // Due between two calls, so that a response stamped 2.4 or later finds it due before the
    // handler's call at 3 would run it.
    ASSERT_TRUE(runner::schedule_clock_on(2.4));
    EXPECT_EQ(g_announced, std::vector<double>{2.4});
    ASSERT_TRUE(runner::schedule_output(2.4, 7));
    EXPECT_EQ(g_announced, std::vector<double>{2.4}) << "only clock ons are announced";
    // Just before the due time nothing happens and the state stays. At exactly 2.4 the entry
    // counts as due.
    EXPECT_FALSE(runner::dispatch_open_window(2.3999));
    EXPECT_EQ(runner::job_state.load(), runner::JOB_PRESENTING);
    EXPECT_TRUE(runner::dispatch_open_window(2.4));
    EXPECT_EQ(runner::job_state.load(), runner::JOB_RESPONSE_WAIT);
    EXPECT_EQ(g_clock_on_stores, std::vector<double>{2.4});
    // Already run by the call above, so there is no clock on left to execute, though the time is
    // past its due time.
    EXPECT_FALSE(runner::dispatch_open_window(2.5));
    // The timer starts only here, so the clock on above was executed entirely by the test's own
    // thread. The handler is left with the output, which it runs in its call at 3.
    run(4.5);
    EXPECT_EQ(g_clock_on_stores, std::vector<double>{2.4}) << "the handler does not run it again";
    // The observer also saw the clock on that dispatch_open_window() ran, so it comes first in the
    // list, before the handler's output.
    ASSERT_EQ(g_executed.size(), 2u);
    EXPECT_EQ(g_executed[0].type, runner::DISPATCH_CLOCK_ON);
    EXPECT_EQ(g_executed[0].due_ms, 2.4);
    EXPECT_EQ(g_executed[1].type, runner::DISPATCH_OUTPUT);
    // finish() removes the other hooks but not this one.
    runner::set_clock_on_announcer(nullptr);
}

// The clock on is an entry made in advance, and the job may have changed state by the time it is
// due. Only JOB_PRESENTING and JOB_BUILD_ITEM may move to the response wait; overwriting
// JOB_TERMINATE, for example, would bring an ended job back to life.
TEST_F(DispatchTest, ClockOnEntersResponseWaitOnlyFromTheShowingStates) {
    struct Case {
        int before;
        int after;
    };
    // A job that was terminated (fatal error) or stopped (aborted and cleaned up) meanwhile
    // keeps its state; so does one that has moved on.
    const std::vector<Case> cases = {
        {runner::JOB_PRESENTING, runner::JOB_RESPONSE_WAIT}, {runner::JOB_BUILD_ITEM, runner::JOB_RESPONSE_WAIT},
        {runner::JOB_RESPONSE_WAIT, runner::JOB_RESPONSE_WAIT}, {runner::JOB_TERMINATE, runner::JOB_TERMINATE},
        {runner::JOB_STOPPED, runner::JOB_STOPPED}, {runner::JOB_NEXT_ITEM, runner::JOB_NEXT_ITEM},
    };
    for (const Case& c : cases) {
        begin();
        // Has to follow begin(), which sets JOB_PRESENTING.
        runner::force_job_state(c.before);
        ASSERT_TRUE(runner::schedule_clock_on(2.0));
        run(3.5);
        EXPECT_EQ(runner::job_state.load(), c.after) << "from state " << c.before;
        finish();
    }
}

// Acoustic control takes away only the storing of the time. The capture signal and the change to
// the response wait happen in both rounds.
TEST_F(DispatchTest, ClockOnSignalsCaptureAndStoresNoTimeUnderAcousticControl) {
    for (bool acoustic : {false, true}) {
        begin();
        runner::set_capture_signal(count_capture);
        runner::set_clock_on_store(record_clock_on);
        // Added after begin(), whose reset of the settings would drop it.
        if (acoustic) job_settings().job_flags |= runner::kFlagAcousticControl;
        ASSERT_TRUE(runner::schedule_clock_on(2.0));
        run(3.5);
        EXPECT_EQ(g_capture_signals, 1) << acoustic;
        EXPECT_EQ(g_clock_on_stores, acoustic ? std::vector<double>{} : std::vector<double>{2.0});
        EXPECT_EQ(runner::job_state.load(), runner::JOB_RESPONSE_WAIT) << acoustic;
        finish();
    }
}

// With a delay of 5, the output written at 3 is followed by value 0 at 8 and the one at 4 by value
// 0 at 9. With delay 0 the revert follows directly in the same call, before the clock moves on.
TEST_F(DispatchTest, RevertOutputFollowsEveryOutputAfterItsDelay) {
    struct Case {
        const char* name;
        bool revert;
        double delay;
        uint32_t value;
        std::vector<Write> expected;
    };
    const std::vector<Case> cases = {
        {"REVERTOUTPUT 5.0, 0", true, 5.0, 0, {{3, 7}, {4, 9}, {8, 0}, {9, 0}}},
        {"delay 0 reverts in the same call", true, 0.0, 255, {{3, 7}, {3, 255}, {4, 9}, {4, 255}}},
        {"no revert", false, 0.0, 0, {{3, 7}, {4, 9}}},
    };
    for (const Case& c : cases) {
        begin();
        job_settings().revert_output = c.revert;
        job_settings().revert_delay_ms = c.delay;
        job_settings().revert_value = c.value;
        ASSERT_TRUE(runner::schedule_output(3.0, 7));
        ASSERT_TRUE(runner::schedule_output(4.0, 9));
        // Long enough for the last revert at 9, with some calls after it in which a surplus write
        // would show.
        run(12.5);
        EXPECT_EQ(g_writes, c.expected) << c.name;
        // Two entries give four writes, so the size would be larger if reverts were scheduled as
        // new entries.
        EXPECT_EQ(runner::dispatch_table_size(), 2) << c.name << ": a revert takes no entry of its own";
        finish();
    }
}

TEST_F(DispatchTest, SignalCallAndClearActAtTheirDueTimes) {
    begin();
    platform::Event sound_event;
    double signalled_at = -1.0;
    // Started before the timer, so that it is already waiting when the signal comes. Waking takes
    // no virtual time, so it notes the very millisecond of the signal.
    platform::threads().start("sound", [&] {
        sound_event.wait();
        signalled_at = core::timebase_ms();
    });
    // The entry holds a pointer to this local, so it has to live until the entry has run or the
    // table has been freed.
    std::atomic<int> flag{42};
    runner::DispatchData call;
    call.call = note_call;
    runner::DispatchData clear;
    clear.target = &flag;
    ASSERT_TRUE(runner::schedule_signal(3.0, &sound_event));
    ASSERT_TRUE(runner::schedule_dispatch(runner::DISPATCH_CALL, 4.0, call));
    ASSERT_TRUE(runner::schedule_dispatch(runner::DISPATCH_CLEAR, 5.0, clear));
    // Stops between the calls at 4 and 5, so the clear entry can be seen still waiting: the flag
    // keeps its 42 until the next millisecond has passed.
    run(4.5);
    EXPECT_EQ(signalled_at, 3.0);
    EXPECT_EQ(g_called_at, 4.0);
    EXPECT_EQ(flag.load(), 42);
    sim::run_for_ms(1.0);
    EXPECT_EQ(flag.load(), 0);
    EXPECT_EQ(runner::dispatch_table_size(), 3);
    // Executed entries are free again and taken before the table grows.
    ASSERT_TRUE(runner::schedule_output(7.0, 1));
    EXPECT_EQ(runner::dispatch_table_size(), 3);
    // Called here and not left to TearDown(), so that the timer stops and the entries go while the
    // event and the flag they point to still exist.
    finish();
}

// The timer thread only leaves a request. The message box and the change to JOB_TERMINATE wait
// until the main thread asks for them, so the job is still presenting after the run.
TEST_F(DispatchTest, UnknownTypeIsPostedAndReportedOnTheMainThread) {
    begin();
    const int fatal_before = runner::fatal_error_count();
    ASSERT_TRUE(runner::schedule_dispatch(9, 2.0, {}));
    // Only one request is kept and the first one wins: the box further down names 9, and 8 is
    // never reported.
    ASSERT_TRUE(runner::schedule_dispatch(8, 3.0, {}));  // a second request while one is pending
    run(4.5);
    EXPECT_TRUE(sim::message_boxes().empty()) << "no box from the timer thread";
    EXPECT_EQ(runner::fatal_error_count(), fatal_before);
    EXPECT_EQ(runner::job_state.load(), runner::JOB_PRESENTING);
    EXPECT_TRUE(runner::fatal_error_posted());

    EXPECT_TRUE(runner::report_posted_fatal_error());
    ASSERT_EQ(sim::message_boxes().size(), 1u);
    EXPECT_EQ(sim::message_boxes()[0].text, "unknown dispatch 9");
    EXPECT_EQ(sim::message_boxes()[0].caption, "Error");
    EXPECT_EQ(sim::message_boxes()[0].thread, "main");
    EXPECT_EQ(runner::job_state.load(), runner::JOB_TERMINATE);
    // The request is used up by its report, and the one for type 8 was not queued behind it.
    EXPECT_FALSE(runner::report_posted_fatal_error());
    EXPECT_FALSE(runner::fatal_error_posted());

    // A type that can never be executed is refused when scheduled.
    EXPECT_FALSE(runner::schedule_dispatch(0, 5.0, {}));
    // The refusal is posted like an error in the handler, even though it arose on the main thread,
    // so it too needs a report to be seen.
    EXPECT_TRUE(runner::report_posted_fatal_error());
    EXPECT_EQ(sim::message_boxes().back().text, "unknown dispatch 0");
}

// A wake lets a waiting input thread run; a sample is taken by the handler itself. A clock on does
// its first sample or wake in its own call, whatever the normal period: with response period 3 and
// a clock on at 15 the wakes are 10, then 15, 18, 21, 24, 27 and 30.
TEST_F(DispatchTest, EventTablePacesInputThreadsOverThirtyMs) {
    struct Case {
        const char* name;
        int normal;
        int response;
        // With 16 slots and a clock on at 5 the samples are 5, 6, 7 and so on, but the wakes only
        // 5, 10, 15, since one wake covers five samples. Two slots leave no room to wait, so each
        // sample wakes.
        int fifo_slots;       // 0: a polled device without a sampler
        double clock_on_ms;   // < 0: none
        std::vector<double> wakes;
        std::vector<double> samples;
    };
    // Includes 30 itself, to match the run of 30.5 ms below.
    auto every = [](int from, int step) {
        std::vector<double> v;
        for (int t = from; t <= 30; t += step) v.push_back(t);
        return v;
    };
    auto join = [](std::vector<double> a, const std::vector<double>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Case> cases = {
        {"normal period 10", 10, 1, 0, -1, every(10, 10), {}},
        {"clock on wakes in that ms, then every response period", 10, 1, 0, 15, join({10}, every(15, 1)), {}},
        {"response period 3", 10, 3, 0, 15, join({10}, every(15, 3)), {}},
        {"FIFO of 16 with period 1: a wake every 5 samples", 10, 1, 16, 5, every(5, 5), every(5, 1)},
        {"FIFO of 2: a wake every sample", 10, 1, 2, 5, every(5, 1), every(5, 1)},
        {"FIFO of 16 outside the response window: samples, no wake yet", 10, 1, 16, -1, {}, every(10, 10)},
    };
    for (const Case& c : cases) {
        begin();
        runner::EventTableEntry* e =
            runner::event_table_add(c.normal, c.response, c.fifo_slots ? record_sample : nullptr, c.fifo_slots);
        ASSERT_NE(e, nullptr);
        std::vector<double> wakes;
        // The pointer is copied, while the list of wakes is shared with the test. The loop has no
        // exit of its own and lasts until the simulation ends.
        platform::threads().start("input", [e, &wakes] {
            for (;;) {
                e->wake.wait();
                wakes.push_back(core::timebase_ms());
            }
        });
        if (c.clock_on_ms >= 0) {
            ASSERT_TRUE(runner::schedule_clock_on(c.clock_on_ms));
        }
        run(30.5);
        EXPECT_EQ(wakes, c.wakes) << c.name;
        EXPECT_EQ(g_samples, c.samples) << c.name;
        // Ends the simulation, and with it the input thread, before the wake list it writes to
        // goes out of scope.
        finish();
    }
}

// Mode 2 records in any case shown, mode 3 only with an item in flight, mode 5 in the response
// wait but not while presenting, and mode 0 nothing. Ten calls give nine intervals.
TEST_F(DispatchTest, TestModesRecordTheIntervalBetweenCallsWhenTheirConditionHolds) {
    struct Case {
        int mode;
        int in_flight;
        int state;
        int recorded;
    };
    const std::vector<Case> cases = {
        {2, 0, runner::JOB_PRESENTING, 9},    {3, 0, runner::JOB_PRESENTING, 0},
        {3, 1, runner::JOB_PRESENTING, 9},    {5, 1, runner::JOB_PRESENTING, 0},
        {5, 0, runner::JOB_RESPONSE_WAIT, 9}, {0, 1, runner::JOB_RESPONSE_WAIT, 0},
    };
    for (const Case& c : cases) {
        begin();
        job_settings().test_mode = c.mode;
        runner::job_flags.items_in_flight.store(c.in_flight);
        runner::force_job_state(c.state);
        run(10.5);  // ten calls: the first has no interval
        int total = 0;
        // Keys are tenths of a millisecond, so calls 1 ms apart all fall under key 10. Where
        // nothing is recorded there are no bins, and the total stays 0.
        for (const runner::TestStatsBin& b : runner::test_mode_bins()) {
            EXPECT_EQ(b.key, 10) << "mode " << c.mode;
            total += b.count;
        }
        EXPECT_EQ(total, c.recorded) << "mode " << c.mode << ", in flight " << c.in_flight;
        finish();
    }
}

// The call due at 5 comes at 5.5 and the next on time at 6, which gives one interval of 1.5, one
// of 0.5 and seven of 1.0. The mean stays 1.00, and the deviation is the root of (0.25 + 0.25) /
// 9, or 0.24. The most frequent interval is printed first.
TEST_F(DispatchTest, LateCallShowsInTheCallbackLatencyResults) {
    sim::Config c;
    c.timer.late_ns[5] = 500000;
    begin(c);
    job_settings().test_mode = 2;
    job_settings().test_mode_title = "Millisecond Callback Latency";
    run(10.5);
    core::mscallback_stop();
    runner::print_test_mode_results();
    EXPECT_EQ(runner::diag_lines(), (std::vector<std::string>{
                                        "Test Mode 2 results",
                                        "Millisecond Callback Latency Mean: 1.00, Standard Deviation: 0.24",
                                        "Millisecond Callback Latency of 1.0ms happened 7 times",
                                        "Millisecond Callback Latency of 0.5ms happened 1 time",
                                        "Millisecond Callback Latency of 1.5ms happened 1 time",
                                    }));
}

// Each run has five calls and so four intervals, 8 in all. An interval over the pause of 20 ms
// would show as a second bin.
TEST_F(DispatchTest, ARestartedTimerMeasuresNoIntervalAcrossTheGap) {
    begin();
    job_settings().test_mode = 2;
    run(5.5);
    core::mscallback_stop();
    sim::run_for_ms(20.0);
    run(5.5);
    const std::vector<runner::TestStatsBin> bins = runner::test_mode_bins();
    ASSERT_EQ(bins.size(), 1u);
    EXPECT_EQ(bins[0].key, 10);
    EXPECT_EQ(bins[0].count, 8);
}

TEST_F(DispatchTest, OverlappingCallIsDroppedAndCountedAndModeTwelveRecordsDurations) {
    begin();
    job_settings().test_mode = 12;
    runner::DispatchData d;
    d.call = call_handler_again;  // a call that starts while this one runs
    ASSERT_TRUE(runner::schedule_dispatch(runner::DISPATCH_CALL, 2.0, d));
    // Due in the same millisecond as the nested call, so a second execution would show as a second
    // write.
    ASSERT_TRUE(runner::schedule_output(2.0, 5));
    run(5.5);
    EXPECT_EQ(runner::ms_tick_overruns(), 1);
    EXPECT_EQ(g_writes, (std::vector<Write>{{2, 5}})) << "the dropped call executed nothing";
    // Five calls, each lasting no virtual time.
    const std::vector<runner::TestStatsBin> bins = runner::test_mode_bins();
    ASSERT_EQ(bins.size(), 1u);
    EXPECT_EQ(bins[0].key, 0);
    // The dropped call leaves no duration either, or there would be six.
    EXPECT_EQ(bins[0].count, 5);
}

// Two simulated producer threads and the main thread schedule outputs at their own paces while
// the handler executes them and turns each into its revert: every output is written once, at
// the first call at or after its due time, and the table stays small because entries are
// reused.
TEST_F(DispatchTest, ProducersOnSeveralThreadsAndTheHandlersRevertsLoseNoEntry) {
    begin();
    output_writes::producers_and_reverts(200);
}

// The same with real threads (run under ThreadSanitizer): two producers schedule as fast as
// they can while a third thread calls the handler in a loop. The simulated clock stands still,
// so every entry is due at once and nothing depends on how the threads are scheduled.
TEST_F(DispatchTest, RealThreadsSchedulingWhileTheHandlerRunsLoseNoEntry) {
    begin();
    job_settings().revert_output = true;
    // The clock does not move in this test, so a revert with a delay would never come due.
    job_settings().revert_delay_ms = 0.0;
    job_settings().revert_value = 0;
    constexpr uint32_t kEach = 1000;
    std::atomic<bool> producing{true};
    // This is the only thread that calls the handler while the producers run, so the write list
    // needs no lock. The test reads it after all joins.
    std::thread handler([&producing] {
        while (producing.load()) runner::ms_tick_handler(1, 0, 0);
    });
    // The result of scheduling is not checked here, because a lost entry shows below as a count of
    // 0.
    auto produce = [](uint32_t base) {
        for (uint32_t i = 0; i < kEach; ++i) runner::schedule_output(0.0, base + i);
    };
    // The bases keep the two value ranges apart, 100000 to 100999 and 200000 to 200999, and clear
    // of 0, which marks a revert.
    std::thread a(produce, 100000u);
    std::thread b(produce, 200000u);
    a.join();
    b.join();
    // Cleared only after both producers are done, so the handler competes with them up to their
    // last entry.
    producing.store(false);
    handler.join();
    runner::ms_tick_handler(1, 0, 0);  // whatever was scheduled after the last call

    std::vector<int> seen(2 * kEach, 0);
    int reverts = 0;
    for (const Write& w : g_writes) {
        if (w.value == 0) {
            ++reverts;
        } else {
            // Maps both ranges onto 0 to 1999: 100005 gives 5 and 200005 gives 1005. A stray value
            // below 100000 wraps around to a huge unsigned number and is caught by the next line.
            const uint32_t slot = w.value >= 200000 ? w.value - 200000 + kEach : w.value - 100000;
            ASSERT_LT(slot, 2 * kEach);
            ++seen[slot];
        }
    }
    // Exactly 1 finds both a lost entry and one written twice. The assertion stops at the first
    // bad entry and so avoids up to 2000 messages.
    for (uint32_t i = 0; i < 2 * kEach; ++i) ASSERT_EQ(seen[i], 1) << "entry " << i;
    EXPECT_EQ(reverts, int(2 * kEach));
    // Has to be checked here, since finish() drops a pending request without failing the test.
    EXPECT_FALSE(runner::fatal_error_posted());
}

}  // namespace
