// The real display under a virtual X server that each test starts itself: the vertical-blank
// source it chooses, flips with their onsets, vblank_status, the retrace thread and a page on
// screen. One server serves all the tests of the program. Xvfb gives Present blanks at about 60 Hz; the machine is shared, so the tests assert
// counts and orderings, never sub-millisecond times.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/retrace.h"
#include "core/timebase.h"
#include "platform/linux/backend.h"
#include "platform/linux/vblank_x11.h"
#include "platform/platform.h"
#include "tests/support/xvfb.h"

namespace {

using platform::linux_backend::monotonic_ns;

class XvfbDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test_support::shared_xvfb().ok()) << "Xvfb did not start";
        saved_ = platform::g_services;
        ASSERT_TRUE(platform::use_linux());
        platform::Display& d = platform::display();
        ASSERT_EQ(d.acquire_exclusive(0), 0);
        ASSERT_EQ(d.set_mode({1024, 768, 32, 0}), 0);
        ASSERT_EQ(d.create_flip_chain(1), 0);
    }
    void TearDown() override {
        platform::display().release_exclusive();
        platform::install(saved_);
    }

    // Flips and waits (up to 200 ms) until the flip is visible; its record.
    platform::FlipRecord flip_and_wait() {
        platform::Display& d = platform::display();
        EXPECT_EQ(d.flip(), 0);
        int64_t until = monotonic_ns() + 200000000;
        while (d.flip_pending() && monotonic_ns() < until) platform::sleep_ms(1);
        EXPECT_FALSE(d.flip_pending());
        platform::FlipRecord r;
        EXPECT_TRUE(d.last_flip(&r));
        return r;
    }

    platform::Services saved_;
};

TEST_F(XvfbDisplayTest, ThePresentSourceIsChosenAndSaysSo) {
    platform::DisplayTiming t = platform::display().timing();
    EXPECT_EQ(t.source, "display server (Present)");
    EXPECT_TRUE(t.measured);
    // DRM is tried first and its refusal is one of the notes.
    bool drm_note = false;
    for (const std::string& n : t.notes) drm_note = drm_note || n.rfind("display: kernel (DRM) not used", 0) == 0;
    EXPECT_TRUE(drm_note);
}

TEST_F(XvfbDisplayTest, FlipsGetIncreasingCountersAndOnsetsOnTheMonotonicClock) {
    const int kFlips = 30;
    std::vector<platform::FlipRecord> recs;
    for (int i = 0; i < kFlips; ++i) recs.push_back(flip_and_wait());
    int single_steps = 0;
    for (int i = 0; i < kFlips; ++i) {
        const platform::FlipRecord& r = recs[size_t(i)];
        EXPECT_EQ(r.serial, i + 1);
        EXPECT_TRUE(r.measured);
        EXPECT_GE(r.onset_ns, r.request_ns);  // shown at a blank after it was asked for
        EXPECT_GE(r.onset_ns, r.swap_ns);     // a copy shows at the blank after the swap
        EXPECT_LE(r.onset_ns, monotonic_ns());
        if (i > 0) {
            EXPECT_GT(r.counter, recs[size_t(i) - 1].counter);
            EXPECT_GT(r.onset_ns, recs[size_t(i) - 1].onset_ns);
            single_steps += r.counter - recs[size_t(i) - 1].counter == 1;
        }
    }
    // Back-to-back flips land on successive blanks, bar the odd one on a loaded machine.
    EXPECT_GE(single_steps, kFlips / 2);
    platform::DisplayTiming t = platform::display().timing();
    EXPECT_EQ(t.flips, kFlips);
    EXPECT_FALSE(t.page_flips);  // Xvfb copies
}

TEST_F(XvfbDisplayTest, VblankStatusShowsOneBlankPerCounterStep) {
    platform::Display& d = platform::display();
    platform::FlipRecord first = flip_and_wait();
    int blanks = 0;
    bool was = false;
    const int64_t end = monotonic_ns() + 500000000;
    while (monotonic_ns() < end) {
        platform::VblankStatus st = d.vblank_status(0);
        ASSERT_EQ(st.code, 0);
        if (st.in_blank && !was) ++blanks;
        was = st.in_blank;
    }
    platform::FlipRecord last = flip_and_wait();
    const int64_t steps = last.counter - first.counter;
    // Each counter step is at most one blank seen by the status (a poll descheduled through a
    // blank on a loaded machine misses it; a blank is never seen twice).
    EXPECT_GE(blanks, steps / 2);
    EXPECT_LE(blanks, steps + 1);
    EXPECT_GE(steps, 20);  // about 30 blanks in half a second
}

TEST_F(XvfbDisplayTest, RetraceThreadTicksFollowTheCounter) {
    ASSERT_TRUE(core::timebase_init(nullptr));
    core::Tuning tuning{13, 17.0, 1000, 16.67};
    core::RetraceCounters counters;
    platform::FlipRecord first = flip_and_wait();
    ASSERT_TRUE(core::retrace_start(nullptr, platform::ThreadPriority::Normal, nullptr, 0, "0 Primary Display",
                                    core::VideoMode{1024, 768, 768, 32, 0}, false, &tuning, &counters));
    const int32_t t0 = core::retrace_ticks();
    platform::sleep_ms(2000);
    const int32_t ticks = core::retrace_ticks() - t0;
    core::retrace_stop();
    platform::FlipRecord last = flip_and_wait();
    const int64_t steps = last.counter - first.counter;
    EXPECT_GT(steps, 100);
    // Every blank is one tick (found or predicted); the start and stop take a few, and on a loaded
    // machine the flips that bracket the run a few more (a tenth of the run at most).
    EXPECT_GE(ticks, steps - steps / 10 - 8);
    EXPECT_LE(ticks, steps + 2);
}

// The colour of one pixel of the X screen.
uint32_t screen_pixel(int x, int y) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_get_image_reply_t* img = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, int16_t(x), int16_t(y), 1, 1, ~0u), nullptr);
    uint32_t v = 0;
    if (img && xcb_get_image_data_length(img) >= 4) std::memcpy(&v, xcb_get_image_data(img), 4);
    std::free(img);
    xcb_disconnect(c);
    return v & 0xFFFFFF;
}

TEST_F(XvfbDisplayTest, AFlippedPageIsOnScreen) {
    platform::Display& d = platform::display();
    ASSERT_EQ(d.fill(1, {0, 0, 1024, 768}, 0x00FF00), 0);
    flip_and_wait();
    platform::sleep_ms(50);
    EXPECT_EQ(screen_pixel(10, 10), 0x00FF00u);
    EXPECT_EQ(screen_pixel(1000, 700), 0x00FF00u);
    // The next page, written in bands as the runner does, shows whole.
    platform::Image band;
    ASSERT_TRUE(platform::image_create(&band, 1024, 100, 32));
    platform::image_fill(band, {0, 0, 1024, 100}, 0xFF0000);
    for (int top = 0; top < 768; top += 100) ASSERT_EQ(d.blit(1, 0, top, band, {0, 0, 1024, 100}), 0);
    flip_and_wait();
    platform::sleep_ms(50);
    EXPECT_EQ(screen_pixel(10, 10), 0xFF0000u);
    EXPECT_EQ(screen_pixel(1000, 760), 0xFF0000u);
}

}  // namespace

namespace {

// A compositing manager owns the screen's _NET_WM_CM_S0 selection; a Wayland session names
// its display in WAYLAND_DISPLAY. Either is a warning.
TEST(XvfbCompositor, ACompositingManagerAndWaylandAreWarnedAbout) {
    ASSERT_TRUE(test_support::shared_xvfb().ok());
    const char* old = std::getenv("WAYLAND_DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    EXPECT_TRUE(platform::linux_backend::compositor_warnings().empty());

    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      0, nullptr);
    xcb_intern_atom_reply_t* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, "_NET_WM_CM_S0"), nullptr);
    ASSERT_NE(a, nullptr);
    xcb_set_selection_owner(c, w, a->atom, XCB_CURRENT_TIME);
    std::free(a);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the server has done it
    EXPECT_EQ(platform::linux_backend::compositor_warnings(),
              (std::vector<std::string>{"display: a compositing manager runs: onsets come from the compositor"}));
    xcb_disconnect(c);  // the selection goes with its owner

    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    EXPECT_EQ(platform::linux_backend::compositor_warnings(),
              (std::vector<std::string>{"display: Wayland (XWayland): onsets come from the compositor"}));
    if (old)
        setenv("WAYLAND_DISPLAY", old, 1);
    else
        unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
