// The display queue is used only under its lock: a use without it stops the program (a check),
// rather than letting the tick callback and the band copier corrupt the queue between them.
#include <gtest/gtest.h>

#include "runner/base/check.h"
#include "runner/base/frame.h"
#include "runner/present/scheduler.h"

namespace {

TEST(QueueLock, UsesWithoutTheLockAreStopped) {
    if (!runner::kChecksStop) GTEST_SKIP() << "a release build only writes a diagnostic line";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(runner::copy_candidate(), "the queue is searched without its lock");
    EXPECT_DEATH(runner::append_item_to_queue(), "an item is queued without the queue lock");
    EXPECT_DEATH(runner::queue_unlock(), "the queue lock is given back by a thread that does not hold it");
    EXPECT_FALSE(runner::queue_lock_held());
}

}  // namespace
