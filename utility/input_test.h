// The input test: the attached devices, the chosen one's push buttons, and the button held
// down highlighted, read on a timer for polled devices (its period from the measured cost of
// a read) or by a thread from buffered events for event-driven ones. A panel calls these on
// its events and shows `selected`; the thread hands each selection it makes to `post`, which
// must not block (the panel posts it to its own thread), and never touches a window itself.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/input.h"
#include "platform/threads.h"
#include "platform/ui.h"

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
// The time between the device's events, from its own time stamps ("kernel", "simulated",
// ...): the last gap and the shortest one above 0, which shows the device's report interval
// (a USB device sends its changes once per polling interval).
std::string input_interval_line(double last_ms, double shortest_ms, const std::string& time_source);
// What the thread posts instead of a selection when it ended on a failure.
inline constexpr int kInputThreadEnded = -2;

struct InputTest {
    std::vector<std::string> devices;  // list 101
    std::vector<std::string> buttons;  // list 102
    std::string mode_line = kInputNoDevice;
    platform::Window owner = nullptr;  // the window the messages are reported over
    std::atomic<int> selected{-1};     // written by the input thread or the poll, read by the panel
    // Between the last two events' time stamps (-1 until there are two events), and the
    // shortest such gap above 0 (0: none yet). The input thread writes, the panel reads.
    std::atomic<double> last_interval_ms{-1.0};
    std::atomic<double> shortest_interval_ms{0.0};
    // Why the thread ended on its own (0: it did not): 1 a read failed, 2 a wait failed, with
    // the device's error code. The thread writes them before it posts kInputThreadEnded.
    std::atomic<int> thread_failure{0};
    std::atomic<int> thread_error{0};
    // Called on the input thread with the Test's generation and each selection (or
    // kInputThreadEnded). Set before a Test, never while a thread runs.
    std::function<void(int generation, int selection)> post;
    int generation = 0;                // counts the Tests; the thread's posts carry the one it serves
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
// The poll timer (every period_ms while a polled device is tested). False when there is no
// polled device, or the read failed (reported, everything torn down): the timer can go.
bool input_poll(InputTest* t);
// On the panel's thread, when the thread posted kInputThreadEnded: its failure reported and
// everything torn down. False when the thread had not ended on a failure.
bool input_thread_ended(InputTest* t);
// Teardown (before each Test, after failures, Cancel): the thread woken and joined before the
// device goes.
void input_teardown(InputTest* t);

}  // namespace utility
