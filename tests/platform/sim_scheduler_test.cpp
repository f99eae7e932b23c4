// The simulation's scheduler: baton order, virtual time, events, joins, locks, deadlocks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "tests/support/sim_fixture.h"

namespace {

using platform::Event;

class SimSchedulerTest : public SimTest {};

// A small program of three threads that sleep, signal and wait; returns its trace.
std::vector<std::string> run_program(uint64_t seed = 0) {
    sim::Config config;
    config.seed = seed;
    sim::begin(config);
    std::vector<std::string> log;
    auto note = [&log](const std::string& what) {
        log.push_back(std::to_string(sim::now_ns()) + " " + platform::threads().current_name() + " " + what);
    };
    Event go, done;
    platform::Thread* a = platform::threads().start("a", [&] {
        for (int i = 0; i < 3; ++i) {
            platform::sleep_ms(3);
            note("tick");
            go.signal();
        }
    });
    platform::Thread* b = platform::threads().start("b", [&] {
        for (int i = 0; i < 3; ++i) {
            bool got = go.wait(10);
            note(got ? "got" : "timeout");
        }
        done.signal();
    });
    done.wait();
    note("done");
    platform::threads().join_for(a, -1);
    platform::threads().join_for(b, -1);
    for (const sim::Switch& s : sim::switches()) log.push_back("switch " + std::to_string(s.time_ns) + " " + s.to);
    sim::end();
    return log;
}

TEST(SimScheduler, SameProgramGivesSameTrace) {
    std::vector<std::string> first = run_program();
    std::vector<std::string> second = run_program();
    EXPECT_EQ(first, second);
    ASSERT_GE(first.size(), 7u);
    // Thread a ticks every 3 ms from the start at 1 s; b wakes at each tick.
    EXPECT_EQ(first[0], "1003000000 a tick");
    EXPECT_EQ(first[1], "1003000000 b got");
    EXPECT_EQ(first[6], "1009000000 main done");
}

TEST_F(SimSchedulerTest, SleepJumpsTimeWithoutSwitching) {
    start();
    int64_t t0 = sim::now_ns();
    platform::sleep_ms(250);
    EXPECT_EQ(sim::now_ns() - t0, 250000000);
    EXPECT_TRUE(sim::switches().empty());
    // Reading the clock never advances it.
    int64_t c = platform::counter();
    EXPECT_EQ(platform::counter(), c);
}

TEST_F(SimSchedulerTest, EarlierWakeRunsFirstAndTiesGoByCreationOrder) {
    start();
    std::vector<std::string> order;
    auto sleeper = [&order](const char* name, int ms) {
        return platform::threads().start(name, [&order, name, ms] {
            platform::sleep_ms(ms);
            order.push_back(name);
        });
    };
    platform::Thread* t1 = sleeper("late", 20);
    platform::Thread* t2 = sleeper("tie1", 10);
    platform::Thread* t3 = sleeper("tie2", 10);
    platform::sleep_ms(30);
    EXPECT_EQ(order, (std::vector<std::string>{"tie1", "tie2", "late"}));
    for (auto* t : {t1, t2, t3}) EXPECT_TRUE(platform::threads().join_for(t, 0));
}

// Three sleepers due at the same time; the order in which they ran.
std::string tie_order(uint64_t seed) {
    sim::Config config;
    config.seed = seed;
    sim::begin(config);
    std::string order;
    std::vector<platform::Thread*> threads;
    for (const char* name : {"a", "b", "c"}) {
        threads.push_back(platform::threads().start(name, [&order, name] {
            platform::sleep_ms(10);
            order += name;
        }));
    }
    platform::sleep_ms(20);
    for (platform::Thread* t : threads) platform::threads().join_for(t, -1);
    sim::end();
    return order;
}

// A seed shuffles the participants due at the same time, every order being possible, and the
// same seed gives the same run again; without one ties go by creation order.
TEST(SimScheduler, SeedShufflesTiesAndReplays) {
    EXPECT_EQ(tie_order(0), "abc");
    std::set<std::string> orders;
    for (uint64_t seed = 1; seed <= 60; ++seed) orders.insert(tie_order(seed));
    EXPECT_EQ(orders.size(), 6u);
    for (uint64_t seed : {3, 17}) {
        SCOPED_TRACE(seed);
        EXPECT_EQ(tie_order(seed), tie_order(seed));
        const std::vector<std::string> trace = run_program(seed);
        EXPECT_EQ(trace, run_program(seed));
        // Only the order within a time moves: a still ticks every 3 ms.
        EXPECT_EQ(trace[0], "1003000000 a tick");
    }
}

TEST_F(SimSchedulerTest, EventWaitsWithTimeouts) {
    start();
    Event e;
    int64_t t0 = sim::now_ns();
    EXPECT_FALSE(e.wait(5));
    EXPECT_EQ(sim::now_ns() - t0, 5000000);
    e.signal();
    EXPECT_TRUE(e.wait(5));   // stays set until one waits
    EXPECT_FALSE(e.wait(0));  // auto-reset
    platform::Thread* t = platform::threads().start("signaller", [&e] {
        platform::sleep_ms(2);
        e.signal();
    });
    int64_t t1 = sim::now_ns();
    EXPECT_TRUE(e.wait(100));
    EXPECT_EQ(sim::now_ns() - t1, 2000000);
    EXPECT_TRUE(platform::threads().join_for(t, -1));
}

TEST_F(SimSchedulerTest, JoinForTimesOutOnAThreadThatRunsOn) {
    start();
    platform::Thread* t = platform::threads().start("slow", [] { platform::sleep_ms(2000); });
    int64_t t0 = sim::now_ns();
    EXPECT_FALSE(platform::threads().join_for(t, 1000));
    EXPECT_EQ(sim::now_ns() - t0, 1000000000);
    EXPECT_TRUE(platform::threads().join_for(t, -1));
    EXPECT_EQ(sim::now_ns() - t0, 2000000000);
}

TEST_F(SimSchedulerTest, LockHeldAcrossABlockingCallMakesTheOtherWait) {
    start();
    platform::Lock lock;
    std::vector<std::string> order;
    platform::Thread* t = platform::threads().start("holder", [&] {
        platform::LockGuard g(lock);
        platform::sleep_ms(5);
        order.push_back("holder done");
    });
    platform::sleep_ms(1);
    {
        platform::LockGuard g(lock);
        order.push_back("main got it");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"holder done", "main got it"}));
    platform::threads().join_for(t, -1);
}

void timer_count(unsigned, uintptr_t user, int64_t) { ++*reinterpret_cast<int*>(user); }

TEST_F(SimSchedulerTest, TimerFiresEveryMillisecondAndComesLateWithoutBurst) {
    sim::Config cfg;
    cfg.timer.late_ns[3] = 2500000;  // the third call comes 2.5 ms late
    start(cfg);
    int calls = 0;
    unsigned id = platform::timer().start_periodic(1, timer_count, reinterpret_cast<uintptr_t>(&calls));
    ASSERT_NE(id, 0u);
    int64_t t0 = sim::now_ns();
    sim::run_for_ms(10.5);  // at exactly 10 ms main, created first, would run before the timer
    platform::timer().stop(id);
    std::vector<int64_t> at;
    for (const sim::TimerCall& c : sim::timer_calls()) at.push_back((c.time_ns - t0) / 100000);
    // Calls at 1, 2, then 5.5 (late, one call), then on the grid again from 6.
    EXPECT_EQ(at, (std::vector<int64_t>{10, 20, 55, 60, 70, 80, 90, 100}));
    EXPECT_EQ(calls, 8);
}

// Jitter: every call a drawn 0 to jitter_ns late, the same draw in every run.
TEST_F(SimSchedulerTest, TimerJitterIsBoundedAndRepeatable) {
    std::vector<int64_t> runs[2];
    for (std::vector<int64_t>& at : runs) {
        sim::Config cfg;
        cfg.timer.jitter_ns = 300000;
        start(cfg);
        int calls = 0;
        unsigned id = platform::timer().start_periodic(1, timer_count, reinterpret_cast<uintptr_t>(&calls));
        const int64_t t0 = sim::now_ns();
        sim::run_for_ms(50.5);
        platform::timer().stop(id);
        for (const sim::TimerCall& c : sim::timer_calls()) at.push_back(c.time_ns - t0);
        sim::end();
        ASSERT_EQ(at.size(), 50u);
        bool any_late = false;
        for (size_t k = 0; k < at.size(); ++k) {
            const int64_t late = at[k] - int64_t(k + 1) * 1000000;
            EXPECT_GE(late, 0);
            EXPECT_LT(late, 300000);
            any_late = any_late || late > 0;
        }
        EXPECT_TRUE(any_late);
    }
    EXPECT_EQ(runs[0], runs[1]);
}

// Late wakes: the n-th sleep of a participant of that name ends late; others are not touched.
TEST_F(SimSchedulerTest, LateSleepsOfANamedThread) {
    sim::Config cfg;
    cfg.late_sleeps["worker"] = {{2, 3000000}};
    start(cfg);
    std::vector<int64_t> woke;
    platform::Thread* t = platform::threads().start("worker", [&woke] {
        for (int i = 0; i < 3; ++i) {
            platform::sleep_ms(10);
            woke.push_back(sim::now_ns());
        }
    });
    const int64_t t0 = sim::now_ns();
    platform::sleep_ms(5);
    EXPECT_EQ(sim::now_ns() - t0, 5000000) << "main's sleeps are on time";
    platform::threads().join_for(t, -1);
    ASSERT_EQ(woke.size(), 3u);
    EXPECT_EQ(woke[0] - t0, 10000000);
    EXPECT_EQ(woke[1] - t0, 23000000);
    EXPECT_EQ(woke[2] - t0, 33000000);
}

TEST_F(SimSchedulerTest, EndUnwindsThreadsStillWaiting) {
    start();
    Event never;
    platform::threads().start("stuck", [&never] { never.wait(); });
    platform::threads().start("sleeper", [] { platform::sleep_ms(100000); });
    platform::sleep_ms(1);
    sim::end();
    EXPECT_FALSE(sim::active());
}

TEST(SimSchedulerDeath, DeadlockIsReportedWithEveryThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            sim::begin();
            Event never;
            platform::threads().start("waiter", [&never] { never.wait(); });
            never.wait();
        },
        "deadlock(.|\n)*#0 main: waiting for an event(.|\n)*#1 waiter: waiting for an event");
}

TEST(SimSchedulerDeath, FailingSeededRunPrintsItsSeed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            sim::Config config;
            config.seed = 4242;
            sim::begin(config);
            Event never;
            never.wait();
        },
        "deadlock: no participant can run \\(seed 4242\\)(.|\n)*seed 4242");
    // A failed assert (an abort) in any participant of a seeded run names the seed too.
    EXPECT_DEATH(
        {
            sim::Config config;
            config.seed = 77;
            sim::begin(config);
            platform::threads().start("checker", [] { std::abort(); });
            platform::sleep_ms(1);
        },
        "simulation: seed 77");
}

}  // namespace
