// The millisecond dispatch and the response window's scenarios under many seeds. Every run:
// each dispatch executed once, in the first millisecond call at or after its due time; each
// press's RT exactly the time from the clock-on to the press; a request only where the pulses
// make one.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/timebase.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "runner/shell/job_runtime.h"
#include "runner/input/devices.h"
#include "runner/present/dispatch.h"
#include "runner/input/feedback.h"
#include "runner/input/responses.h"
#include "runner/language/items.h"
#include "runner/language/job_services.h"
#include "runner/base/job_settings.h"
#include "runner/language/response_state.h"
#include "runner/output/item_result.h"
#include "runner/base/diag.h"
#include "runner/shell/job.h"
#include "runner/base/job_state.h"
#include "tests/support/output_writes.h"
#include "tests/swarm/swarm.h"

namespace {

using runner::job_settings;

using output_writes::g_writes;
using output_writes::record_write;
using output_writes::Write;

// ---- Dispatch: a seeded world, the timebase origin at its start, a job showing an item ----

class DispatchWorld {
public:
    explicit DispatchWorld(uint64_t seed) {
        sim::Config c;
        c.seed = seed;
        c.record_switches = false;
        sim::begin(c);
        EXPECT_TRUE(core::timebase_init(nullptr));
        runner::reset_job_settings();
        runner::force_job_state(runner::JOB_PRESENTING);
        runner::job_flags.items_in_flight.store(0);
        g_writes.clear();
        runner::set_output_writer(record_write);
    }
    ~DispatchWorld() {
        core::mscallback_stop();
        runner::report_posted_fatal_error();
        sim::end();
        runner::dispatch_free_tables();
        runner::set_output_writer(nullptr);
        runner::reset_job_settings();
        runner::set_job_state(runner::JOB_STOPPED);
        runner::diag_clear();
    }
};

// Two producer threads and the main thread schedule outputs at their own paces while the
// handler executes them and turns each into its revert.
void producers_and_reverts(uint64_t seed) {
    DispatchWorld w(seed);
    output_writes::producers_and_reverts(60);
}

// Timer-paced input threads: woken every normal period, from the clock-on in that very
// millisecond and then every response period.
void paced_input_threads(uint64_t seed) {
    DispatchWorld w(seed);
    runner::EventTableEntry* slow = runner::event_table_add(10, 1, nullptr, 0);
    runner::EventTableEntry* fast = runner::event_table_add(10, 3, nullptr, 0);
    ASSERT_NE(slow, nullptr);
    ASSERT_NE(fast, nullptr);
    std::vector<double> slow_wakes, fast_wakes;
    auto waker = [](runner::EventTableEntry* e, std::vector<double>* wakes) {
        return [e, wakes] {
            for (;;) {
                e->wake.wait();
                wakes->push_back(core::timebase_ms());
            }
        };
    };
    platform::threads().start("input1", waker(slow, &slow_wakes));
    platform::threads().start("input2", waker(fast, &fast_wakes));
    ASSERT_TRUE(runner::schedule_clock_on(15.0));
    ASSERT_TRUE(core::mscallback_start(nullptr, runner::ms_tick_handler));
    sim::run_for_ms(30.5);
    std::vector<double> want_slow = {10}, want_fast = {10};
    for (int t = 15; t <= 30; ++t) want_slow.push_back(t);
    for (int t = 15; t <= 30; t += 3) want_fast.push_back(t);
    EXPECT_EQ(slow_wakes, want_slow);
    EXPECT_EQ(fast_wakes, want_fast);
    EXPECT_EQ(runner::job_state.load(), runner::JOB_RESPONSE_WAIT);
    EXPECT_EQ(runner::dispatch_clock_on_ms(), 15.0);
}

// A sound event, a call and a clear, each at its due time; ordered outputs due together.
double g_called_at = -1.0;
void note_call() { g_called_at = core::timebase_ms(); }

void signal_call_clear(uint64_t seed) {
    DispatchWorld w(seed);
    g_called_at = -1.0;
    platform::Event sound_event;
    double signalled_at = -1.0;
    platform::threads().start("sound", [&] {
        sound_event.wait();
        signalled_at = core::timebase_ms();
    });
    std::atomic<int> flag{42};
    runner::DispatchData call;
    call.call = note_call;
    runner::DispatchData clear;
    clear.target = &flag;
    ASSERT_TRUE(runner::schedule_signal(3.0, &sound_event));
    ASSERT_TRUE(runner::schedule_dispatch(runner::DISPATCH_CALL, 4.0, call));
    ASSERT_TRUE(runner::schedule_dispatch(runner::DISPATCH_CLEAR, 5.0, clear));
    ASSERT_TRUE(runner::schedule_output(3.0, 1));
    ASSERT_TRUE(runner::schedule_output(2.5, 2));
    ASSERT_TRUE(runner::schedule_output(3.0, 3));
    ASSERT_TRUE(core::mscallback_start(nullptr, runner::ms_tick_handler));
    sim::run_for_ms(4.5);
    EXPECT_EQ(signalled_at, 3.0);
    EXPECT_EQ(g_called_at, 4.0);
    EXPECT_EQ(flag.load(), 42);
    sim::run_for_ms(1.0);
    EXPECT_EQ(flag.load(), 0);
    // Smallest due first, then on a tie the later in the list.
    ASSERT_EQ(g_writes.size(), 3u);
    EXPECT_EQ(g_writes[0].value, 2u);
    EXPECT_EQ(g_writes[1].value, 3u);
    EXPECT_EQ(g_writes[2].value, 1u);
    for (const Write& wr : g_writes) EXPECT_EQ(wr.ms, 3.0);
}

TEST(InputSwarm, ProducersAndReverts) { swarm::run(50001, 300, producers_and_reverts); }
TEST(InputSwarm, PacedInputThreads) { swarm::run(60001, 300, paced_input_threads); }
TEST(InputSwarm, SignalCallAndClear) { swarm::run(70001, 300, signal_call_clear); }

// ---- Responses: the simulated keyboard in a seeded world ----

int64_t at_ns(double ms) { return 1000000000 + int64_t(std::llround(ms * 1e6)); }  // the world starts at 1 s

class KeyboardWorld {
public:
    explicit KeyboardWorld(uint64_t seed) {
        sim::Config c;
        c.seed = seed;
        c.record_switches = false;
        sim::begin(c);
        EXPECT_TRUE(core::timebase_init(nullptr));
        runner::restore_defaults();
        runner::install_input_services();
        runner::install_response_handlers();
        runner::force_job_state(runner::JOB_PRESENTING);
        EXPECT_TRUE(runner::job_services().setup_input_device("KEYBOARD"));
        EXPECT_TRUE(core::mscallback_start(nullptr, runner::ms_tick_handler));
    }
    ~KeyboardWorld() {
        core::mscallback_stop();
        runner::job_services().release_input();
        sim::end();
        runner::set_job_services(nullptr);
        runner::set_input_event_handler(nullptr);
        runner::set_clock_on_store(nullptr);
        runner::dispatch_free_tables();
        runner::set_job_state(runner::JOB_STOPPED);
        runner::diag_clear();
    }
    static void run_until(double ms) { sim::run_for_ns(at_ns(ms) - sim::now_ns()); }
    static void press(const char* key, double ms, bool pressed = true) {
        sim::input_at("Keyboard", key, pressed, at_ns(ms));
    }
    static void open_window(long item, int indicator, double clock_on_ms) {
        runner::job_flags.current_item.store(item);
        runner::job().cr_indicator = indicator;
        runner::force_job_state(runner::JOB_PRESENTING);
        ASSERT_TRUE(runner::schedule_clock_on(clock_on_ms));
        run_until(std::floor(clock_on_ms) + 1.5);
        ASSERT_EQ(runner::job_state.load(), runner::JOB_RESPONSE_WAIT);
    }
    // The job loop's wait step once a millisecond until the window closes, then the evaluation.
    static void judge(double limit_ms = 10000) {
        while (runner::job_state.load() == runner::JOB_RESPONSE_WAIT && core::timebase_ms() < limit_ms) {
            runner::response_wait_step();
            sim::run_for_ms(1);
        }
        ASSERT_EQ(runner::job_state.load(), runner::JOB_RESPONSE);
        runner::evaluate_step();
    }
    static double recorded_rt() {
        EXPECT_TRUE(runner::item_result().rt_recorded);
        return runner::item_result().rt;
    }
};

// A press off the millisecond grid after a clock-on at a frame's display time: the exact signed
// RT; of two presses half a millisecond apart the first wins.
void exact_rt(uint64_t seed) {
    struct Case {
        const char* key;
        const char* second;  // pressed 0.5 ms later, or null
        double want;
    };
    for (const Case& c : {Case{"Right Shift", nullptr, 523.4}, Case{"Left Shift", nullptr, -523.4},
                          Case{"Right Shift", "Left Shift", 523.4}, Case{"Left Shift", "Right Shift", -523.4}}) {
        SCOPED_TRACE(std::string(c.key) + (c.second ? std::string(" then ") + c.second : ""));
        KeyboardWorld w(seed);
        const double clock_on = 1016.6667;
        w.open_window(12, runner::kExpectPositive, clock_on);
        w.press(c.key, clock_on + 523.4);
        if (c.second) w.press(c.second, clock_on + 523.9);
        w.judge();
        EXPECT_NEAR(w.recorded_rt(), c.want, 1e-6);
        EXPECT_EQ(std::string(runner::response_state().last_key), std::string("+") + c.key);
        EXPECT_EQ(runner::job_state.load(), runner::JOB_FEEDBACK);
    }
}

// A request by the space bar, then the window: the RT less the correction, in clock units;
// under ACOUSTICCONTROL counted from the request.
void request_and_correction(uint64_t seed) {
    struct Case {
        uint32_t flags;
        int units;
        double want;
    };
    for (const Case& c : {Case{0, 1, 480.0}, Case{runner::kFlagAcousticControl, 1, 550.0}, Case{0, 10, 48.0}}) {
        SCOPED_TRACE(std::to_string(c.flags) + " " + std::to_string(c.units));
        KeyboardWorld w(seed);
        job_settings().clock_units = c.units;
        runner::item_state().rt_correction_job = 20;
        runner::item_state().rt_correction_item = 50;
        runner::job_flags.request.store(false);
        runner::force_job_state(runner::JOB_AWAIT_REQUEST);
        job_settings().job_flags = c.flags;
        w.press("Space", 900.0);
        w.run_until(901.5);
        ASSERT_TRUE(runner::job_flags.request.load());
        w.open_window(1, runner::kExpectPositive, 1000.0);
        EXPECT_EQ(runner::response_clock_on_ms(), c.flags ? 900.0 : 1000.0);
        w.press("Right Shift", 1500.0);
        w.judge();
        EXPECT_NEAR(w.recorded_rt(), c.want, 1e-6);
    }
}

// Typed zillion responses end with Enter; every key is kept with its time.
void typed_zillion(uint64_t seed) {
    KeyboardWorld w(seed);
    runner::JobSettings& st = job_settings();
    st.response_format = runner::kFormatZillion;
    st.job_flags = runner::kFlagZillionEnterKey;
    st.zillion_enter_key = runner::find_button("+Enter");
    ASSERT_TRUE(runner::job_services().allocate_zillion_table(100));
    runner::set_text_line_queue([](int64_t, int, uint32_t, int, const std::string&) { return true; });
    w.open_window(8, runner::kExpectAny, 1000.0);
    w.press("A", 1100.0);
    w.press("B", 1200.25);
    w.press("Backspace", 1300.0);
    w.press("C", 1400.0);
    w.press("Enter", 1500.5);
    w.judge(1600.0);
    runner::set_text_line_queue(nullptr);
    const runner::ItemResult& r = runner::item_result();
    EXPECT_EQ(r.typed_text, "AC");
    ASSERT_EQ(r.events.size(), 5u);
    EXPECT_NEAR(r.events[1].time_ms - r.clock_on_ms, 200.25, 1e-6);
    EXPECT_NEAR(r.events[4].time_ms - r.clock_on_ms, 500.5, 1e-6);
}

// Double tape pulses: a request only for two pulses about 200 ms apart.
void double_tape_pulses(uint64_t seed) {
    for (double second : {1200.0, 1150.0, -1.0}) {
        SCOPED_TRACE(second);
        KeyboardWorld w(seed);
        runner::JobServices& s = runner::job_services();
        s.unmap_list(runner::kListRequest);
        ASSERT_TRUE(s.map_button(runner::kListTapePulse, "+Space"));
        job_settings().job_flags = runner::kFlagDoubleTapePulse;
        runner::job_flags.request.store(false);
        runner::force_job_state(runner::JOB_AWAIT_REQUEST);
        w.press("Space", 1000.0);
        if (second > 0) w.press("Space", second);
        w.run_until(1300);
        EXPECT_EQ(runner::job_flags.request.load(), second == 1200.0);
    }
}

TEST(ResponseSwarm, ExactRt) { swarm::run(80001, 300, exact_rt); }
TEST(ResponseSwarm, RequestAndCorrection) { swarm::run(90001, 300, request_and_correction); }
TEST(ResponseSwarm, TypedZillion) { swarm::run(100001, 300, typed_zillion); }
TEST(ResponseSwarm, DoubleTapePulses) { swarm::run(110001, 300, double_tape_pulses); }

}  // namespace
