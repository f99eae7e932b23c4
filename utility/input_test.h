// The input test: the attached devices, the chosen one's push buttons, and the button held
// down highlighted, read on a timer for polled devices (its period from the measured cost of
// a read) or by a thread from buffered events for event-driven ones. A panel calls these on
// its events and shows `selected`.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/input.h"
#include "platform/threads.h"

namespace utility {

// The poll timer's period: total ms of 1000 read cycles x 0.005, truncated, at least 1.
int input_poll_period(double total_ms);
// "Device is Polled (%1.3f ms) timebase %d ms" with the time of one cycle.
std::string input_polled_line(double total_ms);
inline constexpr const char* kInputInterruptLine = "Device is Interrupt Driven";
inline constexpr const char* kInputNoDevice = "No Selected Device";
// The state's size for n buttons: (n + 4) / 4 x 4.
int input_data_size(int buttons);
// The first button whose state byte has its top bit set, -1 when none is held.
int input_first_held(const uint8_t* state, int n);
// The line selected after an event: the button pressed; any release clears it.
int input_event_selection(const platform::InputEvent& e);

struct InputTest {
    std::vector<std::string> devices;  // list 101
    std::vector<std::string> buttons;  // list 102
    std::string mode_line = kInputNoDevice;
    std::atomic<int> selected{-1};     // written by the input thread or the poll, read by the panel
    std::atomic<double> last_interval_ms{0.0};  // between the last two events' time stamps (thread writes)
    // The device under test.
    std::unique_ptr<platform::InputDevice> device;
    bool polled = false;
    int period_ms = 0;                 // the poll timer's
    std::vector<uint8_t> state;
    platform::Thread* thread = nullptr;
    std::atomic<bool> running{false};  // written by the UI, read by the input thread
};

// Filling the device list (-1).
bool input_fill(InputTest* t);
// Test (1) with the selected line (-1: none): the device in use torn down first, then the chosen
// one opened, its buttons listed, and either measured and polled or read by a thread. False
// after the report, with nothing left half built.
bool input_test(InputTest* t, int selected_line);
// The poll timer (every period_ms while a polled device is tested).
void input_poll(InputTest* t);
// Teardown (before each Test, after failures, Cancel): the thread woken and joined before the
// device goes.
void input_teardown(InputTest* t);

}  // namespace utility
