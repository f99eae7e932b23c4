// The Linux backend's files: what use_linux installs, and writes that the kernel interrupts,
// cuts short or refuses. Real time spent: a few milliseconds.
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/posix_files.h"

namespace {

using platform::File;
using platform::FileMode;

volatile sig_atomic_t g_alarms = 0;
void on_alarm(int) { g_alarms = g_alarms + 1; }

TEST(LinuxFiles, UseLinuxInstallsTheDisk) {
    platform::Services saved = platform::g_services;
    ASSERT_TRUE(platform::use_linux());
    EXPECT_EQ(platform::g_services.files, &platform::disk_files());
    platform::install(saved);
}

TEST(LinuxFiles, AFullDeviceIsReportedAndADeviceSyncsAsNothingToDo) {
    platform::Files& files = platform::disk_files();
    File f;
    ASSERT_EQ(files.open("/dev/full", FileMode::Write, &f), 0);
    size_t written = 99;
    EXPECT_EQ(files.write(f, "abc", 3, &written), ENOSPC);
    EXPECT_EQ(written, 0u);
    files.close(&f);
    ASSERT_EQ(files.open("/dev/null", FileMode::Append, &f), 0);
    EXPECT_EQ(files.sync(f), 0);
    files.close(&f);
}

// A pipe's reader drains it in small reads while a timer's signal (no automatic restart)
// keeps interrupting the writer: its write must still deliver every byte, in order.
TEST(LinuxFiles, AWriteGoesOnThroughSignalsAndShortWrites) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    sigset_t alarm_set, old_mask;
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_set, &old_mask);  // the reader inherits the block
    std::string received;
    std::thread reader([&] {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            received.append(buf, size_t(n));
        }
    });
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

    struct sigaction sa = {}, old_sa;
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, &old_sa);
    itimerval every = {{0, 50}, {0, 50}}, off = {}, old_timer;
    g_alarms = 0;
    setitimer(ITIMER_REAL, &every, &old_timer);

    std::string data(8 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + (i * 7 + i / 4096) % 26);
    File f;
    f.id = fds[1];
    f.mode = FileMode::Write;
    size_t written = 0;
    const int rc = platform::disk_files().write(f, data.data(), data.size(), &written);

    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_sa, nullptr);
    setitimer(ITIMER_REAL, &old_timer, nullptr);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(written, data.size());
    EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size() << " bytes";
    EXPECT_GT(g_alarms, 0) << "the write was never interrupted: the case was not exercised";
}

}  // namespace
