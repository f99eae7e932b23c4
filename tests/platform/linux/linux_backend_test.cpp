// Smoke tests of the real Linux backend. They run without a display, as root or not, and
// never wait more than a few milliseconds of real time.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "platform/linux/backend.h"
#include "platform/platform.h"

namespace {

using platform::Buttons;
using platform::Icon;

using test_support::ScopedEnv;

// Runs each test against the real Linux services. The services are a process-wide global, so the
// fixture copies them before `use_linux` replaces them and puts the copy back afterwards.
class LinuxBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = platform::g_services;
        ASSERT_TRUE(platform::use_linux());
    }
    // GoogleTest calls this even when the assertion in `SetUp` fails, so a failed install does not
    // leak into later tests.
    void TearDown() override { platform::install(saved_); }

    platform::Services saved_;
};

TEST_F(LinuxBackendTest, InstallsEveryService) {
    const platform::Services& s = platform::g_services;
    EXPECT_NE(s.clock, nullptr);
    EXPECT_NE(s.threads, nullptr);
    EXPECT_NE(s.timer, nullptr);
    EXPECT_NE(s.ui, nullptr);
    EXPECT_NE(s.settings, nullptr);
    EXPECT_NE(s.display, nullptr);
    EXPECT_NE(s.net, nullptr);
}

// The frequency of 1000000000 is what lets this and the later tests treat a difference of two
// `counter()` values as nanoseconds. Two equal readings in a row are accepted, only a step back
// fails.
TEST_F(LinuxBackendTest, ClockCountsNanosecondsAndNeverGoesBack) {
    int64_t freq = 0;
    ASSERT_TRUE(platform::g_services.clock->frequency(&freq));
    EXPECT_EQ(freq, 1000000000);
    int64_t prev = platform::counter();
    for (int i = 0; i < 10000; ++i) {
        int64_t now = platform::counter();
        ASSERT_GE(now, prev);
        prev = now;
    }
    // A deadline in the past and a zero sleep return at once.
    platform::sleep_until(platform::counter() - 1000000);
    platform::sleep_for_ns(0);
    int64_t t0 = platform::counter();
    platform::sleep_for_ns(200000);
    // Only the lower bound is checked, since a busy machine may wake the thread much later than
    // the 0.2 ms asked for.
    EXPECT_GE(platform::counter() - t0, 200000);
}

// A wait of 0 polls without blocking. A signal given with no waiter is kept until one wait takes
// it or `reset` discards it.
TEST_F(LinuxBackendTest, EventIsAutoReset) {
    platform::Event e;
    EXPECT_FALSE(e.wait(0));
    e.signal();
    EXPECT_TRUE(e.wait(0));
    EXPECT_FALSE(e.wait(0)) << "the wait that returned true takes the signal";
    e.signal();
    e.reset();
    EXPECT_FALSE(e.wait(0));
    int64_t t0 = platform::counter();
    EXPECT_FALSE(e.wait(2));
    // The timeout is in milliseconds and the counter in nanoseconds, so a wait of 2 must span at
    // least 2000000.
    EXPECT_GE(platform::counter() - t0, 2000000);
}

// The full name comes back from `current_name`, while Linux keeps at most 15 characters and a
// terminator for a thread, which cuts the kernel's copy to "a-rather-long-t". Both names are
// compared only after the join, when the body can no longer be writing them.
TEST_F(LinuxBackendTest, ThreadRunsBodyUnderItsNameAndJoins) {
    EXPECT_EQ(platform::threads().current_name(), "main");
    std::string seen_name;
    char kernel_name[32] = "";
    platform::Thread* t = platform::threads().start("a-rather-long-thread-name", [&] {
        seen_name = platform::threads().current_name();
        pthread_getname_np(pthread_self(), kernel_name, sizeof kernel_name);
    });
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(platform::threads().join_for(t, -1));
    EXPECT_EQ(seen_name, "a-rather-long-thread-name");
    EXPECT_STREQ(kernel_name, "a-rather-long-t");
}

// A join that times out must leave `t` usable, because the same handle is joined again. The last
// join, with -1 for no time limit, also keeps `go` alive until the body that refers to it has
// ended.
TEST_F(LinuxBackendTest, JoinTimesOutWhileTheThreadRunsAndKeepsTheHandle) {
    platform::Event go;
    platform::Thread* t = platform::threads().start("waiter", [&] { go.wait(-1); });
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(platform::threads().join_for(t, 0));
    EXPECT_FALSE(platform::threads().join_for(t, 1));
    go.signal();
    EXPECT_TRUE(platform::threads().join_for(t, -1));
}

TEST_F(LinuxBackendTest, DetachedThreadGoesOnRunning) {
    // Static, because nobody joins the detached thread: it may still be inside `finished.signal()`
    // when the test has returned, and events on the stack would be gone by then.
    static platform::Event go;
    static platform::Event finished;
    platform::Thread* t = platform::threads().start("detached", [] {
        go.wait(-1);
        finished.signal();
    });
    ASSERT_NE(t, nullptr);
    platform::threads().detach(t);
    go.signal();
    EXPECT_TRUE(finished.wait(1000));
}

// The counter is a plain `long`, so without the lock the two threads would race on it and
// increments could be lost. Two bodies of 100000 steps must give exactly 200000.
TEST_F(LinuxBackendTest, LockGuardsACounterAcrossThreads) {
    platform::Lock lock;
    long counter = 0;
    auto body = [&] {
        for (int i = 0; i < 100000; ++i) {
            platform::LockGuard g(lock);
            ++counter;
        }
    };
    platform::Thread* a = platform::threads().start("adder-a", body);
    platform::Thread* b = platform::threads().start("adder-b", body);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(platform::threads().join_for(a, -1));
    EXPECT_TRUE(platform::threads().join_for(b, -1));
    EXPECT_EQ(counter, 200000);
}

// A raised priority is either granted (real-time, or a lower nice value) or refused with an
// errno; Normal always returns the thread to the normal scheduler.
TEST_F(LinuxBackendTest, PriorityIsGrantedOrRefusedWithErrno) {
    struct Seen {
        // No scheduler policy has the value -1, so a query that fails cannot pass for
        // `SCHED_OTHER`.
        int policy = -1;
        int nice = 0;
    };
    Seen raised, normal;
    platform::Event go, looked;
    auto look = [](Seen* s) {
        sched_param sp{};
        pthread_getschedparam(pthread_self(), &s->policy, &sp);
        errno = 0;
        s->nice = getpriority(PRIO_PROCESS, 0);  // 0: the calling thread
    };
    platform::Thread* t = platform::threads().start("prio", [&] {
        // Holds the thread until its priority was raised, so the first look cannot come too early.
        go.wait(-1);
        look(&raised);
        looked.signal();
        go.wait(-1);
        look(&normal);
    });
    ASSERT_NE(t, nullptr);
    int rc_raise = platform::threads().set_priority(t, platform::ThreadPriority::AboveNormal);
    go.signal();
    // The priority may go back to Normal only after the first look is done, or `raised` could
    // record the restored values.
    ASSERT_TRUE(looked.wait(1000));
    int rc_normal = platform::threads().set_priority(t, platform::ThreadPriority::Normal);
    go.signal();
    EXPECT_TRUE(platform::threads().join_for(t, -1));
    if (rc_raise == 0) {
        EXPECT_TRUE(raised.policy == SCHED_FIFO || raised.nice < 0);
    } else {
        EXPECT_TRUE(rc_raise == EPERM || rc_raise == EACCES) << rc_raise;
    }
    EXPECT_EQ(rc_normal, 0);
    EXPECT_EQ(normal.policy, SCHED_OTHER);
    // This call reads the main thread's own nice value, which the new thread inherited when it was
    // started.
    EXPECT_EQ(normal.nice, getpriority(PRIO_PROCESS, 0)) << "back to the main thread's nice value";
}

// What one timer's callback saw. The callback writes it while the test's thread may be reading,
// hence the atomics. A `first_due` of 0 means that no call has come yet.
struct TimerProbe {
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    std::atomic<int64_t> first_due{0};
    std::atomic<int64_t> last_due{0};
    std::atomic<bool> off_grid{false};
    std::atomic<bool> early{false};
    platform::Event third;
};

// Checks each due time against the first one on a 1 ms grid. With a first due time of 5000000, a
// call due at 7000000 is fine even if 6000000 was skipped, but 7000400 is off the grid. A due time
// that repeats or goes back is flagged too.
void probe_callback(unsigned, uintptr_t user, int64_t due) {
    auto* p = reinterpret_cast<TimerProbe*>(user);
    p->inside = true;
    int64_t now = platform::linux_backend::monotonic_ns();
    if (now < int64_t(due)) p->early = true;
    int64_t first = p->first_due.load();
    if (first == 0)
        p->first_due = int64_t(due);
    else if ((int64_t(due) - first) % 1000000 != 0 || int64_t(due) <= p->last_due.load())
        p->off_grid = true;
    p->last_due = int64_t(due);
    // Signals once, at exactly the third call, and while `inside` is still true. The test can
    // therefore wake and call `stop` with this callback still running.
    if (++p->calls == 3) p->third.signal();
    p->inside = false;
}

TEST_F(LinuxBackendTest, MillisecondTimerCallsOnItsGridUntilStopped) {
    platform::TimerCaps caps{};
    ASSERT_TRUE(platform::timer().caps(&caps));
    EXPECT_EQ(caps.min_period_ms, 1u);
    EXPECT_EQ(caps.max_period_ms, 1000000u);
    // A period of 0 and a missing callback are both refused with id 0, which is why 0 can stand
    // for "no timer".
    EXPECT_EQ(platform::timer().start_periodic(0, probe_callback, 0), 0u);
    EXPECT_EQ(platform::timer().start_periodic(1, nullptr, 0), 0u);

    TimerProbe a, b;
    unsigned ida = platform::timer().start_periodic(1, probe_callback, reinterpret_cast<uintptr_t>(&a));
    unsigned idb = platform::timer().start_periodic(1, probe_callback, reinterpret_cast<uintptr_t>(&b));
    ASSERT_NE(ida, 0u);
    ASSERT_NE(idb, 0u);
    EXPECT_NE(ida, idb);
    EXPECT_TRUE(a.third.wait(1000));
    EXPECT_TRUE(b.third.wait(1000));
    // `stop` has to wait for a callback in progress: `inside` must be false once it returns, and
    // the probes live on this stack.
    platform::timer().stop(ida);
    platform::timer().stop(idb);
    EXPECT_FALSE(a.inside);
    EXPECT_FALSE(b.inside);
    int after_stop = a.calls;
    // Two periods long, enough for a timer that was still running to show itself by another call.
    platform::sleep_ms(2);
    EXPECT_EQ(a.calls, after_stop);
    EXPECT_FALSE(a.off_grid);
    EXPECT_FALSE(a.early);
    platform::timer().stop(ida);  // a second stop does nothing
}

// Atomic because the timer may already be calling back while the test is still storing the id that
// `start_periodic` returned.
std::atomic<unsigned> g_self_stop_id{0};
platform::Event g_self_stopped;

void self_stopping_callback(unsigned, uintptr_t, int64_t) {
    // A call that comes before the id is stored tries again at the next millisecond.
    unsigned id = g_self_stop_id.load();
    if (id == 0) return;
    platform::timer().stop(id);
    g_self_stopped.signal();
}

// If `stop` waited here for the running callback, it would wait for itself. The signal comes after
// `stop`, so a hang shows as a timeout of one second.
TEST_F(LinuxBackendTest, TimerStoppedFromItsOwnCallbackDoesNotHang) {
    g_self_stop_id = platform::timer().start_periodic(1, self_stopping_callback, 0);
    ASSERT_NE(g_self_stop_id.load(), 0u);
    EXPECT_TRUE(g_self_stopped.wait(1000));
}

TEST_F(LinuxBackendTest, DisplayListStartsWithThePrimaryEntry) {
    std::vector<platform::DisplayDriver> list = platform::display().enumerate_drivers();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].index, 0);
    EXPECT_EQ(list[0].description, "Primary Display");
    EXPECT_EQ(list[0].identity, "");
    for (size_t i = 1; i < list.size(); ++i) {
        EXPECT_EQ(list[i].index, int(i));
        // Entry 0 is the primary, so the SDL numbers lag the index by one: entry 1 is "sdl:0".
        EXPECT_EQ(list[i].identity, "sdl:" + std::to_string(i - 1));
    }
    EXPECT_EQ(platform::display().vblank_status(0).code, 0);
    EXPECT_NE(platform::display().vblank_status(-1).code, 0);
}

TEST_F(LinuxBackendTest, WithoutDisplayOnlyThePrimaryIsListed) {
    ScopedEnv x("DISPLAY", std::nullopt), w("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_EQ(platform::display().enumerate_drivers().size(), 1u);
}

// Over one modelled refresh period (60 Hz unless SDL reports a mode), about 5 % of the
// queries see the blank: never none, never most.
TEST_F(LinuxBackendTest, VblankModelShowsABlankOnceAPeriod) {
    // At least a little over one period at 60 Hz, and on until a blank was seen (a loaded machine
    // may take the CPU away for a whole period), for at most a second.
    int in_blank = 0, total = 0;
    const int64_t start = platform::counter();
    // A period at 60 Hz is about 16.7 ms, so 20 ms covers a whole one wherever in it the loop
    // starts.
    const int64_t least = start + 20000000, most = start + 1000000000;
    for (int64_t now = start; now < most && (now < least || in_blank == 0); now = platform::counter()) {
        platform::VblankStatus s = platform::display().vblank_status(0);
        ASSERT_EQ(s.code, 0);
        in_blank += s.in_blank;
        ++total;
    }
    EXPECT_GT(in_blank, 0);
    // A quarter leaves room for uneven sampling: of 1000 queries about 50 should see the blank,
    // and 250 would fail.
    EXPECT_LT(in_blank, total / 4);
}

TEST_F(LinuxBackendTest, MessageBoxWithoutDisplayWritesToStderrAndAnswersTheFirstButton) {
    ScopedEnv x("DISPLAY", std::nullopt), w("WAYLAND_DISPLAY", std::nullopt);
    struct Case {
        Buttons buttons;
        int answer;
    };
    const std::vector<Case> cases = {
        {Buttons::Ok, platform::kOk},         {Buttons::OkCancel, platform::kOk},
        {Buttons::YesNo, platform::kYes},     {Buttons::YesNoCancel, platform::kYes},
        {Buttons::RetryCancel, platform::kRetry}, {Buttons::AbortRetryIgnore, platform::kAbort},
    };
    for (const Case& c : cases) {
        // The capture spans only the call under test, so it ends before the expectations can print
        // failures of their own.
        testing::internal::CaptureStderr();
        int answer = platform::ui().message_box(nullptr, "Save the Data?", "Question", Icon::Question, c.buttons);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer, c.answer) << int(c.buttons);
        EXPECT_EQ(err, "Question: Save the Data?\n");
    }
}

// The cases go down the order of precedence. `TICKWISE_SETTINGS` is the whole path, the other two
// are folders to which the rest is added. An empty value counts as unset for `TICKWISE_SETTINGS`
// and `XDG_CONFIG_HOME`, and without `HOME` the path is relative to the current folder.
TEST_F(LinuxBackendTest, SettingsPathFollowsTheEnvironment) {
    struct Case {
        std::optional<std::string> tickwise, xdg, home;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"/srv/lab/settings.reg", "/x", "/home/lab", "/srv/lab/settings.reg"},
        {"", "/x", "/home/lab", "/x/tickwise/settings.reg"},
        {std::nullopt, "/x", "/home/lab", "/x/tickwise/settings.reg"},
        {std::nullopt, "", "/home/lab", "/home/lab/.config/tickwise/settings.reg"},
        {std::nullopt, std::nullopt, "/home/lab", "/home/lab/.config/tickwise/settings.reg"},
        {std::nullopt, std::nullopt, std::nullopt, "./.config/tickwise/settings.reg"},
    };
    for (const Case& c : cases) {
        // All three variables are given for every case, so the environment of whoever runs the
        // test has no influence on the result.
        ScopedEnv t("TICKWISE_SETTINGS", c.tickwise), x("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
        EXPECT_EQ(platform::default_settings_path(), c.path);
    }
}

}  // namespace
