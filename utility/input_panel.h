// The Input Test panel (template 11): the attached devices; Test opens the selected one, lists
// its push buttons and keeps the one held down selected, read on a timer (polled devices) or
// by the input test's thread, whose selections arrive as posted commands.
#pragma once
#include <cstdint>

namespace utility {

// Control ids of the template beyond the lists (101, 102) and the mode line (103).
inline constexpr int kInputIntervals = 104;  // the time between the device's events
inline constexpr int kInputSource = 105;     // the input time source
// The poll timer, and the command the input thread posts with a selection.
inline constexpr int kInputPollTimer = 2010;
inline constexpr int kInputSelectionPosted = 2011;

int input_panel_handler(int event, int64_t a, int64_t b);

// A posted selection's command code: the Test's generation and the selection (-2 up to 4093).
int input_posted_code(int generation, int selection);
void input_posted_parts(int code, int* generation, int* selection);

}  // namespace utility
