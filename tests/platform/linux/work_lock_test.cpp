// The flock lock on a folder's working files.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "platform/work_lock.h"

namespace {

// Tries lock objects on a scratch folder and checks what acquire() answers, what it tells about
// the holder and what stays on disk. The fixture gives each test a folder of its own, so the text
// read through lock_file() and lock_text() comes from that test alone. The contest is first
// between two objects of one process, then between a forked child and its parent, where the
// child's death must free the lock.
class WorkLockTest : public ::testing::Test {
protected:
    std::string folder() const { return scratch_.path().string(); }
    std::filesystem::path lock_file() const { return scratch_.path() / platform::kWorkLockFileName; }
    std::string lock_text() const { return test_support::read_file(lock_file().string()); }
    test_support::ScratchFolder scratch_;
};

TEST_F(WorkLockTest, SecondHolderIsRefusedAndToldWhoHoldsIt) {
    std::unique_ptr<platform::WorkLock> a = platform::new_linux_work_lock();
    std::unique_ptr<platform::WorkLock> b = platform::new_linux_work_lock();
    platform::WorkLockHolder who;
    std::string error;
    ASSERT_EQ(a->acquire(folder(), "stimora --check a.rtf", &who, &error), platform::kWorkLockTaken) << error;
    EXPECT_EQ(lock_text(), std::to_string(getpid()) + " stimora --check a.rtf\n");

    // An flock belongs to the open file, not to the process, so two objects in one process shut
    // each other out just as two programs would.
    EXPECT_EQ(b->acquire(folder(), "stimora --check b.rtf", &who, &error), platform::kWorkLockHeld);
    EXPECT_EQ(who.program, "stimora --check a.rtf");
    EXPECT_EQ(who.pid, getpid());
    EXPECT_EQ(a->acquire(folder(), "again", &who, &error), platform::kWorkLockFailed);  // one lock per holder

    a->release();
    EXPECT_FALSE(std::filesystem::exists(lock_file()));  // nothing left in the folder
    EXPECT_EQ(b->acquire(folder(), "stimora --check b.rtf", &who, &error), platform::kWorkLockTaken) << error;
    b->release();
    b->release();  // nothing held: nothing happens
}

TEST_F(WorkLockTest, LockOfAnEndedProcessIsTakenOver) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A job that takes the folder and is then killed: it never gives the lock back.
        std::unique_ptr<platform::WorkLock> lock = platform::new_linux_work_lock();
        platform::WorkLockHolder who;
        std::string error;
        // The result goes to the parent as a byte: a failed ASSERT here would only return into a
        // forked copy of the test runner.
        char ok = lock->acquire(folder(), "stimora --simulate x.itm", &who, &error) == platform::kWorkLockTaken;
        (void)!write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early makes the read below return 0
    // instead of blocking for good.
    close(ready[1]);
    char ok = 0;
    // Blocks until the child has tried the lock, so the parent's own attempt cannot come first.
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_TRUE(ok);

    std::unique_ptr<platform::WorkLock> mine = platform::new_linux_work_lock();
    platform::WorkLockHolder who;
    std::string error;
    EXPECT_EQ(mine->acquire(folder(), "stimora --check y.itm", &who, &error), platform::kWorkLockHeld);
    EXPECT_EQ(who.program, "stimora --simulate x.itm");
    EXPECT_EQ(who.pid, child);

    kill(child, SIGKILL);
    int status = 0;
    // kill() only sends the signal. Once the child has been waited for, its files are closed and
    // its flock is gone, so the next acquire() cannot still meet it.
    waitpid(child, &status, 0);
    EXPECT_TRUE(std::filesystem::exists(lock_file()));  // left behind, but nobody holds it
    EXPECT_EQ(mine->acquire(folder(), "stimora --check y.itm", &who, &error), platform::kWorkLockTaken) << error;
    EXPECT_EQ(lock_text(), std::to_string(getpid()) + " stimora --check y.itm\n");
    mine->release();
}

TEST_F(WorkLockTest, FolderWhereNoLockCanBeMadeIsAFailure) {
    platform::WorkLockHolder who;
    std::string error;
    std::unique_ptr<platform::WorkLock> lock = platform::new_linux_work_lock();
    EXPECT_EQ(lock->acquire(folder() + "/no_such_folder", "stimora", &who, &error), platform::kWorkLockFailed);
    EXPECT_NE(error.find("no_such_folder/stimora.lock"), std::string::npos) << error;
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

}  // namespace
