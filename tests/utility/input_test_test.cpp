// The input test: the poll period and the selections as tables, and the simulated devices,
// polled and event-driven.
#include <gtest/gtest.h>

#include "core/timebase.h"
#include "platform/sim/sim.h"
#include "tests/support/sim_fixture.h"
#include "utility/input_test.h"

namespace {

using namespace utility;

TEST(InputTest, PollPeriodAndSelections) {
    struct Case {
        double total_ms;
        int period;
        const char* line;
    } cases[] = {
        {100.0, 1, "Device is Polled (0.100 ms) timebase 1 ms"},
        {400.0, 2, "Device is Polled (0.400 ms) timebase 2 ms"},
        {999.0, 4, "Device is Polled (0.999 ms) timebase 4 ms"},
        {0.0, 1, "Device is Polled (0.000 ms) timebase 1 ms"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(input_poll_period(c.total_ms), c.period) << c.total_ms;
        EXPECT_EQ(input_polled_line(c.total_ms), c.line);
    }
    // Each expected size is the next multiple of four strictly above the argument, so an exact
    // multiple still grows: 4 gives 8 and 12 gives 16.
    EXPECT_EQ(input_data_size(1), 4);
    EXPECT_EQ(input_data_size(4), 8);
    EXPECT_EQ(input_data_size(12), 16);
    // A button counts as held by the top bit of its byte; 0x7F below has every other bit set and
    // still counts as not held.
    const uint8_t two_held[] = {0, 0x80, 0x80, 0};
    EXPECT_EQ(input_first_held(two_held, 4), 1);  // the lower-numbered one
    const uint8_t none[] = {0x7F, 0, 0, 0};
    EXPECT_EQ(input_first_held(none, 4), -1);
}

class InputRun : public SimTest {
protected:
    void begin_with(std::vector<sim::SimDevice> devices) {
        sim::Config c;
        c.input.devices = std::move(devices);
        start(c);
        ASSERT_TRUE(core::timebase_init(nullptr));
    }
};

// Event-driven: press A, press B, release A: B is shown, then nothing (any release clears).
TEST_F(InputRun, EventDrivenShowsTheLatestPressAndAnyReleaseClears) {
    sim::SimDevice pad = sim::joystick_device("Pad", 4, false);
    const int64_t s = 1000000000;
    pad.events = {{2 * s, 0, true}, {2 * s + 100000000, 1, true}, {2 * s + 200000000, 0, false}};
    begin_with({sim::keyboard_device(), pad});
    InputTest t;
    ASSERT_TRUE(input_fill(&t));
    ASSERT_EQ(t.devices.size(), 2u);
    ASSERT_TRUE(input_test(&t, 1));
    EXPECT_EQ(t.mode_line, "Device is Interrupt Driven");
    EXPECT_EQ(t.buttons.size(), 4u);
    std::vector<int> seen;
    // The 50 ms step is half the 100 ms between events, so no selection can come and go between
    // two samples; repeats are dropped, leaving only the changes.
    for (int ms = 0; ms < 1400; ms += 50) {
        sim::run_for_ms(50);
        if (seen.empty() || seen.back() != t.selected) seen.push_back(t.selected);
    }
    EXPECT_EQ(seen, std::vector<int>({-1, 0, 1, -1}));
    // The release counts as an event too: the last two are the press at 2.1 s and the release at
    // 2.2 s.
    EXPECT_NEAR(t.last_interval_ms.load(), 100.0, 1e-6);
    input_teardown(&t);
    EXPECT_EQ(sim::open_input_devices(), 0);
}

TEST_F(InputRun, PolledShowsTheLowerHeldButton) {
    sim::SimDevice stick = sim::joystick_device("Stick", 3, true);
    const int64_t s = 1000000000;
    // Both presses fall at the same instant with the higher button listed first, so neither time
    // nor list order can explain button 1 being chosen.
    stick.events = {{2 * s, 2, true}, {2 * s, 1, true}};
    begin_with({stick});
    InputTest t;
    ASSERT_TRUE(input_fill(&t));
    ASSERT_TRUE(input_test(&t, 0));
    EXPECT_EQ(t.mode_line.rfind("Device is Polled (", 0), 0u);
    EXPECT_GE(t.period_ms, 1);
    // This poll runs before the presses at 2 s; the one after the 1500 ms wait runs past them.
    input_poll(&t);
    EXPECT_EQ(t.selected, -1);
    sim::run_for_ms(1500);
    input_poll(&t);
    EXPECT_EQ(t.selected, 1);
}

// A second Test tears the first device down before the next is opened; a device without
// buttons is refused and nothing stays open.
TEST_F(InputRun, TestTwiceAndNoButtons) {
    sim::SimDevice empty = sim::joystick_device("Empty", 0, false);
    begin_with({sim::keyboard_device(), sim::mouse_device(), empty});
    InputTest t;
    ASSERT_TRUE(input_fill(&t));
    ASSERT_TRUE(input_test(&t, 0));
    EXPECT_EQ(sim::open_input_devices(), 1);
    ASSERT_TRUE(input_test(&t, 1));
    // Still one, not two: the keyboard was closed when the mouse was opened.
    EXPECT_EQ(sim::open_input_devices(), 1);
    EXPECT_EQ(t.buttons.size(), 3u);
    // The refusal also costs the mouse its place: it is closed and its three buttons are cleared
    // from the list.
    EXPECT_FALSE(input_test(&t, 2));
    EXPECT_EQ(sim::message_boxes().back().text, "Device enumeration reports no push buttons");
    EXPECT_EQ(sim::open_input_devices(), 0);
    EXPECT_TRUE(t.buttons.empty());
    EXPECT_FALSE(input_test(&t, -1));
    EXPECT_EQ(sim::message_boxes().back().text, "List Box Selection failed");
}

}  // namespace
