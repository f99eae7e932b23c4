// The real panels' queue takes events posted from other threads (an input test's reading
// thread): they reach the loop in the order posted, after what the loop's own thread queued
// before them, and those of windows that no longer exist are dropped. Needs no display.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/panels.h"
#include "platform/platform.h"

namespace {

platform::WindowEvent command(int id, int window = 0) {
    platform::WindowEvent e;
    e.kind = platform::EventKind::Command;
    e.window = window;
    e.id = id;
    return e;
}

TEST(LinuxPanels, EventsPostedFromAnotherThreadReachTheLoopInOrder) {
    platform::Panels* panels = platform::linux_panels();
    panels->post(command(7));
    std::thread poster([panels] {
        panels->post_from_thread(command(99, 4242));  // no such window
        for (int i = 0; i < 200; ++i) panels->post_from_thread(command(100 + i));
    });
    std::vector<int> ids;
    // The loop waits while the thread posts; five waits of 2 s in vain end it.
    for (int empty = 0; ids.size() < 201 && empty < 5;) {
        platform::WindowEvent e;
        if (panels->next_event(&e, 2000))
            ids.push_back(e.id);
        else
            ++empty;
    }
    poster.join();
    platform::WindowEvent e;
    EXPECT_FALSE(panels->next_event(&e, 0));
    ASSERT_EQ(ids.size(), 201u);
    EXPECT_EQ(ids[0], 7);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(ids[size_t(i) + 1], 100 + i);
}

}  // namespace
